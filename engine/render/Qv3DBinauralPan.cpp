/*
 * Turns mono voices into two ear signals in two stages of convolution. Per pass, BeginPass settles
 * the common part's fade and Prepare picks each voice's filter pair; per chunk, BeginChunk clears
 * the sum rows, Mix adds voices onto the rows it is given, and FinishChunk filters the sums onto
 * the output. Both stages keep their past input just before the chunk's first frame and shift it
 * down afterwards, so chunks must come in order, each finished before the next begins.
 */
#include "render/Qv3DBinauralPan.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "render/Qv3DBinauralKernels.h"
#include "render/Qv3DRenderKernels.h"

TQv3DBinauralPan::TQv3DBinauralPan(uint32_t Rate, int MaxWidth) : Rate_(Rate) {
  Taps_ = TQv3DHrtfSet::DefaultTaps(Rate);
  // Room for every data set's delays: 3 ms is more than any head's.
  History_ = Taps_ + static_cast<int32_t>(std::ceil(0.003 * Rate)) + 2;
  Kernel_ = std::make_unique<qvkernel::TBinauralKernelSet>(qvkernel::ChooseBinauralKernel(MaxWidth));
}

TQv3DBinauralPan::~TQv3DBinauralPan() = default;

const char* TQv3DBinauralPan::KernelName() const noexcept { return Kernel_->Name; }

std::shared_ptr<const TQv3DHrtfSet> TQv3DBinauralPan::Use(std::shared_ptr<const TQv3DHrtfSet> Set) {
  // Checked before anything changes, so a throw leaves the set in use as it was. A null Set passes
  // and leaves the common part's buffers alone.
  if (Set && (Set->Rate() != Rate_ || Set->Taps() != Taps_))
    throw ESofaError("cannot use the HRTF data set " + Set->Name() + ": it was prepared for another rate");
  if (Set) {
    // Room for the longer of the two common parts; what the sums hold of
    // the old one's history stays.
    const auto& common = Set->Common();
    const auto length = static_cast<int32_t>(common.Ear[0].size());
    // The length only grows; a shorter part is padded with zeros, which add nothing. Going from
    // 512 taps to 256 keeps 512, the new part's last 256 being 0.
    const int32_t taps = std::max(CommonTaps_, length);
    const auto ts = static_cast<size_t>(taps);
    // The part that sounds now is the one to fade from (a set not yet
    // faded in never sounded).
    const int32_t playing = CommonPending_ ? 0 : 1;
    std::vector<float> last(2 * ts, 0.0f), next(2 * ts, 0.0f);
    for (size_t e = 0; e < 2; ++e) {
      if (Set_)
        std::copy_n(Common_[playing].begin() + static_cast<ptrdiff_t>(e) * CommonTaps_, CommonTaps_,
                    last.begin() + static_cast<ptrdiff_t>(e * ts));
      std::copy(common.Ear[e].begin(), common.Ear[e].end(), next.begin() + static_cast<ptrdiff_t>(e * ts));
      std::vector<float> sum(ts + static_cast<size_t>(qvkernel::kChunkFrames) + 8, 0.0f);
      // Old history goes to the end of the longer one, so the newest sum still lies right before
      // the row: from 256 taps to 512 it lands at 256 to 511, and the row starts at 512.
      if (!Sum_[e].empty())
        std::copy_n(Sum_[e].begin(), CommonTaps_, sum.begin() + static_cast<ptrdiff_t>(taps - CommonTaps_));
      Sum_[e] = std::move(sum);
      // Taken again here because the row pointer must follow the new buffer.
      SumRows_[e] = Sum_[e].data() + taps;
    }
    Common_[0] = std::move(last);
    Common_[1] = std::move(next);
    CommonTaps_ = taps;
    // Read before the swap below: with no set in use there is nothing to fade from, and the new
    // part starts at full weight.
    CommonPending_ = Set_ != nullptr;
  }
  std::swap(Set_, Set);
  return Set;
}

