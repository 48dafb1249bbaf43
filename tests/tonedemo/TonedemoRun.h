#pragma once
// Runs the tone program as a user would, in a folder of the test's own.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

#include "../common/AudioServer.h"

class TonedemoRun : public ::testing::Test {
protected:
  void SetUp() override {
    Dir = qvtest::MakeTempDir("tonedemo");
    ASSERT_FALSE(Dir.empty());
  }
  // Runs the program; when it has not ended by itself after Ms, ends it
  // with Signal. True when it ended by itself.
  bool RunFor(std::chrono::milliseconds Ms, const std::vector<std::string>& Env, int Signal = SIGTERM,
              const std::vector<std::string>& Args = {}) {
    qvtest::TChild Child;
    std::vector<std::string> Argv{TONEDEMO_PROGRAM};
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    EXPECT_TRUE(Child.Start(Argv, Env, Dir + "/stdout.txt", Dir + "/stderr.txt"));
    const bool Ended = Child.Wait(static_cast<int>(Ms.count()));
    if (!Ended) Child.Kill(Signal);
    Status = Child.Status();
    return Ended;
  }
  std::string Stdout() { return qvtest::ReadText(Dir + "/stdout.txt"); }
  std::string Stderr() { return qvtest::ReadText(Dir + "/stderr.txt"); }

  std::string Dir;
  int Status = 0;
};
