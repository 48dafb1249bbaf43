#include "scene3d/Qv3DAudio.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "decode/QvSampleWriter.h"
#include "decode/QvWAV.h"
#include "foundation/QvMessages.h"
#include "foundation/QvUtils.h"
#include "platform/SafeFileStream.h"

// ===========================================================================
// TQv3DAudio

TQv3DAudio::TQv3DAudio(TQvAudio* AAudio, uint8_t AChannels, int32_t AFrequency, int32_t ABitDepth, int32_t ADeviceId)
    : Audio(AAudio),
      Frequency(AFrequency),
      BitDepth(ABitDepth),
      Channels(AChannels),
      DeviceId(ADeviceId == -1 && AAudio != nullptr ? AAudio->DeviceId : ADeviceId) {}

TQv3DAudio::~TQv3DAudio() { Shutdown(); }

bool TQv3DAudio::Setup() {
  Shutdown();
  try {
    Renderer = std::make_unique<TQv3DSoundRenderer>(Channels, static_cast<uint32_t>(Frequency));
    TQvAudioParametersEx Format;
    GetOutputFormat(Format);
    if (Audio != nullptr && Audio->Driver) StreamDriver = Audio->Driver->CreateStreamDriver(DeviceId, Format);
    if (StreamDriver) StreamDriver->RequestedLatency = LatencyMs;
    if (StreamDriver && StreamDriver->Open()) {
      DriverOutput = std::make_unique<TQvDriverOutput>(StreamDriver.get());
      // The float format the adapter delivers; the stream driver has the same
      // rate and channel count, so the output converts sample depth only.
      DriverOutput->SetParameters(MakeAudioParameters(static_cast<uint32_t>(Frequency),
                                                      static_cast<uint32_t>(Renderer->SpeakerSetup->ChannelCount), 0));
      OutputAdapter = std::make_unique<TQv3DOutputFilterAdapter>(Renderer.get());
      OutputAdapter->SetTarget(DriverOutput.get());
      DriverOutput->Play();
      return true;
    }
  } catch (...) {
    Shutdown();
    throw;
  }
  Shutdown();
  return false;
}

void TQv3DAudio::SetupOffline() {
  Shutdown();
  try {
    Renderer = std::make_unique<TQv3DSoundRenderer>(Channels, static_cast<uint32_t>(Frequency));
    OfflineOutput = std::make_unique<TQvOfflineOutput>();
    OfflineOutput->SetParameters(MakeAudioParameters(static_cast<uint32_t>(Frequency),
                                                     static_cast<uint32_t>(Renderer->SpeakerSetup->ChannelCount), 0));
    OutputAdapter = std::make_unique<TQv3DOutputFilterAdapter>(Renderer.get());
    OutputAdapter->SetTarget(OfflineOutput.get());
    OfflineOutput->Play();
  } catch (...) {
    Shutdown();
    throw;
  }
}

void TQv3DAudio::Shutdown() {
  // Detaching joins the output's idle thread (or waits for the offline
  // pass that runs), so nothing renders past here.
  if (OutputAdapter) OutputAdapter->SetTarget(nullptr);
  DriverOutput.reset();
  OfflineOutput.reset();
  OutputAdapter.reset();
  StreamDriver.reset();
  Renderer.reset();
}

void TQv3DAudio::GetOutputFormat(TQvAudioParametersEx& P) const {
  P.Frequency = static_cast<uint32_t>(Frequency);
  P.Channels = Renderer ? static_cast<uint32_t>(Renderer->SpeakerSetup->ChannelCount) : Channels;
  P.BitDepth = static_cast<uint32_t>(BitDepth);
  P.Reserved = 0;
}

void TQv3DAudio::Lock() {
  if (Renderer) Renderer->Lock();
}

void TQv3DAudio::Unlock() {
  if (Renderer) Renderer->Unlock();
}

// ===========================================================================
// TQvStaticSound

TQvStaticSound::TQvStaticSound(TQv3DAudio* AAudio3D)
    : TQvCustomAudioObject(AAudio3D != nullptr ? AAudio3D->Audio : nullptr), Audio3D(AAudio3D) {}

