#pragma once
// Media files for the mirovex tests, written once per build tree by
// make_media.sh with ffmpeg and sox, and the PCM ffmpeg decodes from each.
#include <cstdint>
#include <string>
#include <vector>

// The folder holding the files; made on first use. Throws when the tools fail.
const std::string& MediaDir();
std::string MediaPath(const std::string& Name);
std::vector<uint8_t> ReadWholeFile(const std::string& Path);
void WriteWholeFile(const std::string& Path, const std::vector<uint8_t>& Data);

// A byte source over memory for the library's callbacks, recording what the
// library asks of it.
struct TMemorySource {
  std::vector<uint8_t> Data;
  int64_t Position = 0;
  int64_t FailReadsAfter = -1;   // >= 0: reads past this offset fail
  std::vector<int32_t> Origins;  // every origin the seek callback was given
  int32_t Reads = 0;

  static int32_t Read(void* Sender, void* Buffer, int32_t Size);
  static int64_t Seek(void* Sender, int64_t Offset, int32_t Origin);
};
