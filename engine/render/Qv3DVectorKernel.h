#pragma once
// The positional vector kernel, written once for any vector width. Included
// only by the files of one instruction set each, which instantiate it with
// their own vector type V, declared in their anonymous namespace: every
// instantiation is then local to its file and compiled for its processor
// only. Private to the renderer (not installed).
//
// V supplies, for vectors F of V::Width floats and I of as many 32-bit
// integers:
// - Set1, Load, Store, Add, Sub, Mul, ToFloat; Set1Int, AddInt,
//   ShiftRight16, Low16, AddOneWhereNonzero; Prefetch.
// - Tangent<Back>(A, B, X): SplineTangent lane by lane wherever the three
//   are numbers, and NaN where A (Back) or X (otherwise) is NaN. That is the
//   sample only this step reads, and a segment formed from a NaN must come
//   out NaN, so that AllBounded sends its block the portable way.
// - AllBounded: every |lane| <= kFastLimit. A sound whose samples are
//   all within kBoundedSample (its view says Bounded) needs no such check:
//   its curve cannot leave that range.
// - ShiftIn(Prev, X): Prev's last lane, then X's lanes but its last.
// - LaneSteps(Step, Lanes): lane j's distance from lane 0 in 16.16 frames,
//   lanes from Lanes on repeating the last.
// - Select(Mask, A, B): A where Mask's lane has all bits set, else B.
// - Transpose(X): the Width vectors from X on as the rows of a square,
//   into its columns.
// - Frames: frames k - 1 .. k + 2 of each lane's segment k = First + Idx,
//   told the span of segments the block reads when it moves forward (its
//   lanes then read First .. First + Span), else -1. False when the block
//   cannot take the vector way.
//
// The kernel leaves out only terms that cannot change a sum (see the
// renderer's pass description): terms whose weight is 0 vanish at compile
// time, and an emitter whose gains are all 0, or a speaker whose gains are
// 0 at both ends, is skipped.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "render/Qv3DRenderKernels.h"

namespace qvkernel {

// Where the positions of a stretch of frames read: the trunc index of the
// segment moved by the loop wrap, and whether a segment can be read there.
struct TReadClass {
  int64_t Shift;  // segments added by the loop wrap
  bool Valid;     // a segment can be read there from the frames straight (the vector way)
  bool Silent;    // no segment can be read there
  bool Before;    // for silent reads: before the readable segments
};

template <class V>
struct TVectorKernel {
  using F = typename V::F;
  using I = typename V::I;
  static constexpr int Width = V::Width;

  // A looping sound's last two segments read frames 0 and 1 after its last
  // one: they lie past Straight and go the portable way.
  __attribute__((always_inline)) static TReadClass Classify(int64_t Cur, const TQv3DSampleView& S) {
    const int64_t idx = Cur / 65536;
    TReadClass r{0, false, false, false};
    if (S.Loop) {
      if (idx < 0)
        r.Shift = S.Frames;
      else if (idx > S.Frames)
        r.Shift = -S.Frames;
    }
    const int64_t e = idx + r.Shift;
    r.Valid = e >= 0 && e < S.Straight;
    r.Silent = e < 0 || e >= S.Segments;
    r.Before = e < 0;
    return r;
  }

  // Segments from the samples around them (Pm1 .. P2: frames k - 1 .. k + 2,
  // k > 0), then the spline at T: step for step as SplineSegmentAt and
  // SplineEvaluate.
  __attribute__((always_inline)) static F Spline(F Pm1, F P0, F P1, F P2, F T) {
    const F c = V::template Tangent<true>(Pm1, P0, P1);
    const F m = V::template Tangent<false>(P0, P1, P2);
    const F t2 = V::Mul(T, T);
    return Evaluate(c, m, P0, P1, T, t2, V::Mul(t2, T));
  }

  // The segment from P0 to P1 with tangents C and M at T, given T^2 and
  // T^3 formed as SplineEvaluate forms them.
  __attribute__((always_inline)) static F Evaluate(F C, F M, F P0, F P1, F T, F T2, F T3) {
    const F e = V::Sub(M, C);
    const F f = V::Sub(V::Sub(P1, C), P0);
    const F a = V::Sub(e, V::Mul(V::Set1(2.0f), f));
    const F b = V::Sub(V::Mul(V::Set1(3.0f), f), e);
    F s = V::Add(V::Mul(C, T), P0);
    s = V::Add(V::Mul(b, T2), s);
    return V::Add(V::Mul(a, T3), s);
  }

  // The weight is read here rather than passed as a float template
  // argument, which clang 14 rejects for array elements.
  template <class L, int C, int K>
  __attribute__((always_inline)) static F AddTerm(F Sum, F X) {
    constexpr float W = L::W[C][K];
    if constexpr (W == 0.0f)
      return Sum;
    else if constexpr (W == 1.0f)
      return V::Add(Sum, X);
    else
      return V::Add(Sum, V::Mul(X, V::Set1(W)));
  }

  // Speaker K's value onto every channel it reaches; speakers are visited
  // in ascending order, so each channel's sum grows in the mapper's order.
  template <class L, int K, int... Cs>
  __attribute__((always_inline)) static void AddSpeaker(F (&Acc)[L::Channels], F X, std::integer_sequence<int, Cs...>) {
    ((Acc[Cs] = AddTerm<L, Cs, K>(Acc[Cs], X)), ...);
  }

  // A speaker's value: its gain ramped from G0 to G1 (broadcast), times
  // the sample, in the mapper's order.
  __attribute__((always_inline)) static F SpeakerValue(F Om, F G0, F G1, F T, F S) {
    return V::Mul(V::Add(V::Mul(Om, G0), V::Mul(G1, T)), S);
  }

  template <class L, int K>
  __attribute__((always_inline)) static void Speaker(F (&Acc)[L::Channels], const TJob& J, unsigned Active, F Om, F T,
                                                     F S) {
    // A speaker whose gains are 0 at both ends would add only +-0 terms,
    // which leave every sum as it is. Which speakers a job reaches stays
    // the same for all its blocks and the jobs come in the same order
    // every block, so the processor learns these branches.
    if ((Active & (1u << K)) == 0) return;
    AddSpeaker<L, K>(Acc, SpeakerValue(Om, V::Set1(J.G0[K]), V::Set1(J.G1[K]), T, S),
                     std::make_integer_sequence<int, L::Channels>());
  }

