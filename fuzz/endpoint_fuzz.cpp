// Drives the endpoint interfaces with an arbitrary format and an arbitrary
// sequence of client and device operations on the hand-driven test
// endpoint. Nothing may crash or touch memory it does not own, the padding
// never exceeds the buffer, and the device plays exactly the bytes that
// were released, in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/wasapi/WASAPI.h"
#include "testing/TestEndpoint.h"

using namespace qvwin;

namespace {

template <class I>
void Drop(I*& P) {
  if (P) P->Release();
  P = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < sizeof(WAVEFORMATEXTENSIBLE) + 4) return 0;
  WAVEFORMATEXTENSIBLE Format;
  std::memcpy(&Format, Data, sizeof Format);
  int64_t Duration;
  {
    uint32_t D;
    std::memcpy(&D, Data + sizeof Format, 4);
    Duration = static_cast<int64_t>(D % 4000000);  // up to 0.4 s
  }
  Data += sizeof Format + 4;
  Size -= sizeof Format + 4;

  TTestEndpoint Endpoint;
  CoInitialize(nullptr);
  IMMDeviceEnumerator* Enumerator = nullptr;
  IMMDevice* Device = nullptr;
  IAudioClient* Client = nullptr;
  IAudioRenderClient* Render = nullptr;
  if (CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                       reinterpret_cast<void**>(&Enumerator)) != S_OK ||
      Enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &Device) != S_OK ||
      Device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&Client)) != S_OK)
    std::abort();

  std::vector<uint8_t> Released;  // what the client queued, in order
  UINT32 Buffer = 0;
  if (SUCCEEDED(Client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, 0, Duration, 0, &Format.Format, nullptr)) &&
      SUCCEEDED(Client->GetBufferSize(&Buffer)) &&
      SUCCEEDED(Client->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(&Render)))) {
    const uint32_t Align = Format.Format.nBlockAlign;
    BYTE* Block = nullptr;
    UINT32 Asked = 0;
    uint8_t Fill = 1;
    for (size_t I = 0; I + 2 < Size; I += 3) {
      const uint32_t N = (uint32_t{Data[I + 1]} << 8 | Data[I + 2]) % (Buffer + 2);
      switch (Data[I] % 7) {
        case 0: Endpoint.Consume(N); break;
        case 1:
          if (SUCCEEDED(Render->GetBuffer(N, &Block))) {
            Asked = N;
            if (Block) std::memset(Block, Fill, size_t{N} * Align);
          }
          break;
        case 2:
          if (SUCCEEDED(Render->ReleaseBuffer(N, Data[I + 1] & 1 ? AUDCLNT_BUFFERFLAGS_SILENT : 0))) {
            const uint8_t Value = Data[I + 1] & 1 ? (Format.Format.wBitsPerSample == 8 ? 0x80 : 0) : Fill;
            if (N > Asked) std::abort();
            Released.insert(Released.end(), size_t{N} * Align, Value);
            ++Fill;
          }
          break;
        case 3: Client->Start(); break;
        case 4: Client->Stop(); break;
        case 5:
          if (Client->Reset() == S_OK) {
            // Whatever was not played is gone.
            Released.resize(Endpoint.Played().size());
          }
          break;
        default: {
          UINT32 Padding = 0;
          if (FAILED(Client->GetCurrentPadding(&Padding)) || Padding > Buffer) std::abort();
          break;
        }
      }
    }
    Client->Start();
    Endpoint.Consume(Buffer);
    const std::vector<uint8_t> Played = Endpoint.Played();
    if (Played.size() > Released.size() ||
        (!Played.empty() && std::memcmp(Played.data(), Released.data(), Played.size()) != 0))
      std::abort();
  }
  Drop(Render);
  Drop(Client);
  Drop(Device);
  Drop(Enumerator);
  if (Endpoint.LiveObjects() != 0) std::abort();
  CoUninitialize();
  return 0;
}
