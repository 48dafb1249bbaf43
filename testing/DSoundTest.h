#pragma once
// A DirectSound device for tests: it plays nothing by itself. The test
// moves the play cursor of its buffers by hand (as if the device had played
// that much), reads back what was played, and can make the device fail or
// lose its buffers. Everything else behaves as the SDL-backed device does.
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/dsound/DSoundRing.h"

class TDSTestBuffer final : public qvwin::dsound_detail::TRingBuffer {
public:
  explicit TDSTestBuffer(const qvwin::DSBUFFERDESC& Desc) : TRingBuffer(Desc) {}

  // Plays Bytes bytes from the cursor, as the device would have done by
  // now; nothing moves while the buffer is stopped. Returns the bytes
  // played; they are appended to Played().
  qvwin::DWORD Advance(qvwin::DWORD Bytes);
  // Puts the cursor anywhere, playing or not.
  void MoveCursor(qvwin::DWORD Position) { SetCursor(Position); }
  qvwin::DWORD PlayCursor() const { return Cursor(); }

  const std::vector<qvwin::BYTE>& Played() const { return Played_; }
  // What a Lock would hand out now: the ring, byte for byte.
  std::vector<qvwin::BYTE> Contents();

  // A lost buffer fails Lock and Play with DSERR_BUFFERLOST until Restore.
  void SetLost(bool Lost) { Lost_ = Lost; }
  std::atomic<bool> FailRestore{false};
  std::atomic<bool> FailPlay{false};
  std::atomic<int> RestoreCalls{0};
  std::atomic<qvwin::DWORD> Lead{0};  // distance from play to write cursor

  qvwin::ULONG RefCount() {
    AddRef();
    return Release();
  }

protected:
  void LockRing() override { RingLock_.lock(); }
  void UnlockRing() override { RingLock_.unlock(); }
  bool StartPlayer() override { return !FailPlay; }
  void StopPlayer() override {}
  bool PlayerLost() override { return Lost_; }
  bool ReopenPlayer() override;
  qvwin::DWORD PlayerLead() override { return Lead; }

private:
  std::mutex RingLock_;
  std::atomic<bool> Lost_{false};
  std::vector<qvwin::BYTE> Played_;
};

class TDSTestDevice final : public qvwin::IDirectSound8 {
public:
  // One reference, for the caller.
  static TDSTestDevice* Create() { return new TDSTestDevice; }

  qvwin::ULONG AddRef() override { return Refs_.fetch_add(1) + 1; }
  qvwin::ULONG Release() override;
  qvwin::HRESULT CreateSoundBuffer(qvwin::LPCDSBUFFERDESC Desc, qvwin::LPDIRECTSOUNDBUFFER* Buffer,
                                   qvwin::IUnknown* Outer) override;
  qvwin::HRESULT SetCooperativeLevel(qvwin::HWND Window, qvwin::DWORD Level) override;

  // Every buffer this device created, oldest first. The device keeps a
  // reference to each, so a test can look at a buffer its user released.
  int BufferCount() const {
    std::lock_guard<std::mutex> Guard(BuffersLock_);
    return static_cast<int>(Buffers_.size());
  }
  TDSTestBuffer* Buffer(int Index) const {
    std::lock_guard<std::mutex> Guard(BuffersLock_);
    return Buffers_.at(Index);
  }
  TDSTestBuffer* LastBuffer() const {
    std::lock_guard<std::mutex> Guard(BuffersLock_);
    return Buffers_.empty() ? nullptr : Buffers_.back();
  }

  // The last description CreateSoundBuffer was given, and its format.
  const qvwin::DSBUFFERDESC& LastDesc() const { return LastDesc_; }
  const qvwin::WAVEFORMATEXTENSIBLE& LastFormat() const { return LastFormat_; }

  qvwin::ULONG RefCount() {
    AddRef();
    return Release();
  }

  std::atomic<bool> FailCreateBuffer{false};
  // Where the play cursor of a new buffer starts; 0 on a real device.
  std::atomic<qvwin::DWORD> NewBufferCursor{0};
  qvwin::DWORD CooperativeLevel = 0;

private:
  TDSTestDevice() = default;
  ~TDSTestDevice() override;
  std::atomic<qvwin::ULONG> Refs_{1};
  mutable std::mutex BuffersLock_;
  std::vector<TDSTestBuffer*> Buffers_;
  qvwin::DSBUFFERDESC LastDesc_{};
  qvwin::WAVEFORMATEXTENSIBLE LastFormat_{};
};
