#include "engine/outputs/output_writer.h"

#include "engine/outputs/dsdiff_writer.h"
#include "engine/outputs/dsf_writer.h"
#include "engine/job/job_context.h"
#include "engine/common/settings.h"
#include "engine/sources/wav_input.h"

namespace tolvane {

Status WriteOutput(JobContext& ctx, std::FILE* left, std::FILE* right, std::FILE* output,
                   int row, const std::vector<uint8_t>& id3v2) {
  if (ctx.Format() == OutputFormat::kDsdiff)
    return WriteDsdiff(ctx, left, right, output, row, id3v2);

  uint64_t rate = 0, bits = 0, size = 0;
  if (!ParseLeadingDecimal(ctx.CellText(row, kColumnRate), rate) || rate == 0 ||
      rate > UINT32_MAX ||
      !ParseLeadingDecimal(ctx.CellText(row, kColumnBits).substr(0, 2), bits) || bits < 8 ||
      !ParseLeadingDecimal(ctx.CellText(row, kColumnSize), size))
    return InStep(Failure(StatusCode::kInvalidSettings), Step::kWrite);
  const DsdiffLayout layout = ComputeDsdiffLayout(uint32_t(rate), uint32_t(bits), size, ctx.Rate());
  return WriteDsf(left, right, layout.samplesPerChannel, layout.sampleRate, id3v2, output);
}

}  // namespace tolvane
