// The mirovex library through its C interface, over real files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <unordered_set>

#include "media_files.h"
#include "mirovex/mirovex.h"

namespace {

// Every block the library takes from its allocator, so tests can tell that
// records and buffers come from it and all go back.
struct TBlockLedger {
  // Held inside every method, so the allocator callbacks may come from several threads at once.
  std::mutex Lock;
  std::unordered_set<void*> Live;
  size_t Allocations = 0;

  void Add(void* P) {
    std::lock_guard G(Lock);
    Live.insert(P);
    ++Allocations;
  }
  void Remove(void* P) {
    std::lock_guard G(Lock);
    Live.erase(P);
  }
  bool Owns(void* P) {
    std::lock_guard G(Lock);
    return Live.count(P) != 0;
  }
  size_t LiveCount() {
    std::lock_guard G(Lock);
    return Live.size();
  }
};

// The allocator callbacks are plain functions with no context argument, so the ledger they share
// has to be reachable globally. The local static is built on first use.
TBlockLedger& Ledger() {
  static TBlockLedger L;
  return L;
}

// malloc(0) may return null, which would look like a failed allocation, so an empty request takes
// one byte.
void* LedgerAlloc(size_t Size) {
  void* P = std::malloc(Size ? Size : 1);
  if (P) Ledger().Add(P);
  return P;
}
// The old address leaves the ledger before realloc runs. Once realloc has released it, another
// thread could be given the same address and record it, and a late removal would erase that
// thread's entry. When realloc fails the old block is still valid, so it is entered again.
void* LedgerRealloc(void* Block, size_t Size) {
  if (!Block) return LedgerAlloc(Size);
  Ledger().Remove(Block);
  void* P = std::realloc(Block, Size ? Size : 1);
  Ledger().Add(P ? P : Block);
  return P;
}
void LedgerFree(void* Block) {
  if (!Block) return;
  // Removed before the free for the same reason as in LedgerRealloc: the address can be reused the
  // moment it is released.
  Ledger().Remove(Block);
  std::free(Block);
}

class MirovexLibrary : public ::testing::Test {
protected:
  void SetUp() override {
    // The callbacks go in before the test makes any other library call, so a block is not
    // allocated by one allocator and released by another.
    mx_mem_mgr(&LedgerAlloc, &LedgerRealloc, &LedgerFree);
    LiveBefore_ = Ledger().LiveCount();
  }
  // Compares with the count at the start, not with zero, so blocks still held from earlier do not
  // count against this test. Every test must therefore free its packages, decoders and instances
  // itself.
  void TearDown() override { EXPECT_EQ(Ledger().LiveCount(), LiveBefore_) << "blocks not returned"; }

private:
  size_t LiveBefore_ = 0;
};

struct TDecodeRun {
  bool Opened = false;
  int32_t StreamCount = 0;
  int32_t Duration = 0;
  // Stays -1 when no audio decoder could be made; the fields below then keep their defaults too.
  int32_t AudioStream = -1;
  int32_t Rate = 0, Channels = 0, BitDepth = 0;
  std::vector<uint8_t> Pcm;
  std::vector<double> Timecodes;
  int OtherPackages = 0;
  // Turns false at the first decoded block whose buffer is not in the ledger, and stays false.
  bool BufferFromAllocator = true;
};

// Opens the source, takes the first decodable audio stream and decodes every
// package to the end, the way the engine's decoder drives the library.
TDecodeRun DecodeAll(TMemorySource& Src, bool Seekable) {
  // The result of mx_open is not tested here. The outcome is read from the instance record, and a
  // source without streams simply skips the loops and yields an empty run.
  TDecodeRun R;
  mx_instance* I = mx_init();
  if (!I) return R;
  mx_open(I, &Src, nullptr, &TMemorySource::Read, Seekable ? &TMemorySource::Seek : nullptr, nullptr);
  R.Opened = I->Opened != 0;
  R.StreamCount = I->StreamCount;
  R.Duration = I->Duration;
  mx_decoder* D = nullptr;
  // The search goes on past an audio stream for which no decoder could be made, until one succeeds
  // or the streams run out.
  for (int32_t S = 0; S < I->StreamCount && !D; ++S) {
    mx_stream_info Info;
    mx_get_stream_info(I, S, &Info);
    if (Info.StreamType == MX_STREAM_AUDIO) D = mx_create_decoder(I, S);
  }
  if (D) {
    R.AudioStream = D->StreamIndex;
    R.Rate = D->SamplesPerSecond;
    R.Channels = D->ChannelCount;
    R.BitDepth = D->BitDepth;
    // Packages of all streams arrive in one sequence, and each must be freed whether or not it was
    // decoded.
    while (mx_package* P = mx_read_package(I)) {
      if (P->StreamIndex != D->StreamIndex) {
        ++R.OtherPackages;
      } else if (mx_decode_package(P, D) > 0) {
        // BitDepth is in bits: 4608 stereo frames of 16 bits make 4608 * 2 * 16 / 8 = 18432 bytes.
        EXPECT_EQ(D->DataSize, D->FrameCount * D->ChannelCount * D->BitDepth / 8);
        R.BufferFromAllocator = R.BufferFromAllocator && Ledger().Owns(D->DataBuffer);
        const auto* B = static_cast<const uint8_t*>(D->DataBuffer);
        R.Pcm.insert(R.Pcm.end(), B, B + D->DataSize);
        R.Timecodes.push_back(D->Timecode);
      }
      mx_free_package(P);
    }
    mx_free_decoder(D);
  }
  mx_free(I);
  return R;
}

// mx_open is handed the address of the source, so the caller must keep the returned object alive
// and in place for as long as the instance reads from it.
TMemorySource SourceOf(const std::string& Name) {
  TMemorySource S;
  S.Data = ReadWholeFile(MediaPath(Name));
  return S;
}

// Largest difference between two float PCM buffers of the same length.
double MaxFloatError(const std::vector<uint8_t>& A, const std::vector<uint8_t>& B) {
  // Covers only the common length; callers compare the sizes separately. The samples are copied
  // out with memcpy because a byte buffer may not be read through a float pointer.
  size_t N = std::min(A.size(), B.size()) / 4;
  double Worst = 0;
  for (size_t I = 0; I < N; ++I) {
    float X, Y;
    std::memcpy(&X, A.data() + 4 * I, 4);
    std::memcpy(&Y, B.data() + 4 * I, 4);
    Worst = std::max(Worst, std::fabs(static_cast<double>(X) - Y));
  }
  return Worst;
}

// Rate, Channels and BitDepth describe the decoded output, not the file: the 24-bit sources are
// expected as 32. AudioStream is 1 for av.mkv, whose stream 0 is the video.
struct TFormatCase {
  const char* File;
  int32_t Rate;
  int32_t Channels;
  int32_t BitDepth;
  bool Lossless;
  int32_t AudioStream;
};

// Every file of the suite: the format and stream the library must report,
// and whether its PCM must equal ffmpeg's own bit for bit.
const TFormatCase kFormats[] = {
    {"list.wav", 44100, 2, 16, true, 0}, {"u8.wav", 44100, 2, 16, true, 0},   {"s24.wav", 44100, 2, 32, true, 0},
    {"s32.wav", 44100, 2, 32, true, 0},  {"f32.wav", 44100, 2, 32, true, 0},  {"a.flac", 44100, 2, 16, true, 0},
    {"a24.flac", 44100, 2, 32, true, 0}, {"alac.m4a", 44100, 2, 16, true, 0}, {"av.mkv", 44100, 2, 16, true, 1},
    {"six.flac", 48000, 6, 16, true, 0}, {"a.mp3", 44100, 2, 32, false, 0},   {"a.ogg", 44100, 2, 32, false, 0},
    {"a.opus", 48000, 2, 32, false, 0},  {"aac.m4a", 44100, 2, 32, false, 0}, {"six.ac3", 48000, 6, 32, false, 0},
};

TEST_F(MirovexLibrary, DecodesEveryFormatAsFFmpegDoes) {
  for (const TFormatCase& C : kFormats) {
    SCOPED_TRACE(C.File);
    TMemorySource Src = SourceOf(C.File);
    TDecodeRun R = DecodeAll(Src, true);
    ASSERT_TRUE(R.Opened);
    EXPECT_EQ(R.AudioStream, C.AudioStream);
    EXPECT_EQ(R.Rate, C.Rate);
    EXPECT_EQ(R.Channels, C.Channels);
    EXPECT_EQ(R.BitDepth, C.BitDepth);
    // Duration is in milliseconds, while the timecodes checked below are in seconds.
    EXPECT_NEAR(R.Duration, 2500, 60);
    EXPECT_TRUE(R.BufferFromAllocator);
    // FFmpeg's size query is answered by the library, never passed on.
    for (int32_t O : Src.Origins) EXPECT_LE(O, 2);

    std::vector<uint8_t> Ref = ReadWholeFile(MediaPath(std::string(C.File) + ".ref"));
    if (C.Lossless) {
      // Lossless output must have the same size and bytes as the reference; lossy output must
      // match in size, with each float sample within 1e-4.
      ASSERT_EQ(R.Pcm.size(), Ref.size());
      EXPECT_TRUE(R.Pcm == Ref) << "PCM differs from ffmpeg's";
    } else {
      EXPECT_EQ(R.Pcm.size(), Ref.size());
      EXPECT_LT(MaxFloatError(R.Pcm, Ref), 1e-4);
    }
    // Timecodes rise through the source.
    ASSERT_FALSE(R.Timecodes.empty());
    EXPECT_LT(R.Timecodes.front(), 0.05);
    EXPECT_TRUE(std::is_sorted(R.Timecodes.begin(), R.Timecodes.end()));
    // The last block has to start near the end of the 2.5 s, so a run that stops early fails here
    // even though its timecodes are sorted.
    EXPECT_GT(R.Timecodes.back(), 2.2);
  }
}

// The engine takes one format per source: a stream that changes rate and
// channel count part-way still arrives in the format announced at the start.
TEST_F(MirovexLibrary, FormatChangeIsConvertedToTheAnnouncedFormat) {
  TMemorySource Src = SourceOf("chain.mp3");  // 2.5 s stereo 44100, then 1.5 s mono 22050
  TDecodeRun R = DecodeAll(Src, true);
  ASSERT_TRUE(R.Opened);
  EXPECT_EQ(R.Rate, 44100);
  EXPECT_EQ(R.Channels, 2);
  ASSERT_EQ(R.BitDepth, 32);
  // A frame is two 32-bit samples, 8 bytes. The two parts together should give 2.5 + 1.5 = 4 s,
  // about 176400 frames.
  size_t Frames = R.Pcm.size() / 8;
  EXPECT_NEAR(static_cast<double>(Frames) / 44100, 4.0, 0.1);
  // The second part is there, in both channels alike (mono spread out).
  std::vector<float> Tail(2 * 44100);
  // Keeps the offset in the copy below from going under zero.
  ASSERT_GE(Frames, 3 * 44100u);
  // Takes one second that ends 2000 frames before the end. With 176400 frames it starts at frame
  // 130300, or 2.95 s, well inside the mono part that begins at 2.5 s.
  std::memcpy(Tail.data(), R.Pcm.data() + 8 * (Frames - 44100 - 2000), Tail.size() * 4);
  double Energy = 0, Difference = 0;
  for (size_t I = 0; I < Tail.size(); I += 2) {
    Energy += Tail[I] * Tail[I];
    Difference += std::fabs(Tail[I] - Tail[I + 1]);
  }
  // Mean square of the left channel. Without this check a silent tail would pass the comparison of
  // the two channels.
  EXPECT_GT(Energy / 44100, 0.01);
  EXPECT_LT(Difference / 44100, 1e-6);
}

TEST_F(MirovexLibrary, ForwardOnlySourceDecodesWithoutSeekCallback) {
  for (const char* File : {"a.mp3", "a.ogg", "a.flac", "list.wav"}) {
    SCOPED_TRACE(File);
    // Two separate sources, because decoding moves the read position of the one it uses.
    TMemorySource Seekable = SourceOf(File), Forward = SourceOf(File);
    TDecodeRun A = DecodeAll(Seekable, true);
    TDecodeRun B = DecodeAll(Forward, false);
    ASSERT_TRUE(B.Opened);
    // Guards against an empty run, for which the comparison of the common part would hold
    // trivially.
    ASSERT_FALSE(A.Pcm.empty());
    // Without seeking an MP3's trailing tag cannot be read ahead, so its end
    // padding may stay (FFmpeg reading a pipe does the same); everything
    // before agrees.
    size_t Common = std::min(A.Pcm.size(), B.Pcm.size());
    EXPECT_TRUE(std::equal(A.Pcm.begin(), A.Pcm.begin() + Common, B.Pcm.begin()));
    // The allowance is one MP3 frame of stereo float samples: 1152 * 8 = 9216 bytes.
    EXPECT_LE(std::max(A.Pcm.size(), B.Pcm.size()) - Common, 1152u * 8);
  }
}

TEST_F(MirovexLibrary, VideoStreamIsDescribedButNotDecoded) {
  TMemorySource Src = SourceOf("av.mkv");
  mx_instance* I = mx_init();
  ASSERT_NE(I, nullptr);
  EXPECT_EQ(mx_open(I, &Src, nullptr, &TMemorySource::Read, &TMemorySource::Seek, nullptr), 1);
  ASSERT_EQ(I->StreamCount, 2);
  EXPECT_STREQ(I->FormatName, "matroska,webm");
  mx_stream_info V, A;
  ASSERT_EQ(mx_get_stream_info(I, 0, &V), 1);
  ASSERT_EQ(mx_get_stream_info(I, 1, &A), 1);
  EXPECT_EQ(V.StreamType, MX_STREAM_VIDEO);
  EXPECT_EQ(V.Width, 64);
  EXPECT_EQ(V.Height, 48);
  EXPECT_EQ(A.StreamType, MX_STREAM_AUDIO);
  EXPECT_EQ(A.SamplesPerSecond, 44100);
  EXPECT_EQ(A.ChannelCount, 2);
  EXPECT_EQ(mx_create_decoder(I, 0), nullptr);
  // V still holds the video stream's description, so a StreamType of 0 afterwards shows that the
  // failed call clears it.
  EXPECT_EQ(mx_get_stream_info(I, 2, &V), 0);
  EXPECT_EQ(V.StreamType, 0);

  mx_decoder* D = mx_create_decoder(I, 1);
  ASSERT_NE(D, nullptr);
  int VideoPackages = 0;
  while (mx_package* P = mx_read_package(I)) {
    if (P->StreamIndex == 0) {
      ++VideoPackages;
      // D belongs to stream 1, so a video package must be turned away without an error that would
      // upset the audio decoding.
      EXPECT_EQ(mx_decode_package(P, D), 0);  // another stream's package yields nothing
    }
    mx_free_package(P);
  }
  EXPECT_EQ(VideoPackages, 25);
  mx_free_decoder(D);
  mx_free(I);
}

TEST_F(MirovexLibrary, SeekLandsOnTheSamplesOfItsTimecode) {
  std::vector<uint8_t> Ref = ReadWholeFile(MediaPath("a.flac.ref"));
  for (int32_t Direction : {-1, 0}) {
    SCOPED_TRACE(Direction);
    TMemorySource Src = SourceOf("a.flac");
    mx_instance* I = mx_init();
    mx_open(I, &Src, nullptr, &TMemorySource::Read, &TMemorySource::Seek, nullptr);
    mx_decoder* D = mx_create_decoder(I, 0);
    ASSERT_NE(D, nullptr);
    // Decode past the target first (blocks of 4608 frames), so a backward
    // seek really goes back.
    for (int K = 0; K < 15;) {
      mx_package* P = mx_read_package(I);
      ASSERT_NE(P, nullptr);
      // Counts only packages that produced samples. Fifteen blocks are 69120 frames, about 1.57 s,
      // which is past the 1 s target.
      K += mx_decode_package(P, D) > 0;
      mx_free_package(P);
    }
    // The target is in milliseconds, whereas the decoder's Timecode is in seconds.
    EXPECT_EQ(mx_seek(D, Direction, 1000), 1);
    // The block decoded before the seek must no longer be offered as current data.
    EXPECT_EQ(D->DataSize, 0);
    int32_t Got = 0;
    // A package may yield no samples, so reading goes on until the first real block.
    while (Got <= 0) {
      mx_package* P = mx_read_package(I);
      ASSERT_NE(P, nullptr);
      Got = mx_decode_package(P, D);
      mx_free_package(P);
    }
    // A block lasts 104.5 ms, so the one that holds the target may start that much before it.
    EXPECT_NEAR(D->Timecode, 1.0, 0.15);
    // The block holds exactly the source's frames at its timecode.
    size_t Offset = static_cast<size_t>(std::llround(D->Timecode * 44100)) * 4;
    // Blocks start on whole frames, and rounding recovers the frame number. A block at 41472 /
    // 44100 = 0.9404 s maps to frame 41472, byte 165888 at 4 bytes a frame. The assertion keeps
    // the comparison inside the reference.
    ASSERT_LE(Offset + D->DataSize, Ref.size());
    EXPECT_EQ(std::memcmp(D->DataBuffer, Ref.data() + Offset, D->DataSize), 0);
    mx_free_decoder(D);
    mx_free(I);
  }
}

TEST_F(MirovexLibrary, SeekWithoutSeekCallbackFailsAndDecodingGoesOn) {
  TMemorySource Src = SourceOf("a.flac");
  mx_instance* I = mx_init();
  mx_open(I, &Src, nullptr, &TMemorySource::Read, nullptr, nullptr);
  mx_decoder* D = mx_create_decoder(I, 0);
  ASSERT_NE(D, nullptr);
  int Blocks = 0;
  // Returns false only when no package is left; one that gives no samples still counts as
  // progress.
  auto DecodeOne = [&] {
    mx_package* P = mx_read_package(I);
    if (!P) return false;
    Blocks += mx_decode_package(P, D) > 0;
    mx_free_package(P);
    return true;
  };
  while (Blocks < 18) ASSERT_TRUE(DecodeOne());
  // The start has long left the read buffer.
  EXPECT_EQ(mx_seek(D, -1, 0), 0);
  // The refused seek must leave the position untouched, so the remaining blocks follow on from the
  // 18 already decoded.
  while (DecodeOne()) {
  }
  // 110250 / 4608 is 23.9, so the last of the 24 blocks is a short one. Any other total means
  // blocks were lost or repeated around the seek.
  EXPECT_EQ(Blocks, 24);  // 2.5 s in blocks of 4608 frames
  mx_free_decoder(D);
  mx_free(I);
}

TEST_F(MirovexLibrary, UnreadableSourcesOpenNothing) {
  // The fixed seed gives the same noise on every run, so the outcome cannot vary with chance.
  std::mt19937 Rng(7);
  std::vector<uint8_t> Noise(8192);
  for (auto& B : Noise) B = static_cast<uint8_t>(Rng());
  std::vector<uint8_t> Text(4096, 'x');
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Data;
  };
  for (const TCase& C : {TCase{"empty", {}}, TCase{"noise", Noise}, TCase{"text", Text}}) {
    SCOPED_TRACE(C.Name);
    TMemorySource Src;
    Src.Data = C.Data;
    mx_instance* I = mx_init();
    ASSERT_NE(I, nullptr);
    EXPECT_EQ(mx_open(I, &Src, nullptr, &TMemorySource::Read, &TMemorySource::Seek, nullptr), 0);
    EXPECT_EQ(I->Opened, 0);
    EXPECT_EQ(I->StreamCount, 0);
    // -1 marks an unknown length, as distinct from a source of length 0.
    EXPECT_EQ(I->Duration, -1);
    EXPECT_EQ(mx_create_decoder(I, 0), nullptr);
    EXPECT_EQ(mx_read_package(I), nullptr);
    // An instance whose open failed still has to be freed.
    mx_free(I);
  }
}

