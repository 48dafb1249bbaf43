// Arbitrary bytes through a memory stream into the store: load the tree,
// read every value, save it, and check that what was saved loads and saves
// back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/CrPersistent.h"
#include "foundation/CrUnits.h"
#include "platform/Classes.h"
#include "store/CrDataStore.h"

namespace {

void ReadValue(TCrStoreNode& Node) {
  volatile uint64_t Sink = 0;
  if (auto* I = dynamic_cast<TCrIntegerNode*>(&Node))
    Sink = Sink + static_cast<uint64_t>(I->GetValue());
  else if (auto* F = dynamic_cast<TCrFloatNode*>(&Node))
    Sink = Sink + F->GetBytes()[9];
  else if (auto* S = dynamic_cast<TCrStringNode*>(&Node))
    Sink = Sink + S->GetValue().size();
  else if (auto* B = dynamic_cast<TCrBoolNode*>(&Node))
    Sink = Sink + B->GetValue();
  else if (auto* L = dynamic_cast<TCrLinkNode*>(&Node))
    Sink = Sink + L->GetFilename().size();
  else if (auto* X = dynamic_cast<TCrStreamNode*>(&Node)) {
    X->OpenStream(omRead);
    if (TStream* Stream = X->Stream()) {
      TMemoryStream Copy;
      Copy.CopyFrom(*Stream, 0);
      Sink = Sink + static_cast<uint64_t>(Copy.Size());
    }
    X->CloseStream();
  }
}

void ReadAll(TCrStoreNode& Node) {
  try {
    ReadValue(Node);
  } catch (const ECrStoreNodeLoad&) {
  }
  for (int32_t i = 0; i < Node.Nodes.Count(); ++i) ReadAll(*Node.Nodes[i]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static TCrUnitSequence Units{&CrPersistentUnit, &CrDataStoreUnit};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TMemoryStream In;
  if (Size > 0) In.WriteBuffer(Data, static_cast<int32_t>(Size));
  In.SetPosition(0);
  TCrStoreNode Root;
  bool Loaded = true;
  try {
    Root.LoadFromStream(In);
  } catch (const ECrStoreNodeLoad&) {
    Loaded = false;  // the part read before the error must still be usable
  }
  ReadAll(Root);

  TMemoryStream Saved;
  try {
    Root.SaveToStream(Saved);
  } catch (const ECrStoreNodeLoad&) {
    return 0;  // a malformed value that was pending
  }
  if (!Loaded) return 0;

  // A saved tree loads again and saves to the same bytes.
  Saved.SetPosition(0);
  TCrStoreNode Again;
  Again.LoadFromStream(Saved);
  TMemoryStream Resaved;
  Again.SaveToStream(Resaved);
  if (Resaved.Size() != Saved.Size() ||
      std::memcmp(Resaved.Memory(), Saved.Memory(), static_cast<size_t>(Saved.Size())) != 0)
    std::abort();
  return 0;
}
