#include "velsink/velsink.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/wasapi/WASAPI.h"
#include "velsink/WaveFormat.h"

using namespace qvwin;

// Made by wasapi_open, freed by wasapi_close.
struct wasapi_stream {
  void* User = nullptr;
  IMMDeviceEnumerator* Enumerator = nullptr;
  IMMDevice* Endpoint = nullptr;
  IAudioClient* AudioClient = nullptr;
  IAudioRenderClient* RenderClient = nullptr;
  uint32_t BufferFrames = 0;
  REFERENCE_TIME BufferDuration = 0;  // 100 ns units
  // Signalled by the client every device period; made with the stream and
  // kept for every device it opens.
  HANDLE Event = nullptr;

  // A device that goes away (or was not there at open) is looked for
  // again, so that the stream plays on once one is back. The format is
  // kept for that, and so is whether the caller has the stream running.
  WAVEFORMATEXTENSIBLE Format{};
  bool Started = false;
  bool Lost = false;
  std::chrono::steady_clock::time_point NextTry{};
  // Reopening replaces the clients under the control calls' feet, so the
  // two sides take turns; the idling side never waits for it.
  std::mutex Lock;
};

namespace {

constexpr int32_t DefaultBufferMs = 20;
// Blocks this small cost more in calls than they buy in latency.
constexpr uint32_t MinBlockFrames = 65;
// Opening a device costs a round trip to the sound server, which may be
// gone: four tries a second at most, as the DirectSound stand-in does.
constexpr auto RetryInterval = std::chrono::milliseconds(250);

template <class I>
void ReleaseInterface(I*& Interface) {
  if (Interface != nullptr) Interface->Release();
  Interface = nullptr;
}

// What a device that goes away takes with it; the enumerator stays.
void ReleaseDevice(wasapi_stream* S) {
  ReleaseInterface(S->RenderClient);
  ReleaseInterface(S->AudioClient);
  ReleaseInterface(S->Endpoint);
  S->BufferFrames = 0;
}

// The default endpoint, its clients and a buffer queued as silence; any
// failure ends the steps.
HRESULT OpenDevice(wasapi_stream* S) {
  HRESULT Hr = S->Enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &S->Endpoint);
  if (FAILED(Hr)) return Hr;
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): interfaces come back through untyped out-parameters
  Hr = S->Endpoint->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&S->AudioClient));
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
  if (FAILED(Hr)) return Hr;
  // Exclusive mode: the endpoint plays this format unchanged or refuses it.
  Hr = S->AudioClient->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, S->BufferDuration,
                                  S->BufferDuration, &S->Format.Format, nullptr);
  if (FAILED(Hr)) return Hr;
  Hr = S->AudioClient->SetEventHandle(S->Event);
  if (FAILED(Hr)) return Hr;
  Hr = S->AudioClient->GetBufferSize(&S->BufferFrames);
  if (FAILED(Hr)) return Hr;
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): interfaces come back through untyped out-parameters
  Hr = S->AudioClient->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(&S->RenderClient));
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
  if (FAILED(Hr)) return Hr;
  // Queue the whole buffer as silence, so the stream starts from a full
  // buffer and wasapi_idle has nothing to do until the device consumes.
  BYTE* Data = nullptr;
  Hr = S->RenderClient->GetBuffer(S->BufferFrames, &Data);
  if (FAILED(Hr)) return Hr;
  if (Data != nullptr) std::memset(Data, 0, size_t{S->Format.Format.nBlockAlign} * S->BufferFrames);
  return S->RenderClient->ReleaseBuffer(S->BufferFrames, 0);
}

// Failures that mean "no device now" rather than "never with this format".
bool DeviceMissing(HRESULT Hr) {
  return Hr == E_NOTFOUND || Hr == AUDCLNT_E_DEVICE_INVALIDATED || Hr == AUDCLNT_E_ENDPOINT_CREATE_FAILED ||
         Hr == AUDCLNT_E_SERVICE_NOT_RUNNING;
}

