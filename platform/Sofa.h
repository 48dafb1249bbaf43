#pragma once
// HRTF data sets from SOFA files (AES69), read with libmysofa: the
// responses of a SimpleFreeFieldHRIR file, resampled to the rate asked for,
// as stored (not normalised), with the gain the resampling loses put back.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Exceptions.h"

// A file that cannot be used; the message names the file and the reason.
class ESofaError : public Exception {
public:
  using Exception::Exception;
};

struct TSofaHrirs {
  uint32_t Rate = 0;    // Hz, the rate asked for
  uint32_t Length = 0;  // taps per response
  // Per measurement: the source's position from the listener, Cartesian, in
  // the file's axes (x ahead, y to the left, z up), in metres.
  std::vector<float> Positions;  // [m * 3 + axis]
  // Per measurement, the left ear's response, then the right ear's.
  std::vector<float> Responses;  // [(m * 2 + ear) * Length + tap]
  // Per measurement and ear, a delay in samples at Rate to add to the
  // response (the file's Data.Delay; 0 for most files).
  std::vector<float> Delays;  // [m * 2 + ear]
  size_t Count() const noexcept { return Positions.size() / 3; }
};

// Reads Path at Rate. Throws ESofaError: a missing or unreadable file, one
// that is not SOFA, one of another convention than SimpleFreeFieldHRIR or
// without two receivers, one libmysofa cannot resample.
TSofaHrirs ReadSofa(const std::string& Path, uint32_t Rate);

// The data set libmysofa installs as its default.
std::string DefaultSofaPath();