  template <class L, int... Ks>
  __attribute__((always_inline)) static void AddSpeakers(F (&Acc)[L::Channels], const TJob& J, unsigned Active, F Om,
                                                         F T, F S, std::integer_sequence<int, Ks...>) {
    (Speaker<L, Ks>(Acc, J, Active, Om, T, S), ...);
  }

  // Speaker K onto the sums of two blocks of one job, each as Speaker adds
  // it: the test of its gains and their broadcasts serve both blocks, which
  // halves the branches that the processor must learn per job.
  template <class L, int K>
  __attribute__((always_inline)) static void SpeakerTwice(F (&Acc0)[L::Channels], F (&Acc1)[L::Channels], const TJob& J,
                                                          unsigned Active, F Om0, F T0, F S0, F Om1, F T1, F S1) {
    if ((Active & (1u << K)) == 0) return;
    const F a = V::Set1(J.G0[K]), b = V::Set1(J.G1[K]);
    constexpr auto channels = std::make_integer_sequence<int, L::Channels>();
    AddSpeaker<L, K>(Acc0, SpeakerValue(Om0, a, b, T0, S0), channels);
    AddSpeaker<L, K>(Acc1, SpeakerValue(Om1, a, b, T1, S1), channels);
  }

  template <class L, int... Ks>
  __attribute__((always_inline)) static void AddSpeakersTwice(F (&Acc0)[L::Channels], F (&Acc1)[L::Channels],
                                                              const TJob& J, unsigned Active, F Om0, F T0, F S0, F Om1,
                                                              F T1, F S1, std::integer_sequence<int, Ks...>) {
    (SpeakerTwice<L, Ks>(Acc0, Acc1, J, Active, Om0, T0, S0, Om1, T1, S1), ...);
  }

  template <int... Cs>
  __attribute__((always_inline)) static void LoadRows(F* Acc, float* const* Rows, int32_t At,
                                                      std::integer_sequence<int, Cs...>) {
    ((Acc[Cs] = V::Load(Rows[Cs] + At)), ...);
  }
  template <int... Cs>
  __attribute__((always_inline)) static void StoreRows(const F* Acc, float* const* Rows, int32_t At,
                                                       std::integer_sequence<int, Cs...>) {
    (V::Store(Rows[Cs] + At, Acc[Cs]), ...);
  }

  // The samples of Width frames of one positional job, frames At ..
  // At + Width - 1 of the chunk, all reading readable segments with one
  // loop shift and one sign of position. Returns false when a sample is too
  // large for the shortcut or the block cannot be read the vector way.
  // Lanes from Lanes on repeat the last frame's position, so a short block
  // at the end of a chunk reads only where its frames do.
  __attribute__((always_inline)) static bool SampleBlock(const TJob& J, const TChunk& C, int32_t At, int32_t Lanes,
                                                         int64_t Shift, bool Negative, I FullSteps, F& Out) {
    const int64_t cur = J.Cur0 + static_cast<int64_t>(C.First + At) * J.Step;
    const int64_t floorIdx = cur >> 16;  // arithmetic shift: floor
    const int32_t f = static_cast<int32_t>(cur & 65535);
    const I rel = V::AddInt(V::Set1Int(f), Lanes == Width ? FullSteps : V::LaneSteps(J.Step, Lanes));
    // Lane j reads segment floorIdx + Shift + idx[j].
    I idx = V::ShiftRight16(rel);
    const I frac = V::Low16(rel);
    // Division truncates toward zero: a negative position with a fraction
    // reads the segment above its floor.
    if (Negative) idx = V::AddOneWhereNonzero(idx, frac);
    const int64_t first = floorIdx + Shift;  // segment of lane 0's floor
    // FractionTable[i] is i / 65536, which this forms exactly.
    const F t = V::Mul(V::ToFloat(frac), V::Set1(1.0f / 65536.0f));
    const int32_t span = static_cast<int32_t>(((cur + (Lanes - 1) * J.Step) >> 16) - floorIdx) + (Negative ? 1 : 0);
    F pm1, p0, p1, p2;
    if (!V::Frames(J.Source.Data, J.Source.Frames, first, idx, J.Step >= 0 ? span : -1, pm1, p0, p1, p2)) return false;
    Out = Spline(pm1, p0, p1, p2, t);
    return J.Source.Bounded || V::AllBounded(Out);
  }

  // What a job reads over one chunk, worked out once for all its blocks.
  struct TPlan {
    const TJob* Job;
    unsigned Active;  // bit k: speaker k has a gain other than 0
    // The frames the next chunk and this one read, so many of them; null:
    // none to fetch.
    const float* Ahead;
    const float* Near;
    int32_t AheadSpan, NearSpan;
    int Kind;  // 2: every block reads readable segments with Whole's shift; 0: block by block
    TReadClass Whole;
    bool Negative;  // the chunk's first position is negative
    I Steps;        // LaneSteps(Step, Width)
    // A job at one frame a frame from a position of 0 or more (a standing
    // emitter at pitch 1): lane j of the block at At reads segment
    // Seg0 + At + j, all at the one fraction T. The tangent at a frame
    // serves the segment that ends there and the one that starts there, so
    // each block keeps its end tangents (Ends, lane j: the tangent at
    // segment Seg0 + At + j + 1) for the next one; Carried says they are
    // there, from a block that read only numbers.
    bool Unit;
    bool Carried;
    int64_t Seg0;
    F Ends;
    float T1, T2, T3;  // the fraction every lane shares, its square and cube
  };

  // Positions are linear in the frame, so the reads of a stretch are
  // uniform when those of its ends are: 1 silence, 2 every read readable
  // with one shift and one sign, 0 neither.
  __attribute__((always_inline)) static int Uniform(const TJob& J, int64_t First, int64_t Last, TReadClass& A) {
    A = Classify(First, J.Source);
    const TReadClass b = Classify(Last, J.Source);
    if (A.Shift != b.Shift) return 0;
    if (A.Silent && b.Silent && A.Before == b.Before) return 1;
    if (A.Valid && b.Valid && (First < 0) == (Last < 0)) return 2;
    return 0;
  }

