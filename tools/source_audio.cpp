/*
 * Reads a source file through libsndfile: one call gives its rate, channel count, frame count and
 * format text, another the samples of a single channel. Both open the path afresh through the same
 * helper and close it on return, so no handle or read position is shared between calls. A failure
 * comes back as false with the message in error.
 */
#include "tools/source_audio.h"

#include <sndfile.h>

#include <memory>

#include "tools/analyze_texts.h"

namespace tolvane::analysis {
namespace {

namespace text = analyze::text;

struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndfileHandle = std::unique_ptr<SNDFILE, SndfileCloser>;

SndfileHandle Open(const std::string& path, SF_INFO& info, Text& error) {
  // When reading, sf_open expects a zero format field unless the data is raw, so the struct is
  // cleared first.
  info = SF_INFO{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) {
    // A failed open leaves no handle to ask, so the reason comes from libsndfile's global error
    // state.
    error = Text(text::kAnalyzeSourceUnreadable, path, Verbatim(sf_strerror(nullptr)));
    return nullptr;
  }
  // Integers as integer / 2^(bits-1) (libsndfile's default, made sure of);
  // floats come as they are.
  sf_command(f, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
  return SndfileHandle(f);
}

}  // namespace

bool OpenSourceAudio(const std::string& path, SourceAudio& out, Text& error) {
  SF_INFO info;
  SndfileHandle f = Open(path, info, error);
  if (!f) return false;
  if (info.channels < 1 || info.samplerate < 1 || info.frames < 0) {
    error = Text(text::kAnalyzeSourceEmpty, path);
    return false;
  }
  out.rate = double(info.samplerate);
  out.channels = unsigned(info.channels);
  out.frames = uint64_t(info.frames);
  SF_FORMAT_INFO major{}, minor{};
  major.format = info.format & SF_FORMAT_TYPEMASK;
  minor.format = info.format & SF_FORMAT_SUBMASK;
  // These queries concern the library and not a file, hence the null handle; 0 means that name was
  // filled in.
  const bool haveMajor = sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof major) == 0;
  const bool haveMinor = sf_command(nullptr, SFC_GET_FORMAT_INFO, &minor, sizeof minor) == 0;
  out.formatText = std::string(haveMajor ? major.name : "?") + ", " + (haveMinor ? minor.name : "?");
  return true;
}

bool ReadSourceChannel(const std::string& path, unsigned channel, std::vector<double>& out,
                       Text& error) {
  SF_INFO info;
  SndfileHandle f = Open(path, info, error);
  if (!f) return false;
  if (channel >= unsigned(info.channels)) {
    error = Text(text::kAnalyzeSourceNoChannel, channel + 1);
    return false;
  }
  out.clear();
  out.reserve(size_t(info.frames));
  constexpr sf_count_t kFrames = 1 << 15;
  std::vector<double> buf(size_t(kFrames) * size_t(info.channels));
  for (;;) {
    const sf_count_t got = sf_readf_double(f.get(), buf.data(), kFrames);
    if (got < 0) break;
    // Frames are interleaved: with 2 channels, frame 3 of channel 1 is at 3 * 2 + 1 = 7.
    for (sf_count_t i = 0; i < got; ++i) out.push_back(buf[size_t(i) * size_t(info.channels) + channel]);
    // A short read is either the end or an error; the checks below tell them apart.
    if (got < kFrames) break;
  }
  if (sf_error(f.get()) != SF_ERR_NO_ERROR) {
    error = Text(text::kAnalyzeSourceUndecodable, path, Verbatim(sf_strerror(f.get())));
    return false;
  }
  // A count that differs from the header's is refused, so a truncated file cannot pass as a
  // shorter one.
  if (uint64_t(out.size()) != uint64_t(info.frames)) {
    error = Text(text::kAnalyzeSourceEnded, path, out.size(), int64_t{info.frames});
    return false;
  }
  return true;
}

}  // namespace tolvane::analysis
