/*
 * Checks the choice of clock at start-up, the performance clock's care for thread affinity, and
 * the loading, lookup and freeing of shared libraries on the real platform. The tests touch state
 * that outlives each of them: the affinity mask, the error mode and the thread's rounding mode.
 * The tests that change the mask or the rounding mode put them back, so later tests start from the
 * same values.
 */
#include "foundation/CrSysUtils.h"
#include "platform/Threads.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

using qvwin::FreeLibrary, qvwin::HMODULE, qvwin::LoadLibraryA, qvwin::SetErrorMode, qvwin::Sleep;

namespace {

cpu_set_t CurrentAffinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  pthread_getaffinity_np(pthread_self(), sizeof set, &set);
  return set;
}

TEST(Clock, SelectedAtStartupAndAdvances) {
  {
    TCrUnitSequence units{&CrSysUtilsUnit};
    EXPECT_EQ(GetMilliseconds, &PerformanceMilliseconds);
  }
  // The unit sequence has already ended here, so the clock must stay callable after shutdown. The
  // bound is 19 ms rather than 20 to allow for a small difference between the sleep and the clock.
  const double a = GetMilliseconds();
  Sleep(20);
  const double b = GetMilliseconds();
  EXPECT_GE(b - a, 19.0);
  EXPECT_GE(TickMilliseconds(), 0.0);
}

TEST(Clock, PerformanceReadLeavesThreadAffinityAsItWas) {
  const cpu_set_t before = CurrentAffinity();
  const uint32_t saved = TimerAffinityMask.load();
  // The first processor, and then a mask the thread may not be allowed,
  // which the platform refuses: the read still succeeds.
  for (uint32_t mask : {1u, 0x80000000u}) {
    TimerAffinityMask = mask;
    EXPECT_GT(PerformanceMilliseconds(), 0.0);
    const cpu_set_t after = CurrentAffinity();
    EXPECT_TRUE(CPU_EQUAL(&before, &after)) << "mask " << mask;
  }
  TimerAffinityMask = saved;
}

TEST(Library, LoadsResolvesAndFrees) {
  HMODULE m = LoadSharedLibrary("libm.so.6");
  ASSERT_NE(m, nullptr);
  auto cosine = reinterpret_cast<double (*)(double)>(GetLibraryProc(m, "cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(GetLibraryProc(m, "no_such_symbol_here"), nullptr);
  EXPECT_EQ(GetLibraryProc(m, nullptr), nullptr);
  EXPECT_TRUE(FreeSharedLibrary(m));
}

TEST(Library, FailuresGiveNullAndFalse) {
  const std::string notLibrary = std::string(QUENVO_TEST_TMP) + "/not_a_library.so";
  std::ofstream(notLibrary) << "plain text, no ELF header\n";
  // The last name is 18 characters long with a NUL after the ninth. Cut at that NUL it would name
  // a library that loads, so null shows that the whole string counts.
  for (const std::string& name :
       {std::string(), std::string("/no/such/dir/libnothing.so"), notLibrary, std::string("libm.so.6\0trailing", 18)})
    EXPECT_EQ(LoadSharedLibrary(name), nullptr) << name;
  std::remove(notLibrary.c_str());

  EXPECT_EQ(GetLibraryProc(nullptr, "cos"), nullptr);
  EXPECT_FALSE(FreeSharedLibrary(nullptr));
  // The error mode is back to 0 after a failed load, too.
  EXPECT_EQ(SetErrorMode(0), 0u);
}

TEST(Library, KeepsCallersFloatingPointState) {
  ASSERT_EQ(std::fegetround(), FE_TONEAREST);
  HMODULE m = LoadSharedLibrary(FPU_FIXTURE_PATH);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(std::fegetround(), FE_TONEAREST);
  auto answer = reinterpret_cast<int (*)()>(GetLibraryProc(m, "fixture_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_TRUE(FreeSharedLibrary(m));

  // The fixture does change the mode when loaded without the guard.
  HMODULE raw = LoadLibraryA(FPU_FIXTURE_PATH);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(std::fegetround(), FE_UPWARD);
  // The unguarded load left this thread rounding upward, which would reach later tests.
  std::fesetround(FE_TONEAREST);
  FreeLibrary(raw);
}

}  // namespace
