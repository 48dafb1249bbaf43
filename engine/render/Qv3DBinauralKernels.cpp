/*
 * Filters each ear's signal one frame at a time and picks the kernel a renderer runs. Results add
 * onto the output rows, so voices accumulate there. The vector kernel also calls BinauralPlain for
 * the fade frames its blocks leave over.
 */
#include "render/Qv3DBinauralKernels.h"

#include <cmath>

namespace qvkernel {

void BinauralPlain(const TBinauralBlock& B, int32_t From, int32_t To) noexcept {
  for (int32_t i = From; i < To; ++i) {
    const int32_t n = B.First + i;
    const bool fading = n < B.FadeFrames;
    for (int e = 0; e < 2; ++e) {
      const float* x1 = B.X[e] + i - B.D[1][e];
      float a1 = 0.0f;
      for (int32_t s = 0; s < 8 && s < B.Taps; ++s)
        for (int32_t k = s; k < B.Taps; k += 8) a1 = std::fma(B.H[1][e][k], x1[-k], a1);
      float y = a1;
      if (fading) {
        const float* x0 = B.X[e] + i - B.D[0][e];
        float a0 = 0.0f;
        for (int32_t s = 0; s < 8 && s < B.Taps; ++s)
          for (int32_t k = s; k < B.Taps; k += 8) a0 = std::fma(B.H[0][e][k], x0[-k], a0);
        // Reaches 1 on the fade's last frame, so the next frame, which skips the old filter,
        // follows without a step: with FadeFrames 64, n = 0 gives 1/64 and n = 63 gives 1.
        const float t = static_cast<float>(n + 1) / static_cast<float>(B.FadeFrames);
        const float om = 1.0f - t;
        y = om * a0 + t * a1;
      }
      B.Out[e][i] = B.Out[e][i] + y;
    }
  }
}

namespace {
bool HasAvx2Fma() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}
}  // namespace

TBinauralKernelSet ChooseBinauralKernel(int MaxWidth) {
  TBinauralKernelSet set;
  set.Kernel = &BinauralPlain;
  if (MaxWidth >= 8 && HasAvx2Fma() && Avx2Binaural() != nullptr) {
    set.Kernel = Avx2Binaural();
    set.Name = "avx2";
  }
  return set;
}

}  // namespace qvkernel
