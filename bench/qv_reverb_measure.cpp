// The reverb measured from what it plays, one line per measurement:
//   rt60      decay time against the RT60 of the impulse response (Schroeder
//             integration of the 500 Hz - 2 kHz band, fitted from -5 to -35 dB)
//   hfratio   the RT60 of the third octave round the HF reference over the
//             mid band's, against the decay HF ratio
//   density   when the normalised echo density (the share of samples beyond
//             one standard deviation in a 20 ms window, over that of noise)
//             first reaches 0.95, density and diffusion at 1
//   ringing   the highest 1/12-octave band of the response's spectrum above
//             its 1-octave smoothing, 200 Hz - 8 kHz
//   blend     a 500 Hz sine through a 1 s preset blend: energy above 6 kHz
//             against the total over the blend and half a second after
//   cost      one slot at 48 kHz into 6 channels: ns per frame, % of a core
//
//   qv_reverb_measure [--edc PRESET]   (--edc: the energy decay curve of the
//   preset's 500 Hz - 2 kHz band in dB, one "seconds dB" pair a line)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "render/Qv3DReverb.h"
#include "render/Qv3DReverbPresets.h"

namespace {

constexpr uint32_t kRate = 48000;
constexpr double kPi = 3.14159265358979323846;

using TComplex = std::complex<double>;

void Fft(std::vector<TComplex>& A, bool Inverse) {
  const size_t n = A.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(A[i], A[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const double ang = 2 * kPi / static_cast<double>(len) * (Inverse ? 1 : -1);
    const TComplex wl(std::cos(ang), std::sin(ang));
    for (size_t i = 0; i < n; i += len) {
      TComplex w(1);
      for (size_t j = 0; j < len / 2; ++j) {
        const TComplex u = A[i + j], v = A[i + j + len / 2] * w;
        A[i + j] = u + v;
        A[i + j + len / 2] = u - v;
        w *= wl;
      }
    }
  }
  if (Inverse)
    for (auto& x : A) x /= static_cast<double>(n);
}

size_t Pow2(size_t N) {
  size_t p = 1;
  while (p < N) p <<= 1;
  return p;
}

// The left and right feeds of the stereo layout for Frames frames of In.
std::vector<float> Run(TQv3DReverb& R, const std::vector<float>& In, size_t Frames, int32_t Channel = 0) {
  const TQv3DReverbOutput out = TQv3DReverbOutput::ForChannels(2);
  std::vector<float> result(Frames);
  std::vector<float> l(256), r(256);
  for (size_t first = 0; first < Frames; first += 256) {
    const int32_t n = static_cast<int32_t>(std::min<size_t>(256, Frames - first));
    std::fill(l.begin(), l.end(), 0.0f);
    std::fill(r.begin(), r.end(), 0.0f);
    float* rows[2] = {l.data(), r.data()};
    const float* in = first < In.size() ? In.data() + first : nullptr;
    std::vector<float> tmp;
    if (in != nullptr && first + static_cast<size_t>(n) > In.size()) {
      tmp.assign(static_cast<size_t>(n), 0.0f);
      std::copy(In.begin() + static_cast<long>(first), In.end(), tmp.begin());
      in = tmp.data();
    }
    R.Process(in, n, rows, out);
    std::copy_n(Channel == 0 ? l.data() : r.data(), n, result.begin() + static_cast<long>(first));
  }
  return result;
}

std::vector<float> Impulse(const TQv3DReverbParams& P, double Seconds, int32_t Channel = 0) {
  TQv3DReverb r(kRate, P);
  return Run(r, {1.0f}, static_cast<size_t>(Seconds * kRate), Channel);
}

// H band-limited to Lo..Hi Hz (zero phase), its edges rolled off over a
// third of an octave by a raised cosine in log frequency: a brick wall would
// smear the louder bands beside it far into the tail.
std::vector<double> Band(const std::vector<float>& H, double Lo, double Hi) {
  std::vector<TComplex> a(Pow2(H.size() * 2));
  for (size_t i = 0; i < H.size(); ++i) a[i] = H[i];
  Fft(a, false);
  const double bin = static_cast<double>(kRate) / static_cast<double>(a.size()), edge = 1.0 / 3.0;
  for (size_t k = 0; k < a.size(); ++k) {
    const double f = std::max(static_cast<double>(std::min(k, a.size() - k)) * bin, 1e-3);
    const double out = std::max(std::log2(Lo / f), std::log2(f / Hi));  // octaves outside the band
    const double w = out <= 0 ? 1.0 : out >= edge ? 0.0 : 0.5 + 0.5 * std::cos(kPi * out / edge);
    a[k] *= w;
  }
  Fft(a, true);
  std::vector<double> out(H.size());
  for (size_t i = 0; i < H.size(); ++i) out[i] = a[i].real();
  return out;
}

// Schroeder's backward integration, in dB relative to the total.
std::vector<double> Edc(const std::vector<double>& H) {
  std::vector<double> e(H.size());
  double sum = 0;
  for (size_t i = H.size(); i-- > 0;) e[i] = sum += H[i] * H[i];
  for (auto& v : e) v = 10.0 * std::log10(std::max(v / sum, 1e-300));
  return e;
}

// RT60 from the least-squares slope of the curve between -5 and -35 dB.
double Rt60(const std::vector<double>& EdcDb) {
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  size_t n = 0;
  for (size_t i = 0; i < EdcDb.size(); ++i) {
    if (EdcDb[i] > -5.0 || EdcDb[i] < -35.0) continue;
    const double x = static_cast<double>(i) / kRate, y = EdcDb[i];
    sx += x, sy += y, sxx += x * x, sxy += x * y, ++n;
  }
  if (n < 2) return 0;
  const double slope = (static_cast<double>(n) * sxy - sx * sy) / (static_cast<double>(n) * sxx - sx * sx);
  return -60.0 / slope;
}

TQv3DReverbParams Plain(float Decay, float HfRatio) {
  TQv3DReverbParams p;  // the generic environment
  p.DecayTime = Decay;
  p.DecayHFRatio = HfRatio;
  p.DecayHFLimit = false;
  return p;
}

double MeasureRt(const TQv3DReverbParams& P, double Lo, double Hi) {
  const double secs = std::max(1.0, 1.2 * P.DecayTime * std::max(1.0f, P.DecayHFRatio)) + 0.5;
  return Rt60(Edc(Band(Impulse(P, secs), Lo, Hi)));
}

void Rt60Lines() {
  double worst = 0;
  for (float t : {0.3f, 0.5f, 1.0f, 1.49f, 2.0f, 4.0f, 7.0f, 10.0f}) {
    const double rt = MeasureRt(Plain(t, 0.83f), 500, 2000);
    const double err = (rt - t) / t * 100;
    worst = std::max(worst, std::fabs(err));
    std::printf("rt60 decay_s=%.2f measured_s=%.3f error_pct=%+.1f\n", t, rt, err);
  }
  std::printf("rt60 worst_error_pct=%.1f goal=10\n", worst);
}

void HfRatioLines() {
  double worst = 0;
  for (float t : {0.5f, 1.49f, 4.0f})
    for (float ratio : {0.3f, 0.5f, 0.83f, 1.3f}) {
      const TQv3DReverbParams p = Plain(t, ratio);
      const double mid = MeasureRt(p, 500, 2000);
      const double hf = MeasureRt(p, 5000 / std::pow(2.0, 1.0 / 6), 5000 * std::pow(2.0, 1.0 / 6));
      const double measured = hf / mid, err = (measured - ratio) / ratio * 100;
      worst = std::max(worst, std::fabs(err));
      std::printf("hfratio decay_s=%.2f ratio=%.2f measured=%.3f error_pct=%+.1f\n", t, ratio, measured, err);
    }
  std::printf("hfratio worst_error_pct=%.1f goal=10\n", worst);
}

void DensityLine() {
  TQv3DReverbParams p;
  p.Density = p.Diffusion = 1.0f;
  const std::vector<float> h = Impulse(p, 0.5);
  const size_t win = kRate / 50, half = win / 2;  // 20 ms
  const double noise = std::erfc(1.0 / std::sqrt(2.0));
  double reached = -1;
  for (size_t c = half; c + half < h.size(); c += kRate / 2000) {
    double wsum = 0, e = 0;
    for (size_t i = c - half; i < c + half; ++i) {
      const double w = 0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(i - (c - half)) / win);
      wsum += w, e += w * h[i] * h[i];
    }
    const double sd = std::sqrt(e / wsum);
    if (sd == 0) continue;
    double out = 0;
    for (size_t i = c - half; i < c + half; ++i) {
      const double w = 0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(i - (c - half)) / win);
      if (std::fabs(h[i]) > sd) out += w;
    }
    if (out / wsum / noise >= 0.95) {
      reached = static_cast<double>(c) / kRate * 1000;
      break;
    }
  }
  std::printf("density noise_like_at_ms=%.1f goal=80\n", reached);
}

