// tonedemo as a user runs it, playing: through SDL's disk driver and into a
// PulseAudio null sink. The program runs until it is ended from outside.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "QvApp.h"
#include "TonedemoRun.h"
#include "foundation/QvMessages.h"

namespace {

using namespace std::chrono_literals;

const std::string Lines3 = std::string(SQvInitializing) + "\n" + SQvOpeningDriver + "\n" + SQvPlayingSine + "\n";

// The samples FillBuffer computes from the start, in the chunks the driver asks for.
std::vector<int16_t> Reference(size_t Count) {
  TQvApp App;
  TQvSyncData Sync;
  std::vector<int16_t> Out(Count);
  for (size_t At = 0; At < Count; At += 1102)
    App.FillBuffer(Out.data() + At, static_cast<uint32_t>(std::min<size_t>(1102, Count - At) * 2), Sync);
  return Out;
}

// After its leading silence the capture is FillBuffer's sequence from its
// first sample (0) on, with no gap or repeat, for at least MinSamples.
void ExpectToneAfterSilence(const std::vector<int16_t>& Capture, size_t MinSamples) {
  size_t First = 0;
  while (First < Capture.size() && Capture[First] == 0) ++First;
  ASSERT_LT(First, Capture.size()) << "the capture is silent";
  ASSERT_GE(First, 1u);
  size_t Last = Capture.size() - 1;
  while (Capture[Last] == 0) --Last;
  const size_t Start = First - 1, Length = Last - Start + 1;
  ASSERT_GE(Length, MinSamples);
  const std::vector<int16_t> Ref = Reference(Length);
  for (size_t i = 0; i < Length; ++i) ASSERT_EQ(Capture[Start + i], Ref[i]) << "sample " << i << " of " << Length;
}

TEST_F(TonedemoRun, PlaysTheExactToneThroughTheDiskDriver) {
  const std::string Out = Dir + "/disk.raw";
  EXPECT_FALSE(RunFor(1500ms, {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + Out}));
  // SDL installed no handler of its own: the signal ends the program.
  EXPECT_TRUE(WIFSIGNALED(Status) && WTERMSIG(Status) == SIGTERM) << Status;
  EXPECT_EQ(Stdout(), Lines3);
  ExpectToneAfterSilence(qvtest::ReadSamples<int16_t>(Out), 44100 / 2);
}

TEST_F(TonedemoRun, PlaysTheExactToneIntoAPulseAudioNullSink) {
  if (!qvtest::ProgramExists("pulseaudio") || !qvtest::ProgramExists("parec"))
    GTEST_SKIP() << "pulseaudio and parec are needed";
  qvtest::TPulseServer Server;
  ASSERT_TRUE(Server.Start("qvtone")) << qvtest::ReadText(Server.Dir() + "/pulse.log");
  const std::string Capture = Dir + "/pulse.raw";
  qvtest::TChild Recorder;
  ASSERT_TRUE(Server.Record(Recorder, Capture));
  std::this_thread::sleep_for(300ms);
  // An idle null sink takes a second or more to wake up; Ctrl+C ends the program.
  EXPECT_FALSE(RunFor(4000ms, Server.Env(), SIGINT));
  EXPECT_TRUE(WIFSIGNALED(Status) && WTERMSIG(Status) == SIGINT) << Status;
  std::this_thread::sleep_for(500ms);
  Recorder.Kill(SIGINT);
  Server.Stop();
  EXPECT_EQ(Stdout(), Lines3);
  ExpectToneAfterSilence(qvtest::ReadSamples<int16_t>(Capture), 44100 / 2);
}

// The sound server goes away while the program plays and comes back: the
// buffer is reported lost, restored on the new server, and the tone goes on
// from where the program had got to.
TEST_F(TonedemoRun, PlaysOnWhenTheSoundServerComesBack) {
  if (!qvtest::ProgramExists("pulseaudio") || !qvtest::ProgramExists("parec"))
    GTEST_SKIP() << "pulseaudio and parec are needed";
  qvtest::TPulseServer Server;
  ASSERT_TRUE(Server.Start("qvback")) << qvtest::ReadText(Server.Dir() + "/pulse.log");
  qvtest::TChild Program;
  ASSERT_TRUE(Program.Start({TONEDEMO_PROGRAM}, Server.Env(), Dir + "/stdout.txt", Dir + "/stderr.txt"));
  std::this_thread::sleep_for(2500ms);
  Server.Stop();
  std::this_thread::sleep_for(1000ms);
  ASSERT_TRUE(Program.Running());
  ASSERT_TRUE(Server.Restart());
  const std::string Capture = Dir + "/back.raw";
  qvtest::TChild Recorder;
  ASSERT_TRUE(Server.Record(Recorder, Capture));
  std::this_thread::sleep_for(3500ms);
  EXPECT_FALSE(Program.Wait(0));
  Program.Kill(SIGTERM);
  std::this_thread::sleep_for(500ms);
  Recorder.Kill(SIGINT);
  Server.Stop();
  EXPECT_EQ(Stdout(), Lines3);

  // The last second of the capture is a seamless piece of the tone.
  const std::vector<int16_t> Got = qvtest::ReadSamples<int16_t>(Capture);
  size_t Last = Got.size();
  while (Last > 0 && Got[Last - 1] == 0) --Last;
  ASSERT_GT(Last, 44100u) << "nothing was played after the server came back";
  const size_t Start = Last - 44100;
  const std::vector<int16_t> Ref = Reference(10 * 44100);
  // The tone repeats itself almost exactly every 2205 samples, so a piece
  // counts as found only where all of it matches.
  bool Found = false;
  for (size_t At = 0; !Found && At + 44100 <= Ref.size(); ++At)
    Found = Got[Start] == Ref[At] && std::equal(Got.begin() + Start, Got.begin() + Last, Ref.begin() + At);
  EXPECT_TRUE(Found) << "the end of the capture is not a seamless piece of the tone";
}

}  // namespace
