#pragma once
// A typed list that owns the items it is told to own.
#include <cstdint>

#include "platform/Lists.h"

// The platform's list of references, typed, with one rule: an item whose
// FreeOnRemove is set is freed when it is deleted from the list (Delete,
// Remove, Clear, destruction; Extract takes it out without freeing). Clear
// and destruction go from the last item to the first. The item is out of
// the list before it is freed, so its destructor may look the list up.
template <class T>
class TQv3DOwningList : public TList {
public:
  TQv3DOwningList() = default;
  ~TQv3DOwningList() override { Clear(); }

  int32_t Add(T* Item) { return TList::Add(Item); }
  int32_t Remove(T* Item) { return TList::Remove(Item); }
  T* Extract(T* Item) { return static_cast<T*>(TList::Extract(Item)); }
  T* Items(int32_t Index) const { return static_cast<T*>(Get(Index)); }
  T* operator[](int32_t Index) const { return Items(Index); }

protected:
  void Notify(void* Ptr, TListNotification Action) override {
    T* item = static_cast<T*>(Ptr);
    if (Action == lnDeleted && item->FreeOnRemove) delete item;
  }
};