void TQv3DBinauralPan::BeginPass(int32_t FrameCount) noexcept {
  // A pass shorter than kFadeFrames shortens the fade to fit, so it ends within the pass that
  // started it.
  CommonFade_ = CommonPending_ ? std::min(FrameCount, kFadeFrames) : 0;
  CommonPending_ = false;
}

float* const* TQv3DBinauralPan::BeginChunk(int32_t Frames) noexcept {
  // Clears 8 values past the chunk too, since a vector kernel's last block can load beyond the
  // final frame. The history before the row must stay.
  for (float* row : SumRows_) std::fill_n(row, Frames + 8, 0.0f);
  return SumRows_;
}

void TQv3DBinauralPan::FinishChunk(const qvkernel::TChunk& Chunk) noexcept {
  // Audio thread: no allocation, no waiting.
  qvkernel::TBinauralBlock b;
  for (int e = 0; e < 2; ++e) {
    b.X[e] = SumRows_[e];
    for (int k = 0; k < 2; ++k) b.H[k][e] = Common_[k].data() + static_cast<ptrdiff_t>(e) * CommonTaps_;
  }
  // The delays in b.D stay 0: the common part is applied with none of its own.
  b.Taps = CommonTaps_;
  b.FadeFrames = CommonFade_;
  b.First = Chunk.First;
  b.Frames = Chunk.Frames;
  b.Out[0] = Chunk.Rows[0];
  b.Out[1] = Chunk.Rows[1];
  Kernel_->Kernel(b, 0, Chunk.Frames);
  // Source and target overlap when the chunk is shorter than the history, hence memmove. With 512
  // taps and 128 frames, 384 old sums move down and 128 new ones join them.
  for (float* row : SumRows_)
    std::memmove(row - CommonTaps_, row - CommonTaps_ + Chunk.Frames, sizeof(float) * static_cast<size_t>(CommonTaps_));
}

void TQv3DBinauralPan::Prepare(std::unique_ptr<TQv3DBinauralVoice>& Voice, const float Dir[3], bool Audible,
                               int32_t FrameCount) {
  if (!Voice) {
    Voice = std::make_unique<TQv3DBinauralVoice>();
    Voice->Mono.assign(static_cast<size_t>(History_) + static_cast<size_t>(qvkernel::kChunkFrames) + 8, 0.0f);
    for (auto& p : Voice->Pair) p.assign(2 * static_cast<size_t>(Taps_), 0.0f);
  }
  TQv3DBinauralVoice& v = *Voice;
  const int32_t last = v.Current;
  // A primed voice writes into the other slot, so the last pass's pair survives to fade from. An
  // unprimed one stays where it is.
  v.Current = v.Primed ? 1 - last : last;
  v.FadeFrames = 0;
  float* pair = v.Pair[v.Current].data();
  if (!Audible || Set_ == nullptr) {
    // The slots have already been switched, so the old pair is copied across; the voice goes on
    // with the same filters and no fade.
    if (v.Current != last) {
      std::copy(v.Pair[last].begin(), v.Pair[last].end(), v.Pair[v.Current].begin());
      std::copy_n(v.Delay[last], 2, v.Delay[v.Current]);
    }
    return;
  }
  // Listener space (x right, -y ahead, z up) to the data set's axes (x
  // ahead, y to the left, z up).
  float d[3] = {-Dir[1], -Dir[0], Dir[2]};
  if (d[0] == 0.0f && d[1] == 0.0f && d[2] == 0.0f) d[0] = 1.0f;
  int32_t delay[2];
  Set_->Filter(d, v.Hint, pair, pair + Taps_, delay);
  // Keeps the furthest read inside the history: delay plus Taps_ - 1 samples back is at most
  // History_ - 1.
  for (int e = 0; e < 2; ++e) v.Delay[v.Current][e] = std::min(delay[e], History_ - Taps_);
  if (!v.Primed) {
    v.Primed = true;
    return;
  }
  // An unchanged pair needs no fade, which spares a still voice the second convolution.
  const bool same = std::memcmp(v.Pair[0].data(), v.Pair[1].data(), sizeof(float) * v.Pair[0].size()) == 0 &&
                    std::memcmp(v.Delay[0], v.Delay[1], sizeof v.Delay[0]) == 0;
  if (!same) v.FadeFrames = std::min(FrameCount, kFadeFrames);
}

