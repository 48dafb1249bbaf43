// The WASAPI driver as users meet it: a program with libvelsink.so beside
// it, the driver selection that follows from what it finds there, and the
// sound that reaches SDL's disk driver and a PulseAudio null sink.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <locale>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct TRun {
  int Status = -1;
  std::string Output;
  bool Has(const std::string& Line) const { return Output.find(Line + "\n") != std::string::npos; }
};

std::string Quote(const std::string& S) {
  std::string Q = "'";
  for (char C : S) Q += C == '\'' ? std::string("'\\''") : std::string(1, C);
  return Q + "'";
}

TRun Shell(const std::string& Command) {
  TRun R;
  FILE* P = ::popen((Command + " 2>/dev/null").c_str(), "r");
  if (P == nullptr) return R;
  char Buffer[512];
  while (std::fgets(Buffer, sizeof Buffer, P)) R.Output += Buffer;
  const int S = ::pclose(P);
  R.Status = WIFEXITED(S) ? WEXITSTATUS(S) : -1;
  return R;
}

// A fresh directory holding a copy of the probe and, optionally, a file
// installed as libvelsink.so beside it.
class TProgramDir {
public:
  explicit TProgramDir(const char* Bridge) {
    char Template[] = "/tmp/qvwasapi-XXXXXX";
    Dir_ = ::mkdtemp(Template);
    fs::copy_file(PROBE_PATH, Dir_ / "wasapi_probe");
    if (Bridge != nullptr) fs::copy_file(Bridge, Dir_ / "libvelsink.so");
  }
  ~TProgramDir() {
    std::error_code Ignored;
    fs::remove_all(Dir_, Ignored);
  }
  const fs::path& Path() const { return Dir_; }
  TRun Run(const std::string& Env, const std::string& Args) const {
    return Shell("env " + Env + " " + Quote((Dir_ / "wasapi_probe").string()) + " " + Args);
  }

private:
  fs::path Dir_;
};

