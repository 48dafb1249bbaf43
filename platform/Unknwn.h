#pragma once
// The reference-counted base of the platform's interface objects
// (DirectSound, the endpoint interfaces) and an owning reference to one.
#include <cstdint>
#include <utility>

namespace qvwin {

using ULONG = uint32_t;

// A creator hands out one reference; Release drops one and frees the
// object with the last.
struct IUnknown {
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

protected:
  virtual ~IUnknown() = default;
};

// Holds one reference and drops it when destroyed or reset.
template <class T>
class TComRef {
public:
  TComRef() noexcept = default;
  // Takes over a reference the caller already owns.
  explicit TComRef(T* Adopt) noexcept : P_(Adopt) {}
  TComRef(const TComRef& Other) noexcept : P_(Other.P_) {
    if (P_) P_->AddRef();
  }
  TComRef(TComRef&& Other) noexcept : P_(std::exchange(Other.P_, nullptr)) {}
  TComRef& operator=(TComRef Other) noexcept {
    std::swap(P_, Other.P_);
    return *this;
  }
  ~TComRef() { Reset(); }

  void Reset() noexcept {
    if (T* Old = std::exchange(P_, nullptr)) Old->Release();
  }
  // For creator out-parameters: drops the current reference first.
  T** Receive() noexcept {
    Reset();
    return &P_;
  }
  T* Get() const noexcept { return P_; }
  T* operator->() const noexcept { return P_; }
  explicit operator bool() const noexcept { return P_ != nullptr; }

private:
  T* P_ = nullptr;
};

}  // namespace qvwin
