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

// A store file holding Links link nodes to Pattern and a string "me".
void WriteLinking(const std::string& Path, const std::string& Pattern, int Links = 1) {
  TCrStoreNode root;
  for (int i = 0; i < Links; ++i) {
    // Refreshed in memory as it is set, which may find a cycle among the
    // files written before: the name is set all the same.
    try {
      root.Add<TCrLinkNode>("l" + std::to_string(i))->SetFilename(Pattern);
    } catch (const ECrStoreLink&) {
    }
  }
  root.AddString("me", Path);
  TFileStream f(Path, fmCreate);
  root.SaveToStream(f);
}

// Nodes of the tree that are the roots of linked files.
int LinkedFiles(TCrStoreNode& n) {
  int count = 0;
  for (int32_t i = 0; i < n.Nodes.Count(); ++i) {
    TCrStoreNode* c = n.Nodes[i];
    if (dynamic_cast<TCrLinkNode*>(&n) != nullptr) ++count;
    count += LinkedFiles(*c);
  }
  return count;
}

TEST_F(StoreLinks, ACycleOfLinksIsRefused) {
  const std::string x = Dir / "x.qcs", y = Dir / "y.qcs", self = Dir / "self.qcs";
  WriteLinking(x, y);
  WriteLinking(y, x);
  WriteLinking(self, Dir / "*.qcs");
  for (const std::string& start : {x, self}) {
    SCOPED_TRACE(start);
    TCrStoreNode root;
    EXPECT_THROW(root.LoadFromFile(start), ECrStoreLink);
  }
}

TEST_F(StoreLinks, EachFileIsReadOncePerLoadHoweverManyLinksNameIt) {
  // 20 links to 3 files, each with 20 links to 3 more: 3600 loads if every
  // link read its files, 6 when each file is read once.
  const std::string lib = Dir / "lib", leaf = Dir / "lib/leaf";
  std::filesystem::create_directories(leaf);
  for (const char* name : {"/a.qcs", "/b.qcs", "/c.qcs"}) {
    WriteStore(leaf + name, 1);
    WriteLinking(lib + name, leaf + "/*.qcs", 20);
  }
  WriteLinking(Dir / "bank.qcs", lib + "/*.qcs", 20);
  TCrStoreNode root;
  root.LoadFromFile(Dir / "bank.qcs");
  EXPECT_EQ(LinkedFiles(root), 6);
  EXPECT_EQ(ChildNames(*root.FindNode("l0")), (std::vector<std::string>{"a.qcs", "b.qcs", "c.qcs"}));
  EXPECT_EQ(root.FindNode("l1")->Nodes.Count(), 0);
}

TEST_F(StoreLinks, LinksLeadOnlyIntoTheFoldersTheLoadAllows) {
  ScratchDir Outside;
  WriteStore(Outside / "out.qcs", 7);
  const std::string bank = Dir / "bank.qcs", sneaky = Dir / "sneaky.qcs", inner = Dir / "sub/in.qcs";
  std::filesystem::create_directory(Dir / "sub");
  WriteStore(inner, 3);
  WriteLinking(bank, Outside / "*.qcs");
  {
    TCrStoreNode root;
    EXPECT_THROW(root.LoadFromFile(bank), ECrStoreLink);
    // The caller may allow more.
    const TCrLinkScope scope(bank, {Outside.Path});
    TCrStoreNode allowed;
    allowed.LoadFromFile(bank);
    EXPECT_EQ(allowed.FindNode("l0")->Nodes[0]->ReadInteger("id", 0), 7);
  }
  // A symbolic link in the folder that points out of it counts as outside;
  // a subfolder is inside.
  std::filesystem::create_symlink(Outside / "out.qcs", Dir / "sub/link.qcs");
  WriteLinking(sneaky, Dir / "sub/*.qcs");
  TCrStoreNode root;
  EXPECT_THROW(root.LoadFromFile(sneaky), ECrStoreLink);
  std::filesystem::remove(Dir / "sub/link.qcs");
  root.LoadFromFile(sneaky);
  EXPECT_EQ(ChildNames(*root.FindNode("l0")), (std::vector<std::string>{"in.qcs"}));
}

TEST_F(StoreLinks, LinksNestedTooDeepAreRefused) {
  // f0 links f1, which links f2, ... each one folder further down.
  auto chain = [&](int files) {
    std::filesystem::path at = Dir / ("chain" + std::to_string(files));
    std::filesystem::create_directories(at);
    std::vector<std::filesystem::path> paths;
    for (int i = 0; i < files; ++i) {
      paths.push_back(at / ("f" + std::to_string(i) + ".qcs"));
      at /= "d";
      std::filesystem::create_directories(at);
    }
    for (int i = files - 1; i >= 0; --i) {
      if (i + 1 < files)
        WriteLinking(paths[i], paths[i + 1]);
      else
        WriteStore(paths[i], 1);
    }
    return paths[0].string();
  };
  TCrStoreNode ok;
  ok.LoadFromFile(chain(CrStoreMaxLinkDepth));
  TCrStoreNode deep;
  EXPECT_THROW(deep.LoadFromFile(chain(CrStoreMaxLinkDepth + 1)), ECrStoreLink);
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
