// Writes the seed corpora of the fuzz targets: small files of every kind the
// readers accept and refuse. Run as `fuzz_make_corpus tests/fuzz/corpus`;
// the output is kept in the tree, so this only runs when seeds are added.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/wav_builder.h"

namespace fs = std::filesystem;
using tolvane::testing::BuildWav;
using tolvane::testing::EncodeFrames;
using tolvane::testing::PutLE;
using tolvane::testing::PutTag;
using tolvane::testing::WavSpec;
using Bytes = std::vector<uint8_t>;

namespace {

// Set once by main before any seed is written; Put joins every path to it.
fs::path root;

// Creates the target's folder on demand, so a new target needs only a new name here. A folder that
// cannot be made throws, and nothing catches it, so the run ends there.
void Put(const std::string& target, const std::string& name, const Bytes& bytes) {
  fs::create_directories(root / target);
  tolvane::testing::WriteFileBytes((root / target / name).string(), bytes);
}

// The bytes go out exactly as the literal has them, so CRs and an absent last newline reach the
// loaders unchanged.
void PutText(const std::string& target, const std::string& name, const std::string& text) {
  Put(target, name, Bytes(text.begin(), text.end()));
}

// A few frames of a ramp that reaches both ends of the scale.
Bytes Frames(const WavSpec& s, int frames) {
  std::vector<double> l(frames), r(frames);
  for (int i = 0; i < frames; ++i) {
    // With 9 frames the left channel steps by 0.25 from -1.0 to 1.0. A single frame divides by 1
    // instead of 0 and gives -1.0.
    l[i] = -1.0 + 2.0 * i / (frames > 1 ? frames - 1 : 1);
    r[i] = -l[i] * 0.5;
  }
  return EncodeFrames(s, l, r);
}

// Both WAV targets get the same bytes. In the split target the length matters too: an even one
// with an admitted header takes the listed path, and length % 3 picks the ratio, so one byte more
// in a seed can change what it exercises.
void PutWav(const std::string& name, const Bytes& bytes) {
  Put("probe_wav", name, bytes);
  Put("split_channels", name, bytes);
}

// Each seed below the table copies the default spec and changes just what it is about, so s itself
// must stay unmodified.
void WavSeeds() {
  struct Case {
    const char* name;
    uint16_t tag;
    uint32_t rate;
    uint16_t bits;
  } accepted[] = {
      {"int16_44100", 1, 44100, 16},     {"int24_48000", 1, 48000, 24},
      {"int32_88200", 1, 88200, 32},     {"int64_96000", 1, 96000, 64},
      {"float32_176400", 3, 176400, 32}, {"float64_192000", 3, 192000, 64},
      {"int16_352800", 1, 352800, 16},   {"int24_384000", 1, 384000, 24},
      {"float32_705600", 3, 705600, 32}, {"int16_768000", 1, 768000, 16},
  };
  for (const Case& c : accepted) {
    WavSpec s;
    s.formatTag = c.tag;
    s.rate = c.rate;
    s.bits = c.bits;
    PutWav(std::string(c.name) + ".wav", BuildWav(s, Frames(s, 9)));
  }
  WavSpec s;
  WavSpec mono = s;
  mono.channels = 1;
  PutWav("mono.wav", BuildWav(mono, Frames(mono, 8)));
  WavSpec monoFloat = mono;
  monoFloat.formatTag = 3;
  monoFloat.bits = 64;
  PutWav("mono_float64.wav", BuildWav(monoFloat, Frames(monoFloat, 5)));
  // Refused by the probe; some still reach the split when a file changes.
  WavSpec three = s;
  // Raw bytes, because Frames supplies only a left and a right channel.
  three.channels = 3;
  PutWav("three_channels.wav", BuildWav(three, Bytes(36, 1)));
  WavSpec eight = s;
  eight.bits = 8;
  PutWav("int8.wav", BuildWav(eight, Bytes(16, 0x80)));
  WavSpec slow = s;
  slow.rate = 22050;
  PutWav("rate_22050.wav", BuildWav(slow, Frames(slow, 4)));
  WavSpec ext = s;
  ext.formatTag = 0xFFFE;
  PutWav("extensible.wav", BuildWav(ext, Frames(ext, 4)));
  for (uint16_t bits : {16, 24}) {
    WavSpec f = s;
    f.formatTag = 3;
    f.bits = bits;
    // Two stereo frames of zeros: 4 * 16 / 8 = 8 bytes, or 12 bytes at 24 bits.
    PutWav("float" + std::to_string(bits) + ".wav", BuildWav(f, Bytes(4 * bits / 8, 0)));
  }
  WavSpec list = s;
  // The body is 15 bytes (4 + 4 + 4 + 3), an odd length, and it moves the fmt chunk away from its
  // usual offset 12.
  list.chunksBeforeFmt.push_back({"LIST", Bytes{'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 3, 0, 0, 0, 'a', 'b', 0}});
  list.chunksBeforeData.push_back({"fact", Bytes{4, 0, 0, 0}});
  PutWav("list_before_fmt.wav", BuildWav(list, Frames(list, 5)));
  WavSpec longer = s;
  longer.overrideDataSize = true;
  longer.dataSize = 4000;  // more than the file holds
  PutWav("data_size_past_end.wav", BuildWav(longer, Frames(longer, 3)));
  WavSpec huge = s;
  huge.overrideDataSize = true;
  huge.dataSize = 0xFFFFFFF0u;  // 444 bytes claiming 4 GiB
  PutWav("claims_4GiB.wav", BuildWav(huge, Frames(huge, 100)));
  WavSpec unknown = s;
  unknown.overrideDataSize = true;
  // All ones in both size fields is how a writer that cannot seek back marks an unknown length.
  unknown.dataSize = 0xFFFFFFFFu;
  unknown.overrideRiffSize = true;
  unknown.riffSize = 0xFFFFFFFFu;
  PutWav("unknown_size.wav", BuildWav(unknown, Frames(unknown, 6)));
  // Words of other chunks that a tag scan took for chunks.
  WavSpec comment = s;
  // "metadata" contains the four letters of the data tag; a scan that stopped there would read "
  // com" as the chunk size.
  comment.chunksBeforeData.push_back(
      {"LIST", tolvane::testing::InfoList({{"ICMT", "written with -metadata comment"}})});
  PutWav("comment_metadata.wav", BuildWav(comment, Frames(comment, 4)));
  WavSpec oddChunks = s;
  // RIFF chunks start at even offsets, so each 3-byte body is followed by a pad byte its size does
  // not count. A reader that forgets it finds the next tag one byte off.
  oddChunks.chunksBeforeFmt.push_back({"JUNK", Bytes{'r', 'e', 'f'}});
  oddChunks.chunksBeforeData.push_back({"odd ", Bytes{'o', 'd', 'd'}});
  oddChunks.chunksAfterData.push_back({"id3 ", Bytes{'I', 'D', '3'}});
  PutWav("odd_chunks_padded.wav", BuildWav(oddChunks, Frames(oddChunks, 4)));
  WavSpec monoOdd = mono;  // 3 bytes of data, its pad byte, a chunk after it
  monoOdd.bits = 24;
  monoOdd.chunksAfterData.push_back({"LIST", tolvane::testing::InfoList({{"IART", "a"}})});
  PutWav("odd_data_then_chunk.wav", BuildWav(monoOdd, Bytes{1, 2, 3}));
  // Not-finite float samples: NaN, +inf, -inf.
  WavSpec floats = s;
  floats.formatTag = 3;
  floats.bits = 32;
  Bytes nan = Frames(floats, 4);
  // A stereo float32 frame is 8 bytes, so offset 12 is the right sample of the second frame. The
  // bytes 00 00 C0 7F are 0x7FC00000, a quiet NaN.
  for (int i = 0; i < 4; ++i) nan[12 + i] = uint8_t(i < 2 ? 0x00 : i == 2 ? 0xC0 : 0x7F);
  PutWav("float32_nan.wav", BuildWav(floats, nan));
  floats.bits = 64;
  Bytes inf = Frames(floats, 3);
  // Offset 8 is the right sample of the first frame; little-endian 0x7FF0000000000000 is +inf.
  for (int i = 0; i < 8; ++i) inf[8 + i] = uint8_t(i < 6 ? 0x00 : i == 6 ? 0xF0 : 0x7F);
  PutWav("float64_inf.wav", BuildWav(floats, inf));
  WavSpec empty = s;
  PutWav("no_frames.wav", BuildWav(empty, {}));
  WavSpec odd = s;
  // One whole 4-byte frame and three bytes of a second.
  PutWav("incomplete_frame.wav", BuildWav(odd, Bytes{1, 2, 3, 4, 5, 6, 7}));
  // The cuts below rely on this layout: RIFF header at 0-11, fmt chunk at 12-35, data tag at 36,
  // its size at 40-43, samples from 44. A change to the default spec or to BuildWav's chunk order
  // would move them all.
  Bytes full = BuildWav(s, Frames(s, 4));
  // Ends 10 bytes into the 16-byte fmt body; the next seed keeps two of the four data size bytes.
  PutWav("cut_in_fmt.wav", Bytes(full.begin(), full.begin() + 30));
  PutWav("cut_in_data_size.wav", Bytes(full.begin(), full.begin() + 42));
  Bytes noData(full.begin(), full.begin() + 36);
  PutWav("no_data_tag.wav", noData);
  Bytes bareTags;
  PutTag(bareTags, "fmt ");
  PutTag(bareTags, "data");
  PutWav("bare_tags.wav", bareTags);
  // The chunks without the RIFF header, one byte early.
  Bytes shifted{'f'};
  shifted.insert(shifted.end(), full.begin() + 12, full.end());
  PutWav("shifted_tag.wav", shifted);
  PutWav("empty.wav", {});
  // The data chunk before the fmt chunk.
  Bytes swapped(full.begin(), full.begin() + 12);
  swapped.insert(swapped.end(), full.begin() + 36, full.end());
  swapped.insert(swapped.end(), full.begin() + 12, full.begin() + 36);
  PutWav("data_before_fmt.wav", swapped);
  // A fmt chunk of 14 bytes; big-endian RIFX; a chunk size past the end.
  Bytes shortFmt(full.begin(), full.begin() + 34);
  // Byte 16 is the low byte of the fmt size. The two bytes dropped, 34 and 35, are the
  // bits-per-sample field.
  shortFmt[16] = 14;
  shortFmt.insert(shortFmt.end(), full.begin() + 36, full.end());
  PutWav("fmt_14_bytes.wav", shortFmt);
  Bytes rifx = full;
  rifx[3] = 'X';
  PutWav("rifx.wav", rifx);
  Bytes runaway(full.begin(), full.begin() + 12);
  PutTag(runaway, "JUNK");
  // A real fmt and data chunk follow, but a reader that skips by this size lands far past them.
  PutLE(runaway, 0x7FFFFFF0u, 4);
  runaway.insert(runaway.end(), full.begin() + 12, full.end());
  PutWav("chunk_size_past_end.wav", runaway);
}

void CoefficientSeeds() {
  PutText("fir_taps", "three_taps.dat", "3\n0.25\n0.5\n0.25\n");
  PutText("fir_taps", "crlf.dat", "3\r\n0.25\r\n0.5\r\n0.25\r\n");
  PutText("fir_taps", "no_final_newline.dat", "  1 taps\n1e0");
  PutText("fir_taps", "blank_tap.dat", "3\n0.5\n\n0.5\n");
  PutText("fir_taps", "even_count.dat", "2\n0.5\n0.5\n");
  PutText("fir_taps", "negative_count.dat", "-3\n0.5\n0.5\n0.5\n");
  PutText("fir_taps", "too_few.dat", "5\n0.5\n");
  PutText("fir_taps", "too_many.dat", "1\n0.5\n0.5\n");
  // 2^32 + 1: cut to 32 bits it would become 1 and agree with the single tap that follows.
  PutText("fir_taps", "huge_count.dat", "4294967297\n1\n");
  PutText("fir_taps", "letters.dat", "3\nabc\n-inf\nnan\n");
  PutText("fir_taps", "number_then_text.dat", "3\n0.25\n1.5abc\n0.25\n");
  PutText("fir_taps", "nan_tap.dat", "3\n0.25\nnan\n0.25\n");
  PutText("fir_taps", "spaces_around.dat", "3\n  0.25\t\n 5e-1 \r\n+.25\n");
  // The layout is a count, then for each section one line of any text and six values. The first
  // three values are the denominator, the last three the numerator.
  PutText("iir_sections", "one_section.dat", "1\nignored\n1\n0\n0\n1\n0\n0\n");
  PutText("iir_sections", "two_sections_crlf.dat",
          "2\r\n\r\n1\r\n0.5\r\n0.25\r\n1\r\n2\r\n1\r\n\r\n1\r\n-0.5\r\n0.1\r\n1\r\n0\r\n-1\r\n\r\n");
  PutText("iir_sections", "zero_sections.dat", "0\nnothing\n");
  PutText("iir_sections", "short_section.dat", "1\n\n1\n2\n3\n");
  PutText("iir_sections", "seven_values.dat", "1\n\n1\n2\n3\n4\n5\n6\n7\n");
  // Six lines where the values belong, but only four numbers.
  PutText("iir_sections", "blank_values.dat", "1\n\n \n \n1\n2\n3\n4\n");
  PutText("iir_sections", "extra_section.dat", "1\n\n1\n2\n3\n4\n5\n6\n\n1\n2\n3\n4\n5\n6\n");
  PutText("iir_sections", "stable_two.dat",
          "2\nh\n1\n-1.06\n0.365\n0.3\n0.38\n0.3\n\n1\n-1.99\n0.995\n1\n2\n1\n");
  // z^2 + 1.5 has poles of magnitude sqrt(1.5), about 1.22. The next seed, z^2 - 2z + 1, has a
  // double pole exactly at 1.
  PutText("iir_sections", "c2_1_5.dat", "1\nh\n1\n0\n1.5\n1\n0\n0\n");
  PutText("iir_sections", "on_the_circle.dat", "1\nh\n1\n-2\n1\n1\n0\n0\n");
  // The denominator 1, 0, 0 is stable, so only the check for finite values can catch this one.
  PutText("iir_sections", "nan_value.dat", "1\nh\n1\n0\n0\nnan\n0\n0\n");
  // The layout is the order, that many numerator values, a 0 line, then as many denominator
  // values; some seeds add a closing 0 and one more value.
  PutText("noise_shaping_coeffs", "order3.dat", "3\n0.5\n-0.25\n0.125\n0\n0.1\n0.2\n0.3\n");
  PutText("noise_shaping_coeffs", "order2_final_zero.dat", "2\n2.0\n-1.0\n0\n0.0\n0.0\n0\n");
  PutText("noise_shaping_coeffs", "order0.dat", "0\n0\n");
  // Coefficients that are themselves zero: the separator can be told only by its position, not by
  // its value.
  PutText("noise_shaping_coeffs", "zero_forms.dat", "2\n 0\n-0\n0\n0.0\n\n");
  PutText("noise_shaping_coeffs", "three_sections.dat", "1\n1\n0\n1\n0\n1\n");
  PutText("noise_shaping_coeffs", "no_second.dat", "2\n1\n2\n");
  PutText("noise_shaping_coeffs", "crlf.dat", "1\r\n0.5\r\n0\r\n0.25\r\n");
  // The first denominator value is minus the squared pole radius: 1.007^2 = 1.014049 here, outside
  // the circle, and 0.95^2 = 0.9025 in the next seed, inside it.
  PutText("noise_shaping_coeffs", "radius_1_007.dat",
          "2\n2.0\n-1.0\n0\n-1.014049\n1.924063898\n");
  PutText("noise_shaping_coeffs", "radius_0_95.dat",
          "2\n2.0\n-1.0\n0\n-0.9025\n1.815\n0\n0.7\n");
  PutText("noise_shaping_coeffs", "empty_value.dat", "2\n2.0\n\n0\n0.0\n0.0\n");
  PutText("noise_shaping_coeffs", "text_value.dat", "1\nhalf\n0\n0.5\n");
}

// A DSDIFF file as the writer lays it out, with n samples per channel.
Bytes Dsdiff(uint32_t rate, uint64_t soundBytes, const char* cmpr = "DSD ",
             uint16_t channels = 2) {
  Bytes b;
  // Appends the low n bytes of v, highest first; DSDIFF numbers are big-endian, unlike those PutLE
  // writes.
  auto be = [&](uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
  };
  const uint64_t chnl = 2 + 4 * uint64_t(channels);
  // Each term is a 12-byte chunk header (tag and 8-byte size) plus its body, after the 4-byte "SND
  // " type. Stereo gives 4 + 16 + 22 + 32 + 20 + 14 = 108. A chunk added to PROP below must be
  // added here as well.
  const uint64_t prop = 4 + (12 + 4) + (12 + chnl) + (12 + 20) + (12 + 8) + (12 + 2);
  const uint64_t pad = soundBytes & 1;
  PutTag(b, "FRM8");
  // Counts everything after this field, the pad byte included, but not the 12 bytes of the FRM8
  // header itself.
  be(4 + 16 + 12 + prop + 12 + soundBytes + pad, 8);
  PutTag(b, "DSD ");
  PutTag(b, "FVER");
  be(4, 8);
  be(0x01050000, 4);
  PutTag(b, "PROP");
  be(prop, 8);
  PutTag(b, "SND ");
  PutTag(b, "FS  ");
  be(4, 8);
  be(rate, 4);
  PutTag(b, "CHNL");
  be(chnl, 8);
  be(channels, 2);
  static const char* ids[] = {"SLFT", "SRGT", "C   ", "LFE "};
  for (uint16_t c = 0; c < channels; ++c) PutTag(b, ids[c % 4]);
  PutTag(b, "CMPR");
  be(20, 8);
  PutTag(b, cmpr);
  // The name's length without its trailing space, which is the pad that makes the body even: 4 + 1
  // + 14 + 1 = 20.
  b.push_back(14);
  for (char c : std::string("not compressed ")) b.push_back(uint8_t(c));
  PutTag(b, "ABSS");
  be(8, 8);
  be(0, 8);
  PutTag(b, "LSCO");
  be(2, 8);
  be(0, 2);
  PutTag(b, "DSD ");
  // The size leaves out the pad byte, although the form size above includes it.
  be(soundBytes, 8);
  // 37 is odd, so the pattern repeats only after 256 bytes.
  for (uint64_t i = 0; i < soundBytes; ++i) b.push_back(uint8_t(0x69 ^ (i * 37)));
  if (pad) b.push_back(0);
  return b;
}

void DsdiffSeeds() {
  Put("dsdiff_reader", "dsd64_short.dff", Dsdiff(2822400, 64));
  Put("dsdiff_reader", "header_only.dff", Dsdiff(2822400, 0));
  Put("dsdiff_reader", "dsd16_48k.dff", Dsdiff(768000, 18));
  // 9 bytes are 3 per channel, 24 samples each; the odd total also brings in the pad byte.
  Put("dsdiff_reader", "three_channels.dff", Dsdiff(2822400, 9, "DSD ", 3));
  Put("dsdiff_reader", "mono.dff", Dsdiff(2822400, 5, "DSD ", 1));
  Put("dsdiff_reader", "dst.dff", Dsdiff(2822400, 8, "DST "));
  Bytes cut = Dsdiff(2822400, 32);
  // Takes 10 of the 32 sound bytes away while the sizes still claim them all.
  cut.resize(cut.size() - 10);
  Put("dsdiff_reader", "truncated.dff", cut);
  Bytes big = Dsdiff(2822400, 8);
  // Offset 4 is the highest byte of the 8-byte form size.
  big[4] = 0x7f;  // form size far past the file
  Put("dsdiff_reader", "form_size_huge.dff", big);
  Bytes badSize = Dsdiff(2822400, 8);
  // PROP starts at 32 (12 + 4 + 16), so its size field is 36-43 and this is the low byte. The size
  // goes from 108 to 255, putting the end at 299, while the form ends at 172.
  badSize[36 + 7] = 0xff;  // PROP size running past the form
  Put("dsdiff_reader", "prop_size_past_form.dff", badSize);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  // Must come before the seed calls: with an empty root they would write below the current
  // directory.
  root = argv[1];
  WavSeeds();
  CoefficientSeeds();
  DsdiffSeeds();
  return 0;
}
