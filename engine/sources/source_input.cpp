#include "engine/sources/source_input.h"

#include <cerrno>
#include <cstdlib>

#include "engine/job/channel_writer.h"
#include "engine/dsp/coefficient_files.h"
#include "engine/job/job_context.h"
#include "engine/common/settings.h"
#include "engine/batch/batch.h"
#include "engine/sources/dsd_input.h"
#include "engine/sources/ffmpeg_input.h"
#include "engine/sources/sound_file_input.h"
#include "engine/sources/source_kind_texts.h"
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

Status Refused(const std::string& path, const SoundFileStatus& s) {
  return Failure(StatusCode::kSourceRefused, path, s.reason);
}

// The decimation filter of a DSD rate, from the shipped coefficient set.
Status LoadDecimator(uint32_t dsdRate, std::vector<double>& taps) {
  const uint32_t multiple = dsdRate / (dsdRate % 2822400 == 0 ? 44100u : 48000u);
  const std::string path =
      CoefficientPathIn(ShippedCoefficientFolder(), DsdDecimatorFileName(multiple));
  FirTaps fir;
  std::string reason;
  if (LoadFirTaps(path, fir, &reason) != LoadStatus::Ok)
    return Failure(StatusCode::kSourceUnreadable, path,
                   std::string(text::kDsdNoFilter.ja) + (reason.empty() ? path : reason) + ")");
  taps = std::move(fir.h);
  return OkStatus();
}

// FFmpeg's, the DSD reader's and libsndfile's kinds, the same way.
Status SplitSoundFile(JobContext& ctx, const SourceInfo& source, std::FILE* left,
                      std::FILE* right) {
  const std::string& sourcePath = source.path;
  const bool dsd = IsDsdFileName(sourcePath);
  std::vector<double> decimator;
  if (dsd) {
    if (Status loaded = LoadDecimator(source.dsdRate, decimator); !loaded) return loaded;
  }
  ChannelWriter outL(left), outR(right);
  bool writeFailed = false;
  auto sink = [&](const double* l, const double* r, std::size_t frames) {
    for (std::size_t i = 0; i < frames && !writeFailed; ++i)
      if (!outL.Put(l[i]) || !outR.Put(r[i])) writeFailed = true;
    return !writeFailed;
  };
  const auto mayContinue = [&] { return ctx.MayContinue(); };
  const SoundFileStatus decoded =
      dsd ? DecodeDsdFile(sourcePath, source.sampleRate, source.frames, decimator, sink,
                          mayContinue)
      : IsFfmpegFileName(sourcePath)
          ? DecodeFfmpegFile(sourcePath, source.sampleRate, source.frames, sink, mayContinue)
          : DecodeSoundFile(sourcePath, source.sampleRate, source.frames, sink, mayContinue);
  const bool finished = outL.Finish() & outR.Finish();
  if (writeFailed || !finished)
    return Failure(StatusCode::kWriteFailed, std::string(), ReasonFromErrno(errno));
  if (decoded.ok()) return OkStatus();
  if (decoded.error == SoundFileError::Stopped) return Failure(StatusCode::kAborted);
  if (decoded.error == SoundFileError::Changed)
    return Failure(StatusCode::kSourceUnreadable, sourcePath, text::kReasonChanged);
  return Failure(StatusCode::kSourceUnreadable, sourcePath, decoded.reason);
}

}  // namespace

bool IsSourceFileName(const std::string& name) {
  return IsWavName(name) || IsSoundFileName(name) || IsFfmpegFileName(name) ||
         IsDsdFileName(name);
}

Status ProbeSource(const std::string& path, SourceInfo& info) {
  Status probed;
  if (IsSoundFileName(path) || IsFfmpegFileName(path) || IsDsdFileName(path)) {
    const SoundFileStatus s = IsDsdFileName(path)      ? ProbeDsdFile(path, info)
                              : IsFfmpegFileName(path) ? ProbeFfmpegFile(path, info)
                                                       : ProbeSoundFile(path, info);
    probed = s.ok() ? OkStatus() : Refused(path, s);
  } else {
    probed = ProbeWav(path, info);
  }
  if (probed) info.tagsPresent = !ReadTags(path).empty();
  return probed;
}

Status SplitSource(JobContext& ctx, const SourceInfo& source, std::FILE* left,
                   std::FILE* right) {
  if (IsSoundFileName(source.path) || IsFfmpegFileName(source.path) ||
      IsDsdFileName(source.path))
    return SplitSoundFile(ctx, source, left, right);
  return SplitChannels(ctx, source.path, left, right, 0, source.frames);
}

std::vector<const text::SourceKindText*> SourceNotes(const SourceInfo& info, DsdRate rate) {
  std::vector<const text::SourceKindText*> notes;
  if (info.lossy) notes.push_back(&text::kNoteLossy);
  if (info.dsdRate != 0 && DsdSampleRate(rate, info.sampleRate) == info.dsdRate)
    notes.push_back(&text::kNoteRemodulation);
  return notes;
}

}  // namespace tolvane
