/*
 * Checks that a bound method calls its member on the object it was made from, and that two compare
 * equal only when object and member both match.
 */
#include "foundation/CrBoundMethod.h"

#include <gtest/gtest.h>

namespace {

struct Counter {
  int Value = 0;
  int Add(int n) { return Value += n; }
  int Sub(int n) { return Value -= n; }
  int Get() const { return Value; }
};

TEST(BoundMethod, CallsTheMemberOnTheObject) {
  Counter c;
  auto add = MakeMethod<&Counter::Add>(&c);
  EXPECT_EQ(add(3), 3);
  EXPECT_EQ(add(4), 7);
  const Counter& cref = c;
  EXPECT_EQ(MakeMethod<&Counter::Get>(&cref)(), 7);
  EXPECT_EQ(add.Object(), &c);
}

TEST(BoundMethod, EqualOnlyForSameObjectAndMember) {
  Counter a, b;
  EXPECT_EQ(MakeMethod<&Counter::Add>(&a), MakeMethod<&Counter::Add>(&a));
  EXPECT_NE(MakeMethod<&Counter::Add>(&a), MakeMethod<&Counter::Add>(&b));
  // Both have the type int(int), so only the member itself can tell them apart.
  EXPECT_NE(MakeMethod<&Counter::Add>(&a), MakeMethod<&Counter::Sub>(&a));  // same signature
  // Default construction binds nothing, which tests as false.
  TCrBoundMethod<int(int)> none;
  EXPECT_FALSE(none);
  EXPECT_NE(none, MakeMethod<&Counter::Add>(&a));
}

}  // namespace
