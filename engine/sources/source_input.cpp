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
#include "engine/sources/source_kind_texts.h"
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

Status Refused(const std::string& path, const SoundFileStatus& s) {
  return Failure(StatusCode::kSourceRefused, path, s.reason);
}

// The decimation filter of a DSD rate: from the coefficient folder in use
// when it holds one, else from the shipped set (a folder made for PCM
// sources need not carry it).
Status LoadDecimator(JobContext& ctx, uint32_t dsdRate, std::vector<double>& taps) {
  const uint32_t multiple = dsdRate / (dsdRate % 2822400 == 0 ? 44100u : 48000u);
  const std::string name = DsdDecimatorFileName(multiple);
  std::string path = CoefficientPath(ctx, name);
  if (std::FILE* f = std::fopen(path.c_str(), "rb"))
    std::fclose(f);
  else
    path = CoefficientPathIn(ShippedCoefficientFolder(), name);
  FirTaps fir;
  std::string reason;
  if (LoadFirTaps(path, fir, &reason) != LoadStatus::Ok)
    return Failure(StatusCode::kSourceUnreadable, path,
                   std::string(text::kDsdNoFilter.ja) + (reason.empty() ? path : reason) + ")");
  taps = std::move(fir.h);
  return OkStatus();
}

Status SplitSoundFile(JobContext& ctx, const std::string& sourcePath, std::FILE* left,
                      std::FILE* right, uint32_t /*ratio*/, uint64_t expectedFrames) {
  const bool viaFfmpeg = IsFfmpegFileName(sourcePath);
  const bool dsd = IsDsdFileName(sourcePath);
  WavInfo info;
  if (SoundFileStatus probed = dsd         ? ProbeDsdFile(sourcePath, info)
                               : viaFfmpeg ? ProbeFfmpegFile(sourcePath, info)
                                           : ProbeSoundFile(sourcePath, info);
      !probed.ok())
    return Failure(StatusCode::kSourceUnreadable, sourcePath, probed.reason);
  std::vector<double> decimator;
  if (dsd) {
    if (Status loaded = LoadDecimator(ctx, info.dsdRate, decimator); !loaded) return loaded;
  }
  ChannelWriter outL(left), outR(right);
  bool writeFailed = false;
  auto sink = [&](const double* l, const double* r, std::size_t frames) {
    for (std::size_t i = 0; i < frames && !writeFailed; ++i)
      if (!outL.Put(l[i]) || !outR.Put(r[i])) writeFailed = true;
    return !writeFailed;
  };
  const uint32_t rate = uint32_t(std::strtoul(info.rate.c_str(), nullptr, 10));
  const auto mayContinue = [&] { return ctx.MayContinue(); };
  const SoundFileStatus decoded =
      dsd         ? DecodeDsdFile(sourcePath, rate, expectedFrames, decimator, sink, mayContinue)
      : viaFfmpeg ? DecodeFfmpegFile(sourcePath, rate, expectedFrames, sink, mayContinue)
                : DecodeSoundFile(sourcePath, rate, expectedFrames, sink, mayContinue);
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

Status ProbeSource(const std::string& path, WavInfo& info) {
  if (IsFfmpegFileName(path) || IsDsdFileName(path)) {
    const SoundFileStatus probed =
        IsDsdFileName(path) ? ProbeDsdFile(path, info) : ProbeFfmpegFile(path, info);
    return probed.ok() ? OkStatus() : Refused(path, probed);
  }
  if (IsSoundFileName(path)) {
    const SoundFileStatus probed = ProbeSoundFile(path, info);
    return probed.ok() ? OkStatus() : Refused(path, probed);
  }
  return ProbeWav(path, info);
}

Status SplitSource(JobContext& ctx, const std::string& sourcePath, std::FILE* left,
                   std::FILE* right, uint32_t ratio, uint64_t expectedFrames) {
  if (IsSoundFileName(sourcePath) || IsFfmpegFileName(sourcePath) || IsDsdFileName(sourcePath))
    return SplitSoundFile(ctx, sourcePath, left, right, ratio, expectedFrames);
  return SplitChannels(ctx, sourcePath, left, right, ratio, expectedFrames);
}

std::vector<std::string> SourceNotes(const WavInfo& info, DsdRate rate) {
  std::vector<std::string> notes;
  if (info.lossy) notes.push_back(text::kNoteLossy.ja);
  const uint32_t pcmRate = uint32_t(std::strtoul(info.rate.c_str(), nullptr, 10));
  if (info.dsdRate != 0 && DsdSampleRate(rate, pcmRate) == info.dsdRate)
    notes.push_back(text::kNoteRemodulation.ja);
  return notes;
}

}  // namespace tolvane
