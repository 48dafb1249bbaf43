#include "QvAudio.h"

#include "QvMessages.h"
#include "platform/Exceptions.h"

// ---- TQvDeviceList ----

int32_t TQvDeviceList::AddDevice(const TQvAudioDevice& Device) {
  auto Copy = std::make_unique<TQvAudioDevice>(Device);
  const int32_t Index = Add(Copy.get());
  Copy.release();  // the list owns it now
  return Index;
}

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

void TQvAudio::RateDevice(const TQvAudioDevice& Device) {
  if (DeviceCandidates == 0 || Device.Priority > BestDevicePriority) {
    DeviceId = Device.Id;
    BestDevicePriority = Device.Priority;
    ++DeviceCandidates;
  }
}
