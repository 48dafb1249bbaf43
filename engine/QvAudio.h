#pragma once
// The audio object, created first by every program: it selects the output
// driver of highest priority and that driver's device of highest priority.
#include <cstdint>
#include <memory>
#include <string>

#include "CrPersistent.h"
#include "QvDriverClasses.h"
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

  std::string DriverName;    // empty when no driver class is registered
  int32_t DeviceId = 0;      // valid after a successful SetupDriver
  std::unique_ptr<TQvDriver> Driver;
  bool Active = false;       // Driver holds an instance made by SetupDriver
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
