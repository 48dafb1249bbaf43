// The bridge library's exports against the hand-driven test endpoint.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/wasapi/WASAPI.h"
#include "testing/TestEndpoint.h"
#include "velsink/WaveFormat.h"
#include "velsink/velsink.h"

using namespace qvwin;

namespace {

struct FormatCase {
  int32_t Channels, Bits, Rate;
  WORD Tag;
  WORD BlockAlign;
  DWORD AvgBytes;
  WORD CbSize;
  DWORD Mask;  // checked for the extensible form only
  GUID SubFormat;
};

TEST(BridgeFormat, PlainForUpToTwoChannelsExtensibleAbove) {
  const GUID None{};
  const FormatCase Cases[] = {
      {2, 16, 44100, WAVE_FORMAT_PCM, 4, 44100 * 4, 0, 0, None},
      {1, 8, 22050, WAVE_FORMAT_PCM, 1, 22050, 0, 0, None},
      {2, 32, 48000, WAVE_FORMAT_IEEE_FLOAT, 8, 48000 * 8, 0, 0, None},
      {6, 16, 44100, WAVE_FORMAT_EXTENSIBLE, 12, 44100 * 12, 22, 63, KSDATAFORMAT_SUBTYPE_PCM},
      {3, 8, 8000, WAVE_FORMAT_EXTENSIBLE, 3, 8000 * 3, 22, 7, KSDATAFORMAT_SUBTYPE_PCM},
      {6, 32, 44100, WAVE_FORMAT_EXTENSIBLE, 24, 44100 * 24, 22, 63, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(testing::Message() << C.Channels << " ch " << C.Bits << " bit " << C.Rate << " Hz");
    WAVEFORMATEXTENSIBLE F;
    ASSERT_TRUE(BuildWaveFormat(C.Channels, C.Bits, C.Rate, F));
    EXPECT_EQ(F.Format.wFormatTag, C.Tag);
    EXPECT_EQ(F.Format.nChannels, C.Channels);
    EXPECT_EQ(F.Format.nSamplesPerSec, static_cast<DWORD>(C.Rate));
    EXPECT_EQ(F.Format.wBitsPerSample, C.Bits);
    EXPECT_EQ(F.Format.nBlockAlign, C.BlockAlign);
    EXPECT_EQ(F.Format.nAvgBytesPerSec, C.AvgBytes);
    EXPECT_EQ(F.Format.cbSize, C.CbSize);
    if (C.Tag == WAVE_FORMAT_EXTENSIBLE) {
      EXPECT_EQ(F.Samples.wValidBitsPerSample, C.Bits);
      EXPECT_EQ(F.dwChannelMask, C.Mask);
      EXPECT_TRUE(F.SubFormat == C.SubFormat);
    } else {
      // The bytes beyond the plain record stay zero.
      const auto* Tail = reinterpret_cast<const uint8_t*>(&F) + sizeof(WAVEFORMATEX);
      EXPECT_EQ(std::vector<uint8_t>(Tail, Tail + 22), std::vector<uint8_t>(22, 0));
    }
  }
}

TEST(BridgeFormat, RefusesValuesThatDoNotFitTheRecord) {
  const int32_t Cases[][3] = {
      {0, 16, 44100},
      {-2, 16, 44100},
      {2, 0, 44100},
      {2, 16, 0},
      {2, 16, -44100},
      {65538, 16, 44100},                            // would pass as 2 channels
      {40000, 32, 8000},                             // block align beyond 16 bits
      {2, 32, std::numeric_limits<int32_t>::max()},  // bytes per second beyond 32 bits
  };
  for (const auto& C : Cases) {
    WAVEFORMATEXTENSIBLE F;
    EXPECT_FALSE(BuildWaveFormat(C[0], C[1], C[2], F)) << C[0] << " " << C[1] << " " << C[2];
  }
}

// Records the blocks the bridge hands out and fills them with a marker.
struct Recorder {
  uint32_t BlockAlign = 4;
  uint8_t Fill = 0x11;
  bool Throw = false;
  std::vector<uint32_t> Blocks;
};

void Record(void* User, uint8_t* Data, uint32_t Frames) {
  auto* R = static_cast<Recorder*>(User);
  R->Blocks.push_back(Frames);
  std::memset(Data, R->Fill, size_t{Frames} * R->BlockAlign);
  if (R->Throw) throw std::runtime_error("source failed");
}

std::vector<uint8_t> Bytes(size_t Count, uint8_t Value) { return std::vector<uint8_t>(Count, Value); }
std::vector<uint8_t> Tail(const std::vector<uint8_t>& V, size_t Count) {
  return std::vector<uint8_t>(V.end() - static_cast<std::ptrdiff_t>(Count), V.end());
}

class BridgeStream : public testing::Test {
protected:
  void SetUp() override {
    Stream = wasapi_open(&Rec, 2, 16, 44100);
    ASSERT_NE(Stream, nullptr);
  }
  void TearDown() override {
    wasapi_close(Stream);
    EXPECT_EQ(Endpoint.LiveObjects(), 0) << "wasapi_close left an interface unreleased";
  }

  TTestEndpoint Endpoint;
  Recorder Rec;
  wasapi_stream* Stream = nullptr;
};

TEST_F(BridgeStream, OpensStoppedWithTheWholeBufferQueuedAsSilence) {
  WAVEFORMATEXTENSIBLE Expected;
  ASSERT_TRUE(BuildWaveFormat(2, 16, 44100, Expected));
  const WAVEFORMATEXTENSIBLE Got = Endpoint.Format();
  EXPECT_EQ(std::memcmp(&Got, &Expected, sizeof Got), 0) << "the endpoint got another format";
  EXPECT_EQ(Endpoint.BufferFrames(), 882u);  // 20 ms
  EXPECT_FALSE(Endpoint.Started());

  EXPECT_EQ(wasapi_idle(Stream, &Record), 0);
  EXPECT_EQ(Endpoint.Consume(100), 0u) << "a stream that was not started played";
  EXPECT_EQ(wasapi_idle(Stream, &Record), 0);
  EXPECT_TRUE(Rec.Blocks.empty());

  ASSERT_EQ(wasapi_start(Stream), S_OK);
  EXPECT_EQ(Endpoint.Consume(1000), 882u);
  EXPECT_EQ(Endpoint.Played(), Bytes(882 * 4, 0));
}

TEST_F(BridgeStream, NeverRequestsBlocksOfFewerThan65Frames) {
  ASSERT_EQ(wasapi_start(Stream), S_OK);
  ASSERT_EQ(Endpoint.Consume(64), 64u);
  EXPECT_EQ(wasapi_idle(Stream, &Record), 0);
  EXPECT_TRUE(Rec.Blocks.empty());

  ASSERT_EQ(Endpoint.Consume(1), 1u);
  EXPECT_EQ(wasapi_idle(Stream, &Record), 1);
  EXPECT_EQ(Rec.Blocks, std::vector<uint32_t>{65});
  EXPECT_EQ(wasapi_idle(Stream, &Record), 0) << "the buffer is full again";

  // The block is played after the silence that was queued before it.
  ASSERT_EQ(Endpoint.Consume(882), 882u);
  EXPECT_EQ(Tail(Endpoint.Played(), 65 * 4), Bytes(65 * 4, 0x11));
  EXPECT_EQ(Endpoint.Played()[(65 + 817) * 4 - 1], 0);
}

TEST_F(BridgeStream, HandsTheWholeFreePartOverInOneBlock) {
  ASSERT_EQ(wasapi_start(Stream), S_OK);
  Endpoint.Consume(500);
  EXPECT_EQ(wasapi_idle(Stream, &Record), 1);
  Endpoint.Consume(882);
  EXPECT_EQ(wasapi_idle(Stream, &Record), 1);
  EXPECT_EQ(Rec.Blocks, (std::vector<uint32_t>{500, 882}));
}

TEST_F(BridgeStream, ControlCallsPassTheClientResultThrough) {
  EXPECT_EQ(wasapi_start(Stream), S_OK);
  EXPECT_EQ(wasapi_start(Stream), AUDCLNT_E_NOT_STOPPED);
  EXPECT_EQ(wasapi_reset(Stream), AUDCLNT_E_NOT_STOPPED);
  EXPECT_EQ(wasapi_stop(Stream), S_OK);
  EXPECT_EQ(wasapi_stop(Stream), S_FALSE);
  EXPECT_EQ(Endpoint.Consume(100), 0u) << "a stopped stream played";
  EXPECT_EQ(wasapi_reset(Stream), S_OK);
  // Reset dropped the queued silence: the whole buffer is free.
  EXPECT_EQ(wasapi_idle(Stream, &Record), 1);
  EXPECT_EQ(Rec.Blocks, std::vector<uint32_t>{882});
}

TEST_F(BridgeStream, ACallbackThatThrowsLeavesTheStreamUsable) {
  ASSERT_EQ(wasapi_start(Stream), S_OK);
  Endpoint.Consume(100);
  Rec.Throw = true;
  EXPECT_EQ(wasapi_idle(Stream, &Record), 0);
  Rec.Throw = false;
  // The failed block was queued as silence, not as what the callback left.
  Endpoint.Consume(882);
  EXPECT_EQ(Tail(Endpoint.Played(), 100 * 4), Bytes(100 * 4, 0));
  EXPECT_EQ(wasapi_idle(Stream, &Record), 1);
  EXPECT_EQ(Rec.Blocks, (std::vector<uint32_t>{100, 882}));
}

TEST_F(BridgeStream, BadArgumentsDoNothing) {
  EXPECT_EQ(wasapi_idle(Stream, nullptr), 0);
  EXPECT_EQ(wasapi_idle(nullptr, &Record), 0);
  EXPECT_EQ(wasapi_start(nullptr), E_POINTER);
  EXPECT_EQ(wasapi_stop(nullptr), E_POINTER);
  EXPECT_EQ(wasapi_reset(nullptr), E_POINTER);
  wasapi_close(nullptr);
  EXPECT_TRUE(Rec.Blocks.empty());
}

// Longer than the bridge waits between two tries to open a device.
void WaitForRetry() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

// The device goes away while the stream plays and comes back: the bridge
// asks for nothing while it is away (the source is not run ahead), holds
// only its enumerator, and plays on on the new device, started as before.
TEST_F(BridgeStream, PlaysOnWhenTheDeviceComesBackWithNothingOwedForTheGap) {
  ASSERT_EQ(wasapi_start(Stream), S_OK);
  ASSERT_EQ(Endpoint.Consume(500), 500u);
  ASSERT_EQ(wasapi_idle(Stream, &Record), 1);

  Endpoint.SetPresent(false);
  EXPECT_EQ(wasapi_idle(Stream, &Record), 0);
  EXPECT_EQ(wasapi_idle(Stream, &Record), 0);
  EXPECT_EQ(Endpoint.LiveObjects(), 1) << "the lost device's clients were kept";
  WaitForRetry();
  EXPECT_EQ(wasapi_idle(Stream, &Record), 0);

  Endpoint.SetPresent(true);
  WaitForRetry();
  EXPECT_EQ(wasapi_idle(Stream, &Record), 0) << "the new buffer starts full of silence";
  EXPECT_TRUE(Endpoint.Started()) << "a started stream came back stopped";
  const size_t Before = Endpoint.Played().size();
  ASSERT_EQ(Endpoint.Consume(1000), 882u);
  EXPECT_EQ(Endpoint.Played().size() - Before, 882u * 4);
  Rec.Fill = 0x22;
  EXPECT_EQ(wasapi_idle(Stream, &Record), 1);
  EXPECT_EQ(Rec.Blocks, (std::vector<uint32_t>{500, 882}));
  ASSERT_EQ(Endpoint.Consume(1000), 882u);
  EXPECT_EQ(Tail(Endpoint.Played(), 882 * 4), Bytes(882 * 4, 0x22));
}

TEST_F(BridgeStream, AStreamStoppedWhileTheDeviceIsAwayComesBackStopped) {
  ASSERT_EQ(wasapi_start(Stream), S_OK);
  Endpoint.SetPresent(false);
  EXPECT_EQ(wasapi_idle(Stream, &Record), 0);
  EXPECT_EQ(wasapi_stop(Stream), S_OK);
  EXPECT_EQ(wasapi_reset(Stream), S_OK);
  Endpoint.SetPresent(true);
  WaitForRetry();
  EXPECT_EQ(wasapi_idle(Stream, &Record), 0);
  EXPECT_TRUE(Endpoint.Initialized());
  EXPECT_FALSE(Endpoint.Started());
  EXPECT_EQ(wasapi_start(Stream), S_OK);
  EXPECT_TRUE(Endpoint.Started());
}

// Without a render endpoint the stream opens on none and plays once one
// appears; a format that cannot be built is still refused at once.
TEST(BridgeOpen, WithoutARenderEndpointWaitsForOneToAppear) {
  TTestEndpoint Endpoint(false);
  Recorder Rec;
  EXPECT_EQ(wasapi_device_present(), 0);
  EXPECT_EQ(Endpoint.LiveObjects(), 0) << "asking left something open";
  EXPECT_EQ(wasapi_open(&Rec, 0, 16, 44100), nullptr);
  EXPECT_EQ(Endpoint.LiveObjects(), 0);
  wasapi_stream* Stream = wasapi_open(&Rec, 2, 16, 44100);
  ASSERT_NE(Stream, nullptr);
  EXPECT_EQ(Endpoint.LiveObjects(), 1) << "only the enumerator is held";
  EXPECT_EQ(wasapi_start(Stream), S_OK);
  EXPECT_EQ(wasapi_idle(Stream, &Record), 0);

  Endpoint.SetPresent(true);
  EXPECT_EQ(wasapi_device_present(), 1);
  WaitForRetry();
  EXPECT_EQ(wasapi_idle(Stream, &Record), 0);
  EXPECT_TRUE(Endpoint.Started());
  ASSERT_EQ(Endpoint.Consume(100), 100u);
  EXPECT_EQ(wasapi_idle(Stream, &Record), 1);
  EXPECT_EQ(Rec.Blocks, std::vector<uint32_t>{100});
  wasapi_close(Stream);
  EXPECT_EQ(Endpoint.LiveObjects(), 0);
  // The enumerator itself can still be created.
  EXPECT_EQ(wasapi_available(), 1);
}

TEST(BridgeOpen, TakesOnlyFormatsTheEndpointPlaysUnchanged) {
  struct Case {
    int32_t Channels, Bits, Rate;
    bool Opens;
  };
  const Case Cases[] = {
      {1, 8, 11025, true},   {2, 16, 44100, true},      {6, 16, 44100, true},  {2, 32, 48000, true},
      {8, 32, 96000, true},  {2, 24, 44100, false},     {2, 12, 44100, false}, {9, 16, 44100, false},
      {0, 16, 44100, false}, {65538, 16, 44100, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(testing::Message() << C.Channels << " ch " << C.Bits << " bit " << C.Rate << " Hz");
    TTestEndpoint Endpoint;
    Recorder Rec;
    wasapi_stream* S = wasapi_open(&Rec, C.Channels, C.Bits, C.Rate);
    EXPECT_EQ(S != nullptr, C.Opens);
    if (S != nullptr) {
      EXPECT_EQ(Endpoint.Format().Format.nChannels, C.Channels);
      wasapi_close(S);
    }
    EXPECT_EQ(Endpoint.LiveObjects(), 0);
  }
}

// Without a test endpoint the bridge goes to SDL; its dummy driver
// consumes in real time and its absence stands for a machine without audio.
class ScopedEnv {
public:
  ScopedEnv(const char* Name, const char* Value) : Name_(Name) {
    if (const char* Old = std::getenv(Name)) Old_ = Old, Had_ = true;
    ::setenv(Name, Value, 1);
  }
  ~ScopedEnv() {
    if (Had_)
      ::setenv(Name_, Old_.c_str(), 1);
    else
      ::unsetenv(Name_);
  }

private:
  const char* Name_;
  std::string Old_;
  bool Had_ = false;
};

// Idles S until it has delivered Blocks blocks, for up to two seconds (an
// SDL device consumes in real time); returns the blocks delivered.
int IdleUntilDelivered(wasapi_stream* S, int Blocks) {
  int Delivered = 0;
  for (int I = 0; I < 2000 && Delivered < Blocks; ++I) {
    if (wasapi_idle(S, &Record) == 1)
      ++Delivered;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return Delivered;
}

// A sound system that is not there at start (SDL's audio cannot start):
// the bridge is still available, and its stream, started while it waits,
// plays once SDL's audio can start.
TEST(BridgeOverSdl, WaitsForASoundSystemThatIsNotThereYet) {
  Recorder Rec;
  wasapi_stream* S = nullptr;
  {
    ScopedEnv Driver("SDL_AUDIODRIVER", "no-such-driver");
    EXPECT_EQ(wasapi_available(), 1);
    // A program that asks first is told there is nothing to play on.
    EXPECT_EQ(wasapi_device_present(), 0);
    S = wasapi_open(&Rec, 2, 16, 44100);
    ASSERT_NE(S, nullptr);
    EXPECT_EQ(wasapi_start(S), S_OK);
    WaitForRetry();
    EXPECT_EQ(wasapi_idle(S, &Record), 0);
    EXPECT_TRUE(Rec.Blocks.empty());
  }
  ScopedEnv Driver("SDL_AUDIODRIVER", "dummy");
  EXPECT_EQ(IdleUntilDelivered(S, 2), 2) << "the stream did not play once SDL's audio could start";
  wasapi_close(S);
}

TEST(BridgeOverSdl, PlaysThroughTheDefaultDevice) {
  ScopedEnv Driver("SDL_AUDIODRIVER", "dummy");
  ASSERT_EQ(wasapi_available(), 1);
  EXPECT_EQ(wasapi_device_present(), 1);
  Recorder Rec;
  wasapi_stream* S = wasapi_open(&Rec, 2, 16, 44100);
  ASSERT_NE(S, nullptr);
  EXPECT_EQ(wasapi_idle(S, &Record), 0) << "the buffer starts full";
  ASSERT_EQ(wasapi_start(S), S_OK);
  EXPECT_EQ(IdleUntilDelivered(S, 3), 3);
  // The server buffering asked for while the device opened is not left
  // behind for the process's other streams and its children.
  const char* Latency = std::getenv("PULSE_LATENCY_MSEC");
  EXPECT_TRUE(Latency == nullptr || *Latency == '\0') << Latency;
  for (uint32_t Frames : Rec.Blocks) {
    EXPECT_GE(Frames, 65u);
    EXPECT_LE(Frames, 882u);
  }
  EXPECT_EQ(wasapi_stop(S), S_OK);
  wasapi_close(S);
}

}  // namespace
