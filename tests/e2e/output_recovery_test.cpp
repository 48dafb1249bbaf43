// The output paths as users meet a sound server that goes away: real
// programs (tonedemo on the DirectSound path, cuebank and a program with
// libvelsink.so beside it on the WASAPI path) play into a private PulseAudio
// daemon, which is killed and started again; the sound must be back within
// a second of the server's return. Also what the server's mixer shows of
// the programs, and tonedemo with no server at all.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../common/AudioServer.h"
#include "foundation/QvMessages.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

namespace {

std::string Pactl(const qvtest::TPulseServer& Server, const std::string& Args) {
  std::string Cmd;
  for (const std::string& E : Server.Env()) Cmd += E + " ";
  Cmd += "pactl " + Args + " 2>/dev/null";
  std::string Out;
  FILE* P = ::popen(Cmd.c_str(), "r");
  if (P == nullptr) return Out;
  char Buffer[512];
  while (std::fgets(Buffer, sizeof Buffer, P)) Out += Buffer;
  ::pclose(P);
  return Out;
}

// True once the server lists a stream whose application and media names are
// both Name; waits up to Ms for it.
bool StreamNamed(const qvtest::TPulseServer& Server, const std::string& Name, std::chrono::milliseconds Ms) {
  const auto End = TClock::now() + Ms;
  do {
    const std::string List = Pactl(Server, "list sink-inputs");
    if (List.find("application.name = \"" + Name + "\"") != std::string::npos &&
        List.find("media.name = \"" + Name + "\"") != std::string::npos)
      return true;
    std::this_thread::sleep_for(20ms);
  } while (TClock::now() < End);
  return false;
}

// The first sample that is not silence in what the recorder has written,
// in frames from the capture's start; waits up to Ms for one.
long FirstSoundFrame(const std::string& Capture, int Channels, std::chrono::milliseconds Ms) {
  const auto End = TClock::now() + Ms;
  size_t Checked = 0;
  while (TClock::now() < End) {
    const std::vector<int16_t> Got = qvtest::ReadSamples<int16_t>(Capture);
    for (; Checked < Got.size(); ++Checked)
      if (Got[Checked] != 0) return static_cast<long>(Checked) / Channels;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

class OutputRecovery : public testing::Test {
protected:
  void SetUp() override {
    if (!qvtest::ProgramExists("pulseaudio") || !qvtest::ProgramExists("parec") || !qvtest::ProgramExists("pactl"))
      GTEST_SKIP() << "pulseaudio, parec and pactl are needed";
    Dir = qvtest::MakeTempDir("recovery");
    ASSERT_FALSE(Dir.empty());
  }

  // The program plays for a while, the server goes for a second and comes
  // back: the program's stream must be at the server again within a second
  // of its return, and its sound in the sink within a second of the sink's
  // first block. (A fresh null sink renders its first block of about two
  // seconds before it serves any stream, a new program's or a recorder's;
  // the recorder's capture starts with that block.)
  void ExpectSoundBackAfterServerReturns(qvtest::TPulseServer& Server, qvtest::TChild& Program, const std::string& Name,
                                         int Channels) {
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(Program.Running());
    Server.Stop();
    std::this_thread::sleep_for(1000ms);
    ExpectSoundOnceServerStarts(Server, Program, Name, Channels);
  }

  // The same from the server's (re)start on.
  void ExpectSoundOnceServerStarts(qvtest::TPulseServer& Server, qvtest::TChild& Program, const std::string& Name,
                                   int Channels) {
    ASSERT_TRUE(Server.Restart()) << qvtest::ReadText(Server.Dir() + "/pulse.log");
    const std::string Capture = Dir + "/back.raw";
    qvtest::TChild Recorder;
    ASSERT_TRUE(Recorder.Start({"parec", "-d", "qvrecover.monitor", "--format=s16le",
                                "--channels=" + std::to_string(Channels), "--rate=44100", "--raw", "--latency-msec=10"},
                               Server.Env(), Capture));
    const auto Back = TClock::now();
    ASSERT_TRUE(StreamNamed(Server, Name, 3000ms)) << "the program's stream did not come back";
    const auto Stream = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - Back);
    const long Frame = FirstSoundFrame(Capture, Channels, 5000ms);
    EXPECT_FALSE(Program.Wait(0)) << "the program ended when the server went";
    Recorder.Kill(SIGINT);
    std::printf("stream back %lld ms after the server, sound %ld ms into the sink's output\n",
                static_cast<long long>(Stream.count()), Frame * 1000 / 44100);
    EXPECT_LE(Stream.count(), 1000);
    ASSERT_GE(Frame, 0) << "no sound after the server's return";
    EXPECT_LE(Frame, 44100) << "the sound came back " << Frame * 1000 / 44100 << " ms into the sink's output";
  }

  std::string Dir;
};

TEST_F(OutputRecovery, TonedemoOnTheDirectSoundPath) {
  qvtest::TPulseServer Server;
  ASSERT_TRUE(Server.Start("qvrecover"));
  qvtest::TChild Program;
  ASSERT_TRUE(Program.Start({TONEDEMO_PROGRAM}, Server.Env(), Dir + "/stdout.txt", Dir + "/stderr.txt"));
  EXPECT_TRUE(StreamNamed(Server, "tonedemo", 3000ms)) << Pactl(Server, "list sink-inputs");
  ExpectSoundBackAfterServerReturns(Server, Program, "tonedemo", 1);
}

// A program with the bridge beside it plays a sequence that is never
// silent, so whatever reaches the sink after the return is its sound.
TEST_F(OutputRecovery, ProgramWithTheBridgeOnTheWasapiPath) {
  fs::copy_file(PROBE_PATH, Dir + "/wasapi_probe");
  fs::copy_file(BRIDGE_PATH, Dir + "/libvelsink.so");
  qvtest::TPulseServer Server;
  ASSERT_TRUE(Server.Start("qvrecover", "s16le", 2));
  qvtest::TChild Select;
  ASSERT_TRUE(Select.Start({Dir + "/wasapi_probe", "select"}, Server.Env(), Dir + "/select.txt"));
  ASSERT_TRUE(Select.Wait(10000));
  ASSERT_NE(qvtest::ReadText(Dir + "/select.txt").find("driver=TQvWASAPIDriver"), std::string::npos)
      << qvtest::ReadText(Dir + "/select.txt");
  qvtest::TChild Program;
  ASSERT_TRUE(Program.Start({Dir + "/wasapi_probe", "play", std::to_string(30 * 44100)}, Server.Env(),
                            Dir + "/stdout.txt", Dir + "/stderr.txt"));
  EXPECT_TRUE(StreamNamed(Server, "wasapi_probe", 3000ms)) << Pactl(Server, "list sink-inputs");
  ExpectSoundBackAfterServerReturns(Server, Program, "wasapi_probe", 2);
}

// cuebank with nothing loaded keeps a stream open, through the bridge that
// lies beside it; after the server's return the stream is there again.
TEST_F(OutputRecovery, CuebankStreamReturnsWithTheServer) {
  qvtest::TPulseServer Server;
  ASSERT_TRUE(Server.Start("qvrecover", "s16le", 6));
  std::vector<std::string> Env = Server.Env();
  Env.push_back("QT_QPA_PLATFORM=offscreen");
  qvtest::TChild Program;
  ASSERT_TRUE(Program.Start({CUEBANK_PROGRAM}, Env, Dir + "/stdout.txt", Dir + "/stderr.txt"));
  EXPECT_TRUE(StreamNamed(Server, "cuebank", 5000ms)) << Pactl(Server, "list sink-inputs");
  Server.Stop();
  std::this_thread::sleep_for(1000ms);
  ASSERT_TRUE(Server.Restart());
  EXPECT_TRUE(StreamNamed(Server, "cuebank", 1000ms)) << "no cuebank stream a second after the server's return";
  EXPECT_FALSE(Program.Wait(0)) << "cuebank ended when the server went";
}

// No server when the program starts: with the bridge beside it a program
// fails just as without, with the engine's "no audio output" error (the C
// example says it and ends with status 1), and tonedemo still says so and
// ends. Only a server that goes away later is waited for.
TEST_F(OutputRecovery, WithoutAServerTheBridgePathFailsAsThePlainOne) {
  qvtest::TPulseServer Server;
  ASSERT_TRUE(Server.Start("qvrecover", "s16le", 2));
  Server.Stop();
  const std::string Expected = std::string("play: no audio output: ") + SQvNoDeviceFound + "\n";
  std::string Plain;
  for (const bool Bridge : {false, true}) {
    SCOPED_TRACE(Bridge ? "bridge beside it" : "no bridge");
    const std::string Here = Dir + (Bridge ? "/bridge" : "/plain");
    fs::create_directory(Here);
    fs::copy_file(C_EXAMPLE_PATH, Here + "/play");
    fs::copy_file(TONEDEMO_PROGRAM, Here + "/tonedemo");
    if (Bridge) fs::copy_file(BRIDGE_PATH, Here + "/libvelsink.so");
    qvtest::TChild Program;
    ASSERT_TRUE(
        Program.Start({Here + "/play", Dir + "/none.wav"}, Server.Env(), Here + "/stdout.txt", Here + "/stderr.txt"));
    ASSERT_TRUE(Program.Wait(10000)) << "the C example went on without a server";
    EXPECT_TRUE(WIFEXITED(Program.Status()) && WEXITSTATUS(Program.Status()) == 1) << Program.Status();
    const std::string Said = qvtest::ReadText(Here + "/stderr.txt");
    EXPECT_EQ(Said, Expected);
    if (Bridge)
      EXPECT_EQ(Said, Plain) << "the two paths fail differently";
    else
      Plain = Said;

    qvtest::TChild Tone;
    ASSERT_TRUE(Tone.Start({Here + "/tonedemo"}, Server.Env(), Here + "/tone.txt"));
    ASSERT_TRUE(Tone.Wait(10000)) << "tonedemo went on without a server";
    EXPECT_TRUE(WIFEXITED(Tone.Status()) && WEXITSTATUS(Tone.Status()) == 1) << Tone.Status();
    EXPECT_EQ(qvtest::ReadText(Here + "/tone.txt"), std::string(SQvInitializing) + "\n" + SQvNoDeviceFound + "\n");
  }
}

// The DirectSound path finds no device without a server, and tonedemo says
// so and ends, as for any failed set-up; it does not wait for one.
TEST_F(OutputRecovery, TonedemoWithoutAServerSaysSoAndFails) {
  qvtest::TPulseServer Server;
  ASSERT_TRUE(Server.Start("qvrecover"));
  Server.Stop();
  qvtest::TChild Program;
  ASSERT_TRUE(Program.Start({TONEDEMO_PROGRAM}, Server.Env(), Dir + "/stdout.txt", Dir + "/stderr.txt"));
  ASSERT_TRUE(Program.Wait(10000)) << "tonedemo went on without a server";
  EXPECT_TRUE(WIFEXITED(Program.Status()) && WEXITSTATUS(Program.Status()) == 1) << Program.Status();
  EXPECT_EQ(qvtest::ReadText(Dir + "/stdout.txt"), std::string(SQvInitializing) + "\n" + SQvNoDeviceFound + "\n");
}

}  // namespace