TEST_F(MirovexLibrary, OpenAndCloseCallbacksFrameTheSource) {
  struct TCalls {
    int Open = 0, Close = 0;
    int32_t Answer = 1;
  };
  // Static because the callbacks are passed as plain function pointers. A lambda converts to one
  // only if it captures nothing, and a static can be used without capture.
  static TCalls Calls;
  auto OpenCb = [](void*) -> int32_t {
    ++Calls.Open;
    return Calls.Answer;
  };
  auto CloseCb = [](void*) { ++Calls.Close; };

  for (int32_t Answer : {1, 0}) {
    SCOPED_TRACE(Answer);
    // The counters outlive each pass of the loop, so they are reset here before the new answer is
    // set.
    Calls = TCalls{};
    Calls.Answer = Answer;
    TMemorySource Src = SourceOf("a.ogg");
    mx_instance* I = mx_init();
    // Answer serves as the callback's reply and as the expected result, since mx_open and Opened
    // both follow it.
    EXPECT_EQ(mx_open(I, &Src, OpenCb, &TMemorySource::Read, nullptr, CloseCb), Answer);
    EXPECT_EQ(I->Opened, Answer);
    // An instance is opened once.
    EXPECT_EQ(mx_open(I, &Src, OpenCb, &TMemorySource::Read, nullptr, CloseCb), 0);
    // Still 1 after the second mx_open: that call is refused before it reaches the callback, even
    // when the first open had failed.
    EXPECT_EQ(Calls.Open, 1);
    mx_free(I);
    // A source the open callback refused is neither read nor closed.
    EXPECT_EQ(Calls.Close, Answer);
    if (Answer == 0) {
      EXPECT_EQ(Src.Reads, 0);
    }
  }
}

