#pragma once
// The Corvane Common Store: a tree of named, typed nodes kept in chunked
// store files and loaded lazily. Loading notes where each value lies in the
// file and skips it; a value is read when it is first asked for.
//
// File layout (little-endian). A node chunk:
//   "NDCK" | u16 name length | name | i64 value size D | D value bytes |
//   i32 child count | child entries
// A child entry:
//   u8 StrictClasses | u8 class reference length | class reference |
//   i64 chunk size S | S bytes: the child's node chunk
// The class reference is the class's short code when one is registered
// ("/", "i", "f", "s", "b", "x", "l"), otherwise its full class name.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/CrPersistent.h"
#include "foundation/CrUnits.h"
#include "platform/Classes.h"
#include "platform/Exceptions.h"
#include "platform/Lists.h"
#include "store/CrStream.h"

class ECrStoreNode : public Exception {
public:
  using Exception::Exception;
};
// A store file that cannot be read; carries one of the three load messages.
class ECrStoreNodeLoad : public ECrStoreNode {
public:
  using ECrStoreNode::ECrStoreNode;
};
// A link node's file that is not followed: one outside the folders the load
// allows, a cycle back to a file being loaded, or links nested deeper than
// CrStoreMaxLinkDepth files. It ends the whole load.
class ECrStoreLink : public ECrStoreNode {
public:
  using ECrStoreNode::ECrStoreNode;
};
// A tree that the file layout cannot carry back (a name over 65535 bytes, a
// value block of 2^31 bytes or more); raised before the offending chunk is
// written.
class ECrStoreNodeSave : public ECrStoreNode {
public:
  using ECrStoreNode::ECrStoreNode;
};

enum class TCrStoreNodeState : uint8_t {
  InMemory = 0,  // the value is held in the object
  Pending = 1,   // the value lies unread in Source
  Unbound = 2,   // no source is bound
};

// Limits of the layout.
inline constexpr std::size_t CrStoreMaxName = 65535;
inline constexpr int64_t CrStoreMaxValueSize = 0x7FFFFFFF;
// Chunks nested deeper than this are refused when loading, counted across
// files pulled in by link nodes, so that a hostile file cannot exhaust the
// stack. Sound lists nest three levels deep.
inline constexpr int CrStoreMaxDepth = 256;

// Store files a chain of links may pass through, the first one included.
inline constexpr int CrStoreMaxLinkDepth = 8;

// Where the link nodes of the store files loaded on this thread may lead
// while it lives: the folder of BankFile and those in Extra, each with its
// subfolders (symbolic links resolved). It also remembers every file its
// load opened, so that each is read once: a second link to one is left
// out, a link back to a file still being loaded is a cycle. BankFile
// counts as being loaded, for a bank read through a stream.
// Scopes do not nest: one made while another lives on its thread changes
// nothing. Without one, LoadFromFile makes its own for its file's folder,
// and a link refreshed outside any load (SetFilename) one for the folder
// its own name gives, which the program chose.
class TCrLinkScope {
public:
  explicit TCrLinkScope(const std::string& BankFile, const std::vector<std::string>& Extra = {});
  ~TCrLinkScope();
  TCrLinkScope(const TCrLinkScope&) = delete;
  TCrLinkScope& operator=(const TCrLinkScope&) = delete;

private:
  bool Active_ = false;
  bool Pushed_ = false;
};

class TCrStoreNode;
class TCrIntegerNode;
class TCrStringNode;

// The creator registered for each node class: a new node of that class with
// the given parent (not yet added to the parent's Nodes).
using TCrStoreNodeCreator = std::unique_ptr<TCrStoreNode> (*)(TCrStoreNode* Parent);
template <class TNode>
std::unique_ptr<TCrStoreNode> CreateStoreNode(TCrStoreNode* Parent) {
  return std::make_unique<TNode>(Parent);
}

// The children of a node. While OwnsNodes is set, a node that leaves the
// list by deletion or clearing is freed; extracting never frees.
class TCrStoreNodeList : public TList {
public:
  ~TCrStoreNodeList() override { Clear(); }

