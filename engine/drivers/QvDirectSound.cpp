#include "drivers/QvDirectSound.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "drivers/QvWin32Common.h"

using namespace qvwin;

namespace {

BOOL EnumCallback(LPGUID Guid, LPCSTR Description, LPCSTR Module, LPVOID Context) {
  auto* Driver = static_cast<TQvDirectSoundDriver*>(Context);
  try {
    auto Record = std::make_unique<TQvDirectSoundDevice>();
    if (Guid) Record->Guid = *Guid;
    Record->Description = Description ? Description : "";
    Record->Module = Module ? Module : "";
    Driver->DeviceList.push_back(std::move(Record));
  } catch (const std::bad_alloc&) {
    return FALSE;
  }
  return TRUE;
}

std::unique_ptr<TQvDriver> CreateDirectSoundDriver() { return std::make_unique<TQvDirectSoundDriver>(); }

void RegisterDirectSound() {
  if (RegistrationServer) RegistrationServer->RegisterClass(&TQvDirectSoundDriver::ClassInfo, &CreateDirectSoundDriver);
}

// Frames / 4, rounded to nearest with ties to even.
uint32_t QuarterRounded(uint32_t Frames) {
  uint32_t Q = Frames / 4;
  const uint32_t R = Frames % 4;
  if (R > 2 || (R == 2 && (Q & 1))) ++Q;
  return Q;
}

}  // namespace

const TCrUnit QvDirectSoundUnit{"QvDirectSound", &RegisterDirectSound, nullptr};

TQvDirectSoundDriver::TQvDirectSoundDriver() {
  Priority = 50;
  DirectSoundEnumerateA(&EnumCallback, this);
}

void TQvDirectSoundDriver::EnumDevices(TQvEnumDevicesCallback Callback) {
  for (size_t i = 0; i < DeviceList.size(); ++i) {
    const TQvDirectSoundDevice& Record = *DeviceList[i];
    TQvAudioDevice Device;
    Device.Name = Record.Description.substr(0, 255);
    Device.Id = static_cast<int32_t>(i);
    Device.Priority = Record.Guid ? 0 : 1;
    Device.Reserved = 0;
    Callback(Device);
  }
}

IDirectSound8* TQvDirectSoundDriver::DeviceObject(int32_t Id) {
  if (Id < 0 || static_cast<size_t>(Id) >= DeviceList.size()) return nullptr;
  TQvDirectSoundDevice& Record = *DeviceList[Id];
  if (!Record.Device) {
    if (SUCCEEDED(DirectSoundCreate8(Record.Guid ? &*Record.Guid : nullptr, Record.Device.Receive(), nullptr)))
      Record.Device->SetCooperativeLevel(GetForegroundWindow(), DSSCL_PRIORITY);
  }
  return Record.Device.Get();
}

