#pragma once
// An HRTF data set made ready for the binaural stage, each response split
// in two: a part common to every direction (per ear, the set's diffuse-field
// average magnitude, as a minimum-phase filter of the set's own
// length, which the stage applies once to the sum of all voices), and what
// is left for each direction, smooth enough to follow with a short
// filter. Every measured direction's pair of those in minimum-phase form,
// refitted to the measured third-octave band levels from 1 kHz up, with the
// interaural delay kept apart (a delay per ear, in samples, chosen so that
// the pair's interaural cross-correlation lag is the measured pair's), and
// a triangulation of the measured directions (their convex hull on the
// sphere) to interpolate between them with barycentric weights.
//
// Each response is stored at Phases() sub-sample shifts, so that a voice
// gets its delay to 1 / (2 Phases()) of a sample from whole-sample delays
// and the filters alone, with no interpolation of the signal.
//
// Threads: made on any thread (it is slow: a data set of 700 directions
// takes about three seconds of one core; Prepare shares the directions out
// over up to 8 threads), then read only, by any thread at once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Sofa.h"

class TQv3DHrtfSet {
public:
  // One measured direction, prepared: the data set's responses and their
  // delay, before the set is built.
  struct TPrepared {
    float Direction[3] = {};    // unit vector, the file's axes (x ahead, y left, z up)
    float Delay[2] = {};        // samples, left and right ear, at least 0
    std::vector<float> Phased;  // [(ear * Phases + phase) * Taps + tap]
    double Lag = 0;             // the measured pair's interaural lag, in samples (right behind left)
  };

  // The part common to every direction: per ear, a minimum-phase filter.
  struct TCommon {
    std::vector<float> Ear[2];
  };

  // The directions of Data prepared for Taps taps (0: the rate's default),
  // their common part into Common.
  static std::vector<TPrepared> Prepare(const TSofaHrirs& Data, TCommon& Common, int32_t Taps = 0);
  // The set over prepared directions (duplicates of one direction are
  // dropped but the first) and their common part (both ears the same
  // length, at least 1). Throws ESofaError naming Name when they do not
  // surround the listener.
  TQv3DHrtfSet(std::vector<TPrepared> Directions, TCommon Common, uint32_t Rate, int32_t Taps, const std::string& Name);
  // Read from a SOFA file at Rate (empty path: the default data set).
  static std::shared_ptr<const TQv3DHrtfSet> Load(const std::string& Path, uint32_t Rate);

  static int32_t DefaultTaps(uint32_t Rate) noexcept;
  static constexpr int32_t kPhases = 16;

  int32_t Taps() const noexcept { return Taps_; }
  uint32_t Rate() const noexcept { return Rate_; }
  size_t Count() const noexcept { return Dirs_.size(); }
  size_t Triangles() const noexcept { return Faces_.size(); }
  const std::string& Name() const noexcept { return Name_; }
  const TPrepared& Direction(size_t I) const { return Dirs_[I]; }
  const TCommon& Common() const noexcept { return Common_; }
  // The largest whole-sample delay Filter gives, and the lead every filter
  // starts with (part of the delay, in samples).
  int32_t MaxDelay() const noexcept { return MaxDelay_; }
  int32_t Lead() const noexcept { return Lead_; }

  // The triangle whose cone holds Dir (any length above 0, the file's
  // axes) and the barycentric weights of its corners (direction indices).
  // Hint: the triangle to start the walk from, set to the one found.
  // No allocation; safe on the audio thread.
  void Locate(const float Dir[3], int32_t& Hint, int32_t Corner[3], float Weight[3]) const noexcept;
  // The interpolated pair for Dir: Taps() coefficients per ear and each
  // ear's whole-sample delay. No allocation; safe on the audio thread.
  void Filter(const float Dir[3], int32_t& Hint, float* Left, float* Right, int32_t Delay[2]) const noexcept;

private:
  void Triangulate();
  std::vector<TPrepared> Dirs_;
  TCommon Common_;
  struct TFace {
    int32_t V[3];
    int32_t Next[3];  // the face across the edge opposite corner i
  };
  std::vector<TFace> Faces_;
  uint32_t Rate_ = 0;
  int32_t Taps_ = 0, Lead_ = 0, MaxDelay_ = 0;
  std::string Name_;
};