  // Appends a node and takes it over.
  int32_t Add(std::unique_ptr<TCrStoreNode> Node);
  int32_t Add(TCrStoreNode* Node) { return TList::Add(Node); }
  TCrStoreNode* Items(int32_t Index) const { return static_cast<TCrStoreNode*>(Get(Index)); }
  TCrStoreNode* operator[](int32_t Index) const { return Items(Index); }
  // The first node whose UniqueName equals Name (exact, byte-wise), or -1.
  int32_t IndexOfName(std::string_view Name) const;
  TCrStoreNode* FindNode(std::string_view Name) const;

  bool OwnsNodes = true;

protected:
  void Notify(void* Ptr, TListNotification Action) override;

private:
  friend class TCrStoreNode;
  // The unique names of the owner's children held here, counted, so that
  // finding a free "name_k" does not rescan the list for every k. Only
  // nodes whose Parent owns this list are counted. Hints_ remembers, per
  // base name, a k below which every "name_j" is taken; it is dropped
  // whenever a name leaves the list.
  bool HasName(const std::string& Name) const;
  std::string UniqueVariant(const std::string& N);
  void CountName(const std::string& Name, int32_t Delta);
  bool Tracks(const TCrStoreNode* Node) const;
  std::unordered_map<std::string, int32_t> NameCounts_;
  std::unordered_map<std::string, int64_t> Hints_;
};

class TCrStoreNode : public TCrPersistent {
public:
  CR_CLASS(TCrStoreNode, TCrPersistent)

  // Not added to Parent's Nodes: AddNode and Add do that.
  explicit TCrStoreNode(TCrStoreNode* Parent = nullptr);
  ~TCrStoreNode() override;
  TCrStoreNode(const TCrStoreNode&) = delete;
  TCrStoreNode& operator=(const TCrStoreNode&) = delete;

  // Hooks, in slot order.
  virtual bool HasFixedSize() const { return false; }
  virtual void BeforeLoad() {}
  virtual void AfterLoad() {}
  virtual void BeforeSave() {}
  virtual void AfterSave() {}
  // Writes the value bytes. Overrides call this first: it reads a pending
  // value and clears Modified.
  virtual void SaveData(TStream& Stream);
  // Reads the value from Source at DataPosition. Overrides read their own
  // bytes, then call this: the value is now InMemory and unmodified.
  virtual void LoadData();
  virtual int64_t GetDataSize();
  virtual int64_t CalcDataSize();
  virtual void ClearData() {}
  // WithChildren frees the children; the node is unbound either way.
  virtual void Clear(bool WithChildren);

  // Children.
  TCrStoreNode* AddNode();
  TCrStoreNode* AddNode(const std::string& Name);
  TCrStoreNode* Add(const std::string& Name, TCrStoreNodeCreator NodeClass);
  template <class TNode>
  TNode* Add(const std::string& Name) {
    return static_cast<TNode*>(Add(Name, &CreateStoreNode<TNode>));
  }
  TCrIntegerNode* AddInteger(const std::string& Name, int64_t Value);
  TCrStringNode* AddString(const std::string& Name, const std::string& Value);
  int32_t IndexOfName(std::string_view Name) const { return Nodes.IndexOfName(Name); }
  TCrStoreNode* FindNode(std::string_view Name) const { return Nodes.FindNode(Name); }
  // A child's value when it exists and is of the right class, else Default.
  int64_t ReadInteger(std::string_view Name, int64_t Default);
  std::string ReadString(std::string_view Name, const std::string& Default);

  // Naming. GetName gives an unnamed node the name "root" (no parent) or a
  // unique "item_<index>"; it does not change UniqueName.
  const std::string& GetName();
  void SetName(const std::string& N);
  std::string MakeUniqueName(const std::string& N);
  const std::string& UniqueName() const { return UniqueName_; }