  // A full block of a unit plan: false when it must go the portable way.
  // When the block before read only numbers, frame k - 1 of this block's
  // lane 0 is one of them, and the tangent at k it left is the value the
  // back tangent forms from the same three samples; any other NaN among
  // the samples still reaches the block's sum through P0, P1 or the end
  // tangents, so the block goes the portable way exactly when it would
  // with both tangents formed here.
  __attribute__((always_inline)) static bool UnitBlock(TPlan& P, int32_t At, F& Out) {
    const int64_t k = P.Seg0 + At;
    if (k < 1) {  // segment 0 has no frame before it
      P.Carried = false;
      return false;
    }
    const float* p = P.Job->Source.Data + k;
    const F p0 = V::Load(p), p1 = V::Load(p + 1);
    const F m = V::template Tangent<false>(p0, p1, V::Load(p + 2));
    const F c = P.Carried ? V::ShiftIn(P.Ends, m) : V::template Tangent<true>(V::Load(p - 1), p0, p1);
    Out = Evaluate(c, m, p0, p1, V::Set1(P.T1), V::Set1(P.T2), V::Set1(P.T3));
    P.Ends = m;
    P.Carried = P.Job->Source.Bounded || V::AllBounded(Out);
    return P.Carried;
  }

  // The frames a chunk's reads from Cur on span, 1 before and 3 after,
  // when they are readable with one loop shift and fewer than 4096.
  static const float* ReadRange(const TJob& J, int64_t Cur, int32_t& Span) {
    const int64_t last = Cur + static_cast<int64_t>(kChunkFrames - 1) * J.Step;
    TReadClass r;
    if (Uniform(J, Cur, last, r) != 2) return nullptr;
    return ReadSpan(J, Cur, last, r.Shift, Span);
  }

  // The same for reads from Cur to Last already found readable with Shift.
  __attribute__((always_inline)) static const float* ReadSpan(const TJob& J, int64_t Cur, int64_t Last, int64_t Shift,
                                                              int32_t& Span) {
    const int64_t a = (Cur >> 16) + Shift - 1, b = (Last >> 16) + Shift + 3;
    const int64_t lo = a < b ? a : b, hi = a < b ? b : a;
    if (lo < 0 || hi >= J.Source.Frames || hi - lo >= 4096) return nullptr;
    Span = static_cast<int32_t>(hi - lo + 1);
    return J.Source.Data + lo;
  }

  static constexpr int32_t kNearBlocks = 4;     // how far ahead in its chunk a block fetches, in blocks
  static constexpr int32_t kFetchingBatch = 4;  // batches of fewer jobs fetch nothing themselves

  // The share of Span frames from Start that the block at frame At of a
  // chunk reads: at most two lines, enough for up to two frames a frame.
  __attribute__((always_inline)) static void Fetch(const float* Start, int32_t Span, int32_t At) {
    if (Start == nullptr || At >= kChunkFrames) return;
    const int32_t from = static_cast<int32_t>((static_cast<int64_t>(Span) * At) / kChunkFrames);
    V::Prefetch(Start + from);
    if (from + 16 < Span) V::Prefetch(Start + from + 16);
  }

  // How one block of one planned job is mixed.
  enum TWay : unsigned char { wySilent, wyVector, wyPortable };

  // The samples of one block of one planned job, or why there are none.
  __attribute__((always_inline)) static TWay Samples(TPlan& P, const TChunk& C, int32_t At, F& Out) {
    const TJob& J = *P.Job;
    Fetch(P.Ahead, P.AheadSpan, At);
    Fetch(P.Near, P.NearSpan, At + kNearBlocks * Width);
    const int32_t lanes = C.Frames - At < Width ? C.Frames - At : Width;
    bool vector;
    if (P.Unit && lanes == Width) {
      vector = UnitBlock(P, At, Out);
    } else if (P.Kind == 2) {
      vector = SampleBlock(J, C, At, lanes, P.Whole.Shift, P.Negative, P.Steps, Out);
    } else {
      const int64_t first = J.Cur0 + static_cast<int64_t>(C.First + At) * J.Step;
      TReadClass block;
      const int u = Uniform(J, first, first + (lanes - 1) * J.Step, block);
      if (u == 1) return wySilent;
      vector = u == 2 && SampleBlock(J, C, At, lanes, block.Shift, first < 0, P.Steps, Out);
    }
    return vector ? wyVector : wyPortable;
  }

  // One block of one planned job onto the accumulators: the speaker gains
  // and the channel sums of its samples. A block the vector way cannot
  // take goes the portable way, straight into the rows, with the
  // accumulators written back before and read again after.
  template <class L>
  __attribute__((always_inline)) static void Mix(const TPlan& P, TWay Way, F Samples, const TPanMatrix& M,
                                                 const TChunk& C, int32_t At, F (&Acc)[L::Channels], F Om, F T) {
    constexpr auto channels = std::make_integer_sequence<int, L::Channels>();
    if (Way == wyVector) {
      AddSpeakers<L>(Acc, *P.Job, P.Active, Om, T, Samples, std::make_integer_sequence<int, L::Speakers>());
    } else if (Way == wyPortable) {
      StoreRows(Acc, C.Rows, At, channels);
      PositionalPlain(*P.Job, M, C, At, At + Width < C.Frames ? At + Width : C.Frames);
      LoadRows(Acc, C.Rows, At, channels);
    }
  }

  // Up to kBatch jobs at a time, block by block: each block's channel sums
  // stay in registers while every job of the batch adds to them in turn,
  // so each output sample still gets its terms job after job, speaker
  // after speaker, as the mapper adds them.
  static constexpr int32_t kBatch = 16;

