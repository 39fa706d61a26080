// The skeleton both precisions share in a channel run: how long the channel
// work file is, how many doubling stages the ratio takes, the noise-shaping
// coefficients, where the output lies in the modulated stream, and the
// consumer loop that modulates the upsampled blocks in order, shows the
// progress, honours an abort and writes the output's bits.
//
// Alignment. Output sample k stands for source time k / (ratio x source
// rate). The stages delay the stream by a known number of DSD samples (the
// precision's delay), and the channel work file leads the source with
// silence, so the output is the window of the modulated stream that starts
// after both; the stages run on past the end of the channel work file with
// silence until the window is complete, so the source's last samples reach
// the output too. Only the window is written: eight samples to a byte,
// earliest in the most significant bit (the order DSDIFF uses).
//
// What differs between the precisions is only their geometry and how they
// produce the upsampled blocks (a BlockProducer): the FFT stages of the
// high-precision path or the IIR stages of the low-precision path, each
// running on threads of its own beside the modulator.
#pragma once

#include <omp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "engine/dsp/block_pipeline.h"
#include "engine/dsp/coefficient_files.h"
#include "engine/common/status.h"

namespace tolvane {

class JobContext;

// What a channel task of the job hands its upsampling path.
struct ChannelTask {
  std::FILE* oneBitOut = nullptr;  // open "wb", empty
  std::FILE* channelIn = nullptr;  // open "rb"
  uint32_t ratio = 1;              // a power of two, 1 ... 2048
  // The job's lock: serialises the high-precision set-up and tear-down
  // (coefficient reading, FFT planning) of the two channels.
  omp_lock_t* jobLock = nullptr;
  // Cleared by the job when the other channel has failed: this one then
  // stops at its next block instead of running to its end for nothing.
  const std::atomic<bool>* jobGoesOn = nullptr;
  // Samples of the output per channel (frames x ratio), and the source's
  // rate (the low-precision path aligns its delay at 1 kHz of the source).
  uint64_t outputSamples = 0;
  uint32_t sourceRate = 44100;
  // Filled with what the modulator met, when given.
  struct ChannelReport* report = nullptr;
  // Where the coefficient files are read from, and the job's DSD rate (the
  // noise-shaping file may be the rate's own).
  std::string coefficientFolder = ".";
  DsdRate rate = DsdRate::kDsd16;
};

// What the modulator met in a channel run.
struct ChannelReport {
  uint64_t limitedSamples = 0;  // clipped at the design's limit
  double peakInput = 0.0;       // largest |g*x|, before clipping
  uint64_t restarts = 0;        // the loop's restarts from rest
};

// Where the output lies in the modulated stream.
struct OutputWindow {
  uint64_t first = 0;  // stream index of the output's first sample
  uint64_t count = 0;  // output samples
  uint64_t end() const { return first + count; }
};

// The window for a channel work file of `values` values at this ratio, an
// output of outputSamples samples and a delay of the stages in DSD samples:
// the leading silence (values x ratio - outputSamples) and the delay come
// first. False when the file holds fewer values than the output needs.
bool OutputWindowFor(uint64_t values, uint32_t ratio, uint64_t outputSamples,
                     uint64_t delay, OutputWindow& window);

// Sees every block exactly as the modulator receives it, in order: count
// doubles at the DSD rate and the gain g the modulator applies to them. For
// tests and measurements; the conversion passes none.
using UpsampledBlockSink =
    std::function<void(const double* block, std::size_t count, double gain)>;

// One precision's producer of upsampled blocks. Blocks are taken in order,
// each once; a block's buffer stays valid from Acquire to Release.
class BlockProducer {
 public:
  virtual ~BlockProducer() = default;

  // Blocks in all, and the progress steps they make: block i ends step
  // StepOf(i) (1-based, never decreasing, the last block ends step Steps()).
  virtual uint64_t Blocks() const = 0;
  virtual uint64_t Steps() const = 0;
  virtual uint64_t StepOf(uint64_t block) const = 0;

  // Waits for block i and gives its samples (count may be 0); null when
  // the producer failed or was stopped.
  virtual const double* Acquire(uint64_t block, std::size_t& count) = 0;
  // The modulator is done with block i.
  virtual void Release(uint64_t block) = 0;
  // Stops the producer's threads and waits for them; the producer's own
  // failure (a read of the channel work file), if any.
  virtual Status Finish() = 0;
};

// A producer whose steps run on threads of their own and hand blocks on
// through a ring of slots. A derived producer makes its pipeline once it
// knows its steps, and stops the threads in its own destructor (they use
// its members).
class PipelinedProducer : public BlockProducer {
 public:
  Status Finish() override;

 protected:
  void MakePipeline(uint32_t slotCount, uint32_t steps) {
    pipe_ = std::make_unique<BlockPipeline>(slotCount, steps);
  }
  // Stops the pipeline and joins the threads.
  void Stop();
  // A read of the channel work file failed (errno, or 0 for a short file).
  void ReadFailed(int error);

  std::unique_ptr<BlockPipeline> pipe_;
  std::vector<std::thread> workers_;

 private:
  std::atomic<bool> readFailed_{false};
  std::atomic<int> readErrno_{0};
};

// Values in a channel work file (its size / 8); the file is left at its
// start.
Status ChannelValueCount(std::FILE* channelIn, uint64_t& values);

// log2 of a power-of-two ratio: the number of doubling stages.
uint32_t StageCount(uint32_t ratio);

// The noise-shaping coefficients for the task's rate, checked for the
// precision (the low-precision history holds orders up to 12).
Status LoadShapingFor(const ChannelTask& task, Precision precision,
                      NoiseShapingCoeffs& shaping);

// The consumer loop: modulates every block with a modulator of this gain
// and history capacity, writes the window's bits to the 1-bit work file,
// reports progress (stage text "DSD変換中" from the first step, "書き出し中"
// at the last one), and stops after a step when the continue flag is
// cleared (the block under way is written first) or at once when the job's
// other channel failed. The producer's blocks must cover the window.
// Finishes the producer on every way out; fills the task's report.
Status RunChannel(JobContext& ctx, const ChannelTask& task,
                  BlockProducer& producer, const OutputWindow& window,
                  const NoiseShapingCoeffs& shaping, double gain,
                  std::size_t historyCapacity, const UpsampledBlockSink& sink);

// Packs 0/1 bytes into bits, earliest in the most significant bit, and
// writes whole bytes; Finish writes the last, partly filled byte (zeros in
// its low bits).
class BitPacker {
 public:
  explicit BitPacker(std::FILE* out) : out_(out) {}
  // False when the file took less than it was given.
  bool Put(const uint8_t* samples, std::size_t count);
  bool Finish();

 private:
  bool Flush();
  std::FILE* out_;
  uint8_t partial_ = 0;
  int bits_ = 0;
  std::vector<uint8_t> bytes_;
};

}  // namespace tolvane