double PeakAboveSmooth(const std::vector<float>& H);

double Ringing(const TQv3DReverbParams& P) {
  return PeakAboveSmooth(Impulse(P, std::min(2.0 * P.DecayTime, 6.0) + 0.2));
}

// What the measure gives an ideal diffuse tail: Gaussian noise decaying by
// 60 dB in Decay seconds (the median of 9 draws).
double NoiseRinging(double Decay) {
  std::vector<double> peaks;
  for (uint32_t seed = 1; seed <= 9; ++seed) {
    std::mt19937 g(seed);
    std::normal_distribution<float> n;
    std::vector<float> h(static_cast<size_t>((std::min(2.0 * Decay, 6.0) + 0.2) * kRate));
    for (size_t i = 0; i < h.size(); ++i)
      h[i] = n(g) * static_cast<float>(std::pow(10.0, -3.0 * static_cast<double>(i) / kRate / Decay));
    peaks.push_back(PeakAboveSmooth(h));
  }
  std::sort(peaks.begin(), peaks.end());
  return peaks[4];
}

double PeakAboveSmooth(const std::vector<float>& h) {
  std::vector<TComplex> a(Pow2(h.size()));
  for (size_t i = 0; i < h.size(); ++i) a[i] = h[i];
  Fft(a, false);
  const double bin = static_cast<double>(kRate) / static_cast<double>(a.size());
  // Power in 1/12-octave bands from 100 Hz to 16 kHz.
  std::vector<double> centre, power;
  for (double f = 100; f < 16000; f *= std::pow(2.0, 1.0 / 12)) {
    const double lo = f * std::pow(2.0, -1.0 / 24), hi = f * std::pow(2.0, 1.0 / 24);
    double sum = 0;
    size_t n = 0;
    for (auto k = static_cast<size_t>(lo / bin); k <= static_cast<size_t>(hi / bin) && k < a.size() / 2; ++k)
      sum += std::norm(a[k]), ++n;
    centre.push_back(f);
    power.push_back(n ? sum / static_cast<double>(n) : 0);
  }
  double worst = -100;
  for (size_t i = 6; i + 6 < power.size(); ++i) {
    if (centre[i] < 200 || centre[i] > 8000) continue;
    double s = 0;
    for (size_t j = i - 6; j <= i + 6; ++j) s += power[j];
    worst = std::max(worst, 10 * std::log10(power[i] / (s / 13)));
  }
  return worst;
}

