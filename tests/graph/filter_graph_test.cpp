#include "foundation/CrPersistent.h"
#include "foundation/CrSysUtils.h"
#include "foundation/QvSyncUtils.h"
#include "foundation/QvUtils.h"
#include "graph/QvFilterGraph.h"
#include "platform/Threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using qvwin::Sleep;

namespace {

// A stream driver whose device takes exactly the blocks the test grants, so
// that every pull is counted and nothing runs unless asked for.
class TestStreamDriver final : public TQvStreamDriver {
public:
  TestStreamDriver(TQvAudioParametersEx P, uint32_t BlockBytes) : Block(BlockBytes), Data(BlockBytes) {
    Parameters = P;
    Latency = 100;
  }
  void Play() override { Playing = true; }
  void Pause() override { Playing = false; }
  void Stop() override { Playing = false; }
  bool Open() override { return true; }
  void Close() override {}
  bool Idle(TQvReadCallback Callback) override {
    if (!Playing || Budget.load() == 0) return false;
    --Budget;
    const uint32_t got = Callback(Data.data(), Block, SyncData);
    ++Idles;
    return got > 0;
  }

  const uint32_t Block;
  std::vector<uint8_t> Data;
  std::atomic<bool> Playing{false};
  std::atomic<int> Budget{0};
  std::atomic<int> Idles{0};
};

// A producer that writes a ramp and a scripted sync record.
class RampFilter final : public TQvTargetFilter {
public:
  explicit RampFilter(TQvAudioParameters P) : TQvTargetFilter(P) {}
  ~RampFilter() override { Detach(); }
  bool AddSource(TQvReadCallback) override { return false; }
  bool RemoveSource(TQvReadCallback) override { return false; }

  uint32_t ReadData(void* Buffer, uint32_t Size, TQvSyncData& Sync) override {
    AskedBytes = Size;
    auto* f = static_cast<float*>(Buffer);
    for (uint32_t i = 0; i < Size / 4; ++i) f[i] = static_cast<float>(i) / 4096.0f - 0.5f;
    ++Calls;
    Sync.Timecode = NextTimecode.load();
    Sync.State = NextState.load();
    return Reply == UINT32_MAX ? Size : Reply;
  }

