// tolvane-analyze's DSDIFF reader on arbitrary bytes held in memory: the
// parse must stay inside the buffer, and decoding whatever it accepted must
// give only +-1.0 values, no more than asked for.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tools/dsdiff_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvane::analysis;
  // A private copy, so reads past the input are caught exactly.
  std::vector<uint8_t> bytes(data, data + size);
  auto source = MemorySource(bytes.data(), bytes.size());
  DsdiffInfo info;
  tolvane::Text error;
  if (!ParseDsdiff(*source, info, error)) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  FUZZ_CHECK(info.channelCount > 0);
  FUZZ_CHECK(info.channelIds.size() == info.channelCount);
  FUZZ_CHECK(info.soundDataOffset + info.soundDataBytes <= size);
  const uint64_t total = info.SamplesPerChannel();
  std::vector<double> out;
  for (unsigned ch = 0; ch < std::min<unsigned>(info.channelCount, 3); ++ch) {
    // The start, and a stretch running past the end.
    const uint64_t starts[] = {0, total > 37 ? total - 37 : 0};
    for (uint64_t first : starts) {
      FUZZ_CHECK(DecodeChannel(*source, info, ch, first, 1000, out, error));
      FUZZ_CHECK(out.size() == std::min<uint64_t>(1000, total - std::min(first, total)));
      for (double v : out) FUZZ_CHECK(v == 1.0 || v == -1.0);
    }
  }
  FUZZ_CHECK(!DecodeChannel(*source, info, info.channelCount, 0, 1, out, error));
  return 0;
}
