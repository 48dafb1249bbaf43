/*
 * Checks the byte layout of a store file in both directions: files built by hand with Bytes are
 * loaded into a node tree and inspected, and trees built in memory are saved and compared with
 * expected bytes. A chunk is a marker, a 16-bit name length, the name, a 64-bit value size, the
 * value and a 32-bit child count, followed for each child by its strict flag, class reference,
 * chunk size and chunk. Loading leaves ordinary values in the stream until they are asked for, so
 * the stream in a test has to outlive reads and saves of the tree loaded from it. Malformed input
 * is expected to raise ECrStoreNodeLoad with a particular message, and the tests also pin down
 * which nodes remain after such a failure.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "StoreTestUtil.h"
#include "foundation/CrMessages.h"

namespace {

class StoreFormat : public StoreTest {};

// A root named "root" without a value holding one integer child n = 5.
Bytes SixtyBytes() {
  // The fixed parts of a chunk take 18 bytes, so the child is 18 + 1 name byte + 8 value bytes =
  // 27 (0x1B). The root is 18 + 4 = 22, and the child's entry adds 1 + 1 + 1 + 8 = 11 before the
  // chunk itself: 22 + 11 + 27 = 60.
  Bytes five;
  five.I64(5);
  Bytes child;
  child.Head("n", five).I32(0);
  Bytes root;
  root.Head("root").I32(1).Child("i", child);
  return root;
}

TEST_F(StoreFormat, SixtyByteExampleSavesAndLoadsByteForByte) {
  const std::vector<uint8_t> expected = {0x4E, 0x44, 0x43, 0x4B, 0x04, 0x00, 'r',  'o',  'o',  't',  0x00, 0x00,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01,
                                         0x69, 0x1B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x4E, 0x44, 0x43,
                                         0x4B, 0x01, 0x00, 0x6E, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                         0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  ASSERT_EQ(expected.size(), 60u);
  EXPECT_EQ(SixtyBytes().B, expected);

  TCrStoreNode root;  // unnamed: saved as "root"
  root.AddInteger("n", 5);
  EXPECT_EQ(Save(root), expected);

  auto s = StreamOf(SixtyBytes());
  TCrStoreNode loaded;
  loaded.LoadFromStream(*s);
  EXPECT_EQ(loaded.GetName(), "root");
  ASSERT_EQ(loaded.Nodes.Count(), 1);
  EXPECT_EQ(loaded.Nodes[0]->ClassRef(), &TCrIntegerNode::ClassInfo);
  // The load stops exactly behind the last chunk, although the integer's value has only been
  // skipped; the ReadInteger below goes back for it.
  EXPECT_EQ(s->Position(), 60);
  EXPECT_EQ(loaded.ReadInteger("n", 0), 5);
}

TEST_F(StoreFormat, EveryClassRoundTrips) {
  // 80-bit values that a recomputation would not keep: a NaN with a
  // payload and an unnormal (integer bit clear).
  const TCrFloatNode::TBytes nan = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xC0, 0xFF, 0xFF};
  // The integer bit is the top bit of byte 7, the last mantissa byte; 0x40 leaves it clear while
  // the exponent in bytes 8 and 9 is 0x4001. Going through arithmetic could change such a value,
  // so it is set and compared as bytes.
  const TCrFloatNode::TBytes unnormal = {0x11, 0, 0, 0, 0, 0, 0, 0x40, 0x01, 0x40};
  // The explicit length of 10 is needed because the text starts with a zero byte, which would
  // otherwise end it at once.
  const std::string blob = std::string("\0\x01\xFFpayload", 10);

  TCrStoreNode root;
  root.SetName("everything");
  root.StrictClasses = true;
  auto* group = root.AddNode("group");
  group->StrictClasses = true;
  group->AddInteger("int", INT64_MIN);
  group->Add<TCrFloatNode>("pi")->SetValue(3.14159265358979323846264338327950288L);
  group->Add<TCrFloatNode>("nan")->SetBytes(nan);
  group->Add<TCrFloatNode>("unnormal")->SetBytes(unnormal);
  group->AddString("str", std::string("with\0zero", 9));
  group->AddString("empty", "");
  group->Add<TCrBoolNode>("yes")->SetValue(true);
  group->Add<TCrBoolNode>("no")->SetValue(false);
  auto* data = group->Add<TCrStreamNode>("data");
  data->OpenStream(omWrite);
  data->Stream()->WriteBuffer(blob.data(), static_cast<int32_t>(blob.size()));
  data->CloseStream();
  auto* none = group->Add<TCrStreamNode>("none");
  none->OpenStream(omWrite);
  none->CloseStream();
  // The directory is not expected to exist, so the pattern finds no files and the link has no
  // children that depend on the machine.
  group->Add<TCrLinkNode>("link")->SetFilename("/nonexistent-dir/*.qcs");
  root.AddNode();  // unnamed second child: item_1

  const std::vector<uint8_t> saved = Save(root);
  // This stream must stay alive until the end of the test: values not yet read are fetched from
  // it, even by the final save.
  auto s = StreamOf(Bytes{saved});
  TCrStoreNode back;
  back.LoadFromStream(*s);

  EXPECT_EQ(back.GetName(), "everything");
  EXPECT_FALSE(back.StrictClasses);  // the root's flag lives in no table
  ASSERT_EQ(back.Nodes.Count(), 2);
  EXPECT_EQ(back.Nodes[1]->GetName(), "item_1");
  TCrStoreNode* g = back.FindNode("group");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->StrictClasses);
  EXPECT_EQ(g->ReadInteger("int", 0), INT64_MIN);
  auto* pi = dynamic_cast<TCrFloatNode*>(g->FindNode("pi"));
  ASSERT_TRUE(pi);
  EXPECT_EQ(pi->GetValue(), 3.14159265358979323846264338327950288L);
  EXPECT_EQ(dynamic_cast<TCrFloatNode*>(g->FindNode("nan"))->GetBytes(), nan);
  EXPECT_EQ(dynamic_cast<TCrFloatNode*>(g->FindNode("unnormal"))->GetBytes(), unnormal);
  EXPECT_EQ(g->ReadString("str", ""), std::string("with\0zero", 9));
  // The default "x" tells a stored empty string from a missing or unreadable one.
  EXPECT_EQ(g->ReadString("empty", "x"), "");
  EXPECT_TRUE(dynamic_cast<TCrBoolNode*>(g->FindNode("yes"))->GetValue());
  EXPECT_FALSE(dynamic_cast<TCrBoolNode*>(g->FindNode("no"))->GetValue());
  auto* d = dynamic_cast<TCrStreamNode*>(g->FindNode("data"));
  ASSERT_TRUE(d);
  d->LoadData();
  ASSERT_TRUE(d->MemoryCopy());
  EXPECT_EQ(std::string(static_cast<const char*>(d->MemoryCopy()->Memory()), 10), blob);
  auto* n = dynamic_cast<TCrStreamNode*>(g->FindNode("none"));
  ASSERT_TRUE(n);
  n->LoadData();
  ASSERT_TRUE(n->MemoryCopy());  // an empty value reads back as an empty copy
  EXPECT_EQ(n->MemoryCopy()->Size(), 0);
  auto* l = dynamic_cast<TCrLinkNode*>(g->FindNode("link"));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->GetFilename(), "/nonexistent-dir/*.qcs");
  // Strictness is not inherited: group is strict, yet its children were saved with their own flags
  // clear.
  for (int32_t i = 0; i < g->Nodes.Count(); ++i) EXPECT_FALSE(g->Nodes[i]->StrictClasses);

  // Saving what was loaded reproduces the file.
  EXPECT_EQ(Save(back), saved);
}

// A chunk with an unknown class "zz" holding a value and a child.
Bytes WithUnknownChild(uint8_t parentStrict) {
  // The chunks are built from the inside out because an entry needs the finished size of its
  // child. parentStrict goes into the entry of "middle", the node whose child has the unknown
  // class, so it decides whether "zz" is tolerated.
  Bytes grandchild;
  grandchild.Head("leaf").I32(0);
  Bytes value;
  value.I64(0x1122334455667788);
  Bytes unknown;
  unknown.Head("odd", value).I32(1).Child("/", grandchild);
  Bytes middle;
  middle.Head("middle").I32(1).Child("zz", unknown);
  Bytes root;
  root.Head("root").I32(1).Child("/", middle, parentStrict);
  return root;
}

TEST_F(StoreFormat, UnknownClassLoadsAsPlainNodeUnderLaxParent) {
  auto s = StreamOf(WithUnknownChild(0));
  CountingStream counted(*s);
  TCrStoreNode root;
  root.LoadFromStream(counted);
  TCrStoreNode* odd = root.FindNode("middle")->FindNode("odd");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->ClassRef(), &TCrStoreNode::ClassInfo);
  ASSERT_EQ(odd->Nodes.Count(), 1);
  EXPECT_EQ(odd->Nodes[0]->GetName(), "leaf");
  // The 8 value bytes are still known to the plain node after loading, but not read.
  EXPECT_EQ(odd->State(), TCrStoreNodeState::Pending);
  EXPECT_EQ(odd->DataSize(), 8);

  // Saved back as "/" with an empty value; its value is never read.
  const int64_t readBefore = counted.BytesRead;
  // The class reference and the value are lost on saving while the name and the child survive. The
  // chunk of "odd" shrinks from 62 to 54 bytes, and the sizes around it must follow.
  const std::vector<uint8_t> again = Save(root);
  EXPECT_EQ(counted.BytesRead, readBefore);
  Bytes leaf;
  leaf.Head("leaf").I32(0);
  Bytes plain;
  plain.Head("odd").I32(1).Child("/", leaf);
  Bytes middle;
  middle.Head("middle").I32(1).Child("/", plain);
  Bytes expected;
  expected.Head("root").I32(1).Child("/", middle);
  EXPECT_EQ(again, expected.B);
}

TEST_F(StoreFormat, UnknownClassUnderStrictParentFails) {
  auto s = StreamOf(WithUnknownChild(1));
  TCrStoreNode root;
  ExpectLoadError([&] { root.LoadFromStream(*s); }, SCrStoreUnsupportedClass);
  // The strict node itself failed while loading, so it was not appended.
  EXPECT_EQ(root.Nodes.Count(), 0);
}

// A class of another family, registered under its full name: a file that
// names it must not get its creator called with a node.
class TNotANode : public TCrPersistent {
public:
  CR_CLASS(TNotANode, TCrPersistent)
};
bool NotANodeCreated = false;
// The flag is the only trace of a call. This signature has neither the parent argument nor the
// node result of a node creator, so the loader has to check the class family before using the
// creator.
void CreateNotANode() { NotANodeCreated = true; }

TEST_F(StoreFormat, RegisteredClassOfAnotherFamilyIsNotANodeClass) {
  RegistrationServer->RegisterClass(&TNotANode::ClassInfo, &CreateNotANode);
  // The flag belongs to "p", the direct parent of the foreign class: lax gives a plain node,
  // strict fails the load.
  for (uint8_t strict : {0, 1}) {
    Bytes child;
    child.Head("x").I32(0);
    Bytes parent;
    parent.Head("p").I32(1).Child("TNotANode", child);
    Bytes root;
    root.Head("root").I32(1).Child("/", parent, strict);
    auto s = StreamOf(root);
    TCrStoreNode r;
    if (strict) {
      ExpectLoadError([&] { r.LoadFromStream(*s); }, SCrStoreUnsupportedClass);
    } else {
      r.LoadFromStream(*s);
      EXPECT_EQ(r.Nodes[0]->Nodes[0]->ClassRef(), &TCrStoreNode::ClassInfo);
    }
  }
  EXPECT_FALSE(NotANodeCreated);
}

TEST_F(StoreFormat, FullClassNamesAreAcceptedAsReferences) {
  Bytes five;
  five.I64(5);
  Bytes child;
  child.Head("n", five).I32(0);
  Bytes root;
  root.Head("root").I32(1).Child("TCrIntegerNode", child, 0);
  auto s = StreamOf(root);
  TCrStoreNode r;
  // The root's flag is not in the file, so it is set on the object before loading. It makes an
  // unrecognised name fail here instead of quietly turning into a plain node.
  r.StrictClasses = true;
  r.LoadFromStream(*s);
  EXPECT_EQ(r.ReadInteger("n", 0), 5);
}

// The child really takes 27 bytes and its entry claims 26 or 28. Both claims lie inside the
// stream, so the mismatch shows only once the child has been read and the position is compared
// with the claimed end.
TEST_F(StoreFormat, ChildSizeOffByOneFailsAfterTheChildWasRead) {
  for (int64_t delta : {-1, 1}) {
    Bytes five;
    five.I64(5);
    Bytes child;
    child.Head("n", five).I32(0);
    Bytes root;
    root.Head("root").I32(1).Child("i", child, 0, delta);
    // With this byte the file has 61 bytes, just enough for a claim of 28 starting at offset 33.
    // Without it the claim would run past the end, which is a different failure that leaves no
    // child behind.
    root.U8(0);  // so that one byte too large still lies inside the stream
    auto s = StreamOf(root);
    TCrStoreNode r;
    ExpectLoadError([&] { r.LoadFromStream(*s); }, SCrStoreWrongDataOffset);
    ASSERT_EQ(r.Nodes.Count(), 1) << delta;  // the child with the wrong size was appended
    EXPECT_EQ(r.ReadInteger("n", 0), 5);
  }
}

TEST_F(StoreFormat, MalformedFilesRaiseTheFittingMessage) {
  Bytes leaf;
  leaf.Head("leaf").I32(0);
  struct Case {
    const char* what;
    Bytes file;
    const char* message;
  };
  std::vector<Case> cases;
  cases.push_back({"empty stream", Bytes{}, SCrStoreChunkNotFound});
  cases.push_back({"foreign file", Bytes{}.Str("RIFF\x24\0\0\0WAVEfmt "), SCrStoreChunkNotFound});
  // The size of 18 is right for a chunk with an empty name, so the marker is the only thing wrong.
  cases.push_back({"wrong child marker",
                   Bytes{}.Head("root").I32(1).U8(0).U8(1).Str("/").I64(18).Str("NDCX").U16(0).I64(0).I32(0),
                   SCrStoreChunkNotFound});
  cases.push_back({"negative value size", Bytes{}.Marker().U16(0).I64(-1).I32(0), SCrStoreWrongDataOffset});
  // Only the 4 bytes of the child count follow, one fewer than the value claims.
  cases.push_back({"value past the end", Bytes{}.Marker().U16(0).I64(5).I32(0), SCrStoreWrongDataOffset});
  cases.push_back(
      {"value of 2^31 bytes", Bytes{}.Marker().U16(0).I64(int64_t{1} << 31).I32(0), SCrStoreWrongDataOffset});
  cases.push_back({"name past the end", Bytes{}.Marker().U16(500).Str("abc"), SCrStoreWrongDataOffset});
  cases.push_back({"negative child size", Bytes{}.Head("root").I32(1).U8(0).U8(1).Str("/").I64(-18).Add(leaf),
                   SCrStoreWrongDataOffset});
  cases.push_back({"child size past the end", Bytes{}.Head("root").I32(1).U8(0).U8(1).Str("/").I64(1000).Add(leaf),
                   SCrStoreWrongDataOffset});
  // The one child present is intact, so the check for zero nodes below also shows that the
  // impossible count does not leave that first child in the tree.
  cases.push_back({"child count far beyond the bytes", Bytes{}.Head("root").I32(0x7FFFFFFF).Child("/", leaf),
                   SCrStoreWrongDataOffset});
  cases.push_back({"class reference past the end", Bytes{}.Head("root").I32(1).U8(0).U8(200).Str(std::string(40, 'x')),
                   SCrStoreWrongDataOffset});
  for (const Case& c : cases) {
    auto s = StreamOf(c.file);
    TCrStoreNode r;
    ExpectLoadError([&] { r.LoadFromStream(*s); }, c.message);
    EXPECT_EQ(r.Nodes.Count(), 0) << c.what;
  }
}

TEST_F(StoreFormat, StreamEndingInsideAHeaderFails) {
  const Bytes full = SixtyBytes();
  for (size_t len = 0; len < full.size(); ++len) {
    Bytes cut;
    cut.Raw(full.B.data(), len);
    auto s = StreamOf(cut);
    TCrStoreNode r;
    // Below 4 bytes the root's marker is incomplete; from 4 on, some length or size no longer
    // fits. That includes a cut inside the child's marker, say at 34 bytes, where the child's
    // claimed 27 bytes already pass the end.
    ExpectLoadError([&] { r.LoadFromStream(*s); }, len < 4 ? SCrStoreChunkNotFound : SCrStoreWrongDataOffset);
  }
}

// Chunks nested Depth levels deep, each the only child of the one above.
Bytes Nested(int depth) {
  Bytes inner;
  inner.Head("d").I32(0);
  // The innermost chunk is level 1, so depth - 1 wrappers are added.
  for (int i = 1; i < depth; ++i) {
    Bytes outer;
    outer.Head("d").I32(1).Child("/", inner);
    inner = std::move(outer);
  }
  return inner;
}

TEST_F(StoreFormat, NestingIsBounded) {
  {
    auto s = StreamOf(Nested(CrStoreMaxDepth));
    TCrStoreNode r;
    r.LoadFromStream(*s);
    // The count starts at 1 because the root is a level too; the limit itself must load and one
    // level more must fail.
    int depth = 1;
    for (TCrStoreNode* n = &r; n->Nodes.Count() == 1; n = n->Nodes[0]) ++depth;
    EXPECT_EQ(depth, CrStoreMaxDepth);
  }
  auto s = StreamOf(Nested(CrStoreMaxDepth + 1));
  TCrStoreNode r;
  ExpectLoadError([&] { r.LoadFromStream(*s); }, SCrStoreWrongDataOffset);
}

TEST_F(StoreFormat, CountsBelowOneAndTrailingBytes) {
  for (int32_t count : {0, -1, INT32_MIN}) {
    Bytes file;
    file.Head("root").I32(count).Str("trailing bytes are ignored");
    auto s = StreamOf(file);
    TCrStoreNode r;
    r.LoadFromStream(*s);
    EXPECT_EQ(r.Nodes.Count(), 0);
    // 18 fixed bytes plus the 4 of "root": the stream is left right behind the child count.
    EXPECT_EQ(s->Position(), 18 + 4);
  }
}

TEST_F(StoreFormat, SiblingsOfEqualNamesGetDistinctUniqueNames) {
  Bytes leaf;
  leaf.Head("sound").I32(0);
  Bytes file;
  file.Head("root").I32(3).Child("/", leaf).Child("/", leaf).Child("/", leaf);
  auto s = StreamOf(file);
  TCrStoreNode r;
  r.LoadFromStream(*s);
  ASSERT_EQ(r.Nodes.Count(), 3);
  // The names stay as stored in the file; only the unique names are made distinct, in order of
  // loading.
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(r.Nodes[i]->GetName(), "sound");
  EXPECT_EQ(r.Nodes[0]->UniqueName(), "sound");
  EXPECT_EQ(r.Nodes[1]->UniqueName(), "sound_1");
  EXPECT_EQ(r.Nodes[2]->UniqueName(), "sound_2");
}

TEST_F(StoreFormat, MalformedValuesFailWhenRead) {
  // Value blocks that do not hold what their class needs.
  struct Case {
    const char* ref;
    Bytes value;
  };
  const Case cases[] = {
      {"i", Bytes{}.Str("abc")},             // 3 bytes for an integer
      {"f", Bytes{}.I64(1)},                 // 8 bytes for a float
      {"b", Bytes{}},                        // nothing for a Boolean
      {"s", Bytes{}.I32(-1)},                // negative length
      {"s", Bytes{}.I32(100).Str("short")},  // length past the block
      {"s", Bytes{}.U16(1)},                 // block shorter than the length field
  };
  for (const Case& c : cases) {
    Bytes child;
    child.Head("v", c.value).I32(0);
    Bytes file;
    // Without a limit at the value block, the integer case would find 3 + 4 + 4 = 11 bytes, enough
    // for the 8 it needs, and would return a number instead of failing.
    file.Head("root").I32(1).Child(c.ref, child).I32(0x7777);  // bytes after the value must not be taken
    auto s = StreamOf(file);
    TCrStoreNode r;
    // Loading succeeds because these classes do not look into their values yet; the failure
    // belongs to LoadData.
    r.LoadFromStream(*s);
    TCrStoreNode* v = r.FindNode("v");
    ASSERT_TRUE(v) << c.ref;
    ExpectLoadError([&] { v->LoadData(); }, SCrStoreWrongDataOffset);
  }
  // A link node reads its value while loading.
  Bytes child;
  child.Head("l", Bytes{}.I32(1 << 30)).I32(0);
  Bytes file;
  file.Head("root").I32(1).Child("l", child);
  auto s = StreamOf(file);
  TCrStoreNode r;
  ExpectLoadError([&] { r.LoadFromStream(*s); }, SCrStoreWrongDataOffset);
}

TEST_F(StoreFormat, StreamsMustSeek) {
  // Only CanSeek differs from a working memory stream, so the refusal must come from asking it.
  // The size check below shows that saving wrote nothing first.
  class Pipe : public TMemoryStream {
  public:
    bool CanSeek() const override { return false; }
  };
  Pipe p;
  TCrStoreNode r;
  EXPECT_THROW(r.LoadFromStream(p), EStreamError);
  EXPECT_THROW(r.SaveToStream(p), EStreamError);
  EXPECT_EQ(p.Size(), 0);
}

// A value that claims to be too large for the layout without holding 2 GB.
class THugeNode : public TCrStoreNode {
public:
  CR_CLASS(THugeNode, TCrStoreNode)
  using TCrStoreNode::TCrStoreNode;
  // One more than the largest signed 32-bit number, 2147483647.
  int64_t GetDataSize() override { return int64_t{1} << 31; }
  void SaveData(TStream&) override { ADD_FAILURE() << "value written"; }
};

TEST_F(StoreFormat, SavingRefusesWhatCannotBeReadBack) {
  {
    TCrStoreNode root;
    // The name length is a 16-bit field, so 65535 is the longest that fits; 65536 would be stored
    // as 0. The refusal has to come before the first byte is written.
    root.SetName(std::string(65535, 'n'));
    TMemoryStream fits;
    root.SaveToStream(fits);  // the longest name fits
    root.SetName(std::string(65536, 'n'));
    TMemoryStream s;
    EXPECT_THROW(root.SaveToStream(s), ECrStoreNodeSave);
    EXPECT_EQ(s.Size(), 0);
  }
  {
    TCrStoreNode root;
    root.Add<THugeNode>("huge");
    TMemoryStream s;
    EXPECT_THROW(root.SaveToStream(s), ECrStoreNodeSave);
  }
}

TEST_F(StoreFormat, LoadFromFileKeepsTheFileAndFailsCleanly) {
  ScratchDir dir;
  {
    TCrStoreNode root;
    root.AddInteger("n", 77);
    TFileStream f(dir / "a.qcs", fmCreate);
    root.SaveToStream(f);
  }
  TCrStoreNode r;
  // Nothing reads "n" before the failed second load, so the 77 at the end must still come from
  // this file, which the tree has to keep open.
  r.LoadFromFile(dir / "a.qcs");
  ASSERT_TRUE(r.OwnedFile());
  EXPECT_EQ(r.Source(), r.OwnedFile());
  // Writing by others is denied while the tree may still read from it.
  EXPECT_THROW(TFileStream(dir / "a.qcs", fmOpenReadWrite | fmShareExclusive), EFOpenError);

  // A file that cannot be opened leaves the loaded tree as it was.
  EXPECT_THROW(r.LoadFromFile(dir / "missing.qcs"), EFOpenError);
  EXPECT_EQ(r.ReadInteger("n", 0), 77);
}

}  // namespace
