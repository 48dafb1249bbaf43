// The WASAPI driver and its stream driver, bound to the bridge's code in
// this program and playing into the hand-driven test endpoint.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "LinkedBridge.h"
#include "drivers/QvWASAPI.h"
#include "foundation/QvUtils.h"
#include "testing/TestEndpoint.h"

namespace {

// A source that writes Fill into the first Write bytes it is offered (all of
// them when Write is 0) and records every size it was asked for.
struct Source {
  uint8_t Fill = 0x55;
  uint32_t Write = 0;
  std::vector<uint32_t> Asked;
  uint32_t Read(void* Buffer, uint32_t Size, TQvSyncData& Sync) {
    Asked.push_back(Size);
    const uint32_t N = Write == 0 ? Size : std::min(Write, Size);
    std::memset(Buffer, Fill, N);
    Sync.State = 1;
    return N;
  }
  TQvReadCallback Callback() { return MakeMethod<&Source::Read>(this); }
};

std::vector<uint8_t> Bytes(size_t Count, uint8_t Value) { return std::vector<uint8_t>(Count, Value); }
std::vector<uint8_t> Tail(const std::vector<uint8_t>& V, size_t Count) {
  return std::vector<uint8_t>(V.end() - static_cast<std::ptrdiff_t>(Count), V.end());
}

class WasapiDriver : public testing::Test {
protected:
  void SetUp() override {
    wasapitest::UseLinkedBridge();
    Driver = CreateWASAPIDriver();
  }
  void TearDown() override {
    Stream.reset();
    EXPECT_EQ(Endpoint.LiveObjects(), 0) << "the bridge stream was not released";
    velsink::UnloadBridge();
  }
  TQvStreamDriver& Make(uint32_t Frequency = 44100, uint32_t Channels = 2, uint32_t Bits = 16) {
    Stream = Driver->CreateStreamDriver(-1, MakeAudioParametersEx(Frequency, Channels, Bits));
    // Five eighths of 32 ms: the bridge's 20 ms buffer, the 882 frames
    // these cases count in.
    Stream->RequestedLatency = 32;
    return *Stream;
  }

