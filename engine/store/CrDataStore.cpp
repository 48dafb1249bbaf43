#include "store/CrDataStore.h"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cfloat>
#include <cstring>
#include <filesystem>
#include <limits>
#include <utility>

#include "foundation/CrMessages.h"

static_assert(std::endian::native == std::endian::little, "store files are little-endian");
static_assert(LDBL_MANT_DIG == 64, "long double must be the 80-bit extended format");

std::unique_ptr<std::vector<std::string>> ClassCodes;

namespace {

constexpr uint32_t ChunkMarker = 0x4B43444E;  // "NDCK"
// The smallest node chunk: marker, name length, value size, child count.
constexpr int64_t MinChunkSize = 4 + 2 + 8 + 4;
// The smallest child entry: flag, reference length, chunk size, chunk.
constexpr int64_t MinChildEntrySize = 1 + 1 + 8 + MinChunkSize;

[[noreturn]] void LoadError(const char* Message) { throw ECrStoreNodeLoad(Message); }

// Reads exactly Count bytes; false when the stream ends first.
bool ReadExact(TStream& S, void* Buffer, int64_t Count) {
  auto* p = static_cast<uint8_t*>(Buffer);
  while (Count > 0) {
    const auto n = S.Read(p, static_cast<int32_t>(std::min<int64_t>(Count, 1 << 30)));
    if (n <= 0) return false;
    p += n;
    Count -= n;
  }
  return true;
}

template <class T>
T ReadHeader(TStream& S) {
  T v;
  if (!ReadExact(S, &v, sizeof v)) LoadError(SCrStoreWrongDataOffset);
  return v;
}

void WriteBytes(TStream& S, const void* Data, int64_t Count) {
  auto* p = static_cast<const uint8_t*>(Data);
  while (Count > 0) {
    const auto n = static_cast<int32_t>(std::min<int64_t>(Count, 1 << 30));
    S.WriteBuffer(p, n);
    p += n;
    Count -= n;
  }
}

template <class T>
void WriteValue(TStream& S, T v) {
  S.WriteBuffer(&v, sizeof v);
}

// A string value: its int32 length, then its bytes (TCrStoreNode::ReadStringValue reads it back).
void WriteStringValue(TStream& S, const std::string& V) {
  WriteValue<int32_t>(S, static_cast<int32_t>(V.size()));
  WriteBytes(S, V.data(), static_cast<int64_t>(V.size()));
}

// Writes an 8-byte size placeholder, runs Body, then patches the size in
// place; returns the size.
template <class F>
int64_t WriteSized(TStream& S, F&& Body) {
  const int64_t P = S.Position();
  WriteValue<int64_t>(S, 0);
  Body();
  const int64_t Q = S.Position();
  const int64_t Size = Q - P - 8;
  S.SetPosition(P);
  WriteValue<int64_t>(S, Size);
  S.SetPosition(Q);
  return Size;
}

// Nesting of chunks being loaded on this thread, across linked files too.
thread_local int LoadDepth = 0;

struct TLoadDepthGuard {
  TLoadDepthGuard() {
    if (++LoadDepth > CrStoreMaxDepth) {
      --LoadDepth;
      LoadError(SCrStoreWrongDataOffset);
    }
  }
  ~TLoadDepthGuard() { --LoadDepth; }
  TLoadDepthGuard(const TLoadDepthGuard&) = delete;
  TLoadDepthGuard& operator=(const TLoadDepthGuard&) = delete;
};

// Files being loaded by LoadFromFile on this thread, outermost first. A link
// node skips a file that is among them, so that a file linking to itself
// (directly or round about) does not load without end.
struct TFileId {
  dev_t Dev;
  ino_t Ino;
  bool operator==(const TFileId&) const = default;
};
thread_local std::vector<TFileId> FilesLoading;

struct TFileLoadingGuard {
  explicit TFileLoadingGuard(const TFileId& Id) { FilesLoading.push_back(Id); }
  ~TFileLoadingGuard() { FilesLoading.pop_back(); }
  TFileLoadingGuard(const TFileLoadingGuard&) = delete;
  TFileLoadingGuard& operator=(const TFileLoadingGuard&) = delete;
};

// The load a TCrLinkScope stands for: the folders its links may lead into
// and every file it opened.
struct TLinkLoad {
  std::vector<std::filesystem::path> Roots;  // canonical
  std::vector<TFileId> Opened;
};
thread_local std::unique_ptr<TLinkLoad> CurrentLinks;

std::filesystem::path CanonicalFolder(const std::string& Folder) {
  std::error_code Ec;
  std::filesystem::path P = std::filesystem::weakly_canonical(std::filesystem::absolute(Folder, Ec), Ec);
  return Ec ? std::filesystem::path(Folder).lexically_normal() : P;
}

// The folder a file lies in, canonical: "a/b.qcs" -> /cwd/a.
std::filesystem::path FolderOf(const std::string& File) {
  std::error_code Ec;
  const std::filesystem::path Abs = std::filesystem::absolute(File, Ec);
  return CanonicalFolder((Ec ? std::filesystem::path(File) : Abs).parent_path().string());
}

bool Within(const std::filesystem::path& Path, const std::filesystem::path& Root) {
  auto R = Root.begin(), P = Path.begin();
  for (; R != Root.end(); ++R, ++P) {
    if (R->empty()) continue;  // a trailing separator
    if (P == Path.end() || *P != *R) return false;
  }
  return true;
}

bool Allowed(const std::filesystem::path& Path) {
  if (!CurrentLinks) return true;
  return std::any_of(CurrentLinks->Roots.begin(), CurrentLinks->Roots.end(),
                     [&](const std::filesystem::path& Root) { return Within(Path, Root); });
}

// A scope of links for a load that has none on this thread yet.
struct TImplicitLinkScope {
  explicit TImplicitLinkScope(const std::filesystem::path& Root) {
    if (CurrentLinks) return;
    CurrentLinks = std::make_unique<TLinkLoad>();
    CurrentLinks->Roots.push_back(Root);
    Owner = true;
  }
  ~TImplicitLinkScope() {
    if (Owner) CurrentLinks.reset();
  }
  TImplicitLinkScope(const TImplicitLinkScope&) = delete;
  TImplicitLinkScope& operator=(const TImplicitLinkScope&) = delete;
  bool Owner = false;
};

TCrStoreNodeCreator FindNodeCreator(const std::string& ClassName) {
  if (!RegistrationServer) return nullptr;
  const TCrRegistrationEntry* Entry = RegistrationServer->FindEntry(ClassName);
  // Only store-node classes: the creators of other families take other
  // arguments, and a file must not be able to call them.
  if (!Entry || !Entry->Creator || !ClassPathMatches(Entry->ClassPath, TCrStoreNode::ClassInfo.Name)) return nullptr;
  return CreatorAs<TCrStoreNodeCreator>(Entry->Creator);
}

bool SameTextAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// ---------------------------------------------------------------------------
// Class codes

void RegisterClassCode(TCrClassRef Class, const std::string& Code) {
  if (!ClassCodes) ClassCodes = std::make_unique<std::vector<std::string>>();
  ClassCodes->push_back(std::string(Class->Name) + "=" + Code);
}

std::string ClassCodeOf(TCrClassRef Class) {
  if (!ClassCodes || !Class) return {};
  for (const std::string& Pair : *ClassCodes) {
    const auto Eq = Pair.find('=');
    if (Eq != std::string::npos && SameTextAscii(std::string_view(Pair).substr(0, Eq), Class->Name))
      return Pair.substr(Eq + 1);
  }
  return {};
}

std::string ClassNameOfCode(std::string_view Code) {
  if (!ClassCodes) return {};
  for (const std::string& Pair : *ClassCodes) {
    const auto Eq = Pair.find('=');
    if (Eq != std::string::npos && std::string_view(Pair).substr(Eq + 1) == Code) return Pair.substr(0, Eq);
  }
  return {};
}

// ---------------------------------------------------------------------------
// TCrStoreNodeList

int32_t TCrStoreNodeList::Add(std::unique_ptr<TCrStoreNode> Node) {
  // Released even while the list does not own its nodes (a link node's
  // list during a save): the list owns them again afterwards.
  const int32_t Index = TList::Add(Node.get());
  (void)Node.release();
  return Index;
}

bool TCrStoreNodeList::Tracks(const TCrStoreNode* Node) const { return Node->Parent_ && &Node->Parent_->Nodes == this; }

void TCrStoreNodeList::CountName(const std::string& Name, int32_t Delta) {
  if (Delta > 0) {
    NameCounts_[Name] += Delta;
    return;
  }
  auto It = NameCounts_.find(Name);
  if (It != NameCounts_.end() && (It->second += Delta) <= 0) NameCounts_.erase(It);
  Hints_.clear();
}

void TCrStoreNodeList::Notify(void* Ptr, TListNotification Action) {
  auto* Node = static_cast<TCrStoreNode*>(Ptr);
  if (Tracks(Node)) {
    const int32_t Delta = Action == lnAdded ? 1 : -1;
    Node->Listed_ += Delta;
    CountName(Node->UniqueName_, Delta);
  }
  if (Action == lnDeleted && OwnsNodes) delete Node;
}

bool TCrStoreNodeList::HasName(const std::string& Name) const { return NameCounts_.count(Name) != 0; }

std::string TCrStoreNodeList::UniqueVariant(const std::string& N) {
  if (!HasName(N)) return N;
  auto Hint = Hints_.find(N);
  int64_t k = Hint != Hints_.end() ? Hint->second : 1;
  std::string Candidate;
  for (;; ++k) {
    Candidate = N + "_" + std::to_string(k);
    if (!HasName(Candidate)) break;
  }
  // Every N_j below k is taken. N_k itself may never be added, so the next
  // search starts at k, not after it.
  Hints_[N] = k;
  return Candidate;
}

int32_t TCrStoreNodeList::IndexOfName(std::string_view Name) const {
  for (int32_t i = 0; i < Count(); ++i)
    if (Items(i)->UniqueName() == Name) return i;
  return -1;
}

TCrStoreNode* TCrStoreNodeList::FindNode(std::string_view Name) const {
  const int32_t i = IndexOfName(Name);
  return i >= 0 ? Items(i) : nullptr;
}

// ---------------------------------------------------------------------------
// TCrStoreNode

TCrStoreNode::TCrStoreNode(TCrStoreNode* Parent) : Parent_(Parent) { TCrStoreNode::Clear(false); }

TCrStoreNode::~TCrStoreNode() { TCrStoreNode::Clear(true); }

void TCrStoreNode::SaveData(TStream&) {
  if (State_ == TCrStoreNodeState::Pending) LoadData();
  Modified_ = false;
}

void TCrStoreNode::LoadData() {
  State_ = TCrStoreNodeState::InMemory;
  Modified_ = false;
}

int64_t TCrStoreNode::GetDataSize() { return State_ == TCrStoreNodeState::Pending ? DataSize_ : CalcDataSize(); }

int64_t TCrStoreNode::CalcDataSize() { return HasFixedSize() ? TotalDataSize() : 0; }

void TCrStoreNode::Clear(bool WithChildren) {
  if (WithChildren) Nodes.Clear();
  State_ = TCrStoreNodeState::Unbound;
  ResetSource();
}

TCrStoreNode* TCrStoreNode::AddNode() {
  auto Node = std::make_unique<TCrStoreNode>(this);
  TCrStoreNode* Raw = Node.get();
  Nodes.Add(std::move(Node));
  return Raw;
}

TCrStoreNode* TCrStoreNode::AddNode(const std::string& Name) { return Add(Name, &CreateStoreNode<TCrStoreNode>); }

TCrStoreNode* TCrStoreNode::Add(const std::string& Name, TCrStoreNodeCreator NodeClass) {
  std::unique_ptr<TCrStoreNode> Node = NodeClass(this);
  TCrStoreNode* Raw = Node.get();
  Raw->SetName(Name);
  Nodes.Add(std::move(Node));
  return Raw;
}

TCrIntegerNode* TCrStoreNode::AddInteger(const std::string& Name, int64_t Value) {
  auto* Node = Add<TCrIntegerNode>(Name);
  Node->SetValue(Value);
  return Node;
}

TCrStringNode* TCrStoreNode::AddString(const std::string& Name, const std::string& Value) {
  auto* Node = Add<TCrStringNode>(Name);
  Node->SetValue(Value);
  return Node;
}

int64_t TCrStoreNode::ReadInteger(std::string_view Name, int64_t Default) {
  auto* Node = dynamic_cast<TCrIntegerNode*>(FindNode(Name));
  return Node ? Node->GetValue() : Default;
}

std::string TCrStoreNode::ReadString(std::string_view Name, const std::string& Default) {
  auto* Node = dynamic_cast<TCrStringNode*>(FindNode(Name));
  return Node ? Node->GetValue() : Default;
}

const std::string& TCrStoreNode::GetName() {
  if (Name_.empty() && !Naming_) {
    if (!Parent_)
      Name_ = "root";
    else
      Name_ = MakeUniqueName("item_" + std::to_string(Parent_->Nodes.IndexOf(this)));
  }
  return Name_;
}

void TCrStoreNode::SetName(const std::string& N) {
  // Given its own name again, a node keeps the unique name it has: taking
  // N itself would collide with the sibling that made it unique.
  if (N == Name_ && !UniqueName_.empty()) return;
  SetUniqueName(MakeUniqueName(N));
  Name_ = N;
}

void TCrStoreNode::SetUniqueName(std::string N) {
  if (Listed_ > 0 && Parent_) {
    Parent_->Nodes.CountName(UniqueName_, -Listed_);
    Parent_->Nodes.CountName(N, Listed_);
  }
  UniqueName_ = std::move(N);
}

std::string TCrStoreNode::MakeUniqueName(const std::string& N) {
  struct TNamingGuard {
    bool& Flag;
    explicit TNamingGuard(bool& F) : Flag(F) { Flag = true; }
    ~TNamingGuard() { Flag = false; }
  } Guard(Naming_);
  if (!Parent_ || N == Name_) return N;
  return Parent_->Nodes.UniqueVariant(N);
}

TStream* TCrStoreNode::SeekData() {
  if (!Source_) return nullptr;
  if (Source_->Seek(DataPosition_, soFromBeginning) != DataPosition_) LoadError(SCrStoreWrongDataOffset);
  return Source_;
}

void TCrStoreNode::ReadValue(TStream& S, void* Buffer, int64_t Count, int64_t& Consumed) {
  if (Count < 0 || Count > DataSize_ - Consumed || !ReadExact(S, Buffer, Count)) LoadError(SCrStoreWrongDataOffset);
  Consumed += Count;
}

std::string TCrStoreNode::ReadStringValue(TStream& S) {
  int64_t Consumed = 0;
  int32_t Length = 0;
  ReadValue(S, &Length, 4, Consumed);
  if (Length < 0 || Length > DataSize_ - Consumed) LoadError(SCrStoreWrongDataOffset);
  std::string V(static_cast<size_t>(Length), '\0');
  ReadValue(S, V.data(), Length, Consumed);
  return V;
}

// ---------------------------------------------------------------------------
// TCrLinkScope

TCrLinkScope::TCrLinkScope(const std::string& BankFile, const std::vector<std::string>& Extra) {
  if (CurrentLinks) return;
  auto Load = std::make_unique<TLinkLoad>();
  Load->Roots.push_back(FolderOf(BankFile));
  for (const std::string& F : Extra) Load->Roots.push_back(CanonicalFolder(F));
  struct stat St {};
  if (::stat(BankFile.c_str(), &St) == 0) {
    Load->Opened.push_back({St.st_dev, St.st_ino});
    FilesLoading.push_back({St.st_dev, St.st_ino});
    Pushed_ = true;
  }
  CurrentLinks = std::move(Load);
  Active_ = true;
}

TCrLinkScope::~TCrLinkScope() {
  if (!Active_) return;
  if (Pushed_) FilesLoading.pop_back();
  CurrentLinks.reset();
}

void TCrStoreNode::LoadFromFile(const std::string& FileName) {
  // A file loaded on its own lets its links lead into its own folder.
  const TImplicitLinkScope Links(FolderOf(FileName));
  // The new file is opened before anything is let go, so a file that cannot
  // be opened leaves the node and its pending values as they were. Only a
  // regular file: a FIFO would wait for a writer.
  auto File = std::make_unique<TFileStream>(FileName, fmOpenRead | fmShareDenyWrite | fmRegularFile);
  struct stat St {};
  const bool Known = ::fstat(File->Handle(), &St) == 0;
  if (Known && Links.Owner) CurrentLinks->Opened.push_back({St.st_dev, St.st_ino});
  Clear(true);
  OwnedFile_ = std::move(File);
  if (!Known) {
    LoadFromStream(*OwnedFile_);
    return;
  }
  TFileLoadingGuard Loading({St.st_dev, St.st_ino});
  LoadFromStream(*OwnedFile_);
}

void TCrStoreNode::LoadFromStream(TStream& Stream) {
  const int64_t Size = Stream.CanSeek() ? Stream.Size() : -1;
  if (Size < 0) throw EStreamError(SCrStoreNeedsSeek);
  LoadChunk(Stream, Size);
}

void TCrStoreNode::LoadChunk(TStream& S, int64_t StreamSize) {
  TLoadDepthGuard Depth;
  BeforeLoad();
  Clear(true);
  if (OwnedFile_ && OwnedFile_.get() != &S) OwnedFile_.reset();
  Modified_ = false;

  // Every size is checked against what the stream still holds before it is
  // used, so no read, skip or allocation reaches past the end.
  const auto Remaining = [&] { return StreamSize - S.Position(); };

  uint32_t Marker = 0;
  if (!ReadExact(S, &Marker, 4) || Marker != ChunkMarker) LoadError(SCrStoreChunkNotFound);

  const auto NameLength = ReadHeader<uint16_t>(S);
  if (NameLength > Remaining()) LoadError(SCrStoreWrongDataOffset);
  std::string Name(NameLength, '\0');
  if (!ReadExact(S, Name.data(), NameLength)) LoadError(SCrStoreWrongDataOffset);
  SetUniqueName(MakeUniqueName(Name));
  Name_ = std::move(Name);

  const auto ValueSize = ReadHeader<int64_t>(S);
  const int64_t ValuePosition = S.Position();
  if (ValueSize < 0 || ValueSize > CrStoreMaxValueSize || ValueSize > StreamSize - ValuePosition)
    LoadError(SCrStoreWrongDataOffset);
  DataSize_ = ValueSize;
  Source_ = &S;
  DataPosition_ = ValuePosition;
  State_ = TCrStoreNodeState::Pending;
  if (S.Seek(static_cast<int32_t>(ValueSize), soFromCurrent) != ValuePosition + ValueSize)
    LoadError(SCrStoreWrongDataOffset);

  const auto ChildCount = ReadHeader<int32_t>(S);
  if (ChildCount > 0 && ChildCount > Remaining() / MinChildEntrySize) LoadError(SCrStoreWrongDataOffset);
  for (int32_t i = 0; i < ChildCount; ++i) {
    const auto Flag = ReadHeader<uint8_t>(S);
    const auto RefLength = ReadHeader<uint8_t>(S);
    std::string Ref(RefLength, '\0');
    if (!ReadExact(S, Ref.data(), RefLength)) LoadError(SCrStoreWrongDataOffset);
    const auto ChunkSize = ReadHeader<int64_t>(S);
    const int64_t ChunkStart = S.Position();
    if (ChunkSize < 0 || ChunkSize > StreamSize - ChunkStart) LoadError(SCrStoreWrongDataOffset);
    const int64_t End = ChunkStart + ChunkSize;

    if (std::string Known = ClassNameOfCode(Ref); !Known.empty()) Ref = std::move(Known);
    TCrStoreNodeCreator Creator = FindNodeCreator(Ref);
    if (!Creator && !StrictClasses) Creator = &CreateStoreNode<TCrStoreNode>;
    if (!Creator) LoadError(SCrStoreUnsupportedClass);
    std::unique_ptr<TCrStoreNode> Child = Creator(this);
    if (!Child) LoadError(SCrStoreUnsupportedClass);
    Child->StrictClasses = Flag != 0;
    Child->LoadChunk(S, StreamSize);
    Nodes.Add(std::move(Child));
    if (S.Position() != End) LoadError(SCrStoreWrongDataOffset);
  }

  const int64_t After = S.Position();
  try {
    AfterLoad();
  } catch (...) {
    S.SetPosition(After);
    throw;
  }
  S.SetPosition(After);
}

void TCrStoreNode::SaveToStream(TStream& Stream) {
  if (!Stream.CanSeek()) throw EStreamError(SCrStoreNeedsSeek);
  BeforeSave();
  // AfterSave runs on every way out: a link node gets its parked children
  // back even when the save fails.
  try {
    const std::string& Name = GetName();
    if (Name.size() > CrStoreMaxName) throw ECrStoreNodeSave(SCrStoreNameTooLong);
    if (GetDataSize() > CrStoreMaxValueSize) throw ECrStoreNodeSave(SCrStoreValueTooLarge);

    WriteValue<uint32_t>(Stream, ChunkMarker);
    WriteValue<uint16_t>(Stream, static_cast<uint16_t>(Name.size()));
    WriteBytes(Stream, Name.data(), static_cast<int64_t>(Name.size()));
    if (WriteSized(Stream, [&] { SaveData(Stream); }) > CrStoreMaxValueSize)
      throw ECrStoreNodeSave(SCrStoreValueTooLarge);

    WriteValue<int32_t>(Stream, Nodes.Count());
    for (int32_t i = 0; i < Nodes.Count(); ++i) {
      TCrStoreNode* Child = Nodes.Items(i);
      std::string Ref = ClassCodeOf(Child->ClassRef());
      if (Ref.empty()) Ref = std::string(Child->ClassRef()->Name).substr(0, CrMaxClassName);
      WriteValue<uint8_t>(Stream, Child->StrictClasses ? 1 : 0);
      WriteValue<uint8_t>(Stream, static_cast<uint8_t>(Ref.size()));
      WriteBytes(Stream, Ref.data(), static_cast<int64_t>(Ref.size()));
      WriteSized(Stream, [&] { Child->SaveToStream(Stream); });
    }
  } catch (...) {
    AfterSave();
    throw;
  }
  AfterSave();
}

void TCrStoreNode::LoadAllValues() {
  if (State_ == TCrStoreNodeState::Pending) LoadData();
  for (int32_t i = 0; i < Nodes.Count(); ++i) Nodes.Items(i)->LoadAllValues();
  if (OwnedFile_) {
    // Nothing below may keep pointing into the file once it is closed.
    ResetSource();
    OwnedFile_.reset();
  }
}

void TCrStoreNode::ReleaseValues(bool Recursive) {
  if (!Modified_ && Source_) {
    ClearData();
    State_ = TCrStoreNodeState::Pending;
  }
  if (Recursive)
    for (int32_t i = 0; i < Nodes.Count(); ++i) Nodes.Items(i)->ReleaseValues(true);
}

void TCrStoreNode::ResetSource() {
  Source_ = nullptr;
  DataPosition_ = -1;
  DataSize_ = -1;
  State_ = TCrStoreNodeState::Unbound;
  for (int32_t i = 0; i < Nodes.Count(); ++i) Nodes.Items(i)->ResetSource();
}

int64_t TCrStoreNode::TotalDataSize() {
  int64_t Total = Source_ && State_ == TCrStoreNodeState::Pending ? DataSize_ : GetDataSize();
  for (int32_t i = 0; i < Nodes.Count(); ++i) Total += Nodes.Items(i)->TotalDataSize();
  return Total;
}

// ---------------------------------------------------------------------------
// Typed nodes. Each LoadData reads its bytes when a source is bound and
// keeps the value it holds otherwise.

void TCrIntegerNode::SaveData(TStream& Stream) {
  TCrStoreNode::SaveData(Stream);
  WriteValue<int64_t>(Stream, Value_);
}

void TCrIntegerNode::LoadData() {
  if (TStream* S = SeekData()) {
    int64_t V = 0, Used = 0;
    ReadValue(*S, &V, 8, Used);
    Value_ = V;
  }
  TCrStoreNode::LoadData();
}

int64_t TCrIntegerNode::GetValue() {
  if (State() == TCrStoreNodeState::Pending) LoadData();
  return Value_;
}

void TCrIntegerNode::SetValue(int64_t V) {
  Value_ = V;
  MarkModified();
}

void TCrFloatNode::SaveData(TStream& Stream) {
  TCrStoreNode::SaveData(Stream);
  Stream.WriteBuffer(Value_.data(), static_cast<int32_t>(Value_.size()));
}

void TCrFloatNode::LoadData() {
  if (TStream* S = SeekData()) {
    TBytes B{};
    int64_t Used = 0;
    ReadValue(*S, B.data(), static_cast<int64_t>(B.size()), Used);
    Value_ = B;
  }
  TCrStoreNode::LoadData();
}

TCrFloatNode::TBytes TCrFloatNode::GetBytes() {
  if (State() == TCrStoreNodeState::Pending) LoadData();
  return Value_;
}

void TCrFloatNode::SetBytes(const TBytes& B) {
  Value_ = B;
  MarkModified();
}

long double TCrFloatNode::GetValue() {
  const TBytes B = GetBytes();
  long double V = 0;  // the bytes past the tenth are padding
  std::memcpy(&V, B.data(), B.size());
  return V;
}

void TCrFloatNode::SetValue(long double V) {
  TBytes B;
  std::memcpy(B.data(), &V, B.size());
  SetBytes(B);
}

void TCrStringNode::SaveData(TStream& Stream) {
  TCrStoreNode::SaveData(Stream);
  WriteStringValue(Stream, Value_);
}

void TCrStringNode::LoadData() {
  if (TStream* S = SeekData()) {
    Value_ = ReadStringValue(*S);
  }
  TCrStoreNode::LoadData();
}

const std::string& TCrStringNode::GetValue() {
  if (State() == TCrStoreNodeState::Pending) LoadData();
  return Value_;
}

void TCrStringNode::SetValue(const std::string& V) {
  Value_ = V;
  MarkModified();
}

void TCrBoolNode::SaveData(TStream& Stream) {
  TCrStoreNode::SaveData(Stream);
  WriteValue<uint8_t>(Stream, Value_);
}

void TCrBoolNode::LoadData() {
  if (TStream* S = SeekData()) {
    uint8_t V = 0;
    int64_t Used = 0;
    ReadValue(*S, &V, 1, Used);
    Value_ = V;
  }
  TCrStoreNode::LoadData();
}

bool TCrBoolNode::GetValue() {
  if (State() == TCrStoreNodeState::Pending) LoadData();
  return Value_ != 0;
}

void TCrBoolNode::SetValue(bool V) {
  Value_ = V ? 1 : 0;
  MarkModified();
}

// ---------------------------------------------------------------------------
// TCrStreamNode

TCrStreamNode::~TCrStreamNode() {
  Stream_ = nullptr;
  Window_.reset();
  MemoryCopy_.reset();
  Shared_.reset();
}

void TCrStreamNode::SaveData(TStream& Stream) {
  TCrStoreNode::SaveData(Stream);
  if (MemoryCopy_) {
    WriteBytes(Stream, MemoryCopy_->Memory(), MemoryCopy_->Size());
  } else if (Shared_ && Shared_->Size() > 0) {
    Shared_->SetPosition(0);
    Stream.CopyFrom(*Shared_, Shared_->Size());
  }
}

void TCrStreamNode::LoadData() {
  if (TStream* S = SeekData()) {
    ClearData();
    auto Copy = std::make_unique<TMemoryStream>();
    if (DataSize() > 0) {
      Copy->SetSize(DataSize());
      int64_t Used = 0;
      ReadValue(*S, Copy->Memory(), DataSize(), Used);
    }
    MemoryCopy_ = std::move(Copy);
    Stream_ = MemoryCopy_.get();
  }
  TCrStoreNode::LoadData();
}

int64_t TCrStreamNode::CalcDataSize() {
  if (MemoryCopy_) return MemoryCopy_->Size();
  return Shared_ ? Shared_->Size() : 0;
}

void TCrStreamNode::ClearData() {
  Stream_ = nullptr;
  Window_.reset();
  MemoryCopy_.reset();
  Shared_.reset();
}

void TCrStreamNode::ShareValue(std::shared_ptr<TStream> Value) {
  ReleaseValues(true);
  ClearData();
  Shared_ = std::move(Value);
  MarkModified();
}

void TCrStreamNode::OpenStream(int Mode) {
  if (Mode == omRead) {
    if (State() == TCrStoreNodeState::Pending) {
      Window_ = std::make_unique<TCrSandboxedStreamAdapter>(*Source(), DataPosition(), DataSize());
      Stream_ = Window_.get();
    } else if (!MemoryCopy_ && Shared_) {
      Shared_->SetPosition(0);
      Window_ = std::make_unique<TCrSandboxedStreamAdapter>(*Shared_, 0, Shared_->Size());
      Stream_ = Window_.get();
    } else {
      Stream_ = MemoryCopy_.get();
    }
  } else if (Mode == omWrite) {
    ReleaseValues(true);
    Shared_.reset();
    MemoryCopy_ = std::make_unique<TMemoryStream>();
    Stream_ = MemoryCopy_.get();
    MarkModified();
  }
}

void TCrStreamNode::CloseStream() {
  // An unmodified copy can be dropped only when it can be read again: the
  // node goes back to Pending. Without a source it is the only copy left
  // and stays.
  if (MemoryCopy_ && !Modified() && Source()) ReleaseValues(false);
  if (Window_) {
    if (Stream_ == Window_.get()) Stream_ = nullptr;
    Window_.reset();
  }
}

// ---------------------------------------------------------------------------
// TCrLinkNode

TCrLinkNode::~TCrLinkNode() {
  // Parked children belong to no list; give them back so they are freed.
  if (ParkedNodes_) AfterSave();
}

void TCrLinkNode::AfterLoad() {
  LoadData();
  Refresh();
}

void TCrLinkNode::BeforeSave() {
  if (ParkedNodes_) return;  // already parked
  auto Parked = std::make_unique<TCrStoreNodeList>();
  Parked->OwnsNodes = false;
  for (int32_t i = 0; i < Nodes.Count(); ++i) Parked->Add(Nodes.Items(i));
  Nodes.OwnsNodes = false;
  Nodes.Clear();
  ParkedNodes_ = std::move(Parked);
}

void TCrLinkNode::AfterSave() {
  if (!ParkedNodes_) return;
  for (int32_t i = 0; i < ParkedNodes_->Count(); ++i) Nodes.Add(ParkedNodes_->Items(i));
  ParkedNodes_->Clear();
  ParkedNodes_.reset();
  Nodes.OwnsNodes = true;
}

void TCrLinkNode::SaveData(TStream& Stream) {
  TCrStoreNode::SaveData(Stream);
  WriteStringValue(Stream, Filename_);
}

void TCrLinkNode::LoadData() {
  if (TStream* S = SeekData()) {
    Filename_ = ReadStringValue(*S);
  }
  TCrStoreNode::LoadData();
}

const std::string& TCrLinkNode::GetFilename() {
  if (State() == TCrStoreNodeState::Pending) LoadData();
  return Filename_;
}

void TCrLinkNode::SetFilename(const std::string& F) {
  if (F == Filename_) return;
  Filename_ = F;
  MarkModified();
  Nodes.Clear();
  Refresh();
}

void TCrLinkNode::Refresh() {
  Nodes.Clear();
  if (Filename_.empty()) return;

  // Wildcards count in the last part of the path only; the directory part
  // is matched literally.
  const auto Slash = Filename_.rfind('/');
  const std::string Dir = Slash == std::string::npos ? std::string() : Filename_.substr(0, Slash + 1);
  std::string Pattern;
  for (char c : Dir) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') Pattern += '\\';
    Pattern += c;
  }
  Pattern += Filename_.substr(Dir.size());

