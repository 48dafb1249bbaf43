#include "drivers/QvWASAPI.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "drivers/velsink.h"
#include "foundation/CrPersistent.h"
#include "foundation/QvUtils.h"

namespace {

class TQvWASAPIStreamDriver final : public TQvStreamDriver {
public:
  CR_CLASS(TQvWASAPIStreamDriver, TQvStreamDriver)

  explicit TQvWASAPIStreamDriver(const TQvAudioParametersEx& Format) {
    Parameters = Format;
    Latency = 20;
  }
  ~TQvWASAPIStreamDriver() override { Close(); }
  TQvWASAPIStreamDriver(const TQvWASAPIStreamDriver&) = delete;
  TQvWASAPIStreamDriver& operator=(const TQvWASAPIStreamDriver&) = delete;

  // Play, Pause and Stop may run on another thread than Idle: they only
  // flip Playing and call the bridge, without a lock. The bridge calls'
  // results are not needed: with Playing false every block is silence.
  void Play() override {
    if (Handle == nullptr) return;
    Playing.store(true);
    velsink::wasapi_start(Handle);
  }
  void Pause() override {
    if (Handle == nullptr) return;
    Playing.store(false);
    velsink::wasapi_stop(Handle);
  }
  // Resets without stopping first; the stream keeps running on silence.
  void Stop() override {
    if (Handle == nullptr) return;
    Playing.store(false);
    velsink::wasapi_reset(Handle);
  }
  // A requested latency sizes the buffer at five eighths of it: the
  // device's period (up to half the buffer) and the sound server's two of
  // them make up the rest, which OutputLatencyUs reports as the device
  // does. A bridge without wasapi_open_ex keeps its own buffer.
  bool Open() override {
    if (Handle != nullptr || velsink::wasapi_open == nullptr) return false;
    Playing.store(false);
    const auto Channels = static_cast<int32_t>(Parameters.Channels);
    const auto Bits = static_cast<int32_t>(Parameters.BitDepth);
    const auto Rate = static_cast<int32_t>(Parameters.Frequency);
    if (velsink::wasapi_open_ex != nullptr) {
      const uint32_t Asked = RequestedLatency > 0 ? RequestedLatency : QvDefaultLatency;
      const uint32_t BufferMs = std::clamp<uint32_t>((Asked * 5 + 4) / 8, 1, 2000);
      Handle = velsink::wasapi_open_ex(this, Channels, Bits, Rate, static_cast<int32_t>(BufferMs));
      if (Handle != nullptr) Latency = BufferMs;
    } else {
      Handle = velsink::wasapi_open(this, Channels, Bits, Rate);
    }
    return Handle != nullptr;
  }
  void Close() override {
    if (Handle == nullptr) return;
    velsink::wasapi_stop(Handle);
    velsink::wasapi_close(Handle);
    Handle = nullptr;
  }
  // Audio thread: no allocation, no blocking; the source runs inside.
  bool Idle(TQvReadCallback Callback) override {
    if (Handle == nullptr) return false;
    ReadCallback = Callback;
    return velsink::wasapi_idle(Handle, &BridgeCallback) == 1;
  }
  // The device signals every period while it plays; without a signal for
  // a whole buffer (a device that went away) Idle runs all the same, so
  // that the bridge can look for one.
  void WaitForDevice(uint32_t Milliseconds) override {
    if (Handle == nullptr || velsink::wasapi_wait == nullptr) {
      TQvStreamDriver::WaitForDevice(Milliseconds);
      return;
    }
    velsink::wasapi_wait(Handle, std::max<uint32_t>(Latency, 1));
  }
  int64_t OutputLatencyUs() override {
    if (Handle == nullptr) return 0;
    const int64_t Reported = velsink::wasapi_latency_us != nullptr ? velsink::wasapi_latency_us(Handle) : 0;
    return Reported > 0 ? Reported : int64_t{Latency} * 1000;
  }

  std::atomic<bool> Playing{false};  // while false the stream plays silence
  wasapi_stream* Handle = nullptr;   // none when not open
  TQvReadCallback ReadCallback;      // of the Idle call in progress

private:
  // Called by the bridge inside wasapi_idle, on the idling thread.
  // Audio thread: no allocation, no blocking; nothing may unwind into the
  // bridge.
  static void BridgeCallback(void* User, uint8_t* Data, uint32_t Frames) noexcept {
    auto* Self = static_cast<TQvWASAPIStreamDriver*>(User);
    const uint32_t Size = Frames * FrameSize(Self->Parameters);
    // The format's own silence: the engine's 8-bit silence is 127, and a
    // zero byte there would be the loudest negative sample.
    const int Silence = Self->Parameters.BitDepth == 8 ? 127 : 0;
    std::memset(Data, Silence, Size);
    // Read once per block; the source's byte count is not needed, since
    // whatever it leaves unwritten is already silent.
    if (!Self->Playing.load()) return;
    try {
      Self->ReadCallback(Data, Size, Self->SyncData);
    } catch (...) {
      std::memset(Data, Silence, Size);
    }
  }
};

class TQvWASAPIDriver final : public TQvDriver {
public:
  CR_CLASS(TQvWASAPIDriver, TQvDriver)

  TQvWASAPIDriver() { Priority = 100; }

  // The default endpoint, when it can be reached: with no device or no
  // sound server behind it the driver has none to offer, and setting up
  // fails as on any other path. A device that goes away later is waited
  // for by the open stream.
  void EnumDevices(TQvEnumDevicesCallback Callback) override {
    if (velsink::wasapi_device_present == nullptr || velsink::wasapi_device_present() != 1) return;
    TQvAudioDevice Device;
    Device.Name = "WASAPI Default Audio Device";
    Device.Id = -1;
    Device.Priority = 10;
    Device.Reserved = 0;
    if (Callback) Callback(Device);
  }

  // The id is ignored: there is only the default endpoint. Whether it takes
  // the format shows at Open.
  std::unique_ptr<TQvStreamDriver> CreateStreamDriver(int32_t, TQvAudioParametersEx Parameters) override {
    return std::make_unique<TQvWASAPIStreamDriver>(Parameters);
  }
};

void StartWASAPI() {
  if (!RegistrationServer) return;
  if (velsink::LoadBridge(std::string()))
    RegistrationServer->RegisterClass(&TQvWASAPIDriver::ClassInfo, &CreateWASAPIDriver);
}

void StopWASAPI() { velsink::UnloadBridge(); }

}  // namespace

std::unique_ptr<TQvDriver> CreateWASAPIDriver() { return std::make_unique<TQvWASAPIDriver>(); }

const TCrUnit QvWASAPIUnit{"QvWASAPI", &StartWASAPI, &StopWASAPI};
