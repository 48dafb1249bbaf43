#include "platform/Lists.h"

#include <string>
#include <utility>

void TList::CheckIndex(int32_t Index) const {
  if (Index < 0 || Index >= Count()) throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
}

int32_t TList::Add(void* Item) {
  const int32_t Index = Count();
  Items_.push_back(Item);
  if (Item) Notify(Item, lnAdded);
  return Index;
}

void TList::Insert(int32_t Index, void* Item) {
  if (Index < 0 || Index > Count()) throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
  Items_.insert(Items_.begin() + Index, Item);
  if (Item) Notify(Item, lnAdded);
}

void TList::Delete(int32_t Index) {
  CheckIndex(Index);
  void* Item = Items_[static_cast<size_t>(Index)];
  Items_.erase(Items_.begin() + Index);
  if (Item) Notify(Item, lnDeleted);
}

void* TList::Extract(void* Item) {
  const int32_t Index = IndexOf(Item);
  if (Index < 0) return nullptr;
  Items_.erase(Items_.begin() + Index);
  if (Item) Notify(Item, lnExtracted);
  return Item;
}

int32_t TList::Remove(void* Item) {
  const int32_t Index = IndexOf(Item);
  if (Index >= 0) Delete(Index);
  return Index;
}

void TList::Clear() {
  while (!Items_.empty()) Delete(Count() - 1);
  Items_.shrink_to_fit();
}

int32_t TList::IndexOf(const void* Item) const {
  for (size_t i = 0; i < Items_.size(); ++i)
    if (Items_[i] == Item) return static_cast<int32_t>(i);
  return -1;
}

void* TList::Get(int32_t Index) const {
  CheckIndex(Index);
  return Items_[static_cast<size_t>(Index)];
}

void TList::Put(int32_t Index, void* Item) {
  CheckIndex(Index);
  void* Old = Items_[static_cast<size_t>(Index)];
  if (Old == Item) return;
  Items_[static_cast<size_t>(Index)] = Item;
  if (Old) Notify(Old, lnDeleted);
  if (Item) Notify(Item, lnAdded);
}

void TList::Exchange(int32_t Index1, int32_t Index2) {
  CheckIndex(Index1);
  CheckIndex(Index2);
  std::swap(Items_[static_cast<size_t>(Index1)], Items_[static_cast<size_t>(Index2)]);
}

void TList::Move(int32_t CurIndex, int32_t NewIndex) {
  if (CurIndex == NewIndex) return;
  CheckIndex(CurIndex);
  CheckIndex(NewIndex);
  void* Item = Items_[static_cast<size_t>(CurIndex)];
  Items_.erase(Items_.begin() + CurIndex);
  Items_.insert(Items_.begin() + NewIndex, Item);
}
