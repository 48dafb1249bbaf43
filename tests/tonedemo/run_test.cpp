// tonedemo as a user meets its failures: no output device, and an output
// that cannot be opened.
#include <gtest/gtest.h>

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

}  // namespace
