#pragma once
// The spectral tools an HRTF data set is prepared with (never on the audio
// thread): a radix-2 Fourier transform, the minimum-phase form of a
// response, and the interaural delay of a pair of responses or signals.
#include <complex>
#include <cstddef>
#include <vector>

using TQvComplexVector = std::vector<std::complex<double>>;

// In place, X's size a power of two. Inverse: the sign of the exponent is
// positive and the result is divided by the size.
void QvFourier(TQvComplexVector& X, bool Inverse);

// The smallest power of two of at least N.
size_t QvPowerOfTwo(size_t N);

// The minimum-phase response with the magnitude of H (N taps), formed from
// the real cepstrum on a grid of FftSize points (a power of two, at least
// 2 N); its first Taps values.
std::vector<double> QvMinimumPhase(const float* H, size_t N, size_t Taps, size_t FftSize);
// The same from a magnitude given on the whole grid (Magnitude.size() a
// power of two, symmetric about its middle as a real response's is).
std::vector<double> QvMinimumPhaseOf(std::vector<double> Magnitude, size_t Taps);

// The interaural delay of a pair: the lag, in samples, of the maximum of
// the cross-correlation of the two signals low-passed at 1.5 kHz (a
// zero-phase fourth-order Butterworth magnitude), found to a small
// fraction of a sample among lags up to MaxLag samples either way. Positive
// when Right comes later than Left.
double QvInterauralLag(const double* Left, const double* Right, size_t N, double Rate, double MaxLag);
