// The engine's decoder over the media library, fed from platform streams
// through stream protocols, as a static sound feeds it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "decode/QvDecoderClasses.h"
#include "decode/QvMirovex.h"
#include "decode/QvProtocolClasses.h"
#include "decode/QvWAV.h"
#include "foundation/CrPersistent.h"
#include "media_files.h"
#include "platform/Classes.h"
#include "platform/Exceptions.h"

namespace {

// A stream class that does not implement seeking: it can only be read forward.
class TForwardStream : public TStream {
public:
  explicit TForwardStream(std::vector<uint8_t> D) : Data(std::move(D)) {}
  int32_t Read(void* Buffer, int32_t Count) override {
    int64_t Left = static_cast<int64_t>(Data.size()) - Pos;
    int32_t N = static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(Left, Count)));
    std::memcpy(Buffer, Data.data() + Pos, static_cast<size_t>(N));
    Pos += N;
    return N;
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t, int) override {
    ++Seeks;
    return -1;
  }
  bool CanSeek() const override { return false; }

  std::vector<uint8_t> Data;
  int64_t Pos = 0;
  int Seeks = 0;
};

// A memory stream whose reads fail with the stream's own error past a point.
class TFailingStream : public TMemoryStream {
public:
  int32_t Read(void* Buffer, int32_t Count) override {
    if (Position() >= FailAt) throw EReadError("read failed");
    return TMemoryStream::Read(Buffer, Count);
  }
  int64_t FailAt = 0;
};

// Counts what reaches a protocol.
class TCountingProtocol : public TQvProtocol {
public:
  int32_t Read(void*, int32_t) override {
    ++Calls;
    return 0;
  }
  bool Seekable() const override { return true; }
  int64_t Seek(int64_t Offset, int Origin) override {
    ++Calls;
    LastOrigin = Origin;
    return Offset + 100 * Origin;
  }
  int Calls = 0;
  int LastOrigin = -1;
};

class MirovexDecoder : public ::testing::Test {
protected:
  // The decoder units in the programs' order: WAV first, then the media library.
  TCrUnitSequence Units{&CrPersistentUnit, &QvWAVUnit, &QvMirovexUnit};

  void Load(const std::string& Name) {
    Stream = std::make_unique<TMemoryStream>();
    Stream->LoadFromFile(MediaPath(Name));
    Protocol = std::make_unique<TQvStreamProtocol>(Stream.get());
  }

  // An open mirovex decoder over the loaded file.
  std::unique_ptr<TQvMirovexDecoder> OpenMirovex(const std::string& Name) {
    Load(Name);
    auto D = std::make_unique<TQvMirovexDecoder>(Protocol.get());
    EXPECT_TRUE(D->Open());
    return D;
  }

  // Decodes to drEnd, collecting the bytes of every packet.
  static std::vector<uint8_t> DecodeRest(TQvDecoder& D, int* NonePackets = nullptr) {
    std::vector<uint8_t> Pcm;
    for (TQvDecodeResult R; (R = D.Decode()) != drEnd;) {
      if (R == drNone) {
        if (NonePackets) ++*NonePackets;
        continue;
      }
      TQvPacket P;
      D.GetPacket(P);
      const auto* B = static_cast<const uint8_t*>(P.Buffer);
      Pcm.insert(Pcm.end(), B, B + P.Size);
    }
    return Pcm;
  }

  std::unique_ptr<TMemoryStream> Stream;
  std::unique_ptr<TQvStreamProtocol> Protocol;
};

// Which decoder a user's file ends up with, and in which format.
TEST_F(MirovexDecoder, ProbingSendsEverythingButCanonicalWavToTheLibrary) {
  struct TCase {
    const char* File;
    bool ByWAV;
    uint32_t Rate, BitDepth;
    bool Lossless;
  };
  const TCase Cases[] = {
      {"src16.wav", true, 44100, 16, true}, {"list.wav", false, 44100, 16, true}, {"u8.wav", false, 44100, 16, true},
      {"s24.wav", false, 44100, 32, true},  {"s32.wav", false, 44100, 32, true},  {"f32.wav", false, 44100, 32, true},
      {"a.flac", false, 44100, 16, true},   {"alac.m4a", false, 44100, 16, true}, {"av.mkv", false, 44100, 16, true},
      {"a.mp3", false, 44100, 32, false},   {"a.ogg", false, 44100, 32, false},   {"a.opus", false, 48000, 32, false},
      {"aac.m4a", false, 44100, 32, false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.File);
    Load(C.File);
    std::unique_ptr<TQvDecoder> D = OpenDecoder(*Protocol);
    ASSERT_TRUE(D);
    EXPECT_EQ(D->ClassRef(), C.ByWAV ? &TQvWAVDecoder::ClassInfo : &TQvMirovexDecoder::ClassInfo);
    TQvAudioParametersEx F;
    F.Reserved = 77;
    D->GetInfo(F);
    EXPECT_EQ(F.Frequency, C.Rate);
    EXPECT_EQ(F.Channels, 2u);
    EXPECT_EQ(F.BitDepth, C.BitDepth);
    EXPECT_EQ(F.Reserved, C.ByWAV ? 0u : 77u);
    EXPECT_NEAR(D->GetLength(), 2500, 60);
    std::vector<uint8_t> Pcm = DecodeRest(*D);
    if (C.ByWAV) continue;
    std::vector<uint8_t> Ref = ReadWholeFile(MediaPath(std::string(C.File) + ".ref"));
    EXPECT_EQ(Pcm.size(), Ref.size());
    if (C.Lossless) {
      EXPECT_TRUE(Pcm == Ref);
    }
    EXPECT_EQ(D->Decode(), drEnd);  // and stays so
  }
}