TQvStaticSound::~TQvStaticSound() {
  std::lock_guard<TCrLock> Guard(*Lock);
  SetState(aoClosed, false);
  Close();
}

int32_t TQvStaticSound::GetLength() {
  std::lock_guard<TCrLock> Guard(*Lock);
  if (!Samples) return TQvCustomAudioObject::GetLength();
  const long double BytesPerSecond =
      static_cast<long double>(Format.Frequency) * static_cast<long double>(Format.Channels) * 4.0L;
  if (BytesPerSecond <= 0) return TQvCustomAudioObject::GetLength();  // no time without a rate
  const long double Ms = std::nearbyint(static_cast<long double>(Samples->Size()) * 1000.0L / BytesPerSecond);
  return Ms > static_cast<long double>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                            : static_cast<int32_t>(Ms);
}

bool TQvStaticSound::Prepare() {
  std::lock_guard<TCrLock> Guard(*Lock);
  if (State != aoOpened || Protocol == nullptr) return false;
  // Without an output chain there is no renderer to take the sound.
  if (Audio3D == nullptr || !Audio3D->Renderer) return false;
  if (!DecodeSource()) return false;
  bool Result;
  try {
    Result = CreateSound3D();
  } catch (...) {
    Samples.reset();
    throw;
  }
  if (!Result) {
    Samples.reset();
    return false;
  }
  SetState(aoPrepared, true);
  return Result;
}

void TQvStaticSound::Close() {
  std::lock_guard<TCrLock> Guard(*Lock);
  SetState(aoClosed, true);
  ReleaseSound3D();
}

int64_t TQvStaticSound::StatedFrames(TQvDecoder& Decoder, const TQvAudioParametersEx& Info) {
  const int32_t Ms = Decoder.GetLength();
  if (Ms < 0 || Info.Frequency == 0) return -1;
  // A millisecond's rounding under the stated length, so that a file of
  // exactly the most frames is not refused for it.
  int64_t Frames = static_cast<int64_t>(Ms) * Info.Frequency / 1000 - Info.Frequency / 1000 - 1;
  // A WAV header may claim more data than the file holds (a recording cut
  // off, or a writer that never came back to fill it in): its frames are
  // at most the bytes left.
  if (dynamic_cast<TQvWAVDecoder*>(&Decoder) != nullptr && Protocol != nullptr && Protocol->Seekable()) {
    const uint32_t FrameBytes = Info.Channels * (Info.BitDepth / 8);
    const int64_t At = Protocol->Seek(0, soFromCurrent);
    const int64_t End = Protocol->Seek(0, soFromEnd);
    Protocol->Seek(At, soFromBeginning);
    if (FrameBytes > 0 && At >= 0 && End >= At) Frames = std::min<int64_t>(Frames, (End - At) / FrameBytes);
  }
  return Frames;
}

bool TQvStaticSound::DecodeSource() {
  Decoded = false;
  if (Protocol == nullptr) return false;
  // A decoder whose format has no whole samples, frames or time is passed
  // over, and the next class gets its turn.
  const std::unique_ptr<TQvDecoder> Decoder = OpenDecoder(*Protocol, &UsableFormat);
  if (!Decoder) return false;
  TQvAudioParametersEx Info;
  Decoder->GetInfo(Info);
  RequirePlayableRate(Info);
  // Too long for one sound: refused before a frame is decoded when the
  // container says so, rather than after most of it was.
  if (StatedFrames(*Decoder, Info) > MaxFrames) throw EQvTooLong(SQvTooLongToLoad);
  TQvSampleWriter Writer(Info.Channels, Info.BitDepth, MaxFrames);
  // A container that understated its length: refused as soon as the frames
  // pass the limit, rather than cut short, and no other decoder is asked.
  if (!Writer.AppendAll(*Decoder)) throw EQvTooLong(SQvTooLongToLoad);
  CorruptFrame = Writer.Corrupt() ? Writer.Frames() : -1;
  const bool Finite = Writer.Finite(), Bounded = Writer.Bounded();
  Samples = Writer.Finish();
  FiniteSamples_ = Finite ? Samples.get() : nullptr;
  BoundedSamples_ = Bounded ? Samples.get() : nullptr;
  Format = Info;
  Decoded = true;
  return true;
}

