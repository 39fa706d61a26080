// Work-file naming, the guarded opens and the deletes.
#include "engine/work_files.h"

#include <gtest/gtest.h>
#include <stdio_ext.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/fake_context.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeContext;

constexpr const char* kAsk = "は既に存在します。上書きしますか？";
constexpr const char* kAskCaption = "上書き確認";
constexpr const char* kFail = "に書き込めませんでした";
constexpr const char* kFolderFail = "を作成できませんでした";
constexpr const char* kFailCaption = "DSDIFFファイル書き込み失敗";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteText(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Runs every test inside a fresh temporary folder that is also the working
// directory, so the cwd rule lands there too.
class WorkFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tolvane-wf-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    savedCwd_ = fs::current_path();
    fs::current_path(tmp_);
  }
  void TearDown() override {
    fs::current_path(savedCwd_);
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  fs::path tmp_;
  fs::path savedCwd_;
  FakeContext ctx_;
  KeptFiles kept_;
};

struct PathCase {
  const char* label;
  std::string source;
  std::string outputFolder;  // "<tmp>" is replaced by the temp folder
  std::string suffix;
  std::string expected;      // "<cwd>" / "<tmp>" replaced
};

std::string Expand(std::string s, const std::string& tmp) {
  for (std::size_t at; (at = s.find("<cwd>")) != std::string::npos;) s.replace(at, 5, tmp);
  for (std::size_t at; (at = s.find("<tmp>")) != std::string::npos;) s.replace(at, 5, tmp);
  return s;
}

TEST_F(WorkFilesTest, PathRule) {
  const std::string longDir(300, 'd');
  const std::string longName(240, 'n');
  const PathCase cases[] = {
      {"nested, cwd rule", "/Music/Jazz/song.wav", "", "_tmpL0", "<cwd>/Jazz/song_tmpL0"},
      {"one level, cwd rule", "/Jazz/song.wav", "", "_tmpR0", "<cwd>/Jazz/song_tmpR0"},
      {"source in root", "/song.wav", "", "_tmpLDSD", "<cwd>/song_tmpLDSD"},
      {"output folder set", "/Music/Jazz/song.wav", "/Out", "_tmpL0", "/Out/song_tmpL0"},
      {"output folder with trailing slash", "/Music/Jazz/song.wav", "/Out/", "_DSD64.dff",
       "/Out//song_DSD64.dff"},
      {"output folder is /", "/Music/song.wav", "/", "_tmpR0", "//song_tmpR0"},
      {"dots in name: last one starts the extension", "/Music/my.song.wav", "", "_DSD2048.dff",
       "<cwd>/Music/my.song_DSD2048.dff"},
      {"dot in folder, no extension", "/a.b/noext", "", "_tmpRDSD", "<cwd>/a.b/noext_tmpRDSD"},
      {"UTF-8 names", "/音楽/ジャズ/曲.wav", "", "_tmpL0", "<cwd>/ジャズ/曲_tmpL0"},
      {"long folder and name, cwd rule", "/x/" + longDir + "/" + longName + ".wav", "", "_tmpL0",
       "<cwd>/" + longDir + "/" + longName + "_tmpL0"},
      {"long output folder", "/x/" + longName + ".wav", "<tmp>/" + longDir + "/" + longDir,
       "_tmpR0", "<tmp>/" + longDir + "/" + longDir + "/" + longName + "_tmpR0"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.label);
    ctx_.outputFolder = Expand(c.outputFolder, tmp_.string());
    const std::string expected = Expand(c.expected, tmp_.string());
    EXPECT_EQ(WorkFilePath(ctx_, c.source, c.suffix), expected);
    EXPECT_EQ(TargetFolder(ctx_, c.source), expected.substr(0, expected.rfind('/')));
  }
  EXPECT_GT(Expand(cases[10].expected, tmp_.string()).size(), 511u);
}

TEST_F(WorkFilesTest, OutputSuffixNamesTheMultiple) {
  EXPECT_EQ(OutputSuffix(16), "_DSD16.dff");
  EXPECT_EQ(OutputSuffix(64), "_DSD64.dff");
  EXPECT_EQ(OutputSuffix(2048), "_DSD2048.dff");
}

