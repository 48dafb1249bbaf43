// A store file of 1 GB (a hundred 10 MB stream values), made in a scratch
// directory at start. Loading must read only chunk headers: the benchmarks
// report the time and the bytes read, warm and with the file's pages
// dropped from the cache. Saving is compared with `cp` of the same file and
// with plain writes of the same value bytes, the disk's own write speed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/CrPersistent.h"
#include "foundation/CrUnits.h"
#include "platform/Classes.h"
#include "store/CrDataStore.h"

namespace {

constexpr int ValueCount = 100;
constexpr int32_t ValueSize = 10 << 20;

// Counts what the loader reads from the file.
class CountingStream : public TStream {
public:
  explicit CountingStream(TStream& Inner) : Inner_(Inner) {}
  int32_t Read(void* Buffer, int32_t Count) override {
    const int32_t n = Inner_.Read(Buffer, Count);
    if (n > 0) BytesRead += n;
    return n;
  }
  int32_t Write(const void* Buffer, int32_t Count) override { return Inner_.Write(Buffer, Count); }
  int64_t Seek(int64_t Offset, int Origin) override { return Inner_.Seek(Offset, Origin); }
  int64_t BytesRead = 0;

private:
  TStream& Inner_;
};

std::unique_ptr<TCrStoreNode> MakeTree() {
  auto Root = std::make_unique<TCrStoreNode>();
  Root->SetName("bank");
  std::vector<uint8_t> Block(ValueSize);
  for (int i = 0; i < ValueCount; ++i) {
    for (size_t k = 0; k < Block.size(); k += 4096) Block[k] = static_cast<uint8_t>(i + k);
    auto* Node = Root->Add<TCrStreamNode>("sound");
    Node->OpenStream(omWrite);
    Node->Stream()->WriteBuffer(Block.data(), ValueSize);
    Node->CloseStream();
  }
  return Root;
}

void DropFromCache(const std::string& Path) {
  const int fd = ::open(Path.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Bytes this process has read through system calls so far.
int64_t ProcessBytesRead() {
  std::ifstream Io("/proc/self/io");
  std::string Key;
  int64_t Value = 0;
  while (Io >> Key >> Value)
    if (Key == "rchar:") return Value;
  return 0;
}

// The units, the scratch directory, the tree and the file, made once.
struct Fixture {
  Fixture() : Units{&CrPersistentUnit, &CrDataStoreUnit} {
    std::string Tmpl = (std::filesystem::temp_directory_path() / "quenvo-store-bench-XXXXXX").string();
    Dir = mkdtemp(Tmpl.data());
    File = Dir + "/bank.qcs";
    Tree = MakeTree();
    TFileStream F(File, fmCreate);
    Tree->SaveToStream(F);
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(Dir, ec);
  }
  TCrUnitSequence Units;
  std::string Dir, File;
  std::unique_ptr<TCrStoreNode> Tree;
};

Fixture& Shared() {
  static Fixture F;
  return F;
}

void BM_StoreLoad(benchmark::State& State) {
  Fixture& F = Shared();
  const bool Cold = State.range(0) != 0;
  int64_t Read = 0;
  for (auto _ : State) {
    if (Cold) {
      State.PauseTiming();
      DropFromCache(F.File);
      State.ResumeTiming();
    }
    TFileStream File(F.File, fmOpenRead | fmShareDenyWrite);
    CountingStream Counted(File);
    TCrStoreNode Root;
    Root.LoadFromStream(Counted);
    benchmark::DoNotOptimize(Root.Nodes.Count());
    Read = Counted.BytesRead;
    if (Root.Nodes.Count() != ValueCount) State.SkipWithError("wrong tree");
  }
  State.counters["bytes_read"] = static_cast<double>(Read);
  State.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(F.File));
}
BENCHMARK(BM_StoreLoad)->ArgName("cold")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same through LoadFromFile, counting at the system-call level.
void BM_StoreLoadFromFile(benchmark::State& State) {
  Fixture& F = Shared();
  int64_t Read = 0;
  for (auto _ : State) {
    State.PauseTiming();
    DropFromCache(F.File);
    const int64_t Before = ProcessBytesRead();
    State.ResumeTiming();
    TCrStoreNode Root;
    Root.LoadFromFile(F.File);
    benchmark::DoNotOptimize(Root.Nodes.Count());
    State.PauseTiming();
    Read = ProcessBytesRead() - Before;
    State.ResumeTiming();
  }
  State.counters["bytes_read"] = static_cast<double>(Read);
}
BENCHMARK(BM_StoreLoadFromFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void SetBytes(benchmark::State& State, const std::string& Path) {
  State.SetBytesProcessed(State.iterations() * static_cast<int64_t>(std::filesystem::file_size(Path)));
}

void BM_StoreSave(benchmark::State& State) {
  Fixture& F = Shared();
  const std::string Out = F.Dir + "/saved.qcs";
  for (auto _ : State) {
    TFileStream File(Out, fmCreate);
    F.Tree->SaveToStream(File);
  }
  SetBytes(State, Out);
  std::filesystem::remove(Out);
}
BENCHMARK(BM_StoreSave)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CopyWithCp(benchmark::State& State) {
  Fixture& F = Shared();
  const std::string Out = F.Dir + "/copied.qcs";
  const std::string Command = "cp '" + F.File + "' '" + Out + "'";
  for (auto _ : State)
    if (std::system(Command.c_str()) != 0) State.SkipWithError("cp failed");
  SetBytes(State, Out);
  std::filesystem::remove(Out);
}
BENCHMARK(BM_CopyWithCp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The same value bytes from the same memory, written plainly one block
// after another: the disk's write speed for what the store writes.
void BM_PlainWrite(benchmark::State& State) {
  Fixture& F = Shared();
  const std::string Out = F.Dir + "/plain.bin";
  for (auto _ : State) {
    TFileStream File(Out, fmCreate);
    for (int32_t i = 0; i < F.Tree->Nodes.Count(); ++i) {
      TMemoryStream* Copy = static_cast<TCrStreamNode*>(F.Tree->Nodes[i])->MemoryCopy();
      File.WriteBuffer(Copy->Memory(), static_cast<int32_t>(Copy->Size()));
    }
  }
  SetBytes(State, Out);
  std::filesystem::remove(Out);
}
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
