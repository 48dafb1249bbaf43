#include "media_files.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

const std::string& MediaDir() {
  static const std::string Dir = [] {
    std::string Command = std::string("bash '") + MX_MAKE_MEDIA + "' '" + MX_MEDIA_DIR + "'";
    if (std::system(Command.c_str()) != 0) throw std::runtime_error("making the test media failed: " + Command);
    return std::string(MX_MEDIA_DIR);
  }();
  return Dir;
}

std::string MediaPath(const std::string& Name) { return MediaDir() + "/" + Name; }

std::vector<uint8_t> ReadWholeFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) throw std::runtime_error("cannot read " + Path);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

void WriteWholeFile(const std::string& Path, const std::vector<uint8_t>& Data) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
  if (!Out) throw std::runtime_error("cannot write " + Path);
}

int32_t TMemorySource::Read(void* Sender, void* Buffer, int32_t Size) {
  auto* S = static_cast<TMemorySource*>(Sender);
  ++S->Reads;
  if (S->FailReadsAfter >= 0 && S->Position >= S->FailReadsAfter) return -1;
  int64_t Left = static_cast<int64_t>(S->Data.size()) - S->Position;
  if (Left <= 0 || Size <= 0) return 0;
  int32_t N = static_cast<int32_t>(Left < Size ? Left : Size);
  std::memcpy(Buffer, S->Data.data() + S->Position, static_cast<size_t>(N));
  S->Position += N;
  return N;
}

int64_t TMemorySource::Seek(void* Sender, int64_t Offset, int32_t Origin) {
  auto* S = static_cast<TMemorySource*>(Sender);
  S->Origins.push_back(Origin);
  int64_t Base = Origin == 0 ? 0 : Origin == 1 ? S->Position : Origin == 2 ? static_cast<int64_t>(S->Data.size()) : -1;
  if (Base < 0 || Base + Offset < 0) return -1;
  S->Position = Base + Offset;
  return S->Position;
}