  // Persistence.
  // Opens FileName for reading with writing by others denied, keeps it open
  // as OwnedFile while values may be read from it, and loads from it.
  void LoadFromFile(const std::string& FileName);
  // Replaces this node's children and binding by the tree read from Stream
  // at its position. The stream must stay open and unchanged while any node
  // of the tree is Pending.
  void LoadFromStream(TStream& Stream);
  // Writes this node's chunk at Stream's position; Stream must seek.
  void SaveToStream(TStream& Stream);
  // Reads every pending value of the subtree, then lets go of the files it
  // was loaded from: afterwards the subtree needs no file.
  void LoadAllValues();
  // Unmodified values that can be read again from Source are dropped and
  // will be read again when next asked for.
  void ReleaseValues(bool Recursive);
  void ResetSource();
  int64_t TotalDataSize();

  TCrStoreNode* Parent() const { return Parent_; }
  TStream* Source() const { return Source_; }
  int64_t DataPosition() const { return DataPosition_; }
  int64_t DataSize() const { return DataSize_; }
  TCrStoreNodeState State() const { return State_; }
  bool Modified() const { return Modified_; }
  bool Naming() const { return Naming_; }
  TFileStream* OwnedFile() const { return OwnedFile_.get(); }

  TCrStoreNodeList Nodes;
  // Set: a child of a class the registry does not know fails to load.
  // Clear: such a child loads as a plain node. Stored per child in its
  // parent's child table.
  bool StrictClasses = false;

protected:
  // For value setters: the value is now held here and differs from the file.
  void MarkModified() {
    State_ = TCrStoreNodeState::InMemory;
    Modified_ = true;
  }
  // Positions Source at DataPosition; none when no source is bound.
  TStream* SeekData();
  // Reads exactly Count value bytes, within DataSize; a short read or a
  // value that does not fit its block raises the wrong-offset load error.
  void ReadValue(TStream& S, void* Buffer, int64_t Count, int64_t& Consumed);
  // Reads a value that is one string (int32 length, then the bytes) the same
  // way; the length is checked against the block before anything is
  // allocated.
  std::string ReadStringValue(TStream& S);

private:
  friend class TCrStoreNodeList;
  void LoadChunk(TStream& S, int64_t StreamSize);
  void SetUniqueName(std::string N);

  TCrStoreNode* Parent_;
  std::string Name_;
  std::string UniqueName_;
  bool Naming_ = false;
  std::unique_ptr<TFileStream> OwnedFile_;
  TStream* Source_ = nullptr;
  int64_t DataPosition_ = -1;
  int64_t DataSize_ = -1;
  TCrStoreNodeState State_ = TCrStoreNodeState::Unbound;
  bool Modified_ = false;
  int32_t Listed_ = 0;  // times this node is in Parent's Nodes
};

class TCrIntegerNode : public TCrStoreNode {
public:
  CR_CLASS(TCrIntegerNode, TCrStoreNode)
  using TCrStoreNode::TCrStoreNode;
  bool HasFixedSize() const override { return true; }
  int64_t GetDataSize() override { return 8; }
  void SaveData(TStream& Stream) override;
  void LoadData() override;
  int64_t GetValue();
  void SetValue(int64_t V);

private:
  int64_t Value_ = 0;
};

// An 80-bit extended-precision value, kept as its ten stored bytes (64-bit
// significand with explicit integer bit, then sign and 15-bit exponent) so
// that it saves back exactly as it was read.
class TCrFloatNode : public TCrStoreNode {
public:
  CR_CLASS(TCrFloatNode, TCrStoreNode)
  using TCrStoreNode::TCrStoreNode;
  using TBytes = std::array<uint8_t, 10>;
  bool HasFixedSize() const override { return true; }
  int64_t GetDataSize() override { return 10; }
  void SaveData(TStream& Stream) override;
  void LoadData() override;
  long double GetValue();
  void SetValue(long double V);
  TBytes GetBytes();
  void SetBytes(const TBytes& B);

private:
  TBytes Value_{};
};

class TCrStringNode : public TCrStoreNode {
public:
  CR_CLASS(TCrStringNode, TCrStoreNode)
  using TCrStoreNode::TCrStoreNode;
  int64_t CalcDataSize() override { return 4 + static_cast<int64_t>(Value_.size()); }
  void ClearData() override { Value_.clear(); }
  void SaveData(TStream& Stream) override;
  void LoadData() override;
  const std::string& GetValue();
  void SetValue(const std::string& V);

private:
  std::string Value_;
};

