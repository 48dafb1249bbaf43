// DirectSound over SDL2 audio: one SDL device per secondary buffer, pulled
// by SDL's callback from the buffer's play cursor.
#include "platform/dsound/DSound.h"

#include <SDL.h>

#include <chrono>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/SdlAudio.h"
#include "platform/Threads.h"
#include "platform/dsound/DSoundRing.h"

namespace qvwin {

using namespace dsound_detail;

namespace {

// SDL's audio subsystem, initialised while anything of this layer needs
// it. SDL keeps its own count as well, but its init is not thread-safe.
std::mutex SdlLock;
int SdlUsers = 0;

class TSdlAudioRef {
public:
  TSdlAudioRef() {
    std::lock_guard<std::mutex> Guard(SdlLock);
    if (SdlUsers == 0) {
      sdl_detail::PrepareSdlAudio();
      if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return;
    }
    ++SdlUsers;
    Held_ = true;
  }
  ~TSdlAudioRef() {
    if (!Held_) return;
    std::lock_guard<std::mutex> Guard(SdlLock);
    if (--SdlUsers == 0) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
  TSdlAudioRef(const TSdlAudioRef&) = delete;
  TSdlAudioRef& operator=(const TSdlAudioRef&) = delete;
  bool Held() const { return Held_; }

private:
  bool Held_ = false;
};

uint64_t Fnv1a(const std::string& S, uint64_t Hash) {
  for (unsigned char C : S) {
    Hash ^= C;
    Hash *= 0x100000001b3ull;
  }
  return Hash;
}

// A device's GUID is derived from its SDL name, so it stays the same for
// as long as the device keeps its name, across enumerations and processes.
GUID GuidOfName(const std::string& Name) {
  const uint64_t A = Fnv1a(Name, 0xcbf29ce484222325ull);
  const uint64_t B = Fnv1a(Name, 0x84222325cbf29ce4ull);
  GUID G;
  G.Data1 = static_cast<uint32_t>(A >> 32);
  G.Data2 = static_cast<uint16_t>(A >> 16);
  G.Data3 = static_cast<uint16_t>(A);
  for (int i = 0; i < 8; ++i) G.Data4[i] = static_cast<uint8_t>(B >> (56 - 8 * i));
  return G;
}

// SDL's output devices by name. Needs the audio subsystem.
std::vector<std::string> OutputDeviceNames(int& Count) {
  std::vector<std::string> Names;
  Count = SDL_GetNumAudioDevices(0);
  for (int i = 0; i < Count; ++i)
    if (const char* Name = SDL_GetAudioDeviceName(i, 0)) Names.emplace_back(Name);
  return Names;
}

class TSdlDirectSound;

class TSdlBuffer final : public TRingBuffer {
public:
  TSdlBuffer(TSdlDirectSound* Owner, const DSBUFFERDESC& Desc);
  ~TSdlBuffer() override;
  bool OpenPlayer();

protected:
  // The ring has a lock of its own, which SDL's callback takes around Pull:
  // SDL's device lock does not order the writer's copy before the
  // callback's read on every backend, and there is none while the device is
  // being reopened. It is held only for a copy of at most the ring's size.
  void LockRing() override { RingLock_.lock(); }
  void UnlockRing() override { RingLock_.unlock(); }
  bool StartPlayer() override;
  void StopPlayer() override {
    if (Dev_) SDL_PauseAudioDevice(Dev_, 1);
  }
  bool PlayerLost() override { return !Dev_ || SDL_GetAudioDeviceStatus(Dev_) == SDL_AUDIO_STOPPED; }
  bool ReopenPlayer() override;
  DWORD PlayerLead() override { return Dev_ ? Spec_.size : 0; }
  void UpdateCursor() override;

private:
  static void SDLCALL Callback(void* User, Uint8* Stream, int Len);
  void ClosePlayer();

