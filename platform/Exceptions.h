#pragma once
// The common exception base: every error the engine raises carries a
// readable message.
#include <exception>
#include <string>

class Exception : public std::exception {
public:
  explicit Exception(std::string message) : Message_(std::move(message)) {}
  const char* what() const noexcept override { return Message_.c_str(); }
  const std::string& Message() const noexcept { return Message_; }

private:
  std::string Message_;
};

// Errors of the stream classes.
class EStreamError : public Exception {
public:
  using Exception::Exception;
};
class EFOpenError : public EStreamError {
public:
  using EStreamError::EStreamError;
};
// A name that opens something other than a regular file (a FIFO, a socket,
// a device) where only a file will do: reading it could wait without end.
class ENotAFileError : public EFOpenError {
public:
  using EFOpenError::EFOpenError;
};
class EFCreateError : public EStreamError {
public:
  using EStreamError::EStreamError;
};
class EReadError : public EStreamError {
public:
  using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
public:
  using EStreamError::EStreamError;
};
