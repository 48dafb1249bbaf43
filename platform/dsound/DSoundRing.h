#pragma once
// The part of a secondary buffer that every device of this layer shares:
// the looping ring, its play cursor, Lock/Unlock and the play state. A
// device supplies the player (something that pulls bytes from the cursor)
// through the hooks below. Internal to platform/dsound.
#include <atomic>
#include <vector>

#include "platform/WaveFormat.h"
#include "platform/dsound/DSound.h"

namespace qvwin::dsound_detail {

// Checks a secondary buffer description and its format; DS_OK when a buffer
// can be made from it.
HRESULT ValidateBufferDesc(LPCDSBUFFERDESC Desc);

class TRingBuffer : public IDirectSoundBuffer {
public:
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetCurrentPosition(DWORD* PlayCursor, DWORD* WriteCursor) override;
  HRESULT GetStatus(DWORD* Status) override;
  HRESULT Lock(DWORD Offset, DWORD Bytes, LPVOID* Audio1, DWORD* AudioBytes1, LPVOID* Audio2, DWORD* AudioBytes2,
               DWORD Flags) override;
  HRESULT Unlock(LPVOID Audio1, DWORD AudioBytes1, LPVOID Audio2, DWORD AudioBytes2) override;
  HRESULT Play(DWORD Reserved1, DWORD Priority, DWORD Flags) override;
  HRESULT Stop() override;
  HRESULT SetCurrentPosition(DWORD NewPosition) override;
  HRESULT Restore() override;

  DWORD BufferBytes() const { return static_cast<DWORD>(Ring_.size()); }
  const WAVEFORMATEXTENSIBLE& Format() const { return Format_; }
  TWaveSampleKind SampleKind() const { return Kind_; }
  bool Playing() const { return Playing_.load(std::memory_order_acquire); }

protected:
  // Desc must have passed ValidateBufferDesc.
  explicit TRingBuffer(const DSBUFFERDESC& Desc);
  ~TRingBuffer() override = default;

  // Copies Bytes bytes from the play cursor into Out and moves the cursor;
  // a buffer that does not loop stops at its end and the rest is silence.
  // Called by the player with the ring locked.
  // Audio thread: no allocation, no blocking.
  void Pull(BYTE* Out, DWORD Bytes);

  // Keep the player out of the ring while the caller copies.
  virtual void LockRing() = 0;
  virtual void UnlockRing() = 0;
  // Start and halt the player; the cursor stays where Pull left it.
  virtual bool StartPlayer() = 0;
  virtual void StopPlayer() = 0;
  // True once the device went away; Restore then calls ReopenPlayer.
  virtual bool PlayerLost() = 0;
  virtual bool ReopenPlayer() = 0;
  // Bytes the player takes at once, the distance from play to write cursor.
  virtual DWORD PlayerLead() = 0;
  // Gives a device the chance to move the cursor before it is read.
  virtual void UpdateCursor() {}

  void SetCursor(DWORD Position) { Cursor_.store(Position, std::memory_order_release); }
  DWORD Cursor() const { return Cursor_.load(std::memory_order_acquire); }
  BYTE Silence() const { return Silence_; }

private:
  std::atomic<ULONG> Refs_{1};
  WAVEFORMATEXTENSIBLE Format_{};
  TWaveSampleKind Kind_ = TWaveSampleKind::S16;
  BYTE Silence_ = 0;
  std::vector<BYTE> Ring_;   // what the player plays
  std::vector<BYTE> Stage_;  // what Lock hands out; Unlock copies it into Ring_
  std::atomic<DWORD> Cursor_{0};
  std::atomic<bool> Playing_{false};
  std::atomic<bool> Looping_{false};
};

}  // namespace qvwin::dsound_detail
