#include "platform/wasapi/WASAPI.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/SdlAudio.h"
#include "platform/Threads.h"
#include "platform/WaveFormat.h"

namespace qvwin {

namespace {

// The queued frames of one stream: a single-producer single-consumer ring.
// The writer (ReleaseBuffer, on the thread that feeds the stream) and the
// consumer (SDL's audio thread, or an endpoint provider) meet only through
// the two frame counters, so neither side ever waits for the other.
class TFrameRing {
public:
  void Allocate(uint32_t Frames, uint32_t BlockAlign) {
    Frames_ = Frames;
    BlockAlign_ = BlockAlign;
    Bytes_.assign(static_cast<size_t>(Frames) * BlockAlign, 0);
  }
  uint32_t Capacity() const { return Frames_; }
  uint32_t Queued() const {
    return static_cast<uint32_t>(Write_.load(std::memory_order_acquire) - Read_.load(std::memory_order_acquire));
  }
  // Writer side; Count is at most the free space.
  void Push(const uint8_t* Source, uint32_t Count) {
    const uint64_t W = Write_.load(std::memory_order_relaxed);
    CopyRing(W, Count, [&](uint8_t* Ring, size_t Offset, size_t Bytes) { std::memcpy(Ring, Source + Offset, Bytes); });
    Write_.store(W + Count, std::memory_order_release);
  }
  // Consumer side: takes up to Count frames into Target; returns the count.
  // Audio thread: no allocation, no locks.
  uint32_t Pop(uint8_t* Target, uint32_t Count) {
    const uint64_t R = Read_.load(std::memory_order_relaxed);
    const uint32_t Avail = static_cast<uint32_t>(Write_.load(std::memory_order_acquire) - R);
    Count = std::min(Count, Avail);
    CopyRing(R, Count, [&](uint8_t* Ring, size_t Offset, size_t Bytes) { std::memcpy(Target + Offset, Ring, Bytes); });
    Read_.store(R + Count, std::memory_order_release);
    return Count;
  }
  // Drops everything queued; only while nothing consumes.
  void Drop() { Read_.store(Write_.load(std::memory_order_acquire), std::memory_order_release); }
  uint64_t Written() const { return Write_.load(std::memory_order_acquire); }
  uint64_t Taken() const { return Read_.load(std::memory_order_acquire); }

private:
  template <class F>
  void CopyRing(uint64_t Start, uint32_t Count, F&& Copy) {
    if (Count == 0 || Frames_ == 0) return;
    const uint32_t First = static_cast<uint32_t>(Start % Frames_);
    const uint32_t Head = std::min(Count, Frames_ - First);
    Copy(Bytes_.data() + size_t{First} * BlockAlign_, 0, size_t{Head} * BlockAlign_);
    if (Head < Count) Copy(Bytes_.data(), size_t{Head} * BlockAlign_, size_t{Count - Head} * BlockAlign_);
  }

