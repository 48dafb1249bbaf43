// Starts the driver units the way cuebank does, lets the audio object pick
// the driver and reports what it chose; with "play" it also plays a known
// sequence through the chosen driver from a filter feeding a driver output.
//
//   wasapi_probe select
//   wasapi_probe play FRAMES [directsound]
//   wasapi_probe latency CLICKS [directsound|sdlSAMPLES|openal] [latency_ms=N]
//   wasapi_probe clicks CLICKS [directsound]
//   wasapi_probe check CAPTURE.raw
//   wasapi_probe sine SECONDS [PERIOD [CHANNELS]]
//   wasapi_probe scene EXPECTED.raw
//
// Each frame n of the sequence carries n in its two samples (left n mod
// 20000 + 1, right -(n div 20000 + 1) as 16-bit PCM), so a capture shows
// any frame that went missing. "latency" plays clicks on silence and
// records the default PulseAudio source with parec (point it at a sink's
// monitor, e.g. with PULSE_SOURCE) to time each click from the moment the source wrote it
// into the driver's buffer to its arrival in the capture. "clicks" plays
// the same clicks for an outside recorder and prints when each was written.
// "sine" plays tonedemo's tone from a plain SDL callback (the peer of the
// idle figures), PERIOD frames per callback (1024) in every one of CHANNELS
// channels (1). "check" counts the silences and missing frames in a capture of "play".
// "directsound" leaves the WASAPI unit out; "sdl512" (any period) times the
// same clicks written by a plain SDL program instead, the peer of the
// latency figures; "openal" starts the same clicks as OpenAL Soft sources
// with its default settings (the library is loaded at run time), its time
// of alSourcePlay counting as the write. latency_ms=N (play, latency,
// clicks) asks the stream driver for that latency, as
// EngineOptions::latency_ms does, and the driver's figure for it is printed
// as output_latency_ms=X. "latency" ends with the line median_ms=X. "scene" plays a small 3D scene (one mono
// emitter) through the whole output chain and writes what the renderer
// computes for the same scene in the same passes, converted to 16-bit
// stereo, into EXPECTED.raw.
#include <SDL.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// OpenAL Soft's headers give the types; the library is loaded at run time.
#define AL_NO_PROTOTYPES
#define ALC_NO_PROTOTYPES
#include <AL/al.h>
#include <AL/alc.h>

#include "../common/SceneTap.h"
#include "audio/QvAudio.h"
#include "drivers/QvDirectSound.h"
#include "drivers/QvWASAPI.h"
#include "drivers/velsink.h"
#include "foundation/CrMath.h"
#include "foundation/CrPersistent.h"
#include "foundation/CrSysUtils.h"
#include "foundation/QvSyncUtils.h"
#include "foundation/QvUtils.h"
#include "graph/QvFilterGraph.h"
#include "platform/SysApi.h"
#include "render/Qv3DAudioRenderer.h"
#include "render/Qv3DRingBuffer.h"
#include "scene3d/Qv3DAudioFilters.h"

namespace {

// latency_ms=N from the command line, 0 when not given.
uint32_t g_LatencyMs = 0;

// A stream driver for the chosen device, sized for g_LatencyMs, opened.
std::unique_ptr<TQvStreamDriver> OpenStream(TQvAudio& Audio, const TQvAudioParametersEx& Format) {
  auto Stream = Audio.Driver->CreateStreamDriver(Audio.DeviceId, Format);
  if (!Stream) return nullptr;
  Stream->RequestedLatency = g_LatencyMs;
  if (!Stream->Open()) return nullptr;
  return Stream;
}

bool BridgeMapped() {
  std::ifstream Maps("/proc/self/maps");
  std::string Line;
  while (std::getline(Maps, Line))
    if (Line.find("libvelsink") != std::string::npos) return true;
  return false;
}

class TSequence final : public TQvTargetFilter {
public:
  explicit TSequence(uint64_t Frames) : TQvTargetFilter(MakeAudioParameters(44100, 2)), Total(Frames) {}
  ~TSequence() override { Detach(); }
  // The first filter of the chain: it takes no sources of its own.
  bool AddSource(TQvReadCallback) override { return false; }
  bool RemoveSource(TQvReadCallback) override { return false; }

