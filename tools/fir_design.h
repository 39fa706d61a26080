// Kaiser-window FIR design for the measuring tools (decoding DSD, limiting
// the error to the audio band, moving a signal by a fraction of a sample).
// Kaiser's formulas: beta from the stop-band attenuation, the length from
// attenuation and transition width.
#pragma once

#include <cstddef>
#include <vector>

namespace tolvane::analysis {

// Modified Bessel function of the first kind, order 0.
double BesselI0(double x);

// beta for a stop band attenuation of attenuationDb (> 50 dB).
double KaiserBeta(double attenuationDb);

// Half length c (the filter has 2c + 1 taps) that reaches attenuationDb
// with a transition of transition cycles per sample (stop edge - pass edge
// over the rate).
int KaiserHalfLength(double attenuationDb, double transition);

// The Kaiser window of half width half at offset t from its centre (0 for
// |t| > half).
double KaiserAt(double t, double half, double beta);

// Ideal low-pass of cutoff cutoff (cycles per sample) windowed by a Kaiser
// window of half width half, evaluated at t: 2 fc sinc(2 fc t) w(t).
double KaiserSincAt(double t, double half, double cutoff, double beta);

// 2c + 1 symmetric taps of a Kaiser-window low-pass, scaled so they sum to 1.
std::vector<double> KaiserLowPass(int c, double cutoff, double beta);

}  // namespace tolvane::analysis
