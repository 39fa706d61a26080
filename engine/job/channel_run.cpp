#include "engine/job/channel_run.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/job/job_context.h"
#include "engine/dsp/noise_shaper.h"
#include "engine/common/texts.h"

namespace tolvane {

Status PipelinedProducer::Finish() {
  Stop();
  if (readFailed_)
    return Failure(StatusCode::kReadFailed, {}, ErrnoReason(readErrno_));
  return OkStatus();
}

void PipelinedProducer::Stop() {
  if (pipe_) pipe_->Stop();
  for (auto& t : workers_) t.join();
  workers_.clear();
}

void PipelinedProducer::ReadFailed(int error) {
  readErrno_ = error;
  readFailed_ = true;
  if (pipe_) pipe_->Stop();
}

Status ChannelValueCount(std::FILE* channelIn, uint64_t& values) {
  values = 0;
  if (std::fseek(channelIn, 0, SEEK_END) != 0)
    return Failure(StatusCode::kReadFailed, {}, ErrnoReason(errno));
  const long long bytes = std::ftell(channelIn);
  if (bytes < 0 || std::fseek(channelIn, 0, SEEK_SET) != 0)
    return Failure(StatusCode::kReadFailed, {}, ErrnoReason(errno));
  values = uint64_t(bytes) / 8;
  return OkStatus();
}

uint32_t StageCount(uint32_t ratio) {
  return uint32_t(std::log(double(ratio)) / std::log(2.0));
}

Status LoadShapingFor(const ChannelTask& task, Precision precision,
                      NoiseShapingCoeffs& shaping) {
  const std::string path = NoiseShapingPathFor(task.coefficientFolder, task.rate);
  if (Status s = LoadNoiseShapingCoeffs(path, shaping); !s)
    return s;
  return ShapingFitsPrecision(shaping, precision, path);
}

bool OutputWindowFor(uint64_t values, uint32_t ratio, uint64_t outputSamples,
                     uint64_t delay, OutputWindow& window) {
  const uint64_t stream = values * ratio;
  if (outputSamples > stream) return false;
  window.first = stream - outputSamples + delay;
  window.count = outputSamples;
  return true;
}

bool BitPacker::Put(const uint8_t* samples, std::size_t count) {
  std::size_t i = 0;
  // Bit by bit until the next byte starts with a sample.
  for (; i < count && bits_ != 0; ++i) {
    partial_ = uint8_t((partial_ << 1) | samples[i]);
    if (++bits_ == 8) {
      bytes_.push_back(partial_);
      partial_ = 0;
      bits_ = 0;
    }
  }
  // Whole bytes: eight 0/1 bytes, the first in the lowest address, land in
  // the top byte of the product, the first in its most significant bit.
  for (; i + 8 <= count; i += 8) {
    uint64_t eight;
    std::memcpy(&eight, samples + i, 8);
    bytes_.push_back(uint8_t((eight * 0x8040201008040201ULL) >> 56));
  }
  for (; i < count; ++i) {
    partial_ = uint8_t((partial_ << 1) | samples[i]);
    ++bits_;
  }
  return bytes_.size() < (std::size_t(1) << 16) || Flush();
}

bool BitPacker::Flush() {
  const std::size_t n = bytes_.size();
  const bool written = n == 0 || std::fwrite(bytes_.data(), 1, n, out_) == n;
  bytes_.clear();
  return written;
}

bool BitPacker::Finish() {
  if (bits_ != 0) {
    bytes_.push_back(uint8_t(partial_ << (8 - bits_)));
    partial_ = 0;
    bits_ = 0;
  }
  return Flush();
}

namespace {

// Moves the progress to a new step; the stage text changes on the first
// converting step and on the last (writing) one.
void ShowStep(JobContext& ctx, uint64_t step, uint64_t steps) {
  ctx.SetProgressRange(int32_t(steps));
  ctx.SetProgressPosition(int32_t(step));
  if (step == steps)
    ctx.SetStageText(Pick(text::kStageWriting, ctx.TextLanguage()));
  else if (step == 1)
    ctx.SetStageText(Pick(text::kStageConverting, ctx.TextLanguage()));
}

// Modulates every block of the producer and writes the samples that fall in
// the output's window; position ends at the stream index after the last
// block modulated.
Status ModulateBlocks(JobContext& ctx, const ChannelTask& task, BlockProducer& producer,
                      const OutputWindow& window, NoiseShaper& shaper, double gain,
                      const UpsampledBlockSink& sink, BitPacker& packer, uint64_t& position) {
  std::vector<uint8_t> bytes;
  const uint64_t blocks = producer.Blocks();
  const uint64_t steps = producer.Steps();
  uint64_t shown = 0;
  for (uint64_t i = 0; i < blocks; ++i) {
    const uint64_t step = producer.StepOf(i);
    if (step != shown) {
      ShowStep(ctx, step, steps);
      shown = step;
    }
    if (task.jobGoesOn && !task.jobGoesOn->load()) return Failure(StatusCode::kAborted);
    std::size_t count = 0;
    const double* block = producer.Acquire(i, count);
    if (block == nullptr) return Failure(StatusCode::kReadFailed);
    if (bytes.size() < count) bytes.resize(count);
    if (sink) sink(block, count, gain);
    shaper.Modulate(block, bytes.data(), count);
    producer.Release(i);
    // The part of the block that lies in the output's window.
    const uint64_t from = std::max(position, window.first);
    const uint64_t to = std::min(position + count, window.end());
    position += count;
    // A short write (full disk) must not end as a converted channel.
    if (from < to && !packer.Put(bytes.data() + (from - (position - count)), to - from))
      return Failure(StatusCode::kWriteFailed, {}, ErrnoReason(errno));
    // The block under way is written before an abort takes effect.
    const bool stepEnds = i + 1 == blocks || producer.StepOf(i + 1) != step;
    if (stepEnds && !ctx.MayContinue()) return Failure(StatusCode::kAborted);
  }
  return OkStatus();
}

}  // namespace

Status RunChannel(JobContext& ctx, const ChannelTask& task,
                  BlockProducer& producer, const OutputWindow& window,
                  const NoiseShapingCoeffs& shaping, double gain,
                  std::size_t historyCapacity, const UpsampledBlockSink& sink) {
  Status status;
  std::unique_ptr<NoiseShaper> shaper;
  BitPacker packer(task.oneBitOut);
  uint64_t position = 0;  // stream index of the block's first sample
  // Whatever happens below (an exception from the context included), the
  // producer's threads are stopped and joined.
  try {
    shaper = std::make_unique<NoiseShaper>(shaping, gain, historyCapacity);
    status = ModulateBlocks(ctx, task, producer, window, *shaper, gain, sink, packer, position);
  } catch (const std::bad_alloc&) {
    status = Failure(StatusCode::kOutOfMemory, {}, text::kReasonOutOfMemory);
  } catch (...) {
    status = Failure(StatusCode::kInternal);
  }
  Status produced = producer.Finish();
  // The producer's own failure explains a block that never came.
  if (!produced && (status.ok() || status.code == StatusCode::kReadFailed))
    status = produced;
  // Blocks that end short of the window would leave the output short.
  if (status.ok() && position < window.end())
    status = Failure(StatusCode::kReadFailed, {}, text::kReasonChannelTooShort);
  if (status.ok() && (!packer.Finish() || std::fflush(task.oneBitOut) != 0))
    status = Failure(StatusCode::kWriteFailed, {}, ErrnoReason(errno));
  if (task.report && shaper) {
    task.report->limitedSamples = shaper->limitedSamples();
    task.report->peakInput = shaper->peakInput();
    task.report->restarts = shaper->restarts();
  }
  return InStep(status, Step::kChannel);
}

}  // namespace tolvane