TEST_F(WorkFilesTest, WriteOpenCreatesLastFolderLevelAndBuffersTheStream) {
  std::FILE* f = nullptr;
  const Status written = OpenWorkFile(ctx_, kept_, "/Music/Jazz/song.wav", "_tmpL0", "wb", &f);
  ASSERT_TRUE(written) << written;
  ASSERT_NE(f, nullptr);
  std::fputc(1, f);
  EXPECT_EQ(__fbufsize(f), kStreamBufferBytes);
  CloseWorkFile(f);
  EXPECT_TRUE(fs::is_regular_file(tmp_ / "Jazz" / "song_tmpL0"));
  EXPECT_TRUE(ctx_.questions.empty());
  EXPECT_TRUE(ctx_.tells.empty());

  // A read open of the same file asks nothing although it exists.
  ASSERT_TRUE(OpenWorkFile(ctx_, kept_, "/Music/Jazz/song.wav", "_tmpL0", "rb", &f));
  EXPECT_EQ(std::fgetc(f), 1);
  EXPECT_EQ(__fbufsize(f), kStreamBufferBytes);
  CloseWorkFile(f);
  EXPECT_TRUE(ctx_.questions.empty());
  EXPECT_TRUE(ctx_.tells.empty());
}

// What an open reports, case by case: the status (code, the file or folder
// it names, a reason for a real failure) and the message a driver shows.
TEST_F(WorkFilesTest, OpenQuestionsAndFailures) {
  enum Names { kNone, kTheFile, kTheFolder };
  struct Case {
    const char* label;
    const char* mode;
    enum { kNothing, kFile, kFolder } existing;
    bool answer;
    bool missingParent;  // output folder whose parent does not exist
    StatusCode code;
    Names names;
    bool asked;
  };
  const Case cases[] = {
      {"new file", "wb", Case::kNothing, true, false, StatusCode::kOk, kNone, false},
      {"existing file, Yes", "wb", Case::kFile, true, false, StatusCode::kOk, kNone, true},
      {"existing file, No", "wb", Case::kFile, false, false, StatusCode::kDeclined, kTheFile, true},
      {"folder of that name, Yes", "wb", Case::kFolder, true, false, StatusCode::kOpenFailed,
       kTheFile, true},
      {"read of a missing file", "rb", Case::kNothing, true, false, StatusCode::kOpenFailed,
       kTheFile, false},
      {"read of an existing file", "rb", Case::kFile, true, false, StatusCode::kOk, kNone, false},
      {"parent of output folder missing, write", "wb", Case::kNothing, true, true,
       StatusCode::kFolderNotCreated, kTheFolder, false},
      {"parent of output folder missing, read", "rb", Case::kNothing, true, true,
       StatusCode::kFolderNotCreated, kTheFolder, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeContext ctx;
    KeptFiles kept;
    const fs::path out = c.missingParent ? tmp_ / ("gone" + std::to_string(n)) / "out"
                                         : tmp_ / ("out" + std::to_string(n));
    ++n;
    ctx.outputFolder = out.string();
    ctx.defaultAnswer = c.answer;
    const std::string full = out.string() + "/song_tmpL0";
    if (c.existing != Case::kNothing) fs::create_directory(out);
    if (c.existing == Case::kFile) WriteText(full, "OLD");
    if (c.existing == Case::kFolder) fs::create_directory(full);

    std::FILE* f = reinterpret_cast<std::FILE*>(&n);  // must be reset
    const Status s = OpenWorkFile(ctx, kept, "/Music/Jazz/song.wav", "_tmpL0", c.mode, &f);
    EXPECT_EQ(s.code, c.code) << s;
    if (s) {
      ASSERT_NE(f, nullptr);
      CloseWorkFile(f);
    } else {
      EXPECT_EQ(f, nullptr);
    }
    const std::string named = c.names == kTheFile ? full : c.names == kTheFolder ? out.string() : "";
    EXPECT_EQ(s.path, named);
    ASSERT_EQ(ctx.questions.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(ctx.questions[0].text, full + kAsk);
      EXPECT_EQ(ctx.questions[0].caption, kAskCaption);
    }
    EXPECT_EQ(kept.Contains(full), c.code == StatusCode::kDeclined);
    const UserMessage m = MessageFor(s);
    if (c.code == StatusCode::kOpenFailed || c.code == StatusCode::kFolderNotCreated) {
      // A real failure names its file (or, once, the folder) and says why.
      EXPECT_EQ(FirstLine(m.text), named + (c.names == kTheFolder ? kFolderFail : kFail));
      EXPECT_EQ(m.caption, kFailCaption);
      EXPECT_FALSE(s.reason.empty());
      EXPECT_EQ(AfterFirstLine(m.text), s.reason);
    } else {
      // Success, or the user's own choice: nothing to show.
      EXPECT_TRUE(m.text.empty());
      EXPECT_TRUE(m.caption.empty());
    }
    if (c.existing == Case::kFile) {
      // Declined or read: untouched. Accepted for writing: truncated.
      const bool truncated = s.ok() && std::string(c.mode) == "wb";
      EXPECT_EQ(ReadAll(full), truncated ? "" : "OLD");
    }
    if (c.missingParent) {
      EXPECT_FALSE(fs::exists(out.parent_path()));
    }
    EXPECT_TRUE(ctx.tells.empty());
  }
}

TEST_F(WorkFilesTest, LongPathsAreUsedWhole) {
  const std::string level(200, 'L');
  const fs::path parent = tmp_ / level / level;
  fs::create_directories(parent);
  const fs::path out = parent / level;  // last level: made by the open
  ctx_.outputFolder = out.string();
  const std::string base(200, 'b');
  const std::string source = "/src/" + base + ".wav";
  const std::string full = out.string() + "/" + base + "_tmpL0";
  ASSERT_GT(full.size(), 511u);

  std::FILE* f = nullptr;
  ASSERT_TRUE(OpenWorkFile(ctx_, kept_, source, "_tmpL0", "wb", &f));
  CloseWorkFile(f);
  EXPECT_TRUE(fs::is_regular_file(full));

  ctx_.defaultAnswer = false;
  Status s = OpenWorkFile(ctx_, kept_, source, "_tmpL0", "wb", &f);
  EXPECT_EQ(s.code, StatusCode::kDeclined);
  EXPECT_EQ(s.path, full);
  ASSERT_EQ(ctx_.questions.size(), 1u);
  EXPECT_EQ(ctx_.questions[0].text, full + kAsk);

  s = OpenWorkFile(ctx_, kept_, source, "_tmpR0", "rb", &f);
  EXPECT_EQ(s.code, StatusCode::kOpenFailed);
  EXPECT_EQ(FirstLine(MessageFor(s).text), out.string() + "/" + base + "_tmpR0" + kFail);
}

// A failed write names the file of that suffix, with the reason of errno in
// the words a user reads for a full disk and a file-size limit.
TEST_F(WorkFilesTest, WriteFailureNamesTheFileAndTheReason) {
  ctx_.outputFolder = (tmp_ / "out").string();
  const std::string full = ctx_.outputFolder + "/song_tmpLDSD";
  struct Case {
    int error;
    std::string reason;
  };
  for (const Case& c : {Case{ENOSPC, "ディスクの空き容量が足りません"},
                        Case{EFBIG, "ファイルサイズの上限を超えました"}}) {
    SCOPED_TRACE(c.error);
    const Status s = WriteFailure(ctx_, "/Music/song.wav", "_tmpLDSD", c.error);
    EXPECT_EQ(s.code, StatusCode::kWriteFailed);
    EXPECT_EQ(s.path, full);
    EXPECT_EQ(s.reason, c.reason);
    const UserMessage m = MessageFor(s);
    EXPECT_EQ(m.text, full + kFail + "\n" + c.reason);
    EXPECT_EQ(m.caption, kFailCaption);
  }
  // Any other error keeps the system's wording; no error, no reason line.
  EXPECT_FALSE(WriteFailure(ctx_, "/Music/song.wav", "_tmpLDSD", EIO).reason.empty());
  const Status none = WriteFailure(ctx_, "/Music/song.wav", "_tmpLDSD", 0);
  EXPECT_EQ(MessageFor(none).text, full + kFail);
}

TEST_F(WorkFilesTest, DeleteRemovesOnlyOurPlainFiles) {
  ctx_.outputFolder = (tmp_ / "out").string();
  fs::create_directory(tmp_ / "out");
  const std::string src = "/Music/song.wav";

  EXPECT_FALSE(DeleteWorkFile(ctx_, kept_, src, "_tmpL0")) << "missing file";

  WriteText(tmp_ / "out" / "song_tmpL0", "x");
  EXPECT_TRUE(DeleteWorkFile(ctx_, kept_, src, "_tmpL0"));
  EXPECT_FALSE(fs::exists(tmp_ / "out" / "song_tmpL0"));

  fs::create_directory(tmp_ / "out" / "song_tmpR0");
  EXPECT_FALSE(DeleteWorkFile(ctx_, kept_, src, "_tmpR0")) << "a folder is not a work file";
  EXPECT_TRUE(fs::is_directory(tmp_ / "out" / "song_tmpR0"));

  // The delete never creates the target folder.
  ctx_.outputFolder = (tmp_ / "never").string();
  EXPECT_FALSE(DeleteWorkFile(ctx_, kept_, src, "_tmpL0"));
  EXPECT_FALSE(fs::exists(tmp_ / "never"));
  EXPECT_TRUE(ctx_.questions.empty());
  EXPECT_TRUE(ctx_.tells.empty());
}

TEST_F(WorkFilesTest, FileTheUserKeptIsNotDeletedUntilOverwriteIsAccepted) {
  ctx_.outputFolder = (tmp_ / "out").string();
  fs::create_directory(tmp_ / "out");
  const std::string src = "/Music/song.wav";
  const fs::path kept = tmp_ / "out" / "song_tmpLDSD";
  WriteText(kept, "MINE");

  std::FILE* f = nullptr;
  ctx_.answers = {false};
  EXPECT_EQ(OpenWorkFile(ctx_, kept_, src, "_tmpLDSD", "wb", &f).code, StatusCode::kDeclined);
  EXPECT_TRUE(kept_.Contains(kept.string()));
  EXPECT_FALSE(DeleteWorkFile(ctx_, kept_, src, "_tmpLDSD"));
  EXPECT_FALSE(DeleteWorkFile(ctx_, kept_, src, "_tmpLDSD")) << "a second clean-up neither";
  EXPECT_EQ(ReadAll(kept), "MINE");

  // Declined again: still kept. A read open changes nothing either.
  ctx_.answers = {false};
  EXPECT_EQ(OpenWorkFile(ctx_, kept_, src, "_tmpLDSD", "wb", &f).code, StatusCode::kDeclined);
  ASSERT_TRUE(OpenWorkFile(ctx_, kept_, src, "_tmpLDSD", "rb", &f));
  CloseWorkFile(f);
  EXPECT_FALSE(DeleteWorkFile(ctx_, kept_, src, "_tmpLDSD"));
  EXPECT_EQ(ReadAll(kept), "MINE");

  // Other names in the same folder are not affected.
  WriteText(tmp_ / "out" / "song_tmpRDSD", "x");
  EXPECT_TRUE(DeleteWorkFile(ctx_, kept_, src, "_tmpRDSD"));

  // The user now accepts the overwrite: the file is ours and may go.
  ctx_.answers = {true};
  ASSERT_TRUE(OpenWorkFile(ctx_, kept_, src, "_tmpLDSD", "wb", &f));
  CloseWorkFile(f);
  EXPECT_FALSE(kept_.Contains(kept.string()));
  EXPECT_TRUE(DeleteWorkFile(ctx_, kept_, src, "_tmpLDSD"));
  EXPECT_FALSE(fs::exists(kept));
}

// The set compares paths in their normal form: the same file named with a
// doubled slash or a "." level is the same kept file.
TEST(KeptFiles, SamePathInAnotherSpellingIsTheSameFile) {
  KeptFiles kept;
  kept.Mark("/out//song_tmpL0");
  EXPECT_TRUE(kept.Contains("/out/song_tmpL0"));
  EXPECT_TRUE(kept.Contains("/out/./song_tmpL0"));
  EXPECT_FALSE(kept.Contains("/out/song_tmpR0"));
  kept.Unmark("/out/song_tmpL0");
  EXPECT_FALSE(kept.Contains("/out//song_tmpL0"));
}

}  // namespace
}  // namespace tolvane
