// Choosing a decoder with both real decoder units registered, as the
// programs start them: PCM WAV stays with the WAV decoder, everything else
// falls through to the media library.
#include <gtest/gtest.h>

#include <cmath>

#include "WavFixtures.h"
#include "decode/QvMirovex.h"
#include "decode/QvWAV.h"
#include "foundation/CrUnits.h"
#include "platform/Classes.h"

using namespace wavtest;

namespace {

class RealProbing : public ::testing::Test {
protected:
  TCrUnitSequence Units{&CrPersistentUnit, &QvWAVUnit, &QvMirovexUnit};

  // The decoder class that took the file and the samples it gave, as floats.
  struct Result {
    TCrClassRef Class = nullptr;
    TQvAudioParametersEx Format;
    std::vector<float> Samples;
  };
  Result Probe(TStream& S) {
    Result R;
    TQvStreamProtocol P(&S);
    std::unique_ptr<TQvDecoder> D = OpenDecoder(P);
    if (!D) return R;
    R.Class = D->ClassRef();
    D->GetInfo(R.Format);
    for (TQvDecodeResult Res; (Res = D->Decode()) != drEnd;) {
      if (Res != drPacket) continue;
      TQvPacket Pk;
      D->GetPacket(Pk);
      const size_t At = R.Samples.size();
      R.Samples.resize(At + Pk.Size);  // more than enough for any depth
      R.Samples.resize(At + PacketToFloats(Pk, R.Format.BitDepth, R.Samples.data() + At));
    }
    return R;
  }
};

TEST_F(RealProbing, PcmWavFromSoxStaysWithTheWavDecoder) {
  const auto Dir = TestDir();
  const auto Wav = (Dir / "tone.wav").string();
  ASSERT_EQ(RunTool("sox -n -r 44100 -c 2 -b 16 " + Wav + " synth 0.5 sine 440"), 0);
  TFileStream F(Wav, fmOpenRead | fmShareDenyWrite);
  const Result R = Probe(F);
  EXPECT_EQ(R.Class, &TQvWAVDecoder::ClassInfo);
  EXPECT_EQ(R.Samples.size(), 44100u);
}

// 24-bit integer PCM with format tag 1: the WAV decoder declines it and the
// media library delivers the right values, not noise or silence.
TEST_F(RealProbing, DeepIntegerPcmFallsThroughAndDecodesCorrectly) {
  WavLayout S;
  S.Channels = 1;
  S.Bits = 24;
  std::vector<float> Expected;
  for (int i = 0; i < 4410; ++i) {
    const auto V = static_cast<int32_t>(std::lround(std::sin(i * 0.0627) * 6000000.0));
    for (int k = 0; k < 3; ++k) S.Data.push_back(static_cast<uint8_t>(static_cast<uint32_t>(V) >> (8 * k)));
    Expected.push_back(static_cast<float>(V) / 8388608.0f);
  }
  TMemoryStream M;
  LoadInto(M, MakeWav(S));
  const Result R = Probe(M);
  EXPECT_EQ(R.Class, &TQvMirovexDecoder::ClassInfo);
  ASSERT_EQ(R.Samples.size(), Expected.size());
  for (size_t i = 0; i < Expected.size(); ++i) ASSERT_NEAR(R.Samples[i], Expected[i], 1.0 / 16384) << i;
}

TEST_F(RealProbing, FfmpegWavWithAListChunkGoesToTheMediaLibrary) {
  const auto Dir = TestDir();
  const auto Wav = (Dir / "ffmpeg.wav").string();
  ASSERT_EQ(RunTool("ffmpeg -y -f lavfi -i sine=frequency=440:duration=0.25 -ar 22050 -c:a pcm_s16le " + Wav), 0);
  TFileStream F(Wav, fmOpenRead | fmShareDenyWrite);
  const Result R = Probe(F);
  EXPECT_EQ(R.Class, &TQvMirovexDecoder::ClassInfo);
  EXPECT_EQ(R.Format.Frequency, 22050u);
  EXPECT_NEAR(static_cast<double>(R.Samples.size()), 22050 / 4, 64);
}

TEST_F(RealProbing, BytesNobodyReadsGetNoDecoder) {
  TMemoryStream M;
  Bytes Junk(4096);
  for (size_t i = 0; i < Junk.size(); ++i) Junk[i] = static_cast<uint8_t>(i * 37 + (i >> 5));
  LoadInto(M, Junk);
  EXPECT_EQ(Probe(M).Class, nullptr);
}

}  // namespace
