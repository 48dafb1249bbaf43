// Arbitrary bytes loaded as a sound list: every stored sound is read, made
// playable when its format allows, played for one render pass, saved again,
// and the saved list must load back to the same sounds. A store error or a
// stream error is an answer; anything else (a crash, a leak, an exception
// of another kind, a list that does not round-trip) is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/CrMath.h"
#include "foundation/CrPersistent.h"
#include "foundation/CrSysUtils.h"
#include "platform/Classes.h"
#include "render/Qv3DRingBuffer.h"
#include "scene3d/Qv3DAudio.h"
#include "store/CrDataStore.h"

namespace {

std::vector<uint8_t> BytesOf(TStream* S) {
  std::vector<uint8_t> B;
  if (S == nullptr) return B;
  B.resize(static_cast<size_t>(S->Size()));
  S->SetPosition(0);
  if (!B.empty()) S->ReadBuffer(B.data(), static_cast<int32_t>(B.size()));
  return B;
}

void Same(TQvStaticSound& A, TQvStaticSound& B) {
  if (A.Name != B.Name || !(A.Format == B.Format) || (A.Samples == nullptr) != (B.Samples == nullptr) ||
      (A.Sound3D == nullptr) != (B.Sound3D == nullptr) || BytesOf(A.Samples.get()) != BytesOf(B.Samples.get()))
    std::abort();
}

// A scene without an output device, made once: sounds become playable, and
// a pass is rendered by hand. Every run's lists take their sounds out again.
TQv3DAudio* Scene = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static TCrUnitSequence Units{&CrSysUtilsUnit, &CrPersistentUnit, &CrDataStoreUnit, &CrMathUnit, &Qv3DRingBufferUnit};
  static TQv3DAudio Audio3D(nullptr, 6, 44100, 16, 0);
  Audio3D.Renderer = std::make_unique<TQv3DSoundRenderer>(6, 44100);
  Scene = &Audio3D;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TQv3DAudio& Audio3D = *Scene;
  TMemoryStream In;
  if (Size > 0) In.WriteBuffer(Data, static_cast<int32_t>(Size));
  In.SetPosition(0);
  TQvCuebank List(&Audio3D);
  try {
    List.LoadFromStream(In);
  } catch (const Exception&) {
    // Store and stream errors; what was appended before stays usable.
  }

  TQv3DListener Listener;
  std::vector<float> Out(64 * 6);
  for (int32_t i = 0; i < List.Count(); ++i) {
    (void)List.Items(i)->GetLength();
    if (TQv3DStaticSound* S = List.Items(i)->Sound3D) {
      TQv3DAudioLockScope Scene(Audio3D);
      new TQv3DStaticEmitter(S);  // owned by the sound's emitter list
      S->SetLoop(i % 2 == 1);
    }
  }
  Audio3D.Renderer->Render(&Listener, 64, Out.data());

  TMemoryStream Saved;
  List.SaveToStream(Saved);
  Saved.SetPosition(0);
  TQvCuebank Again(&Audio3D);
  Again.LoadFromStream(Saved);
  if (Again.Count() != List.Count()) std::abort();
  for (int32_t i = 0; i < List.Count(); ++i) Same(*List.Items(i), *Again.Items(i));
  Again.Clear();
  List.Clear();
  if (Audio3D.Renderer->Sounds->Count() != 0) std::abort();
  return 0;
}