class TCrBoolNode : public TCrStoreNode {
public:
  CR_CLASS(TCrBoolNode, TCrStoreNode)
  using TCrStoreNode::TCrStoreNode;
  bool HasFixedSize() const override { return true; }
  int64_t GetDataSize() override { return 1; }
  void SaveData(TStream& Stream) override;
  void LoadData() override;
  // Any non-zero stored byte is true; the byte saves back as it was read.
  bool GetValue();
  void SetValue(bool V);

private:
  uint8_t Value_ = 0;
};

enum TCrStreamMode : int { omRead = 0, omWrite = 1 };

// A raw byte value. OpenStream and CloseStream come in pairs; between them
// the caller copies the content through Stream.
class TCrStreamNode : public TCrStoreNode {
public:
  CR_CLASS(TCrStreamNode, TCrStoreNode)
  using TCrStoreNode::TCrStoreNode;
  ~TCrStreamNode() override;
  void SaveData(TStream& Stream) override;
  void LoadData() override;
  int64_t CalcDataSize() override;
  void ClearData() override;

  // omRead: a pending value is shown through a window onto Source, an
  // in-memory one as the memory copy, a shared one through a window onto
  // its stream (none when there is none). omWrite: a new, empty memory copy
  // replaces the value. Other modes do nothing.
  void OpenStream(int Mode);
  // The whole of Value becomes the node's value without a copy: saving
  // writes it from there. The node holds Value until its value is replaced
  // or cleared, so Value outlives whoever else let go of it; its bytes must
  // not change meanwhile (its position does: saving and reading move it).
  void ShareValue(std::shared_ptr<TStream> Value);
  // Lets go of the window and of an unmodified memory copy; a written copy
  // stays and Stream still refers to it.
  void CloseStream();
  TStream* Stream() const { return Stream_; }
  TMemoryStream* MemoryCopy() const { return MemoryCopy_.get(); }

private:
  std::unique_ptr<TMemoryStream> MemoryCopy_;
  std::shared_ptr<TStream> Shared_;
  std::unique_ptr<TCrSandboxedStreamAdapter> Window_;
  TStream* Stream_ = nullptr;
};

// A link to other store files: Filename is a path whose last part may hold
// wildcards, and the node's children are the roots of the matching store
// files, named after them. Its own children are never saved.
class TCrLinkNode : public TCrStoreNode {
public:
  CR_CLASS(TCrLinkNode, TCrStoreNode)
  using TCrStoreNode::TCrStoreNode;
  ~TCrLinkNode() override;
  void AfterLoad() override;
  void BeforeSave() override;
  void AfterSave() override;
  void SaveData(TStream& Stream) override;
  void LoadData() override;
  int64_t CalcDataSize() override { return 4 + static_cast<int64_t>(Filename_.size()); }
  void ClearData() override {}

  const std::string& GetFilename();
  void SetFilename(const std::string& F);
  // Rebuilds the children from the files that Filename matches (regular
  // files only, in name order); a file that fails to load is left out, and
  // so is one this load read already. Raises ECrStoreLink, with no child
  // left, for a file outside the folders the load's TCrLinkScope allows, a
  // cycle, or nesting beyond CrStoreMaxLinkDepth.
  void Refresh();

private:
  std::string Filename_;
  std::unique_ptr<TCrStoreNodeList> ParkedNodes_;  // present only during a save
};

// Class codes: "TCrIntegerNode=i" pairs, created at start-up.
extern std::unique_ptr<std::vector<std::string>> ClassCodes;
void RegisterClassCode(TCrClassRef Class, const std::string& Code);
// The code of Class (class names compared without regard to case), or empty.
std::string ClassCodeOf(TCrClassRef Class);
// The class name registered for Code (exact comparison), or empty.
std::string ClassNameOfCode(std::string_view Code);

// Start-up registers the seven node classes and their class codes; needs
// the class registry (CrPersistentUnit) started before it.
extern const TCrUnit CrDataStoreUnit;
