/*
 * Turns PCM WAV data into packets: Open parses the header and sizes one reusable buffer, Decode
 * fills it, and GetPacket hands out a record pointing into it. A packet must therefore be used
 * before the next Decode or Open.
 */
#include "decode/QvWAV.h"

#include "foundation/QvUtils.h"

TQvWAVDecoder::TQvWAVDecoder(TQvProtocol* P) : TQvDecoder(P), WAVFile(std::make_unique<TQvWAVFile>()) {}

TQvWAVDecoder::~TQvWAVDecoder() { Close(); }

void TQvWAVDecoder::GetInfo(TQvAudioParametersEx& Format) { Format = WAVFile->Format; }

bool TQvWAVDecoder::Open() {
  Close();
  if (!WAVFile->Open(Protocol)) return false;
  const uint32_t Depth = WAVFile->Format.BitDepth;
  if (Depth != 8 && Depth != 16) {
    // The reader has already accepted the file; clearing it makes later reads, seeks and length
    // queries fail.
    WAVFile->Clear();
    return false;
  }
  // At most 65535 channels of 2 bytes: the product stays far below 2^31.
  DecodeBufferSize = static_cast<int32_t>(FrameSize(WAVFile->Format)) * PacketFrames;
  DecodeBuffer.reset();
  // 16-bit stereo takes 4 * 512 = 2048 bytes; with zero channels there is no buffer and Decode
  // reports the end.
  if (DecodeBufferSize > 0) DecodeBuffer = std::make_unique_for_overwrite<uint8_t[]>(DecodeBufferSize);
  Packet = TQvPacket{};
  Packet.Buffer = DecodeBuffer.get();
  return true;
}

void TQvWAVDecoder::Close() { WAVFile->Clear(); }

TQvDecodeResult TQvWAVDecoder::Decode() {
  if (!DecodeBuffer) return drEnd;
  // After Close the buffer remains, but the cleared reader returns 0.
  const int32_t N = WAVFile->Read(DecodeBuffer.get(), PacketFrames, Packet.Timecode);
  Packet.Size = N;
  return N > 0 ? drPacket : drEnd;
}

void TQvWAVDecoder::GetPacket(TQvPacket& Out) { Out = Packet; }

bool TQvWAVDecoder::Seek(int32_t /*CurrentTime*/, int32_t TargetTime) {
  if (!WAVFile->Valid || Protocol == nullptr || !Protocol->Seekable()) return false;
  // Clamped before the cast, since -1 would become 4294967295 ms.
  return WAVFile->Seek(TargetTime < 0 ? 0u : static_cast<uint32_t>(TargetTime));
}

int32_t TQvWAVDecoder::GetLength() { return WAVFile->Valid ? WAVFile->GetLength() : -1; }

std::unique_ptr<TQvDecoder> TQvWAVDecoder::Create(TQvProtocol* P) { return std::make_unique<TQvWAVDecoder>(P); }

namespace {

void StartupWAV() {
  if (RegistrationServer)
    RegistrationServer->RegisterClass(&TQvWAVDecoder::ClassInfo,
                                      static_cast<TQvDecoderCreator>(&TQvWAVDecoder::Create));
}

}  // namespace

const TCrUnit QvWAVUnit{"QvWAV", &StartupWAV, nullptr};
