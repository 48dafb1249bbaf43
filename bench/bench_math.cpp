// The two matrix operations of the render pass, through the table that the
// start-up fills. VectorTransform runs once per positional emitter per pass.
#include "foundation/CrMath.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

struct TMathFixture {
  TMathFixture() : Units{&CrMathUnit} {
    MatrixRotate(Listener, 0.3f, -1.1f, 0.7f);
    TCrMatrix4 move;
    MatrixTranslate(move, -12.5f, 3.25f, 40.0f);
    MatrixMultiply(move, Listener, Listener);
  }
  TCrUnitSequence Units;
  TCrMatrix4 Listener;
};

// One emitter position per call, over a block of emitters as the renderer
// walks them.
void BM_VectorTransform(benchmark::State& state) {
  TMathFixture f;
  std::vector<TCrVector4> in(4096), out(4096);
  for (std::size_t i = 0; i < in.size(); ++i)
    in[i] = {float(i) * 0.37f - 700.0f, float(i % 97) * 1.5f, 25.0f - float(i % 13), 1.0f};
  for (auto _ : state) {
    for (std::size_t i = 0; i < in.size(); ++i) VectorTransform(f.Listener, in[i], out[i]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(in.size()));
}
BENCHMARK(BM_VectorTransform);

void BM_MatrixMultiply(benchmark::State& state) {
  TMathFixture f;
  TCrMatrix4 b, r;
  MatrixRotate(b, 0.9f, 0.2f, -0.4f);
  for (auto _ : state) {
    MatrixMultiply(f.Listener, b, r);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatrixMultiply);

}  // namespace
