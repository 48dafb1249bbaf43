#include "velsink/velsink.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/wasapi/WASAPI.h"
#include "velsink/WaveFormat.h"

using namespace qvwin;

// Allocated on the C heap by wasapi_open, freed by wasapi_close.
struct wasapi_stream {
  void* User;
  IMMDeviceEnumerator* Enumerator;
  IMMDevice* Endpoint;
  IAudioClient* AudioClient;
  IAudioRenderClient* RenderClient;
  uint32_t BufferFrames;
};

namespace {

constexpr REFERENCE_TIME BufferDuration = 200000;  // 20 ms in 100 ns units
// Blocks this small cost more in calls than they buy in latency.
constexpr uint32_t MinBlockFrames = 65;

template <class I>
void ReleaseInterface(I*& Interface) {
  if (Interface != nullptr) Interface->Release();
  Interface = nullptr;
}

// The steps of wasapi_open that talk to the endpoint; any failure ends them.
HRESULT OpenStream(wasapi_stream* S, int32_t Channels, int32_t Bits, int32_t Rate) {
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): interfaces come back through untyped out-parameters
  HRESULT Hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                reinterpret_cast<void**>(&S->Enumerator));
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
  if (FAILED(Hr)) return Hr;
  Hr = S->Enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &S->Endpoint);
  if (FAILED(Hr)) return Hr;
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): interfaces come back through untyped out-parameters
  Hr = S->Endpoint->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&S->AudioClient));
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
  if (FAILED(Hr)) return Hr;
  WAVEFORMATEXTENSIBLE Format;
  if (!BuildWaveFormat(Channels, Bits, Rate, Format)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
  // Exclusive mode: the endpoint plays this format unchanged or refuses it.
  Hr = S->AudioClient->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, 0, BufferDuration, 0, &Format.Format, nullptr);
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
  if (Data != nullptr) std::memset(Data, 0, size_t{Format.Format.nBlockAlign} * S->BufferFrames);
  return S->RenderClient->ReleaseBuffer(S->BufferFrames, 0);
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
  auto* S = static_cast<wasapi_stream*>(std::calloc(1, sizeof(wasapi_stream)));
  if (S == nullptr) return nullptr;
  S->User = user;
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
    ReleaseInterface(stream->RenderClient);
    ReleaseInterface(stream->AudioClient);
    ReleaseInterface(stream->Endpoint);
    ReleaseInterface(stream->Enumerator);
  } catch (...) {
  }
  std::free(stream);
}

// Audio thread: allocates nothing; the callback runs on this thread.
int32_t wasapi_idle(wasapi_stream* stream, wasapi_callback callback) {
  if (stream == nullptr || stream->AudioClient == nullptr || stream->RenderClient == nullptr || callback == nullptr)
    return 0;
  UINT32 Queued = 0;
  if (FAILED(stream->AudioClient->GetCurrentPadding(&Queued))) return 0;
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

int32_t wasapi_start(wasapi_stream* stream) {
  if (stream == nullptr || stream->AudioClient == nullptr) return E_POINTER;
  return stream->AudioClient->Start();
}

int32_t wasapi_stop(wasapi_stream* stream) {
  if (stream == nullptr || stream->AudioClient == nullptr) return E_POINTER;
  return stream->AudioClient->Stop();
}

int32_t wasapi_reset(wasapi_stream* stream) {
  if (stream == nullptr || stream->AudioClient == nullptr) return E_POINTER;
  return stream->AudioClient->Reset();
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

}  // extern "C"
