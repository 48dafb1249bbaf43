#pragma once
// Where the running program lives, for finding files shipped beside it.
#include <string>

// The full path of the running executable; empty when it cannot be read.
std::string ExecutableFileName();
// The directory part of ExecutableFileName, with a trailing '/'; empty when
// the path cannot be read.
std::string ExecutableDirectory();