void RingingLines() {
  double worst = -100;
  for (int32_t i = 0; i < Qv3DReverbPresetCount(); ++i) {
    const TQv3DReverbPreset& p = Qv3DReverbPresetAt(i);
    const double peak = Ringing(p.Params);
    worst = std::max(worst, peak);
    std::printf("ringing preset=%s peak_db=%.2f\n", p.Name, peak);
  }
  TQv3DReverbParams dense;
  std::printf("ringing preset=default peak_db=%.2f\n", Ringing(dense));
  std::printf("ringing noise_reference decay_s=1.49 peak_db=%.2f decay_s=0.3 peak_db=%.2f\n", NoiseRinging(1.49),
              NoiseRinging(0.3));
  std::printf("ringing worst_db=%.2f goal=6\n", worst);
}

// Energy above Cut Hz over the whole, in dB, of X weighted by a
// Blackman-Harris window (its side lobes are below -92 dB).
double HighShare(const std::vector<float>& X, double Cut) {
  std::vector<TComplex> a(Pow2(X.size()));
  const double n = static_cast<double>(X.size());
  for (size_t i = 0; i < X.size(); ++i) {
    const double t = 2 * kPi * static_cast<double>(i) / n;
    const double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
    a[i] = X[i] * w;
  }
  Fft(a, false);
  const double bin = static_cast<double>(kRate) / static_cast<double>(a.size());
  double hi = 0, all = 0;
  for (size_t k = 1; k < a.size() / 2; ++k) {
    all += std::norm(a[k]);
    if (static_cast<double>(k) * bin >= Cut) hi += std::norm(a[k]);
  }
  return 10 * std::log10(std::max(hi, 1e-300) / all);
}

