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
  bool RunFor(std::chrono::milliseconds Ms, const std::vector<std::string>& Env, int Signal = SIGTERM) {
    qvtest::TChild Child;
    EXPECT_TRUE(Child.Start({TONEDEMO_PROGRAM}, Env, Dir + "/stdout.txt", Dir + "/stderr.txt"));
    const bool Ended = Child.Wait(static_cast<int>(Ms.count()));
    if (!Ended) Child.Kill(Signal);
    Status = Child.Status();
    return Ended;
  }
  std::string Stdout() { return qvtest::ReadText(Dir + "/stdout.txt"); }

  std::string Dir;
  int Status = 0;
};
