// High-precision path: a cascade of 2x interpolation stages, each an FFT
// overlap-add convolution with the taps of FIRFilter.dat
// (interpolation_stage, high_precision_run for the cascade's geometry),
// feeding the noise-shaping modulator block by block. This unit runs a
// channel: it reads the channel work file into blocks, hands them through
// the pipeline of upsampling threads the schedule chose (stage_schedule)
// to the modulator, and plans a job's transforms ahead.
#pragma once

#include <omp.h>

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/job/channel_run.h"
#include "engine/dsp/coefficient_files.h"

namespace tolvane {

class JobContext;

// Raises one channel to the DSD rate by FFT block convolution with the taps
// of FIRFilter.dat and modulates it into the 1-bit work file. Takes the
// job's lock itself for set-up and tear-down and leaves it released.
Status ConvertChannelHighPrecision(JobContext& ctx, const ChannelTask& task);

// The channel run with its coefficients already loaded. Must be entered
// holding the job's lock (the coefficients were read under it); the lock is
// released once set-up is done, and is released on every return.
// Fails for an even tap count or sizes beyond what FFTW takes
// (kInvalidSettings), allocation or planning failures (kOutOfMemory), a
// failed read or write, an abort, or the other channel's failure.
//
// fftThreads: threads per FFTW plan; 0 means the conversion's count
// (ConversionFftThreads). FFTW's threaded plans round differently for some
// lengths, so the bit stream of this path depends on that count.
Status ConvertChannelHighPrecisionWith(JobContext& ctx, const ChannelTask& task,
                                       const FirTaps& taps,
                                       const NoiseShapingCoeffs& shaping,
                                       const UpsampledBlockSink& sink = {},
                                       int fftThreads = 0);
// The same with per-step taps: stepTaps[k] with taps runs doubling stage k
// (step k + 1) directly with them, a polyphase interpolator (each output a
// dot product in increasing tap order, the products rounded one by one)
// instead of a transform with the common taps. Meant for the short filters
// the later steps need; stage 0 always runs the common taps.
Status ConvertChannelHighPrecisionWith(JobContext& ctx, const ChannelTask& task,
                                       const FirTaps& taps,
                                       const std::vector<FirTaps>& stepTaps,
                                       const NoiseShapingCoeffs& shaping,
                                       const UpsampledBlockSink& sink = {},
                                       int fftThreads = 0);

// The per-step files of the coefficient folder for the stages of this
// ratio (stage k reads FIRFilter_<k+1>.dat when it exists; stage 0 none);
// stages without one get no taps.
Status LoadStepFirTaps(const std::string& coefficientFolder, uint32_t ratio,
                       std::vector<FirTaps>& stepTaps);
std::vector<uint32_t> StepTapCounts(const std::vector<FirTaps>& stepTaps);

// The threads per FFTW plan of a conversion: one, on every machine, so a
// file converts to the same bytes wherever it is converted.
int ConversionFftThreads();

// The delay of the doubling stages at the DSD rate, in DSD samples, for an
// odd tap count J: the symmetric FIR delays by (J - 1) / 2 samples at every
// stage. What the channel run leaves out at the start, so that output
// sample k stands for source time k / (ratio x source rate) exactly.
uint64_t HighPrecisionDelay(uint32_t tapCount, uint32_t ratio);
// The same where stage k has stepTapCounts[k] taps of its own (0: the
// common count): the sum of (J_k - 1) / 2 x 2^(L-1-k).
uint64_t HighPrecisionDelay(uint32_t tapCount, const std::vector<uint32_t>& stepTapCounts,
                            uint32_t ratio);

// The plans of a job's high-precision channels made ahead, on a thread of
// its own, while the job still splits the source: the same calls with the
// same flags and thread count as the channel runs' set-up, so that each
// channel then finds its plans in FFTW's wisdom (as the second channel of a
// job always has) instead of planning for a fifth of a second. FFTW's
// planner is not thread-safe: from construction to Join nothing else may
// plan, destroy a plan or change the planner's settings.
class PlanningAhead {
 public:
  // Starts planning for this ratio and tap count (fftThreads as above; 0
  // means the conversion's count). Sizes the channel run would refuse are
  // not planned; without a thread nothing is.
  // direct[k] marks stages with taps of their own, which plan nothing.
  PlanningAhead(uint32_t ratio, uint32_t tapCount, int fftThreads = 0,
                std::vector<bool> direct = {});
  PlanningAhead(const PlanningAhead&) = delete;
  PlanningAhead& operator=(const PlanningAhead&) = delete;
  // Cancels, joins and destroys the plans made: like any planner call,
  // only where no channel plans or destroys plans at the same time.
  ~PlanningAhead();
  // Lets the thread stop after the plan under way (a job that failed
  // before its channels need not wait for the rest).
  void Cancel();
  // Waits until the thread is done; afterwards the planner is free. The
  // plans stay until destruction, so the channels' plans share their
  // twiddle tables instead of computing them again.
  void Join();
  // Plans the thread has made so far (for tests).
  int plansMade() const { return plansMade_.load(); }

 private:
  struct Plans;
  std::unique_ptr<Plans> plans_;
  std::atomic<bool> cancel_{false};
  std::atomic<int> plansMade_{0};
  std::thread thread_;
};

// Planning ahead for a job converting at this ratio with the taps of the
// folder's FIRFilter.dat; null when that file cannot be loaded (the
// channels then fail on it as they would anyway).
std::unique_ptr<PlanningAhead> PlanHighPrecisionAhead(const std::string& coefficientFolder,
                                                      uint32_t ratio);

}  // namespace tolvane
