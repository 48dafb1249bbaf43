/*
 * Picks an output driver and device by priority, and manages the source side of playable objects.
 * The driver search settles DriverName; SetupDriver then creates that class and enumerates its
 * devices twice, first to copy them into Devices, then to select DeviceId. On a playable object
 * the opening calls nest: OpenFile makes a stream, OpenStream wraps it in a protocol, OpenProtocol
 * attaches that. State aoOpening tells an inner call that an outer one has already closed the old
 * source, so it must not call Close again.
 */
#include "audio/QvAudio.h"

#include <mutex>

#include "foundation/QvMessages.h"
#include "foundation/QvSyncUtils.h"
#include "platform/Classes.h"
#include "platform/Exceptions.h"

// ---- TQvDeviceList ----

int32_t TQvDeviceList::AddDevice(const TQvAudioDevice& Device) {
  // The unique_ptr keeps the copy until Add has returned, so it is freed if Add throws.
  auto Copy = std::make_unique<TQvAudioDevice>(Device);
  const int32_t Index = Add(Copy.get());
  (void)Copy.release();  // the list owns it now
  return Index;
}

// Elements are stored as void*, so the cast is needed for the right destructor to run. The list's
// own destructor has to call Clear, because this override is no longer reached once the base
// destructor runs.
void TQvDeviceList::Notify(void* Ptr, TListNotification Action) {
  if (Action == lnDeleted) delete static_cast<TQvAudioDevice*>(Ptr);
}

// ---- TQvAudio ----

TQvAudio::TQvAudio() { FindDefaultDriver(); }

TQvAudio::~TQvAudio() { FreeDriver(); }

void TQvAudio::FindDefaultDriver() {
  BestDriverPriority = 0;
  DriverName.clear();
  if (RegistrationServer) RegistrationServer->EnumClasses(&TQvDriver::ClassInfo, &RateDriver, this);
}

// Makes a temporary instance just to read its Priority; it is freed on return. The empty name lets
// the first candidate in whatever its priority: with 2, 5, 5 the first is taken, the second
// replaces it and the third loses the tie.
void TQvAudio::RateDriver(void* UserData, const TCrRegistrationEntry& Entry) {
  auto* Self = static_cast<TQvAudio*>(UserData);
  std::unique_ptr<TQvDriver> Instance = CreatorAs<TQvDriverCreator>(Entry.Creator)();
  if (!Instance) {
    // Nothing to compare; as the first candidate it is still taken, so that
    // SetupDriver reports the failed creation.
    if (Self->DriverName.empty()) Self->DriverName = Entry.ClassName;
    return;
  }
  if (Self->DriverName.empty() || Instance->Priority > Self->BestDriverPriority) {
    Self->DriverName = Entry.ClassName;
    Self->BestDriverPriority = Instance->Priority;
  }
}

bool TQvAudio::SetupDriver() {
  try {
    FreeDriver();
    TCrCreatorProc Creator =
        RegistrationServer ? RegistrationServer->GetCreator(DriverName.substr(0, CrMaxClassName)) : nullptr;
    if (!Creator) {
      LastError_ = SQvNoDriverSpecified;
      return false;
    }
    Driver = CreatorAs<TQvDriverCreator>(Creator)();
    if (!Driver) {
      LastError_ = SQvDriverCreationFailed;
      return false;
    }
    // Must precede RefreshDevices and FindDefaultDevice, which return at once while Active is
    // false.
    Active = true;
    RefreshDevices();
    if (Devices.Count() > 0) {
      FindDefaultDevice();
      return true;
    }
    // The driver stays: Active, with an empty device list.
    LastError_ = SQvNoDeviceFound;
    return false;
  } catch (const Exception& E) {
    LastError_ = E.Message();
    return false;
  }
}

// Devices and DeviceId keep their values; the next RefreshDevices replaces the list.
void TQvAudio::FreeDriver() {
  if (!Active) return;
  Driver.reset();
  Active = false;
}

void TQvAudio::RefreshDevices() {
  if (!Active) return;
  Devices.Clear();
  Driver->EnumDevices(MakeMethod<&TQvAudio::CollectDevice>(this));
}

void TQvAudio::FindDefaultDevice() {
  if (!Active) return;
  DeviceCandidates = 0;
  BestDevicePriority = -1;
  Driver->EnumDevices(MakeMethod<&TQvAudio::RateDevice>(this));
}

void TQvAudio::CollectDevice(const TQvAudioDevice& Device) { Devices.AddDevice(Device); }

