// tolvane-cli against sources, coefficient files, output folders and
// limits that a careless or hostile user hands it: each family a table of
// cases run through the built program, each case reproducing a fault once
// found (a NaN that passed in every float kind but WAV, a FIFO that hung
// the batch, a cut AIFF converted short without a word, a float W64 read
// as integers, a missing output root told nine times, audio passed over in
// silence, parallel jobs filling a disk together, a planted link at a
// mirror level, a batch crashed by an address-space limit).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "engine/dsp/coefficient_files.h"
#include "hardening/hardening_support.h"
#include "support/job_files.h"
#include "support/wav_builder.h"

namespace tolvane {
namespace {

using hardening::FilesBelow;
using hardening::ProcessResult;
using hardening::ReadFile;
using hardening::RunProcess;
using hardening::TempDir;
using hardening::WorkFilesBelow;
namespace fs = std::filesystem;

std::string Which(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t from = 0; from <= dirs.size();) {
    std::size_t to = dirs.find(':', from);
    if (to == std::string::npos) to = dirs.size();
    const std::string candidate = dirs.substr(from, to - from) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    from = to + 1;
  }
  return {};
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class SourceFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(coeffs);
    fs::create_directories(dir / "src");
    for (const char* name : {kFirFileName, kIirFileName, kNoiseShapingFileName})
      fs::copy_file(std::string(TOLVANE_TEST_DATA_DIR) + "/coeffs/" + name, coeffs + "/" + name);
  }

  std::string Src(const std::string& name) const { return dir / ("src/" + name); }

  // A stereo 44.1 kHz tone; a NaN or an infinity at `at` in the left
  // channel when bad is not 0.
  std::string FloatWav(const std::string& name, double bad = 0.0, uint64_t at = 4410) {
    testing::WavSpec spec;
    spec.formatTag = 3;
    spec.bits = 32;
    std::vector<double> l(8820), r(8820);
    for (std::size_t i = 0; i < l.size(); ++i)
      l[i] = r[i] = 0.25 * std::sin(2 * M_PI * 997.0 * double(i) / 44100.0);
    if (bad != 0.0) l[at] = bad;
    testing::WriteFileBytes(Src(name), testing::BuildWav(spec, testing::EncodeFrames(spec, l, r)));
    return Src(name);
  }

  std::string IntWav(const std::string& name, uint64_t frames = 22050) {
    testing::WavSpec spec;
    testing::WriteSineWav(Src(name), spec, 997.0, 0.5, frames);
    return Src(name);
  }

  // ffmpeg -i from [args] to, into src/; empty when ffmpeg fails.
  std::string Ffmpeg(const std::string& from, const std::vector<std::string>& args,
                     const std::string& to) {
    std::vector<std::string> argv = {ffmpeg_, "-nostdin", "-v", "error", "-y", "-i", from};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(Src(to));
    const ProcessResult r = RunProcess(argv, dir.path());
    EXPECT_EQ(r.exitCode, 0) << to << ": " << r.err;
    return r.exitCode == 0 ? Src(to) : std::string();
  }

  // The first `bytes` bytes of a file, as a cut copy.
  std::string Cut(const std::string& from, uint64_t bytes, const std::string& to) {
    std::string data = ReadFile(from);
    data.resize(std::min<std::size_t>(data.size(), bytes));
    testing::WriteFileBytes(Src(to), std::vector<uint8_t>(data.begin(), data.end()));
    return Src(to);
  }

  std::vector<std::string> Cli(const std::string& out, const std::vector<std::string>& sources,
                               const std::vector<std::string>& options = {}) const {
    std::vector<std::string> args = {TOLVANE_CLI_PATH, "-r", "DSD64", "-c", coeffs, "-o", out, "-y"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), sources.begin(), sources.end());
    return args;
  }

  TempDir dir;
  std::string coeffs = dir / "coeffs";
  std::string ffmpeg_ = Which("ffmpeg");
};

