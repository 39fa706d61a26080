#include "engine/sources/source_input.h"

#include <cerrno>
#include <cstdlib>

#include "engine/job/channel_writer.h"
#include "engine/dsp/coefficient_files.h"
#include "engine/job/job_context.h"
#include "engine/common/settings.h"
#include "engine/sources/sound_file_input.h"
#include "engine/common/texts.h"

namespace tolvane {
namespace {

bool IsWavName(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string extension = name.substr(dot);
  return extension == ".wav" || extension == ".WAV";
}

Status SplitSoundFile(JobContext& ctx, const std::string& sourcePath, std::FILE* left,
                      std::FILE* right, uint32_t /*ratio*/, uint64_t expectedFrames) {
  WavInfo info;
  if (Status probed = ProbeSoundFile(sourcePath, info); !probed.ok()) {
    probed.code = StatusCode::kSourceUnreadable;  // listed, so it no longer reads
    return probed;
  }
  ChannelWriter outL(left), outR(right);
  bool writeFailed = false;
  auto sink = [&](const double* l, const double* r, std::size_t frames) {
    for (std::size_t i = 0; i < frames && !writeFailed; ++i)
      if (!outL.Put(l[i]) || !outR.Put(r[i])) writeFailed = true;
    return !writeFailed;
  };
  const Status decoded =
      writeFailed ? Failure(StatusCode::kAborted)
                  : DecodeSoundFile(sourcePath, uint32_t(std::strtoul(info.rate.c_str(), nullptr, 10)),
                                    expectedFrames, sink, [&] { return ctx.MayContinue(); });
  const bool finished = outL.Finish() & outR.Finish();
  if (writeFailed || !finished)
    return Failure(StatusCode::kWriteFailed, std::string(), ErrnoReason(errno));
  return decoded;
}

}  // namespace

bool IsSourceFileName(const std::string& name) {
  return IsWavName(name) || IsSoundFileName(name);
}

Status ProbeSource(const std::string& path, WavInfo& info) {
  if (IsSoundFileName(path)) {
    return ProbeSoundFile(path, info);
  }
  return ProbeWav(path, info);
}

Status SplitSource(JobContext& ctx, const std::string& sourcePath, std::FILE* left,
                   std::FILE* right, uint32_t ratio, uint64_t expectedFrames) {
  if (IsSoundFileName(sourcePath))
    return SplitSoundFile(ctx, sourcePath, left, right, ratio, expectedFrames);
  return SplitChannels(ctx, sourcePath, left, right, ratio, expectedFrames);
}

}  // namespace tolvane
