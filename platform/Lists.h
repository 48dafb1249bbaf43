#pragma once
// The class library's pointer list: an ordered array of untyped pointers
// with a notification hook, so that a derived list can own what it holds.
#include <cstdint>
#include <vector>

#include "platform/Exceptions.h"

class EListError : public Exception {
public:
  using Exception::Exception;
};

enum TListNotification { lnAdded, lnExtracted, lnDeleted };

class TList {
public:
  TList() = default;
  TList(const TList&) = delete;
  TList& operator=(const TList&) = delete;
  // Frees the array only. Notify is virtual, and a destructor no longer
  // reaches the derived class, so a list that owns its items clears itself
  // in its own destructor.
  virtual ~TList() = default;

  // Appends Item; returns its index.
  int32_t Add(void* Item);
  void Insert(int32_t Index, void* Item);
  // Removes the item at Index and notifies lnDeleted (for a non-null item).
  void Delete(int32_t Index);
  // Removes the first occurrence of Item and notifies lnExtracted; returns
  // Item, or none when it is not in the list.
  void* Extract(void* Item);
  // Deletes the first occurrence of Item; returns its former index or -1.
  int32_t Remove(void* Item);
  // Deletes every item, last first.
  virtual void Clear();

  int32_t IndexOf(const void* Item) const;
  int32_t Count() const { return static_cast<int32_t>(Items_.size()); }
  void* Get(int32_t Index) const;
  // Replaces the item at Index: the old one is deleted, the new one added.
  void Put(int32_t Index, void* Item);
  void* operator[](int32_t Index) const { return Get(Index); }
  void* First() const { return Get(0); }
  void* Last() const { return Get(Count() - 1); }
  void Exchange(int32_t Index1, int32_t Index2);
  void Move(int32_t CurIndex, int32_t NewIndex);

protected:
  virtual void Notify(void* /*Ptr*/, TListNotification /*Action*/) {}

private:
  void CheckIndex(int32_t Index) const;
  std::vector<void*> Items_;
};
