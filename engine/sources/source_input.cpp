/*
 * Routes each source to the reader its file name selects, so callers probe and split every kind
 * through the same calls. Probing fills a SourceInfo, and splitting later uses that record's path,
 * rate, format and frame count, so the probe has to come first. Non-WAV kinds share one path: a
 * decoder pushes blocks of left and right samples into a callback, which checks them and passes
 * them to two channel writers. WAV goes to its own splitter.
 */
#include "engine/sources/source_input.h"

#include <cerrno>
#include <optional>

#include "engine/job/channel_writer.h"
#include "engine/dsp/coefficient_files.h"
#include "engine/job/job_context.h"
#include "engine/common/settings.h"
#include "engine/batch/batch.h"
#include "engine/sources/dsd_input.h"
#include "engine/sources/ffmpeg_input.h"
#include "engine/sources/sound_file_input.h"
#include "engine/sources/source_checks.h"
#include "engine/sources/tags.h"
#include "engine/common/texts.h"

namespace tolvane {
namespace {

// The comparison is exact, so "a.Wav" is not a WAV name here.
bool IsWavName(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string extension = name.substr(dot);
  return extension == ".wav" || extension == ".WAV";
}

// The decimation filter of a DSD rate, from the shipped coefficient set.
Status LoadDecimator(uint32_t dsdRate, std::vector<double>& taps) {
  // The divisor picks the rate family: 5644800 divides evenly by 2822400, giving 5644800 / 44100 =
  // 128, while 3072000 does not, giving 3072000 / 48000 = 64.
  const uint32_t multiple = dsdRate / (dsdRate % 2822400 == 0 ? 44100u : 48000u);
  const std::string path =
      CoefficientPathIn(ShippedCoefficientFolder(), DsdDecimatorFileName(multiple));
  FirTaps fir;
  if (Status loaded = LoadFirTaps(path, fir); !loaded)
    return Failure(StatusCode::kSourceUnreadable, path,
                   Text(text::kReasonDecimatorUnreadable,
                        loaded.reason.empty() ? path : loaded.reason));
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
  // Float samples are checked on the way: a NaN or an infinity fails the
  // split with its place, whatever kind carried it.
  std::optional<FiniteSampleCheck> finite;
  // Integer formats cannot hold a NaN or an infinity, so the check stays unset for them.
  if (IsFloat(source.format)) finite.emplace(source.sampleRate, int(source.channels));
  Text notFinite;
  // Returning false asks the decoder to stop; notFinite and writeFailed keep the cause for the
  // code after the decode.
  auto sink = [&](const double* l, const double* r, std::size_t frames) {
    for (std::size_t i = 0; i < frames && !writeFailed; ++i) {
      if (finite) {
        notFinite = finite->Check(l[i], r[i]);
        if (!notFinite.empty()) return false;
      }
      if (!outL.Put(l[i]) || !outR.Put(r[i])) writeFailed = true;
    }
    return !writeFailed;
  };
  const auto mayContinue = [&] { return ctx.MayContinue(); };
  const Status decoded =
      dsd ? DecodeDsdFile(sourcePath, source.sampleRate, source.frames, decimator, sink,
                          mayContinue)
      : IsFfmpegFileName(sourcePath)
          ? DecodeFfmpegFile(sourcePath, source.sampleRate, source.frames, sink, mayContinue)
          : DecodeSoundFile(sourcePath, source.sampleRate, source.frames, sink, mayContinue);
  // Tested before the decoder's own status, so the failure names the bad sample's place rather
  // than the stop it caused.
  if (!notFinite.empty()) {
    (void)outL.Finish();
    (void)outR.Finish();
    return Failure(StatusCode::kSourceUnreadable, sourcePath, notFinite);
  }
  // The non-short-circuit & finishes the right writer even when the left one fails.
  const bool finished = outL.Finish() & outR.Finish();
  if (writeFailed || !finished)
    return Failure(StatusCode::kWriteFailed, std::string(), ErrnoReason(errno));
  return decoded;
}

}  // namespace

bool IsSourceFileName(const std::string& name) {
  return IsWavName(name) || IsSoundFileName(name) || IsFfmpegFileName(name) ||
         IsDsdFileName(name);
}

// The last branch takes any name the other kinds do not claim, whatever its extension.
Status ProbeSource(const std::string& path, SourceInfo& info) {
  Status probed;
  if (IsDsdFileName(path)) {
    probed = ProbeDsdFile(path, info);
  } else if (IsFfmpegFileName(path)) {
    probed = ProbeFfmpegFile(path, info);
  } else if (IsSoundFileName(path)) {
    probed = ProbeSoundFile(path, info);
  } else {
    probed = ProbeWav(path, info);
  }
  // Tags are read only after a successful probe, so a refused file's tag fields are left as the
  // reader set them.
  if (probed) {
    const TrackTags tags = ReadTags(path);
    info.tagsPresent = !tags.empty();
    info.unreadableTagFields = tags.unreadableFields;
  }
  return probed;
}

// The reader is chosen from the path again, not from source.kind, which keeps it in step with
// ProbeSource.
Status SplitSource(JobContext& ctx, const SourceInfo& source, std::FILE* left,
                   std::FILE* right) {
  if (IsSoundFileName(source.path) || IsFfmpegFileName(source.path) ||
      IsDsdFileName(source.path))
    return SplitSoundFile(ctx, source, left, right);
  return SplitChannels(ctx, source.path, left, right, 0, source.frames);
}

std::vector<Text> SourceNotes(const SourceInfo& info, DsdRate rate) {
  std::vector<Text> notes;
  if (info.lossy) notes.emplace_back(text::kNoteLossy);
  // A dsdRate of 0 marks a PCM source, which has no DSD rate to match.
  if (info.dsdRate != 0 && DsdSampleRate(rate, info.sampleRate) == info.dsdRate)
    notes.emplace_back(text::kNoteRemodulation);
  return notes;
}

}  // namespace tolvane