  // A link made by the program (outside any load) leads where it says;
  // what the files it reaches link to stays within that folder.
  const TImplicitLinkScope Links(CanonicalFolder(Dir.empty() ? std::string(".") : Dir));
  if (static_cast<int>(FilesLoading.size()) >= CrStoreMaxLinkDepth)
    throw ECrStoreLink("links nest more than " + std::to_string(CrStoreMaxLinkDepth) + " files deep at " + Filename_);
  if (!Allowed(CanonicalFolder(Dir.empty() ? std::string(".") : Dir)))
    throw ECrStoreLink("a link leads outside the bank's folder: " + Filename_);

  glob_t Found{};
  struct TGlobGuard {
    glob_t& G;
    ~TGlobGuard() { globfree(&G); }
  } Guard{Found};
  if (glob(Pattern.c_str(), 0, nullptr, &Found) != 0) return;

  for (size_t i = 0; i < Found.gl_pathc; ++i) {
    const std::string Path = Found.gl_pathv[i];
    // Regular files big enough to hold a chunk only: a FIFO or device would
    // block or never end, and an empty pseudo-file cannot be a store file.
    struct stat St {};
    if (::stat(Path.c_str(), &St) != 0 || !S_ISREG(St.st_mode) || St.st_size < MinChunkSize) continue;
    // A symbolic link in the folder may point out of it.
    std::error_code Ec;
    if (!Allowed(std::filesystem::canonical(Path, Ec)) || Ec) {
      Nodes.Clear();
      throw ECrStoreLink("a link leads outside the bank's folder: " + Path);
    }
    const TFileId Id{St.st_dev, St.st_ino};
    if (std::find(FilesLoading.begin(), FilesLoading.end(), Id) != FilesLoading.end()) {
      Nodes.Clear();
      throw ECrStoreLink("a cycle of links: " + Path + " is being loaded already");
    }
    // Read once per load, however many links name it.
    std::vector<TFileId>& Opened = CurrentLinks->Opened;
    if (std::find(Opened.begin(), Opened.end(), Id) != Opened.end()) continue;
    Opened.push_back(Id);
    const auto Base = Path.rfind('/');
    const std::string Entry = Base == std::string::npos ? Path : Path.substr(Base + 1);
    auto Child = std::make_unique<TCrStoreNode>(this);
    try {
      Child->LoadFromFile(Dir + Entry);
      Child->SetName(Entry);
    } catch (const ECrStoreLink&) {
      Nodes.Clear();
      throw;
    } catch (...) {
      continue;  // unreadable or foreign: left out
    }
    Nodes.Add(std::move(Child));
  }
}