  // Job's plan over chunk C into P: false when the job adds nothing to the
  // chunk (its gains are all 0, or it is silent over the whole chunk).
  template <class L>
  __attribute__((always_inline)) static bool PlanJob(const TJob& Job, const TChunk& C, TPlan& P) {
    const unsigned active = ActiveSpeakers<L>(Job);
    if (active == 0) return false;  // every term is +-0
    P.Active = active;
    PlanReads(Job, C, P);
    return P.Kind != 1;  // else silent over the whole chunk
  }

  // Bit k: speaker k's gain is other than 0 at one end of the ramp.
  template <class L>
  __attribute__((always_inline)) static unsigned ActiveSpeakers(const TJob& Job) {
    unsigned active = 0;
    for (int k = 0; k < L::Speakers; ++k)
      if (Job.G0[k] != 0.0f || Job.G1[k] != 0.0f) active |= 1u << k;
    return active;
  }

  // What Job reads over chunk C, into P (all but Active).
  __attribute__((always_inline)) static void PlanReads(const TJob& Job, const TChunk& C, TPlan& P) {
    const int64_t chunkFirst = Job.Cur0 + static_cast<int64_t>(C.First) * Job.Step;
    P.Kind = Uniform(Job, chunkFirst, chunkFirst + static_cast<int64_t>(C.Frames - 1) * Job.Step, P.Whole);
    P.Job = &Job;
    P.Negative = chunkFirst < 0;
    P.Steps = V::LaneSteps(Job.Step, Width);
    P.Unit = P.Kind == 2 && Job.Step == 65536 && chunkFirst >= 0;
    P.Carried = false;
    if (P.Unit) {
      P.Seg0 = (chunkFirst >> 16) + P.Whole.Shift;
      // As SampleBlock forms T, T^2 and T^3 for a fraction that every
      // lane shares.
      P.T1 = static_cast<float>(chunkFirst & 65535) * (1.0f / 65536.0f);
      P.T2 = P.T1 * P.T1;
      P.T3 = P.T2 * P.T1;
    }
  }

  // The plans of jobs From .. To - 1 that add to chunk C, in their order;
  // returns how many there are.
  template <class L>
  __attribute__((always_inline)) static int32_t PlanBatch(const TJob* Jobs, int32_t From, int32_t To, const TChunk& C,
                                                          TPlan (&Plans)[kBatch]) {
    int32_t planned = 0;
    for (int32_t j = From; j < To; ++j)
      if (PlanJob<L>(Jobs[j], C, Plans[planned])) ++planned;
    return planned;
  }

  // The batch's jobs read as many streams of samples as there are jobs,
  // more than the processor follows by itself when there are several. Each
  // block then fetches its share of the frames the job reads in the next
  // chunk (past a pass's end: where the next pass goes on), so that they
  // arrive while every other job mixes this chunk, and those of a block a
  // few blocks on, so that they are near at hand; only a few lines are
  // asked for at a time. A sound that another job of the batch plays is
  // read often enough to stay in the cache. A few streams the processor
  // follows by itself.
  __attribute__((always_inline)) static void PlanFetches(TPlan (&Plans)[kBatch], int32_t Planned, const TChunk& C) {
    for (int32_t j = 0; j < Planned; ++j) {
      TPlan& p = Plans[j];
      p.Ahead = p.Near = nullptr;
      if (Planned < kFetchingBatch) continue;
      const TJob& job = *p.Job;
      bool shared = false;
      for (int32_t q = 0; q < j; ++q) shared = shared || Plans[q].Job->Source.Data == job.Source.Data;
      if (shared) continue;
      const int64_t chunkFirst = job.Cur0 + static_cast<int64_t>(C.First) * job.Step;
      p.Ahead = ReadRange(job, chunkFirst + static_cast<int64_t>(C.Frames) * job.Step, p.AheadSpan);
      // A whole chunk's reads were classified when it was planned.
      if (C.Frames == kChunkFrames && p.Kind == 2)
        p.Near = ReadSpan(job, chunkFirst, chunkFirst + static_cast<int64_t>(kChunkFrames - 1) * job.Step,
                          p.Whole.Shift, p.NearSpan);
      else
        p.Near = ReadRange(job, chunkFirst, p.NearSpan);
    }
  }

  // Two blocks, from frame At of the chunk, each with its own sums, job
  // after job: the samples of one job's two blocks depend on nothing of
  // the other's, nor on the sums, so the processor works on them while the
  // sums of the job before are still being added. Held in registers, they
  // need no trip through memory between the two steps. Rows are C's rows,
  // the kernel's local copies.
  template <class L>
  __attribute__((always_inline)) static void MixTwoBlocks(TPlan (&Plans)[kBatch], int32_t Planned, const TPanMatrix& M,
                                                          const TChunk& C, float* (&Rows)[L::Channels], int32_t At) {
    constexpr auto channels = std::make_integer_sequence<int, L::Channels>();
    const int32_t at1 = At + Width;
    F acc0[L::Channels], acc1[L::Channels];
    LoadRows(acc0, Rows, At, channels);
    LoadRows(acc1, Rows, at1, channels);
    const F t0 = V::Load(C.T + At), om0 = V::Load(C.OneMinusT + At);
    const F t1 = V::Load(C.T + at1), om1 = V::Load(C.OneMinusT + at1);
    for (int32_t j = 0; j < Planned; ++j) {
      F s0, s1;
      const TWay w0 = Samples(Plans[j], C, At, s0);
      const TWay w1 = Samples(Plans[j], C, at1, s1);
      if (w0 == wyVector && w1 == wyVector) {
        AddSpeakersTwice<L>(acc0, acc1, *Plans[j].Job, Plans[j].Active, om0, t0, s0, om1, t1, s1,
                            std::make_integer_sequence<int, L::Speakers>());
        continue;
      }
      Mix<L>(Plans[j], w0, s0, M, C, At, acc0, om0, t0);
      Mix<L>(Plans[j], w1, s1, M, C, at1, acc1, om1, t1);
    }
    StoreRows(acc0, Rows, At, channels);
    StoreRows(acc1, Rows, at1, channels);
  }