bool TQvStaticSound::CreateSound3D() {
  if (!Samples || Format.Channels == 0 || Audio3D == nullptr || !Audio3D->Renderer) return false;
  const int64_t Frames64 = Samples->Size() / (static_cast<int64_t>(Format.Channels) * 4);
  if (Frames64 > MaxFrames) return false;
  const auto Frames = static_cast<int32_t>(Frames64);
  // The 3D sound shares the stream's floats rather than copying them.
  const std::shared_ptr<const float[]> Floats(Samples, static_cast<const float*>(Samples->Memory()));
  auto Sound = std::make_unique<TQv3DStaticSound>(Floats, Frames, static_cast<const TQvAudioParameters&>(Format),
                                                  FiniteSamples_ == Samples.get(), BoundedSamples_ == Samples.get());
  {
    TQv3DAudioLockScope Scene(*Audio3D);
    Audio3D->Renderer->Sounds->Add(Sound.get());
  }
  Sound3D = Sound.release();
  return true;
}

void TQvStaticSound::ReleaseSound3D() {
  std::lock_guard<TCrLock> Guard(*Lock);
  if (Sound3D != nullptr) {
    // Without a renderer the sound already went with it.
    if (Audio3D != nullptr && Audio3D->Renderer) {
      TQv3DAudioLockScope Scene(*Audio3D);
      Sound3D->FreeOnRemove = true;
      Audio3D->Renderer->Sounds->Remove(Sound3D);
    }
    Sound3D = nullptr;
  }
  Samples.reset();
  FiniteSamples_ = BoundedSamples_ = nullptr;
  ReleaseSource();
}

// ===========================================================================
// TQvStaticSound: store persistence

TCrStoreNode* TQvStaticSound::SaveToNode(TCrStoreNode& Parent) {
  std::lock_guard<TCrLock> Guard(*Lock);
  TCrStoreNode* S = Parent.AddNode("sound");
  S->AddString("name", Name);
  TCrStoreNode* F = S->AddNode("fmt");
  F->AddInteger("freq", Format.Frequency);
  F->AddInteger("bits", Format.BitDepth);
  F->AddInteger("chan", Format.Channels);
  // The samples are written from where they are held, not copied into the
  // node: the node shares them, so they outlive this sound if it is freed
  // before the node is saved.
  if (Samples) S->Add<TCrStreamNode>("data")->ShareValue(Samples);
  return S;
}

void TQvStaticSound::LoadFromNode(TCrStoreNode& Node) {
  std::lock_guard<TCrLock> Guard(*Lock);
  Close();
  Name = Node.ReadString("name", std::string());
  Format = TQvAudioParametersEx{};
  if (TCrStoreNode* F = Node.FindNode("fmt")) {
    // Stored from 32-bit fields; whatever else a file holds is cut to 32 bits.
    Format.Frequency = static_cast<uint32_t>(F->ReadInteger("freq", 44100));
    Format.BitDepth = static_cast<uint32_t>(F->ReadInteger("bits", 16));
    Format.Channels = static_cast<uint32_t>(F->ReadInteger("chan", 2));
  }
  if (auto* D = dynamic_cast<TCrStreamNode*>(Node.FindNode("data"))) {
    D->OpenStream(omRead);
    struct TClose {
      TCrStreamNode* D;
      ~TClose() { D->CloseStream(); }
    } CloseData{D};
    if (TStream* Source = D->Stream()) {
      // Filled completely before it becomes the sound's: a failed read
      // leaves the sound without samples rather than with part of them.
      // Read straight into place block by block, each block checked for
      // non-finite floats while it is in the cache.
      auto Copy = std::make_unique<decltype(Samples)::element_type>();
      const int64_t Size = Source->Size();
      Copy->SetSize(Size);
      Source->SetPosition(0);
      auto* To = static_cast<float*>(Copy->Memory());
      bool Finite = true, Bounded = true;
      constexpr int64_t Block = 1 << 20;  // bytes, a multiple of a float
      for (int64_t At = 0; At < Size; At += Block) {
        const auto N = static_cast<int32_t>(std::min(Block, Size - At));
        float* Floats = To + At / 4;
        Source->ReadBuffer(Floats, N);
        TQvSampleWriter::Check(Finite, Bounded, Floats, static_cast<size_t>(N) / sizeof(float));
      }
      Copy->SetPosition(0);
      Samples = std::move(Copy);
      FiniteSamples_ = Finite ? Samples.get() : nullptr;
      BoundedSamples_ = Bounded ? Samples.get() : nullptr;
    }
  }
  if (Samples && StoredFormatPlayable() && CreateSound3D()) SetState(aoPrepared, true);
}

