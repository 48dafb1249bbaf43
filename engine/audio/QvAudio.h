#pragma once
// The audio object, created first by every program: it selects the output
// driver of highest priority and that driver's device of highest priority.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "decode/QvProtocolClasses.h"
#include "drivers/QvDriverClasses.h"
#include "foundation/CrBoundMethod.h"
#include "foundation/CrPersistent.h"
#include "foundation/CrSyncObjs.h"
#include "platform/Lists.h"

// Copies of the devices a driver reported. The list owns them: a copy is
// freed whenever its element is deleted, also by Clear and when the list is
// destroyed.
class TQvDeviceList : public TList {
public:
  TQvDeviceList() = default;
  ~TQvDeviceList() override { Clear(); }

  // Appends a heap copy of Device; returns its index.
  int32_t AddDevice(const TQvAudioDevice& Device);
  const TQvAudioDevice& Device(int32_t Index) const { return *static_cast<TQvAudioDevice*>(Get(Index)); }

protected:
  void Notify(void* Ptr, TListNotification Action) override;
};

class TQvAudio {
public:
  // Chooses the default driver; the driver itself is made by SetupDriver.
  TQvAudio();
  virtual ~TQvAudio();
  TQvAudio(const TQvAudio&) = delete;
  TQvAudio& operator=(const TQvAudio&) = delete;

  // Of all registered driver classes, the one whose instance reports the
  // highest Priority; the first registered wins ties.
  void FindDefaultDriver();
  // Creates the driver named by DriverName, collects its devices and selects
  // DeviceId. False with LastError set when that fails.
  bool SetupDriver();
  void FreeDriver();
  void RefreshDevices();
  void FindDefaultDevice();
  const std::string& LastError() const { return LastError_; }

  std::string DriverName;  // empty when no driver class is registered
  int32_t DeviceId = 0;    // valid after a successful SetupDriver
  std::unique_ptr<TQvDriver> Driver;
  bool Active = false;  // Driver holds an instance made by SetupDriver
  int32_t BestDevicePriority = 0;
  int32_t DeviceCandidates = 0;
  TQvDeviceList Devices;
  int32_t BestDriverPriority = 0;

private:
  static void RateDriver(void* UserData, const TCrRegistrationEntry& Entry);
  void CollectDevice(const TQvAudioDevice& Device);
  void RateDevice(const TQvAudioDevice& Device);

  std::string LastError_;
};

// ---- Custom audio objects ----
// The base of every playable object that belongs to an audio object. It owns
// the source side (a file stream it opened, the protocol over it), carries
// the open/prepare state and reports each state change on the sync
// manager's thread. What playing means is up to the subclasses.

class TStream;

enum TQvAudioObjectState : uint8_t {
  aoClosed = 0,    // no source
  aoOpening = 1,   // a file or stream is being opened; no protocol yet
  aoOpened = 2,    // a protocol is attached; the subclass can prepare it
  aoPrepared = 3,  // the subclass made the source playable (set by subclasses only)
};

class TQvCustomAudioObject;
using TQvAudioObjectEvent = TCrBoundMethod<void(TQvCustomAudioObject* Sender)>;

// Every operation runs under Lock, which is recursive because the opening
// operations nest (OpenFile calls OpenStream calls OpenProtocol) and the
// subclasses' Close, Prepare and GetLength take it too.
class TQvCustomAudioObject {
public:
  explicit TQvCustomAudioObject(TQvAudio* A);
  // Under Lock: drops the object's queued notifications and releases the
  // source; then OnDestroy fires on this thread. Subclasses close themselves
  // in their own destructor, before this one runs, after setting aoClosed
  // without notification: a report queued then could start running before
  // this destructor drops it, and the sync manager does not wait for a call
  // that has started.
  virtual ~TQvCustomAudioObject();
  TQvCustomAudioObject(const TQvCustomAudioObject&) = delete;
  TQvCustomAudioObject& operator=(const TQvCustomAudioObject&) = delete;

  // Length in ms; -1 here (no length).
  virtual int32_t GetLength();
  // Turns the attached source (aoOpened) into something playable and sets aoPrepared.
  virtual bool Prepare() = 0;
  // Sets aoClosed and releases everything, the source included (ReleaseSource).
  virtual void Close() = 0;

  // Opens Name for reading, shared with readers only, and attaches it. A file
  // that cannot be opened closes the object and raises the stream's
  // EFOpenError to the caller.
  bool OpenFile(const std::string& Name);
  // Attaches a stream protocol over S. With Owns the object also frees S when
  // the source is released. Always true: decodability is Prepare's business.
  bool OpenStream(TStream* S, bool Owns);
  // Attaches P; with Owns the object frees it when the source is released.
  // Always true.
  bool OpenProtocol(TQvProtocol* P, bool Owns);

  // Changes State; with Notify, OnStateChange(this) is queued on the sync manager.
  // Setting the current state again does nothing. Callers hold Lock.
  void SetState(TQvAudioObjectState S, bool Notify);
  // Frees the owned protocol, then the owned stream it reads.
  void ReleaseSource();

  // Read by notification handlers on the sync manager's thread while other
  // threads change it, hence atomic. A handler sees the state as it is when
  // it runs, which may be later than the change that queued it.
  std::atomic<TQvAudioObjectState> State{aoClosed};
  TQvAudioObjectEvent OnStateChange;  // runs on the sync manager's thread
  TQvAudioObjectEvent OnDestroy;      // runs on the destroying thread
  TStream* OwnedStream = nullptr;     // the file stream OpenFile made, or a stream passed with Owns
  bool OwnsStream = false;
  TQvProtocol* Protocol = nullptr;  // the attached source
  bool OwnsProtocol = false;
  std::unique_ptr<TCrLock> Lock;
  std::string FileName;  // as given to OpenFile; emptied by a direct OpenStream/OpenProtocol
  TQvAudio* Audio;       // not owned

protected:
  // Fires OnStateChange now (the queued notice does the same).
  void DoStateChange();

private:
  void ReleaseProtocol();
  void ReleaseStream();
};
