#include "platform/dsound/DSoundRing.h"

#include <algorithm>
#include <cstring>

namespace qvwin::dsound_detail {

namespace {

constexpr DWORD MinFrequency = 100;
constexpr DWORD MaxFrequency = 384000;

}  // namespace

HRESULT ValidateBufferDesc(LPCDSBUFFERDESC Desc) {
  if (!Desc || Desc->dwSize != sizeof(DSBUFFERDESC)) return DSERR_INVALIDPARAM;
  // Only secondary buffers exist here; SDL mixes them.
  if (Desc->dwFlags & DSBCAPS_PRIMARYBUFFER) return DSERR_UNSUPPORTED;
  if (!Desc->lpwfxFormat) return DSERR_INVALIDPARAM;
  const WAVEFORMATEX& F = *Desc->lpwfxFormat;
  TWaveFormat Parsed{};
  if (!ParseWaveFormat(F, Parsed)) return DSERR_BADFORMAT;
  if (F.nSamplesPerSec < MinFrequency || F.nSamplesPerSec > MaxFrequency) return DSERR_BADFORMAT;
  if (Desc->dwBufferBytes < DSBSIZE_MIN || Desc->dwBufferBytes > DSBSIZE_MAX) return DSERR_INVALIDPARAM;
  // The cursor moves by whole frames, so the ring must hold whole frames.
  if (Desc->dwBufferBytes % F.nBlockAlign != 0) return DSERR_INVALIDPARAM;
  return DS_OK;
}

TRingBuffer::TRingBuffer(const DSBUFFERDESC& Desc) : Ring_(Desc.dwBufferBytes), Stage_(Desc.dwBufferBytes) {
  // Desc passed ValidateBufferDesc, so its format parses.
  TWaveFormat Parsed{};
  ParseWaveFormat(*Desc.lpwfxFormat, Parsed);
  Format_ = Parsed.Record;
  Kind_ = Parsed.Kind;
  Silence_ = Kind_ == TWaveSampleKind::U8 ? 0x80 : 0x00;
  std::fill(Ring_.begin(), Ring_.end(), Silence_);
}

ULONG TRingBuffer::AddRef() { return Refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG TRingBuffer::Release() {
  ULONG Left = Refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (Left == 0) delete this;
  return Left;
}

HRESULT TRingBuffer::GetCurrentPosition(DWORD* PlayCursor, DWORD* WriteCursor) {
  UpdateCursor();
  const DWORD Play = Cursor();
  if (PlayCursor) *PlayCursor = Play;
  if (WriteCursor) {
    const DWORD Size = BufferBytes();
    DWORD Lead = PlayerLead() % Size;
    Lead -= Lead % Format_.Format.nBlockAlign;
    *WriteCursor = static_cast<DWORD>((uint64_t(Play) + Lead) % Size);
  }
  return DS_OK;
}

HRESULT TRingBuffer::GetStatus(DWORD* Status) {
  if (!Status) return DSERR_INVALIDPARAM;
  *Status = 0;
  if (Playing()) {
    *Status |= DSBSTATUS_PLAYING;
    if (Looping_.load(std::memory_order_acquire)) *Status |= DSBSTATUS_LOOPING;
  }
  if (PlayerLost()) *Status |= DSBSTATUS_BUFFERLOST;
  return DS_OK;
}

HRESULT TRingBuffer::Lock(DWORD Offset, DWORD Bytes, LPVOID* Audio1, DWORD* AudioBytes1, LPVOID* Audio2,
                          DWORD* AudioBytes2, DWORD Flags) {
  if (!Audio1 || !AudioBytes1) return DSERR_INVALIDPARAM;
  *Audio1 = nullptr;
  *AudioBytes1 = 0;
  if (Audio2) *Audio2 = nullptr;
  if (AudioBytes2) *AudioBytes2 = 0;
  if (PlayerLost()) return DSERR_BUFFERLOST;

  const DWORD Size = BufferBytes();
  if (Flags & DSBLOCK_FROMWRITECURSOR) GetCurrentPosition(nullptr, &Offset);
  if (Flags & DSBLOCK_ENTIREBUFFER) Bytes = Size;
  if (Offset >= Size || Bytes == 0 || Bytes > Size) return DSERR_INVALIDPARAM;

  const DWORD First = std::min(Bytes, Size - Offset);
  DWORD Second = Bytes - First;
  if (!Audio2 || !AudioBytes2) Second = 0;  // the caller takes only the first region

  // The stage starts out as the ring's content, so bytes the caller leaves
  // alone keep their value when Unlock copies the regions back.
  LockRing();
  std::memcpy(Stage_.data() + Offset, Ring_.data() + Offset, First);
  if (Second) std::memcpy(Stage_.data(), Ring_.data(), Second);
  UnlockRing();

  *Audio1 = Stage_.data() + Offset;
  *AudioBytes1 = First;
  if (Second) {
    *Audio2 = Stage_.data();
    *AudioBytes2 = Second;
  }
  return DS_OK;
}

HRESULT TRingBuffer::Unlock(LPVOID Audio1, DWORD AudioBytes1, LPVOID Audio2, DWORD AudioBytes2) {
  BYTE* const Begin = Stage_.data();
  const DWORD Size = BufferBytes();
  auto InStage = [&](LPVOID P, DWORD N, size_t& At) {
    if (!P) return N == 0;
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): an address range check compares addresses as numbers
    const auto Addr = reinterpret_cast<uintptr_t>(P);
    const auto Base = reinterpret_cast<uintptr_t>(Begin);
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
    if (Addr < Base || Addr - Base > Size || N > Size - (Addr - Base)) return false;
    At = Addr - Base;
    return true;
  };
  size_t At1 = 0, At2 = 0;
  if (!InStage(Audio1, AudioBytes1, At1) || !InStage(Audio2, AudioBytes2, At2)) return DSERR_INVALIDPARAM;
  LockRing();
  if (AudioBytes1) std::memcpy(Ring_.data() + At1, Begin + At1, AudioBytes1);
  if (AudioBytes2) std::memcpy(Ring_.data() + At2, Begin + At2, AudioBytes2);
  UnlockRing();
  return DS_OK;
}

HRESULT TRingBuffer::Play(DWORD Reserved1, DWORD /*Priority*/, DWORD Flags) {
  if (Reserved1 != 0) return DSERR_INVALIDPARAM;
  if (PlayerLost()) return DSERR_BUFFERLOST;
  Looping_.store((Flags & DSBPLAY_LOOPING) != 0, std::memory_order_release);
  if (Playing()) return DS_OK;
  Playing_.store(true, std::memory_order_release);
  if (!StartPlayer()) {
    Playing_.store(false, std::memory_order_release);
    return DSERR_GENERIC;
  }
  return DS_OK;
}

HRESULT TRingBuffer::Stop() {
  StopPlayer();
  Playing_.store(false, std::memory_order_release);
  return DS_OK;
}

HRESULT TRingBuffer::SetCurrentPosition(DWORD NewPosition) {
  if (NewPosition >= BufferBytes()) return DSERR_INVALIDPARAM;
  NewPosition -= NewPosition % Format_.Format.nBlockAlign;
  LockRing();
  SetCursor(NewPosition);
  UnlockRing();
  return DS_OK;
}

HRESULT TRingBuffer::Restore() {
  if (!PlayerLost()) return DS_OK;
  StopPlayer();
  Playing_.store(false, std::memory_order_release);
  return ReopenPlayer() ? DS_OK : DSERR_BUFFERLOST;
}

// Audio thread: no allocation, no blocking.
void TRingBuffer::Pull(BYTE* Out, DWORD Bytes) {
  const DWORD Size = BufferBytes();
  DWORD Pos = Cursor();
  while (Bytes > 0) {
    if (!Playing_.load(std::memory_order_acquire)) {
      std::memset(Out, Silence_, Bytes);
      break;
    }
    const DWORD Run = std::min(Bytes, Size - Pos);
    std::memcpy(Out, Ring_.data() + Pos, Run);
    Out += Run;
    Bytes -= Run;
    Pos += Run;
    if (Pos == Size) {
      Pos = 0;
      if (!Looping_.load(std::memory_order_acquire)) Playing_.store(false, std::memory_order_release);
    }
  }
  SetCursor(Pos);
}

}  // namespace qvwin::dsound_detail
