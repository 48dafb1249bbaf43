// Stream protocols and choosing a decoder from the registry.
#include <gtest/gtest.h>

#include "WavFixtures.h"
#include "decode/QvDecoderClasses.h"
#include "decode/QvWAV.h"
#include "foundation/CrUnits.h"
#include "platform/Classes.h"
#include "platform/Exceptions.h"

using namespace wavtest;

namespace {

// Origins follow the usual 0 = start, 1 = current, 2 = end. Seek(-3, 2) on 8 bytes lands on offset
// 5, so a read of 8 comes back short with the 3 bytes left, the first being 6. A read at the end
// gives 0 rather than an error.
TEST(StreamProtocol, PassesThroughToASeekableStream) {
  TMemoryStream M;
  LoadInto(M, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  TQvStreamProtocol P(&M);
  EXPECT_TRUE(P.Seekable());
  EXPECT_EQ(P.Seek(-3, 2), 5);
  uint8_t B[8] = {};
  EXPECT_EQ(P.Read(B, 8), 3);
  EXPECT_EQ(B[0], 6);
  EXPECT_EQ(P.Read(B, 8), 0);
  EXPECT_EQ(P.Seek(2, 0), 2);
  EXPECT_EQ(P.Seek(1, 1), 3);
  EXPECT_TRUE(P.SourceName.empty());
}

// The protocol answers -1 by itself; SeekCalls would count a call that got through to the stream.
// Only 3 of the 4 bytes asked for arrive, so B[3] stays unset and must not be checked.
TEST(StreamProtocol, ForwardOnlyStreamIsNeverAskedToSeek) {
  ForwardStream F(Bytes{9, 8, 7});
  TQvStreamProtocol P(&F);
  EXPECT_FALSE(P.Seekable());
  EXPECT_EQ(P.Seek(0, 0), -1);
  EXPECT_EQ(F.SeekCalls, 0);
  uint8_t B[4];
  EXPECT_EQ(P.Read(B, 4), 3);
  EXPECT_EQ(B[2], 7);
}

// A second decoder class that counts its instances and reads a few bytes
// before it decides.
class TStubDecoder : public TQvDecoder {
public:
  CR_CLASS(TStubDecoder, TQvDecoder)
  static inline int Created = 0, Alive = 0, ReadsBytes = 0;
  static inline bool Accepts = false;

  explicit TStubDecoder(TQvProtocol* P) : TQvDecoder(P) { ++Created, ++Alive; }
  ~TStubDecoder() override { --Alive; }
  static std::unique_ptr<TQvDecoder> Create(TQvProtocol* P) { return std::make_unique<TStubDecoder>(P); }

  // A format of zeros, which the UsableFormat test turns down even when Open succeeds.
  void GetInfo(TQvAudioParametersEx& F) override { F = {}; }
  bool Open() override {
    // The bytes are consumed before the answer is given, so a refusal leaves the source moved on
    // by ReadsBytes.
    Bytes B(ReadsBytes);
    if (ReadsBytes > 0) Protocol->Read(B.data(), ReadsBytes);
    return Accepts;
  }
  void Close() override {}
  TQvDecodeResult Decode() override { return drEnd; }
  void GetPacket(TQvPacket& P) override { P = {}; }
  bool Seek(int32_t, int32_t) override { return false; }
  int32_t GetLength() override { return -1; }
};

class Probing : public ::testing::Test {
protected:
  // The counters outlive a test, so they are cleared here or the exact counts below would depend
  // on which tests ran before.
  void SetUp() override {
    TStubDecoder::Created = TStubDecoder::Alive = TStubDecoder::ReadsBytes = 0;
    TStubDecoder::Accepts = false;
  }
  // Call this after the TCrUnitSequence is built. Registration order is probing order, so where
  // this call stands decides whether the stub is tried before or after the WAV decoder.
  void RegisterStub() {
    RegistrationServer->RegisterClass(&TStubDecoder::ClassInfo, static_cast<TQvDecoderCreator>(&TStubDecoder::Create));
  }
  Bytes Wav() {
    WavLayout S;
    S.Data = Pattern16(1000, 2);
    return MakeWav(S);
  }
};

TEST_F(Probing, WavUnitRegistersTheFirstDecoder) {
  TCrUnitSequence Units{&CrPersistentUnit, &QvWAVUnit};
  RegisterStub();
  std::vector<std::string> Seen;
  RegistrationServer->EnumClassesWith("TQvDecoder",
                                      [&](const TCrRegistrationEntry& E) { Seen.push_back(E.ClassPath); });
  EXPECT_EQ(Seen, (std::vector<std::string>{"TCrPersistent.TQvDecoder.TQvWAVDecoder",
                                            "TCrPersistent.TQvDecoder.TStubDecoder"}));
}

TEST_F(Probing, PcmWavIsTakenByTheWavDecoderAlone) {
  TCrUnitSequence Units{&CrPersistentUnit, &QvWAVUnit};
  RegisterStub();
  TStubDecoder::Accepts = true;
  TMemoryStream M;
  LoadInto(M, Wav());
  M.SetPosition(30);  // each candidate starts from the first byte anyway
  TQvStreamProtocol P(&M);
  std::unique_ptr<TQvDecoder> D = OpenDecoder(P);
  ASSERT_TRUE(D);
  EXPECT_EQ(D->ClassRef(), &TQvWAVDecoder::ClassInfo);
  // The search stops at the first class that opens: the stub would have accepted, yet it was never
  // constructed.
  EXPECT_EQ(TStubDecoder::Created, 0);
  // 1000 frames of 2 channels at 2 bytes each.
  EXPECT_EQ(DecodeAll(*D).Data.size(), 4000u);
}

// The WAV decoder declines the 200 bytes first, then the stub is built once, refuses and is freed.
TEST_F(Probing, SourceNobodyReadsYieldsNoDecoder) {
  TCrUnitSequence Units{&CrPersistentUnit, &QvWAVUnit};
  RegisterStub();
  TMemoryStream M;
  LoadInto(M, Bytes(200, 'x'));
  TQvStreamProtocol P(&M);
  EXPECT_FALSE(OpenDecoder(P));
  EXPECT_EQ(TStubDecoder::Created, 1);
  EXPECT_EQ(TStubDecoder::Alive, 0);
}

// A candidate that reads and refuses: a seekable source is rewound for the
// next class, a forward-only one reaches it where the candidate left it.
TEST_F(Probing, LaterClassesSeeTheSourceFromItsStartOnlyWhenItSeeks) {
  TCrUnitSequence Units{&CrPersistentUnit};
  // The stub goes in ahead of the WAV decoder here so that it is the one to disturb the source.
  RegisterStub();
  RegistrationServer->RegisterClass(&TQvWAVDecoder::ClassInfo, static_cast<TQvDecoderCreator>(&TQvWAVDecoder::Create));
  // 24 bytes cover the 12 of the RIFF header, the 8 of the format chunk's header and the first 4
  // of its body. A WAV decoder starting there finds no "RIFF".
  TStubDecoder::ReadsBytes = 24;

  TMemoryStream M;
  LoadInto(M, Wav());
  TQvStreamProtocol Seekable(&M);
  auto D = OpenDecoder(Seekable);
  ASSERT_TRUE(D);
  EXPECT_EQ(D->ClassRef(), &TQvWAVDecoder::ClassInfo);

  ForwardStream F(Wav());
  TQvStreamProtocol Forward(&F);
  EXPECT_FALSE(OpenDecoder(Forward));
  EXPECT_EQ(F.SeekCalls, 0);
  EXPECT_EQ(TStubDecoder::Alive, 0);
}

// A consumer's format test: a candidate that opens but whose format fails
// it is freed and the next class reads the source from its first byte.
TEST_F(Probing, CandidateWhoseFormatFailsTheTestIsPassedOver) {
  TCrUnitSequence Units{&CrPersistentUnit};
  RegisterStub();  // opens anything, with a format of zeros
  RegistrationServer->RegisterClass(&TQvWAVDecoder::ClassInfo, static_cast<TQvDecoderCreator>(&TQvWAVDecoder::Create));
  TStubDecoder::Accepts = true;
  TStubDecoder::ReadsBytes = 24;
  TMemoryStream M;
  LoadInto(M, Wav());
  TQvStreamProtocol P(&M);

  // Without a test the first class that opens is taken, whatever its format.
  EXPECT_EQ(OpenDecoder(P)->ClassRef(), &TStubDecoder::ClassInfo);

  std::unique_ptr<TQvDecoder> D = OpenDecoder(P, &UsableFormat);
  ASSERT_TRUE(D);
  EXPECT_EQ(D->ClassRef(), &TQvWAVDecoder::ClassInfo);
  EXPECT_EQ(TStubDecoder::Alive, 0);
  EXPECT_EQ(DecodeAll(*D).Data.size(), 4000u);
  // D reads through P, so it is let go before P is probed again.
  D.reset();

  // Both classes open but fail this test, so the result is null. The stub has now been built once
  // per OpenDecoder call, three in all.
  EXPECT_FALSE(OpenDecoder(P, [](const TQvAudioParametersEx&) { return false; }));
  EXPECT_EQ(TStubDecoder::Created, 3);
  EXPECT_EQ(TStubDecoder::Alive, 0);
}

class ThrowingStream : public ForwardStream {
public:
  ThrowingStream() : ForwardStream({}) {}
  int32_t Read(void*, int32_t) override { throw EReadError("Stream read error"); }
};

TEST_F(Probing, SourceErrorsReachTheCallerAndFreeTheCandidate) {
  TCrUnitSequence Units{&CrPersistentUnit};
  RegisterStub();
  // Must be above 0, or the stub would refuse without reading and nothing would throw.
  TStubDecoder::ReadsBytes = 4;
  ThrowingStream T;
  TQvStreamProtocol P(&T);
  EXPECT_THROW(OpenDecoder(P), EReadError);
  EXPECT_EQ(TStubDecoder::Alive, 0);
}

// No TCrUnitSequence is built here, so even a valid WAV gives null instead of a crash.
TEST_F(Probing, NoRegistryNoDecoder) {
  TMemoryStream M;
  LoadInto(M, Wav());
  TQvStreamProtocol P(&M);
  EXPECT_FALSE(OpenDecoder(P));
}

}  // namespace

namespace {

// Comparing bit patterns is stricter than ==, which takes 0.0 and -0.0 as equal.
uint32_t Bits(float F) {
  uint32_t U;
  std::memcpy(&U, &F, 4);
  return U;
}

// Every 8- and 16-bit value, from every misalignment and with lengths that
// leave a tail for the scalar loop: the result matches the formula bit for bit.
TEST(PacketToFloats, ConvertsEverySampleValueExactly) {
  Bytes B8;
  // Two rounds give 512 bytes. Cutting 5 leaves 507, an odd length that still holds the full first
  // round.
  for (int r = 0; r < 2; ++r)
    for (int v = 0; v < 256; ++v) B8.push_back(static_cast<uint8_t>(v));
  Bytes B16;
  for (int v = -32768; v < 32768; ++v) Put16(B16, static_cast<uint16_t>(v));
  for (size_t Skew : {0, 1, 3}) {
    // The padding shifts where the samples begin; a skew of 1 or 3 puts 16-bit samples on odd
    // offsets.
    Bytes In8(Skew, 0);
    Append(In8, B8);
    TQvPacket P{0, static_cast<int32_t>(B8.size() - 5), In8.data() + Skew};
    std::vector<float> Out(B8.size());
    ASSERT_EQ(PacketToFloats(P, 8, Out.data()), P.Size);
    for (int32_t i = 0; i < P.Size; ++i)
      ASSERT_EQ(Bits(Out[i]), Bits((static_cast<float>(B8[i]) - 127.0f) / 127.0f)) << i;

    Bytes In16(Skew, 0);
    Append(In16, B16);
    // 131072 - 6 + 1 = 131067 bytes, which is 65533 whole samples and one byte that must not
    // count.
    P = TQvPacket{0, static_cast<int32_t>(B16.size() - 6 + 1), In16.data() + Skew};  // a stray odd byte
    Out.assign(B16.size() / 2, 0.0f);
    ASSERT_EQ(PacketToFloats(P, 16, Out.data()), 65533);
    for (int32_t i = 0; i < 65533; ++i) ASSERT_EQ(Bits(Out[i]), Bits(static_cast<float>(i - 32768) / 32767.0f)) << i;
  }
  // 127 is the zero point, so the range is lopsided: 0 gives exactly -1, while 255 gives 128/127,
  // slightly above 1.
  const uint8_t Ends[] = {0, 127, 255};
  float E[3];
  PacketToFloats(TQvPacket{0, 3, const_cast<uint8_t*>(Ends)}, 8, E);
  EXPECT_EQ(E[0], -1.0f);
  EXPECT_EQ(E[1], 0.0f);
  EXPECT_EQ(E[2], 128.0f / 127.0f);
}

TEST(PacketToFloats, OtherDepths) {
  // -2.0 would show clamping and 1e-30 would show rounding; 32-bit samples must come through
  // unchanged.
  const float F[3] = {0.25f, -2.0f, 1e-30f};
  float Out[6] = {9, 9, 9, 9, 9, 9};
  EXPECT_EQ(PacketToFloats(TQvPacket{0, 12, const_cast<float*>(F)}, 32, Out), 3);
  EXPECT_EQ(0, std::memcmp(Out, F, 12));
  uint8_t Raw[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(PacketToFloats(TQvPacket{0, 10, Raw}, 24, Out), 3);  // 24-bit: silence, three whole samples
  EXPECT_EQ(Out[0], 0.0f);
  EXPECT_EQ(Out[2], 0.0f);
  // The 9 from the initial fill is still there, so nothing was written past the three samples
  // reported.
  EXPECT_EQ(Out[3], 9.0f);
  EXPECT_EQ(PacketToFloats(TQvPacket{0, 10, Raw}, 4, Out), 0);
}

}  // namespace
