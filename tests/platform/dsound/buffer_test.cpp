// The DirectSound layer's secondary buffer, on the hand-driven test device:
// format checks, the looping ring, Lock/Unlock regions, the play cursor and
// lost buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "../WaveFormats.h"
#include "testing/DSoundTest.h"

using namespace qvwin;

namespace {

// The descriptor keeps a pointer into F rather than a copy, so F must stay alive until
// CreateSoundBuffer has been called with it.
DSBUFFERDESC Desc(WAVEFORMATEXTENSIBLE& F, DWORD Bytes) {
  DSBUFFERDESC D{};
  D.dwSize = sizeof(DSBUFFERDESC);
  D.dwFlags = DSBCAPS_GETCURRENTPOSITION2 | DSBCAPS_GLOBALFOCUS;
  D.dwBufferBytes = Bytes;
  D.lpwfxFormat = &F.Format;
  return D;
}

// Each test gets its own device. Make stores the reference it receives in Buffer, which TearDown
// releases before the device, so a test calls Make at most once; the TDSTestBuffer it returns is
// borrowed and must not be released.
class BufferTest : public ::testing::Test {
protected:
  void SetUp() override { Device = TDSTestDevice::Create(); }
  void TearDown() override {
    if (Buffer) Buffer->Release();
    Device->Release();
  }
  // A 16-bit stereo buffer of Bytes bytes.
  TDSTestBuffer* Make(DWORD Bytes = 400) {
    Format = Pcm(2, 16);
    DSBUFFERDESC D = Desc(Format, Bytes);
    LPDIRECTSOUNDBUFFER B = nullptr;
    EXPECT_EQ(Device->CreateSoundBuffer(&D, &B, nullptr), DS_OK);
    Buffer = B;
    return Device->LastBuffer();
  }
  // Copies Bytes into the ring at Offset, going on from the start when Lock hands back a second
  // region. A failed ASSERT here leaves only this helper, not the calling test.
  void Write(TDSTestBuffer* B, DWORD Offset, const std::vector<BYTE>& Bytes) {
    LPVOID P1, P2;
    DWORD N1, N2;
    ASSERT_EQ(B->Lock(Offset, static_cast<DWORD>(Bytes.size()), &P1, &N1, &P2, &N2, 0), DS_OK);
    std::memcpy(P1, Bytes.data(), N1);
    if (N2) std::memcpy(P2, Bytes.data() + N1, N2);
    ASSERT_EQ(B->Unlock(P1, N1, P2, N2), DS_OK);
  }