// The steps of wasapi_open that talk to the endpoint. A missing device
// leaves the stream lost, to be opened once one appears.
HRESULT OpenStream(wasapi_stream* S, int32_t Channels, int32_t Bits, int32_t Rate) {
  if (!BuildWaveFormat(Channels, Bits, Rate, S->Format)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): interfaces come back through untyped out-parameters
  const HRESULT Hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                      reinterpret_cast<void**>(&S->Enumerator));
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
  if (FAILED(Hr)) return Hr;
  const HRESULT Device = OpenDevice(S);
  if (SUCCEEDED(Device)) return Device;
  if (!DeviceMissing(Device)) return Device;
  ReleaseDevice(S);
  S->Lost = true;
  S->NextTry = std::chrono::steady_clock::now() + RetryInterval;
  return S_OK;
}

// Called with the stream's lock held. True when the stream has a device.
bool Recover(wasapi_stream* S) {
  if (!S->Lost) return true;
  const auto Now = std::chrono::steady_clock::now();
  if (Now < S->NextTry) return false;
  S->NextTry = Now + RetryInterval;
  ReleaseDevice(S);
  if (FAILED(OpenDevice(S))) {
    ReleaseDevice(S);
    return false;
  }
  S->Lost = false;
  // Nothing is owed for the time the device was away: the buffer holds
  // silence, and the caller goes on from where its source is.
  if (S->Started) S->AudioClient->Start();
  return true;
}

void MarkLost(wasapi_stream* S) {
  ReleaseDevice(S);
  S->Lost = true;
  S->NextTry = std::chrono::steady_clock::now();  // the first try is at once
}

}  // namespace

bool BuildWaveFormat(int32_t Channels, int32_t Bits, int32_t Rate, WAVEFORMATEXTENSIBLE& Format) {
  Format = WAVEFORMATEXTENSIBLE{};
  // 64-bit arithmetic, so that no product can overflow; a value that does
  // not fit its field is refused rather than cut to a different format.
  const int64_t C = Channels, B = Bits, R = Rate;
  const int64_t BlockAlign = C * B / 8;
  const int64_t AvgBytes = C * B * R / 8;
  if (C < 1 || C > std::numeric_limits<WORD>::max() || B < 1 || B > std::numeric_limits<WORD>::max() || R < 1 ||
      BlockAlign > std::numeric_limits<WORD>::max() || AvgBytes > std::numeric_limits<DWORD>::max())
    return false;
  const bool Float = Bits == 32;
  Format.Format.wFormatTag = Float ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
  Format.Format.nChannels = static_cast<WORD>(C);
  Format.Format.nSamplesPerSec = static_cast<DWORD>(R);
  Format.Format.wBitsPerSample = static_cast<WORD>(B);
  Format.Format.nBlockAlign = static_cast<WORD>(BlockAlign);
  Format.Format.nAvgBytesPerSec = static_cast<DWORD>(AvgBytes);
  Format.Format.cbSize = 0;
  if (C > 2) {
    Format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    Format.Format.cbSize = 22;
    Format.Samples.wValidBitsPerSample = static_cast<WORD>(B);
    Format.dwChannelMask = C >= 32 ? 0xFFFFFFFFu : (DWORD{1} << C) - 1;
    Format.SubFormat = Float ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
  }
  return true;
}