  // Audio thread: plain arithmetic, no allocation.
  uint32_t ReadData(void* Buffer, uint32_t Size, TQvSyncData& Sync) override {
    auto* F = static_cast<float*>(Buffer);
    const uint32_t Frames = Size / 8;
    uint64_t N = Next.load(std::memory_order_relaxed);
    for (uint32_t I = 0; I < Frames; ++I, ++N) {
      // k / 32768 becomes k - 1 in 16-bit output (truncation).
      F[2 * I] = N < Total ? static_cast<float>(N % 20000 + 2) / 32768.0f : 0.0f;
      F[2 * I + 1] = N < Total ? -static_cast<float>(N / 20000 + 2) / 32768.0f : 0.0f;
    }
    Next.store(N, std::memory_order_relaxed);
    Sync.State = ssActive;
    Sync.Timecode = static_cast<int32_t>(N * 1000 / 44100);
    return Frames * 8;
  }

  const uint64_t Total;
  std::atomic<uint64_t> Next{0};
};

int Play(TQvAudio& Audio, uint64_t Frames) {
  auto Stream = OpenStream(Audio, MakeAudioParametersEx(44100, 2, 16));
  if (!Stream) {
    std::printf("open=failed\n");
    return 2;
  }
  int Result = 0;
  {
    TQvDriverOutput Output(Stream.get());
    Output.SetParameters(MakeAudioParameters(44100, 2));
    TSequence Sequence(Frames);
    Sequence.SetTarget(&Output);
    Output.Play();
    // Everything rendered, then half a second of silence so that the
    // device has played the sequence out.
    const uint64_t Until = Frames + 22050;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10 + Frames / 44100);
    while (Sequence.Next.load() < Until && std::chrono::steady_clock::now() < Deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (Sequence.Next.load() < Until) Result = 3;
    Output.Pause();
    std::printf("rendered=%llu\n", static_cast<unsigned long long>(Sequence.Next.load()));
  }
  Stream.reset();
  return Result;
}

constexpr int32_t SceneFrames = 44100 / 2;

int Scene(TQvAudio& Audio, const char* ExpectedPath) {
  const TQvAudioParametersEx Pcm = MakeAudioParametersEx(44100, 2, 16);
  std::vector<float> Signal(SceneFrames);
  for (int32_t I = 0; I < SceneFrames; ++I)
    Signal[static_cast<size_t>(I)] = 0.3f + 0.25f * std::sin(static_cast<float>(I) * 0.05f);
  auto Stream = OpenStream(Audio, Pcm);
  if (!Stream) {
    std::printf("open=failed\n");
    return 2;
  }
  std::vector<int32_t> Passes;
  {
    TQv3DSoundRenderer Renderer(2, 44100);
    scenetap::BuildScene(Renderer, Signal);
    TQvDriverOutput Output(Stream.get());
    Output.SetParameters(MakeAudioParameters(44100, 2, 0));
    TQv3DOutputFilterAdapter Adapter(&Renderer);
    scenetap::TPassRecorder Recorder(Adapter);
    Recorder.SetTarget(&Output);
    Output.Play();
    // The sound, then silence while the device plays it out.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    Output.Pause();
    Recorder.SetTarget(nullptr);
    Passes = Recorder.Passes;
  }
  Stream.reset();

  const std::vector<float> Mix =
      scenetap::RenderInPasses(2, Passes, [&](TQv3DSoundRenderer& R) { scenetap::BuildScene(R, Signal); });
  std::vector<int16_t> Expected(Mix.size());
  WriteSamples(Pcm, Mix.data(), Expected.data(), static_cast<int32_t>(Mix.size() / 2));
  std::ofstream Out(ExpectedPath, std::ios::binary);
  Out.write(reinterpret_cast<const char*>(Expected.data()), static_cast<std::streamsize>(Expected.size() * 2));
  std::printf("passes=%zu\n", Passes.size());
  return Out ? 0 : 3;
}

using TClock = std::chrono::steady_clock;

double Seconds(TClock::time_point T) { return std::chrono::duration<double>(T.time_since_epoch()).count(); }

// Silence with a click at the start of the first block written after each
// quarter of a second; the time of each write is kept.
class TClicks final : public TQvTargetFilter {
public:
  explicit TClicks(int Count) : TQvTargetFilter(MakeAudioParameters(44100, 2)), Written(Count) {}
  ~TClicks() override { Detach(); }
  bool AddSource(TQvReadCallback) override { return false; }
  bool RemoveSource(TQvReadCallback) override { return false; }