// Every kind of source meets the same checks: a NaN or an infinity fails
// the file with its time and channel, a FIFO is refused unopened (and the
// batch ends), a header that claims more than the file holds converts what
// is there with the WAV's warning, a FLAC whose declared end is missing is
// refused, an odd chunk without its pad byte is named, and a float W64 of
// ffmpeg's (extensible float header) converts to the bytes of the same
// floats in a WAV.
TEST_F(SourceFaults, EveryKindMeetsTheSameSourceChecks) {
  if (ffmpeg_.empty()) GTEST_SKIP() << "ffmpeg not installed";
  const std::string nan = FloatWav("nan.wav", std::numeric_limits<double>::quiet_NaN());
  const std::string inf = FloatWav("inf.wav", std::numeric_limits<double>::infinity());
  const std::string tone = FloatWav("tone.wav");
  const std::string s16 = IntWav("s16.wav", 44100);
  const std::string notANumber = "0.100000 秒の位置 (左チャンネル) に数でない値があります";
  const std::string infinite = "0.100000 秒の位置 (左チャンネル) に無限大の値があります";
  const std::string shortWarning = "ヘッダーのデータサイズ (176400 バイト) はファイルより大きいため、あるだけ (";

  for (const char* fifo : {"fifo.flac", "fifo.mp3", "fifo.ogg", "fifo.aiff", "fifo.wav"})
    ASSERT_EQ(mkfifo(Src(fifo).c_str(), 0644), 0);

  // An odd LIST chunk written without its pad byte, before the data.
  testing::WavSpec padSpec;
  padSpec.chunksBeforeData = {{"LIST", std::vector<uint8_t>(5, 'x')}};
  std::vector<uint8_t> padless =
      testing::BuildWav(padSpec, testing::EncodeFrames(padSpec, std::vector<double>(100, 0.1),
                                                       std::vector<double>(100, 0.1)));
  for (std::size_t i = 12; i + 8 < padless.size(); ++i)
    if (std::equal(padless.begin() + long(i), padless.begin() + long(i) + 4, "LIST")) {
      padless.erase(padless.begin() + long(i + 8 + 5));  // the pad byte
      break;
    }
  testing::WriteFileBytes(Src("padless.wav"), padless);

  // A FLAC whose STREAMINFO claims 2^36 - 1 frames.
  const std::string flac = Ffmpeg(s16, {}, "tone.flac");
  std::string lying = ReadFile(flac);
  ASSERT_EQ(lying.substr(0, 4), "fLaC");
  lying[8 + 13] = char(lying[8 + 13] | 0x0F);
  for (int i = 14; i < 18; ++i) lying[std::size_t(8 + i)] = char(0xFF);
  testing::WriteFileBytes(Src("lying.flac"), std::vector<uint8_t>(lying.begin(), lying.end()));

  // A FLAC whose title is not UTF-8 (the artist is).
  const std::string tagged =
      Ffmpeg(s16, {"-metadata", "title=QQQQ", "-metadata", "artist=Someone"}, "tagged.flac");
  std::string badTag = ReadFile(tagged);
  const std::size_t title = badTag.find("QQQQ");
  ASSERT_NE(title, std::string::npos);
  badTag.replace(title, 2, "\xff\xfe");
  testing::WriteFileBytes(Src("badtag.flac"), std::vector<uint8_t>(badTag.begin(), badTag.end()));

  struct Case {
    std::string what;
    std::string source;
    int exitCode;
    std::string told;  // a part of stderr
  };
  const std::vector<Case> cases = {
      {"tag text not UTF-8", Src("badtag.flac"), 0,
       "badtag.flac: タグの文字列が UTF-8 として正しくないため書き込みませんでした (TITLE)"},
      {"NaN in CAF", Ffmpeg(nan, {"-c:a", "pcm_f32be"}, "nan.caf"), 1, notANumber},
      {"NaN in AIFC", Ffmpeg(nan, {"-c:a", "pcm_f32be", "-f", "aiff"}, "nan.aifc"), 1, notANumber},
      {"NaN in W64", Ffmpeg(nan, {"-c:a", "pcm_f32le", "-f", "w64"}, "nan.w64"), 1, notANumber},
      {"NaN in RF64", Ffmpeg(nan, {"-c:a", "pcm_f32le", "-rf64", "always", "-f", "wav"}, "nan.rf64"),
       1, notANumber},
      {"NaN in WAV", nan, 1, notANumber},
      {"infinity in CAF", Ffmpeg(inf, {"-c:a", "pcm_f64be"}, "inf.caf"), 1, infinite},
      {"FIFO as FLAC", Src("fifo.flac"), 1, "fifo.flacは変換できる音声ファイルではありません — 通常のファイルではありません"},
      {"FIFO as MP3", Src("fifo.mp3"), 1, "fifo.mp3は変換できる音声ファイルではありません — 通常のファイルではありません"},
      {"FIFO as Ogg", Src("fifo.ogg"), 1, "通常のファイルではありません"},
      {"FIFO as AIFF", Src("fifo.aiff"), 1, "通常のファイルではありません"},
      {"FIFO as WAV", Src("fifo.wav"), 1, "通常のファイルではありません"},
      {"cut AIFF", Cut(Ffmpeg(s16, {"-c:a", "pcm_s16be"}, "s16.aiff"), 88227, "cut.aiff"), 0,
       shortWarning},
      {"cut AIFC", Cut(Ffmpeg(s16, {"-c:a", "pcm_s16be", "-f", "aiff"}, "s16.aifc"), 88227, "cut.aifc"),
       0, shortWarning},
      {"cut W64", Cut(Ffmpeg(s16, {"-c:a", "pcm_s16le", "-f", "w64"}, "s16.w64"), 88227, "cut.w64"), 0,
       shortWarning},
      {"cut RF64",
       Cut(Ffmpeg(s16, {"-c:a", "pcm_s16le", "-rf64", "always", "-f", "wav"}, "s16.rf64"), 88227,
           "cut.rf64"),
       0, shortWarning},
      {"cut WAV", Cut(s16, 88227, "cut.wav"), 0, shortWarning},
      {"cut FLAC", Cut(flac, ReadFile(flac).size() / 2, "cut.flac"), 1,
       "ヘッダーの長さ (44100フレーム) まで音声データがありません"},
      {"lying FLAC length", Src("lying.flac"), 1,
       "ヘッダーの長さ (68719476735フレーム) まで音声データがありません"},
      {"odd chunk without its pad byte", Src("padless.wav"), 1,
       "'LIST' チャンク (奇数サイズ) の後に埋め草バイトがありません"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.source.empty());
    const std::string out = dir / ("out-" + fs::path(c.source).filename().string());
    hardening::Process cli;
    ASSERT_TRUE(cli.Start(Cli(out, {c.source}), dir.path()));
    const ProcessResult r = cli.Wait(30);  // a FIFO once hung here for ever
    EXPECT_EQ(r.signal, 0) << "did not end by itself";
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_TRUE(Contains(r.err, c.told)) << r.err;
    EXPECT_EQ(WorkFilesBelow(out), std::vector<std::string>{});
    const std::string output = out + "/" + fs::path(c.source).stem().string() + "_DSD64.dff";
    EXPECT_EQ(fs::exists(output), c.exitCode == 0);
    // Nothing of a NaN reaches an output; no loop reset is ever reported.
    EXPECT_FALSE(Contains(r.err, "リセット")) << r.err;
  }

  // The float W64: the same bytes as the WAV holding the same floats.
  const std::string w64 = Ffmpeg(tone, {"-c:a", "pcm_f32le", "-f", "w64"}, "float.w64");
  const ProcessResult wavRun = RunProcess(Cli(dir / "ref", {tone}), dir.path());
  const ProcessResult w64Run = RunProcess(Cli(dir / "w64", {w64}), dir.path());
  ASSERT_EQ(wavRun.exitCode, 0) << wavRun.err;
  ASSERT_EQ(w64Run.exitCode, 0) << w64Run.err;
  const std::string reference = ReadFile(dir / "ref/tone_DSD64.dff");
  const std::string fromW64 = ReadFile(dir / "w64/float_DSD64.dff");
  ASSERT_FALSE(reference.empty());
  // The sound data (after the header and before any tag) is the same.
  EXPECT_EQ(fromW64.size(), reference.size());
  EXPECT_TRUE(fromW64 == reference) << "the float W64 converts to other bytes than its WAV";
}