extern "C" {

wasapi_stream* wasapi_open(void* user, int32_t channels, int32_t bits, int32_t rate) {
  return wasapi_open_ex(user, channels, bits, rate, DefaultBufferMs);
}

wasapi_stream* wasapi_open_ex(void* user, int32_t channels, int32_t bits, int32_t rate, int32_t buffer_ms) {
  if (buffer_ms < 1 || buffer_ms > 2000) return nullptr;
  wasapi_stream* S = nullptr;
  try {
    S = new wasapi_stream;
  } catch (...) {
    return nullptr;
  }
  S->User = user;
  S->BufferDuration = REFERENCE_TIME{buffer_ms} * 10000;
  S->Event = CreateEventA(nullptr, false, false, nullptr);
  if (S->Event == nullptr) {
    delete S;
    return nullptr;
  }
  CoInitialize(nullptr);  // stays initialised for the thread; result ignored
  HRESULT Hr = E_FAIL;
  try {
    Hr = OpenStream(S, channels, bits, rate);
  } catch (...) {
    Hr = E_FAIL;
  }
  if (FAILED(Hr)) {
    wasapi_close(S);
    return nullptr;
  }
  return S;
}

void wasapi_close(wasapi_stream* stream) {
  if (stream == nullptr) return;
  try {
    ReleaseDevice(stream);
    ReleaseInterface(stream->Enumerator);
  } catch (...) {
  }
  if (stream->Event != nullptr) CloseHandle(stream->Event);
  delete stream;
}

// Audio thread: allocates nothing and never waits (a control call in
// progress makes it report nothing done); the callback runs on this thread.
// Only when the device went away does it try, four times a second, to open
// the default one again.
int32_t wasapi_idle(wasapi_stream* stream, wasapi_callback callback) {
  if (stream == nullptr || callback == nullptr) return 0;
  std::unique_lock<std::mutex> Guard(stream->Lock, std::try_to_lock);
  if (!Guard.owns_lock()) return 0;
  try {
    if (!Recover(stream)) return 0;
  } catch (...) {
    return 0;
  }
  UINT32 Queued = 0;
  const HRESULT Hr = stream->AudioClient->GetCurrentPadding(&Queued);
  if (Hr == AUDCLNT_E_DEVICE_INVALIDATED) MarkLost(stream);
  if (FAILED(Hr)) return 0;
  const uint32_t Free = stream->BufferFrames - Queued;
  if (Free < MinBlockFrames || Free > stream->BufferFrames) return 0;
  BYTE* Data = nullptr;
  if (FAILED(stream->RenderClient->GetBuffer(Free, &Data))) return 0;
  try {
    callback(stream->User, Data, Free);
  } catch (...) {
    // The block must still go back, or the client stays blocked; what the
    // callback left in it is not trusted.
    stream->RenderClient->ReleaseBuffer(Free, AUDCLNT_BUFFERFLAGS_SILENT);
    return 0;
  }
  return SUCCEEDED(stream->RenderClient->ReleaseBuffer(Free, 0)) ? 1 : 0;
}

// While the device is away these only note whether the stream should run
// once it is back, and report success.
int32_t wasapi_start(wasapi_stream* stream) {
  if (stream == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> Guard(stream->Lock);
  stream->Started = true;
  return stream->Lost ? S_OK : stream->AudioClient->Start();
}

int32_t wasapi_stop(wasapi_stream* stream) {
  if (stream == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> Guard(stream->Lock);
  stream->Started = false;
  return stream->Lost ? S_OK : stream->AudioClient->Stop();
}

int32_t wasapi_reset(wasapi_stream* stream) {
  if (stream == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> Guard(stream->Lock);
  return stream->Lost ? S_OK : stream->AudioClient->Reset();
}

int32_t wasapi_wait(wasapi_stream* stream, uint32_t timeout_ms) {
  if (stream == nullptr) return 0;
  return WaitForSingleObject(stream->Event, timeout_ms) == WAIT_OBJECT_0 ? 1 : 0;
}

// A control call: it takes the stream's lock as they do.
int64_t wasapi_latency_us(wasapi_stream* stream) {
  if (stream == nullptr) return 0;
  std::lock_guard<std::mutex> Guard(stream->Lock);
  if (stream->Lost || stream->AudioClient == nullptr) return 0;
  REFERENCE_TIME Latency = 0;
  if (FAILED(stream->AudioClient->GetStreamLatency(&Latency))) return 0;
  return Latency / 10;
}

int32_t wasapi_available(void) {
  CoInitialize(nullptr);  // result ignored, as in wasapi_open
  IMMDeviceEnumerator* Enumerator = nullptr;
  HRESULT Hr = E_FAIL;
  try {
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): interfaces come back through untyped out-parameters
    Hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                          reinterpret_cast<void**>(&Enumerator));
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
    ReleaseInterface(Enumerator);
  } catch (...) {
    return 0;
  }
  return Hr == S_OK ? 1 : 0;
}

int32_t wasapi_device_present(void) {
  CoInitialize(nullptr);  // result ignored, as in wasapi_open
  IMMDeviceEnumerator* Enumerator = nullptr;
  IMMDevice* Endpoint = nullptr;
  HRESULT Hr = E_FAIL;
  try {
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): interfaces come back through untyped out-parameters
    Hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                          reinterpret_cast<void**>(&Enumerator));
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
    if (SUCCEEDED(Hr)) Hr = Enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &Endpoint);
    ReleaseInterface(Endpoint);
    ReleaseInterface(Enumerator);
  } catch (...) {
    return 0;
  }
  return Hr == S_OK ? 1 : 0;
}

}  // extern "C"
