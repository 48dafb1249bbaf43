#pragma once
// The output driver contract. A TQvDriver lists the devices of one audio
// output system and creates stream drivers for them; a TQvStreamDriver
// pulls PCM from a read callback each time it is idled.
//
// Calling order of a stream driver: CreateStreamDriver (none = failure),
// RequestedLatency if wanted, Open (false = failure), Play, then Idle
// repeatedly from one thread (WaitForDevice after a false result), with
// Pause/Play/Stop in any order meanwhile; finally destroy it (Close before
// that is allowed, not needed).
// No exception leaves a driver operation in normal operation.
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/CrBoundMethod.h"
#include "foundation/CrPersistent.h"
#include "foundation/QvTypes.h"

// The latency (ms) a stream driver runs with when none is requested, as
// EngineOptions::latency_ms: under half of OpenAL Soft's default on the
// same sound server.
inline constexpr uint32_t QvDefaultLatency = 20;

enum TQvDriverState : uint8_t {
  stNone = 0,    // never opened
  stOpened = 1,  // opened or stopped
  stPaused = 2,
  stPlaying = 3,
};

// One device as a driver reports it: valid only during the enumeration
// callback; whoever keeps it copies it.
struct TQvAudioDevice {
  std::string Name;  // at most 255 characters, shown to users
  int32_t Id = 0;    // pass to CreateStreamDriver
  int32_t Priority = 0;
  uint32_t Reserved = 0;
};

// Called once per device, in the driver's own order.
using TQvEnumDevicesCallback = TCrBoundMethod<void(const TQvAudioDevice&)>;

// The source of a stream driver: writes at most Size bytes (always whole
// frames) of PCM in the driver's Parameters format into Buffer, updates
// SyncData for what it delivered and returns the bytes written, whole frames.
// Filters hand float data to each other in the same shape.
using TQvReadCallback = TCrBoundMethod<uint32_t(void* Buffer, uint32_t Size, TQvSyncData& SyncData)>;

class TQvStreamDriver;

class TQvDriver : public TCrPersistent {
public:
  CR_CLASS(TQvDriver, TCrPersistent)

  // Constructors must stay cheap and must not start playback: driver
  // selection creates every registered driver once just to read Priority.
  virtual void EnumDevices(TQvEnumDevicesCallback Callback) = 0;
  // A new stream driver for a device Id from EnumDevices and a PCM format,
  // or none when the driver cannot create one. The caller owns the result.
  virtual std::unique_ptr<TQvStreamDriver> CreateStreamDriver(int32_t DeviceId, TQvAudioParametersEx Parameters) = 0;

  int32_t Priority = 0;  // the audio object picks the registered driver with the highest value
};

// Signature of a driver class's registered creator.
using TQvDriverCreator = std::unique_ptr<TQvDriver> (*)();

class TQvAudioDriver : public TCrPersistent {
public:
  CR_CLASS(TQvAudioDriver, TCrPersistent)

  virtual void Play() = 0;   // start, or resume after Pause
  virtual void Pause() = 0;  // halt, keep position and device stream
  virtual void Stop() = 0;   // halt and rewind; the next Play starts afresh
  // Prepares the device stream; false when already open or the device refuses.
  virtual bool Open() = 0;
  virtual void Close() = 0;  // releases the device stream

  TQvAudioParametersEx Parameters;  // the PCM format played, set by the concrete constructor
  TQvDriverState DriverState = stNone;
};

class TQvStreamDriver : public TQvAudioDriver {
public:
  CR_CLASS(TQvStreamDriver, TQvAudioDriver)

  // Moves as much data as the device can take now from Callback into the
  // device. True when data reached the device in this call; false when
  // there was nothing to do (no room, not open, device error). The callback
  // is used only during the call and runs on the idling thread.
  // Audio thread: implementations must not allocate or block beyond their own lock.
  virtual bool Idle(TQvReadCallback Callback) = 0;
  // Returns once the device may take data again: at the device's signal
  // where the driver has one (or after a buffer's time without it), else
  // after Milliseconds. Nothing else ends it early.
  // Audio thread: the idling thread, between Idle calls.
  virtual void WaitForDevice(uint32_t Milliseconds);
  // Microseconds from a block's delivery in Idle to its playing, as far as
  // the driver knows: here the buffer (Latency); a driver whose device
  // reports more (its queue beyond the buffer, a sound server) says so.
  // 0 when not open. Any thread.
  virtual int64_t OutputLatencyUs();

  TQvSyncData SyncData;  // handed to every read callback; the source writes it
  uint32_t Latency = 0;  // device buffer length in ms, set by the concrete constructor and by Open
  // The whole latency (ms) the stream should run with, 0 for
  // QvDefaultLatency where the driver can choose; set before Open, which
  // sizes the buffer after it.
  uint32_t RequestedLatency = 0;
};
