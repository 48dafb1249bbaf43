/*
 * Picks a ring of virtual speakers for an output channel count and works out beforehand how
 * strongly each one sounds for every direction step. The constructor does all the trigonometry; a
 * later lookup turns an angle into a step and reads one table entry, with no allocation. The
 * layout fixes the speaker count, which sizes the table's rows and bounds the lookups.
 */
#include "render/Qv3DSpeakerSetup.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>

#include "foundation/CrMath.h"

namespace {

constexpr long double kTwoPi = 2.0L * CrPi;

float DegreesToRadians(int Degrees) { return static_cast<float>(Degrees * (CrPi / 180.0L)); }

}  // namespace

// The order matters: SelectLayout writes through Mapper and sets SpeakerCount, and BuildGainTable
// fills only rows that already exist.
TQv3DSpeakerSetup::TQv3DSpeakerSetup(uint8_t AChannels) {
  Mapper = std::make_unique<TQv3DChannelMapper>();
  Channels = AChannels;
  SelectLayout();
  Resolution = 1440;
  GainTable.assign(static_cast<size_t>(SpeakerCount), {});
  BuildGainTable(Resolution);
}

TQv3DSpeakerSetup::~TQv3DSpeakerSetup() = default;

void TQv3DSpeakerSetup::SelectLayout() {
  struct TDeg {
    int Degrees;
    int8_t Id;
  };
  // Angles must ascend round the circle, since BuildGainTable pairs each entry with the next and
  // the last with the first.
  static constexpr TDeg kFour[] = {{-135, -2}, {-45, -1}, {45, 1}, {135, 2}};
  static constexpr TDeg kFive[] = {{-110, -2}, {-30, -1}, {0, 0}, {30, 1}, {110, 2}};
  static constexpr TDeg kSeven[] = {{-150, -3}, {-90, -2}, {-30, -1}, {0, 0}, {30, 1}, {90, 2}, {150, 3}};
  const TDeg* layout = nullptr;
  size_t count = 0;
  switch (Channels) {
    case 1:
    case 2:
    case 4:
      layout = kFour;
      count = std::size(kFour);
      break;
    case 6:
      layout = kFive;
      count = std::size(kFive);
      break;
    case 8:
      layout = kSeven;
      count = std::size(kSeven);
      break;
    // No layout: SpeakerCount becomes 0, the table gets no rows and every lookup gives 0.
    default: break;
  }
  Speakers.clear();
  for (size_t i = 0; i < count; ++i) Speakers.push_back({DegreesToRadians(layout[i].Degrees), layout[i].Id});
  SpeakerCount = static_cast<int32_t>(count);
  ChannelCount = Channels;
  Mapper->SetSpeakers(Speakers, ChannelCount);
}

void TQv3DSpeakerSetup::BuildGainTable(int32_t AResolution) {
  const size_t res = static_cast<size_t>(std::max(AResolution, 0));
  // Rows must start at zero because the pair loop adds to them.
  for (auto& row : GainTable) row.assign(res, 0.0L);
  if (res == 0 || SpeakerCount == 0) return;
  const double step = static_cast<double>(kTwoPi / static_cast<long double>(AResolution));
  const size_t count = static_cast<size_t>(SpeakerCount);
  for (size_t k = 0; k < res; ++k) {
    // Step 0 points at the speaker angle of 90 degrees; with four speakers it lies midway between
    // 45 and 135, and each gets 0.5.
    const long double theta = static_cast<long double>(k) * step + CrPi / 2.0L;
    const long double sx = std::cos(theta), sy = std::sin(theta);
    for (size_t i = 0; i < count; ++i) {
      const size_t j = (i + 1) % count;
      const long double px = std::cos(static_cast<long double>(Speakers[i].Angle));
      const long double py = std::sin(static_cast<long double>(Speakers[i].Angle));
      const long double qx = std::cos(static_cast<long double>(Speakers[j].Angle));
      const long double qy = std::sin(static_cast<long double>(Speakers[j].Angle));
      // Solve g1 * P + g2 * Q = S for the pair; parallel pairs give nothing.
      long double g1 = 0.0L, g2 = 0.0L;
      const long double det = px * qy - py * qx;
      if (std::fabs(det) > 1e-16L) {
        g1 = (sx * qy - sy * qx) / det;
        g2 = (px * sy - py * sx) / det;
      }
      const long double len = std::sqrt(g1 * g1 + g2 * g2);
      // A parallel pair leaves both gains 0, and dividing by that length would put NaN in the
      // table.
      if (len > 0.0L) {
        g1 /= len;
        g2 /= len;
      }
      // A pair that does not enclose the direction may still add its one positive gain, so more
      // than two speakers can sound: with five, a source at 0 degrees also reaches those at -30
      // and 30.
      if (g1 > 0.0L) GainTable[i][k] += g1;
      if (g2 > 0.0L) GainTable[j][k] += g2;
    }
  }
  // Amplitude normalisation: the gains of one direction add up to 1.
  for (size_t k = 0; k < res; ++k) {
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i) sum = static_cast<double>(sum + GainTable[i][k]);
    if (!(sum > 0.0)) continue;  // cannot happen with the built-in layouts
    const long double scale = 1.0L / static_cast<long double>(sum);
    for (size_t i = 0; i < count; ++i) GainTable[i][k] *= scale;
  }
}

int32_t TQv3DSpeakerSetup::AngleStep(float Angle) const noexcept {
  if (Resolution <= 0) return 0;
  const long double q = static_cast<long double>(Resolution) * (static_cast<long double>(Angle) / kTwoPi);
  // Written negated so that NaN fails too; the bound keeps the integer conversion in range.
  if (!(std::fabs(q) < 1e15L)) return 0;
  int64_t k = static_cast<int64_t>(q);  // truncation
  if (k < 0 || k >= Resolution) {
    k %= Resolution;
    // The remainder keeps the sign: -pi/2 gives -360, which becomes step 1080.
    if (k < 0) k += Resolution;
  }
  return static_cast<int32_t>(k);
}

float TQv3DSpeakerSetup::GainAt(int32_t SpeakerIndex, int32_t Step) const noexcept {
  if (SpeakerIndex < 0 || SpeakerIndex >= SpeakerCount || Step < 0 || Step >= Resolution) return 0.0f;
  return static_cast<float>(GainTable[static_cast<size_t>(SpeakerIndex)][static_cast<size_t>(Step)]);
}

float TQv3DSpeakerSetup::GetGain(int32_t SpeakerIndex, float Angle) const {
  // Audio thread: table lookup only.
  return GainAt(SpeakerIndex, AngleStep(Angle));
}