TEST_F(MirovexDecoder, UnknownSourceIsRefusedByBoth) {
  Stream = std::make_unique<TMemoryStream>();
  std::vector<uint8_t> Junk(5000, 0x5A);
  Stream->WriteBuffer(Junk.data(), static_cast<int32_t>(Junk.size()));
  Protocol = std::make_unique<TQvStreamProtocol>(Stream.get());
  EXPECT_FALSE(OpenDecoder(*Protocol));
  TQvMirovexDecoder D(Protocol.get());
  EXPECT_FALSE(D.Open());
  EXPECT_EQ(D.Decode(), drEnd);
  EXPECT_FALSE(D.Seek(0, 0));
}

TEST_F(MirovexDecoder, VideoStreamIsSkipped) {
  auto D = OpenMirovex("av.mkv");
  ASSERT_NE(D->MxDecoder, nullptr);
  EXPECT_EQ(D->MxDecoder->StreamIndex, 1);
  int None = 0;
  std::vector<uint8_t> Pcm = DecodeRest(*D, &None);
  EXPECT_GE(None, 25);  // one per video frame at least
  EXPECT_TRUE(Pcm == ReadWholeFile(MediaPath("av.mkv.ref")));
}

// The timecode rules, driven through the library's record: while the
// library repeats a start time each packet advances by its own duration.
TEST_F(MirovexDecoder, RepeatedLibraryTimecodesAdvanceByPacketDuration) {
  auto D = OpenMirovex("a.flac");  // 44100 Hz, 16-bit stereo: 4 bytes a frame
  while (D->Decode() != drPacket) {
  }
  mx_decoder& Rec = *D->MxDecoder;
  struct TStep {
    double LibrarySeconds;
    int32_t Frames;
    int32_t Expected;
  };
  const TStep Steps[] = {
      {0.0, 1024, 23},                         // the first packet at 0 matches the initial LastTimecode
      {1.0, 1024, 1000},                       // a new start time is taken as it is
      {1.0, 1024, 1023},                       // repeated: 1000 + 23.2
      {1.0, 2048, 1069},                       // repeated again, with this packet's own duration
      {1.5, 512, 1500},  {1.5004, 441, 1510},  // rounds to the same 1500 ms: counts as a repeat
  };
  int32_t SavedSize = Rec.DataSize;
  for (const TStep& S : Steps) {
    SCOPED_TRACE(S.Expected);
    Rec.Timecode = S.LibrarySeconds;
    Rec.DataSize = S.Frames * 4;
    TQvPacket P;
    D->GetPacket(P);
    EXPECT_EQ(P.Timecode, S.Expected);
    EXPECT_EQ(P.Size, S.Frames * 4);
    EXPECT_EQ(P.Buffer, Rec.DataBuffer);
  }
  Rec.DataSize = SavedSize;
}

TEST_F(MirovexDecoder, RealTimecodesRiseWithThePackets) {
  auto D = OpenMirovex("a.flac");  // blocks of 4608 frames, 104.5 ms
  int Packets = 0;
  for (TQvDecodeResult R; (R = D->Decode()) != drEnd;) {
    if (R != drPacket) continue;
    TQvPacket P;
    D->GetPacket(P);
    // The first block starts at 0 like the initial LastTimecode, so it is
    // reported with its own duration; the others carry the library's times.
    double Expected = (Packets == 0 ? 1 : Packets) * 4608 * 1000.0 / 44100;
    EXPECT_NEAR(P.Timecode, Expected, 1.0) << Packets;
    ++Packets;
  }
  EXPECT_EQ(Packets, 24);
}

