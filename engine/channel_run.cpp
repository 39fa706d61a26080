/*
 * Turns one channel's upsampled blocks into one-bit output bytes and writes them to the task's
 * file, with helpers that size the input and load the noise-shaping coefficients. Each block goes
 * from the producer to the optional sink, then through the shaper into a byte buffer, and back to
 * the producer before the write. Failures inside the loop are kept in a status and leave by break,
 * not return, so control still reaches the producer's Finish.
 */
#include "engine/channel_run.h"

#include <cerrno>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "engine/job_context.h"
#include "engine/noise_shaper.h"
#include "engine/texts.h"

namespace tolvane {

// Measures the file by seeking to its end, then rewinds it for the reader. Values are 8 bytes each
// and a partial one at the end is dropped: 20 bytes count as 2.
Status ChannelValueCount(std::FILE* channelIn, uint64_t& values) {
  values = 0;
  if (std::fseek(channelIn, 0, SEEK_END) != 0)
    return Failure(StatusCode::kReadFailed, {}, ReasonFromErrno(errno));
  const long long bytes = std::ftell(channelIn);
  if (bytes < 0 || std::fseek(channelIn, 0, SEEK_SET) != 0)
    return Failure(StatusCode::kReadFailed, {}, ReasonFromErrno(errno));
  values = uint64_t(bytes) / 8;
  return OkStatus();
}

uint32_t StageCount(uint32_t ratio) {
  return uint32_t(std::log(double(ratio)) / std::log(2.0));
}

Status LoadShapingFor(JobContext& ctx, Precision precision,
                      NoiseShapingCoeffs& shaping) {
  const std::string path = NoiseShapingPathFor(ctx);
  if (Status s = CoefficientStatus(LoadNoiseShapingCoeffs(path, shaping), path); !s)
    return s;
  return ShapingFitsPrecision(shaping, precision, path);
}

Status RunChannel(JobContext& ctx, const ChannelTask& task,
                  BlockProducer& producer, const NoiseShapingCoeffs& shaping,
                  double gain, std::size_t historyCapacity,
                  const UpsampledBlockSink& sink) {
  Status status;
  std::unique_ptr<NoiseShaper> shaper;
  std::vector<uint8_t> bytes;
  // Whatever happens below (an exception from the context included), the
  // producer's threads are stopped and joined.
  try {
    // Built inside the try, so a failed allocation here also becomes a status and Finish still
    // runs.
    shaper = std::make_unique<NoiseShaper>(shaping, gain, historyCapacity);
    const uint64_t blocks = producer.Blocks();
    const uint64_t steps = producer.Steps();
    uint64_t shown = 0;
    for (uint64_t i = 0; i < blocks; ++i) {
      const uint64_t step = producer.StepOf(i);
      // Reports only on a change: blocks with steps 1, 1, 2 report at the first and third. With a
      // single step, the writing text wins over the converting one.
      if (step != shown) {
        ctx.SetProgressRange(int32_t(steps));
        ctx.SetProgressPosition(int32_t(step));
        if (step == steps)
          ctx.SetStageText(text::kStageWriting);
        else if (step == 1)
          ctx.SetStageText(text::kStageConverting);
        shown = step;
      }
      if (task.jobGoesOn && !task.jobGoesOn->load()) {
        status = Failure(StatusCode::kAborted);
        break;
      }
      std::size_t count = 0;
      const double* block = producer.Acquire(i, count);
      if (block == nullptr) {
        // Provisional: a failure reported by Finish replaces it below.
        status = Failure(StatusCode::kReadFailed);
        break;
      }
      if (bytes.size() < count) bytes.resize(count);
      if (sink) sink(block, count, gain);
      shaper->Modulate(block, bytes.data(), count);
      producer.Release(i);
      // A short write (full disk) must not end as a converted channel.
      if (count > 0 && std::fwrite(bytes.data(), 1, count, task.oneBitOut) != count) {
        status = Failure(StatusCode::kWriteFailed, {}, ReasonFromErrno(errno));
        break;
      }
      // The block under way is written before an abort takes effect.
      const bool stepEnds = i + 1 == blocks || producer.StepOf(i + 1) != step;
      // With steps 1, 1, 2 the context is asked after the second and third blocks only.
      if (stepEnds && !ctx.MayContinue()) {
        status = Failure(StatusCode::kAborted);
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    status = Failure(StatusCode::kOutOfMemory, {}, text::kReasonOutOfMemory);
  } catch (...) {
    status = Failure(StatusCode::kInternal);
  }
  Status produced = producer.Finish();
  // The producer's own failure explains a block that never came.
  if (!produced && (status.ok() || status.code == StatusCode::kReadFailed))
    status = produced;
  // fwrite may only have buffered the last bytes, so a full disk can first show up here.
  if (status.ok() && std::fflush(task.oneBitOut) != 0)
    status = Failure(StatusCode::kWriteFailed, {}, ReasonFromErrno(errno));
  return InStep(status, Step::kChannel);
}

}  // namespace tolvane