// DeviceCandidates grows when a device is selected, not for each one reported: priorities 1, 3, 3
// select the second device and leave the count at 2. If nothing is reported, DeviceId keeps its
// earlier value.
void TQvAudio::RateDevice(const TQvAudioDevice& Device) {
  if (DeviceCandidates == 0 || Device.Priority > BestDevicePriority) {
    DeviceId = Device.Id;
    BestDevicePriority = Device.Priority;
    ++DeviceCandidates;
  }
}

// ---- TQvCustomAudioObject ----

TQvCustomAudioObject::TQvCustomAudioObject(TQvAudio* A) : Lock(std::make_unique<TCrLock>()), Audio(A) {}

TQvCustomAudioObject::~TQvCustomAudioObject() {
  {
    std::lock_guard<TCrLock> Guard(*Lock);
    SyncMgrRemoveObject(this);
    ReleaseSource();
  }
  // The guard's scope has ended, so the handler runs without Lock held.
  if (OnDestroy) {
    try {
      OnDestroy(this);
    } catch (...) {
      // Destruction reports nothing.
    }
  }
}

int32_t TQvCustomAudioObject::GetLength() { return -1; }

void TQvCustomAudioObject::SetState(TQvAudioObjectState S, bool Notify) {
  // The comparison and the store are two separate atomic steps; the caller's Lock keeps another
  // change from slipping between them.
  if (S == State) return;
  State = S;
  // The notice carries the handler and this object's address, so that
  // delivering it never reads an object freed meanwhile.
  if (Notify) SyncMgrQueueEvent(OnStateChange, this);
}

void TQvCustomAudioObject::DoStateChange() {
  if (OnStateChange) OnStateChange(this);
}

// The fields are cleared before Owned frees the protocol at the end of the scope, so they never
// point at a freed object. A protocol that is not owned is merely detached.
void TQvCustomAudioObject::ReleaseProtocol() {
  std::unique_ptr<TQvProtocol> Owned(OwnsProtocol ? Protocol : nullptr);
  Protocol = nullptr;
  OwnsProtocol = false;
}

void TQvCustomAudioObject::ReleaseStream() {
  std::unique_ptr<TStream> Owned(OwnsStream ? OwnedStream : nullptr);
  OwnedStream = nullptr;
  OwnsStream = false;
}

void TQvCustomAudioObject::ReleaseSource() {
  std::lock_guard<TCrLock> Guard(*Lock);
  // The protocol first: a stream protocol reads the stream.
  ReleaseProtocol();
  ReleaseStream();
}

bool TQvCustomAudioObject::OpenFile(const std::string& Name) {
  std::lock_guard<TCrLock> Guard(*Lock);
  if (State != aoOpening) Close();
  SetState(aoOpening, true);
  FileName = Name;
  try {
    auto File = std::make_unique<TFileStream>(Name, fmOpenRead | fmShareDenyWrite);
    ReleaseProtocol();
    ReleaseStream();
    OwnedStream = File.release();
    OwnsStream = true;
    // aoOpening tells the inner operations not to close what was just made.
    return OpenStream(OwnedStream, false);
  } catch (...) {
    // Leaves aoOpening; if the state stayed there, the next opening call would skip its own Close.
    Close();
    throw;
  }
}

bool TQvCustomAudioObject::OpenStream(TStream* S, bool Owns) {
  std::lock_guard<TCrLock> Guard(*Lock);
  if (State != aoOpening) {
    FileName.clear();
    Close();
  }
  SetState(aoOpening, true);
  // Anything still attached reads the old stream; it goes before the stream may.
  ReleaseProtocol();
  // A stream that is already owned must not be released here, since the new protocol is about to
  // read it.
  if (Owns && S != OwnedStream) {
    ReleaseStream();
    OwnedStream = S;
    OwnsStream = true;
  }
  auto P = std::make_unique<TQvStreamProtocol>(S);
  P->SourceName = FileName;
  Protocol = P.release();
  OwnsProtocol = true;
  return OpenProtocol(Protocol, false);
}

bool TQvCustomAudioObject::OpenProtocol(TQvProtocol* P, bool Owns) {
  std::lock_guard<TCrLock> Guard(*Lock);
  if (State != aoOpening) {
    FileName.clear();
    Close();
  }
  SetState(aoOpened, true);
  if (P != Protocol) {
    ReleaseProtocol();
    Protocol = P;
  }
  // OpenStream has already set OwnsProtocol and passes false, so the "or" preserves that
  // ownership. For a different P, ReleaseProtocol has reset the flag and Owns alone decides.
  OwnsProtocol = OwnsProtocol || Owns;
  return true;
}
