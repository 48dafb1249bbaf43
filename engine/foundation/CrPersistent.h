#pragma once
// Class references and the process-wide class registry through which the
// engine finds its plug-ins (output drivers, decoders, store nodes).
//
// Class references. Every registrable class carries a constant descriptor
// with its name and a pointer to its parent's descriptor; the root of the
// hierarchy has no parent. Declare it with one line at the top of the class:
//
//   class TQvDriver : public TCrPersistent {
//   public:
//     CR_CLASS(TQvDriver, TCrPersistent)
//     ...
//   };
//
// This gives the static descriptor TQvDriver::ClassInfo (so &TQvDriver::ClassInfo
// is the class reference) and overrides ClassRef(), so an instance yields its
// own class. The descriptors are constant-initialised, so they are valid
// before any unit starts. Classes in an anonymous namespace use it the same way.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/CrContainers.h"
#include "foundation/CrUnits.h"

struct TCrClass {
  const char* Name;
  const TCrClass* Parent;  // none for the root class
};
using TCrClassRef = const TCrClass*;

// The root of the class hierarchy.
inline constexpr TCrClass CrRootClass{"TObject", nullptr};

#define CR_CLASS(TClass, TParent)                                    \
  static constexpr TCrClass ClassInfo{#TClass, &TParent::ClassInfo}; \
  TCrClassRef ClassRef() const override { return &ClassInfo; }

// Base of every registrable class; derived directly from the root.
class TCrPersistent {
public:
  static constexpr TCrClass ClassInfo{"TCrPersistent", &CrRootClass};
  virtual ~TCrPersistent() = default;
  virtual TCrClassRef ClassRef() const { return &ClassInfo; }
};

// Class names and paths hold at most this many characters; longer ones are
// cut, and lookups compare the cut strings.
inline constexpr std::size_t CrMaxClassName = 255;

// "TCrPersistent.TQvDriver.TQvWASAPIDriver": the class's ancestors below the
// root, then the class. The immediate parent is always included.
std::string GetClassPath(TCrClassRef Class);
// True when Name is the whole Path or one of its dot-separated components;
// exact, case-sensitive comparison.
bool ClassPathMatches(std::string_view Path, std::string_view Name);

// The procedure that creates an instance. Its real signature is fixed per
// family (a driver creator takes no arguments, a decoder creator its
// protocol, a store-node creator the parent node); the caller that looks a
// class up casts it back with CreatorAs.
using TCrCreatorProc = void (*)();
template <class TProc>
TProc CreatorAs(TCrCreatorProc Creator) noexcept {
  // Function pointers convert only this way; the round trip is exact.
  return reinterpret_cast<TProc>(Creator);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

struct TCrRegistrationEntry {
  std::string ClassName;  // compared exactly
  std::string ClassPath;
  uint32_t Reserved = 0;
  TCrCreatorProc Creator = nullptr;
};

using TCrNotifyProc = void (*)();
// Called once per matching entry; the entry belongs to the registry and is
// valid only during the call.
using TCrEnumClassesProc = void (*)(void* UserData, const TCrRegistrationEntry& Entry);

// Registered classes in registration order. No lock: registration happens
// on the main thread at start-up, lookups on the thread that creates the
// plug-in objects.
class TCrRegistrationServer {
public:
  TCrRegistrationServer() = default;
  ~TCrRegistrationServer();
  TCrRegistrationServer(const TCrRegistrationServer&) = delete;
  TCrRegistrationServer& operator=(const TCrRegistrationServer&) = delete;

  // Appends an entry (a second registration of a name is kept too; lookups
  // find the first), then NotifyChange.
  void RegisterClass(TCrClassRef Class, TCrCreatorProc Creator);
  template <class R, class... A>
  void RegisterClass(TCrClassRef Class, R (*Creator)(A...)) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): CreatorAs turns it back
    RegisterClass(Class, reinterpret_cast<TCrCreatorProc>(Creator));
  }

  const TCrRegistrationEntry* FindEntry(std::string_view ClassName) const;
  TCrCreatorProc GetCreator(std::string_view ClassName) const;

  // Every entry whose class path matches the base, in registration order.
  void EnumClasses(std::string_view BaseClassName, TCrEnumClassesProc Callback, void* UserData) const;
  void EnumClasses(TCrClassRef BaseClass, TCrEnumClassesProc Callback, void* UserData) const;
  // Convenience: any callable taking (const TCrRegistrationEntry&).
  template <class F>
  void EnumClassesWith(std::string_view BaseClassName, F&& Fn) const {
    EnumClasses(
        BaseClassName,
        [](void* U, const TCrRegistrationEntry& E) { (*static_cast<std::remove_reference_t<F>*>(U))(E); },
        const_cast<void*>(static_cast<const void*>(&Fn)));
  }

  // Calls every listener in order unless NotifyLocked.
  void NotifyChange();
  void AddListener(TCrNotifyProc Listener);

  TCrLinkedList Entries;    // of TCrRegistrationEntry, owned
  TCrLinkedList Listeners;  // of TCrNotifyProc
  bool NotifyLocked = false;
};

// The process-wide registry, none before the registry unit has started and
// after it has shut down, and its usage count.
extern std::unique_ptr<TCrRegistrationServer> RegistrationServer;
extern int32_t RegistrationServerUsage;

// Counts a user; creates the registry for the first one.
void AcquireRegistrationServer();
// Uncounts a user (never below 0); destroys the registry when none is left.
void ReleaseRegistrationServer();

// Start-up acquires the registry, shutdown releases it.
extern const TCrUnit CrPersistentUnit;