  std::vector<uint8_t> Bytes_;
  uint32_t Frames_ = 0;
  uint32_t BlockAlign_ = 0;
  std::atomic<uint64_t> Write_{0};
  std::atomic<uint64_t> Read_{0};
};

// What the sound server is asked to hold for a stream, in SDL periods: one
// being played while the next is queued. More is latency the feeding
// thread's priority, not a deeper queue, is there to save.
constexpr unsigned ServerPeriods = 2;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What an initialised client shares with the one consuming its frames.
//
// An endpoint provider consumes straight from the ring, so the padding is
// what the ring holds. SDL instead takes a whole period at a time, and a
// period is not the feeding thread's quarter of a buffer; so the ring holds a
// period beyond the buffer, and the padding falls at the stream's rate as if
// the device played the buffer frame by frame: the frames played so far
// are those SDL has taken, plus what the clock says has played since, at
// most the lead ahead (below). The estimate is anchored at every callback, so it
// cannot drift from the device's own clock.
struct TRenderStream final : TEndpointStream {
  TFrameRing Ring;
  WAVEFORMATEXTENSIBLE Format{};
  uint8_t Silence = 0;
  std::atomic<bool> Started{false};
  bool Primed = false;  // SDL's thread, or a stopped stream's controller
  // When the stream was last started (the same owners as Primed).
  int64_t StartNs = 0;
  // SDL's thread. The device's first callback, which begins the server's
  // first burst, never counts as one that comes in time.
  int64_t LastCallbackNs = std::numeric_limits<int64_t>::max();
  uint32_t BufferFrames = 0;  // what the client sees
  bool Paced = false;         // consumed by SDL rather than by a provider
  uint32_t Period = 0;        // frames per SDL callback
  // How far the estimate may run ahead of what SDL has taken: a period
  // (and Early) beyond the buffer, so that a whole one can be queued at
  // each callback. A callback that is late holds the padding up: the writer
  // then waits rather than the ring growing.
  uint32_t Lead = 0;
  // Frames the estimate counts as played from each callback on before the
  // clock says so: that much more is queued beyond the buffer, for a writer
  // that is late. None unless asked for (QUENVO_WASAPI_EARLY): every frame
  // of it is latency.
  uint32_t Early = 0;
  uint32_t Rate = 0;
  uint32_t ServerFrames = 0;  // what the sound server was asked to hold
  // The client's event (SetEventHandle), signalled after every callback or
  // pull that took frames; none for a client that polls.
  std::atomic<HANDLE> Event{nullptr};
  void Signal() {
    if (HANDLE E = Event.load(std::memory_order_acquire)) SetEvent(E);
  }
  std::atomic<uint64_t> Played{0};  // frames the device is taken to have played
  // The last callback's time and the frames taken up to it, written by SDL's
  // thread, read consistently through the sequence number (odd while
  // being written).
  std::atomic<uint32_t> AnchorSeq{0};
  std::atomic<int64_t> AnchorNs{0};
  std::atomic<uint64_t> AnchorTaken{0};
  bool Raised = false;  // SDL's thread put under the real-time policy (SDL's thread)
  // What went wrong at SDL's callbacks, for QUENVO_WASAPI_REPORT: callbacks
  // of a primed stream that found the ring short (the feeder was late),
  // callbacks more than a period and a half after the one before (SDL's
  // thread was late), and the longest time between two of them. SDL's
  // thread only.
  uint64_t Callbacks = 0;
  uint64_t ShortCallbacks = 0;
  uint64_t LateCallbacks = 0;
  int64_t LongestNs = 0;

  // SDL's thread, or a stopped stream's controller.
  void SetAnchor(int64_t Ns, uint64_t Taken) {
    AnchorSeq.fetch_add(1, std::memory_order_acq_rel);
    AnchorNs.store(Ns, std::memory_order_release);
    AnchorTaken.store(Taken, std::memory_order_release);
    AnchorSeq.fetch_add(1, std::memory_order_acq_rel);
  }

  // Frames queued and not yet played, for the client. Audio thread: no
  // allocation, no locks.
  uint32_t Padding() {
    const uint64_t Written = Ring.Written();
    if (!Paced) return static_cast<uint32_t>(Written - Ring.Taken());
    if (Started.load(std::memory_order_acquire)) {
      uint32_t Seq;
      int64_t Ns;
      uint64_t Taken;
      do {
        Seq = AnchorSeq.load(std::memory_order_acquire);
        Ns = AnchorNs.load(std::memory_order_acquire);
        Taken = AnchorTaken.load(std::memory_order_acquire);
      } while ((Seq & 1) != 0 || Seq != AnchorSeq.load(std::memory_order_acquire));
      // Never more than the lead ahead, so a second bounds the product.
      const int64_t Since = std::clamp<int64_t>(NowNs() - Ns, 0, 1000000000);
      const uint64_t Ahead = std::min<uint64_t>(static_cast<uint64_t>(Since) * Rate / 1000000000 + Early, Lead);
      const uint64_t Estimate = std::min(Taken + Ahead, Written);
      uint64_t Old = Played.load(std::memory_order_relaxed);
      while (Estimate > Old && !Played.compare_exchange_weak(Old, Estimate)) {
      }
    }
    return static_cast<uint32_t>(Written - std::min(Played.load(), Written));
  }

