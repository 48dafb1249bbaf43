#include "foundation/CrContainers.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<int*> Walk(TCrLinkedList& L) {
  std::vector<int*> Seen;
  L.StartIteration();
  while (!L.ReachedEnd()) Seen.push_back(static_cast<int*>(L.Iterate()));
  return Seen;
}

TEST(LinkedList, AddAppendsAndReturnsIndex) {
  int A = 1, B = 2, C = 3;
  TCrLinkedList L;
  EXPECT_EQ(L.Count, 0);
  EXPECT_EQ(L.First, nullptr);
  EXPECT_TRUE(L.ReachedEnd());

  EXPECT_EQ(L.Add(&A), 0);
  EXPECT_EQ(L.First, L.Last);
  EXPECT_EQ(L.Add(&B), 1);
  EXPECT_EQ(L.Add(&C), 2);
  EXPECT_EQ(L.Count, 3);
  EXPECT_EQ(L.Last->Data, &C);
  EXPECT_EQ(L.Last->Next, nullptr);
  EXPECT_EQ(Walk(L), (std::vector<int*>{&A, &B, &C}));
  // A second walk starts over from the front.
  EXPECT_EQ(Walk(L), (std::vector<int*>{&A, &B, &C}));
  // Iterate past the end is a caller error; it must not crash.
  EXPECT_EQ(L.Iterate(), nullptr);
}

TEST(LinkedList, ClearDuringWalkEndsItAndKeepsData) {
  int A = 1, B = 2;
  TCrLinkedList L;
  L.Add(&A);
  L.Add(&B);
  L.StartIteration();
  EXPECT_EQ(L.Iterate(), &A);
  L.Clear();
  EXPECT_TRUE(L.ReachedEnd());
  EXPECT_EQ(L.Count, 0);
  EXPECT_EQ(L.First, nullptr);
  EXPECT_EQ(L.Last, nullptr);
  EXPECT_EQ(A + B, 3);  // data untouched
  // The list is usable again after Clear.
  EXPECT_EQ(L.Add(&B), 0);
  EXPECT_EQ(Walk(L), (std::vector<int*>{&B}));
}

TEST(LinkedList, ManyItemsFreeWithoutRecursion) {
  TCrLinkedList L;
  for (int i = 0; i < 200000; ++i) L.Add(nullptr);
  EXPECT_EQ(L.Count, 200000);
  // Destruction frees them all; the sanitizer build checks for leaks.
}

}  // namespace