TEST_F(MirovexDecoder, SeekWaitsForTheNextDecode) {
  auto D = OpenMirovex("a.flac");
  EXPECT_FALSE(D->Seek(0, -1));  // negative target
  EXPECT_FALSE(D->SeekPending);

  for (int K = 0; K < 20; ++K) D->Decode();
  ASSERT_TRUE(D->Seek(5000, 1000));
  EXPECT_TRUE(D->SeekPending);
  EXPECT_EQ(D->SeekTarget, 1000);
  EXPECT_EQ(D->SeekDirection, -1);
  EXPECT_FALSE(D->Seek(0, 2000));  // one is already waiting
  EXPECT_EQ(D->SeekTarget, 1000);

  ASSERT_EQ(D->Decode(), drPacket);
  EXPECT_FALSE(D->SeekPending);
  TQvPacket P;
  D->GetPacket(P);
  EXPECT_NEAR(P.Timecode, 1000, 110);

  ASSERT_TRUE(D->Seek(P.Timecode, 2000));
  EXPECT_EQ(D->SeekDirection, 0);
  ASSERT_EQ(D->Decode(), drPacket);
  D->GetPacket(P);
  EXPECT_NEAR(P.Timecode, 2000, 110);
}

TEST_F(MirovexDecoder, LengthOnlyWhileOpen) {
  Load("a.ogg");
  TQvMirovexDecoder D(Protocol.get());
  EXPECT_EQ(D.GetLength(), -1);
  ASSERT_TRUE(D.Open());
  EXPECT_NEAR(D.GetLength(), 2500, 30);
  D.Close();
  EXPECT_EQ(D.GetLength(), -1);
  EXPECT_FALSE(D.Seek(0, 100));
  EXPECT_EQ(D.Decode(), drEnd);
  D.Close();  // closing twice is harmless
  // Open on an open decoder starts over, from wherever the protocol stands
  // (a consumer rewinds it first).
  Protocol->Seek(0, 0);
  ASSERT_TRUE(D.Open());
  EXPECT_GT(DecodeRest(D).size(), 800000u);
  Protocol->Seek(0, 0);
  ASSERT_TRUE(D.Open());
  Protocol->Seek(0, 0);
  ASSERT_TRUE(D.Open());
  EXPECT_GT(DecodeRest(D).size(), 800000u);
}

TEST_F(MirovexDecoder, ForwardOnlyStreamIsOpenedWithoutSeekCallback) {
  for (const char* File : {"a.mp3", "a.ogg"}) {
    SCOPED_TRACE(File);
    TForwardStream S(ReadWholeFile(MediaPath(File)));
    TQvStreamProtocol P(&S);
    ASSERT_FALSE(P.Seekable());
    TQvMirovexDecoder D(&P);
    ASSERT_TRUE(D.Open());
    std::vector<uint8_t> Pcm = DecodeRest(D);
    // Within one MP3 frame of the whole source (a forward-only MP3 keeps its
    // end padding, as ffmpeg reading a pipe does).
    EXPECT_NEAR(static_cast<double>(Pcm.size()), 882000.0, 1152.0 * 8);
    EXPECT_EQ(S.Seeks, 0);
  }
}

TEST_F(MirovexDecoder, ForwardOnlyStreamProbedAfterTheWavDecoder) {
  // The WAV decoder consumed the first bytes looking for its tags; the
  // library still finds the MP3 frames after them.
  TForwardStream S(ReadWholeFile(MediaPath("a.mp3")));
  TQvStreamProtocol P(&S);
  std::unique_ptr<TQvDecoder> D = OpenDecoder(P);
  ASSERT_TRUE(D);
  EXPECT_EQ(D->ClassRef(), &TQvMirovexDecoder::ClassInfo);
  EXPECT_GT(DecodeRest(*D).size(), 800000u);
  EXPECT_EQ(S.Seeks, 0);
}

TEST_F(MirovexDecoder, SeekCallbackRefusesUnknownOrigins) {
  TCountingProtocol P;
  TQvMirovexDecoder D(&P);
  for (int32_t Origin : {3, 0x10000, -1}) {
    SCOPED_TRACE(Origin);
    EXPECT_EQ(MirovexSeek(&D, 10, Origin), -1);
  }
  EXPECT_EQ(P.Calls, 0);
  for (int32_t Origin : {0, 1, 2}) EXPECT_EQ(MirovexSeek(&D, 10, Origin), 10 + 100 * Origin);
  EXPECT_EQ(P.LastOrigin, 2);
}

TEST_F(MirovexDecoder, StreamErrorsReachTheCaller) {
  std::vector<uint8_t> Data = ReadWholeFile(MediaPath("a.flac"));
  for (int64_t FailAt : {int64_t{0}, static_cast<int64_t>(Data.size() / 2)}) {
    SCOPED_TRACE(FailAt);
    TFailingStream S;
    S.WriteBuffer(Data.data(), static_cast<int32_t>(Data.size()));
    S.SetPosition(0);
    S.FailAt = FailAt;
    TQvStreamProtocol P(&S);
    TQvMirovexDecoder D(&P);
    if (FailAt == 0) {
      EXPECT_THROW(D.Open(), EReadError);
      continue;
    }
    ASSERT_TRUE(D.Open());
    EXPECT_THROW(DecodeRest(D), EReadError);
  }
}

}  // namespace
