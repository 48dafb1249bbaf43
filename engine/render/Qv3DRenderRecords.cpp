#include "render/Qv3DRenderRecords.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <limits>

namespace {

// Pass-through channels from index 8 on have no place among the output
// channels; their speakers carry this id and enter no row.
constexpr int8_t kUnplacedId = std::numeric_limits<int8_t>::min();

}  // namespace

TQv3DChannelMapper::TQv3DChannelMapper() : DefaultIds(std::begin(Qv3DChannelOrder), std::end(Qv3DChannelOrder)) {}

void TQv3DChannelMapper::SetSpeakers(const TQv3DSpeakerSettings& ASpeakers, int32_t AChannelCount) {
  Speakers = ASpeakers;
  ChannelCount = std::max(AChannelCount, 0);
  Rebuild();
}

void TQv3DChannelMapper::SetPassThrough(int32_t SourceChannels, int32_t AChannelCount) {
  ChannelCount = std::max(AChannelCount, 0);
  Speakers.assign(static_cast<size_t>(std::max(SourceChannels, 0)), TQv3DSpeaker{0.0f, kUnplacedId});
  for (size_t i = 0; i < Speakers.size() && i < DefaultIds.size(); ++i) Speakers[i].Id = DefaultIds[i];
  Rebuild();
}

void TQv3DChannelMapper::Rebuild() {
  const size_t n = Speakers.size();
  Matrix.assign(static_cast<size_t>(ChannelCount), std::vector<float>(n, 0.0f));
  std::vector<size_t> set;
  for (size_t c = 0; c < Matrix.size(); ++c) {
    // Output channels past the eighth have no id: they stay silent.
    if (c >= DefaultIds.size()) continue;
    const int id = DefaultIds[c];  // NOLINT(bugprone-signed-char-misuse): ids are signed by design
    std::vector<float>& row = Matrix[c];
    if (id == Qv3DLowFrequencyId) {
      // A sound with a low-frequency channel of its own sends that channel
      // alone; one without sends every channel it places.
      const bool own = std::any_of(Speakers.begin(), Speakers.end(),
                                   [](const TQv3DSpeaker& S) { return S.Id == Qv3DLowFrequencyId; });
      for (size_t s = 0; s < n; ++s)
        if (own ? Speakers[s].Id == Qv3DLowFrequencyId : Speakers[s].Id != kUnplacedId) row[s] = 1.0f;
      continue;
    }
    set.clear();
    if (n > static_cast<size_t>(ChannelCount)) {
      const int radius = static_cast<int>(n / static_cast<size_t>(ChannelCount));
      for (size_t s = 0; s < n; ++s)
        if (Speakers[s].Id != kUnplacedId && std::abs(id - Speakers[s].Id) < radius) set.push_back(s);
    } else {
      int best = std::numeric_limits<int>::max();
      for (size_t s = 0; s < n; ++s)
        if (Speakers[s].Id != kUnplacedId) best = std::min(best, std::abs(id - Speakers[s].Id));
      for (size_t s = 0; s < n; ++s)
        if (Speakers[s].Id != kUnplacedId && std::abs(id - Speakers[s].Id) == best) set.push_back(s);
    }
    if (set.empty()) continue;
    const float weight = static_cast<float>(1.0L / static_cast<long double>(set.size()));
    for (size_t s : set) row[s] = weight;
  }
  Heard_ = 0;
  for (const std::vector<float>& row : Matrix)
    for (size_t s = static_cast<size_t>(Heard_); s < n; ++s)
      if (row[s] != 0.0f) Heard_ = static_cast<int32_t>(s) + 1;
}

void TQv3DChannelMapper::Mix(const float* Values, float*& Cursor, bool Overwrite) const {
  // Audio thread: no allocation, no blocking.
  for (const std::vector<float>& row : Matrix) {
    float sum = Overwrite ? 0.0f : *Cursor;
    for (size_t s = 0; s < row.size(); ++s) sum = sum + Values[s] * row[s];
    *Cursor++ = sum;
  }
}
