#include "foundation/CrContainers.h"

TCrLinkedList::~TCrLinkedList() { Clear(); }

int32_t TCrLinkedList::Add(void* Data) {
  // The list owns its items: allocated here, freed only by Clear.
  auto* Item = new TCrLinkedListItem{nullptr, Data};
  if (Last)
    Last->Next = Item;
  else
    First = Item;
  Last = Item;
  return Count++;
}

void* TCrLinkedList::Iterate() noexcept {
  if (!Current) return nullptr;
  void* Data = Current->Data;
  Current = Current->Next;
  return Data;
}

void TCrLinkedList::Clear() noexcept {
  TCrLinkedListItem* Item = First;
  while (Item) {
    TCrLinkedListItem* Next = Item->Next;
    delete Item;
    Item = Next;
  }
  First = Last = Current = nullptr;
  Count = 0;
}