void BlendLines() {
  const char* pairs[][2] = {{"ROOM", "CONCERTHALL"},
                            {"PADDEDCELL", "ARENA"},
                            {"BATHROOM", "HANGAR"},
                            {"GENERIC", "MOUNTAINS"},
                            {"CAVE", "UNDERWATER"}};
  const size_t lead = 3 * kRate, span = kRate * 3 / 2;
  std::vector<float> sine(lead + span);
  for (size_t i = 0; i < sine.size(); ++i) {
    const double fade = std::min(1.0, static_cast<double>(i) / (0.05 * kRate));
    sine[i] = static_cast<float>(0.5 * fade * std::sin(2 * kPi * 500 * static_cast<double>(i) / kRate));
  }
  double worst = -300;
  for (auto& pair : pairs) {
    const TQv3DReverbParams& a = Qv3DFindReverbPreset(pair[0])->Params;
    const TQv3DReverbParams& b = Qv3DFindReverbPreset(pair[1])->Params;
    TQv3DReverb held(kRate, a), blended(kRate, a);
    std::vector<float> first(sine.begin(), sine.begin() + static_cast<long>(lead));
    std::vector<float> rest(sine.begin() + static_cast<long>(lead), sine.end());
    Run(held, first, lead);
    Run(blended, first, lead);
    blended.BlendTo(b, 1.0);
    const std::vector<float> quiet = Run(held, rest, span), moved = Run(blended, rest, span);
    const double own = HighShare(quiet, 6000), blend = HighShare(moved, 6000);
    worst = std::max(worst, blend);
    std::printf("blend from=%s to=%s high_db=%.1f held_high_db=%.1f\n", pair[0], pair[1], blend, own);
  }
  std::printf("blend worst_high_db=%.1f goal=-60\n", worst);
}

void CostLine() {
  TQv3DReverb r(kRate, Qv3DFindReverbPreset("CONCERTHALL")->Params);
  const TQv3DReverbOutput out = TQv3DReverbOutput::ForChannels(6);
  std::vector<float> in(256), rows(6 * 256);
  std::mt19937 g(7);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  for (auto& x : in) x = u(g);
  float* rp[6];
  for (int c = 0; c < 6; ++c) rp[c] = rows.data() + c * 256;
  const size_t passes = 20 * kRate / 256;  // 20 s of sound
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t p = 0; p < passes; ++p) r.Process(in.data(), 256, rp, out);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("cost ns_per_frame=%.1f core_pct=%.3f goal=2 (sum %g)\n", s * 1e9 / (passes * 256.0), s / 20.0 * 100.0,
              static_cast<double>(rows[5]));
}

void EdcDump(const char* Name) {
  const TQv3DReverbPreset* p = Qv3DFindReverbPreset(Name);
  if (p == nullptr) {
    std::fprintf(stderr, "no preset %s\n", Name);
    return;
  }
  const double secs = 1.5 * p->Params.DecayTime + 0.3;
  const std::vector<double> e = Edc(Band(Impulse(p->Params, secs), 500, 2000));
  std::printf("# %s decay_s=%.2f rt60_s=%.3f\n", p->Name, static_cast<double>(p->Params.DecayTime), Rt60(e));
  for (size_t i = 0; i < e.size(); i += kRate / 1000) std::printf("%.4f %.2f\n", static_cast<double>(i) / kRate, e[i]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--edc") == 0) {
    EdcDump(argv[2]);
    return 0;
  }
  const std::string only = argc == 2 ? argv[1] : "";
  if (only.empty() || only == "rt60") Rt60Lines();
  if (only.empty() || only == "hfratio") HfRatioLines();
  if (only.empty() || only == "density") DensityLine();
  if (only.empty() || only == "ringing") RingingLines();
  if (only.empty() || only == "blend") BlendLines();
  if (only.empty() || only == "cost") CostLine();
  return 0;
}