  // One block from frame At of the chunk, job after job; Rows as for
  // MixTwoBlocks.
  template <class L>
  __attribute__((always_inline)) static void MixOneBlock(TPlan (&Plans)[kBatch], int32_t Planned, const TPanMatrix& M,
                                                         const TChunk& C, float* (&Rows)[L::Channels], int32_t At) {
    constexpr auto channels = std::make_integer_sequence<int, L::Channels>();
    F acc[L::Channels];
    LoadRows(acc, Rows, At, channels);
    const F t = V::Load(C.T + At), om = V::Load(C.OneMinusT + At);
    for (int32_t j = 0; j < Planned; ++j) {
      F s;
      const TWay w = Samples(Plans[j], C, At, s);
      Mix<L>(Plans[j], w, s, M, C, At, acc, om, t);
    }
    StoreRows(acc, Rows, At, channels);
  }

  template <class L>
  static void Positional(const TJob* Jobs, int32_t Count, const TPanMatrix& M, const TChunk& C) {
    TPlan plans[kBatch];
    float* rows[L::Channels];  // local copies: stores through them cannot change them
    for (int ch = 0; ch < L::Channels; ++ch) rows[ch] = C.Rows[ch];
    const TChunk chunk{C.First, C.Frames, C.T, C.OneMinusT, rows, C.Channels};
    for (int32_t from = 0; from < Count; from += kBatch) {
      const int32_t to = Count - from < kBatch ? Count : from + kBatch;
      const int32_t planned = PlanBatch<L>(Jobs, from, to, C, plans);
      if (planned == 0) continue;
      PlanFetches(plans, planned, C);
      int32_t at = 0;
      for (; at + Width < C.Frames; at += 2 * Width) MixTwoBlocks<L>(plans, planned, M, chunk, rows, at);
      if (at < C.Frames) MixOneBlock<L>(plans, planned, M, chunk, rows, at);  // a last single block
    }
  }

  // Jobs whose mono samples are already formed (Mono[j], a chunk each,
  // zeros to a whole block past its end), up to kBatch at a time, block by
  // block as Positional mixes them: each output sample gets its terms job
  // after job, speaker after speaker, from sums held in registers. A block
  // with a sample beyond kFastLimit goes the portable way.
  template <class L>
  static void Panned(const TJob* Jobs, const float* const* Mono, int32_t Count, const TPanMatrix& M, const TChunk& C) {
    constexpr auto channels = std::make_integer_sequence<int, L::Channels>();
    float* rows[L::Channels];
    for (int ch = 0; ch < L::Channels; ++ch) rows[ch] = C.Rows[ch];
    const TChunk chunk{C.First, C.Frames, C.T, C.OneMinusT, rows, C.Channels};
    for (int32_t from = 0; from < Count; from += kBatch) {
      const int32_t to = Count - from < kBatch ? Count : from + kBatch;
      unsigned active[kBatch];
      int32_t which[kBatch];
      int32_t planned = 0;
      for (int32_t j = from; j < to; ++j) {
        unsigned a = 0;
        for (int k = 0; k < L::Speakers; ++k)
          if (Jobs[j].G0[k] != 0.0f || Jobs[j].G1[k] != 0.0f) a |= 1u << k;
        if (a == 0) continue;  // every term is +-0
        active[planned] = a;
        which[planned++] = j;
      }
      for (int32_t at = 0; at < C.Frames; at += Width) {
        F acc[L::Channels];
        LoadRows(acc, rows, at, channels);
        const F t = V::Load(C.T + at), om = V::Load(C.OneMinusT + at);
        for (int32_t p = 0; p < planned; ++p) {
          const int32_t j = which[p];
          const F s = V::Load(Mono[j] + at);
          if (V::AllBounded(s)) {
            AddSpeakers<L>(acc, Jobs[j], active[p], om, t, s, std::make_integer_sequence<int, L::Speakers>());
            continue;
          }
          StoreRows(acc, rows, at, channels);
          PositionalFrom(Jobs[j], Mono[j], M, chunk, at, at + Width < C.Frames ? at + Width : C.Frames);
          LoadRows(acc, rows, at, channels);
        }
        StoreRows(acc, rows, at, channels);
      }
    }
  }

  // ---------------------------------------------------------------------
  // Filtered jobs whole: each block's samples of a batch of jobs, Width
  // jobs turned side by side (one vector a frame, a lane a job) so that
  // their filters' recursions, serial in time, run across the jobs; turned
  // back, each job's block goes to its sends and onto the sums, job after
  // job as Panned adds them. Every sample sees the operations the portable
  // path gives it, in its order: the fetch, the high shelf, the low shelf,
  // the gain, then the pan and each send.

  // Groups of Width jobs side by side: as many as a batch holds.
  static constexpr int kGroups = kBatch / Width;

  // One shelf of Width lanes.
  struct TShelf {
    F B0, B1, B2, A1, A2, DB0, DB1, DB2, DA1, DA2, X1, X2, Y1, Y2;
  };

  __attribute__((always_inline)) static TShelf LoadShelf(const TQv3DFilterLanes::TStage& S, int Lane) {
    return {V::Load(S.B0 + Lane),  V::Load(S.B1 + Lane),  V::Load(S.B2 + Lane),  V::Load(S.A1 + Lane),
            V::Load(S.A2 + Lane),  V::Load(S.DB0 + Lane), V::Load(S.DB1 + Lane), V::Load(S.DB2 + Lane),
            V::Load(S.DA1 + Lane), V::Load(S.DA2 + Lane), V::Load(S.X1 + Lane),  V::Load(S.X2 + Lane),
            V::Load(S.Y1 + Lane),  V::Load(S.Y2 + Lane)};
  }

  template <bool Ramps>
  __attribute__((always_inline)) static void StoreShelf(TQv3DFilterLanes::TStage& S, int Lane, const TShelf& R) {
    V::Store(S.X1 + Lane, R.X1);
    V::Store(S.X2 + Lane, R.X2);
    V::Store(S.Y1 + Lane, R.Y1);
    V::Store(S.Y2 + Lane, R.Y2);
    if constexpr (Ramps) {
      V::Store(S.B0 + Lane, R.B0);
      V::Store(S.B1 + Lane, R.B1);
      V::Store(S.B2 + Lane, R.B2);
      V::Store(S.A1 + Lane, R.A1);
      V::Store(S.A2 + Lane, R.A2);
      V::Store(S.DB0 + Lane, R.DB0);
      V::Store(S.DB1 + Lane, R.DB1);
      V::Store(S.DB2 + Lane, R.DB2);
      V::Store(S.DA1 + Lane, R.DA1);
      V::Store(S.DA2 + Lane, R.DA2);
    }
  }

