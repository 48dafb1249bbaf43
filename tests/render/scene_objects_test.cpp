/*
 * Checks the scene objects without rendering audio: distance gains, the records kept per emitter
 * between passes, list ownership, and how emitters advance and report their ends. Positions are
 * 64-bit counts of 1/65536 frame. Constructing an emitter enters it in its sound's list and
 * destroying it takes it out, so emitters on the stack are declared after their sound and go
 * first. End events run on the sync manager's thread, so the tests wait for a count or hold that
 * thread with a gate to inspect its queue.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "foundation/QvSyncUtils.h"
#include "scene_helpers.h"

namespace {

using scene::MakeSound;

TEST(Environment, Defaults) {
  TQv3DEnvironment env;
  EXPECT_EQ(env.DistanceScale, 1.0f);
  EXPECT_EQ(env.SpeedOfSound, 343.3f);
  EXPECT_EQ(env.TimeScale, 1.0f);
  EXPECT_EQ(env.DistanceModel, dmInverseDistanceClamped);
  EXPECT_EQ(env.GainThreshold, 0.0001f);
}

TEST(Environment, DistanceModels) {
  struct Case {
    int Model;
    float D, M, F, R;
    float Expected;
  };
  // The inverse models give R / (R + F * (D - R)), so D = 2 gives 1 / 2. The linear ones give 1 -
  // F * (D - R) / (M - R), so D = 6 with M = 11 gives 1 - 5 / 10 = 0.5. With F = 2 and D lowered
  // to 11 that is 1 - 2 = -1: the gain is not cut off at 0.
  const Case cases[] = {
      // at the reference distance every model gives 1
      {0, 1, 10000, 1, 1, 1.0f},
      {1, 1, 10000, 1, 1, 1.0f},
      {2, 1, 10000, 1, 1, 1.0f},
      {3, 1, 10000, 1, 1, 1.0f},
      // the clamped inverse model: raised to R, lowered to M
      {1, 0.5f, 10000, 1, 1, 1.0f},
      {1, 2, 10000, 1, 1, 0.5f},
      {1, 10, 10000, 1, 1, 0.1f},
      {1, 10000, 10000, 1, 1, 0.0001f},
      {1, 1e9f, 10000, 1, 1, 0.0001f},
      // the plain inverse model: no clamp, divisor at least 0.00001
      {0, 0.5f, 10000, 1, 1, 2.0f},
      {0, 0, 10000, 1, 0.000001f, 0.1f},
      // linear models
      {2, 6, 11, 1, 1, 0.5f},
      {2, 20, 11, 1, 1, 0.0f},
      {2, 0, 11, 1, 1, 1.1f},
      {3, 0, 11, 1, 1, 1.0f},
      {3, 20, 11, 2, 1, -1.0f},
      // unknown model
      {7, 123, 11, 1, 1, 1.0f},
      // divisors of 0 give a finite 1.0
      {1, 0, 10000, 1, 0, 1.0f},
      {2, 5, 1, 1, 1, 1.0f},
      {3, 5, 1, 1, 1, 1.0f},
  };
  TQv3DEnvironment env;
  for (const Case& c : cases) {
    env.DistanceModel = static_cast<TQv3DDistanceModel>(c.Model);
    EXPECT_FLOAT_EQ(env.DistanceGain(c.D, c.M, c.F, c.R), c.Expected)
        << "model " << c.Model << " D " << c.D << " M " << c.M << " F " << c.F << " R " << c.R;
  }
  env.DistanceModel = dmInverseDistanceClamped;
  // NaN fails every ordered comparison, so a plain clamp may let it through to the gain.
  EXPECT_TRUE(std::isfinite(env.DistanceGain(std::numeric_limits<float>::quiet_NaN(), 1, 1, 1)));
}

struct Counter {
  int Calls = 0;
  void Update(void*, double) { ++Calls; }
};

// A record not looked up between BeginPass and EndPass is dropped at EndPass. A new record takes
// the emitter's PlaybackPosition as its LastPosition, which is how the test tells a new record
// from a kept one.
TEST(EmitterProps, RecordLifecycle) {
  TQv3DStaticSound* sound = MakeSound(scene::Constant(100, 0), 1);
  std::unique_ptr<TQv3DStaticSound> owner(sound);
  TQv3DStaticEmitter e(sound);
  TQv3DEmitterPropsList list;

  // Two successive passes keep one record.
  e.PlaybackPosition = 7;
  list.BeginPass();
  TQv3DEmitterProps* first = &list.GetProps(&e);
  EXPECT_EQ(first->Emitter, &e);
  EXPECT_EQ(first->LastPosition, 7);
  EXPECT_TRUE(first->Gains.empty());
  EXPECT_EQ(&list.GetProps(&e), first);  // a second lookup in the pass
  list.EndPass();
  first->LastPosition = 99;
  list.BeginPass();
  EXPECT_EQ(&list.GetProps(&e), first);
  list.EndPass();
  EXPECT_EQ(list.Count(), 1);

  // A pass without a lookup releases it; the next lookup starts afresh.
  list.BeginPass();
  list.EndPass();
  EXPECT_EQ(list.Count(), 0);
  e.PlaybackPosition = 11;
  list.BeginPass();
  EXPECT_EQ(list.GetProps(&e).LastPosition, 11);
  list.EndPass();

  // A restart request replaces the record once.
  list.Items[0]->LastPosition = 500;
  e.SetPlaybackFrame(2);
  EXPECT_TRUE(e.Restart);
  list.BeginPass();
  TQv3DEmitterProps& restarted = list.GetProps(&e);
  EXPECT_EQ(restarted.LastPosition, 2 * 65536);
  // This value must survive the next pass, where a second replacement would reset it.
  restarted.LastPosition = 1234;
  list.EndPass();
  EXPECT_EQ(list.Count(), 1);
  EXPECT_FALSE(e.Restart);
  list.BeginPass();
  EXPECT_EQ(list.GetProps(&e).LastPosition, 1234);
  list.EndPass();
}

// Placement new puts the second emitter exactly where the first one was, so a record matched by
// pointer alone would return 777 instead of 5.
TEST(EmitterProps, ARecordNeverMatchesALaterEmitterAtTheSameAddress) {
  std::unique_ptr<TQv3DStaticSound> sound(MakeSound(scene::Constant(100, 0), 1));
  TQv3DEmitterPropsList list;
  alignas(TQv3DStaticEmitter) unsigned char storage[sizeof(TQv3DStaticEmitter)];
  auto* a = new (storage) TQv3DStaticEmitter(sound.get());
  list.BeginPass();
  list.GetProps(a).LastPosition = 777;
  list.EndPass();
  a->~TQv3DStaticEmitter();
  auto* b = new (storage) TQv3DStaticEmitter(sound.get());
  b->PlaybackPosition = 5;
  list.BeginPass();
  EXPECT_EQ(list.GetProps(b).LastPosition, 5);
  list.EndPass();
  EXPECT_EQ(list.Count(), 1);
  // This must run before the sound goes: its list frees the emitters still in it, and this one's
  // storage did not come from the heap.
  b->~TQv3DStaticEmitter();
}

struct Tracked : TQv3DStaticSound {
  Tracked(std::atomic<int>& Alive) : TQv3DStaticSound(nullptr, 0, MakeAudioParameters(44100, 1, 0)), AliveCount(Alive) {
    ++AliveCount;
  }
  ~Tracked() override { --AliveCount; }
  std::atomic<int>& AliveCount;
};

TEST(Lists, FreeOnRemove) {
  std::atomic<int> alive{0};
  TQv3DCuebank bank;
  auto* kept = new Tracked(alive);
  kept->FreeOnRemove = false;
  auto* freed = new Tracked(alive);
  new TQv3DStaticEmitter(freed);
  new TQv3DStaticEmitter(freed);
  bank.Add(kept);
  bank.Add(freed);
  EXPECT_EQ(freed->Emitters->Count(), 2);
  // Remove returns the index the item had, or -1 if the list does not hold it.
  EXPECT_EQ(bank.Remove(freed), 1);  // frees the sound and both emitters
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(bank.Remove(kept), 0);
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(bank.Count(), 0);
  EXPECT_EQ(bank.Remove(kept), -1);
  EXPECT_THROW(bank.Delete(0), Exception);
  // With FreeOnRemove off the bank only let go of the sound, so the test still has to free it.
  delete kept;

  // Clear and destruction free from the last to the first.
  std::vector<int> order;
  struct Noted : TQv3DStaticSound {
    Noted(std::vector<int>& O, int I)
        : TQv3DStaticSound(nullptr, 0, MakeAudioParameters(1, 1, 0)), Order(O), Index(I) {}
    ~Noted() override { Order.push_back(Index); }
    std::vector<int>& Order;
    int Index;
  };
  {
    TQv3DCuebank b2;
    for (int i = 0; i < 3; ++i) b2.Add(new Noted(order, i));
  }
  EXPECT_EQ(order, (std::vector<int>{2, 1, 0}));
}

TEST(Emitter, JoinsAndLeavesItsSound) {
  std::unique_ptr<TQv3DStaticSound> sound(MakeSound(scene::Constant(10, 0), 1));
  auto* a = new TQv3DStaticEmitter(sound.get());
  auto* b = new TQv3DStaticEmitter(sound.get());
  EXPECT_EQ(sound->Emitters->Count(), 2);
  delete a;
  EXPECT_EQ(sound->Emitters->Count(), 1);
  EXPECT_EQ(sound->Emitters->Items(0), b);
  // An emitter taken out of the list without being freed stays alive.
  sound->Emitters->Extract(b);
  EXPECT_EQ(sound->Emitters->Count(), 0);
  // Extract left the emitter to the test, and its destructor must cope with being in no list.
  delete b;

  EXPECT_THROW(TQv3DStaticEmitter(nullptr), Exception);
  struct OtherSound : TQv3DCustomSound {
    OtherSound() : TQv3DCustomSound(MakeAudioParameters(1, 1, 0), 0) {}
    void Update(long double) override {}
  } other;
  // A sound of another class is refused, and the failed constructor must leave no entry in its
  // list, which would point to an emitter that never came to be.
  EXPECT_THROW(TQv3DStaticEmitter{&other}, Exception);
  EXPECT_EQ(other.Emitters->Count(), 0);
}

TEST(Emitter, DefaultsAndDirectRendering) {
  std::unique_ptr<TQv3DStaticSound> mono(MakeSound(scene::Constant(10, 0), 1));
  std::unique_ptr<TQv3DStaticSound> stereo(MakeSound(scene::Constant(20, 0), 2));
  TQv3DStaticEmitter e(mono.get());
  EXPECT_TRUE(e.FreeOnRemove);
  EXPECT_TRUE(e.Active);
  EXPECT_FALSE(e.Direct);
  EXPECT_EQ(e.Gain, 1.0f);
  EXPECT_EQ(e.Rolloff, 1.0f);
  EXPECT_EQ(e.MaxDistance, 10000.0f);
  EXPECT_EQ(e.ReferenceDistance, 1.0f);
  EXPECT_EQ(e.Flags, 255);
  EXPECT_EQ(e.GetPitch(), 1.0f);
  EXPECT_FALSE(e.RendersDirect());
  e.Direct = true;
  EXPECT_TRUE(e.RendersDirect());
  TQv3DStaticEmitter s(stereo.get());
  EXPECT_TRUE(s.RendersDirect());
}

TEST(Emitter, PitchAndPlaybackPosition) {
  std::unique_ptr<TQv3DStaticSound> sound(MakeSound(scene::Constant(100000, 0), 1, 22050));
  TQv3DStaticEmitter e(sound.get());
  // 512 frames at 44100 Hz last as long as 256 frames at the sound's 22050 Hz; pitch 2 doubles
  // that to 512.
  const long double pass = 512.0L / 44100.0L;
  e.Advance(pass);
  EXPECT_EQ(e.PlaybackPosition, 256 * 65536);
  e.SetPitch(2.0f);
  e.Advance(pass);
  EXPECT_EQ(e.PlaybackPosition, (256 + 512) * 65536);
  for (float bad : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    e.SetPitch(bad);
    EXPECT_EQ(e.GetPitch(), 2.0f);
  }
  for (int32_t frame : {0, 1, -1, 123456, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()}) {
    // LoopBase and Restart get values the call has to change, so the checks cannot pass on
    // leftovers.
    e.LoopBase = 99;
    e.Restart = false;
    e.SetPlaybackFrame(frame);
    EXPECT_EQ(e.PlaybackPosition, static_cast<int64_t>(frame) * 65536);
    EXPECT_EQ(e.LoopBase, 0);
    EXPECT_TRUE(e.Restart);
  }
  // An absurd pitch cannot overflow the position.
  e.SetPlaybackFrame(0);
  // One call asks for about 4e50 position units, while int64_t ends near 9.2e18. The second starts
  // from a position already huge, where a wrapped sum could turn negative.
  e.SetPitch(3e38f);
  e.Advance(1000.0L);
  e.Advance(1000.0L);
  EXPECT_GT(e.PlaybackPosition, 0);
}

// End events: counts arrive on the sync manager's thread.
struct EndCounter {
  std::atomic<int> Ends{0};
  std::atomic<bool> OtherThread{true};
  std::thread::id Caller = std::this_thread::get_id();
  void OnEnd(TQv3DCustomEmitter*) {
    // The flag is stored before Ends goes up, so a test that has seen the count also sees the
    // flag.
    if (std::this_thread::get_id() == Caller) OtherThread = false;
    ++Ends;
  }
};

TEST(Emitter, RepeatingSoundWrapsAndQueuesOneEndPerPass) {
  std::unique_ptr<TQv3DStaticSound> sound(MakeSound(scene::Constant(1000, 0), 1, 44100));
  sound->SetLoop(true);
  EndCounter counter;
  TQv3DStaticEmitter e(sound.get());
  e.OnEnd = MakeMethod<&EndCounter::OnEnd>(&counter);
  const long double pass = 256.0L / 44100.0L;

  // 744 + 256 lands exactly on frame 1000, one past the last, which already counts as a wrap. The
  // position runs on and LoopBase moves up by whole repetitions; their difference is the place
  // within the sound.
  e.PlaybackPosition = (1000 - 256) * 65536;
  e.Advance(pass);
  EXPECT_EQ(e.LoopBase, 1000 * 65536);
  EXPECT_EQ((e.PlaybackPosition - e.LoopBase) / 65536, 0);
  ASSERT_TRUE(scene::WaitFor([&] { return counter.Ends == 1; }));

  // Two whole repetitions fit in 2500 frames, so the base becomes 2000, and passing several
  // boundaries at once still queues one end.
  e.SetPlaybackPosition((2500 - 256) * 65536);
  e.Advance(pass);
  EXPECT_EQ(e.LoopBase, 2000 * 65536);
  EXPECT_EQ(e.PlaybackPosition, 2500 * 65536);
  ASSERT_TRUE(scene::WaitFor([&] { return counter.Ends == 2; }));
  e.Advance(pass);  // no wrap in this pass
  // A surplus end would arrive late from the other thread and there is nothing to wait on, so the
  // test gives it time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(counter.Ends, 2);
  EXPECT_TRUE(counter.OtherThread);

  // A huge jump wraps in one step, not one repetition at a time.
  e.SetPitch(1e9f);
  // One pass now covers 256 * 1e9 frames, which is 256 million repetitions of the sound.
  e.Advance(pass);
  EXPECT_LT(e.PlaybackPosition - e.LoopBase, 1000 * 65536);
  EXPECT_GE(e.PlaybackPosition - e.LoopBase, 0);
}

// Holds the sync manager in a call until released.
struct Gate {
  std::mutex M;
  std::condition_variable Cv;
  bool Entered = false, Open = false;
  void Hold() {
    std::unique_lock<std::mutex> lock(M);
    // Entered tells the test that the thread is really held, so that calls queued afterwards stay
    // pending until Open is set.
    Entered = true;
    Cv.notify_all();
    Cv.wait(lock, [&] { return Open; });
  }
};

// An emitter that stays at its end, however many passes the event thread
// takes to come to it, is told of that end once; a restart brings a new end.
TEST(Emitter, NonRepeatingSoundQueuesItsEndOnce) {
  std::unique_ptr<TQv3DStaticSound> sound(MakeSound(scene::Constant(300, 0), 1, 44100));
  std::unique_ptr<TQv3DStaticSound> empty(MakeSound({}, 1, 44100));
  empty->SetLoop(true);
  EndCounter counter;
  TQv3DStaticEmitter e(sound.get()), z(empty.get());
  e.OnEnd = z.OnEnd = MakeMethod<&EndCounter::OnEnd>(&counter);
  Gate gate;
  SyncMgrQueue(MakeMethod<&Gate::Hold>(&gate));
  {
    std::unique_lock<std::mutex> lock(gate.M);
    gate.Cv.wait(lock, [&] { return gate.Entered; });
  }
  const long double pass = 256.0L / 44100.0L;
  for (int i = 0; i < 1000; ++i) {
    e.Advance(pass);  // the end from the second pass on
    z.Advance(pass);  // a sound of length 0 ends at once, repeating or not
  }
  // The position runs on past the end by 256 frames a pass. The cast is needed because 256000 *
  // 65536 does not fit in a 32-bit int.
  EXPECT_EQ(e.PlaybackPosition, int64_t(256000) * 65536);
  EXPECT_EQ(e.LoopBase, 0);
  EXPECT_EQ(z.LoopBase, 0);
  EXPECT_EQ(SyncMgr.load()->PendingCount(), 3u);  // the gate and one end each
  {
    // Open changes under the mutex; otherwise the notification could fall between Hold's check of
    // Open and its sleep and be lost.
    std::lock_guard<std::mutex> lock(gate.M);
    gate.Open = true;
  }
  gate.Cv.notify_all();
  ASSERT_TRUE(scene::WaitFor([&] { return counter.Ends == 2; }));
  // Rewinding arms the end again: the passes reach frames 256, 512 and 768, so only the second one
  // crosses frame 300.
  e.SetPlaybackFrame(0);
  e.Advance(pass);
  e.Advance(pass);
  e.Advance(pass);
  ASSERT_TRUE(scene::WaitFor([&] { return counter.Ends == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(counter.Ends, 3);
}

TEST(Emitter, DestructionDropsPendingEndCalls) {
  std::unique_ptr<TQv3DStaticSound> sound(MakeSound(scene::Constant(10, 0), 1, 44100));
  EndCounter counter;
  Gate gate;
  SyncMgrQueue(MakeMethod<&Gate::Hold>(&gate));
  {
    std::unique_lock<std::mutex> lock(gate.M);
    gate.Cv.wait(lock, [&] { return gate.Entered; });
  }
  auto* e = new TQv3DStaticEmitter(sound.get());
  e->OnEnd = MakeMethod<&EndCounter::OnEnd>(&counter);
  e->Advance(1.0L);  // past the end: DoEnd queued behind the gate
  // The queued call refers to this emitter, so the destructor has to withdraw it before the memory
  // goes.
  delete e;
  {
    std::lock_guard<std::mutex> lock(gate.M);
    gate.Open = true;
  }
  gate.Cv.notify_all();
  // The held call counts as pending too, so 0 also means that Hold is done with the gate, which is
  // about to go out of scope.
  ASSERT_TRUE(scene::WaitFor([] { return SyncMgr.load()->PendingCount() == 0; }));
  EXPECT_EQ(counter.Ends, 0);
}

TEST(StaticSound, ResetRestartsEmittersAndSilencesTheSound) {
  std::unique_ptr<TQv3DStaticSound> sound(MakeSound(scene::Constant(100, 0.5f), 1));
  // 100 frames give 98 segments, since each segment needs the frame after its end.
  EXPECT_EQ(sound->View().Segments, 98);
  TQv3DStaticEmitter a(sound.get()), b(sound.get());
  a.PlaybackPosition = 50 * 65536;
  b.PlaybackPosition = 70 * 65536;
  b.LoopBase = 5;
  sound->Reset();
  for (TQv3DStaticEmitter* e : {&a, &b}) {
    EXPECT_EQ(e->PlaybackPosition, 0);
    EXPECT_EQ(e->LoopBase, 0);
    EXPECT_TRUE(e->Restart);
  }
  EXPECT_EQ(sound->View().Segments, 0);
  sound->SetLoop(true);
  EXPECT_TRUE(sound->Loop);
  // The view reports Loop as well, so SetLoop has to reach it even when no segments are left.
  EXPECT_TRUE(sound->View().Loop);
}

}  // namespace
