/*
 * Passes reads and seeks to a platform stream, answering calls it cannot serve itself.
 */
#include "decode/QvProtocolClasses.h"

#include "platform/Classes.h"

TQvStreamProtocol::TQvStreamProtocol(TStream* S) : Stream(S), CanSeek(S != nullptr && S->CanSeek()) {}

int32_t TQvStreamProtocol::Read(void* Buffer, int32_t Count) {
  if (Stream == nullptr || Count <= 0) return 0;
  return Stream->Read(Buffer, Count);
}

int64_t TQvStreamProtocol::Seek(int64_t Offset, int Origin) {
  // A null stream ends here too, since the constructor then leaves CanSeek false.
  if (!CanSeek) return -1;
  return Stream->Seek(Offset, Origin);
}
