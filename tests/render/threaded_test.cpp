// One thread renders without pause while another adds and frees sounds and
// emitters under the renderer's lock; end events arrive on the sync
// manager's thread, whose handler frees its emitter under the same lock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/QvSyncUtils.h"
#include "scene_helpers.h"

namespace {

struct Ends {
  TQv3DSoundRenderer* R = nullptr;
  std::thread::id Render, Main;
  std::atomic<int> Count{0};
  std::atomic<int> WrongThread{0};
  void Finished(TQv3DCustomEmitter* E) {
    const auto me = std::this_thread::get_id();
    if (me == Render || me == Main) ++WrongThread;
    ++Count;
    R->Lock();
    // The main thread may have freed E with its sound while this notice
    // was on its way; only an emitter still in the scene is freed here.
    if (!SyncMgrCallWithdrawn() && R->HasEmitter(E)) delete E;  // drops its other pending end calls
    R->Unlock();
  }
};

TEST(RendererThreads, RenderWhileTheSceneChanges) {
  TQv3DSoundRenderer r(6, 44100);
  TQv3DListener listener;
  Ends ends;
  ends.R = &r;
  ends.Main = std::this_thread::get_id();
  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  std::thread render([&] {
    std::vector<float> out(441 * 6);
    while (!stop) {
      r.Render(&listener, 441, out.data());
      ++passes;
    }
  });
  ends.Render = render.get_id();

  std::vector<TQv3DStaticSound*> sounds;
  for (int round = 0; round < 200; ++round) {
    r.Lock();
    if (sounds.size() < 4 || round % 3 != 0) {
      auto* snd = scene::MakeSound(scene::Constant(200 + round * 10, 0.25f), 1 + round % 2);
      r.Sounds->Add(snd);
      sounds.push_back(snd);
      for (int i = 0; i < 3; ++i) {
        auto* e = new TQv3DStaticEmitter(snd);
        e->Position = {float(i), -5.0f, 0.0f};
        e->SetPitch(4.0f);
        e->OnEnd = MakeMethod<&Ends::Finished>(&ends);
      }
    } else {
      TQv3DStaticSound* snd = sounds.front();
      sounds.erase(sounds.begin());
      r.Sounds->Remove(snd);  // frees it with its emitters
    }
    r.Unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  ASSERT_TRUE(scene::WaitFor([&] { return ends.Count > 50; }));
  stop = true;
  render.join();
  r.Lock();
  r.Sounds->Clear();
  r.Unlock();
  SyncMgrFlush();  // a notice being delivered may still use r
  EXPECT_GT(passes, 0);
  EXPECT_EQ(ends.WrongThread, 0);
}

}  // namespace