  TDSTestDevice* Device = nullptr;
  IDirectSoundBuffer* Buffer = nullptr;
  WAVEFORMATEXTENSIBLE Format{};
};

TEST_F(BufferTest, AcceptsOnlyFormatsItCanPlay) {
  struct Case {
    const char* What;
    WAVEFORMATEXTENSIBLE F;
    DWORD Bytes;
    DWORD Flags;
    HRESULT Expect;
  };
  WAVEFORMATEXTENSIBLE Misaligned = Pcm(2, 16);
  // Two 16-bit channels make a frame of 4 bytes, so 3 contradicts the other fields.
  Misaligned.Format.nBlockAlign = 3;
  WAVEFORMATEXTENSIBLE ShortExt = Extensible(6, 16, KSDATAFORMAT_SUBTYPE_PCM);
  ShortExt.Format.cbSize = 0;
  WAVEFORMATEXTENSIBLE Padded = Extensible(6, 32, KSDATAFORMAT_SUBTYPE_PCM);
  Padded.Samples.wValidBitsPerSample = 24;
  // Sizes such as the 360 bytes for 9 channels (20 frames of 18) are whole frames, so the format
  // alone is at fault. The partial frame case is the reverse: a good format with 402 bytes, which
  // is 100.5 frames of 4.
  const Case Cases[] = {
      {"16-bit stereo", Pcm(2, 16), 17640, 0, DS_OK},
      {"8-bit mono", Pcm(1, 8), 4410, 0, DS_OK},
      {"32-bit float", Pcm(2, 32, 44100, WAVE_FORMAT_IEEE_FLOAT), 35280, 0, DS_OK},
      {"6 channels extensible", Extensible(6, 16, KSDATAFORMAT_SUBTYPE_PCM), 52920, 0, DS_OK},
      {"6 channels float", Extensible(6, 32, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT), 105840, 0, DS_OK},
      {"24-bit", Pcm(2, 24), 600, 0, DSERR_BADFORMAT},
      {"16-bit float", Pcm(2, 16, 44100, WAVE_FORMAT_IEEE_FLOAT), 400, 0, DSERR_BADFORMAT},
      {"unknown tag", Pcm(2, 16, 44100, 0x55), 400, 0, DSERR_BADFORMAT},
      {"no channels", Pcm(0, 16), 400, 0, DSERR_BADFORMAT},
      {"9 channels", Pcm(9, 16), 360, 0, DSERR_BADFORMAT},
      {"rate 0", Pcm(2, 16, 0), 400, 0, DSERR_BADFORMAT},
      {"block align off", Misaligned, 400, 0, DSERR_BADFORMAT},
      {"extensible without its fields", ShortExt, 1200, 0, DSERR_BADFORMAT},
      {"padded container", Padded, 2400, 0, DSERR_BADFORMAT},
      {"unknown subformat", Extensible(6, 16, GUID{7, 0, 0x10, {}}), 1200, 0, DSERR_BADFORMAT},
      {"partial frame", Pcm(2, 16), 402, 0, DSERR_INVALIDPARAM},
      {"too small", Pcm(1, 8), 3, 0, DSERR_INVALIDPARAM},
      {"primary buffer", Pcm(2, 16), 400, DSBCAPS_PRIMARYBUFFER, DSERR_UNSUPPORTED},
  };
  for (const Case& C : Cases) {
    WAVEFORMATEXTENSIBLE F = C.F;
    DSBUFFERDESC D = Desc(F, C.Bytes);
    D.dwFlags |= C.Flags;
    LPDIRECTSOUNDBUFFER B = nullptr;
    EXPECT_EQ(Device->CreateSoundBuffer(&D, &B, nullptr), C.Expect) << C.What;
    EXPECT_EQ(B != nullptr, C.Expect == DS_OK) << C.What;
    if (B) B->Release();
  }

  WAVEFORMATEXTENSIBLE F = Pcm(2, 16);
  DSBUFFERDESC D = Desc(F, 400);
  LPDIRECTSOUNDBUFFER B = nullptr;
  D.dwSize = 36;
  EXPECT_EQ(Device->CreateSoundBuffer(&D, &B, nullptr), DSERR_INVALIDPARAM);
  // Rebuilt so that the bad dwSize set above cannot hide the check for a missing format.
  D = Desc(F, 400);
  D.lpwfxFormat = nullptr;
  EXPECT_EQ(Device->CreateSoundBuffer(&D, &B, nullptr), DSERR_INVALIDPARAM);
  EXPECT_EQ(Device->CreateSoundBuffer(nullptr, &B, nullptr), DSERR_INVALIDPARAM);
  EXPECT_EQ(B, nullptr);
}

TEST_F(BufferTest, StartsSilentInItsOwnEncoding) {
  for (WORD Bits : {8, 16}) {
    WAVEFORMATEXTENSIBLE F = Pcm(1, Bits);
    DSBUFFERDESC D = Desc(F, 400);
    LPDIRECTSOUNDBUFFER B = nullptr;
    ASSERT_EQ(Device->CreateSoundBuffer(&D, &B, nullptr), DS_OK);
    // 8-bit PCM is unsigned with its midpoint at 0x80, while 16-bit samples are signed and silent
    // at 0; zeros in an 8-bit buffer would be full negative swing.
    const std::vector<BYTE> Expect(400, Bits == 8 ? 0x80 : 0x00);
    EXPECT_EQ(Device->LastBuffer()->Contents(), Expect) << Bits;
    B->Release();
  }
}

TEST_F(BufferTest, LockSplitsARangeThatWrapsAndUnlockCommitsIt) {
  TDSTestBuffer* B = Make(400);
  LPVOID P1, P2;
  DWORD N1, N2;
  // 392 + 20 runs 12 bytes past 400: the first region holds the last 8 bytes and the second starts
  // again at offset 0.
  ASSERT_EQ(B->Lock(392, 20, &P1, &N1, &P2, &N2, 0), DS_OK);
  EXPECT_EQ(N1, 8u);
  EXPECT_EQ(N2, 12u);
  std::memset(P1, 0x11, N1);
  std::memset(P2, 0x22, N2);
  ASSERT_EQ(B->Unlock(P1, N1, P2, N2), DS_OK);
  const std::vector<BYTE> C = B->Contents();
  for (int i = 0; i < 400; ++i) {
    const BYTE Expect = i >= 392 ? 0x11 : i < 12 ? 0x22 : 0x00;
    ASSERT_EQ(C[i], Expect) << i;
  }

  // A range inside the buffer is one region.
  ASSERT_EQ(B->Lock(100, 40, &P1, &N1, &P2, &N2, 0), DS_OK);
  EXPECT_EQ(N1, 40u);
  EXPECT_EQ(N2, 0u);
  EXPECT_EQ(P2, nullptr);
  // Committing fewer bytes than locked leaves the rest as it was.
  std::memset(P1, 0x33, N1);
  // All 40 bytes of the region were overwritten, but only offsets 100 to 109 are committed, so
  // Contents() still shows 0 at 110.
  ASSERT_EQ(B->Unlock(P1, 10, nullptr, 0), DS_OK);
  const std::vector<BYTE> After = B->Contents();
  EXPECT_EQ(After[109], 0x33);
  EXPECT_EQ(After[110], 0x00);
}

TEST_F(BufferTest, LockAndUnlockRejectBadRanges) {
  TDSTestBuffer* B = Make(400);
  LPVOID P1, P2;
  DWORD N1, N2;
  // Offset 400 is one past the last byte, a length of 0 needs DSBLOCK_ENTIREBUFFER, and 404 is
  // longer than the ring. A refusal also leaves both sizes at 0.
  EXPECT_EQ(B->Lock(400, 4, &P1, &N1, &P2, &N2, 0), DSERR_INVALIDPARAM);
  EXPECT_EQ(B->Lock(0, 0, &P1, &N1, &P2, &N2, 0), DSERR_INVALIDPARAM);
  EXPECT_EQ(B->Lock(0, 404, &P1, &N1, &P2, &N2, 0), DSERR_INVALIDPARAM);
  EXPECT_EQ(N1, 0u);
  EXPECT_EQ(N2, 0u);
  BYTE Foreign[8];
  EXPECT_EQ(B->Unlock(Foreign, 8, nullptr, 0), DSERR_INVALIDPARAM);
  ASSERT_EQ(B->Lock(396, 8, &P1, &N1, &P2, &N2, 0), DS_OK);
  // The lock at 396 gives N1 = 4, so 5 bytes would leave the buffer. The refusal does not end the
  // lock, as the correct Unlock after it still succeeds.
  EXPECT_EQ(B->Unlock(P1, N1 + 1, P2, N2), DSERR_INVALIDPARAM);  // runs past the end
  EXPECT_EQ(B->Unlock(P1, N1, P2, N2), DS_OK);
  // The whole buffer at once.
  ASSERT_EQ(B->Lock(123, 0, &P1, &N1, &P2, &N2, DSBLOCK_ENTIREBUFFER), DS_OK);
  // Only the sum is checked, so the test does not depend on where the regions are split.
  EXPECT_EQ(N1 + N2, 400u);
}

TEST_F(BufferTest, CursorMovesOnlyWhilePlayingAndLoops) {
  TDSTestBuffer* B = Make(400);
  std::vector<BYTE> Ramp(400);
  std::iota(Ramp.begin(), Ramp.end(), BYTE{0});
  Write(B, 0, Ramp);

  EXPECT_EQ(B->Advance(40), 0u);  // stopped: nothing plays
  EXPECT_EQ(B->PlayCursor(), 0u);

  ASSERT_EQ(B->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  EXPECT_EQ(B->Advance(360), 360u);
  DWORD Play = 0, WriteCursor = 0;
  ASSERT_EQ(B->GetCurrentPosition(&Play, &WriteCursor), DS_OK);
  EXPECT_EQ(Play, 360u);
  // 360 + 80 is 440, which wraps to 40 in a ring of 400.
  EXPECT_EQ(B->Advance(80), 80u);  // round the end
  EXPECT_EQ(B->PlayCursor(), 40u);

  ASSERT_EQ(B->Stop(), DS_OK);
  EXPECT_EQ(B->Advance(80), 0u);
  EXPECT_EQ(B->PlayCursor(), 40u);  // a stopped buffer keeps its cursor
  // Offset 2 lies inside the first 4-byte frame and is rounded down to 0.
  ASSERT_EQ(B->SetCurrentPosition(2), DS_OK);
  EXPECT_EQ(B->PlayCursor(), 0u);  // whole frames only
  EXPECT_EQ(B->SetCurrentPosition(400), DSERR_INVALIDPARAM);

  // Played() gathers the steps of 360 and 80 bytes, 440 in all: the full ramp and its first 40
  // bytes again. Advances while stopped add nothing.
  std::vector<BYTE> Expect(Ramp.begin(), Ramp.end());
  Expect.insert(Expect.end(), Ramp.begin(), Ramp.begin() + 40);
  EXPECT_EQ(B->Played(), Expect);
}

TEST_F(BufferTest, WithoutLoopingPlaysToTheEndAndStops) {
  TDSTestBuffer* B = Make(400);
  Write(B, 0, std::vector<BYTE>(400, 0x44));
  ASSERT_EQ(B->Play(0, 0, 0), DS_OK);
  // The buffer was playing when the step began, so all 500 bytes count although only 400 hold
  // sound; the last 100 come out as silence, and the cursor goes back to 0.
  EXPECT_EQ(B->Advance(500), 500u);
  EXPECT_FALSE(B->Playing());
  EXPECT_EQ(B->PlayCursor(), 0u);
  std::vector<BYTE> Expect(400, 0x44);
  Expect.resize(500, 0x00);
  EXPECT_EQ(B->Played(), Expect);
}

TEST_F(BufferTest, LostBufferFailsUntilRestored) {
  TDSTestBuffer* B = Make(400);
  ASSERT_EQ(B->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
  B->SetLost(true);
  LPVOID P1, P2;
  DWORD N1, N2;
  EXPECT_EQ(B->Lock(0, 4, &P1, &N1, &P2, &N2, 0), DSERR_BUFFERLOST);
  EXPECT_EQ(B->Play(0, 0, DSBPLAY_LOOPING), DSERR_BUFFERLOST);
  DWORD Play = 99;
  EXPECT_EQ(B->GetCurrentPosition(&Play, nullptr), DS_OK);  // the cursor can still be read
  // A failed Restore reports the buffer as still lost, and a later attempt can succeed once the
  // cause is gone.
  B->FailRestore = true;
  EXPECT_EQ(B->Restore(), DSERR_BUFFERLOST);
  B->FailRestore = false;
  EXPECT_EQ(B->Restore(), DS_OK);
  EXPECT_FALSE(B->Playing());  // restored, but stopped until played again
  EXPECT_EQ(B->Lock(0, 4, &P1, &N1, &P2, &N2, 0), DS_OK);
  EXPECT_EQ(B->Unlock(P1, N1, P2, N2), DS_OK);
}

}  // namespace