void TQv3DBinauralPan::Mix(const qvkernel::TJob& Job, TQv3DBinauralVoice& Voice, const qvkernel::TChunk& Chunk,
                           const float* Mono, TMonoKernel MonoKernel) const {
  // Audio thread: no allocation, no waiting.
  float* mono = Voice.Mono.data() + History_;
  if (Mono != nullptr) {
    // The gain ramp as the speaker pan forms each speaker's value.
    const float g0 = Job.G0[0], g1 = Job.G1[0];
    for (int32_t i = 0; i < Chunk.Frames; ++i) mono[i] = (Chunk.OneMinusT[i] * g0 + g1 * Chunk.T[i]) * Mono[i];
  } else {
    // The one-channel layout weighs its first speaker by 1/4: four times
    // the gain there, and none elsewhere, gives exactly gain times sample.
    std::fill_n(mono, Chunk.Frames, 0.0f);
    qvkernel::TJob job = Job;
    job.GainCount = qvkernel::TLayout1::Speakers;
    std::fill(std::begin(job.G0), std::end(job.G0), 0.0f);
    std::fill(std::begin(job.G1), std::end(job.G1), 0.0f);
    job.G0[0] = Job.G0[0] * 4.0f;
    job.G1[0] = Job.G1[0] * 4.0f;
    // Four times the gain may pass the limit the original met, so the fast path is tested again.
    job.Fast = Job.Fast && std::fabs(job.G0[0]) <= qvkernel::kFastLimit && std::fabs(job.G1[0]) <= qvkernel::kFastLimit;
    float* rows[1] = {mono};
    const qvkernel::TChunk chunk{Chunk.First, Chunk.Frames, Chunk.T, Chunk.OneMinusT, rows, 1};
    const qvkernel::TPanMatrix layout{qvkernel::TLayout1::Speakers, qvkernel::TLayout1::Channels,
                                      &qvkernel::TLayout1::W[0][0]};
    if (MonoKernel != nullptr && job.Fast)
      MonoKernel(&job, 1, layout, chunk);
    else
      qvkernel::PositionalPlain(job, layout, chunk, 0, Chunk.Frames);
  }
  qvkernel::TBinauralBlock b;
  b.X[0] = b.X[1] = mono;
  // Without a fade both entries name the current pair.
  const int32_t last = Voice.FadeFrames > 0 ? 1 - Voice.Current : Voice.Current;
  for (int e = 0; e < 2; ++e) {
    b.H[0][e] = Voice.Pair[last].data() + static_cast<ptrdiff_t>(e) * Taps_;
    b.H[1][e] = Voice.Pair[Voice.Current].data() + static_cast<ptrdiff_t>(e) * Taps_;
    b.D[0][e] = Voice.Delay[last][e];
    b.D[1][e] = Voice.Delay[Voice.Current][e];
  }
  b.Taps = Taps_;
  b.FadeFrames = Voice.FadeFrames;
  // The fade counts from the pass's start, so a later chunk carries on where the one before
  // stopped.
  b.First = Chunk.First;
  b.Frames = Chunk.Frames;
  b.Out[0] = Chunk.Rows[0];
  b.Out[1] = Chunk.Rows[1];
  Kernel_->Kernel(b, 0, Chunk.Frames);
  // The newest History_ samples stay for the next chunk.
  std::memmove(Voice.Mono.data(), Voice.Mono.data() + Chunk.Frames, sizeof(float) * static_cast<size_t>(History_));
}
