#pragma once
// A callback bound to an object: the object pointer and a thunk that calls
// one member function on it. Two values are equal when they name the same
// object and the same member, which is how a caller removes exactly the
// callback it installed. Copying is trivial; calling one costs one indirect
// call, so it is fit for the audio thread.
#include <type_traits>
#include <utility>

template <class Sig>
class TCrBoundMethod;

template <class R, class... A>
class TCrBoundMethod<R(A...)> {
public:
  using Thunk = R (*)(void*, A...);

  constexpr TCrBoundMethod() noexcept = default;
  constexpr TCrBoundMethod(void* Object, Thunk Call) noexcept : Object_(Object), Call_(Call) {}

  R operator()(A... Args) const { return Call_(Object_, std::forward<A>(Args)...); }
  explicit operator bool() const noexcept { return Call_ != nullptr; }
  bool Assigned() const noexcept { return Call_ != nullptr; }
  // The bound object, as the pointer that was passed to MakeMethod.
  void* Object() const noexcept { return Object_; }

  friend bool operator==(const TCrBoundMethod&, const TCrBoundMethod&) noexcept = default;

private:
  void* Object_ = nullptr;
  Thunk Call_ = nullptr;
};

namespace crbound_detail {
template <class M>
struct MemberTraits;
template <class C, class R, class... A>
struct MemberTraits<R (C::*)(A...)> {
  using Sig = R(A...);
};
template <class C, class R, class... A>
struct MemberTraits<R (C::*)(A...) const> {
  using Sig = R(A...);
};
template <class C, class R, class... A>
struct MemberTraits<R (C::*)(A...) noexcept> {
  using Sig = R(A...);
};
template <class C, class R, class... A>
struct MemberTraits<R (C::*)(A...) const noexcept> {
  using Sig = R(A...);
};

template <auto Member, class Obj, class Sig>
struct Binder;
template <auto Member, class Obj, class R, class... A>
struct Binder<Member, Obj, R(A...)> {
  static R Call(void* Object, A... Args) { return (static_cast<Obj*>(Object)->*Member)(std::forward<A>(Args)...); }
};
}  // namespace crbound_detail

// MakeMethod<&TClass::Member>(object): binds Member to object.
template <auto Member, class Obj>
auto MakeMethod(Obj* Object) noexcept {
  using Sig = typename crbound_detail::MemberTraits<decltype(Member)>::Sig;
  using Plain = std::remove_cv_t<Obj>;
  return TCrBoundMethod<Sig>(const_cast<Plain*>(Object), &crbound_detail::Binder<Member, Plain, Sig>::Call);
}
