#pragma once
// The DirectSound output driver: one device per DirectSound device, and a
// stream driver that keeps a looping secondary buffer of 100 ms (or the
// requested latency, when that is longer) and refills the part behind the
// play cursor in whole quarters of it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drivers/QvDriverClasses.h"
#include "foundation/CrUnits.h"
#include "platform/Threads.h"
#include "platform/dsound/DSound.h"

// One enumerated DirectSound device.
struct TQvDirectSoundDevice {
  std::optional<qvwin::GUID> Guid;  // none for the primary sound device
  std::string Description;
  std::string Module;
  qvwin::TComRef<qvwin::IDirectSound8> Device;  // created on first use, kept until the driver goes
};

class TQvDirectSoundDriver : public TQvDriver {
public:
  CR_CLASS(TQvDirectSoundDriver, TQvDriver)

  // Enumerates the devices; runs on every creation, the priority probe of
  // driver selection included.
  TQvDirectSoundDriver();

  // Id = position in DeviceList; the primary device has priority 1, the
  // others 0.
  void EnumDevices(TQvEnumDevicesCallback Callback) override;
  std::unique_ptr<TQvStreamDriver> CreateStreamDriver(int32_t DeviceId, TQvAudioParametersEx Parameters) override;

  // The device object for a device Id, created (at priority cooperative
  // level) on first use; none for an Id out of range or a device that
  // cannot be created.
  qvwin::IDirectSound8* DeviceObject(int32_t Id);

  std::vector<std::unique_ptr<TQvDirectSoundDevice>> DeviceList;  // enumeration order
};

class TQvDirectSoundStreamDriver : public TQvStreamDriver {
public:
  CR_CLASS(TQvDirectSoundStreamDriver, TQvStreamDriver)

  // Holds a reference to Device for its whole life.
  TQvDirectSoundStreamDriver(qvwin::IDirectSound8* Device, const qvwin::WAVEFORMATEXTENSIBLE& Format);
  ~TQvDirectSoundStreamDriver() override;
  TQvDirectSoundStreamDriver(const TQvDirectSoundStreamDriver&) = delete;
  TQvDirectSoundStreamDriver& operator=(const TQvDirectSoundStreamDriver&) = delete;

  void Play() override;
  void Pause() override;
  void Stop() override;
  bool Open() override;
  void Close() override;
  // Writes whole chunks of MinChunk behind the play cursor, once more than
  // one chunk is free.
  bool Idle(TQvReadCallback Callback) override;
  int64_t OutputLatencyUs() override;

  qvwin::TComRef<qvwin::IDirectSound8> Device;
  qvwin::WAVEFORMATEXTENSIBLE WaveFormat;
  qvwin::DSBUFFERDESC BufferDesc;                    // lpwfxFormat points at WaveFormat
  qvwin::TComRef<qvwin::IDirectSoundBuffer> Buffer;  // none before Open and after Stop
  uint32_t WritePosition = 0;                        // byte offset where the next data goes
  uint32_t MinChunk = 0;                             // every write is a multiple of it
  uint32_t FrameSize = 0;
  // Serialises Idle (idling thread) against the other operations (any
  // thread). Re-entrant: Play opens and Close stops while holding it.
  TMutex Lock;
  // Staging area the read callback fills; resized only when the chunked
  // amount changes.
  std::vector<uint8_t> TempBuffer;
  uint32_t TempSize = 0;

private:
  // Buffer size, chunk and Latency for a buffer of Milliseconds.
  void SizeBuffer(uint32_t Milliseconds);
};

// Registers the driver class, unconditionally.
extern const TCrUnit QvDirectSoundUnit;
