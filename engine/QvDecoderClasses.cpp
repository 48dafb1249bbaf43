#include "QvDecoderClasses.h"

std::unique_ptr<TQvDecoder> OpenDecoder(TQvProtocol& Protocol) {
  std::unique_ptr<TQvDecoder> Accepted;
  if (!RegistrationServer) return Accepted;
  RegistrationServer->EnumClassesWith(TQvDecoder::ClassInfo.Name, [&](const TCrRegistrationEntry& Entry) {
    if (Accepted || Entry.Creator == nullptr) return;
    if (Protocol.Seekable()) Protocol.Seek(0, 0);
    std::unique_ptr<TQvDecoder> Candidate = CreatorAs<TQvDecoderCreator>(Entry.Creator)(&Protocol);
    if (Candidate && Candidate->Open()) Accepted = std::move(Candidate);
  });
  return Accepted;
}