TEST(WasapiSelection, TheBridgeBesideTheProgramDecidesTheDriver) {
  struct Case {
    const char* What;
    const char* Bridge;
    const char* Env;
    const char* Driver;
  };
  const Case Cases[] = {
      {"the bridge", BRIDGE_PATH, "SDL_AUDIODRIVER=dummy", "TQvWASAPIDriver"},
      {"no bridge", nullptr, "SDL_AUDIODRIVER=dummy", "TQvDirectSoundDriver"},
      {"a bridge reporting WASAPI unavailable", UNAVAILABLE_BRIDGE_PATH, "SDL_AUDIODRIVER=dummy",
       "TQvDirectSoundDriver"},
      {"a bridge lacking an entry point", INCOMPLETE_BRIDGE_PATH, "SDL_AUDIODRIVER=dummy", "TQvDirectSoundDriver"},
      // Still chosen: it is setting up that finds no device, as on the
      // DirectSound path.
      {"the bridge on a machine whose audio has not started", BRIDGE_PATH, "SDL_AUDIODRIVER=no-such-driver",
       "TQvWASAPIDriver"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    TProgramDir Dir(C.Bridge);
    const TRun R = Dir.Run(C.Env, "select");
    ASSERT_EQ(R.Status, 0) << R.Output;
    EXPECT_TRUE(R.Has(std::string("driver=") + C.Driver)) << R.Output;
    const bool Chosen = std::string(C.Driver) == "TQvWASAPIDriver";
    // A bridge that is not used is released again at once.
    EXPECT_TRUE(R.Has(Chosen ? "bridge=loaded" : "bridge=none")) << R.Output;
    EXPECT_TRUE(R.Has(Chosen ? "mapped=yes" : "mapped=no")) << R.Output;
    EXPECT_TRUE(R.Has("after-shutdown-mapped=no")) << R.Output;
  }
}

// Checks that a 16-bit stereo capture holds frames 0 .. Frames-1 of the
// probe's sequence back to back after leading silence, followed by silence.
std::string FindSequence(const std::vector<int16_t>& S, uint64_t Frames) {
  const size_t Count = S.size() / 2;
  size_t First = 0;
  while (First < Count && S[2 * First] == 0 && S[2 * First + 1] == 0) ++First;
  if (First == Count) return "the capture is silent";
  for (uint64_t N = 0; N < Frames; ++N) {
    const size_t J = First + N;
    if (J >= Count) return "the capture ends after frame " + std::to_string(N);
    const int L = static_cast<int>(N % 20000 + 1), R = -static_cast<int>(N / 20000 + 1);
    if (S[2 * J] != L || S[2 * J + 1] != R)
      return "frame " + std::to_string(N) + " is (" + std::to_string(S[2 * J]) + ", " + std::to_string(S[2 * J + 1]) +
             "), expected (" + std::to_string(L) + ", " + std::to_string(R) + ")";
  }
  for (size_t J = First + Frames; J < Count; ++J)
    if (S[2 * J] != 0 || S[2 * J + 1] != 0) return "sound after the sequence at frame " + std::to_string(J - First);
  return "";
}

std::vector<int16_t> ReadSamples(const fs::path& File) {
  std::ifstream In(File, std::ios::binary);
  std::vector<char> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  std::vector<int16_t> S(Bytes.size() / 2);
  std::memcpy(S.data(), Bytes.data(), S.size() * 2);
  return S;
}

// Real-time playback on a loaded machine can be starved: a sound server
// then drops and pads frames of its own, and a late idle thread leaves a
// gap. A fault of the driver chain shows on every attempt.
template <class F>
void WithAttempts(F&& Attempt) {
  std::string Failures;
  for (int N = 1; N <= 3; ++N) {
    const std::string Problem = Attempt(N);
    if (Problem.empty()) return;
    Failures += "attempt " + std::to_string(N) + ": " + Problem + "\n";
  }
  ADD_FAILURE() << Failures;
}

constexpr uint64_t SequenceFrames = 66150;  // 1.5 s at 44100 Hz

TEST(WasapiEndToEnd, SdlDiskDriverGetsEveryFrameWithoutAGap) {
  TProgramDir Dir(BRIDGE_PATH);
  WithAttempts([&](int N) -> std::string {
    const fs::path Out = Dir.Path() / ("out" + std::to_string(N) + ".raw");
    const TRun R = Dir.Run("SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=" + Quote(Out.string()),
                           "play " + std::to_string(SequenceFrames));
    if (R.Status != 0 || !R.Has("driver=TQvWASAPIDriver")) return "the probe failed: " + R.Output;
    return FindSequence(ReadSamples(Out), SequenceFrames);
  });
}

// After the leading silence of each, the capture must be the probe's
// reference rendering of the scene, sample for sample, for the whole sound.
std::string CompareScene(const std::vector<int16_t>& Got, const std::vector<int16_t>& Expected) {
  auto Start = [](const std::vector<int16_t>& V) {
    size_t I = 0;
    while (I < V.size() && V[I] == 0) ++I;
    return I - I % 2;
  };
  const size_t G = Start(Got), E = Start(Expected);
  if (E >= Expected.size()) return "the reference is silent";
  if (G >= Got.size()) return "the capture is silent";
  const size_t N = std::min(Got.size() - G, Expected.size() - E);
  if (N < 44100) return "the capture holds only " + std::to_string(N / 2) + " frames of the scene";
  for (size_t I = 0; I < N; ++I)
    if (Got[G + I] != Expected[E + I])
      return "sample " + std::to_string(I) + " is " + std::to_string(Got[G + I]) + " instead of " +
             std::to_string(Expected[E + I]);
  return "";
}

TEST(WasapiEndToEnd, SdlDiskDriverGetsTheRenderedScene) {
  TProgramDir Dir(BRIDGE_PATH);
  WithAttempts([&](int N) -> std::string {
    const fs::path Out = Dir.Path() / ("scene" + std::to_string(N) + ".raw");
    const fs::path Expected = Dir.Path() / ("expected" + std::to_string(N) + ".raw");
    const TRun R =
        Dir.Run("SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=" + Quote(Out.string()), "scene " + Quote(Expected.string()));
    if (R.Status != 0 || !R.Has("driver=TQvWASAPIDriver")) return "the probe failed: " + R.Output;
    return CompareScene(ReadSamples(Out), ReadSamples(Expected));
  });
}

// A private PulseAudio daemon with a null sink, stopped when done.
class TPulse {
public:
  TPulse() {
    if (Shell("command -v pulseaudio && command -v parec").Output.empty()) return;
    char Template[] = "/tmp/qvpulse-XXXXXX";
    Runtime_ = ::mkdtemp(Template);
    const TRun R = Shell(Env() +
                         " pulseaudio -n --daemonize=yes --exit-idle-time=-1 --realtime=yes --high-priority=yes"
                         " --load='module-null-sink sink_name=qvnull rate=44100 format=s16le channels=2'"
                         " --load='module-native-protocol-unix auth-anonymous=1'");
    for (int I = 0; I < 50 && !Ready(); ++I) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Ok_ = R.Status == 0 && Ready();
  }
  ~TPulse() {
    StopRecording();
    if (!Runtime_.empty()) {
      Shell(Env() + " pulseaudio --kill");
      std::error_code Ignored;
      fs::remove_all(Runtime_, Ignored);
    }
  }
  bool Ok() const { return Ok_; }
  // Clients reach this daemon only, whatever server the caller's own
  // environment names.
  std::string Env() const {
    return "XDG_RUNTIME_DIR=" + Quote(Runtime_.string()) + " HOME=" + Quote(Runtime_.string()) +
           " PULSE_SERVER=" + Quote("unix:" + (Runtime_ / "pulse" / "native").string());
  }
  bool Ready() const { return Shell(Env() + " pactl list short sinks").Output.find("qvnull") != std::string::npos; }

  // Records the sink's monitor, raw 16-bit stereo at 44100 Hz, into File.
  void StartRecording(const fs::path& File) {
    const TRun R = Shell(Env() + " sh -c " +
                         Quote("parec -d qvnull.monitor --format=s16le --rate=44100 --channels=2 --latency-msec=50 > " +
                               Quote(File.string()) + " & echo $!"));
    Recorder_ = static_cast<pid_t>(std::atoi(R.Output.c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  void StopRecording() {
    if (Recorder_ <= 0) return;
    ::kill(Recorder_, SIGINT);
    for (int I = 0; I < 50 && ::kill(Recorder_, 0) == 0; ++I)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Recorder_ = 0;
  }

private:
  fs::path Runtime_;
  bool Ok_ = false;
  pid_t Recorder_ = 0;
};

TEST(WasapiEndToEnd, PulseAudioNullSinkCapturesEveryFrameWithoutAGap) {
  TPulse Pulse;
  if (!Pulse.Ok()) GTEST_SKIP() << "no PulseAudio daemon could be started";
  TProgramDir Dir(BRIDGE_PATH);
  WithAttempts([&](int N) -> std::string {
    const fs::path Capture = Dir.Path() / ("capture" + std::to_string(N) + ".raw");
    Pulse.StartRecording(Capture);
    const TRun R = Dir.Run(Pulse.Env() + " SDL_AUDIODRIVER=pulseaudio", "play " + std::to_string(SequenceFrames));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Pulse.StopRecording();
    if (R.Status != 0 || !R.Has("driver=TQvWASAPIDriver")) return "the probe failed: " + R.Output;
    return FindSequence(ReadSamples(Capture), SequenceFrames);
  });
}

TEST(WasapiEndToEnd, PulseAudioNullSinkCapturesTheRenderedScene) {
  TPulse Pulse;
  if (!Pulse.Ok()) GTEST_SKIP() << "no PulseAudio daemon could be started";
  TProgramDir Dir(BRIDGE_PATH);
  WithAttempts([&](int N) -> std::string {
    const fs::path Capture = Dir.Path() / ("scene" + std::to_string(N) + ".raw");
    const fs::path Expected = Dir.Path() / ("expected" + std::to_string(N) + ".raw");
    Pulse.StartRecording(Capture);
    const TRun R = Dir.Run(Pulse.Env() + " SDL_AUDIODRIVER=pulseaudio", "scene " + Quote(Expected.string()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Pulse.StopRecording();
    if (R.Status != 0 || !R.Has("driver=TQvWASAPIDriver")) return "the probe failed: " + R.Output;
    return CompareScene(ReadSamples(Capture), ReadSamples(Expected));
  });
}

}  // namespace

namespace {

// The frames at which a click begins in a 16-bit stereo capture.
std::vector<size_t> ClickOnsets(const std::vector<int16_t>& S) {
  std::vector<size_t> Onsets;
  bool Loud = false;
  for (size_t I = 0; I + 1 < S.size(); I += 2) {
    const bool Now = S[I] > 10000;
    if (Now && !Loud) Onsets.push_back(I / 2);
    Loud = Now;
  }
  return Onsets;
}

std::vector<double> NumbersAfter(const std::string& Output, const std::string& Key) {
  std::vector<double> Numbers;
  const size_t At = Output.find(Key + "=");
  if (At == std::string::npos) return Numbers;
  std::istringstream Line(Output.substr(At + Key.size() + 1, Output.find('\n', At) - At - Key.size() - 1));
  Line.imbue(std::locale::classic());
  for (double V; Line >> V;) Numbers.push_back(V);
  return Numbers;
}

double Median(std::vector<double> V) {
  std::sort(V.begin(), V.end());
  return V[V.size() / 2];
}

// The output latency must not creep. The null sink plays on its own clock,
// so in the recording of its monitor a click sits as far after the first
// one as it was written after it, plus whatever its latency changed by;
// the recorder's own delay drops out. Clicks come every quarter second
// or so for more than five seconds; the median change of the last four
// against the first four must stay under 200 ms, whatever the absolute
// latency (a stream that backs up gains that within a second).
TEST(PulseAudioLatency, ClicksArriveAsLateAfterFiveSecondsAsAtTheStart) {
  TPulse Pulse;
  if (!Pulse.Ok()) GTEST_SKIP() << "no PulseAudio daemon could be started";
  struct Case {
    const char* Bridge;
    const char* Driver;
  };
  const Case Cases[] = {{BRIDGE_PATH, "TQvWASAPIDriver"}, {nullptr, "TQvDirectSoundDriver"}};
  constexpr int Clicks = 24;
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Driver);
    TProgramDir Dir(C.Bridge);
    WithAttempts([&](int N) -> std::string {
      const fs::path Capture = Dir.Path() / ("clicks" + std::to_string(N) + ".raw");
      Pulse.StartRecording(Capture);
      const TRun R = Dir.Run(Pulse.Env() + " SDL_AUDIODRIVER=pulseaudio", "clicks " + std::to_string(Clicks));
      Pulse.StopRecording();
      if (R.Status != 0 || !R.Has(std::string("driver=") + C.Driver)) return "the probe failed: " + R.Output;
      const std::vector<double> Written = NumbersAfter(R.Output, "written");
      const std::vector<size_t> Heard = ClickOnsets(ReadSamples(Capture));
      if (Written.size() != static_cast<size_t>(Clicks) || Heard.size() != Written.size())
        return std::to_string(Written.size()) + " clicks written, " + std::to_string(Heard.size()) + " heard";
      std::vector<double> Change;  // ms later than the first click
      for (size_t K = 0; K < Heard.size(); ++K)
        Change.push_back(static_cast<double>(Heard[K] - Heard[0]) * 1000.0 / 44100.0 - Written[K]);
      const double Early = Median({Change.begin(), Change.begin() + 4});
      const double Late = Median({Change.end() - 4, Change.end()});
      if (std::abs(Late - Early) >= 200.0)
        return "the latency changed by " + std::to_string(Late - Early) + " ms over " +
               std::to_string(Written.back() / 1000.0) + " s";
      return "";
    });
  }
}

}  // namespace