  // After every fourth frame of a chunk a ramp's steps bend, as
  // TQv3DVoiceFilter::Run bends them; the bends stay in memory, read once
  // per four frames.
  template <bool Ramps>
  __attribute__((always_inline)) static void BendShelf(const TQv3DFilterLanes::TStage& S, std::ptrdiff_t Lane,
                                                       TShelf& R, int32_t Frame) {
    if constexpr (Ramps) {
      if ((Frame & 3) != 3) return;
      R.DB0 = V::Add(R.DB0, V::Load(S.EB0 + Lane));
      R.DB1 = V::Add(R.DB1, V::Load(S.EB1 + Lane));
      R.DB2 = V::Add(R.DB2, V::Load(S.EB2 + Lane));
      R.DA1 = V::Add(R.DA1, V::Load(S.EA1 + Lane));
      R.DA2 = V::Add(R.DA2, V::Load(S.EA2 + Lane));
    }
  }

  // One frame through the shelf, as TQv3DVoiceFilter::Run forms it, the
  // coefficients stepped after it.
  template <bool Ramps>
  __attribute__((always_inline)) static F ShelfFrame(TShelf& R, F X) {
    const F y =
        V::Sub(V::Sub(V::Add(V::Add(V::Mul(R.B0, X), V::Mul(R.B1, R.X1)), V::Mul(R.B2, R.X2)), V::Mul(R.A2, R.Y2)),
               V::Mul(R.A1, R.Y1));
    R.X2 = R.X1;
    R.X1 = X;
    R.Y2 = R.Y1;
    R.Y1 = y;
    if constexpr (Ramps) {
      R.B0 = V::Add(R.B0, R.DB0);
      R.B1 = V::Add(R.B1, R.DB1);
      R.B2 = V::Add(R.B2, R.DB2);
      R.A1 = V::Add(R.A1, R.DA1);
      R.A2 = V::Add(R.A2, R.DA2);
    }
    return y;
  }

  // One frame of one group through the stage; Mixed: lanes that do not
  // run it keep their samples.
  template <bool Ramps, bool Mixed>
  __attribute__((always_inline)) static F ShelfLanes(TShelf& R, F X, const uint32_t* On) {
    const F y = ShelfFrame<Ramps>(R, X);
    return Mixed ? V::Select(On, y, X) : y;
  }

  // A block's frames, or a pair's, for each group: X[g][f] holds frame f,
  // lane k the sample of job g * Width + k; turned, X[g][k] holds the first
  // block of that job and X[g][Width + k] its second.
  using TFrames = F[kGroups][2 * Width];

  // Frames 0 .. Frames - 1 of Groups groups through a stage, the groups'
  // recursions (independent of each other) frame by frame side by side, so
  // that the processor overlaps them; each group's state stays in
  // registers over the frames.
  template <int Groups, bool Ramps, bool Mixed>
  __attribute__((always_inline)) static void ShelfFrames(TQv3DFilterLanes::TStage& S, TFrames& X, int32_t Frames) {
    if constexpr (Groups == 1) {
      TShelf r = LoadShelf(S, 0);
      for (int32_t f = 0; f < Frames; ++f) {
        X[0][f] = ShelfLanes<Ramps, Mixed>(r, X[0][f], S.On);
        BendShelf<Ramps>(S, 0, r, f);
      }
      StoreShelf<Ramps>(S, 0, r);
    } else {
      static_assert(Groups == 2, "a batch holds one or two groups");
      TShelf r0 = LoadShelf(S, 0), r1 = LoadShelf(S, Width);
      for (int32_t f = 0; f < Frames; ++f) {
        X[0][f] = ShelfLanes<Ramps, Mixed>(r0, X[0][f], S.On);
        X[1][f] = ShelfLanes<Ramps, Mixed>(r1, X[1][f], S.On + Width);
        BendShelf<Ramps>(S, 0, r0, f);
        BendShelf<Ramps>(S, Width, r1, f);
      }
      StoreShelf<Ramps>(S, 0, r0);
      StoreShelf<Ramps>(S, Width, r1);
    }
  }

  // A stage over the lanes whose jobs are real (bits Real).
  template <int Groups, int32_t Frames>
  __attribute__((always_inline)) static void Shelf(TQv3DFilterLanes::TStage& S, uint32_t Real, TFrames& X,
                                                   int32_t Valid) {
    const uint32_t on = S.OnLanes & Real;
    if (on == 0) return;
    const int32_t n = Frames > 0 ? Frames : Valid;
    const bool ramps = (S.RampLanes & Real) != 0, mixed = on != Real;
    if (ramps)
      mixed ? ShelfFrames<Groups, true, true>(S, X, n) : ShelfFrames<Groups, true, false>(S, X, n);
    else
      mixed ? ShelfFrames<Groups, false, true>(S, X, n) : ShelfFrames<Groups, false, false>(S, X, n);
  }

  // Frames (a pair of whole blocks), or else Valid of one block, from
  // frame At of the chunk, through the groups' filters; the rest of a
  // block past the chunk comes out 0.
  template <int Groups, int32_t Frames>
  __attribute__((always_inline)) static void FilterSideBySide(TQv3DFilterLanes& L, uint32_t Real, TFrames& X,
                                                              int32_t Valid, int32_t At) {
    const int32_t n = Frames > 0 ? Frames : Valid;
    Shelf<Groups, Frames>(L.High, Real, X, Valid);
    Shelf<Groups, Frames>(L.Low, Real, X, Valid);
    if ((L.GainLanes & Real) != 0) {
      for (int g = 0; g < Groups; ++g) {
        const std::ptrdiff_t lane = std::ptrdiff_t{g} * Width;
        const F gain = V::Load(L.Gain + lane);
        if ((L.GainRampLanes & Real) != 0) {
          const F step = V::Load(L.GainStep + lane), bend = V::Load(L.GainBend + lane);
          for (int32_t f = 0; f < n; ++f) {
            const int64_t i = At + f;
            const F at = V::Add(V::Add(gain, V::Mul(step, V::Set1(static_cast<float>(i)))),
                                V::Mul(bend, V::Set1(static_cast<float>((i * (i - 1)) >> 1))));
            X[g][f] = V::Mul(X[g][f], at);
          }
        } else {
          // A step of -0 adds nothing to the gain.
          for (int32_t f = 0; f < n; ++f) X[g][f] = V::Mul(X[g][f], gain);
        }
      }
    }
    if constexpr (Frames == 0)
      for (int g = 0; g < Groups; ++g)
        for (int32_t f = Valid; f < Width; ++f) X[g][f] = V::Set1(0.0f);
  }

