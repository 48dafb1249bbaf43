#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "StoreTestUtil.h"

namespace {

class StoreLinks : public StoreTest {
protected:
  // A store file whose root holds one integer "id".
  static void WriteStore(const std::string& path, int64_t id) {
    TCrStoreNode root;
    root.AddInteger("id", id);
    TFileStream f(path, fmCreate);
    root.SaveToStream(f);
  }
  static std::vector<std::string> ChildNames(TCrStoreNode& n) {
    std::vector<std::string> names;
    for (int32_t i = 0; i < n.Nodes.Count(); ++i) names.push_back(n.Nodes[i]->GetName());
    return names;
  }
  ScratchDir Dir;
};

TEST_F(StoreLinks, ChildrenAreTheReadableStoreFilesThePatternMatches) {
  const std::string lib = Dir / "lib";
  std::filesystem::create_directory(lib);
  WriteStore(lib + "/b.qcs", 2);
  WriteStore(lib + "/a.qcs", 1);
  WriteStore(lib + "/c.txt", 3);                                                // does not match
  std::ofstream(lib + "/d.qcs") << "not a store file, but long enough to try";  // foreign
  ASSERT_EQ(::mkfifo((lib + "/e.qcs").c_str(), 0600), 0);                       // would block if opened
  std::filesystem::create_directory(lib + "/f.qcs");                            // a directory

  TCrStoreNode root;
  auto* link = root.Add<TCrLinkNode>("lib");
  link->SetFilename(lib + "/*.qcs");
  EXPECT_TRUE(link->Modified());
  ASSERT_EQ(ChildNames(*link), (std::vector<std::string>{"a.qcs", "b.qcs"}));
  EXPECT_EQ(link->Nodes[0]->ReadInteger("id", 0), 1);
  EXPECT_EQ(link->Nodes[1]->ReadInteger("id", 0), 2);
  EXPECT_EQ(link->FindNode("b.qcs"), link->Nodes[1]);
  EXPECT_TRUE(link->Nodes[0]->OwnedFile());

  // Wildcards count only in the last part of the path.
  link->SetFilename(Dir / "l*/a.qcs");
  EXPECT_EQ(link->Nodes.Count(), 0);
  link->SetFilename(lib + "/a.qcs");
  EXPECT_EQ(ChildNames(*link), (std::vector<std::string>{"a.qcs"}));
}

TEST_F(StoreLinks, SavedWithoutChildrenAndReloadedFromThePattern) {
  WriteStore(Dir / "one.qcs", 1);
  TCrStoreNode root;
  auto* link = root.Add<TCrLinkNode>("link");
  link->SetFilename(Dir / "*.qcs");
  ASSERT_EQ(link->Nodes.Count(), 1);
  TCrStoreNode* before = link->Nodes[0];

  TMemoryStream saved;
  root.SaveToStream(saved);
  // The link node's chunk has no children, and afterwards it has them again.
  Bytes value;
  value.I32(static_cast<int32_t>(link->GetFilename().size())).Str(link->GetFilename());
  Bytes chunk;
  chunk.Head("link", value).I32(0);
  Bytes expected;
  expected.Head("root").I32(1).Child("l", chunk);
  EXPECT_EQ(ContentOf(saved), expected.B);
  ASSERT_EQ(link->Nodes.Count(), 1);
  EXPECT_EQ(link->Nodes[0], before);
  EXPECT_TRUE(link->Nodes.OwnsNodes);

  // Loaded back, the children are what the pattern finds now.
  WriteStore(Dir / "two.qcs", 2);
  saved.SetPosition(0);
  TCrStoreNode back;
  back.LoadFromStream(saved);
  auto* l = dynamic_cast<TCrLinkNode*>(back.FindNode("link"));
  ASSERT_TRUE(l);
  EXPECT_EQ(ChildNames(*l), (std::vector<std::string>{"one.qcs", "two.qcs"}));
  EXPECT_EQ(l->Nodes[1]->ReadInteger("id", 0), 2);
  EXPECT_EQ(saved.Position(), saved.Size());  // the position is restored after the link was read
}

TEST_F(StoreLinks, FilesLinkingToThemselvesLoadOnce) {
  // Two files in one directory, each linking to every file there.
  for (const char* name : {"x.qcs", "y.qcs"}) {
    TCrStoreNode root;
    root.Add<TCrLinkNode>("all")->SetFilename(Dir / "*.qcs");
    root.AddString("me", name);
    TFileStream f(Dir / name, fmCreate);
    root.SaveToStream(f);
  }
  TCrStoreNode root;
  root.LoadFromFile(Dir / "x.qcs");
  // x links to y only (x is being loaded); y links to nothing (x and y are).
  TCrStoreNode* all = root.FindNode("all");
  ASSERT_EQ(ChildNames(*all), (std::vector<std::string>{"y.qcs"}));
  EXPECT_EQ(all->Nodes[0]->ReadString("me", ""), "y.qcs");
  EXPECT_EQ(all->Nodes[0]->FindNode("all")->Nodes.Count(), 0);

  // A link made in memory sees both.
  TCrStoreNode fresh;
  auto* link = fresh.Add<TCrLinkNode>("all");
  link->SetFilename(Dir / "*.qcs");
  EXPECT_EQ(ChildNames(*link), (std::vector<std::string>{"x.qcs", "y.qcs"}));
}

TEST_F(StoreLinks, FailedSaveGivesParkedChildrenBack) {
  WriteStore(Dir / "one.qcs", 1);
  TCrStoreNode root;
  auto* link = root.Add<TCrLinkNode>("link");
  link->SetFilename(Dir / "*.qcs");
  link->SetName(std::string(70000, 'n'));
  TMemoryStream s;
  EXPECT_THROW(root.SaveToStream(s), ECrStoreNodeSave);
  ASSERT_EQ(link->Nodes.Count(), 1);
  EXPECT_TRUE(link->Nodes.OwnsNodes);
  EXPECT_EQ(link->Nodes[0]->ReadInteger("id", 0), 1);
}

}  // namespace
