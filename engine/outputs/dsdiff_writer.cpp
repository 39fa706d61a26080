// DSDIFF writer. The sizes come from the job's layout (the source's frames
// and rate, and the DSD rate), never from the work files; each packed 1-bit work file must
// hold exactly the n samples of its channel (the channel run wrote only the
// output's window), eight to a byte in the order DSDIFF uses, so the
// channels interleave byte by byte.
//
// Every seek, read and write is checked and the stream is flushed at the
// end: a full disk or a work file shorter than n samples gives false, so a
// short or corrupt file is never reported as written.
#include "engine/outputs/dsdiff_writer.h"

#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/outputs/dsdiff_id3_chunk.h"
#include "engine/job/job_context.h"
#include "engine/common/settings.h"
#include "engine/sources/wav_input.h"

namespace tolvane {
namespace {

constexpr uint64_t kBlockPairs = 32768;  // byte pairs per write

void PutBE(uint8_t*& p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) *p++ = uint8_t(v >> (8 * i));
}

void PutTag(uint8_t*& p, const char* tag) {
  std::memcpy(p, tag, 4);
  p += 4;
}

// The packed 1-bit work files hold exactly ceil(n / 8) bytes each; they are
// read from their start.
bool HasPackedSamples(std::FILE* f, uint64_t n) {
  if (fseeko(f, 0, SEEK_END) != 0) return false;
  const off_t end = ftello(f);
  if (end < 0 || uint64_t(end) != (n + 7) / 8) return false;
  return fseeko(f, 0, SEEK_SET) == 0;
}

bool ReadExactly(std::FILE* f, uint8_t* buf, std::size_t count) {
  return std::fread(buf, 1, count, f) == count;
}

}  // namespace

DsdiffLayout ComputeDsdiffLayout(uint32_t sourceRate, uint64_t frames, DsdRate rate) {
  DsdiffLayout l;
  l.sampleRate = DsdSampleRate(rate, sourceRate);
  l.frames = frames;
  l.ratio = sourceRate ? l.sampleRate / sourceRate : 0;
  l.samplesPerChannel = uint64_t(l.ratio) * l.frames;
  l.bytesPerChannel = (l.samplesPerChannel + 4) / 8;
  l.soundDataBytes = 2 * l.bytesPerChannel;
  return l;
}

void BuildDsdiffHeader(const DsdiffLayout& layout,
                       uint8_t header[kDsdiffHeaderBytes]) {
  uint8_t* p = header;
  PutTag(p, "FRM8");
  PutBE(p, layout.soundDataBytes + 152 + layout.tagChunkBytes, 8);
  PutTag(p, "DSD ");
  PutTag(p, "FVER");
  PutBE(p, 4, 8);
  PutBE(p, 0x01050000u, 4);
  PutTag(p, "PROP");
  PutBE(p, 108, 8);
  PutTag(p, "SND ");
  PutTag(p, "FS  ");
  PutBE(p, 4, 8);
  PutBE(p, layout.sampleRate, 4);
  PutTag(p, "CHNL");
  PutBE(p, 10, 8);
  PutBE(p, 2, 2);
  PutTag(p, "SLFT");
  PutTag(p, "SRGT");
  PutTag(p, "CMPR");
  PutBE(p, 20, 8);
  PutTag(p, "DSD ");
  *p++ = 14;
  std::memcpy(p, "not compressed ", 15);  // 14 characters and a space pad
  p += 15;
  PutTag(p, "ABSS");
  PutBE(p, 8, 8);
  PutBE(p, 0, 2);  // hours
  PutBE(p, 0, 1);  // minutes
  PutBE(p, 0, 1);  // seconds
  PutBE(p, 0, 4);  // samples
  PutTag(p, "LSCO");
  PutBE(p, 2, 8);
  PutBE(p, 0, 2);
  PutTag(p, "DSD ");
  PutBE(p, layout.soundDataBytes, 8);
}

Status WriteDsdiff(const DsdiffLayout& planned, std::FILE* left, std::FILE* right,
                   std::FILE* output, const std::vector<uint8_t>& id3v2) {
  auto fail = [](StatusCode code, int error) {
    return InStep(Failure(code, {}, ErrnoReason(error)), Step::kWrite);
  };
  // A layout of no rate comes from no source the probe admits.
  if (planned.sampleRate == 0 || planned.ratio == 0)
    return InStep(Failure(StatusCode::kInvalidSettings), Step::kWrite);

  DsdiffLayout layout = planned;
  const std::vector<uint8_t> tagChunk = BuildDsdiffId3Chunk(id3v2);
  layout.tagChunkBytes = tagChunk.size();
  const uint64_t n = layout.samplesPerChannel;

  if (!HasPackedSamples(left, n) || !HasPackedSamples(right, n))
    return fail(StatusCode::kReadFailed, errno);

  uint8_t header[kDsdiffHeaderBytes];
  BuildDsdiffHeader(layout, header);
  if (std::fwrite(header, 1, kDsdiffHeaderBytes, output) != kDsdiffHeaderBytes)
    return fail(StatusCode::kWriteFailed, errno);

  // C byte pairs, left then right. When n mod 8 is 1 to 3 the last,
  // partly filled byte of each channel lies beyond C and is left out; when
  // it is 4 to 7 it is written with zeros in its low bits.
  std::vector<uint8_t> inL(kBlockPairs), inR(kBlockPairs), out(2 * kBlockPairs);
  for (uint64_t done = 0; done < layout.bytesPerChannel;) {
    const std::size_t pairs =
        std::size_t(std::min<uint64_t>(kBlockPairs, layout.bytesPerChannel - done));
    if (!ReadExactly(left, inL.data(), pairs) || !ReadExactly(right, inR.data(), pairs))
      return fail(StatusCode::kReadFailed, errno);
    for (std::size_t k = 0; k < pairs; ++k) {
      out[2 * k] = inL[k];
      out[2 * k + 1] = inR[k];
    }
    if (std::fwrite(out.data(), 1, 2 * pairs, output) != 2 * pairs)
      return fail(StatusCode::kWriteFailed, errno);
    done += pairs;
  }

  if (!tagChunk.empty() &&
      std::fwrite(tagChunk.data(), 1, tagChunk.size(), output) != tagChunk.size())
    return fail(StatusCode::kWriteFailed, errno);
  if (std::fflush(output) != 0 || std::ferror(output))
    return fail(StatusCode::kWriteFailed, errno);
  return OkStatus();
}

}  // namespace tolvane