  TSdlDirectSound* Owner_;
  std::mutex RingLock_;
  SDL_AudioDeviceID Dev_ = 0;
  bool Raised_ = false;  // this device's SDL thread put under the real-time policy (that thread)
  SDL_AudioSpec Spec_{};
  // While a playing buffer's device is gone the cursor moves on with the
  // clock, as the device would have played; the driver then finds room,
  // tries to write and learns that the buffer was lost.
  std::mutex LostLock_;
  bool LostClock_ = false;
  std::chrono::steady_clock::time_point LostSince_;
  // Opening an SDL device is costly (a sound server that went away is
  // looked for anew each time) and Restore is called on every write
  // attempt, so a failed reopen is not tried again for a while.
  std::chrono::steady_clock::time_point NextReopen_{};
  DWORD LostCursor_ = 0;
};

class TSdlDirectSound final : public IDirectSound8 {
public:
  TSdlDirectSound(std::string Device) : Device_(std::move(Device)) {}

  ULONG AddRef() override { return Refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    ULONG Left = Refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (Left == 0) delete this;
    return Left;
  }

  HRESULT CreateSoundBuffer(LPCDSBUFFERDESC Desc, LPDIRECTSOUNDBUFFER* Buffer, IUnknown* Outer) override {
    if (!Buffer) return DSERR_INVALIDPARAM;
    *Buffer = nullptr;
    if (Outer) return DSERR_INVALIDPARAM;
    if (HRESULT R = ValidateBufferDesc(Desc); FAILED(R)) return R;
    TSdlBuffer* B;
    try {
      B = new TSdlBuffer(this, *Desc);
    } catch (const std::bad_alloc&) {
      return DSERR_OUTOFMEMORY;
    }
    if (!B->OpenPlayer()) {
      B->Release();
      return DSERR_GENERIC;
    }
    *Buffer = B;
    return DS_OK;
  }

  HRESULT SetCooperativeLevel(HWND, DWORD Level) override {
    return Level >= DSSCL_NORMAL && Level <= DSSCL_WRITEPRIMARY ? DS_OK : DSERR_INVALIDPARAM;
  }

