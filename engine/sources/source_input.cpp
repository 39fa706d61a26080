#include "engine/sources/source_input.h"

#include <cerrno>

#include "engine/job/channel_writer.h"
#include "engine/dsp/coefficient_files.h"
#include "engine/job/job_context.h"
#include "engine/common/settings.h"
#include "engine/sources/sound_file_input.h"
#include "engine/sources/tags.h"
#include "engine/common/texts.h"

namespace tolvane {
namespace {

bool IsWavName(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string extension = name.substr(dot);
  return extension == ".wav" || extension == ".WAV";
}

Status SplitSoundFile(JobContext& ctx, const SourceInfo& source, std::FILE* left,
                      std::FILE* right) {
  const std::string& sourcePath = source.path;
  ChannelWriter outL(left), outR(right);
  bool writeFailed = false;
  auto sink = [&](const double* l, const double* r, std::size_t frames) {
    for (std::size_t i = 0; i < frames && !writeFailed; ++i)
      if (!outL.Put(l[i]) || !outR.Put(r[i])) writeFailed = true;
    return !writeFailed;
  };
  const Status decoded =
      writeFailed ? Failure(StatusCode::kAborted)
                  : DecodeSoundFile(sourcePath, source.sampleRate, source.frames, sink,
                                    [&] { return ctx.MayContinue(); });
  const bool finished = outL.Finish() & outR.Finish();
  if (writeFailed || !finished)
    return Failure(StatusCode::kWriteFailed, std::string(), ErrnoReason(errno));
  return decoded;
}

}  // namespace

bool IsSourceFileName(const std::string& name) {
  return IsWavName(name) || IsSoundFileName(name);
}

Status ProbeSource(const std::string& path, SourceInfo& info) {
  Status probed;
  if (IsSoundFileName(path)) {
    probed = ProbeSoundFile(path, info);
  } else {
    probed = ProbeWav(path, info);
  }
  if (probed) info.tagsPresent = !ReadTags(path).empty();
  return probed;
}

Status SplitSource(JobContext& ctx, const SourceInfo& source, std::FILE* left,
                   std::FILE* right) {
  if (IsSoundFileName(source.path)) return SplitSoundFile(ctx, source, left, right);
  return SplitChannels(ctx, source.path, left, right, 0, source.frames);
}

}  // namespace tolvane