TEST_F(MirovexLibrary, ReadErrorEndsDecodingWithWhatCameBefore) {
  TMemorySource Whole = SourceOf("a.flac");
  TDecodeRun Full = DecodeAll(Whole, true);
  TMemorySource Src = SourceOf("a.flac");
  // Reads fail from the middle of the file on, late enough for the open itself to succeed.
  Src.FailReadsAfter = static_cast<int64_t>(Src.Data.size() / 2);
  TDecodeRun R = DecodeAll(Src, true);
  ASSERT_TRUE(R.Opened);
  // A loose lower bound, as the share of samples in the first half of a compressed file is not
  // fixed. The prefix check below then shows that nothing decoded before the error was altered.
  EXPECT_GT(R.Pcm.size(), Full.Pcm.size() / 4);
  EXPECT_LT(R.Pcm.size(), Full.Pcm.size());
  EXPECT_TRUE(std::equal(R.Pcm.begin(), R.Pcm.end(), Full.Pcm.begin()));
}

// Playlists and concatenation lists name other files; the library must not
// open them behind the caller's back.
TEST_F(MirovexLibrary, NestedResourcesAreNotOpened) {
  // The lists name a file that exists and that other tests decode, so an empty result cannot come
  // from a missing target.
  std::string Target = MediaPath("a.flac");
  std::string Concat = "ffconcat version 1.0\nfile '" + Target + "'\n";
  std::string Hls = "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:2.5,\nfile://" + Target + "\n#EXT-X-ENDLIST\n";
  for (const std::string& Text : {Concat, Hls}) {
    SCOPED_TRACE(Text);
    TMemorySource Src;
    Src.Data.assign(Text.begin(), Text.end());
    // Whether the list itself counts as opened is left unchecked; what matters is that no samples
    // of the named file come out.
    TDecodeRun R = DecodeAll(Src, true);
    EXPECT_TRUE(R.Pcm.empty());
  }
}

