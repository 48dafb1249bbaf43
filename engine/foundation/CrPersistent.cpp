#include "foundation/CrPersistent.h"

std::unique_ptr<TCrRegistrationServer> RegistrationServer;
int32_t RegistrationServerUsage = 0;

namespace {

std::string_view Cut(std::string_view S) { return S.substr(0, CrMaxClassName); }

}  // namespace

std::string GetClassPath(TCrClassRef Class) {
  if (!Class) return {};
  std::string Path(Cut(Class->Name));
  // Ancestors are prepended up to, not including, the root; the immediate
  // parent always is, even when it is the root itself.
  for (TCrClassRef P = Class->Parent; P;) {
    Path.insert(0, 1, '.').insert(0, Cut(P->Name));
    P = P->Parent;
    if (P == &CrRootClass) break;
  }
  if (Path.size() > CrMaxClassName) Path.resize(CrMaxClassName);
  return Path;
}

bool ClassPathMatches(std::string_view Path, std::string_view Name) {
  Path = Cut(Path);
  Name = Cut(Name);
  if (Name.size() > Path.size()) return false;
  if (Name == Path) return true;
  std::size_t Start = 0;
  for (std::size_t i = 0; i <= Path.size(); ++i) {
    if (i == Path.size() || Path[i] == '.') {
      if (Path.substr(Start, i - Start) == Name) return true;
      Start = i + 1;
    }
  }
  return false;
}

TCrRegistrationServer::~TCrRegistrationServer() {
  // The entries are owned; the list holds them as untyped pointers.
  for (TCrLinkedListItem* I = Entries.First; I; I = I->Next) delete static_cast<TCrRegistrationEntry*>(I->Data);
  Entries.Clear();
  Listeners.Clear();
}

void TCrRegistrationServer::RegisterClass(TCrClassRef Class, TCrCreatorProc Creator) {
  auto Entry = std::make_unique<TCrRegistrationEntry>();
  Entry->ClassName = std::string(Cut(Class->Name));
  Entry->ClassPath = GetClassPath(Class);
  Entry->Reserved = 0;
  Entry->Creator = Creator;
  Entries.Add(Entry.get());
  (void)Entry.release();  // now owned by Entries
  NotifyChange();
}

// The registry walks its lists with a local cursor rather than the lists'
// shared one, so a lookup made from inside an enumeration callback (a
// creator that looks up another class) cannot cut the enumeration short.
const TCrRegistrationEntry* TCrRegistrationServer::FindEntry(std::string_view ClassName) const {
  ClassName = Cut(ClassName);
  for (const TCrLinkedListItem* I = Entries.First; I; I = I->Next) {
    const auto* Entry = static_cast<const TCrRegistrationEntry*>(I->Data);
    if (Entry->ClassName == ClassName) return Entry;
  }
  return nullptr;
}

TCrCreatorProc TCrRegistrationServer::GetCreator(std::string_view ClassName) const {
  const TCrRegistrationEntry* Entry = FindEntry(ClassName);
  return Entry ? Entry->Creator : nullptr;
}

void TCrRegistrationServer::EnumClasses(std::string_view BaseClassName, TCrEnumClassesProc Callback,
                                        void* UserData) const {
  BaseClassName = Cut(BaseClassName);
  for (const TCrLinkedListItem* I = Entries.First; I; I = I->Next) {
    const auto* Entry = static_cast<const TCrRegistrationEntry*>(I->Data);
    if (ClassPathMatches(Entry->ClassPath, BaseClassName)) Callback(UserData, *Entry);
  }
}

void TCrRegistrationServer::EnumClasses(TCrClassRef BaseClass, TCrEnumClassesProc Callback, void* UserData) const {
  EnumClasses(std::string_view(BaseClass->Name), Callback, UserData);
}

void TCrRegistrationServer::NotifyChange() {
  if (NotifyLocked) return;
  // The list holds the listeners as untyped pointers; the round trip to
  // the function pointer is exact.
  for (const TCrLinkedListItem* I = Listeners.First; I; I = I->Next)
    reinterpret_cast<TCrNotifyProc>(I->Data)();  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

void TCrRegistrationServer::AddListener(TCrNotifyProc Listener) {
  Listeners.Add(reinterpret_cast<void*>(Listener));  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

void AcquireRegistrationServer() {
  ++RegistrationServerUsage;
  if (!RegistrationServer) RegistrationServer = std::make_unique<TCrRegistrationServer>();
}

void ReleaseRegistrationServer() {
  if (RegistrationServerUsage > 0) --RegistrationServerUsage;
  if (RegistrationServer && RegistrationServerUsage == 0) RegistrationServer.reset();
}

const TCrUnit CrPersistentUnit{"CrPersistent", &AcquireRegistrationServer, &ReleaseRegistrationServer};
