// The WAV reader's header rules, packets, timecodes, seeking and the end of
// the data, on images built here and on files written by sox, Python's wave
// module and ffmpeg.
#include <gtest/gtest.h>

#include "WavFixtures.h"
#include "decode/QvWAV.h"
#include "decode/QvWAVFormat.h"
#include "platform/Classes.h"

using namespace wavtest;

namespace {

// Each case builds or obtains a WAV image, wraps it as stream, protocol and decoder, and checks
// what comes out. Open has to succeed before packets, a length or seeking are available; a refused
// or closed decoder answers drEnd and -1. DecodeAll drains the packets, so the joined bytes can be
// compared with the payload that went into the image. Many expected numbers rest on one shared
// layout: 44100 frames of 4 bytes, 176400 bytes in exactly one second.
constexpr uint32_t OneSecond16Stereo = 44100 * 4;

WavLayout Canonical() {
  WavLayout S;
  S.Data = Pattern16(44100, 2);
  return S;
}

// The members point at one another, so their order matters: the stream is built first and
// destroyed last. The image is loaded after the decoder has been constructed, and nothing is
// parsed until a test calls Open. Keep an instance where it was created, as a copy would still
// point into the old one.
struct Opened {
  TMemoryStream Stream;
  TQvStreamProtocol Protocol{&Stream};
  TQvWAVDecoder Decoder{&Protocol};
  explicit Opened(const Bytes& Image) { LoadInto(Stream, Image); }
};

struct HeaderCase {
  const char* Name;
  WavLayout Layout;
  bool Opens;
};

// Takes a plain function pointer, so only lambdas without captures fit. The change is applied to a
// fresh canonical layout, which keeps the cases independent.
WavLayout With(void (*Change)(WavLayout&)) {
  WavLayout S = Canonical();
  Change(S);
  return S;
}

// Found by GoogleTest through the namespace of HeaderCase; a failure then shows the case name
// instead of raw bytes.
void PrintTo(const HeaderCase& C, std::ostream* Os) { *Os << C.Name; }

class HeaderRules : public ::testing::TestWithParam<HeaderCase> {};

// A refused header must leave the decoder harmless to call: no packets and no length. For an
// accepted one the format has to match the layout, and the full payload must follow, which also
// shows that extra header bytes never leak into the samples.
TEST_P(HeaderRules, OpensOnlyWhatTheReaderRecognises) {
  const HeaderCase& C = GetParam();
  Opened O(MakeWav(C.Layout));
  ASSERT_EQ(O.Decoder.Open(), C.Opens);
  if (!C.Opens) {
    EXPECT_FALSE(O.Decoder.WAVFile->Valid);
    EXPECT_EQ(O.Decoder.Decode(), drEnd);
    EXPECT_EQ(O.Decoder.GetLength(), -1);
    return;
  }
  TQvAudioParametersEx F;
  O.Decoder.GetInfo(F);
  EXPECT_EQ(F.Frequency, C.Layout.Rate);
  EXPECT_EQ(F.Channels, C.Layout.Channels);
  EXPECT_EQ(F.Reserved, 0u);
  EXPECT_EQ(F.BitDepth, C.Layout.Bits);
  // The accepted layouts all keep 44100 frames at 44100 Hz, hence 1000 ms; a new accepted case
  // with another rate or frame size would need its own expected length.
  EXPECT_EQ(O.Decoder.GetLength(), 1000);
  // The source stands at the first sample: the data arrives intact.
  EXPECT_EQ(DecodeAll(O.Decoder).Data, C.Layout.Data);
}

// The chunk names count the 8-byte chunk header: a fact body of 8 makes 16 and is accepted, a LIST
// body of 18 makes 26 and is refused. Leading junk is tolerated up to 16 bytes and refused at 17.
// FloatTag3 uses one 32-bit channel, so its frame stays at 4 bytes.
INSTANTIATE_TEST_SUITE_P(
    Wav, HeaderRules,
    ::testing::Values(
        HeaderCase{"Canonical", Canonical(), true},
        HeaderCase{"FormatChunkOf18", With([](WavLayout& S) { S.FmtExtra = 2; }), true},
        HeaderCase{"FactChunkOf16BeforeData", With([](WavLayout& S) { S.Between = Chunk("fact", 8); }), true},
        HeaderCase{"ListChunkOf26BeforeData", With([](WavLayout& S) { S.Between = Chunk("LIST", 18); }), false},
        HeaderCase{"Junk8BeforeRiff", With([](WavLayout& S) { S.Junk = 8; }), true},
        HeaderCase{"Junk16BeforeRiff", With([](WavLayout& S) { S.Junk = 16; }), true},
        HeaderCase{"Junk17BeforeRiff", With([](WavLayout& S) { S.Junk = 17; }), false},
        HeaderCase{"FloatTag3", With([](WavLayout& S) { S.Tag = 3, S.Bits = 32, S.Channels = 1; }), false},
        HeaderCase{"ExtensibleTag", With([](WavLayout& S) { S.Tag = 0xFFFE, S.FmtExtra = 24; }), false},
        HeaderCase{"SampleRate0", With([](WavLayout& S) { S.Rate = 0; }), false}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(WavReader, RefusesTruncatedAndForeignHeaders) {
  const Bytes Full = MakeWav(Canonical());
  // In the canonical layout 12 is the end of the RIFF header, 20 the end of the format chunk's own
  // header, 36 the end of its body, and 39 falls inside the data chunk's id.
  for (size_t Cut : {0, 3, 4, 12, 20, 36, 39}) {
    Opened O(Bytes(Full.begin(), Full.begin() + Cut));
    EXPECT_FALSE(O.Decoder.Open()) << "cut at " << Cut;
  }
  Bytes Rifx = Full;
  // Offset 8 holds the form type, so this is a well-formed RIFF container of another kind.
  std::memcpy(Rifx.data() + 8, "AVI ", 4);
  Opened O(Rifx);
  EXPECT_FALSE(O.Decoder.Open());
}

// Integer PCM deeper than 16 bits is left to the media library: the reader
// still parses it, the decoder refuses it.
TEST(WavDecoder, AcceptsOnly8And16BitPcm) {
  for (uint16_t Bits : {24, 32}) {
    WavLayout S = Canonical();
    S.Bits = Bits;
    Opened O(MakeWav(S));
    EXPECT_FALSE(O.Decoder.Open()) << Bits;
    EXPECT_FALSE(O.Decoder.WAVFile->Valid);

    TQvWAVFile Reader;
    // The refused Open has already consumed the header, so the stream is rewound before a second
    // reader parses it through the same protocol.
    O.Stream.SetPosition(0);
    ASSERT_TRUE(Reader.Open(&O.Protocol)) << Bits;
    EXPECT_EQ(Reader.Format.BitDepth, Bits);
  }
}

TEST(WavDecoder, PacketsCarryTimecodesAndEndRepeats) {
  const WavLayout S = Canonical();
  Opened O(MakeWav(S));
  ASSERT_TRUE(O.Decoder.Open());
  const Decoded D = DecodeAll(O.Decoder);
  ASSERT_EQ(D.Data, S.Data);
  ASSERT_EQ(D.Packets.size(), 87u);  // 86 × 2048 + 272 = 176400
  // A packet holds 512 frames, about 11.61 ms. The times are computed from the position and then
  // rounded: 11.61, 23.22 and 34.83 give 12, 23 and 35, whereas adding up a rounded 12 would drift
  // to 24 and 36.
  const int32_t Expected[] = {0, 12, 23, 35};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(D.Packets[i].Timecode, Expected[i]) << i;
    EXPECT_EQ(D.Packets[i].Size, 2048);
  }
  EXPECT_EQ(D.Packets.back().Size, 272);
  EXPECT_EQ(D.Packets.back().Timecode, 998);  // 86 × 512 frames = 998.5 ms, ties to even
  for (int i = 0; i < 3; ++i) EXPECT_EQ(O.Decoder.Decode(), drEnd);
}

TEST(WavDecoder, DeliversExactlyTheDataThatIsThere) {
  struct Case {
    const char* Name;
    WavLayout Layout;
    size_t Delivered;
  };
  WavLayout Trailing = Canonical();
  Trailing.Trailer = Chunk("LIST", 40);
  WavLayout Truncated = Canonical();
  // The header goes on announcing the full second while the payload is cut to 2500 frames and one
  // byte.
  Truncated.DataSize = OneSecond16Stereo;
  Truncated.Data.resize(10001);  // ends inside a frame
  WavLayout Odd = Canonical();
  // 4099 bytes are two full packets and 3 bytes of an unfinished frame, which are still delivered;
  // the chunk behind them is not.
  Odd.Data.resize(4099);
  Odd.Trailer = Chunk("junk", 5);
  // 2^31 bytes announced: held unsigned, so reading just ends where the file does.
  WavLayout Huge = Canonical();
  Huge.DataSize = 0x80000000u;
  Huge.Data.resize(4096);
  for (const Case& C : {Case{"trailing chunk", Trailing, OneSecond16Stereo}, Case{"truncated", Truncated, 10001},
                        Case{"partial frame", Odd, 4099}, Case{"2^31 announced", Huge, 4096}}) {
    Opened O(MakeWav(C.Layout));
    ASSERT_TRUE(O.Decoder.Open()) << C.Name;
    const Decoded D = DecodeAll(O.Decoder);
    EXPECT_EQ(D.Data, Bytes(C.Layout.Data.begin(), C.Layout.Data.begin() + C.Delivered)) << C.Name;
    EXPECT_EQ(O.Decoder.Decode(), drEnd) << C.Name;
  }
  Opened O(MakeWav(Huge));
  ASSERT_TRUE(O.Decoder.Open());
  // The length follows the announced size, not the bytes present: 2^31 / 4 = 536870912 frames, at
  // 44100 Hz 12173943.58 ms, rounded up.
  EXPECT_EQ(O.Decoder.GetLength(), 12173944);
}

TEST(WavDecoder, SeeksToFrameBoundariesWithinTheData) {
  const WavLayout S = Canonical();
  Opened O(MakeWav(S));
  ASSERT_TRUE(O.Decoder.Open());
  ASSERT_EQ(O.Decoder.Decode(), drPacket);

  struct Case {
    int32_t Target;
    uint32_t Offset;  // byte of the data delivered next
    int32_t Timecode;
  };
  // 3 ms is 529.2 bytes: rounded to 529, then down to the frame at 528.
  // A negative target means the start.
  for (const Case& C :
       {Case{500, 88200, 500}, Case{3, 528, 3}, Case{0, 0, 0}, Case{999, 176224, 999}, Case{-40, 0, 0}}) {
    // The byte position is rounded before it is aligned to a frame. For 999 ms, 176223.6 becomes
    // 176224, already a frame boundary; cutting off the fraction first would land one frame
    // earlier, at 176220.
    ASSERT_TRUE(O.Decoder.Seek(0, C.Target)) << C.Target;
    ASSERT_EQ(O.Decoder.Decode(), drPacket) << C.Target;
    TQvPacket P;
    O.Decoder.GetPacket(P);
    EXPECT_EQ(P.Timecode, C.Timecode) << C.Target;
    // After the seek to 999 ms only 176 bytes remain, so the comparison is limited to what the
    // source data still holds.
    const size_t N = std::min<size_t>(P.Size, S.Data.size() - C.Offset);
    EXPECT_EQ(0, std::memcmp(P.Buffer, S.Data.data() + C.Offset, N)) << C.Target;
  }
  // Past the end: clamped to the data size, nothing more to read; back again works.
  ASSERT_TRUE(O.Decoder.Seek(0, 5000));
  EXPECT_EQ(O.Decoder.Decode(), drEnd);
  ASSERT_TRUE(O.Decoder.Seek(0, 0));
  EXPECT_EQ(DecodeAll(O.Decoder).Data, S.Data);
}

TEST(WavDecoder, SeekNeedsASeekableSourceAndAnOpenDecoder) {
  const WavLayout S = Canonical();
  ForwardStream F(MakeWav(S));
  TQvStreamProtocol P(&F);
  TQvWAVDecoder D(&P);
  ASSERT_TRUE(D.Open());
  ASSERT_EQ(D.Decode(), drPacket);
  EXPECT_FALSE(D.Seek(0, 500));
  // Zero calls also means that opening and decoding got by without seeking, and that the refused
  // Seek never touched the stream.
  EXPECT_EQ(F.SeekCalls, 0);
  // Decoding goes on where it was.
  Decoded Rest = DecodeAll(D);
  EXPECT_EQ(Rest.Packets.front().Timecode, 12);
  EXPECT_EQ(Rest.Data.size(), S.Data.size() - 2048);

  Opened O(MakeWav(S));
  EXPECT_FALSE(O.Decoder.Seek(0, 500));  // never opened
  ASSERT_TRUE(O.Decoder.Open());
  O.Decoder.Close();
  EXPECT_FALSE(O.Decoder.Seek(0, 500));
  EXPECT_EQ(O.Decoder.GetLength(), -1);
  EXPECT_EQ(O.Decoder.Decode(), drEnd);
}

// Zero channels: the frames have no bytes, so there is nothing to decode and
// no length, but nothing divides by zero either.
TEST(WavDecoder, FrameSizeZeroEndsAtOnce) {
  WavLayout S = Canonical();
  S.Channels = 0;
  Opened O(MakeWav(S));
  ASSERT_TRUE(O.Decoder.Open());
  EXPECT_EQ(O.Decoder.Decode(), drEnd);
  EXPECT_EQ(O.Decoder.GetLength(), -1);
  // Seeking still reports success here, although there is no frame to move to.
  EXPECT_TRUE(O.Decoder.Seek(0, 500));
  EXPECT_EQ(O.Decoder.Decode(), drEnd);
}

// Canonical files as real tools write them, read from disk. The data the
// tool was given comes back byte for byte.
struct ToolCase {
  const char* Tool;
  uint16_t Bits;
  uint16_t Channels;
  uint32_t Rate;
};

void PrintTo(const ToolCase& C, std::ostream* Os) {
  *Os << C.Tool << ' ' << C.Bits << '/' << C.Channels << '/' << C.Rate;
}

class ToolFiles : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ToolFiles, DecodeToTheSamplesTheToolWasGiven) {
  const ToolCase& C = GetParam();
  const auto Dir = TestDir();
  // At 22050 Hz the division gives 5512 frames, or 249.98 ms, which still rounds to the 250
  // expected below.
  const uint32_t Frames = C.Rate / 4;  // 250 ms
  const Bytes Raw = C.Bits == 8 ? Pattern8(Frames, C.Channels) : Pattern16(Frames, C.Channels);
  WriteFile(Dir / "in.raw", Raw);
  const auto Wav = (Dir / "out.wav").string();
  const auto In = (Dir / "in.raw").string();
  std::string Cmd;
  // Raw input has no header, so sox must be told rate, channels, width and encoding. WAV stores
  // 8-bit samples unsigned and 16-bit ones signed, hence the switch.
  if (std::string(C.Tool) == "sox") {
    Cmd = "sox -t raw -r " + std::to_string(C.Rate) + " -c " + std::to_string(C.Channels) + " -b " +
          std::to_string(C.Bits) + (C.Bits == 8 ? " -e unsigned-integer " : " -e signed-integer ") + In + " " + Wav;
  } else {
    Cmd = "python3 -c \"import wave,sys; w=wave.open(sys.argv[1],'wb'); w.setnchannels(" + std::to_string(C.Channels) +
          "); w.setsampwidth(" + std::to_string(C.Bits / 8) + "); w.setframerate(" + std::to_string(C.Rate) +
          "); w.writeframes(open(sys.argv[2],'rb').read()); w.close()\" " + Wav + " " + In;
  }
  ASSERT_EQ(RunTool(Cmd), 0) << Cmd;

