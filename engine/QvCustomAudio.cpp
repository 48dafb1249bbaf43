#include "QvCustomAudio.h"

#include <mutex>

#include "QvSyncUtils.h"
#include "platform/Classes.h"

TQvCustomAudioObject::TQvCustomAudioObject(TQvAudio* A) : Lock(std::make_unique<TCrLock>()), Audio(A) {}

TQvCustomAudioObject::~TQvCustomAudioObject() {
  {
    std::lock_guard<TCrLock> Guard(*Lock);
    SyncMgrRemoveObject(this);
    ReleaseSource();
  }
  if (OnDestroy) {
    try {
      OnDestroy(this);
    } catch (...) {
      // Destruction reports nothing.
    }
  }
}

int32_t TQvCustomAudioObject::GetLength() { return -1; }

void TQvCustomAudioObject::SetState(TQvAudioObjectState S, bool Notify) {
  if (S == State) return;
  State = S;
  if (Notify) SyncMgrQueue(MakeMethod<&TQvCustomAudioObject::DoStateChange>(this));
}

void TQvCustomAudioObject::DoStateChange() {
  if (OnStateChange) OnStateChange(this);
}

void TQvCustomAudioObject::ReleaseProtocol() {
  std::unique_ptr<TQvProtocol> Owned(OwnsProtocol ? Protocol : nullptr);
  Protocol = nullptr;
  OwnsProtocol = false;
}

void TQvCustomAudioObject::ReleaseStream() {
  std::unique_ptr<TStream> Owned(OwnsStream ? OwnedStream : nullptr);
  OwnedStream = nullptr;
  OwnsStream = false;
}

void TQvCustomAudioObject::ReleaseSource() {
  std::lock_guard<TCrLock> Guard(*Lock);
  // The protocol first: a stream protocol reads the stream.
  ReleaseProtocol();
  ReleaseStream();
}

bool TQvCustomAudioObject::OpenFile(const std::string& Name) {
  std::lock_guard<TCrLock> Guard(*Lock);
  if (State != aoOpening) Close();
  SetState(aoOpening, true);
  FileName = Name;
  try {
    auto File = std::make_unique<TFileStream>(Name, fmOpenRead | fmShareDenyWrite);
    ReleaseProtocol();
    ReleaseStream();
    OwnedStream = File.release();
    OwnsStream = true;
    // aoOpening tells the inner operations not to close what was just made.
    return OpenStream(OwnedStream, false);
  } catch (...) {
    Close();
    throw;
  }
}

bool TQvCustomAudioObject::OpenStream(TStream* S, bool Owns) {
  std::lock_guard<TCrLock> Guard(*Lock);
  if (State != aoOpening) {
    FileName.clear();
    Close();
  }
  SetState(aoOpening, true);
  // Anything still attached reads the old stream; it goes before the stream may.
  ReleaseProtocol();
  if (Owns && S != OwnedStream) {
    ReleaseStream();
    OwnedStream = S;
    OwnsStream = true;
  }
  auto P = std::make_unique<TQvStreamProtocol>(S);
  P->SourceName = FileName;
  Protocol = P.release();
  OwnsProtocol = true;
  return OpenProtocol(Protocol, false);
}

bool TQvCustomAudioObject::OpenProtocol(TQvProtocol* P, bool Owns) {
  std::lock_guard<TCrLock> Guard(*Lock);
  if (State != aoOpening) {
    FileName.clear();
    Close();
  }
  SetState(aoOpened, true);
  if (P != Protocol) {
    ReleaseProtocol();
    Protocol = P;
  }
  OwnsProtocol = OwnsProtocol || Owns;
  return true;
}