TEST_F(MirovexLibrary, DamagedSourceDecodesSilently) {
  std::vector<uint8_t> Data = ReadWholeFile(MediaPath("a.mp3"));
  std::mt19937 Rng(11);
  // The value has its lowest bit set, so it is never 0 and every chosen byte really changes. The
  // first 2000 bytes stay whole, which lets the source still be recognised.
  for (size_t I = 2000; I < Data.size(); I += 997) Data[I] ^= static_cast<uint8_t>(Rng() | 1);

  // Capture whatever reaches the process's standard error meanwhile.
  std::string Captured = MediaDir() + "/stderr.txt";
  // Empties what was buffered earlier, so it goes to the real standard error and not into the
  // capture.
  fflush(stderr);
  int Saved = dup(2);
  int Fd = open(Captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(Fd, 0);
  dup2(Fd, 2);
  // Descriptor 2 keeps the file open after its duplicate is closed.
  close(Fd);
  TMemorySource Src;
  Src.Data = Data;
  TDecodeRun R = DecodeAll(Src, true);
  // Must come before the restore: text still buffered would otherwise escape the capture and the
  // check would miss it.
  fflush(stderr);
  dup2(Saved, 2);
  close(Saved);

  EXPECT_TRUE(R.Opened);
  EXPECT_FALSE(R.Pcm.empty());
  EXPECT_TRUE(ReadWholeFile(Captured).empty()) << "the library logged";
}

TEST_F(MirovexLibrary, DecoderOutlivingItsInstanceDecodesNothing) {
  TMemorySource Src = SourceOf("a.ogg");
  mx_instance* I = mx_init();
  mx_open(I, &Src, nullptr, &TMemorySource::Read, &TMemorySource::Seek, nullptr);
  mx_decoder* D = mx_create_decoder(I, 0);
  ASSERT_NE(D, nullptr);
  mx_package* P = mx_read_package(I);
  ASSERT_NE(P, nullptr);
  // Frees the instance while a decoder and a package made from it are still held. Both records
  // must stay valid, refuse to work, and be returned by their own free calls below; TearDown
  // notices if one is not.
  mx_free(I);
  EXPECT_EQ(mx_decode_package(P, D), 0);
  EXPECT_EQ(mx_seek(D, 0, 0), 0);
  mx_free_package(P);
  mx_free_decoder(D);
}

TEST_F(MirovexLibrary, NullArgumentsAreRefused) {
  mx_stream_info Info;
  EXPECT_EQ(mx_open(nullptr, nullptr, nullptr, &TMemorySource::Read, nullptr, nullptr), 0);
  mx_instance* I = mx_init();
  EXPECT_EQ(mx_open(I, nullptr, nullptr, nullptr, nullptr, nullptr), 0);  // read is required
  EXPECT_EQ(mx_get_stream_info(I, 0, &Info), 0);
  EXPECT_EQ(mx_get_stream_info(I, 0, nullptr), 0);
  EXPECT_EQ(mx_create_decoder(nullptr, 0), nullptr);
  EXPECT_EQ(mx_read_package(nullptr), nullptr);
  EXPECT_EQ(mx_decode_package(nullptr, nullptr), 0);
  EXPECT_EQ(mx_seek(nullptr, 0, 0), 0);
  // The free functions must accept null and do nothing, as free does.
  mx_free_package(nullptr);
  mx_free_decoder(nullptr);
  mx_free(nullptr);
  mx_free(I);
}

}  // namespace
