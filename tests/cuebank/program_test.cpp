// The cuebank program as a user starts it for its options: --help and
// --version answer and end with neither a window nor the audio. The run
// has no display, so a window it tried to open would end it with an error.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../common/AudioServer.h"

namespace {

TEST(CuebankProgram, HelpAndVersionAnswerWithoutAWindowOrAudio) {
  const std::string Dir = qvtest::MakeTempDir("cuebank-options");
  ASSERT_FALSE(Dir.empty());
  struct Case {
    const char* Arg;
    const char* Out;  // how stdout begins
  };
  const Case Cases[] = {
      {"--help", "Usage: cuebank [--help] [--version]"},
      {"--version", "cuebank (Quenvo) " QUENVO_VERSION "\n"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Arg);
    const std::string Capture = Dir + "/out.raw";
    qvtest::TChild Program;
    ASSERT_TRUE(Program.Start(
        {CUEBANK_PROGRAM, C.Arg},
        {"QT_QPA_PLATFORM=xcb", "DISPLAY=", "WAYLAND_DISPLAY=", "SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + Capture},
        Dir + "/stdout.txt", Dir + "/stderr.txt"));
    ASSERT_TRUE(Program.Wait(10000));
    EXPECT_TRUE(WIFEXITED(Program.Status()) && WEXITSTATUS(Program.Status()) == 0)
        << Program.Status() << qvtest::ReadText(Dir + "/stderr.txt");
    const std::string Out = qvtest::ReadText(Dir + "/stdout.txt");
    EXPECT_EQ(Out.substr(0, std::string(C.Out).size()), C.Out);
    EXPECT_EQ(qvtest::ReadText(Dir + "/stderr.txt"), "");
    EXPECT_FALSE(std::filesystem::exists(Capture)) << "the audio was opened";
  }
  std::filesystem::remove_all(Dir);
}

}  // namespace