  // The samples of the block at At of a planned job (Valid frames of it),
  // the portable way where the vector way cannot take them.
  __attribute__((always_inline)) static F BlockSamples(TPlan& P, const TChunk& C, int32_t At, int32_t Valid) {
    const TJob& J = *P.Job;
    if (J.Fast) {
      if (P.Kind == 1) return V::Set1(0.0f);
      F s;
      const TWay w = Samples(P, C, At, s);
      if (w == wyVector) return s;
      if (w == wySilent) return V::Set1(0.0f);
    }
    alignas(64) float portable[Width] = {};
    for (int32_t i = 0; i < Valid; ++i) portable[i] = FetchSample(J.Source, 0, J.Cur0 + (C.First + At + i) * J.Step);
    return V::Load(portable);
  }

  // Job J's block S onto its sends' buses, as the slots' Feed adds it.
  // Only: the one bus every send of the batch feeds, if there is one, whose
  // sum of the block is Sum, kept in a register over the block.
  __attribute__((always_inline)) static void AddSends(const TFilteredJobs& B, int32_t J, F S, F Om, F T, int32_t At,
                                                      const float* Only, F& Sum) {
    for (int32_t q = B.SendFirst[J]; q < B.SendFirst[J + 1]; ++q) {
      const F g = V::Add(V::Mul(Om, V::Set1(B.Sends[q].G0)), V::Mul(T, V::Set1(B.Sends[q].G1)));
      if (Only != nullptr) {
        Sum = V::Add(Sum, V::Mul(S, g));
      } else {
        float* bus = B.Sends[q].Bus + At;
        V::Store(bus, V::Add(V::Load(bus), V::Mul(S, g)));
      }
    }
  }

  // A filtered block of a job onto the sums, the portable way where the
  // vector pan cannot take it.
  template <class L>
  __attribute__((always_inline)) static void PanBlock(const TFilteredJobs& B, int32_t J, const TPlan& P, bool VectorPan,
                                                      F S, const TPanMatrix& M, const TChunk& C, int32_t At,
                                                      int32_t Valid, F (&Acc)[L::Channels], F Om, F T) {
    constexpr auto channels = std::make_integer_sequence<int, L::Channels>();
    if (P.Active == 0) return;  // every term is +-0
    if (VectorPan && V::AllBounded(S)) {
      AddSpeakers<L>(Acc, B.Jobs[J], P.Active, Om, T, S, std::make_integer_sequence<int, L::Speakers>());
      return;
    }
    V::Store(B.Blocks[J] + At, S);
    StoreRows(Acc, C.Rows, At, channels);
    PositionalFrom(B.Jobs[J], B.Blocks[J], M, C, At, At + Valid);
    LoadRows(Acc, C.Rows, At, channels);
  }

  // The batch's samples of one block from frame At (Valid of its frames),
  // or of two whole blocks (Pair), turned side by side.
  template <int Groups, bool Pair>
  __attribute__((always_inline)) static void FetchFrames(const TFilteredJobs& B, const TChunk& C,
                                                         TPlan (&Plans)[kBatch], TFrames& X, int32_t At,
                                                         int32_t Valid) {
    const int32_t count = B.Count;
    for (int g = 0; g < Groups; ++g) {
      for (int32_t k = 0; k < Width; ++k) {
        const int32_t j = g * Width + k;
        if (j >= count) {
          X[g][k] = V::Set1(0.0f);
          if (Pair) X[g][Width + k] = V::Set1(0.0f);
          continue;
        }
        X[g][k] = BlockSamples(Plans[j], C, At, Valid);
        if (Pair) X[g][Width + k] = BlockSamples(Plans[j], C, At + Width, Width);
      }
      V::Transpose(X[g]);
      if (Pair) V::Transpose(X[g] + Width);
    }
  }

  // Turned back: each job's block, or pair of blocks.
  template <int Groups, bool Pair>
  __attribute__((always_inline)) static void Unturn(TFrames& X) {
    for (int g = 0; g < Groups; ++g) {
      V::Transpose(X[g]);
      if (Pair) V::Transpose(X[g] + Width);
    }
  }