bool TQvStaticSound::StoredFormatPlayable() const {
  // Without a rate an emitter never moves on: it would never end.
  if (Format.Frequency == 0 || Format.Frequency > QvMaxSoundFrequency) return false;
  if (Format.Channels == 0 || Format.Channels > MaxStoredChannels) return false;
  return Format.Channels <= 8 || Samples->Size() >= static_cast<int64_t>(Format.Channels) * 4;
}

// ===========================================================================
// TQvCuebank

TQvCuebank::TQvCuebank(TQv3DAudio* AAudio3D) : Audio3D(AAudio3D) {}

TQvCuebank::~TQvCuebank() { Clear(); }

void TQvCuebank::Notify(void* Ptr, TListNotification Action) {
  auto* Sound = static_cast<TQvStaticSound*>(Ptr);
  // Freed without holding the renderer's lock here: the sound takes its own
  // lock and then the renderer's while it takes its 3D sound and emitters
  // out of the scene. Holding the renderer's lock around that would take
  // the two locks in the opposite order from every other caller.
  if (Action == lnDeleted && Sound != nullptr && Sound->OwnerList == this) delete Sound;
}

TQvStaticSound* TQvCuebank::Adopt(std::unique_ptr<TQvStaticSound> Sound) {
  Sound->OwnerList = this;
  Add(Sound.get());
  return Sound.release();
}

TQvStaticSound* TQvCuebank::AddSound(const std::string& Name) {
  auto Sound = std::make_unique<TQvStaticSound>(Audio3D);
  Sound->Name = Name;
  return Adopt(std::move(Sound));
}

void TQvCuebank::LoadFromNode(TCrStoreNode& Node) {
  for (int32_t i = 0; i < Node.Nodes.Count(); ++i) {
    TCrStoreNode* Child = Node.Nodes[i];
    if (Child == nullptr || Child->GetName() != "sound") continue;
    auto Sound = std::make_unique<TQvStaticSound>(Audio3D);
    Sound->LoadFromNode(*Child);
    Adopt(std::move(Sound));
  }
}

void TQvCuebank::LoadFromStream(TStream& Stream) {
  TCrStoreNode Root;
  Root.LoadFromStream(Stream);
  LoadFromNode(Root);
}

void TQvCuebank::LoadFromFile(const std::string& FileName) {
  TFileStream File(FileName, fmOpenRead | fmShareDenyWrite | fmRegularFile);
  // Its links lead into its own folder only.
  const TCrLinkScope Links(FileName);
  LoadFromStream(File);
}

TCrStoreNode* TQvCuebank::SaveToNode(TCrStoreNode& Parent) {
  TCrStoreNode* R = Parent.AddNode();
  R->SetName("cuebank");
  for (int32_t i = 0; i < Count(); ++i) Items(i)->SaveToNode(*R);
  return R;
}

std::unique_ptr<TCrStoreNode> TQvCuebank::SaveToNode() {
  auto R = std::make_unique<TCrStoreNode>();
  R->SetName("cuebank");
  for (int32_t i = 0; i < Count(); ++i) Items(i)->SaveToNode(*R);
  return R;
}

void TQvCuebank::SaveToStream(TStream& Stream) { SaveToNode()->SaveToStream(Stream); }

void TQvCuebank::SaveToFile(const std::string& FileName) {
  TSafeFileStream File(FileName);
  SaveToStream(File);
  File.Commit();
}
