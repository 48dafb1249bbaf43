// Custom audio objects: nested opening, what the object owns, and state
// notifications delivered on the sync manager's thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "../decode/WavFixtures.h"
#include "audio/QvAudio.h"
#include "foundation/CrUnits.h"
#include "foundation/QvSyncUtils.h"
#include "platform/Classes.h"
#include "platform/Exceptions.h"

using namespace wavtest;
using namespace std::chrono_literals;

namespace {

// What OnStateChange saw: the state at the time the handler ran, and where.
struct Seen {
  TQvAudioObjectState State;
  std::thread::id Thread;
};

class Recorder {
public:
  void OnChange(TQvCustomAudioObject* Sender) {
    std::lock_guard<std::mutex> G(M);
    Events.push_back({Sender->State.load(), std::this_thread::get_id()});
    Cv.notify_all();
  }
  bool WaitFor(size_t N) {
    std::unique_lock<std::mutex> G(M);
    return Cv.wait_for(G, 5s, [&] { return Events.size() >= N; });
  }
  std::vector<Seen> Take() {
    std::lock_guard<std::mutex> G(M);
    return std::exchange(Events, {});
  }

private:
  std::mutex M;
  std::condition_variable Cv;
  std::vector<Seen> Events;
};

// A minimal playable object: prepared means opened, closing releases the source.
class TTestObject : public TQvCustomAudioObject {
public:
  using TQvCustomAudioObject::TQvCustomAudioObject;
  // Closing without a report, as every subclass does: a notification queued
  // now could run while the object is being torn down.
  ~TTestObject() override {
    std::lock_guard<TCrLock> G(*Lock);
    SetState(aoClosed, false);
    Close();
  }
  bool Prepare() override {
    std::lock_guard<TCrLock> G(*Lock);
    if (State != aoOpened) return false;
    SetState(aoPrepared, true);
    return true;
  }
  void Close() override {
    std::lock_guard<TCrLock> G(*Lock);
    SetState(aoClosed, true);
    ReleaseSource();
    if (AfterClose) std::exchange(AfterClose, nullptr)();
  }
  std::function<void()> AfterClose;  // runs once, inside the next Close
};

// Sync manager calls of a test: waits for the queue to run dry, and can hold
// the manager's thread inside a call of its own.
class Gate {
public:
  void Hold() {
    Entered.set_value();
    Released.wait();
  }
  std::promise<void> Entered;
  std::shared_future<void> Released;
};

bool Drain() {
  for (auto End = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < End;) {
    if (SyncMgr.load()->PendingCount() == 0) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

class CustomAudioObject : public ::testing::Test {
protected:
  void SetUp() override {
    Units.emplace(std::initializer_list<const TCrUnit*>{&QvSyncUtilsUnit});
    Obj.OnStateChange = MakeMethod<&Recorder::OnChange>(&Rec);
    Dir = TestDir();
    Existing = (Dir / "a.wav").string();
    WavLayout S;
    S.Data = Pattern16(100, 2);
    WriteFile(Existing, MakeWav(S));
  }
  void TearDown() override { ASSERT_TRUE(Drain()); }

  std::optional<TCrUnitSequence> Units;  // starts before the object, stops after it
  Recorder Rec;
  TTestObject Obj{nullptr};
  std::filesystem::path Dir;
  std::string Existing;
};

TEST_F(CustomAudioObject, OpenFileAttachesAnOwnedStreamAndProtocol) {
  ASSERT_TRUE(Obj.OpenFile(Existing));
  EXPECT_EQ(Obj.State, aoOpened);
  EXPECT_EQ(Obj.FileName, Existing);
  EXPECT_TRUE(Obj.OwnsStream);
  EXPECT_TRUE(Obj.OwnsProtocol);
  auto* P = dynamic_cast<TQvStreamProtocol*>(Obj.Protocol);
  ASSERT_NE(P, nullptr);
  EXPECT_EQ(P->Stream, Obj.OwnedStream);
  EXPECT_EQ(P->SourceName, Existing);
  EXPECT_TRUE(P->Seekable());
  uint8_t Riff[4];
  EXPECT_EQ(P->Read(Riff, 4), 4);
  EXPECT_EQ(0, std::memcmp(Riff, "RIFF", 4));
  // The file is shared with readers, not with writers.
  EXPECT_NO_THROW(TFileStream(Existing, fmOpenRead | fmShareDenyWrite));
  EXPECT_THROW(TFileStream(Existing, fmOpenReadWrite | fmShareExclusive), EFOpenError);

  ASSERT_TRUE(Rec.WaitFor(2));
  ASSERT_TRUE(Drain());
  const auto Events = Rec.Take();
  ASSERT_EQ(Events.size(), 2u);  // opening, opened: closing a closed object reports nothing
  for (const Seen& E : Events) EXPECT_NE(E.Thread, std::this_thread::get_id());
  EXPECT_EQ(Events.back().State, aoOpened);
  EXPECT_EQ(Obj.GetLength(), -1);
}

// A prepared object opened again: closed, opening, opened, each delivered in
// order on the sync manager's thread. A FIFO keeps the file open pending
// until the test lets it go, so every state can be seen as it is reported.
TEST_F(CustomAudioObject, NestedOpenReportsEachStateInOrder) {
  ASSERT_TRUE(Obj.OpenFile(Existing));
  ASSERT_TRUE(Obj.Prepare());
  ASSERT_TRUE(Rec.WaitFor(3));
  ASSERT_TRUE(Drain());
  Rec.Take();

  const std::string Fifo = (Dir / "pipe").string();
  ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
  Obj.AfterClose = [&] { Rec.WaitFor(1); };  // the closed report is seen before anything changes again
  std::thread::id Opener;
  bool Opened = false;
  std::thread T([&] {
    Opener = std::this_thread::get_id();
    Opened = Obj.OpenFile(Fifo);
  });
  ASSERT_TRUE(Rec.WaitFor(2));  // opening is reported while the open still waits
  const int Writer = ::open(Fifo.c_str(), O_WRONLY);
  T.join();
  ASSERT_GE(Writer, 0);
  ::close(Writer);
  ASSERT_TRUE(Opened);
  ASSERT_TRUE(Rec.WaitFor(3));
  ASSERT_TRUE(Drain());

  const auto Events = Rec.Take();
  ASSERT_EQ(Events.size(), 3u);
  EXPECT_EQ(Events[0].State, aoClosed);
  EXPECT_EQ(Events[1].State, aoOpening);
  EXPECT_EQ(Events[2].State, aoOpened);
  for (const Seen& E : Events) {
    EXPECT_EQ(E.Thread, Events[0].Thread);
    EXPECT_NE(E.Thread, Opener);
    EXPECT_NE(E.Thread, std::this_thread::get_id());
  }
  EXPECT_EQ(Obj.FileName, Fifo);
}

TEST_F(CustomAudioObject, MissingFileRaisesAndLeavesTheObjectClosed) {
  ASSERT_TRUE(Obj.OpenFile(Existing));
  EXPECT_THROW(Obj.OpenFile((Dir / "missing.wav").string()), EFOpenError);
  EXPECT_EQ(Obj.State, aoClosed);
  EXPECT_EQ(Obj.OwnedStream, nullptr);
  EXPECT_FALSE(Obj.OwnsStream);
  EXPECT_EQ(Obj.Protocol, nullptr);
  ASSERT_TRUE(Drain());
  // A later open works as before.
  EXPECT_TRUE(Obj.OpenFile(Existing));
}

// A protocol that tells when it is freed.
class TTrackedProtocol : public TQvStreamProtocol {
public:
  TTrackedProtocol(TStream* S, int& Freed) : TQvStreamProtocol(S), Freed_(Freed) {}
  ~TTrackedProtocol() override { ++Freed_; }

private:
  int& Freed_;
};

TEST_F(CustomAudioObject, DirectSourcesAreFreedOnlyWhenHandedOver) {
  ASSERT_TRUE(Obj.OpenFile(Existing));
  TMemoryStream Mem;
  ASSERT_TRUE(Obj.OpenStream(&Mem, false));  // replaces the file; FileName goes
  EXPECT_TRUE(Obj.FileName.empty());
  EXPECT_TRUE(Obj.OwnsProtocol);
  EXPECT_FALSE(Obj.OwnsStream);
  EXPECT_EQ(Obj.OwnedStream, nullptr);
  EXPECT_TRUE(static_cast<TQvStreamProtocol*>(Obj.Protocol)->SourceName.empty());

  int Freed = 0;
  TTrackedProtocol Kept(&Mem, Freed);
  ASSERT_TRUE(Obj.OpenProtocol(&Kept, false));
  EXPECT_EQ(Obj.State, aoOpened);
  EXPECT_EQ(Obj.Protocol, &Kept);
  EXPECT_FALSE(Obj.OwnsProtocol);
  Obj.Close();
  EXPECT_EQ(Freed, 0);

  ASSERT_TRUE(Obj.OpenProtocol(new TTrackedProtocol(&Mem, Freed), true));
  EXPECT_TRUE(Obj.OwnsProtocol);
  Obj.Close();
  EXPECT_EQ(Freed, 1);

  // A stream handed over is freed with the source (the sanitizer build shows a leak otherwise).
  auto* Given = new TMemoryStream;
  ASSERT_TRUE(Obj.OpenStream(Given, true));
  EXPECT_EQ(Obj.OwnedStream, Given);
  EXPECT_TRUE(Obj.OwnsStream);
  Obj.Close();
  EXPECT_EQ(Obj.OwnedStream, nullptr);
}

TEST_F(CustomAudioObject, DestructionDropsQueuedNotifications) {
  Gate G;
  std::promise<void> Release;
  G.Released = Release.get_future().share();
  SyncMgrQueue(MakeMethod<&Gate::Hold>(&G));
  G.Entered.get_future().wait();  // the manager's thread is held; what follows queues behind it

  Recorder Late;
  bool SourceGoneFirst = false;
  std::thread::id DestroyedOn;
  struct Watch {
    bool* SourceGone;
    std::thread::id* On;
    void Destroyed(TQvCustomAudioObject* Sender) {
      *SourceGone = Sender->Protocol == nullptr && Sender->OwnedStream == nullptr;
      *On = std::this_thread::get_id();
    }
  } W{&SourceGoneFirst, &DestroyedOn};
  {
    auto Doomed = std::make_unique<TTestObject>(nullptr);
    Doomed->OnStateChange = MakeMethod<&Recorder::OnChange>(&Late);
    Doomed->OnDestroy = MakeMethod<&Watch::Destroyed>(&W);
    ASSERT_TRUE(Doomed->OpenFile(Existing));
    ASSERT_TRUE(Doomed->Prepare());
    ASSERT_EQ(SyncMgr.load()->PendingCount(), 4u);  // the gate, opening, opened, prepared
  }
  EXPECT_TRUE(SourceGoneFirst);
  EXPECT_EQ(DestroyedOn, std::this_thread::get_id());
  Release.set_value();
  ASSERT_TRUE(Drain());
  EXPECT_TRUE(Late.Take().empty());
}

}  // namespace