  template <class L, int Groups>
  static void FilteredBlocks(const TFilteredJobs& B, const TPanMatrix& M, const TChunk& C, TPlan (&Plans)[kBatch],
                             const bool (&VectorPan)[kBatch], float* Only) {
    constexpr auto channels = std::make_integer_sequence<int, L::Channels>();
    const int32_t count = B.Count;
    const uint32_t real = (1u << count) - 1u;
    // Two whole blocks at a time: twice the frames for each load of the
    // filters' state and of the sums, and each job's speaker gains serve
    // both blocks. The recursions of one pair run while the next pair is
    // fetched, which needs nothing of them, so the processor overlaps the
    // two.
    const int32_t pairs = C.Frames / (2 * Width);
    TFrames x[2];
    if (pairs > 0) FetchFrames<Groups, true>(B, C, Plans, x[0], 0, Width);
    for (int32_t pair = 0; pair < pairs; ++pair) {
      const int32_t at = pair * 2 * Width, at1 = at + Width;
      TFrames& cur = x[pair & 1];
      FilterSideBySide<Groups, 2 * Width>(*B.Lanes, real, cur, Width, at);
      if (pair + 1 < pairs) FetchFrames<Groups, true>(B, C, Plans, x[(pair + 1) & 1], at + 2 * Width, Width);
      Unturn<Groups, true>(cur);
      F acc0[L::Channels], acc1[L::Channels];
      LoadRows(acc0, C.Rows, at, channels);
      LoadRows(acc1, C.Rows, at1, channels);
      const F t0 = V::Load(C.T + at), om0 = V::Load(C.OneMinusT + at);
      const F t1 = V::Load(C.T + at1), om1 = V::Load(C.OneMinusT + at1);
      F sum0 = V::Set1(0.0f), sum1 = V::Set1(0.0f);
      if (Only != nullptr) {
        sum0 = V::Load(Only + at);
        sum1 = V::Load(Only + at1);
      }
      for (int32_t j = 0; j < count; ++j) {
        const F s0 = cur[j / Width][j % Width], s1 = cur[j / Width][Width + j % Width];
        const TPlan& p = Plans[j];
        if (p.Active != 0 && VectorPan[j] && V::AllBounded(s0) && V::AllBounded(s1)) {
          AddSpeakersTwice<L>(acc0, acc1, B.Jobs[j], p.Active, om0, t0, s0, om1, t1, s1,
                              std::make_integer_sequence<int, L::Speakers>());
        } else {
          PanBlock<L>(B, j, p, VectorPan[j], s0, M, C, at, Width, acc0, om0, t0);
          PanBlock<L>(B, j, p, VectorPan[j], s1, M, C, at1, Width, acc1, om1, t1);
        }
        AddSends(B, j, s0, om0, t0, at, Only, sum0);
        AddSends(B, j, s1, om1, t1, at1, Only, sum1);
      }
      if (Only != nullptr) {
        V::Store(Only + at, sum0);
        V::Store(Only + at1, sum1);
      }
      StoreRows(acc0, C.Rows, at, channels);
      StoreRows(acc1, C.Rows, at1, channels);
    }
    for (int32_t at = pairs * 2 * Width; at < C.Frames; at += Width) {
      const int32_t valid = C.Frames - at < Width ? C.Frames - at : Width;
      TFrames& block = x[0];
      FetchFrames<Groups, false>(B, C, Plans, block, at, valid);
      FilterSideBySide<Groups, 0>(*B.Lanes, real, block, valid, at);
      Unturn<Groups, false>(block);
      F acc[L::Channels];
      LoadRows(acc, C.Rows, at, channels);
      const F t = V::Load(C.T + at), om = V::Load(C.OneMinusT + at);
      F sum = Only != nullptr ? V::Load(Only + at) : V::Set1(0.0f);
      for (int32_t j = 0; j < count; ++j) {
        const F s = block[j / Width][j % Width];
        PanBlock<L>(B, j, Plans[j], VectorPan[j], s, M, C, at, valid, acc, om, t);
        AddSends(B, j, s, om, t, at, Only, sum);
      }
      if (Only != nullptr) V::Store(Only + at, sum);
      StoreRows(acc, C.Rows, at, channels);
    }
  }

  template <class L>
  static void Filtered(const TFilteredJobs& B, const TPanMatrix& M, const TChunk& C) {
    static_assert(kBatch == kFilteredBatch && kBatch <= TQv3DFilterLanes::kLanes && kBatch % Width == 0);
    float* rows[L::Channels];  // local copies: stores through them cannot change them
    for (int ch = 0; ch < L::Channels; ++ch) rows[ch] = C.Rows[ch];
    const TChunk chunk{C.First, C.Frames, C.T, C.OneMinusT, rows, C.Channels};
    TPlan plans[kBatch];
    bool vectorPan[kBatch];
    for (int32_t j = 0; j < B.Count; ++j) {
      const TJob& job = B.Jobs[j];
      PlanReads(job, C, plans[j]);
      plans[j].Active = ActiveSpeakers<L>(job);
      bool bounded = true;
      for (int32_t k = 0; k < job.GainCount && k < kMaxSpeakers; ++k)
        bounded = bounded && std::fabs(job.G0[k]) <= kFastLimit && std::fabs(job.G1[k]) <= kFastLimit;
      vectorPan[j] = bounded;
    }
    PlanFetches(plans, B.Count, C);
    for (int32_t j = 0; j < B.Count; ++j)
      if (!B.Jobs[j].Fast) plans[j].Ahead = plans[j].Near = nullptr;
    // Sends into one bus keep its sums in registers.
    float* only = nullptr;
    for (int32_t q = 0; q < B.SendFirst[B.Count]; ++q) {
      if (q == 0) only = B.Sends[q].Bus;
      if (B.Sends[q].Bus != only) {
        only = nullptr;
        break;
      }
    }
    if (B.Count > Width)
      FilteredBlocks<L, kGroups>(B, M, chunk, plans, vectorPan, only);
    else
      FilteredBlocks<L, 1>(B, M, chunk, plans, vectorPan, only);
  }

  static TFilteredKernel FilteredForLayout(int LayoutChannels) {
    switch (LayoutChannels) {
      case 1: return &Filtered<TLayout1>;
      case 2: return &Filtered<TLayout2>;
      case 4: return &Filtered<TLayout4>;
      case 6: return &Filtered<TLayout6>;
      case 8: return &Filtered<TLayout8>;
      default: return nullptr;
    }
  }

  static TPannedKernel PannedForLayout(int LayoutChannels) {
    switch (LayoutChannels) {
      case 1: return &Panned<TLayout1>;
      case 2: return &Panned<TLayout2>;
      case 4: return &Panned<TLayout4>;
      case 6: return &Panned<TLayout6>;
      case 8: return &Panned<TLayout8>;
      default: return nullptr;
    }
  }

  // The kernel of a built-in layout, by its channel count.
  static TPositionalKernel ForLayout(int LayoutChannels) {
    switch (LayoutChannels) {
      case 1: return &Positional<TLayout1>;
      case 2: return &Positional<TLayout2>;
      case 4: return &Positional<TLayout4>;
      case 6: return &Positional<TLayout6>;
      case 8: return &Positional<TLayout8>;
      default: return nullptr;
    }
  }
};

}  // namespace qvkernel