// ---------------------------------------------------------------------------
// Start-up

namespace {

void DataStoreStartup() {
  if (!RegistrationServer) throw Exception("The class registry must be started before the store.");
  RegistrationServer->RegisterClass(&TCrStoreNode::ClassInfo, &CreateStoreNode<TCrStoreNode>);
  RegistrationServer->RegisterClass(&TCrIntegerNode::ClassInfo, &CreateStoreNode<TCrIntegerNode>);
  RegistrationServer->RegisterClass(&TCrFloatNode::ClassInfo, &CreateStoreNode<TCrFloatNode>);
  RegistrationServer->RegisterClass(&TCrStringNode::ClassInfo, &CreateStoreNode<TCrStringNode>);
  RegistrationServer->RegisterClass(&TCrBoolNode::ClassInfo, &CreateStoreNode<TCrBoolNode>);
  RegistrationServer->RegisterClass(&TCrStreamNode::ClassInfo, &CreateStoreNode<TCrStreamNode>);
  RegistrationServer->RegisterClass(&TCrLinkNode::ClassInfo, &CreateStoreNode<TCrLinkNode>);

  ClassCodes = std::make_unique<std::vector<std::string>>();
  RegisterClassCode(&TCrStoreNode::ClassInfo, "/");
  RegisterClassCode(&TCrIntegerNode::ClassInfo, "i");
  RegisterClassCode(&TCrFloatNode::ClassInfo, "f");
  RegisterClassCode(&TCrStringNode::ClassInfo, "s");
  RegisterClassCode(&TCrBoolNode::ClassInfo, "b");
  RegisterClassCode(&TCrStreamNode::ClassInfo, "x");
  RegisterClassCode(&TCrLinkNode::ClassInfo, "l");
}

void DataStoreShutdown() { ClassCodes.reset(); }

}  // namespace

const TCrUnit CrDataStoreUnit{"CrDataStore", &DataStoreStartup, &DataStoreShutdown};
