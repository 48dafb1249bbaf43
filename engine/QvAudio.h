#pragma once
// The audio object, created first by every program: it selects the output
// driver of highest priority and that driver's device of highest priority.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CrPersistent.h"
#include "QvDriverClasses.h"

// Copies of the devices a driver reported; the list owns them and frees a
// copy whenever it is deleted, cleared or the list is destroyed.
class TQvDeviceList {
public:
  // Appends a copy of Device; returns its index.
  int32_t AddDevice(const TQvAudioDevice& Device);
  void Delete(int32_t Index);
  void Clear() { Items_.clear(); }
  int32_t Count() const { return static_cast<int32_t>(Items_.size()); }
  const TQvAudioDevice& operator[](int32_t Index) const { return *Items_.at(Index); }

private:
  std::vector<std::unique_ptr<TQvAudioDevice>> Items_;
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
