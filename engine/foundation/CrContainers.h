#pragma once
// A singly linked list of untyped data pointers with one built-in iteration
// cursor. The list owns its items, never the data they point to.
//
// A walk is always:  L.StartIteration(); while (!L.ReachedEnd()) use(L.Iterate());
// The cursor lives in the list, so two walks over one list must not nest.
#include <cstdint>

struct TCrLinkedListItem {
  TCrLinkedListItem* Next = nullptr;  // none for the last item
  void* Data = nullptr;
};

class TCrLinkedList {
public:
  TCrLinkedList() = default;
  ~TCrLinkedList();
  TCrLinkedList(const TCrLinkedList&) = delete;
  TCrLinkedList& operator=(const TCrLinkedList&) = delete;

  // Appends Data; returns the index of the new item (Count before the call).
  int32_t Add(void* Data);
  void StartIteration() noexcept { Current = First; }
  bool ReachedEnd() const noexcept { return Current == nullptr; }
  // Returns the data under the cursor and moves it on. Calling it on a
  // finished walk is a caller error; it then returns none.
  void* Iterate() noexcept;
  // Frees every item (not the data) and ends any walk in progress.
  void Clear() noexcept;

  TCrLinkedListItem* First = nullptr;
  TCrLinkedListItem* Last = nullptr;
  int32_t Count = 0;
  TCrLinkedListItem* Current = nullptr;  // the item the next Iterate returns
};