  std::atomic<uint32_t> AskedBytes{0};
  std::atomic<int> Calls{0};
  std::atomic<int32_t> NextTimecode{0};
  std::atomic<uint8_t> NextState{ssActive};
  uint32_t Reply = UINT32_MAX;
};

class FilterGraph : public ::testing::Test {
protected:
  TCrUnitSequence Units{&CrSysUtilsUnit, &CrPersistentUnit, &QvSyncUtilsUnit};
  const TQvAudioParameters Stereo = MakeAudioParameters(44100, 2, 0);
  const TQvAudioParametersEx Pcm16 = MakeAudioParametersEx(44100, 2, 16, 0);
};

TEST_F(FilterGraph, DriverReadConvertsWholeFramesToPcm) {
  TestStreamDriver driver(Pcm16, 4410);
  TQvDriverOutput output(&driver);
  EXPECT_EQ(output.Latency, 100u);
  RampFilter source(Stereo);

  std::vector<uint8_t> pcm(4410, 0xAB);
  TQvSyncData sync;
  // Nothing flows before the output knows its float format.
  source.SetTarget(&output);
  EXPECT_EQ(output.DriverRead(pcm.data(), 4410, sync), 0u);
  EXPECT_EQ(source.Calls.load(), 0);

  output.SetParameters(Stereo);
  EXPECT_EQ(output.DriverRead(pcm.data(), 4410, sync), 1102u * 4);
  EXPECT_EQ(source.AskedBytes.load(), 1102u * 8);  // the 2 spare bytes are dropped
  std::vector<float> ramp(1102 * 2);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 4096.0f - 0.5f;
  std::vector<uint8_t> expected(1102 * 4);
  WriteSamples(Pcm16, ramp.data(), expected.data(), 1102);
  EXPECT_EQ(std::memcmp(pcm.data(), expected.data(), expected.size()), 0);
  EXPECT_EQ(pcm[4408], 0xAB);  // beyond the whole frames nothing is written

  // A short delivery gives correspondingly fewer PCM bytes.
  source.Reply = 100 * 8 + 4;
  EXPECT_EQ(output.DriverRead(pcm.data(), 4410, sync), 100u * 4);
  source.SetTarget(nullptr);
}

TEST_F(FilterGraph, OneSourcePerOutputAndOnlyItsOwnCallbackRemoves) {
  TestStreamDriver driver(Pcm16, 4);
  TQvDriverOutput output(&driver);
  RampFilter first(Stereo), second(Stereo);
  first.SetTarget(&output);
  second.SetTarget(&output);
  EXPECT_EQ(first.Target(), &output);
  EXPECT_EQ(second.Target(), nullptr);
  EXPECT_EQ(first.GetOutputFilter(), &output);
  EXPECT_EQ(second.GetOutputFilter(), nullptr);

  // Same class, other object: not the connected source.
  EXPECT_FALSE(output.RemoveSource(MakeMethod<&TQvTargetFilter::ReadData>(static_cast<TQvTargetFilter*>(&second))));
  EXPECT_EQ(first.Target(), &output);
  EXPECT_TRUE(output.RemoveSource(MakeMethod<&TQvTargetFilter::ReadData>(static_cast<TQvTargetFilter*>(&first))));
  second.SetTarget(&output);
  EXPECT_EQ(second.Target(), &output);
  second.SetTarget(nullptr);
  EXPECT_EQ(second.Target(), nullptr);
}

TEST_F(FilterGraph, PlayFeedsTheDriverAndStopResetsTheSyncRecord) {
  TestStreamDriver driver(Pcm16, 4096);
  TQvDriverOutput output(&driver);
  output.SetParameters(Stereo);
  RampFilter source(Stereo);
  source.SetTarget(&output);

  driver.Budget = 5;
  Sleep(20);
  EXPECT_EQ(driver.Idles.load(), 0);  // connected but not playing: the driver is not touched
  output.Play();
  while (driver.Idles.load() < 5) Sleep(1);
  output.Pause();
  driver.Budget = 3;
  Sleep(20);
  EXPECT_EQ(driver.Idles.load(), 5);

  output.Stop();
  EXPECT_EQ(output.SyncData(), (TQvSyncData{0, ssNone}));
  source.SetTarget(nullptr);
}

TEST_F(FilterGraph, StreamEndFiresOnceOnTheSyncManagerThread) {
  TestStreamDriver driver(Pcm16, 4096);
  TQvDriverOutput output(&driver);
  output.SetParameters(Stereo);
  RampFilter source(Stereo);

  struct Listener {
    std::atomic<int> Ends{0};
    std::thread::id Thread;
    std::mutex M;
    void StreamEnd(void*) {
      std::lock_guard lock(M);
      Thread = std::this_thread::get_id();
      ++Ends;
    }
  } listener;
  output.OnStreamEnd = MakeMethod<&Listener::StreamEnd>(&listener);
  source.SetTarget(&output);
  output.Play();

  source.NextTimecode = 40;
  source.NextState = ssEnd;
  driver.Budget = 1;
  while (listener.Ends.load() == 0) Sleep(1);
  // The same record again is no change and fires nothing more.
  driver.Budget = 3;
  while (driver.Budget.load() > 0) Sleep(1);
  Sleep(20);
  EXPECT_EQ(listener.Ends.load(), 1);
  {
    std::lock_guard lock(listener.M);
    EXPECT_NE(listener.Thread, std::this_thread::get_id());
  }
  source.SetTarget(nullptr);
  EXPECT_EQ(output.SyncData(), (TQvSyncData{40, ssEnd}));
}

// The names of this process's threads, as `top -H` and profilers show them.
std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

TEST_F(FilterGraph, OutputAndSyncManagerThreadsAreNamed) {
  TestStreamDriver driver(Pcm16, 256);
  TQvDriverOutput output(&driver);
  output.SetParameters(Stereo);
  RampFilter source(Stereo);
  source.SetTarget(&output);
  output.Play();
  driver.Budget = 1;
  while (driver.Idles.load() < 1) Sleep(1);  // the idle thread is under way
  SyncMgrFlush();                            // and so is the manager's
  const std::multiset<std::string> names = ThreadNames();
  EXPECT_EQ(names.count(std::string(qvthread::Idle)), 1u);
  EXPECT_EQ(names.count(std::string(qvthread::Sync)), 1u);
  source.SetTarget(nullptr);
}

TEST_F(FilterGraph, FreeingAPlayingSourceStopsTheOutputThreadFirst) {
  TestStreamDriver driver(Pcm16, 256);
  TQvDriverOutput output(&driver);
  output.SetParameters(Stereo);
  {
    RampFilter source(Stereo);
    source.SetTarget(&output);
    output.Play();
    driver.Budget = 1000000;
    while (driver.Idles.load() < 10) Sleep(1);
  }  // under ASan/TSan a pull into the freed filter would be reported here
  const int idles = driver.Idles.load();
  Sleep(10);
  EXPECT_EQ(driver.Idles.load(), idles);
  // The output is free for a new source.
  RampFilter again(Stereo);
  again.SetTarget(&output);
  EXPECT_EQ(again.Target(), &output);
  again.SetTarget(nullptr);
}

}  // namespace