  void Drop() {
    Ring.Drop();
    Played.store(Ring.Written());
  }

  // A provider's side. Pulling and dropping both move the read end, so
  // they take turns.
  std::mutex PullLock;
  WAVEFORMATEXTENSIBLE StreamFormat() const override { return Format; }
  UINT32 BufferSize() const override { return BufferFrames; }
  bool Running() const override { return Started.load(); }
  UINT32 QueuedFrames() const override { return Ring.Queued(); }
  UINT32 Pull(BYTE* Target, UINT32 Frames) override {
    uint32_t Got = 0;
    {
      std::lock_guard<std::mutex> Guard(PullLock);
      Got = Started.load() ? Ring.Pop(Target, Frames) : 0;
    }
    if (Got > 0) Signal();
    return Got;
  }
};

std::mutex g_ProviderLock;
std::shared_ptr<TEndpointProvider> g_Provider;  // guarded by g_ProviderLock

std::shared_ptr<TEndpointProvider> InstalledProvider() {
  std::lock_guard<std::mutex> Guard(g_ProviderLock);
  return g_Provider;
}

// One use of SDL's audio subsystem, which counts its users itself.
class TSdlAudioUse {
public:
  TSdlAudioUse() {
    sdl_detail::PrepareSdlAudio();
    Ok_ = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
  }
  ~TSdlAudioUse() {
    if (Ok_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
  TSdlAudioUse(const TSdlAudioUse&) = delete;
  TSdlAudioUse& operator=(const TSdlAudioUse&) = delete;
  bool Ok() const { return Ok_; }

private:
  bool Ok_ = false;
};

// Where the objects of one enumerator lead: SDL's default device or an
// endpoint provider. Every object keeps its backing alive.
struct TBacking {
  std::shared_ptr<TSdlAudioUse> Sdl;
  std::shared_ptr<TEndpointProvider> Provider;
};

// Reference counting shared by every object. The last Release frees the
// object: that is the ownership rule of these interfaces.
template <class I>
class TComObject : public I {
public:
  explicit TComObject(TBacking ABacking) : Backing(std::move(ABacking)) {
    if (Backing.Provider) Backing.Provider->ObjectsChanged(+1);
  }
  ULONG AddRef() override { return ++Refs_; }
  ULONG Release() override {
    const ULONG Left = --Refs_;
    if (Left == 0) delete this;
    return Left;
  }

protected:
  virtual ~TComObject() {
    if (Backing.Provider) Backing.Provider->ObjectsChanged(-1);
  }
  TBacking Backing;

private:
  std::atomic<ULONG> Refs_{1};
};

// The exact formats the endpoint plays. The stream keeps the extension, and
// its record says so, whatever the caller's cbSize.
bool ParseFormat(const WAVEFORMATEX& F, TWaveFormat& Parsed) {
  if (!ParseWaveFormat(F, Parsed)) return false;
  if (F.wFormatTag == WAVE_FORMAT_EXTENSIBLE) Parsed.Record.Format.cbSize = WaveFormatExtensionBytes;
  if (F.nSamplesPerSec < 1 || F.nSamplesPerSec > 1000000) return false;
  return F.nAvgBytesPerSec == F.nSamplesPerSec * F.nBlockAlign;
}

// How a client over SDL plays a buffer of BufferFrames: SDL's period, the
// largest power of two within half the buffer (64 to 4096 frames), so that
// the feeder has half a buffer's time to answer the device's signal and the
// ring holds the buffer and at most one period beyond it; the server asked
// to hold ServerPeriods of them. QUENVO_WASAPI_PERIOD (frames, the largest
// power of two up to it is taken), QUENVO_WASAPI_SERVER_MS (0: SDL's own
// choice, one period) and QUENVO_WASAPI_EARLY (frames) override these, for
// measuring what another choice costs.
struct TSdlStreamPlan {
  uint32_t Period = 0;
  unsigned ServerMs = 0;
  uint32_t Early = 0;
};

TSdlStreamPlan PlanSdlStream(uint32_t BufferFrames, uint32_t Rate) {
  TSdlStreamPlan Plan;
  uint32_t MaxPeriod = BufferFrames / 2;
  if (const char* Asked = std::getenv("QUENVO_WASAPI_PERIOD")) MaxPeriod = std::strtoul(Asked, nullptr, 10);
  uint32_t Period = 64;
  while (Period < 4096 && Period * 2u <= MaxPeriod) Period *= 2;
  Plan.Period = Period;
  const unsigned PeriodMs = (Period * 1000u + Rate - 1) / Rate;
  Plan.ServerMs = ServerPeriods * PeriodMs;
  if (const char* Asked = std::getenv("QUENVO_WASAPI_SERVER_MS")) Plan.ServerMs = std::strtoul(Asked, nullptr, 10);
  // Never less than a callback: SDL would wait for room that never comes.
  if (Plan.ServerMs != 0) Plan.ServerMs = std::max(Plan.ServerMs, PeriodMs + 1);
  if (const char* Asked = std::getenv("QUENVO_WASAPI_EARLY")) Plan.Early = std::strtoul(Asked, nullptr, 10);
  return Plan;
}

class TAudioClient;

class TRenderClient final : public TComObject<IAudioRenderClient> {
public:
  TRenderClient(TBacking ABacking, TAudioClient* Client);
  ~TRenderClient() override;
  HRESULT GetBuffer(UINT32 Frames, BYTE** Data) override;
  HRESULT ReleaseBuffer(UINT32 Frames, DWORD Flags) override;

private:
  TAudioClient* Client_;  // holds a reference
};

class TAudioClient final : public TComObject<IAudioClient> {
public:
  using TComObject::TComObject;
  ~TAudioClient() override { CloseDevice(); }

  HRESULT Initialize(AUDCLNT_SHAREMODE ShareMode, DWORD StreamFlags, REFERENCE_TIME BufferDuration, REFERENCE_TIME,
                     const WAVEFORMATEX* Format, LPCGUID) override {
    if (Stream_) return AUDCLNT_E_ALREADY_INITIALIZED;
    EventDriven_ = (StreamFlags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
    if (Format == nullptr) return E_POINTER;
    if (ShareMode != AUDCLNT_SHAREMODE_SHARED && ShareMode != AUDCLNT_SHAREMODE_EXCLUSIVE) return E_INVALIDARG;
    auto Stream = std::make_shared<TRenderStream>();
    TWaveFormat Parsed{};
    if (!ParseFormat(*Format, Parsed)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    Stream->Format = Parsed.Record;
    if (BufferDuration == 0) BufferDuration = 100000;
    if (BufferDuration < 0 || BufferDuration > 20000000) return AUDCLNT_E_BUFFER_SIZE_ERROR;
    const uint32_t Rate = Format->nSamplesPerSec;
    const uint32_t Frames = std::max<uint32_t>(1, static_cast<uint32_t>((BufferDuration * Rate + 5000000) / 10000000));
    Stream->BufferFrames = Frames;
    Stream->Rate = Rate;
    Stream->Silence = Parsed.Kind == TWaveSampleKind::U8 ? 0x80 : 0;
    Staging_.assign(size_t{Frames} * Format->nBlockAlign, 0);

    if (Backing.Provider) {
      Stream->Ring.Allocate(Frames, Format->nBlockAlign);
      Backing.Provider->StreamInitialized(Stream);
    } else {
      SDL_AudioSpec Want{};
      Want.freq = static_cast<int>(Rate);
      Want.format = sdl_detail::SdlSampleFormat(Parsed.Kind);
      Want.channels = static_cast<Uint8>(Format->nChannels);
      const TSdlStreamPlan Plan = PlanSdlStream(Frames, Rate);
      Want.samples = static_cast<Uint16>(Plan.Period);
      Stream->Period = Plan.Period;
      Stream->Early = std::min(Plan.Early, Frames);
      Stream->Lead = Plan.Period + Stream->Early;
      Stream->ServerFrames = Plan.ServerMs * Rate / 1000;
      Stream->Paced = true;
      Stream->Ring.Allocate(Frames + Stream->Lead + 64u, Format->nBlockAlign);
      Want.callback = &TAudioClient::SdlCallback;
      Want.userdata = Stream.get();
      SDL_AudioSpec Have{};
      Device_ = sdl_detail::OpenSdlOutput(nullptr, Want, Have, Plan.ServerMs);
      if (Device_ == 0) return AUDCLNT_E_ENDPOINT_CREATE_FAILED;
      // The device runs from here on and plays silence while the stream is
      // stopped. A sound server fills its own buffer in a burst when a
      // device starts; that burst must meet silence, not drain the stream's
      // 20 ms faster than real time.
      SDL_PauseAudioDevice(Device_, 0);
    }
    Stream_ = std::move(Stream);
    return S_OK;
  }

  HRESULT GetBufferSize(UINT32* Frames) override {
    if (Frames == nullptr) return E_POINTER;
    if (!Stream_) return AUDCLNT_E_NOT_INITIALIZED;
    *Frames = Stream_->BufferFrames;
    return S_OK;
  }

  // A frame released into a full buffer waits for the buffer ahead of it
  // (and Early), then, over SDL, half a period on average in SDL's block
  // and what the server keeps queued of the two periods it was asked to
  // hold: two fifths of them in steady state, as PulseAudio 16 splits a
  // stream's buffering between its queue and the sink (against the click
  // probe through a null sink, within 3 ms from 20 to 100 ms). SDL does not
  // pass the server's own figure on. A provider's stream is the buffer
  // alone.
  HRESULT GetStreamLatency(REFERENCE_TIME* Latency) override {
    if (Latency == nullptr) return E_POINTER;
    if (!Stream_) return AUDCLNT_E_NOT_INITIALIZED;
    const TRenderStream& S = *Stream_;
    const uint64_t Frames = uint64_t{S.BufferFrames} + S.Early + S.Period / 2 + S.ServerFrames * 2 / 5;
    *Latency = static_cast<REFERENCE_TIME>(Frames * 10000000 / S.Rate);
    return S_OK;
  }

  HRESULT SetEventHandle(HANDLE Event) override {
    if (Event == nullptr) return E_INVALIDARG;
    if (!Stream_) return AUDCLNT_E_NOT_INITIALIZED;
    if (!EventDriven_) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
    Stream_->Event.store(Event, std::memory_order_release);
    return S_OK;
  }

  // Audio thread: no allocation, no locks.
  HRESULT GetCurrentPadding(UINT32* Frames) override {
    if (Frames == nullptr) return E_POINTER;
    if (!Stream_) return AUDCLNT_E_NOT_INITIALIZED;
    if (Invalidated()) return AUDCLNT_E_DEVICE_INVALIDATED;
    *Frames = Stream_->Padding();
    return S_OK;
  }

  HRESULT GetService(REFIID Iid, void** Service) override {
    if (Service == nullptr) return E_POINTER;
    *Service = nullptr;
    if (!Stream_) return AUDCLNT_E_NOT_INITIALIZED;
    if (!(Iid == IID_IAudioRenderClient)) return E_NOINTERFACE;
    *Service = static_cast<IAudioRenderClient*>(new (std::nothrow) TRenderClient(Backing, this));
    return *Service ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT Start() override {
    if (!Stream_) return AUDCLNT_E_NOT_INITIALIZED;
    if (EventDriven_ && Stream_->Event.load() == nullptr) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
    return SetStarted(true) ? AUDCLNT_E_NOT_STOPPED : S_OK;
  }

  // A waiting feeder is woken, so that it sees the stream stopped.
  HRESULT Stop() override {
    if (!Stream_) return AUDCLNT_E_NOT_INITIALIZED;
    const bool Was = SetStarted(false);
    Stream_->Signal();
    return Was ? S_OK : S_FALSE;
  }

  HRESULT Reset() override {
    if (!Stream_) return AUDCLNT_E_NOT_INITIALIZED;
    if (Stream_->Started.load()) return AUDCLNT_E_NOT_STOPPED;
    if (Backing.Provider) {
      std::lock_guard<std::mutex> Guard(Stream_->PullLock);
      Stream_->Drop();
    } else {
      Stream_->Drop();
    }
    return S_OK;
  }

  // GetBuffer and ReleaseBuffer run on the feeding thread.
  // Audio thread: no allocation, no locks (the staging block is made once).
  HRESULT DoGetBuffer(UINT32 Frames, BYTE** Data) {
    if (Data == nullptr) return E_POINTER;
    *Data = nullptr;
    if (Pending_ >= 0) return AUDCLNT_E_OUT_OF_ORDER;
    if (Frames > Stream_->BufferFrames - Stream_->Padding()) return AUDCLNT_E_BUFFER_TOO_LARGE;
    Pending_ = Frames;
    if (Frames > 0) *Data = Staging_.data();
    return S_OK;
  }

  HRESULT DoReleaseBuffer(UINT32 Frames, DWORD Flags) {
    if (Pending_ < 0) return AUDCLNT_E_OUT_OF_ORDER;
    if (Frames > static_cast<UINT32>(Pending_)) return AUDCLNT_E_INVALID_SIZE;
    Pending_ = -1;
    if (Flags & AUDCLNT_BUFFERFLAGS_SILENT)
      std::memset(Staging_.data(), Stream_->Silence, size_t{Frames} * Stream_->Format.Format.nBlockAlign);
    Stream_->Ring.Push(Staging_.data(), Frames);
    return S_OK;
  }

private:
  // Audio thread (SDL's): no allocation, no locks.
  static void SdlCallback(void* User, Uint8* Target, int Bytes) {
    auto* Stream = static_cast<TRenderStream*>(User);
    if (!Stream->Raised) {
      // SDL gives its thread only the lowest nice value, which a busy
      // machine can hold back past the two periods the server holds.
      // Once, on the thread itself.
      Stream->Raised = true;
      RaiseCallingThreadToRealtime(qvthread::DeviceLevel);
    }
    const uint32_t Align = Stream->Format.Format.nBlockAlign;
    const uint32_t Want = static_cast<uint32_t>(Bytes) / Align;
    uint32_t Got = 0;
    const int64_t Now = NowNs();
    const int64_t SincePrevious = Now - Stream->LastCallbackNs;
    const int64_t PeriodNs = int64_t{Stream->Period} * 1000000000 / Stream->Rate;
    Stream->LastCallbackNs = Now;
    if (Stream->Started.load(std::memory_order_relaxed)) {
      // A stream that has just started plays silence until the ring holds
      // the buffer and the head start beyond it, and until a callback comes
      // at least half a period after the one before. A sound server fills
      // what it holds for the stream in a burst when the device or the
      // stream starts, or when SDL's thread has been late; sound begun
      // inside such a burst, or with little queued, drains the ring ahead
      // of the writer and falls silent right after its start. The silence
      // before the sound is only a later start. (A client that writes less
      // is played from 100 ms on, and a device that never paces itself from
      // 200 ms.)
      if (!Stream->Primed) {
        const int64_t Since = Now - Stream->StartNs;
        const uint32_t Queued = Stream->Ring.Queued();
        const bool Ready = Queued >= Stream->Lead || (Since >= 100000000 && Queued > 0);
        const bool InTime = SincePrevious >= PeriodNs / 2 || Since >= 200000000;
        Stream->Primed = Ready && InTime;
      }
      if (Stream->Primed) {
        Got = Stream->Ring.Pop(Target, Want);
        ++Stream->Callbacks;
        Stream->ShortCallbacks += Got < Want ? 1 : 0;
        Stream->LateCallbacks += SincePrevious > PeriodNs * 3 / 2 ? 1 : 0;
        Stream->LongestNs = std::max(Stream->LongestNs, SincePrevious);
      }
      Stream->SetAnchor(Now, Stream->Ring.Taken());
    }
    std::memset(Target + size_t{Got} * Align, Stream->Silence, static_cast<size_t>(Bytes) - size_t{Got} * Align);
    // Every callback of a started stream: the padding moves on from here,
    // and a stream still priming needs frames as well.
    if (Stream->Started.load(std::memory_order_relaxed)) Stream->Signal();
  }

  // Returns the previous state. Taking SDL's device lock waits for a
  // running callback, so after Stop nothing consumes any more.
  bool SetStarted(bool Started) {
    if (Device_ != 0) SDL_LockAudioDevice(Device_);
    // The clock of a started stream runs from now, not from before a pause.
    if (Started) {
      Stream_->StartNs = NowNs();
      Stream_->SetAnchor(Stream_->StartNs, Stream_->Ring.Taken());
      Stream_->Primed = false;
    }
    const bool Was = Stream_->Started.exchange(Started);
    if (Device_ != 0) SDL_UnlockAudioDevice(Device_);
    return Was;
  }

  // A client whose device went away stays invalid, even when a device
  // comes back: the user makes a new client, as for any lost endpoint.
  bool Invalidated() {
    if (Invalid_.load(std::memory_order_relaxed)) return true;
    const bool Gone = Backing.Provider ? !Backing.Provider->EndpointPresent()
                                       : Device_ != 0 && SDL_GetAudioDeviceStatus(Device_) == SDL_AUDIO_STOPPED;
    if (Gone) Invalid_.store(true, std::memory_order_relaxed);
    return Gone;
  }

  void CloseDevice() {
    if (Device_ == 0) return;
    SDL_CloseAudioDevice(Device_);
    Device_ = 0;
    if (std::getenv("QUENVO_WASAPI_REPORT") != nullptr)
      std::fprintf(stderr, "wasapi_callbacks=%llu short=%llu late=%llu longest_ms=%.1f period=%u\n",
                   static_cast<unsigned long long>(Stream_->Callbacks),
                   static_cast<unsigned long long>(Stream_->ShortCallbacks),
                   static_cast<unsigned long long>(Stream_->LateCallbacks),
                   static_cast<double>(Stream_->LongestNs) / 1e6, Stream_->Period);
  }

  std::shared_ptr<TRenderStream> Stream_;  // none until initialised
  SDL_AudioDeviceID Device_ = 0;
  std::vector<uint8_t> Staging_;  // the block GetBuffer hands out
  int64_t Pending_ = -1;          // frames of the block handed out, -1 for none
  std::atomic<bool> Invalid_{false};
  bool EventDriven_ = false;  // initialised with AUDCLNT_STREAMFLAGS_EVENTCALLBACK
};

TRenderClient::TRenderClient(TBacking ABacking, TAudioClient* Client)
    : TComObject(std::move(ABacking)), Client_(Client) {
  Client_->AddRef();
}
TRenderClient::~TRenderClient() { Client_->Release(); }
HRESULT TRenderClient::GetBuffer(UINT32 Frames, BYTE** Data) { return Client_->DoGetBuffer(Frames, Data); }
HRESULT TRenderClient::ReleaseBuffer(UINT32 Frames, DWORD Flags) { return Client_->DoReleaseBuffer(Frames, Flags); }

class TDevice final : public TComObject<IMMDevice> {
public:
  using TComObject::TComObject;
  HRESULT Activate(REFIID Iid, DWORD, void*, void** Interface) override {
    if (Interface == nullptr) return E_POINTER;
    *Interface = nullptr;
    if (!(Iid == IID_IAudioClient)) return E_NOINTERFACE;
    *Interface = static_cast<IAudioClient*>(new (std::nothrow) TAudioClient(Backing));
    return *Interface ? S_OK : E_OUTOFMEMORY;
  }
};

class TEnumerator final : public TComObject<IMMDeviceEnumerator> {
public:
  using TComObject::TComObject;
  HRESULT GetDefaultAudioEndpoint(EDataFlow DataFlow, ERole Role, IMMDevice** Endpoint) override {
    if (Endpoint == nullptr) return E_POINTER;
    *Endpoint = nullptr;
    if (DataFlow < eRender || DataFlow > eAll || Role < eConsole || Role > eCommunications) return E_INVALIDARG;
    if (DataFlow != eRender) return E_NOTFOUND;
    TBacking Of = Backing;
    if (Of.Provider) {
      if (!Of.Provider->EndpointPresent()) return E_NOTFOUND;
    } else {
      // SDL's audio is started by each lookup and held by the endpoint, as
      // a sound server may start after the enumerator was made; a lookup
      // that finds nothing lets it go again, so that the next one starts
      // it afresh (and SDL looks for a sound system anew) unless another
      // user holds it.
      Of.Sdl = std::make_shared<TSdlAudioUse>();
      if (!Of.Sdl->Ok()) return AUDCLNT_E_SERVICE_NOT_RUNNING;
      // A negative count means SDL cannot list devices; its default may
      // still exist, so only an empty list counts as no endpoint.
      if (SDL_GetNumAudioDevices(0) == 0) return E_NOTFOUND;
    }
    *Endpoint = new (std::nothrow) TDevice(std::move(Of));
    return *Endpoint ? S_OK : E_OUTOFMEMORY;
  }
};

thread_local int t_ComInitCount = 0;

}  // namespace

HRESULT CoInitialize(LPVOID Reserved) {
  if (Reserved != nullptr) return E_INVALIDARG;
  return t_ComInitCount++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  if (t_ComInitCount > 0) --t_ComInitCount;
}

HRESULT CoCreateInstance(REFCLSID Clsid, IUnknown* Outer, DWORD ClsContext, REFIID Iid, LPVOID* Object) {
  if (Object == nullptr) return E_POINTER;
  *Object = nullptr;
  if (!(Clsid == CLSID_MMDeviceEnumerator) || (ClsContext & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  if (Outer != nullptr) return CLASS_E_NOAGGREGATION;
  if (t_ComInitCount == 0) return CO_E_NOTINITIALIZED;
  if (!(Iid == IID_IMMDeviceEnumerator)) return E_NOINTERFACE;
  TBacking Backing;
  Backing.Provider = InstalledProvider();
  auto* Enumerator = new (std::nothrow) TEnumerator(std::move(Backing));
  if (Enumerator == nullptr) return E_OUTOFMEMORY;
  *Object = static_cast<IMMDeviceEnumerator*>(Enumerator);
  return S_OK;
}

// A provider that goes is freed after the lock is released: whatever its
// destructor does, it may not wait for the lock.
void InstallEndpointProvider(std::shared_ptr<TEndpointProvider> Provider) {
  std::lock_guard<std::mutex> Guard(g_ProviderLock);
  std::swap(g_Provider, Provider);  // the parameter takes the old one away
}

void RemoveEndpointProvider(const TEndpointProvider* Provider) {
  std::shared_ptr<TEndpointProvider> Old;
  std::lock_guard<std::mutex> Guard(g_ProviderLock);
  if (g_Provider.get() == Provider) Old = std::exchange(g_Provider, nullptr);
}

}  // namespace qvwin
