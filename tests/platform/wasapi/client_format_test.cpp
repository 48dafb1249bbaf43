// The audio client of the endpoint interfaces takes a stream format exactly
// as given or refuses it, on the hand-driven test endpoint.
#include <gtest/gtest.h>

#include <memory>

#include "../WaveFormats.h"
#include "platform/wasapi/WASAPI.h"
#include "testing/TestEndpoint.h"

using namespace qvwin;

namespace {

// Lets a unique_ptr own a COM-style reference: letting go of the pointer calls Release instead of
// delete. unique_ptr skips its deleter for null, so P is never null here.
struct TReleaser {
  void operator()(IUnknown* P) const { P->Release(); }
};
template <class T>
using TRef = std::unique_ptr<T, TReleaser>;

// Initialises a fresh client of the default endpoint with F.
HRESULT Initialize(const WAVEFORMATEXTENSIBLE& F) {
  CoInitialize(nullptr);
  IMMDeviceEnumerator* E = nullptr;
  IMMDevice* D = nullptr;
  IAudioClient* C = nullptr;
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): interfaces come back through untyped out-parameters
  EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                             reinterpret_cast<void**>(&E)),
            S_OK);
  // Each reference gets its owner right after the call that returned it. They are released in
  // reverse order on return: client, device, then enumerator.
  const TRef<IMMDeviceEnumerator> Enumerator(E);
  EXPECT_EQ(E->GetDefaultAudioEndpoint(eRender, eConsole, &D), S_OK);
  const TRef<IMMDevice> Device(D);
  EXPECT_EQ(D->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&C)), S_OK);
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
  const TRef<IAudioClient> Client(C);
  // The result is taken before the owners release their references, so the caller looks at the
  // endpoint when this client is already gone. Only the address of the leading WAVEFORMATEX is
  // passed; cbSize tells how many extension bytes follow it.
  return C->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, 0, 0, 0, &F.Format, nullptr);
}

TEST(AudioClientFormat, TakesTheFormatsItPlaysAndRefusesTheRest) {
  WAVEFORMATEXTENSIBLE LongExt = Extensible(6, 16, KSDATAFORMAT_SUBTYPE_PCM, 48000);
  LongExt.Format.cbSize = 30;  // more than the extension: the stream keeps the 22 bytes it knows
  WAVEFORMATEXTENSIBLE ShortExt = Extensible(6, 16, KSDATAFORMAT_SUBTYPE_PCM, 48000);
  // One byte short of the 22 that the extension takes, so the mask and subformat cannot be relied
  // on although the tag announces them.
  ShortExt.Format.cbSize = 21;
  WAVEFORMATEXTENSIBLE Padded = Extensible(2, 32, KSDATAFORMAT_SUBTYPE_PCM, 48000);
  // 24 valid bits in a 32-bit container; the two sizes are equal in a format without padding.
  Padded.Samples.wValidBitsPerSample = 24;
  WAVEFORMATEXTENSIBLE ByteRate = Pcm(2, 16);
  ByteRate.Format.nAvgBytesPerSec += 1;
  WAVEFORMATEXTENSIBLE Misaligned = Pcm(2, 16);
  // Two 16-bit channels make 4 bytes a frame, not 2. The byte rate below is set to agree with the
  // wrong value (44100 * 2 = 88200), so that the block align itself has to be the reason for
  // refusal.
  Misaligned.Format.nBlockAlign = 2;
  Misaligned.Format.nAvgBytesPerSec = 44100 * 2;
  // StoredCbSize also picks the checks below: 0 for a plain format, 22 for an extensible one;
  // refused rows don't use it. Limits are tried from both sides: 8 and 9 channels, rates 1000000
  // and 1000001.
  const struct {
    const char* What;
    WAVEFORMATEXTENSIBLE F;
    HRESULT Expect;
    WORD StoredCbSize;
  } Cases[] = {
      {"8-bit mono", Pcm(1, 8, 8000), S_OK, 0},
      {"32-bit float", Pcm(2, 32, 96000, WAVE_FORMAT_IEEE_FLOAT), S_OK, 0},
      {"6 channels extensible", Extensible(6, 16, KSDATAFORMAT_SUBTYPE_PCM, 48000), S_OK, 22},
      {"extension longer than known", LongExt, S_OK, 22},
      {"8 channels float", Extensible(8, 32, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 48000), S_OK, 22},
      {"highest rate", Pcm(1, 16, 1000000), S_OK, 0},
      {"24-bit", Pcm(2, 24), AUDCLNT_E_UNSUPPORTED_FORMAT, 0},
      {"16-bit float", Pcm(2, 16, 44100, WAVE_FORMAT_IEEE_FLOAT), AUDCLNT_E_UNSUPPORTED_FORMAT, 0},
      {"unknown tag", Pcm(2, 16, 44100, 0x55), AUDCLNT_E_UNSUPPORTED_FORMAT, 0},
      {"9 channels", Pcm(9, 16), AUDCLNT_E_UNSUPPORTED_FORMAT, 0},
      {"rate 0", Pcm(2, 16, 0), AUDCLNT_E_UNSUPPORTED_FORMAT, 0},
      {"rate past the highest", Pcm(1, 16, 1000001), AUDCLNT_E_UNSUPPORTED_FORMAT, 0},
      {"byte rate off", ByteRate, AUDCLNT_E_UNSUPPORTED_FORMAT, 0},
      {"block align off", Misaligned, AUDCLNT_E_UNSUPPORTED_FORMAT, 0},
      {"extensible without its fields", ShortExt, AUDCLNT_E_UNSUPPORTED_FORMAT, 0},
      {"padded container", Padded, AUDCLNT_E_UNSUPPORTED_FORMAT, 0},
      {"unknown subformat", Extensible(6, 16, GUID{7, 0, 0x10, {}}, 48000), AUDCLNT_E_UNSUPPORTED_FORMAT, 0},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    // A new endpoint for each row, so that Initialized and Format cannot show what an earlier row
    // left.
    TTestEndpoint Endpoint;
    EXPECT_EQ(Initialize(C.F), C.Expect);
    EXPECT_EQ(Endpoint.Initialized(), C.Expect == S_OK);
    if (C.Expect == S_OK) {
      const WAVEFORMATEXTENSIBLE Stored = Endpoint.Format();
      EXPECT_EQ(Stored.Format.cbSize, C.StoredCbSize);
      EXPECT_EQ(Stored.Format.nChannels, C.F.Format.nChannels);
      // A plain format has no mask or subformat, so the endpoint must report both as zero.
      if (C.StoredCbSize == 0) {
        EXPECT_EQ(Stored.dwChannelMask, 0u);
        EXPECT_TRUE(Stored.SubFormat == GUID{});
      } else {
        EXPECT_EQ(Stored.dwChannelMask, C.F.dwChannelMask);
        EXPECT_TRUE(Stored.SubFormat == C.F.SubFormat);
      }
    }
    // Holds for refused formats too: a failed Initialize must not leave a reference behind.
    EXPECT_EQ(Endpoint.LiveObjects(), 0);
  }
}

}  // namespace
