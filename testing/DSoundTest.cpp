/*
 * Buffers here play only when a test calls Advance, which pulls bytes out of the ring and appends
 * them to a growing log. The device creates these buffers, records each validated request, and
 * keeps its own reference to every buffer until it is destroyed.
 */
#include "testing/DSoundTest.h"

#include <cstring>
#include <new>

using namespace qvwin;

DWORD TDSTestBuffer::Advance(DWORD Bytes) {
  if (!Playing() || Bytes == 0) return 0;
  const size_t At = Played_.size();
  Played_.resize(At + Bytes);
  LockRing();
  Pull(Played_.data() + At, Bytes);
  UnlockRing();
  return Bytes;
}

std::vector<BYTE> TDSTestBuffer::Contents() {
  std::vector<BYTE> Out(BufferBytes());
  LPVOID P1, P2;
  DWORD N1, N2;
  // Locking from offset 0 never wraps, so the first region holds everything. If the lock fails, as
  // on a lost buffer, the result stays all zeros.
  if (SUCCEEDED(Lock(0, BufferBytes(), &P1, &N1, &P2, &N2, 0))) {
    std::memcpy(Out.data(), P1, N1);
    Unlock(P1, 0, P2, 0);
  }
  return Out;
}

bool TDSTestBuffer::ReopenPlayer() {
  ++RestoreCalls;
  if (FailRestore) return false;
  Lost_ = false;
  return true;
}

ULONG TDSTestDevice::Release() {
  ULONG Left = Refs_.fetch_sub(1) - 1;
  if (Left == 0) delete this;
  return Left;
}

TDSTestDevice::~TDSTestDevice() {
  for (TDSTestBuffer* B : Buffers_) B->Release();
}

HRESULT TDSTestDevice::CreateSoundBuffer(LPCDSBUFFERDESC Desc, LPDIRECTSOUNDBUFFER* Buffer, IUnknown* Outer) {
  if (!Buffer) return DSERR_INVALIDPARAM;
  *Buffer = nullptr;
  if (Outer) return DSERR_INVALIDPARAM;
  if (HRESULT R = dsound_detail::ValidateBufferDesc(Desc); FAILED(R)) return R;
  LastDesc_ = *Desc;
  LastFormat_ = {};
  // An extensible format copies 18 + 22 = 40 bytes; otherwise the extension stays zero.
  std::memcpy(&LastFormat_, Desc->lpwfxFormat,
              sizeof(WAVEFORMATEX) + (Desc->lpwfxFormat->wFormatTag == WAVE_FORMAT_EXTENSIBLE ? 22 : 0));
  if (FailCreateBuffer) return DSERR_ALLOCATED;
  auto* B = new (std::nothrow) TDSTestBuffer(*Desc);
  if (!B) return DSERR_OUTOFMEMORY;
  // The modulo keeps the start inside the ring: 2500 in a 1000-byte buffer gives 500.
  B->MoveCursor(NewBufferCursor % Desc->dwBufferBytes);
  B->AddRef();  // the device's own reference
  {
    std::lock_guard<std::mutex> Guard(BuffersLock_);
    Buffers_.push_back(B);
  }
  *Buffer = B;
  return DS_OK;
}

HRESULT TDSTestDevice::SetCooperativeLevel(HWND, DWORD Level) {
  CooperativeLevel = Level;
  return Level >= DSSCL_NORMAL && Level <= DSSCL_WRITEPRIMARY ? DS_OK : DSERR_INVALIDPARAM;
}