  // Audio thread: no allocation.
  uint32_t ReadData(void* Buffer, uint32_t Size, TQvSyncData& Sync) override {
    std::memset(Buffer, 0, Size);
    const auto Now = TClock::now();
    const int N = Count.load(std::memory_order_relaxed);
    if (N < static_cast<int>(Written.size()) && Now >= Due) {
      auto* F = static_cast<float*>(Buffer);
      F[0] = F[1] = 0.9f;
      Written[static_cast<size_t>(N)] = Seconds(Now);
      Count.store(N + 1, std::memory_order_release);
      Due = Now + std::chrono::milliseconds(250);
    }
    Sync.State = ssActive;
    return Size / 8 * 8;
  }

  std::vector<double> Written;
  std::atomic<int> Count{0};
  TClock::time_point Due = TClock::now() + std::chrono::seconds(1);
};

struct TCapture {
  std::vector<double> Arrived;
  std::atomic<int> Count{0};
  bool InClick = false;
  // The capture's pace: frames received between the first and the last
  // callback, against the time between them (read after the device closed).
  uint64_t Frames = 0, FirstFrames = 0;
  double First = 0, Last = 0;
  // SDL's capture thread: scans for the clicks' leading edges.
  static void Callback(void* User, Uint8* Data, int Bytes) {
    auto* Self = static_cast<TCapture*>(User);
    const auto Now = TClock::now();
    const auto* S = reinterpret_cast<const int16_t*>(Data);
    const int Frames = Bytes / 4;
    if (Self->Frames == 0) {
      Self->First = Seconds(Now);
      Self->FirstFrames = static_cast<uint64_t>(Frames);
    }
    Self->Frames += static_cast<uint64_t>(Frames);
    Self->Last = Seconds(Now);
    for (int I = 0; I < Frames; ++I) {
      const bool Loud = S[2 * I] > 10000;
      const int N = Self->Count.load(std::memory_order_relaxed);
      if (Loud && !Self->InClick && N < static_cast<int>(Self->Arrived.size())) {
        // The frame entered the capture (Frames - I) frames before the
        // block was handed over.
        Self->Arrived[static_cast<size_t>(N)] = Seconds(Now) - (Frames - I) / 44100.0;
        Self->Count.store(N + 1, std::memory_order_release);
      }
      Self->InClick = Loud;
    }
  }
};

// Plays Clicks clicks through the chosen driver. With a Capture, it also
// records SDL's default capture device until every click has arrived.
// Returns the source's write times, in seconds, or nothing when the stream
// does not open.
bool PlayClicks(TQvAudio& Audio, int Clicks, TCapture* Capture, std::vector<double>& Written) {
  auto Stream = OpenStream(Audio, MakeAudioParametersEx(44100, 2, 16));
  if (!Stream) {
    std::printf("open=failed\n");
    return false;
  }
  TQvDriverOutput Output(Stream.get());
  Output.SetParameters(MakeAudioParameters(44100, 2));
  TClicks Source(Clicks);
  Source.SetTarget(&Output);
  Output.Play();
  // Read once the stream runs, as a program would.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("output_latency_ms=%.1f\n", static_cast<double>(Stream->OutputLatencyUs()) / 1000.0);
  const auto Deadline = TClock::now() + std::chrono::seconds(3 + Clicks);
  auto Done = [&] { return Capture ? Capture->Count.load() >= Clicks : Source.Count.load() >= Clicks; };
  while (!Done() && TClock::now() < Deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Without a capture of its own the probe plays on for a second, so that
  // an outside recorder hears the last click too.
  if (!Capture) std::this_thread::sleep_for(std::chrono::seconds(1));
  Output.Pause();
  Written.assign(Source.Written.begin(), Source.Written.begin() + Source.Count.load());
  return true;
}

// The peer: the same clicks written by a plain SDL program from its own
// callback, with Samples frames per period.
struct TSdlClicks {
  std::vector<double> Written;
  std::atomic<int> Count{0};
  TClock::time_point Due = TClock::now() + std::chrono::seconds(1);
  // SDL's audio thread.
  static void Callback(void* User, Uint8* Data, int Bytes) {
    auto* Self = static_cast<TSdlClicks*>(User);
    std::memset(Data, 0, static_cast<size_t>(Bytes));
    const auto Now = TClock::now();
    const int N = Self->Count.load(std::memory_order_relaxed);
    if (N < static_cast<int>(Self->Written.size()) && Now >= Self->Due) {
      auto* S = reinterpret_cast<int16_t*>(Data);
      S[0] = S[1] = 29491;
      Self->Written[static_cast<size_t>(N)] = Seconds(Now);
      Self->Count.store(N + 1, std::memory_order_release);
      Self->Due = Now + std::chrono::milliseconds(250);
    }
  }
};

bool PlaySdlClicks(int Clicks, int Samples, TCapture* Capture, std::vector<double>& Written) {
  TSdlClicks Source;
  Source.Written.resize(static_cast<size_t>(Clicks));
  SDL_AudioSpec Want{}, Have{};
  Want.freq = 44100;
  Want.format = AUDIO_S16LSB;
  Want.channels = 2;
  Want.samples = static_cast<Uint16>(Samples);
  Want.callback = &TSdlClicks::Callback;
  Want.userdata = &Source;
  const SDL_AudioDeviceID Device = SDL_OpenAudioDevice(nullptr, 0, &Want, &Have, 0);
  if (Device == 0) {
    std::printf("open=failed\n");
    return false;
  }
  SDL_PauseAudioDevice(Device, 0);
  const auto Deadline = TClock::now() + std::chrono::seconds(3 + Clicks);
  while (Capture->Count.load() < Clicks && TClock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  SDL_CloseAudioDevice(Device);
  Written.assign(Source.Written.begin(), Source.Written.begin() + Source.Count.load());
  return true;
}

// The peer of OpenAL Soft: the default device with the library's default
// settings, one short click buffer played by a source every quarter of a
// second from this thread. False when the library or a device is missing.
bool PlayOpenAlClicks(int Clicks, TCapture* Capture, std::vector<double>& Written) {
  using namespace qvwin;
  const HMODULE Lib = LoadLibraryA("libopenal.so.1");
  if (Lib == nullptr) {
    std::printf("openal=missing\n");
    return false;
  }
  struct TUnload {
    HMODULE L;
    ~TUnload() { FreeLibrary(L); }
  } Unload{Lib};
  auto Get = [&](auto& Fn, const char* Name) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): a looked-up symbol has the header's type
    Fn = reinterpret_cast<std::remove_reference_t<decltype(Fn)>>(GetProcAddress(Lib, Name));
    return Fn != nullptr;
  };
  LPALCOPENDEVICE OpenDevice = nullptr;
  LPALCCLOSEDEVICE CloseDevice = nullptr;
  LPALCCREATECONTEXT CreateContext = nullptr;
  LPALCDESTROYCONTEXT DestroyContext = nullptr;
  LPALCMAKECONTEXTCURRENT MakeCurrent = nullptr;
  LPALGENBUFFERS GenBuffers = nullptr;
  LPALDELETEBUFFERS DeleteBuffers = nullptr;
  LPALBUFFERDATA BufferData = nullptr;
  LPALGENSOURCES GenSources = nullptr;
  LPALDELETESOURCES DeleteSources = nullptr;
  LPALSOURCEI Sourcei = nullptr;
  LPALSOURCEPLAY SourcePlay = nullptr;
  LPALSOURCEREWIND SourceRewind = nullptr;
  if (!(Get(OpenDevice, "alcOpenDevice") && Get(CloseDevice, "alcCloseDevice") &&
        Get(CreateContext, "alcCreateContext") && Get(DestroyContext, "alcDestroyContext") &&
        Get(MakeCurrent, "alcMakeContextCurrent") && Get(GenBuffers, "alGenBuffers") &&
        Get(DeleteBuffers, "alDeleteBuffers") && Get(BufferData, "alBufferData") && Get(GenSources, "alGenSources") &&
        Get(DeleteSources, "alDeleteSources") && Get(Sourcei, "alSourcei") && Get(SourcePlay, "alSourcePlay") &&
        Get(SourceRewind, "alSourceRewind"))) {
    std::printf("openal=incomplete\n");
    return false;
  }
  ALCdevice* Device = OpenDevice(nullptr);
  if (Device == nullptr) {
    std::printf("open=failed\n");
    return false;
  }
  ALCcontext* Context = CreateContext(Device, nullptr);
  MakeCurrent(Context);
  // A click of a few loud frames, then silence: stereo, so it is not panned.
  std::vector<int16_t> Click(2 * 441, 0);
  for (int I = 0; I < 8; ++I) Click[2 * I] = Click[2 * I + 1] = 29491;
  ALuint Buffer = 0, Source = 0;
  GenBuffers(1, &Buffer);
  BufferData(Buffer, AL_FORMAT_STEREO16, Click.data(), static_cast<ALsizei>(Click.size() * 2), 44100);
  GenSources(1, &Source);
  Sourcei(Source, AL_BUFFER, static_cast<ALint>(Buffer));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto Deadline = TClock::now() + std::chrono::seconds(3 + Clicks);
  int Sent = 0;
  while (Capture->Count.load() < Clicks && TClock::now() < Deadline) {
    if (Sent < Clicks && Capture->Count.load() == Sent) {
      SourceRewind(Source);
      Written.push_back(Seconds(TClock::now()));
      SourcePlay(Source);
      ++Sent;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  DeleteSources(1, &Source);
  DeleteBuffers(1, &Buffer);
  MakeCurrent(nullptr);
  DestroyContext(Context);
  CloseDevice(Device);
  return true;
}

// Plays Clicks clicks through the audio object's driver, or, when SdlSamples
// is not 0, through a plain SDL device (-1: OpenAL Soft), and times them in
// the capture.
int Latency(TQvAudio* Audio, int Clicks, int SdlSamples) {
  SDL_InitSubSystem(SDL_INIT_AUDIO);
  TCapture Capture;
  Capture.Arrived.resize(static_cast<size_t>(Clicks));
  // The default source (point it at a sink's monitor with PULSE_SOURCE),
  // recorded by parec through a pipe and timed as each block arrives. SDL's
  // own PulseAudio capture of a null sink's monitor falls behind the sink
  // (it received 75 to 90 % of real time) while a stream with 512-frame
  // periods plays into it, which looks like a growing output latency;
  // parec keeps pace with it.
  int Pipe[2];
  if (::pipe(Pipe) != 0) return 2;
  const pid_t Recorder = ::fork();
  if (Recorder == 0) {
    ::dup2(Pipe[1], 1);
    ::close(Pipe[0]);
    ::close(Pipe[1]);
    ::execlp("parec", "parec", "--format=s16le", "--rate=44100", "--channels=2", "--raw", "--latency-msec=5",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(Pipe[1]);
  if (Recorder < 0) {
    std::printf("capture=failed\n");
    ::close(Pipe[0]);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return 2;
  }
  std::atomic<bool> Recording{false};
  std::thread Reader([&] {
    Uint8 Block[1024];
    size_t Have = 0;
    for (;;) {
      const ssize_t Got = ::read(Pipe[0], Block + Have, sizeof Block - Have);
      if (Got <= 0) break;
      Have += static_cast<size_t>(Got);
      const size_t Whole = Have / 4 * 4;
      TCapture::Callback(&Capture, Block, static_cast<int>(Whole));
      Recording.store(true);
      std::memmove(Block, Block + Whole, Have - Whole);
      Have -= Whole;
    }
  });
  // The recorder's first block arrives late on a sink that has just woken.
  const auto Warm = TClock::now() + std::chrono::seconds(5);
  while (!Recording.load() && TClock::now() < Warm) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<double> Written;
  const bool Played = Audio            ? PlayClicks(*Audio, Clicks, &Capture, Written)
                      : SdlSamples < 0 ? PlayOpenAlClicks(Clicks, &Capture, Written)
                                       : PlaySdlClicks(Clicks, SdlSamples, &Capture, Written);
  // Ending the recorder ends the reader's read.
  ::kill(Recorder, SIGINT);
  ::waitpid(Recorder, nullptr, 0);
  Reader.join();
  ::close(Pipe[0]);
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  if (!Played) return 2;
  const int N = std::min(static_cast<int>(Written.size()), Capture.Count.load());
  std::vector<double> Ms;
  for (int I = 0; I < N; ++I) Ms.push_back((Capture.Arrived[I] - Written[I]) * 1000.0);
  std::printf("each=");
  for (double M : Ms) std::printf(" %.1f", M);
  std::printf("\n");
  if (Capture.Frames > 0 && Capture.Last > Capture.First)
    std::printf("capture-pace=%.3f\n",
                (Capture.Frames - Capture.FirstFrames) / 44100.0 / (Capture.Last - Capture.First));
  std::sort(Ms.begin(), Ms.end());
  if (Ms.empty()) {
    std::printf("latency=none\n");
    return 3;
  }
  std::printf("clicks=%d min=%.1f median=%.1f max=%.1f ms\n", N, Ms.front(), Ms[Ms.size() / 2], Ms.back());
  std::printf("median_ms=%.1f\n", Ms[Ms.size() / 2]);
  return 0;
}

// Plays the clicks for an outside recorder and prints when each was
// written, in milliseconds after the first.
int Clicks(TQvAudio& Audio, int Count) {
  std::vector<double> Written;
  if (!PlayClicks(Audio, Count, nullptr, Written)) return 2;
  std::printf("written=");
  for (double W : Written) std::printf(" %.3f", (W - Written.front()) * 1000.0);
  std::printf("\n");
  return static_cast<int>(Written.size()) == Count ? 0 : 3;
}

// The peer of the idle figures: a plain SDL program playing tonedemo's sine
// (44100 Hz, half volume) from its callback for Seconds seconds.
int Sine(double Seconds, int Period, int Channels) {
  SDL_InitSubSystem(SDL_INIT_AUDIO);
  struct TSine {
    double Time = 0;
    int Channels = 1;
    static void Callback(void* User, Uint8* Data, int Bytes) {
      auto* Self = static_cast<TSine*>(User);
      auto* S = reinterpret_cast<int16_t*>(Data);
      for (int I = 0; I < Bytes / 2 / Self->Channels; ++I, Self->Time += 1.0 / 44100)
        for (int C = 0; C < Self->Channels; ++C)
          S[I * Self->Channels + C] =
              static_cast<int16_t>(std::lround(std::sin(Self->Time * 440 * 2 * M_PI) * 32767 * 0.5));
    }
  } Tone;
  Tone.Channels = std::max(1, Channels);
  SDL_AudioSpec Want{}, Have{};
  Want.freq = 44100;
  Want.format = AUDIO_S16LSB;
  Want.channels = static_cast<Uint8>(Tone.Channels);
  Want.samples = static_cast<Uint16>(Period);
  Want.callback = &TSine::Callback;
  Want.userdata = &Tone;
  const SDL_AudioDeviceID Device = SDL_OpenAudioDevice(nullptr, 0, &Want, &Have, 0);
  if (Device == 0) {
    std::printf("open=failed\n");
    return 2;
  }
  SDL_PauseAudioDevice(Device, 0);
  std::this_thread::sleep_for(std::chrono::duration<double>(Seconds));
  SDL_CloseAudioDevice(Device);
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  return 0;
}

// Reads a raw 16-bit stereo capture of "play" and counts what went wrong
// between the sequence's first and last frame: silences (runs of frames that
// are not the sequence's), frames missing from it and frames out of order.
int Check(const char* Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    std::printf("capture=unreadable\n");
    return 2;
  }
  int64_t Prev = -1, Frames = 0, Silences = 0, SilentFrames = 0, Missing = 0, Disorder = 0, Pending = 0;
  int64_t FirstAt = -1;  // the sequence's frame the first silence came after
  int16_t F[2];
  while (In.read(reinterpret_cast<char*>(F), sizeof F)) {
    const bool InSequence = F[0] >= 1 && F[0] <= 20000 && F[1] <= -1;
    if (!InSequence) {
      if (Prev >= 0) ++Pending;
      continue;
    }
    const int64_t N = (-static_cast<int64_t>(F[1]) - 1) * 20000 + (F[0] - 1);
    if (Prev >= 0) {
      if (Pending > 0) {
        if (FirstAt < 0) FirstAt = Prev;
        ++Silences;
        SilentFrames += Pending;
      }
      if (N > Prev + 1) Missing += N - Prev - 1;
      if (N <= Prev) ++Disorder;
    }
    Pending = 0;
    Prev = N;
    ++Frames;
  }
  std::printf("frames=%lld silences=%lld silent_frames=%lld missing=%lld disorder=%lld first_silence_after=%lld\n",
              static_cast<long long>(Frames), static_cast<long long>(Silences), static_cast<long long>(SilentFrames),
              static_cast<long long>(Missing), static_cast<long long>(Disorder), static_cast<long long>(FirstAt));
  return Frames > 0 && Silences == 0 && Missing == 0 && Disorder == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // latency_ms=N may stand anywhere; it is taken out of the arguments.
  int Kept = 1;
  for (int I = 1; I < argc; ++I) {
    if (std::strncmp(argv[I], "latency_ms=", 11) == 0)
      g_LatencyMs = static_cast<uint32_t>(std::strtoul(argv[I] + 11, nullptr, 10));
    else
      argv[Kept++] = argv[I];
  }
  argc = Kept;
  const std::string Mode = argc > 1 ? argv[1] : "select";
  if (Mode == "check") return argc > 2 ? Check(argv[2]) : 2;
  if (Mode == "sine")
    return Sine(argc > 2 ? std::atof(argv[2]) : 10, argc > 3 ? std::atoi(argv[3]) : 1024,
                argc > 4 ? std::atoi(argv[4]) : 1);
  if (Mode == "latency" && argc > 3 && std::strcmp(argv[3], "openal") == 0)
    return Latency(nullptr, argc > 2 ? std::atoi(argv[2]) : 20, -1);
  if (Mode == "latency" && argc > 3 && std::strncmp(argv[3], "sdl", 3) == 0) {
    const int Samples = argv[3][3] != '\0' ? std::atoi(argv[3] + 3) : 512;
    return Latency(nullptr, argc > 2 ? std::atoi(argv[2]) : 20, Samples);
  }
  const bool DirectSoundOnly = argc > 3 && std::strcmp(argv[3], "directsound") == 0;
  int Result = 0;
  {
    // The order of cuebank's start-up, as far as the drivers go.
    static const TCrUnit NoUnit{"none", nullptr, nullptr};
    TCrUnitSequence Units{&CrSysUtilsUnit,    &CrPersistentUnit,  DirectSoundOnly ? &NoUnit : &QvWASAPIUnit,
                          &QvSyncUtilsUnit,   &QvDirectSoundUnit, &CrMathUnit,
                          &Qv3DRingBufferUnit};
    TQvAudio Audio;
    std::printf("driver=%s\n", Audio.DriverName.c_str());
    std::printf("bridge=%s\n", velsink::BridgeHandle != nullptr ? "loaded" : "none");
    std::printf("mapped=%s\n", BridgeMapped() ? "yes" : "no");
    if (Mode == "play") {
      if (!Audio.SetupDriver()) {
        std::printf("setup=%s\n", Audio.LastError().c_str());
        return 2;
      }
      Result = Play(Audio, argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 44100);
    } else if (Mode == "scene") {
      if (!Audio.SetupDriver() || argc < 3) {
        std::printf("setup=%s\n", Audio.LastError().c_str());
        return 2;
      }
      Result = Scene(Audio, argv[2]);
    } else if (Mode == "latency") {
      if (!Audio.SetupDriver()) {
        std::printf("setup=%s\n", Audio.LastError().c_str());
        return 2;
      }
      Result = Latency(&Audio, argc > 2 ? std::atoi(argv[2]) : 20, 0);
    } else if (Mode == "clicks") {
      if (!Audio.SetupDriver()) {
        std::printf("setup=%s\n", Audio.LastError().c_str());
        return 2;
      }
      Result = Clicks(Audio, argc > 2 ? std::atoi(argv[2]) : 20);
    }
  }
  std::printf("after-shutdown-mapped=%s\n", BridgeMapped() ? "yes" : "no");
  std::fflush(stdout);
  return Result;
}