  TFileStream File(Wav, fmOpenRead | fmShareDenyWrite);
  TQvStreamProtocol P(&File);
  TQvWAVDecoder D(&P);
  ASSERT_TRUE(D.Open());
  TQvAudioParametersEx F;
  D.GetInfo(F);
  EXPECT_EQ(F.Frequency, C.Rate);
  EXPECT_EQ(F.Channels, C.Channels);
  EXPECT_EQ(F.BitDepth, C.Bits);
  EXPECT_EQ(D.GetLength(), 250);
  const Decoded Out = DecodeAll(D);
  EXPECT_EQ(Out.Data, Raw);
  // Packets are sized in frames, not bytes: 512 frames are 512 bytes in 8-bit mono and 2048 in
  // 16-bit stereo.
  EXPECT_EQ(Out.Packets.front().Size, static_cast<int32_t>(512 * C.Channels * C.Bits / 8));
}

INSTANTIATE_TEST_SUITE_P(Wav, ToolFiles,
                         ::testing::Values(ToolCase{"sox", 8, 1, 22050}, ToolCase{"sox", 8, 2, 44100},
                                           ToolCase{"sox", 16, 1, 44100}, ToolCase{"sox", 16, 2, 22050},
                                           ToolCase{"python", 8, 1, 44100}, ToolCase{"python", 8, 2, 22050},
                                           ToolCase{"python", 16, 1, 22050}, ToolCase{"python", 16, 2, 44100}),
                         [](const auto& Info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so the slashes used by PrintTo cannot appear here.
                           const ToolCase& C = Info.param;
                           return std::string(C.Tool) + "_" + std::to_string(C.Bits) + "bit_" +
                                  std::to_string(C.Channels) + "ch_" + std::to_string(C.Rate);
                         });

// ffmpeg writes a list chunk with its own name before the data: that file is
// the media library's to decode.
TEST(WavDecoder, LeavesFfmpegFilesWithExtraChunks) {
  const auto Dir = TestDir();
  const auto Wav = (Dir / "ffmpeg.wav").string();
  // 16-bit stereo PCM is a format the decoder takes, so the refusal comes from the chunk layout
  // alone.
  ASSERT_EQ(RunTool("ffmpeg -y -f lavfi -i sine=frequency=440:duration=0.2 -ac 2 -c:a pcm_s16le " + Wav), 0);
  TFileStream File(Wav, fmOpenRead | fmShareDenyWrite);
  TQvStreamProtocol P(&File);
  TQvWAVDecoder D(&P);
  EXPECT_FALSE(D.Open());
}

}  // namespace