// Coefficient files that are no regular files, or that count more than the
// stages can hold: refused before any job, with the reason, never waited on.
TEST_F(SourceFaults, CoefficientFilesThatAreNoFilesOrTooLargeAreRefusedBeforeAnyJob) {
  const std::string source = IntWav("song.wav");
  struct Case {
    std::string what;
    std::string file;
    std::string content;  // empty: a FIFO
    std::string told;
  };
  const std::vector<Case> cases = {
      {"FIFO as FIRFilter.dat", kFirFileName, "",
       "係数ファイルを開けません: " + coeffs + "/FIRFilter.dat (通常のファイルではありません)"},
      {"FIFO as NoiseShapingCoeff.dat", kNoiseShapingFileName, "",
       "係数ファイルを開けません: " + coeffs + "/NoiseShapingCoeff.dat (通常のファイルではありません)"},
      {"a 4,000,001-tap FIR", kFirFileName, "4000001\n0.5\n0.25\n",
       "係数ファイルの形式が正しくありません: " + coeffs +
           "/FIRFilter.dat (個数 4000001 は上限 65535 を超えています)"},
      {"a noise-shaping order of 100000", kNoiseShapingFileName, "100000\n0.5\n0\n0.1\n",
       "(個数 100000 は上限 256 を超えています)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = coeffs + "/" + c.file;
    const std::string saved = ReadFile(path);
    fs::remove(path);
    if (c.content.empty()) {
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    } else {
      std::ofstream(path, std::ios::binary) << c.content;
    }
    hardening::Process cli;
    ASSERT_TRUE(cli.Start(Cli(dir / "out", {source}), dir.path()));
    const ProcessResult r = cli.Wait(30);
    EXPECT_EQ(r.signal, 0) << "did not end by itself";
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, c.told)) << r.err;
    EXPECT_EQ(FilesBelow(dir / "out"), std::vector<std::string>{});
    fs::remove(path);
    std::ofstream(path, std::ios::binary) << saved;
  }
}