std::unique_ptr<TQvStreamDriver> TQvDirectSoundDriver::CreateStreamDriver(int32_t DeviceId,
                                                                          TQvAudioParametersEx Parameters) {
  IDirectSound8* Device = DeviceObject(DeviceId);
  if (!Device) return nullptr;
  try {
    return std::make_unique<TQvDirectSoundStreamDriver>(Device, MakeWaveFormat(Parameters));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

TQvDirectSoundStreamDriver::TQvDirectSoundStreamDriver(IDirectSound8* D, const WAVEFORMATEXTENSIBLE& F)
    : WaveFormat(F), BufferDesc{} {
  D->AddRef();
  Device = TComRef<IDirectSound8>(D);
  Latency = 100;
  FrameSize = uint32_t(F.Format.wBitsPerSample) * F.Format.nChannels / 8;
  BufferDesc.dwSize = sizeof(DSBUFFERDESC);
  BufferDesc.dwFlags = DSBCAPS_GETCURRENTPOSITION2 | DSBCAPS_GLOBALFOCUS;
  BufferDesc.lpwfxFormat = &WaveFormat.Format;
  SizeBuffer(Latency);
  Parameters.Frequency = F.Format.nSamplesPerSec;
  Parameters.Channels = F.Format.nChannels;
  Parameters.Reserved = 0;
  Parameters.BitDepth = F.Format.wBitsPerSample;
}

TQvDirectSoundStreamDriver::~TQvDirectSoundStreamDriver() {
  std::lock_guard<TMutex> Guard(Lock);
  Buffer.Reset();
  Device.Reset();
}

void TQvDirectSoundStreamDriver::SizeBuffer(uint32_t Milliseconds) {
  const uint64_t Rate = WaveFormat.Format.nSamplesPerSec;
  const auto BufferFrames = static_cast<uint32_t>((Rate * Milliseconds + 500) / 1000);  // halves rounded up
  BufferDesc.dwBufferBytes = FrameSize * BufferFrames;
  MinChunk = QuarterRounded(BufferFrames) * FrameSize;
  Latency = Milliseconds;
}

bool TQvDirectSoundStreamDriver::Open() {
  std::lock_guard<TMutex> Guard(Lock);
  if (Buffer) return false;
  SizeBuffer(std::max<uint32_t>(100, RequestedLatency));
  if (FAILED(Device->CreateSoundBuffer(&BufferDesc, Buffer.Receive(), nullptr))) return false;
  DriverState = stOpened;
  return true;
}

void TQvDirectSoundStreamDriver::Play() {
  std::lock_guard<TMutex> Guard(Lock);
  if (DriverState < stOpened) return;
  if (!Buffer) {
    Open();
    if (!Buffer) return;
  }
  // A buffer whose device is away cannot play now; the stream is playing
  // all the same, and Idle restores and starts the buffer once the device
  // is back (otherwise a stream paused while the device went would never
  // play again).
  const HRESULT R = Buffer->Play(0, 0, DSBPLAY_LOOPING);
  if (FAILED(R) && R != DSERR_BUFFERLOST) return;
  if (DriverState == stOpened) {  // a fresh start, not a resume
    DWORD PlayCursor = 0;
    Buffer->GetCurrentPosition(&PlayCursor, nullptr);
    WritePosition = PlayCursor;
  }
  DriverState = stPlaying;
}

void TQvDirectSoundStreamDriver::Pause() {
  std::lock_guard<TMutex> Guard(Lock);
  if (DriverState != stPlaying || !Buffer) return;
  Buffer->Stop();
  DriverState = stPaused;
}

void TQvDirectSoundStreamDriver::Stop() {
  std::lock_guard<TMutex> Guard(Lock);
  if (DriverState < stOpened || !Buffer) return;
  WritePosition = 0;
  Buffer->SetCurrentPosition(0);
  Buffer->Stop();
  Buffer.Reset();  // the next Play creates a fresh buffer
  DriverState = stOpened;
}

// A block is written once more than a chunk is free, by a thread that
// looks every quarter of the buffer: on average a chunk and a half is free
// when it goes in, and the rest of the buffer plays before it. Beyond the
// buffer the device holds the part behind its write cursor, and its sound
// server about as much again.
int64_t TQvDirectSoundStreamDriver::OutputLatencyUs() {
  std::lock_guard<TMutex> Guard(Lock);
  if (!Buffer || FrameSize == 0) return 0;
  const uint32_t Size = BufferDesc.dwBufferBytes;
  DWORD Play = 0, Write = 0;
  Buffer->GetCurrentPosition(&Play, &Write);
  const uint64_t Lead = (Write - Play + Size) % Size;
  const uint64_t Bytes = Size - MinChunk * 3 / 2 + 2 * Lead;
  return static_cast<int64_t>(Bytes / FrameSize * 1000000 / WaveFormat.Format.nSamplesPerSec);
}

void TQvDirectSoundStreamDriver::Close() {
  std::lock_guard<TMutex> Guard(Lock);
  if (DriverState == stOpened && Buffer) Stop();
}

// Idling thread: allocates only when the chunked amount changes; blocks
// only on Lock.
bool TQvDirectSoundStreamDriver::Idle(TQvReadCallback Callback) {
  std::lock_guard<TMutex> Guard(Lock);
  // A buffer is only created from a format the device accepted, so it holds
  // at least four whole frames; MinChunk is 0 only for formats no device takes.
  if (!Buffer || MinChunk == 0) return false;
  const uint32_t Size = BufferDesc.dwBufferBytes;

  // A lost buffer is restored before the source is asked: what the source
  // delivers for a buffer that cannot take it would be gone for good, and a
  // device that stays away would have the source run far ahead of time. It
  // is restored whether or not its cursor moved, since a paused buffer's
  // does not; a paused stream's buffer stays lost until it plays again.
  DWORD Status = 0;
  if (SUCCEEDED(Buffer->GetStatus(&Status)) && (Status & DSBSTATUS_BUFFERLOST)) {
    if (DriverState != stPlaying) return false;
    if (FAILED(Buffer->Restore()) || FAILED(Buffer->Play(0, 0, DSBPLAY_LOOPING))) return false;
  }

  DWORD PlayCursor = 0;
  Buffer->GetCurrentPosition(&PlayCursor, nullptr);
  uint32_t Free = (PlayCursor - WritePosition + Size) % Size;
  if (Free <= MinChunk) return false;
  Free -= Free % MinChunk;

  if (TempSize != Free || TempBuffer.size() != Free) {
    try {
      TempBuffer.resize(Free);
    } catch (const std::bad_alloc&) {
      TempBuffer.clear();
      TempSize = 0;
      return false;
    }
    TempSize = Free;
  }

  uint32_t N = Callback(TempBuffer.data(), Free, SyncData);
  // A source that claims more than it had room for must not make the copy
  // read past the staging area.
  if (N > Free) N = Free;

  LPVOID Region1 = nullptr, Region2 = nullptr;
  DWORD Length1 = 0, Length2 = 0;
  HRESULT R = Buffer->Lock(WritePosition, N, &Region1, &Length1, &Region2, &Length2, 0);
  if (R == DSERR_BUFFERLOST) {
    if (SUCCEEDED(Buffer->Restore()) && SUCCEEDED(Buffer->Play(0, 0, DSBPLAY_LOOPING)))
      R = Buffer->Lock(WritePosition, N, &Region1, &Length1, &Region2, &Length2, 0);
  }
  bool Delivered = false;
  if (SUCCEEDED(R)) {
    struct TUnlock {
      IDirectSoundBuffer* B;
      LPVOID P1, P2;
      DWORD N1, N2;
      ~TUnlock() { B->Unlock(P1, N1, P2, N2); }
    } Unlock{Buffer.Get(), Region1, Region2, Length1, Length2};
    if (Length1) std::memcpy(Region1, TempBuffer.data(), Length1);
    if (Length2) std::memcpy(Region2, TempBuffer.data() + Length1, Length2);
    Delivered = true;
  } else {
    Length1 = Length2 = 0;
  }
  WritePosition = (WritePosition + Length1 + Length2) % Size;
  return Delivered;
}
