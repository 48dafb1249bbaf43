#include "platform/ModuleFile.h"

#include <unistd.h>

#include <vector>

std::string ExecutableFileName() {
  // readlink neither terminates nor says whether it cut the path, so grow
  // the buffer until the result fits with room to spare.
  std::vector<char> Buffer(256);
  for (;;) {
    const ssize_t N = ::readlink("/proc/self/exe", Buffer.data(), Buffer.size());
    if (N < 0) return {};
    if (static_cast<size_t>(N) < Buffer.size()) return std::string(Buffer.data(), static_cast<size_t>(N));
    if (Buffer.size() >= 65536) return {};
    Buffer.resize(Buffer.size() * 2);
  }
}

std::string ExecutableDirectory() {
  std::string Path = ExecutableFileName();
  const auto Slash = Path.rfind('/');
  if (Slash == std::string::npos) return {};
  Path.resize(Slash + 1);
  return Path;
}
