#pragma once
// A render endpoint for exact tests of code that drives the endpoint
// interfaces (platform/wasapi/WASAPI.h): it consumes frames only when the
// test calls Consume, and keeps everything it consumed. While an instance
// exists it is the installed endpoint provider, so the enumerators of this
// process hand it out as the default render endpoint (or, when built with
// Present false, report that there is none) and need no SDL. One instance
// at a time; construct and use it on the thread that drives the stream.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/MMReg.h"

struct TTestEndpointState;

class TTestEndpoint {
public:
  explicit TTestEndpoint(bool Present = true);
  ~TTestEndpoint();
  TTestEndpoint(const TTestEndpoint&) = delete;
  TTestEndpoint& operator=(const TTestEndpoint&) = delete;

  // Takes the endpoint away (the clients made on it become invalid) or
  // brings one back. Any thread.
  void SetPresent(bool Present);
  // Plays up to Frames queued frames of the stream last initialised on this
  // endpoint, provided it is started; returns the frames played.
  uint32_t Consume(uint32_t Frames);
  // Every byte played so far, in the stream's format.
  std::vector<uint8_t> Played() const;
  // The format of the last successful Initialize (40 bytes; the extension
  // stays zero when the format had none) and whether one happened.
  bool Initialized() const;
  qvwin::WAVEFORMATEXTENSIBLE Format() const;
  uint32_t BufferFrames() const;
  bool Started() const;
  // Objects (enumerators, endpoints, clients) alive on this endpoint, for
  // checking that a user released everything it obtained.
  int LiveObjects() const;

private:
  std::shared_ptr<TTestEndpointState> State_;
};
