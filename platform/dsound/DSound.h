#pragma once
// DirectSound 8 as the engine's DirectSound driver uses it: device
// enumeration and creation, and looping secondary buffers with a play
// cursor that moves as the device plays. Backed by SDL2 audio: every buffer
// is played by one SDL device opened in the buffer's own format (SDL
// converts when the hardware needs another). The primary device (no GUID)
// is SDL's default output device; every SDL output device is also listed
// with a GUID of its own.
//
// Objects are reference counted (platform/Unknwn.h). Result codes are
// HRESULTs; no exception leaves these calls.
#include "platform/MMReg.h"
#include "platform/Unknwn.h"

namespace qvwin {

using HWND = void*;
using LPCSTR = const char*;

constexpr HRESULT DS_OK = 0;
constexpr HRESULT DSERR_ALLOCATED = static_cast<HRESULT>(0x8878000Au);
constexpr HRESULT DSERR_INVALIDCALL = static_cast<HRESULT>(0x88780032u);
constexpr HRESULT DSERR_INVALIDPARAM = E_INVALIDARG;
constexpr HRESULT DSERR_GENERIC = E_FAIL;
constexpr HRESULT DSERR_OUTOFMEMORY = E_OUTOFMEMORY;
constexpr HRESULT DSERR_UNSUPPORTED = E_NOTIMPL;
constexpr HRESULT DSERR_BADFORMAT = static_cast<HRESULT>(0x88780064u);
constexpr HRESULT DSERR_NODRIVER = static_cast<HRESULT>(0x88780078u);
constexpr HRESULT DSERR_BUFFERLOST = static_cast<HRESULT>(0x88780096u);

// Cooperative levels.
constexpr DWORD DSSCL_NORMAL = 1;
constexpr DWORD DSSCL_PRIORITY = 2;
constexpr DWORD DSSCL_EXCLUSIVE = 3;
constexpr DWORD DSSCL_WRITEPRIMARY = 4;

// Buffer capabilities.
constexpr DWORD DSBCAPS_PRIMARYBUFFER = 0x00000001;
constexpr DWORD DSBCAPS_GLOBALFOCUS = 0x00008000;
constexpr DWORD DSBCAPS_GETCURRENTPOSITION2 = 0x00010000;

constexpr DWORD DSBPLAY_LOOPING = 0x00000001;
constexpr DWORD DSBLOCK_FROMWRITECURSOR = 0x00000001;
constexpr DWORD DSBLOCK_ENTIREBUFFER = 0x00000002;

// Buffer status bits.
constexpr DWORD DSBSTATUS_PLAYING = 0x00000001;
constexpr DWORD DSBSTATUS_BUFFERLOST = 0x00000002;
constexpr DWORD DSBSTATUS_LOOPING = 0x00000004;

constexpr DWORD DSBSIZE_MIN = 4;
constexpr DWORD DSBSIZE_MAX = 0x0FFFFFFF;

// Fields on the offsets of the 32-bit original (36 bytes there).
struct DSBUFFERDESC {
  DWORD dwSize;  // sizeof(DSBUFFERDESC)
  DWORD dwFlags;
  DWORD dwBufferBytes;
  DWORD dwReserved;
  LPWAVEFORMATEX lpwfxFormat;
  GUID guid3DAlgorithm;
};
using LPCDSBUFFERDESC = const DSBUFFERDESC*;
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(DSBUFFERDESC) == 36 && offsetof(DSBUFFERDESC, guid3DAlgorithm) == 20);
#else
static_assert(offsetof(DSBUFFERDESC, lpwfxFormat) == 16 && offsetof(DSBUFFERDESC, guid3DAlgorithm) == 24);
#endif

struct IDirectSoundBuffer : IUnknown {
  // The byte offsets where the device plays now and from where it is safe
  // to write; either pointer may be null.
  virtual HRESULT GetCurrentPosition(DWORD* PlayCursor, DWORD* WriteCursor) = 0;
  // DSBSTATUS_ bits: playing, looping, lost.
  virtual HRESULT GetStatus(DWORD* Status) = 0;
  // Gives write access to Bytes bytes from Offset; when the range wraps
  // round the end of the buffer the rest comes as a second region at the
  // start. Fails with DSERR_BUFFERLOST after the device went away.
  virtual HRESULT Lock(DWORD Offset, DWORD Bytes, LPVOID* Audio1, DWORD* AudioBytes1, LPVOID* Audio2,
                       DWORD* AudioBytes2, DWORD Flags) = 0;
  // Commits the regions a Lock gave, up to the byte counts passed here.
  virtual HRESULT Unlock(LPVOID Audio1, DWORD AudioBytes1, LPVOID Audio2, DWORD AudioBytes2) = 0;
  virtual HRESULT Play(DWORD Reserved1, DWORD Priority, DWORD Flags) = 0;
  // Halts playback; the play cursor stays where it is.
  virtual HRESULT Stop() = 0;
  virtual HRESULT SetCurrentPosition(DWORD NewPosition) = 0;
  // Reacquires the device of a lost buffer; the buffer stays stopped.
  virtual HRESULT Restore() = 0;
};
using LPDIRECTSOUNDBUFFER = IDirectSoundBuffer*;

struct IDirectSound8 : IUnknown {
  // Creates a secondary buffer of BufferDesc->dwBufferBytes, looping over
  // its whole length when played and filled with silence. Outer must be
  // null.
  virtual HRESULT CreateSoundBuffer(LPCDSBUFFERDESC BufferDesc, LPDIRECTSOUNDBUFFER* Buffer, IUnknown* Outer) = 0;
  virtual HRESULT SetCooperativeLevel(HWND Window, DWORD Level) = 0;
};
using LPDIRECTSOUND8 = IDirectSound8*;

// Called once per device; returning FALSE ends the enumeration. Guid is
// null for the primary device and valid only during the call.
using LPDSENUMCALLBACKA = BOOL (*)(LPGUID Guid, LPCSTR Description, LPCSTR Module, LPVOID Context);

HRESULT DirectSoundEnumerateA(LPDSENUMCALLBACKA Callback, LPVOID Context);
// Guid null opens the primary device. Outer must be null.
HRESULT DirectSoundCreate8(LPCGUID Guid, LPDIRECTSOUND8* DirectSound, IUnknown* Outer);

// There are no windows here; the handle only satisfies SetCooperativeLevel.
HWND GetForegroundWindow();

}  // namespace qvwin
