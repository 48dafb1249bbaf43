#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "StoreTestUtil.h"

namespace {

class StoreNodes : public StoreTest {};

TEST_F(StoreNodes, UnnamedNodesGetRootAndItemNames) {
  TCrStoreNode root;
  root.AddNode("a");
  TCrStoreNode* second = root.AddNode();
  TCrStoreNode* third = root.AddNode();
  EXPECT_EQ(root.GetName(), "root");
  EXPECT_EQ(third->GetName(), "item_2");
  EXPECT_EQ(third->UniqueName(), "");  // GetName leaves the unique name alone
  // A sibling already holds the unique name the second child would get.
  third->SetName("item_1");
  EXPECT_EQ(second->GetName(), "item_1_1");
}

TEST_F(StoreNodes, EqualNamesGetSuffixes) {
  TCrStoreNode root;
  std::vector<TCrStoreNode*> sounds;
  for (int i = 0; i < 3; ++i) sounds.push_back(root.AddNode("sound"));
  for (TCrStoreNode* s : sounds) EXPECT_EQ(s->GetName(), "sound");
  EXPECT_EQ(root.FindNode("sound"), sounds[0]);
  EXPECT_EQ(root.FindNode("sound_1"), sounds[1]);
  EXPECT_EQ(root.FindNode("sound_2"), sounds[2]);
  EXPECT_EQ(root.FindNode("Sound"), nullptr);  // exact, case-sensitive

  // Giving a node its own name again keeps its unique name.
  sounds[1]->SetName("sound");
  EXPECT_EQ(sounds[1]->UniqueName(), "sound_1");

  // A freed name is handed out again, lowest suffix first.
  root.Nodes.Delete(1);
  EXPECT_EQ(root.AddNode("sound")->UniqueName(), "sound_1");
  EXPECT_EQ(root.AddNode("sound")->UniqueName(), "sound_3");
  // A renamed node frees its old name and takes the new one.
  sounds[2]->SetName("other");
  EXPECT_EQ(root.AddNode("sound")->UniqueName(), "sound_2");
  EXPECT_EQ(root.AddNode("other")->UniqueName(), "other_1");
  // Siblings with suffixes of their own: a, a_1 taken, so the next a is a_2.
  TCrStoreNode r2;
  r2.AddNode("a");
  r2.AddNode("a_1");
  EXPECT_EQ(r2.AddNode("a")->UniqueName(), "a_2");
}

TEST_F(StoreNodes, ManyEqualNamesStayUnique) {
  TCrStoreNode root;
  for (int i = 0; i < 20000; ++i) root.AddNode("sound");
  EXPECT_EQ(root.Nodes[19999]->UniqueName(), "sound_19999");
  EXPECT_EQ(root.IndexOfName("sound_12345"), 12345);
}

TEST_F(StoreNodes, ReadersFallBackToTheDefault) {
  TCrStoreNode root;
  root.AddString("rate", "fast");
  root.AddInteger("n", -3);
  EXPECT_EQ(root.ReadInteger("rate", 44100), 44100);  // a string, not an integer
  EXPECT_EQ(root.ReadInteger("missing", 7), 7);
  EXPECT_EQ(root.ReadInteger("n", 0), -3);
  EXPECT_EQ(root.ReadString("n", "dflt"), "dflt");
  EXPECT_EQ(root.ReadString("rate", ""), "fast");
}

// A saved tree with an integer and a 1 MB stream value, loaded through a
// stream that counts the bytes read.
struct LazyTree {
  LazyTree() {
    TCrStoreNode root;
    root.AddInteger("n", 42);
    auto* data = root.Add<TCrStreamNode>("data");
    data->OpenStream(omWrite);
    std::vector<uint8_t> big(1 << 20, 0x5A);
    data->Stream()->WriteBuffer(big.data(), static_cast<int32_t>(big.size()));
    data->CloseStream();
    root.AddString("s", "text");
    root.SaveToStream(File);
    File.SetPosition(0);
    Tree.LoadFromStream(Counted);
  }
  TMemoryStream File;
  CountingStream Counted{File};
  TCrStoreNode Tree;
};

TEST_F(StoreNodes, LoadingReadsHeadersOnlyAndEachValueOnce) {
  LazyTree t;
  EXPECT_LT(t.Counted.BytesRead, 200);  // the megabyte stays unread
  for (int32_t i = 0; i < t.Tree.Nodes.Count(); ++i) EXPECT_EQ(t.Tree.Nodes[i]->State(), TCrStoreNodeState::Pending);
  EXPECT_EQ(t.Tree.TotalDataSize(), 8 + (1 << 20) + 8);

  const int64_t before = t.Counted.BytesRead;
  EXPECT_EQ(t.Tree.ReadInteger("n", 0), 42);
  EXPECT_EQ(t.Counted.BytesRead, before + 8);
  EXPECT_EQ(t.Tree.ReadInteger("n", 0), 42);
  EXPECT_EQ(t.Tree.ReadString("s", ""), "text");
  EXPECT_EQ(t.Tree.ReadString("s", ""), "text");
  EXPECT_EQ(t.Counted.BytesRead, before + 8 + 8);
}

TEST_F(StoreNodes, ValueStatesFollowReadsAndWrites) {
  LazyTree t;
  auto* n = dynamic_cast<TCrIntegerNode*>(t.Tree.FindNode("n"));
  ASSERT_TRUE(n);
  n->GetValue();
  EXPECT_EQ(n->State(), TCrStoreNodeState::InMemory);
  EXPECT_FALSE(n->Modified());

  // An unmodified value is dropped and read again from the source.
  const int64_t before = t.Counted.BytesRead;
  t.Tree.ReleaseValues(true);
  EXPECT_EQ(n->State(), TCrStoreNodeState::Pending);
  EXPECT_EQ(n->GetValue(), 42);
  EXPECT_EQ(t.Counted.BytesRead, before + 8);

  // A set value is kept until saved.
  n->SetValue(9);
  EXPECT_TRUE(n->Modified());
  t.Tree.ReleaseValues(true);
  EXPECT_EQ(n->State(), TCrStoreNodeState::InMemory);
  EXPECT_EQ(n->GetValue(), 9);
  TMemoryStream out;
  n->SaveData(out);
  EXPECT_FALSE(n->Modified());
  EXPECT_EQ(out.Size(), 8);

  // Clearing unbinds the subtree but keeps what the nodes hold.
  t.Tree.Clear(false);
  EXPECT_EQ(n->State(), TCrStoreNodeState::Unbound);
  EXPECT_EQ(n->Source(), nullptr);
  EXPECT_EQ(n->GetValue(), 9);
}

TEST_F(StoreNodes, StreamNodeReadsThroughAWindowWhilePending) {
  LazyTree t;
  auto* d = dynamic_cast<TCrStreamNode*>(t.Tree.FindNode("data"));
  ASSERT_TRUE(d);
  for (int pass = 0; pass < 2; ++pass) {  // read twice: it is still there the second time
    d->OpenStream(omRead);
    ASSERT_TRUE(dynamic_cast<TCrSandboxedStreamAdapter*>(d->Stream())) << pass;
    TMemoryStream copy;
    copy.CopyFrom(*d->Stream(), 0);
    d->CloseStream();
    EXPECT_EQ(d->Stream(), nullptr);
    ASSERT_EQ(copy.Size(), 1 << 20);
    EXPECT_EQ(static_cast<const uint8_t*>(copy.Memory())[12345], 0x5A);
    EXPECT_EQ(d->State(), TCrStoreNodeState::Pending);
  }
  // A read copy goes back to Pending on close, so it can be read again.
  d->LoadData();
  d->OpenStream(omRead);
  EXPECT_EQ(d->Stream(), d->MemoryCopy());
  d->CloseStream();
  EXPECT_EQ(d->MemoryCopy(), nullptr);
  EXPECT_EQ(d->State(), TCrStoreNodeState::Pending);
  d->OpenStream(omRead);
  ASSERT_TRUE(d->Stream());
  EXPECT_EQ(d->Stream()->Size(), 1 << 20);
  d->CloseStream();
}

TEST_F(StoreNodes, WritingAPendingStreamStartsEmpty) {
  LazyTree t;
  auto* d = dynamic_cast<TCrStreamNode*>(t.Tree.FindNode("data"));
  d->OpenStream(omWrite);
  ASSERT_TRUE(d->Stream());
  EXPECT_EQ(d->Stream()->Size(), 0);
  d->Stream()->WriteBuffer("abc", 3);
  d->CloseStream();
  EXPECT_EQ(d->Stream(), d->MemoryCopy());  // a written copy stays
  EXPECT_TRUE(d->Modified());

  TMemoryStream out;
  t.Tree.SaveToStream(out);
  out.SetPosition(0);
  TCrStoreNode back;
  back.LoadFromStream(out);
  auto* d2 = dynamic_cast<TCrStreamNode*>(back.FindNode("data"));
  ASSERT_TRUE(d2);
  EXPECT_EQ(d2->DataSize(), 3);
  EXPECT_EQ(back.ReadInteger("n", 0), 42);  // the pending sibling was saved from the source
}

// A shared value is saved and read from its own stream, which the node
// keeps alive, and is replaced like any other by writing.
TEST_F(StoreNodes, ASharedStreamIsTheValueWithoutACopy) {
  TCrStoreNode root;
  auto* d = root.Add<TCrStreamNode>("data");
  {
    auto value = std::make_shared<TMemoryStream>();
    value->WriteBuffer("shared", 6);  // left at its end: the node reads from the start
    d->ShareValue(value);
  }  // the node's hold is now the only one
  EXPECT_EQ(d->MemoryCopy(), nullptr);
  EXPECT_EQ(d->GetDataSize(), 6);
  for (int pass = 0; pass < 2; ++pass) {
    d->OpenStream(omRead);
    ASSERT_TRUE(d->Stream()) << pass;
    char got[6] = {};
    EXPECT_EQ(d->Stream()->Read(got, 6), 6);
    EXPECT_EQ(std::string(got, 6), "shared");
    d->CloseStream();
  }

  TMemoryStream out;
  root.SaveToStream(out);
  out.SetPosition(0);
  TCrStoreNode back;
  back.LoadFromStream(out);
  auto* d2 = dynamic_cast<TCrStreamNode*>(back.FindNode("data"));
  ASSERT_TRUE(d2);
  EXPECT_EQ(d2->DataSize(), 6);

  d->OpenStream(omWrite);
  d->Stream()->WriteBuffer("x", 1);
  d->CloseStream();
  EXPECT_EQ(d->GetDataSize(), 1);
}

TEST_F(StoreNodes, LoadAllValuesLetsGoOfTheFile) {
  ScratchDir dir;
  {
    LazyTree t;
    t.Tree.LoadAllValues();
    TFileStream f(dir / "tree.qcs", fmCreate);
    t.Tree.SaveToStream(f);
  }
  TCrStoreNode r;
  r.LoadFromFile(dir / "tree.qcs");
  r.LoadAllValues();
  EXPECT_EQ(r.OwnedFile(), nullptr);
  // No node may point into the closed file any more.
  auto* d = dynamic_cast<TCrStreamNode*>(r.FindNode("data"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Source(), nullptr);
  r.ReleaseValues(true);
  EXPECT_EQ(r.ReadInteger("n", 0), 42);
  // Without a file, the memory copy is the value and survives closing.
  for (int pass = 0; pass < 2; ++pass) {
    d->OpenStream(omRead);
    ASSERT_TRUE(d->Stream()) << pass;
    EXPECT_EQ(d->Stream()->Size(), 1 << 20);
    d->CloseStream();
  }
  TMemoryStream again;
  r.SaveToStream(again);
  EXPECT_GT(again.Size(), 1 << 20);
}

TEST_F(StoreNodes, SevenClassesRegisteredWithCodes) {
  std::vector<std::string> names;
  RegistrationServer->EnumClassesWith("TCrStoreNode",
                                      [&](const TCrRegistrationEntry& e) { names.push_back(e.ClassName); });
  const std::vector<std::string> expected = {"TCrStoreNode", "TCrIntegerNode", "TCrFloatNode", "TCrStringNode",
                                             "TCrBoolNode",  "TCrStreamNode",  "TCrLinkNode"};
  EXPECT_EQ(names, expected);
  ASSERT_TRUE(ClassCodes);
  EXPECT_EQ(ClassCodes->front(), "TCrStoreNode=/");
  const char* codes[] = {"/", "i", "f", "s", "b", "x", "l"};
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(ClassNameOfCode(codes[i]), expected[i]);
  EXPECT_EQ(ClassNameOfCode("I"), "");  // codes compare exactly
  static constexpr TCrClass LowerCase{"tcrlinknode", &TCrStoreNode::ClassInfo};
  EXPECT_EQ(ClassCodeOf(&LowerCase), "l");  // class names do not
  EXPECT_EQ(ClassCodeOf(&TCrPersistent::ClassInfo), "");

  // The creators make nodes of their class with the given parent.
  TCrStoreNode parent;
  auto create = CreatorAs<TCrStoreNodeCreator>(RegistrationServer->GetCreator("TCrFloatNode"));
  std::unique_ptr<TCrStoreNode> made = create(&parent);
  EXPECT_EQ(made->ClassRef(), &TCrFloatNode::ClassInfo);
  EXPECT_EQ(made->Parent(), &parent);
  EXPECT_EQ(parent.Nodes.Count(), 0);
}

}  // namespace
