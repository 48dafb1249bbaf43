#include "platform/Sofa.h"

#include <mysofa.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#ifndef QUENVO_MYSOFA_DATADIR
#define QUENVO_MYSOFA_DATADIR "/usr/share/libmysofa"
#endif

namespace {

struct TSofaClose {
  void operator()(MYSOFA_EASY* E) const noexcept { mysofa_close(E); }
  void operator()(MYSOFA_HRTF* H) const noexcept { mysofa_free(H); }
};
struct TFileClose {
  void operator()(std::FILE* F) const noexcept { std::fclose(F); }
};

[[noreturn]] void Fail(const std::string& Path, const std::string& Why) {
  throw ESofaError("cannot use the HRTF data set " + Path + ": " + Why);
}

// Why libmysofa refused a file, in the words of its error code.
std::string Reason(int Err) {
  switch (Err) {
    case MYSOFA_INVALID_FORMAT: return "not a valid SOFA file";
    case MYSOFA_UNSUPPORTED_FORMAT: return "a SOFA layout libmysofa does not support";
    case MYSOFA_NO_MEMORY: return "out of memory";
    case MYSOFA_READ_ERROR: return "read error";
    case MYSOFA_INVALID_ATTRIBUTES: return "its attributes are not those of SimpleFreeFieldHRIR";
    case MYSOFA_INVALID_DIMENSIONS: return "its dimensions are not those of SimpleFreeFieldHRIR";
    case MYSOFA_INVALID_DIMENSION_LIST: return "its dimension list is not that of SimpleFreeFieldHRIR";
    case MYSOFA_INVALID_COORDINATE_TYPE: return "an unknown coordinate type";
    case MYSOFA_ONLY_EMITTER_WITH_ECI_SUPPORTED: return "only one emitter is supported";
    case MYSOFA_ONLY_DELAYS_WITH_IR_OR_MR_SUPPORTED: return "its delays are neither per receiver nor per measurement";
    case MYSOFA_ONLY_THE_SAME_SAMPLING_RATE_SUPPORTED: return "it has more than one sample rate";
    case MYSOFA_RECEIVERS_WITH_RCI_SUPPORTED: return "its receivers are not given per receiver";
    case MYSOFA_RECEIVERS_WITH_CARTESIAN_SUPPORTED: return "its receivers are not in Cartesian coordinates";
    case MYSOFA_INVALID_RECEIVER_POSITIONS: return "its receivers are not two ears";
    case MYSOFA_ONLY_SOURCES_WITH_MC_SUPPORTED: return "its sources are not given per measurement";
    default: return "libmysofa error " + std::to_string(Err);
  }
}

// The reasons libmysofa's codes cannot give: a missing or unreadable file,
// one that is no HDF5 container (SOFA files are netCDF-4, HDF5 inside),
// another convention.
// Returns the file as stored.
std::unique_ptr<MYSOFA_HRTF, TSofaClose> Diagnose(const std::string& Path) {
  std::unique_ptr<std::FILE, TFileClose> f(std::fopen(Path.c_str(), "rb"));
  if (!f) Fail(Path, errno == ENOENT ? "no such file" : std::string("cannot read it: ") + std::strerror(errno));
  unsigned char magic[8] = {};
  const size_t got = std::fread(magic, 1, sizeof magic, f.get());
  static constexpr unsigned char kHdf5[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
  if (got != sizeof magic || std::memcmp(magic, kHdf5, sizeof magic) != 0) Fail(Path, "not a SOFA file");
  int err = 0;
  std::unique_ptr<MYSOFA_HRTF, TSofaClose> raw(mysofa_load(Path.c_str(), &err));
  if (!raw) Fail(Path, "not a SOFA file (" + Reason(err) + ")");
  const char* convention = mysofa_getAttribute(raw->attributes, const_cast<char*>("SOFAConventions"));
  if (convention == nullptr || std::strcmp(convention, "SimpleFreeFieldHRIR") != 0)
    Fail(Path,
         std::string("its convention is ") + (convention ? convention : "not given") + ", not SimpleFreeFieldHRIR");
  if (raw->R != 2) Fail(Path, "it has " + std::to_string(raw->R) + " receivers, not two ears");
  if (raw->DataSamplingRate.elements < 1 || !(raw->DataSamplingRate.values[0] > 0.0f))
    Fail(Path, "it gives no sample rate");
  return raw;
}

}  // namespace

std::string DefaultSofaPath() { return std::string(QUENVO_MYSOFA_DATADIR) + "/default.sofa"; }

TSofaHrirs ReadSofa(const std::string& Path, uint32_t Rate) {
  if (Rate == 0) Fail(Path, "no output rate");
  const std::unique_ptr<MYSOFA_HRTF, TSofaClose> stored = Diagnose(Path);
  const double fileRate = stored->DataSamplingRate.values[0];
  int length = 0, err = 0;
  // The no-normalisation open keeps the responses as stored.
  std::unique_ptr<MYSOFA_EASY, TSofaClose> easy(
      mysofa_open_no_norm(Path.c_str(), static_cast<float>(Rate), &length, &err));
  if (!easy || err != MYSOFA_OK) Fail(Path, Reason(err));
  const MYSOFA_HRTF& h = *easy->hrtf;
  if (h.R != 2 || h.M == 0 || length <= 0 || h.DataIR.elements != h.M * h.R * h.N)
    Fail(Path, "its responses are not one pair per measurement");
  if (h.SourcePosition.elements != h.M * 3) Fail(Path, "its source positions are not one per measurement");
  TSofaHrirs out;
  out.Rate = Rate;
  out.Length = h.N;
  out.Positions.assign(h.SourcePosition.values, h.SourcePosition.values + static_cast<size_t>(h.M) * 3);
  // libmysofa resamples sample values, so a response at r times the file's
  // rate has r times the samples of the same size and comes out r times as
  // loud (+0.74 dB from 44.1 to 48 kHz): the file's rate over ours puts
  // the gain back.
  const float gain = static_cast<float>(fileRate / static_cast<double>(Rate));
  out.Responses.resize(static_cast<size_t>(h.M) * 2 * h.N);
  for (size_t i = 0; i < out.Responses.size(); ++i) {
    out.Responses[i] = h.DataIR.values[i] * gain;
    if (!std::isfinite(out.Responses[i])) Fail(Path, "its responses hold values that are not numbers");
  }
  // Delays as stored, in samples at the file's rate, turned into ours.
  const MYSOFA_ARRAY& d = stored->DataDelay;
  const double toRate = static_cast<double>(Rate) / fileRate;
  out.Delays.assign(static_cast<size_t>(h.M) * 2, 0.0f);
  for (size_t m = 0; m < h.M; ++m)
    for (size_t e = 0; e < 2; ++e) {
      const size_t i = d.elements == h.M * 2 ? m * 2 + e : e;
      if (d.elements == h.M * 2 || d.elements == 2) out.Delays[m * 2 + e] = static_cast<float>(d.values[i] * toRate);
    }
  return out;
}