  TTestEndpoint Endpoint;
  std::unique_ptr<TQvDriver> Driver;
  std::unique_ptr<TQvStreamDriver> Stream;
  Source Src;
};

TEST_F(WasapiDriver, OffersOneDefaultDeviceAndAcceptsAnyId) {
  EXPECT_EQ(Driver->Priority, 100);
  EXPECT_STREQ(Driver->ClassRef()->Name, "TQvWASAPIDriver");
  struct Collect {
    std::vector<TQvAudioDevice> Devices;
    void Add(const TQvAudioDevice& D) { Devices.push_back(D); }
  } C;
  Driver->EnumDevices(MakeMethod<&Collect::Add>(&C));
  ASSERT_EQ(C.Devices.size(), 1u);
  EXPECT_EQ(C.Devices[0].Name, "WASAPI Default Audio Device");
  EXPECT_EQ(C.Devices[0].Id, -1);
  EXPECT_EQ(C.Devices[0].Priority, 10);
  EXPECT_EQ(C.Devices[0].Reserved, 0u);

  const TQvAudioParametersEx P = MakeAudioParametersEx(48000, 6, 32);
  for (int32_t Id : {-1, 0, 7}) {
    auto S = Driver->CreateStreamDriver(Id, P);
    ASSERT_NE(S, nullptr);
    EXPECT_EQ(S->Parameters, P);
    EXPECT_EQ(S->Latency, 20u);
  }
  EXPECT_FALSE(Endpoint.Initialized()) << "creating a stream driver opened a stream";
}

// The requested latency sizes the bridge's buffer (five eighths of it), the
// default being QvDefaultLatency; what the stream reports starts from that
// buffer (an endpoint of its own has nothing beyond it).
TEST_F(WasapiDriver, RequestedLatencySizesTheBufferAndTheReport) {
  struct Case {
    uint32_t Requested, BufferMs;
  };
  for (const Case& C : {Case{0, 13}, Case{10, 6}, Case{60, 38}, Case{500, 313}}) {
    SCOPED_TRACE(C.Requested);
    TTestEndpoint Local;
    TQvStreamDriver& S = Make();
    S.RequestedLatency = C.Requested;
    ASSERT_TRUE(S.Open());
    EXPECT_EQ(S.Latency, C.BufferMs);
    EXPECT_EQ(Local.BufferFrames(), (C.BufferMs * 44100 + 500) / 1000);
    EXPECT_NEAR(static_cast<double>(S.OutputLatencyUs()), C.BufferMs * 1000.0, 1000.0);
    Stream.reset();
  }
}

// No endpoint to reach: no device, so that setting up fails as it does on
// a path without the bridge; once one is there it is offered again.
TEST_F(WasapiDriver, OffersNoDeviceWhileThereIsNoEndpoint) {
  struct Collect {
    int Devices = 0;
    void Add(const TQvAudioDevice&) { ++Devices; }
  } C;
  Endpoint.SetPresent(false);
  Driver->EnumDevices(MakeMethod<&Collect::Add>(&C));
  EXPECT_EQ(C.Devices, 0);
  Endpoint.SetPresent(true);
  Driver->EnumDevices(MakeMethod<&Collect::Add>(&C));
  EXPECT_EQ(C.Devices, 1);
}

TEST_F(WasapiDriver, IdleDeliversNothingBeforeOpenOrBeforePlay) {
  TQvStreamDriver& S = Make();
  EXPECT_FALSE(S.Idle(Src.Callback()));
  ASSERT_TRUE(S.Open());
  EXPECT_FALSE(S.Open()) << "a second Open must fail";
  const int Live = Endpoint.LiveObjects();
  EXPECT_FALSE(S.Idle(Src.Callback()));  // the buffer is full of silence and not started
  EXPECT_TRUE(Src.Asked.empty());
  EXPECT_EQ(Endpoint.LiveObjects(), Live) << "the failed Open left a second stream";
}

TEST_F(WasapiDriver, A441FrameBlockOf16BitStereoAsksFor1764Bytes) {
  TQvStreamDriver& S = Make();
  ASSERT_TRUE(S.Open());
  S.Play();
  ASSERT_EQ(Endpoint.Consume(441), 441u);
  EXPECT_TRUE(S.Idle(Src.Callback()));
  EXPECT_EQ(Src.Asked, std::vector<uint32_t>{1764});
  EXPECT_EQ(S.SyncData.State, 1) << "the source gets the driver's own sync record";
  Endpoint.Consume(882);
  EXPECT_EQ(Tail(Endpoint.Played(), 1764), Bytes(1764, 0x55));
}

TEST_F(WasapiDriver, WhatTheSourceLeavesUnwrittenIsTheFormatsSilence) {
  struct Case {
    uint32_t Channels, Bits;
    uint8_t Silence;
  };
  for (const Case& C : {Case{2, 16, 0}, Case{1, 8, 127}, Case{2, 32, 0}}) {
    SCOPED_TRACE(testing::Message() << C.Channels << " ch " << C.Bits << " bit");
    TTestEndpoint Local;
    TQvStreamDriver& S = Make(44100, C.Channels, C.Bits);
    const uint32_t Frame = C.Channels * C.Bits / 8;
    ASSERT_TRUE(S.Open());
    S.Play();
    Local.Consume(200);
    Src.Write = 100 * Frame;
    ASSERT_TRUE(S.Idle(Src.Callback()));
    Local.Consume(882);
    const std::vector<uint8_t> Block = Tail(Local.Played(), 200 * Frame);
    EXPECT_EQ(std::vector<uint8_t>(Block.begin(), Block.begin() + 100 * Frame), Bytes(100 * Frame, 0x55));
    EXPECT_EQ(std::vector<uint8_t>(Block.begin() + 100 * Frame, Block.end()), Bytes(100 * Frame, C.Silence));
    Stream.reset();
    EXPECT_EQ(Local.LiveObjects(), 0);
  }
}

TEST_F(WasapiDriver, PauseHaltsTheDeviceAndStopKeepsItRunningOnSilence) {
  TQvStreamDriver& S = Make();
  ASSERT_TRUE(S.Open());
  S.Play();
  S.Pause();
  EXPECT_FALSE(Endpoint.Started());
  EXPECT_EQ(Endpoint.Consume(100), 0u);
  EXPECT_FALSE(S.Idle(Src.Callback()));

  S.Play();
  Endpoint.Consume(100);
  EXPECT_TRUE(S.Idle(Src.Callback()));
  EXPECT_EQ(Src.Asked.size(), 1u);

  // Stop resets a running client, which the client refuses; the stream runs
  // on and every block is silence without asking the source.
  S.Stop();
  EXPECT_TRUE(Endpoint.Started());
  Endpoint.Consume(882);
  EXPECT_TRUE(S.Idle(Src.Callback()));
  EXPECT_EQ(Src.Asked.size(), 1u);
  Endpoint.Consume(882);
  EXPECT_EQ(Tail(Endpoint.Played(), 882 * 4), Bytes(882 * 4, 0));

  S.Play();
  Endpoint.Consume(100);
  EXPECT_TRUE(S.Idle(Src.Callback()));
  EXPECT_EQ(Src.Asked.size(), 2u);
}

TEST_F(WasapiDriver, CloseReleasesTheStreamAndOpenMakesANewOne) {
  TQvStreamDriver& S = Make();
  ASSERT_TRUE(S.Open());
  S.Play();
  S.Close();
  EXPECT_EQ(Endpoint.LiveObjects(), 0);
  EXPECT_FALSE(S.Idle(Src.Callback()));
  S.Close();  // nothing left to close
  ASSERT_TRUE(S.Open());
  EXPECT_FALSE(Endpoint.Started()) << "a new stream starts stopped";
  // Destroying the open stream driver in TearDown releases it too.
}

// Without an endpoint the stream opens and waits for one (the bridge
// looks for it again while idled); without the bridge it cannot open.
TEST_F(WasapiDriver, OpensWithoutAnEndpointAndFailsWithoutTheBridge) {
  {
    TTestEndpoint Missing(false);
    EXPECT_TRUE(Make().Open());
    EXPECT_FALSE(Stream->Idle(Src.Callback()));
    EXPECT_EQ(Missing.LiveObjects(), 1) << "only the enumerator is held";
    Stream->Close();
    EXPECT_EQ(Missing.LiveObjects(), 0);
  }
  velsink::UnloadBridge();
  EXPECT_FALSE(Make().Open());
  Stream->Play();
  Stream->Close();
  EXPECT_FALSE(Endpoint.Initialized());
}

}  // namespace
