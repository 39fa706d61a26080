/*
 * Sends a job's finished bit streams to the writer of the chosen container, and sizes the output
 * from the same layout so both agree on the sample count.
 */
#include "engine/outputs/output_writer.h"

#include "engine/outputs/dsf_writer.h"

namespace tolvane {

uint64_t OutputBytes(OutputFormat format, const DsdiffLayout& layout) {
  if (format == OutputFormat::kDsf) return ComputeDsfLayout(layout.samplesPerChannel, 0).fileBytes;
  return kDsdiffHeaderBytes + layout.soundDataBytes;
}

Status WriteOutput(OutputFormat format, const DsdiffLayout& layout, std::FILE* left,
                   std::FILE* right, std::FILE* output, const std::vector<uint8_t>& id3v2) {
  if (format == OutputFormat::kDsdiff) return WriteDsdiff(layout, left, right, output, id3v2);

  // WriteDsf is not given the ratio, so a zero one is refused here, before any write.
  if (layout.sampleRate == 0 || layout.ratio == 0)
    return InStep(Failure(StatusCode::kInvalidSettings), Step::kWrite);
  return WriteDsf(left, right, layout.samplesPerChannel, layout.sampleRate, id3v2, output);
}

}  // namespace tolvane
