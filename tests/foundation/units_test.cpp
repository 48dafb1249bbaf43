/*
 * Checks that a TCrUnitSequence runs start hooks in list order and, on its end or a failed start,
 * the stop hooks of started units in reverse.
 */
#include "foundation/CrUnits.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

std::string g_log;
void StartA() { g_log += "+A"; }
void StopA() { g_log += "-A"; }
void StartB() { g_log += "+B"; }
void StopB() { g_log += "-B"; }
void StartFail() { throw std::runtime_error("no"); }

const TCrUnit UnitA{"A", &StartA, &StopA};
const TCrUnit UnitB{"B", &StartB, &StopB};
const TCrUnit UnitNoHooks{"N", nullptr, nullptr};
// Its stop hook writes -A, so stopping the unit that failed would show as an extra mark.
const TCrUnit UnitFail{"F", &StartFail, &StopA};

TEST(Units, StartInOrderAndStopInReverse) {
  g_log.clear();
  {
    TCrUnitSequence seq{&UnitA, &UnitNoHooks, &UnitB};
    EXPECT_EQ(g_log, "+A+B");
  }
  EXPECT_EQ(g_log, "+A+B-B-A");
}

TEST(Units, FailedStartupStopsOnlyWhatStarted) {
  g_log.clear();
  EXPECT_THROW((TCrUnitSequence{&UnitA, &UnitB, &UnitFail, &UnitA}), std::runtime_error);
  EXPECT_EQ(g_log, "+A+B-B-A");
}

}  // namespace
