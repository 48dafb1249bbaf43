#pragma once
// COM and the audio endpoint interfaces the bridge library was written
// against: reference-counted interfaces, the device enumerator, the default
// render endpoint, its audio client and render client.
//
// Behaviour is that of an exclusive-mode stream: Initialize takes the format
// exactly as given (or fails with AUDCLNT_E_UNSUPPORTED_FORMAT), the client
// owns a buffer of the requested duration, GetCurrentPadding counts the
// frames queued in it and falls as the device consumes them. Behind it is
// one SDL audio device per initialised client, opened in the stream's format
// and pulled by SDL's callback in periods of at most half the buffer (the
// largest power of two that fits, 64 to 4096 frames), with the sound server asked
// to hold two periods, while the padding falls at the stream's rate in
// between; or, while an endpoint provider is installed (below), whatever
// that provider makes of it.
#include <cstdint>
#include <memory>

#include "platform/MMReg.h"
#include "platform/SysApi.h"
#include "platform/Unknwn.h"

namespace qvwin {

using UINT32 = uint32_t;
using REFERENCE_TIME = int64_t;  // 100 ns units
using REFIID = const GUID&;
using REFCLSID = const GUID&;

constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
// HRESULT_FROM_WIN32(ERROR_NOT_FOUND): no endpoint of the asked kind exists.
constexpr HRESULT E_NOTFOUND = static_cast<HRESULT>(0x80070490u);

constexpr HRESULT AUDCLNT_E_NOT_INITIALIZED = static_cast<HRESULT>(0x88890001u);
constexpr HRESULT AUDCLNT_E_ALREADY_INITIALIZED = static_cast<HRESULT>(0x88890002u);
constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = static_cast<HRESULT>(0x88890004u);
constexpr HRESULT AUDCLNT_E_NOT_STOPPED = static_cast<HRESULT>(0x88890005u);
constexpr HRESULT AUDCLNT_E_BUFFER_TOO_LARGE = static_cast<HRESULT>(0x88890006u);
constexpr HRESULT AUDCLNT_E_OUT_OF_ORDER = static_cast<HRESULT>(0x88890007u);
constexpr HRESULT AUDCLNT_E_UNSUPPORTED_FORMAT = static_cast<HRESULT>(0x88890008u);
constexpr HRESULT AUDCLNT_E_INVALID_SIZE = static_cast<HRESULT>(0x88890009u);
constexpr HRESULT AUDCLNT_E_ENDPOINT_CREATE_FAILED = static_cast<HRESULT>(0x8889000Fu);
constexpr HRESULT AUDCLNT_E_SERVICE_NOT_RUNNING = static_cast<HRESULT>(0x88890010u);
constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED = static_cast<HRESULT>(0x88890014u);
constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_SET = static_cast<HRESULT>(0x88890015u);
constexpr HRESULT AUDCLNT_E_BUFFER_SIZE_ERROR = static_cast<HRESULT>(0x88890016u);

// Initialize flag: the client signals an event (SetEventHandle) each time
// the device has taken frames, so the feeding thread waits for that instead
// of a timer.
constexpr DWORD AUDCLNT_STREAMFLAGS_EVENTCALLBACK = 0x00040000;

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// ReleaseBuffer flag: treat the released frames as silence whatever they hold.
constexpr DWORD AUDCLNT_BUFFERFLAGS_SILENT = 0x2;

// BCDE0395-E52F-467C-8E3D-C4579291692E
constexpr GUID CLSID_MMDeviceEnumerator = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
// A95664D2-9614-4F35-A746-DE8DB63617E6
constexpr GUID IID_IMMDeviceEnumerator = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
// D666063F-1587-4E43-81F1-B948E807363F
constexpr GUID IID_IMMDevice = {0xD666063F, 0x1587, 0x4E43, {0x81, 0xF1, 0xB9, 0x48, 0xE8, 0x07, 0x36, 0x3F}};
// 1CB9AD4C-DBFA-4C32-B178-C2F568A703B2
constexpr GUID IID_IAudioClient = {0x1CB9AD4C, 0xDBFA, 0x4C32, {0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2}};
// F294ACFC-3146-4483-A7BF-ADDCA7C260E2
constexpr GUID IID_IAudioRenderClient = {0xF294ACFC, 0x3146, 0x4483, {0xA7, 0xBF, 0xAD, 0xDC, 0xA7, 0xC2, 0x60, 0xE2}};

enum EDataFlow { eRender = 0, eCapture = 1, eAll = 2 };
enum ERole { eConsole = 0, eMultimedia = 1, eCommunications = 2 };
enum AUDCLNT_SHAREMODE { AUDCLNT_SHAREMODE_SHARED = 0, AUDCLNT_SHAREMODE_EXCLUSIVE = 1 };

// Every interface is reference-counted (platform/Unknwn.h): whoever
// receives one through an out-parameter owns one reference and gives it
// back with Release; an object keeps the objects it came from alive.

struct IAudioRenderClient : IUnknown {
  // A contiguous block of Frames frames at the write end of the buffer;
  // AUDCLNT_E_BUFFER_TOO_LARGE when fewer are free, AUDCLNT_E_OUT_OF_ORDER
  // when the previous block has not been released.
  virtual HRESULT GetBuffer(UINT32 Frames, BYTE** Data) = 0;
  // Queues the first Frames frames of the block (at most those asked for).
  virtual HRESULT ReleaseBuffer(UINT32 Frames, DWORD Flags) = 0;
};

struct IAudioClient : IUnknown {
  // Format is taken unchanged or refused; BufferDuration 0 gives the
  // device's default of 10 ms, longer than 2 s is refused. Of the flags only
  // AUDCLNT_STREAMFLAGS_EVENTCALLBACK counts; Periodicity and the session are
  // accepted and not used.
  virtual HRESULT Initialize(AUDCLNT_SHAREMODE ShareMode, DWORD StreamFlags, REFERENCE_TIME BufferDuration,
                             REFERENCE_TIME Periodicity, const WAVEFORMATEX* Format, LPCGUID AudioSessionGuid) = 0;
  virtual HRESULT GetBufferSize(UINT32* Frames) = 0;
  // From a frame's release to its playing: the buffer, what the stand-in
  // queues beyond it and, over SDL, the sound server's buffering.
  virtual HRESULT GetStreamLatency(REFERENCE_TIME* Latency) = 0;
  // Frames queued and not yet consumed by the device.
  virtual HRESULT GetCurrentPadding(UINT32* Frames) = 0;
  // Only IID_IAudioRenderClient.
  virtual HRESULT GetService(REFIID Iid, void** Service) = 0;
  // The event signalled at every period of a started stream (and at
  // Stop); AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED for a client initialised
  // without AUDCLNT_STREAMFLAGS_EVENTCALLBACK. The caller keeps it open
  // while the client lives.
  virtual HRESULT SetEventHandle(HANDLE Event) = 0;
  // AUDCLNT_E_NOT_STOPPED when running, AUDCLNT_E_EVENTHANDLE_NOT_SET for an
  // event-driven client without its event.
  virtual HRESULT Start() = 0;
  virtual HRESULT Stop() = 0;  // S_FALSE when already stopped
  // Drops the queued frames; AUDCLNT_E_NOT_STOPPED while running.
  virtual HRESULT Reset() = 0;
};

struct IMMDevice : IUnknown {
  // Only IID_IAudioClient; ActivationParams is ignored.
  virtual HRESULT Activate(REFIID Iid, DWORD ClsContext, void* ActivationParams, void** Interface) = 0;
};

struct IMMDeviceEnumerator : IUnknown {
  // E_NOTFOUND when there is no render endpoint, AUDCLNT_E_SERVICE_NOT_RUNNING
  // when SDL's audio cannot start (no sound system yet); each call looks
  // anew. Only eRender is served.
  virtual HRESULT GetDefaultAudioEndpoint(EDataFlow DataFlow, ERole Role, IMMDevice** Endpoint) = 0;
};

// Per-thread initialisation count: S_OK for the first call on a thread,
// S_FALSE for further ones. The reserved argument must be null.
HRESULT CoInitialize(LPVOID Reserved);
void CoUninitialize();
// Only CLSID_MMDeviceEnumerator is registered. Needs CoInitialize on the
// calling thread. The enumerator is made whether or not a sound system is
// running: that shows when it looks for the endpoint.
HRESULT CoCreateInstance(REFCLSID Clsid, IUnknown* Outer, DWORD ClsContext, REFIID Iid, LPVOID* Object);

// ---- Endpoints other than SDL's ----
//
// While an endpoint provider is installed, the enumerators created from then
// on, and every object obtained through them, belong to it instead of SDL
// (and need no SDL): the provider says whether there is a default render
// endpoint, hears of every object made and freed on it, and is handed each
// stream initialised on it, whose frames nothing but the provider consumes.
// This serves exact tests of code that drives these interfaces.

// The consuming end of a stream initialised on a provider's endpoint.
class TEndpointStream {
public:
  virtual ~TEndpointStream() = default;
  // The format as Initialize took it (40 bytes; the extension stays zero
  // when the format had none) and the buffer size the client reports.
  virtual WAVEFORMATEXTENSIBLE StreamFormat() const = 0;
  virtual UINT32 BufferSize() const = 0;
  // Between Start and Stop.
  virtual bool Running() const = 0;
  // Frames queued and not yet pulled.
  virtual UINT32 QueuedFrames() const = 0;
  // Plays up to Frames queued frames into Target (room for Frames frames)
  // provided the stream is started; returns the frames taken. Any thread,
  // but one at a time.
  virtual UINT32 Pull(BYTE* Target, UINT32 Frames) = 0;
};

class TEndpointProvider {
public:
  virtual ~TEndpointProvider() = default;
  // False when there is no default render endpoint: GetDefaultAudioEndpoint
  // then fails with E_NOTFOUND, and the clients made on it before report
  // AUDCLNT_E_DEVICE_INVALIDATED from then on. Any thread.
  virtual bool EndpointPresent() = 0;
  // +1 when an enumerator, endpoint, client or render client was made on
  // this provider, -1 when one was freed. Any thread.
  virtual void ObjectsChanged(int Delta) = 0;
  // A client was initialised; its stream is the provider's to pull.
  virtual void StreamInitialized(std::shared_ptr<TEndpointStream> Stream) = 0;
};

// Installs Provider for the enumerators created from now on, in place of any
// installed one; objects made before keep the provider they were made on
// (each holds a reference to it). Null removes the installed provider.
void InstallEndpointProvider(std::shared_ptr<TEndpointProvider> Provider);
// Removes Provider when it is the installed one, else does nothing.
void RemoveEndpointProvider(const TEndpointProvider* Provider);

}  // namespace qvwin