  bool Usable() const { return Sdl_.Held(); }
  // SDL's name of the device; empty for the default device.
  const std::string& Device() const { return Device_; }

private:
  ~TSdlDirectSound() override = default;
  TSdlAudioRef Sdl_;
  std::string Device_;
  std::atomic<ULONG> Refs_{1};
};

TSdlBuffer::TSdlBuffer(TSdlDirectSound* Owner, const DSBUFFERDESC& Desc) : TRingBuffer(Desc), Owner_(Owner) {
  Owner_->AddRef();
}

TSdlBuffer::~TSdlBuffer() {
  ClosePlayer();
  Owner_->Release();
}

bool TSdlBuffer::OpenPlayer() {
  const WAVEFORMATEX& F = Format().Format;
  SDL_AudioSpec Want{};
  Want.freq = static_cast<int>(F.nSamplesPerSec);
  Want.format = sdl_detail::SdlSampleFormat(SampleKind());
  Want.channels = static_cast<Uint8>(F.nChannels);
  // An eighth of the buffer or less per callback (the largest power of two,
  // 64 to 4096 frames; 512 for the engine's 100 ms at 44.1 kHz), with the
  // sound server asked to hold two of them: what is queued is the buffer's,
  // where the writer sees it, and a busy moment is ridden out by SDL's
  // thread's priority rather than by a deeper queue in the server.
  const DWORD Frames = BufferBytes() / F.nBlockAlign;
  Uint16 Samples = 64;
  while (Samples < 4096 && Samples * 2u <= Frames / 8) Samples *= 2;
  Want.samples = Samples;
  const unsigned PeriodMs = (Samples * 1000u + F.nSamplesPerSec - 1) / F.nSamplesPerSec;
  Want.callback = &TSdlBuffer::Callback;
  Want.userdata = this;
  const std::string& Name = Owner_->Device();
  // No changes allowed: SDL converts to whatever the hardware takes.
  Raised_ = false;  // a new device, a new thread
  Dev_ = sdl_detail::OpenSdlOutput(Name.empty() ? nullptr : Name.c_str(), Want, Spec_, 2 * PeriodMs + 1);
  return Dev_ != 0;
}

void TSdlBuffer::ClosePlayer() {
  if (Dev_) SDL_CloseAudioDevice(Dev_);  // waits until the callback has returned
  Dev_ = 0;
}

bool TSdlBuffer::StartPlayer() {
  if (!Dev_) return false;
  SDL_PauseAudioDevice(Dev_, 0);
  return true;
}

bool TSdlBuffer::ReopenPlayer() {
  constexpr auto RetryInterval = std::chrono::milliseconds(250);
  const auto Now = std::chrono::steady_clock::now();
  if (Now < NextReopen_) return false;
  ClosePlayer();
  {
    std::lock_guard<std::mutex> Guard(LostLock_);
    LostClock_ = false;
  }
  if (OpenPlayer()) return true;
  NextReopen_ = Now + RetryInterval;
  return false;
}

void TSdlBuffer::UpdateCursor() {
  std::lock_guard<std::mutex> Guard(LostLock_);
  if (!Playing() || !PlayerLost()) {
    LostClock_ = false;
    return;
  }
  const auto Now = std::chrono::steady_clock::now();
  if (!LostClock_) {
    LostClock_ = true;
    LostSince_ = Now;
    LostCursor_ = Cursor();
    return;
  }
  const WAVEFORMATEX& F = Format().Format;
  const auto Micros = std::chrono::duration_cast<std::chrono::microseconds>(Now - LostSince_).count();
  const uint64_t Frames = uint64_t(Micros) * F.nSamplesPerSec / 1000000u;
  SetCursor(static_cast<DWORD>((LostCursor_ + Frames * F.nBlockAlign) % BufferBytes()));
}

// Audio thread: no allocation; waits only for the ring lock, which a writer
// holds for one copy.
void SDLCALL TSdlBuffer::Callback(void* User, Uint8* Stream, int Len) {
  auto* Self = static_cast<TSdlBuffer*>(User);
  if (!Self->Raised_) {
    // SDL gives its thread only the lowest nice value, which a busy
    // machine can hold back past the two periods the server holds. Once,
    // on the thread itself.
    Self->Raised_ = true;
    RaiseCallingThreadToRealtime(qvthread::DeviceLevel);
  }
  std::lock_guard<std::mutex> Guard(Self->RingLock_);
  Self->Pull(Stream, static_cast<DWORD>(Len));
}

HRESULT Enumerate(LPDSENUMCALLBACKA Callback, LPVOID Context) {
  TSdlAudioRef Sdl;
  if (!Sdl.Held()) return DS_OK;  // no audio system: no devices
  int Count = 0;
  const std::vector<std::string> Names = OutputDeviceNames(Count);
  if (Count == 0) return DS_OK;
  // A negative count means SDL cannot list devices but has a default one.
  const char* Module = SDL_GetCurrentAudioDriver();
  const std::string ModuleName = Module ? Module : "";
  if (!Callback(nullptr, "Primary Sound Driver", ModuleName.c_str(), Context)) return DS_OK;
  for (const std::string& Name : Names) {
    GUID G = GuidOfName(Name);
    if (!Callback(&G, Name.c_str(), ModuleName.c_str(), Context)) break;
  }
  return DS_OK;
}

}  // namespace

HRESULT DirectSoundEnumerateA(LPDSENUMCALLBACKA Callback, LPVOID Context) {
  if (!Callback) return DSERR_INVALIDPARAM;
  try {
    return Enumerate(Callback, Context);
  } catch (const std::bad_alloc&) {
    return DSERR_OUTOFMEMORY;
  }
}

HRESULT DirectSoundCreate8(LPCGUID Guid, LPDIRECTSOUND8* DirectSound, IUnknown* Outer) {
  if (!DirectSound) return DSERR_INVALIDPARAM;
  *DirectSound = nullptr;
  if (Outer) return DSERR_INVALIDPARAM;
  try {
    TSdlAudioRef Sdl;
    if (!Sdl.Held()) return DSERR_NODRIVER;
    int Count = 0;
    const std::vector<std::string> Names = OutputDeviceNames(Count);
    std::string Device;
    if (Guid) {
      bool Found = false;
      for (const std::string& Name : Names)
        if (GuidOfName(Name) == *Guid) {
          Device = Name;
          Found = true;
          break;
        }
      if (!Found) return DSERR_NODRIVER;
    } else if (Count == 0) {
      return DSERR_NODRIVER;
    }
    auto* D = new TSdlDirectSound(std::move(Device));
    if (!D->Usable()) {
      D->Release();
      return DSERR_NODRIVER;
    }
    *DirectSound = D;
    return DS_OK;
  } catch (const std::bad_alloc&) {
    return DSERR_OUTOFMEMORY;
  }
}

HWND GetForegroundWindow() { return nullptr; }

}  // namespace qvwin
