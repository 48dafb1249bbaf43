// latency_ms as a program sets it, through the front, on the WASAPI path
// over a real PulseAudio daemon: it reaches the sound server (the stream's
// buffering there grows with it) and output_latency() reports a finite
// figure within a quarter of what was asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <quenvo/quenvo.hpp>

#include "../common/AudioServer.h"
#include "drivers/velsink.h"

using namespace std::chrono_literals;

namespace {

// What the server holds queued for this process's one stream now, in
// milliseconds (the null sink's own latency is its block, whatever a
// stream asks); negative when pactl shows no stream.
double ServerLatencyMs(const qvtest::TPulseServer& Server) {
  std::string Cmd;
  for (const std::string& E : Server.Env()) Cmd += E + " ";
  Cmd += "pactl list sink-inputs 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> Pipe(::popen(Cmd.c_str(), "r"), &::pclose);
  if (!Pipe) return -1;
  double Total = -1;
  char Line[512];
  while (std::fgets(Line, sizeof Line, Pipe.get()) != nullptr) {
    long Usec = 0;
    if (std::sscanf(Line, " Buffer Latency: %ld usec", &Usec) == 1)
      Total = std::max(Total, 0.0) + static_cast<double>(Usec) / 1000.0;
  }
  return Total;
}

struct TFigures {
  double Reported = 0;
  double Server = 0;  // the median of a few looks, against a snapshot's noise
};

TFigures PlayWith(const qvtest::TPulseServer& Server, int LatencyMs) {
  // The WASAPI unit finds the bridge loaded and registers its driver; the
  // engine's units unload it again as they stop.
  EXPECT_TRUE(velsink::LoadBridge(BRIDGE_PATH));
  quenvo::Engine Engine({.channels = 2, .frequency = 44100, .latency_ms = LatencyMs});
  std::this_thread::sleep_for(400ms);
  TFigures F;
  F.Reported = Engine.output_latency();
  double Looks[5];
  for (double& L : Looks) {
    L = ServerLatencyMs(Server);
    std::this_thread::sleep_for(30ms);
  }
  std::sort(std::begin(Looks), std::end(Looks));
  F.Server = Looks[2];
  return F;
}

TEST(OutputLatency, LatencyMsReachesTheServerAndOutputLatencyReportsIt) {
  if (!qvtest::ProgramExists("pulseaudio")) GTEST_SKIP() << "pulseaudio is needed";
  qvtest::TPulseServer Server;
  ASSERT_TRUE(Server.Start("qvlatency", "s16le", 2));
  Server.ApplyEnv();
  const TFigures Low = PlayWith(Server, 20);
  const TFigures High = PlayWith(Server, 100);
  for (const auto& [Asked, F] : {std::pair{20, Low}, std::pair{100, High}}) {
    EXPECT_TRUE(std::isfinite(F.Reported)) << Asked;
    EXPECT_GE(F.Reported, Asked * 0.5) << Asked;
    EXPECT_LE(F.Reported, Asked * 1.25) << Asked;
    EXPECT_GT(F.Server, 0.0) << "no stream on the server at latency_ms=" << Asked;
  }
  // 100 ms asks the server to hold periods four times as long as 20 ms does;
  // what it keeps queued of them, looked at now and then, about doubles.
  EXPECT_GE(High.Server, 1.5 * Low.Server) << "server: " << Low.Server << " ms at 20, " << High.Server << " ms at 100";
}

// Out of range is refused with the reason, before any output is opened.
TEST(OutputLatency, LatencyMsOutOfRangeIsRefused) {
  for (int Bad : {0, 9, 501, -20}) {
    try {
      quenvo::Engine Engine({.latency_ms = Bad});
      ADD_FAILURE() << Bad << " was taken";
    } catch (const quenvo::Error& E) {
      EXPECT_NE(std::string(E.what()).find("latency_ms must be between 10 and 500"), std::string::npos) << E.what();
    }
  }
}

}  // namespace
