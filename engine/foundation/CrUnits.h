#pragma once
// Unit start-up and shutdown. Each engine unit with start-up code exposes a
// TCrUnit; a program lists the units it uses in dependency order in one
// TCrUnitSequence, which starts them in that order and shuts them down in
// reverse when it goes out of scope.
#include <initializer_list>
#include <vector>

struct TCrUnit {
  const char* Name;
  void (*Startup)();   // may be null
  void (*Shutdown)();  // may be null
};

class TCrUnitSequence {
public:
  // Runs every start-up in order. When one raises, the units already
  // started are shut down in reverse and the exception propagates.
  explicit TCrUnitSequence(std::initializer_list<const TCrUnit*> Units);
  ~TCrUnitSequence();
  TCrUnitSequence(const TCrUnitSequence&) = delete;
  TCrUnitSequence& operator=(const TCrUnitSequence&) = delete;

private:
  void ShutdownAll() noexcept;
  std::vector<const TCrUnit*> Started_;
};
