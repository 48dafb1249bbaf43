// tonedemo as a user meets its failures (no output device, an output that
// cannot be opened) and its options.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "TonedemoRun.h"
#include "foundation/QvMessages.h"

namespace {

using namespace std::chrono_literals;

TEST_F(TonedemoRun, WithoutAnOutputDeviceItSaysSoAndFails) {
  ASSERT_TRUE(RunFor(10000ms, {"SDL_AUDIODRIVER=no-such-driver"}));
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 1) << Status;
  EXPECT_EQ(Stdout(), std::string(SQvInitializing) + "\n" + SQvNoDeviceFound + "\n");
}

TEST_F(TonedemoRun, OutputThatCannotBeOpenedSaysSoAndFails) {
  // The disk driver lists its device but cannot open a file in a missing folder.
  ASSERT_TRUE(RunFor(10000ms, {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + Dir + "/missing/out.raw"}));
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 1) << Status;
  EXPECT_EQ(Stdout(), std::string(SQvInitializing) + "\n" + SQvOpeningDriver + "\n" + SQvStreamOpenFailed + "\n");
}

// --help and --version answer and end without touching the audio: the disk
// driver's file is never made. An unknown argument is refused the same way.
TEST_F(TonedemoRun, HelpAndVersionAnswerWithoutPlaying) {
  struct Case {
    const char* Arg;
    int Status;
    const char* Out;  // how stdout begins
    const char* Err;  // what stderr holds
  };
  const Case Cases[] = {
      {"--help", 0, "Usage: tonedemo [--help] [--version]\n", ""},
      {"--version", 0, "tonedemo (Quenvo) " QUENVO_VERSION "\n", ""},
      {"--loud", 2, "", "tonedemo: unknown argument '--loud'\nTry 'tonedemo --help'.\n"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Arg);
    const std::string Capture = Dir + "/out.raw";
    ASSERT_TRUE(RunFor(10000ms, {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + Capture}, SIGTERM, {C.Arg}));
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == C.Status) << Status;
    EXPECT_EQ(Stdout().substr(0, std::strlen(C.Out)), C.Out);
    EXPECT_EQ(Stderr(), C.Err);
    EXPECT_FALSE(std::filesystem::exists(Capture)) << "the audio was opened";
  }
  // The usage names the manual page.
  ASSERT_TRUE(RunFor(10000ms, {}, SIGTERM, {"--help"}));
  EXPECT_NE(Stdout().find("tonedemo(1)"), std::string::npos) << Stdout();
}

}  // namespace