// The output root and the folders found: a root that cannot be made or is
// no folder is told once before any job; audio of kinds not decoded in a
// named folder is listed as skipped with its reason and counted (exit 0);
// a link planted at a mirror level is refused, nothing written through it.
TEST_F(SourceFaults, OutputRootAndFoldersAreJudgedOnceAndAloud) {
  for (const char* name : {"lib/A/01.wav", "lib/A/02.wav", "lib/A/03.wav"}) {
    fs::create_directories(fs::path(dir / name).parent_path());
    testing::WavSpec spec;
    testing::WriteSineWav(dir / name, spec, 997.0, 0.5, 4410);
  }
  for (const char* name : {"lib/A/04.tak", "lib/A/05.MPC", "lib/A/06.ac3"})
    std::ofstream(dir / name, std::ios::binary) << "audio of a kind not decoded";
  std::ofstream(dir / "lib/A/notes.txt") << "not audio";
  std::ofstream(dir / "a-file") << "a file, not a folder";
  fs::create_directories(dir / "planted");
  fs::create_directories(dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere", dir / "planted/A");

  struct Case {
    std::string what;
    std::string root;
    int exitCode;
    std::vector<std::string> told;  // parts of stderr
    std::string countLine;          // the last line of stdout; empty: none
  };
  const std::string lib = dir / "lib/A";
  const std::vector<Case> cases = {
      {"missing parent", "/missing/parent/out", 1,
       {"DSDIFFファイル書き込み失敗: /missing/parent/outを作成できませんでした\n  親フォルダがありません\n"},
       ""},
      {"a file as the root", dir / "a-file", 1, {dir / "a-fileを作成できませんでした\n  フォルダではありません"}, ""},
      {"undecoded audio in the folder", dir / "out", 0,
       {"tolvane-cli: スキップ: " + lib + "/04.tak: この種類の音声ファイル (.tak) は変換できません",
        "tolvane-cli: スキップ: " + lib + "/05.MPC: この種類の音声ファイル (.mpc) は変換できません",
        "tolvane-cli: スキップ: " + lib + "/06.ac3: この種類の音声ファイル (.ac3) は変換できません"},
       "3件の処理を実行しました（3件スキップ）"},
      {"a link at the mirror level", dir / "planted", 1,
       {"tolvane-cli: 失敗: " + lib + "/01.wav: " + dir / "planted/A" +
        "を作成できませんでした — フォルダへのシンボリックリンクです (出力はリンク先には書きません)"},
       "0件の処理を実行しました（3件スキップ、3件失敗）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProcessResult r = RunProcess(Cli(c.root, {lib}), dir.path());
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    for (const std::string& part : c.told) EXPECT_TRUE(Contains(r.err, part)) << part << "\n" << r.err;
    if (c.countLine.empty()) {
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(Contains(r.err, "件の処理を実行しました")) << r.err;
      // Told once, before any job.
      EXPECT_FALSE(Contains(r.err, "DSD変換中")) << r.err;
      std::size_t count = 0;
      for (std::size_t at = r.err.find("を作成できませんでした"); at != std::string::npos;
           at = r.err.find("を作成できませんでした", at + 1))
        ++count;
      EXPECT_EQ(count, 1u) << r.err;
    } else {
      EXPECT_TRUE(Contains(r.err, c.countLine + "\n")) << r.err;
    }
    EXPECT_FALSE(Contains(r.err, "notes.txt")) << "a file of no audio kind is no concern";
  }
  EXPECT_EQ(FilesBelow(dir / "elsewhere"), std::vector<std::string>{});
  EXPECT_EQ(FilesBelow(dir / "out/A"),
            (std::vector<std::string>{"01_DSD64.dff", "02_DSD64.dff", "03_DSD64.dff"}));
  EXPECT_FALSE(fs::exists("/missing/parent"));
}

// Eight jobs at once on a folder that holds every output but not eight
// jobs' work files at once: the jobs share one free-space account, wait for
// each other, and every file converts.
TEST_F(SourceFaults, ParallelJobsShareTheFreeSpace) {
  std::vector<std::string> sources;
  for (int i = 0; i < 8; ++i) sources.push_back(IntWav("s" + std::to_string(i) + ".wav", 3 * 44100));
  // 3 s at DSD64: a job holds about 5 MiB at its peak, its output 2.1 MiB.
  const std::string out = dir / "small";
  hardening::TinyTmpfs tmpfs(out, 24u << 20);
  if (!tmpfs.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (" << tmpfs.error() << ")";
  const ProcessResult r = RunProcess(Cli(out, sources, {"-j", "8"}), dir.path());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(r.err, "8件の処理を実行しました\n")) << r.err;
  EXPECT_EQ(FilesBelow(out).size(), 8u);
  EXPECT_EQ(WorkFilesBelow(out), std::vector<std::string>{});
}

// Four jobs at once under an address-space limit: no crash, no run-time
// abort, no work file left; every file converts (fewer at once when they do
// not fit side by side) to the bytes of a run without the limit.
TEST_F(SourceFaults, AnAddressSpaceLimitIsMetNotCrashedInto) {
#if TOLVANE_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve more address space than any such limit";
#endif
  std::vector<std::string> sources;
  for (int i = 1; i <= 4; ++i) sources.push_back(IntWav("a" + std::to_string(i) + ".wav", 3 * 44100));
  const ProcessResult free = RunProcess(Cli(dir / "free", sources, {"-j", "4"}), dir.path());
  ASSERT_EQ(free.exitCode, 0) << free.err;
  for (rlim_t kib : {rlim_t(400000), rlim_t(250000)}) {
    SCOPED_TRACE(kib);
    const std::string out = dir / ("limited" + std::to_string(kib));
    const ProcessResult r = RunProcess(Cli(out, sources, {"-j", "4"}), dir.path(), {}, [kib] {
      rlimit limit{kib * 1024, kib * 1024};
      setrlimit(RLIMIT_AS, &limit);
    });
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(Contains(r.err, "libgomp")) << r.err;
    EXPECT_EQ(WorkFilesBelow(out), std::vector<std::string>{});
    for (int i = 1; i <= 4; ++i) {
      const std::string name = "/a" + std::to_string(i) + "_DSD64.dff";
      EXPECT_TRUE(ReadFile(out + name) == ReadFile(dir / "free" + name)) << name;
    }
  }
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// The output folder moved away and a link put in its place while a job
// runs: the job's work files are removed from the folder they were made in
// (the moved one), and none is left anywhere.
TEST_F(SourceFaults, WorkFilesAreRemovedWhereTheyWereMadeWhenTheFolderMoves) {
  const std::string source = IntWav("long.wav", 20 * 44100);
  const std::string out = dir / "out", moved = dir / "moved", elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  hardening::Process cli;
  ASSERT_TRUE(cli.Start(Cli(out, {source}), dir.path()));
  while (cli.Running() && WorkFilesBelow(out).empty())
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  ASSERT_FALSE(WorkFilesBelow(out).empty()) << "the job ended before its folder could be moved";
  fs::rename(out, moved);
  fs::create_directory_symlink(elsewhere, out);
  const ProcessResult r = cli.Wait(120);
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(WorkFilesBelow(moved), std::vector<std::string>{}) << r.err;
  EXPECT_EQ(WorkFilesBelow(elsewhere), std::vector<std::string>{}) << r.err;
}

}  // namespace
}  // namespace tolvane
