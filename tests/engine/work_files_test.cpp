// Work-file naming, the job's own files (made new under a name of their
// own, locked while held, committed by a rename), the overwrite question
// for an existing output, and the removal of what killed runs left.
#include "engine/job/work_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_context.h"
#include "support/job_files.h"
#include "support/temp_dir_test.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeContext;
using testing::HasRandomTail;
using testing::NamesIn;
using testing::ReadText;
using testing::WriteText;

constexpr const char* kAsk = "は既に存在します。上書きしますか？";
constexpr const char* kAskCaption = "上書き確認";
constexpr const char* kFail = "に書き込めませんでした";
constexpr const char* kFolderFail = "を作成できませんでした";
constexpr const char* kFailCaption = "DSDIFFファイル書き込み失敗";

// Whether another open of path can take the exclusive lock a running job's
// lock keeps from it.
bool Lockable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return locked;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

mode_t CurrentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Runs every test inside a fresh temporary folder that is also the working
// directory, so the cwd rule lands there too.
class WorkFilesTest : public testing::InTempDirTest {
 protected:
  WorkFilesTest() : InTempDirTest("tolvane-wf") {}

  const fs::path tmp_ = temp_.path();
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
    EXPECT_EQ(WorkFilePath(ctx_.outputFolder, c.source, c.suffix), expected);
    EXPECT_EQ(TargetFolder(ctx_.outputFolder, c.source), expected.substr(0, expected.rfind('/')));
  }
  EXPECT_GT(Expand(cases[10].expected, tmp_.string()).size(), 511u);
}

TEST_F(WorkFilesTest, OutputSuffixNamesTheMultipleAndTheKind) {
  EXPECT_EQ(OutputSuffix(16), "_DSD16.dff");
  EXPECT_EQ(OutputSuffix(64), "_DSD64.dff");
  EXPECT_EQ(OutputSuffix(2048), "_DSD2048.dff");
  EXPECT_EQ(OutputSuffix(64, OutputFormat::kDsdiff), "_DSD64.dff");
  EXPECT_EQ(OutputSuffix(128, OutputFormat::kDsf), "_DSD128.dsf");
}

// Only the last level of the target folder is made; a folder that cannot be
// made is named once, with the reason, and nothing is created above it.
TEST_F(WorkFilesTest, TargetFolderIsMadeOneLevelDeep) {
  struct Case {
    const char* label;
    std::string outputFolder;  // relative to the temp folder; empty: cwd rule
    bool ok;
    std::string made;  // the folder that must exist afterwards
  };
  fs::create_directory(tmp_ / "there");
  WriteText(tmp_ / "afile", "x");
  const Case cases[] = {
      {"cwd rule, last level made", "", true, "Jazz"},
      {"output folder exists", "there", true, "there"},
      {"output folder, last level made", "there/new", true, "there/new"},
      {"parent missing", "gone/out", false, ""},
      {"parent is a file", "afile/out", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeContext ctx;
    ctx.outputFolder = c.outputFolder.empty() ? "" : (tmp_ / c.outputFolder).string();
    const Status s = EnsureTargetFolder(ctx.outputFolder, "/Music/Jazz/song.wav");
    EXPECT_EQ(s.ok(), c.ok) << s;
    if (c.ok) {
      EXPECT_TRUE(fs::is_directory(tmp_ / c.made));
      continue;
    }
    EXPECT_EQ(s.code, StatusCode::kFolderNotCreated);
    EXPECT_EQ(s.path, ctx.outputFolder);
    EXPECT_FALSE(s.reason.empty());
    const UserMessage m = MessageFor(s);
    EXPECT_EQ(m.text, ctx.outputFolder + kFolderFail + "\n" + s.reason);
    EXPECT_EQ(m.caption, kFailCaption);
    EXPECT_TRUE(ctx.questions.empty());
  }
  EXPECT_FALSE(fs::exists(tmp_ / "gone"));
}

// A job's file: the documented name, a dot and six random characters, a
// new private file with the big stream buffer, locked while held; read back
// from its start; removed by Remove or by the destructor.
TEST_F(WorkFilesTest, FileIsNewPrivateLockedAndGoesWithItsOwner) {
  std::string path;
  {
    WorkFile f;
    EXPECT_FALSE(f.made());
    const Status made = f.Create(tmp_.string(), "song_tmpL0");
    ASSERT_TRUE(made) << made;
    ASSERT_TRUE(f.made());
    path = f.path();
    EXPECT_EQ(fs::path(path).parent_path(), tmp_);
    EXPECT_TRUE(HasRandomTail(fs::path(path).filename().string(), "song_tmpL0")) << path;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(ModeOf(path), mode_t(0600));
    ASSERT_NE(f.stream(), nullptr);
    std::fputs("written", f.stream());
    EXPECT_EQ(__fbufsize(f.stream()), kStreamBufferBytes);
    EXPECT_FALSE(Lockable(path)) << "a held file must look held to another run";

    ASSERT_TRUE(f.OpenForReading());
    EXPECT_EQ(__fbufsize(f.stream()), kStreamBufferBytes);
    char back[8] = {};
    EXPECT_EQ(std::fread(back, 1, 7, f.stream()), 7u);
    EXPECT_STREQ(back, "written");
    EXPECT_FALSE(Lockable(path));
    ASSERT_TRUE(f.Close());
    EXPECT_EQ(f.stream(), nullptr);
    EXPECT_TRUE(fs::exists(path)) << "closed, not removed";
    EXPECT_FALSE(Lockable(path)) << "closing the stream keeps the lock";
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "the destructor removes it";

  WorkFile g;
  ASSERT_TRUE(g.Create(tmp_.string(), "song_tmpR0"));
  const std::string second = g.path();
  g.Remove();
  EXPECT_FALSE(g.made());
  EXPECT_FALSE(fs::exists(fs::symlink_status(second)));
  EXPECT_TRUE(NamesIn(tmp_).empty());
}

// Every file of a job and of two jobs side by side is a name of its own:
// nothing is shared with another holder, nothing existing is reused.
TEST_F(WorkFilesTest, EveryFileHasANameOfItsOwn) {
  WriteText(tmp_ / "song_tmpL0", "OLD");
  std::vector<WorkFile> files(64);
  std::set<std::string> paths;
  for (WorkFile& f : files) {
    ASSERT_TRUE(f.Create(tmp_.string(), "song_tmpL0"));
    paths.insert(f.path());
  }
  EXPECT_EQ(paths.size(), files.size());
  EXPECT_EQ(ReadText(tmp_ / "song_tmpL0"), "OLD");
  EXPECT_FALSE(paths.count((tmp_ / "song_tmpL0").string()));
  files.clear();
  EXPECT_EQ(NamesIn(tmp_), std::set<std::string>{"song_tmpL0"});
}

// A link planted under a work-file name, pointing at a file elsewhere or at
// nothing: the job's files are made beside it, the link is never followed,
// its target is never written and nothing appears where a dangling link
// points; the link itself stays.
TEST_F(WorkFilesTest, PlantedLinksAreNeverFollowed) {
  fs::create_directory(tmp_ / "elsewhere");
  const fs::path target = tmp_ / "elsewhere" / "file";
  WriteText(target, "SOMEONE ELSE'S");
  const fs::path nowhere = tmp_ / "elsewhere" / "nothing-here";
  fs::create_directory(tmp_ / "out");
  fs::create_symlink(target, tmp_ / "out" / "song_tmpL0");
  fs::create_symlink(nowhere, tmp_ / "out" / "song_tmpR0");
  fs::create_symlink(target, tmp_ / "out" / "song_DSD64.dff.tolvane~aaaaaa");
  {
    WorkFile left, right, output;
    ASSERT_TRUE(left.Create((tmp_ / "out").string(), "song_tmpL0"));
    ASSERT_TRUE(right.Create((tmp_ / "out").string(), "song_tmpR0"));
    ASSERT_TRUE(output.Create((tmp_ / "out").string(), "song_DSD64.dff"));
    for (WorkFile* f : {&left, &right, &output}) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(f->path()))) << f->path();
      std::fputs("OURS", f->stream());
      ASSERT_TRUE(f->Close());
    }
  }
  EXPECT_EQ(ReadText(target), "SOMEONE ELSE'S");
  EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
  EXPECT_EQ(NamesIn(tmp_ / "elsewhere"), std::set<std::string>{"file"});
  EXPECT_EQ(NamesIn(tmp_ / "out"),
            (std::set<std::string>{"song_tmpL0", "song_tmpR0", "song_DSD64.dff.tolvane~aaaaaa"}));
  EXPECT_TRUE(fs::is_symlink(tmp_ / "out" / "song_tmpL0"));
  EXPECT_TRUE(fs::is_symlink(tmp_ / "out" / "song_tmpR0"));
}

// A file that cannot be made names the documented path (folder and name),
// says why, and leaves nothing.
TEST_F(WorkFilesTest, FileThatCannotBeMadeIsNamedWithTheReason) {
  const std::string missing = (tmp_ / "gone").string();
  WorkFile f;
  const Status s = f.Create(missing, "song_tmpLDSD");
  EXPECT_EQ(s.code, StatusCode::kOpenFailed) << s;
  EXPECT_EQ(s.path, missing + "/song_tmpLDSD");
  EXPECT_FALSE(s.reason.empty());
  EXPECT_EQ(MessageFor(s).text, missing + "/song_tmpLDSD" + kFail + "\n" + s.reason);
  EXPECT_EQ(MessageFor(s).caption, kFailCaption);
  EXPECT_FALSE(f.made());
  EXPECT_EQ(f.stream(), nullptr);
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(WorkFilesTest, LongPathsAreUsedWhole) {
  const std::string level(200, 'L');
  const fs::path out = tmp_ / level / level / level;
  ctx_.outputFolder = out.string();
  fs::create_directories(out.parent_path());
  const std::string base(200, 'b');
  const std::string source = "/src/" + base + ".wav";
  ASSERT_TRUE(EnsureTargetFolder(ctx_.outputFolder, source));
  EXPECT_TRUE(fs::is_directory(out));
  WorkFile f;
  ASSERT_TRUE(f.Create(TargetFolder(ctx_.outputFolder, source), base + "_tmpL0"));
  EXPECT_GT(f.path().size(), 600u);
  EXPECT_EQ(testing::DocumentedPart(f.path()), WorkFilePath(ctx_.outputFolder, source, "_tmpL0"));
  EXPECT_TRUE(fs::is_regular_file(f.path()));
}

// A write that fails on the way (here: past a file-size limit, EFBIG) is
// the file's failure when it is closed, in the words a user reads; the file
// stays until its owner removes it.
TEST_F(WorkFilesTest, FailedWriteIsTheFilesFailureWithTheReason) {
  WorkFile f;
  ASSERT_TRUE(f.Create(tmp_.string(), "song_tmpLDSD"));
  const std::string data(256 * 1024, 'x');
  Status s;
  {
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    const sighandler_t handler = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved;
    limit.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    // The data leaves the 512 KiB buffer only at the close.
    std::fwrite(data.data(), 1, data.size(), f.stream());
    s = f.Close();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, handler);
  }
  EXPECT_EQ(s.code, StatusCode::kWriteFailed) << s;
  EXPECT_EQ(s.path, f.path());
  EXPECT_EQ(s.reason, "ファイルサイズの上限を超えました");
  EXPECT_EQ(MessageFor(s).text, f.path() + kFail + "\nファイルサイズの上限を超えました");
  EXPECT_EQ(MessageFor(s).caption, kFailCaption);
  EXPECT_TRUE(fs::exists(f.path()));
  EXPECT_EQ(fs::file_size(f.path()), 64u * 1024);
}

TEST(ReasonFromErrno, UsersWordsForAFullDiskAndASizeLimit) {
  EXPECT_EQ(ReasonFromErrno(ENOSPC), "ディスクの空き容量が足りません");
  EXPECT_EQ(ReasonFromErrno(EDQUOT), "ディスクの空き容量が足りません");
  EXPECT_EQ(ReasonFromErrno(EFBIG), "ファイルサイズの上限を超えました");
  EXPECT_EQ(ReasonFromErrno(ENOMEM), "メモリが足りません");
  EXPECT_EQ(ReasonFromErrno(0), "");
  // Any other error keeps the system's wording.
  EXPECT_FALSE(ReasonFromErrno(EIO).empty());
  EXPECT_NE(ReasonFromErrno(EIO), ReasonFromErrno(EACCES));
}

// The output is renamed over the final name once complete: the older file
// there is replaced whole, the temporary name is gone, the file gets the
// mode a new file of the user's gets, and it is no longer the job's to
// remove.
TEST_F(WorkFilesTest, CommitReplacesTheFinalNameWhole) {
  const fs::path final = tmp_ / "song_DSD64.dff";
  WriteText(final, "OLD OUTPUT, LONGER THAN THE NEW ONE");
  std::string temporary;
  {
    WorkFile out;
    ASSERT_TRUE(out.Create(tmp_.string(), "song_DSD64.dff"));
    temporary = out.path();
    EXPECT_TRUE(HasRandomTail(fs::path(temporary).filename().string(), "song_DSD64.dff"));
    std::fputs("NEW", out.stream());
    EXPECT_EQ(ReadText(final), "OLD OUTPUT, LONGER THAN THE NEW ONE") << "untouched until done";
    const Status s = out.CommitAs(final.string());
    ASSERT_TRUE(s) << s;
    EXPECT_FALSE(out.made());
    EXPECT_EQ(out.stream(), nullptr);
  }
  EXPECT_EQ(ReadText(final), "NEW");
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
  EXPECT_EQ(ModeOf(final.string()), mode_t(0666 & ~CurrentUmask()));
  EXPECT_TRUE(Lockable(final.string()));
  EXPECT_EQ(NamesIn(tmp_), std::set<std::string>{"song_DSD64.dff"});
}

// The committed output follows the creation mask of the process, whether
// the program read it at its start or the kernel is asked at the commit
// (a program that never read it); a mask changed after the start-up read
// does not count.
TEST_F(WorkFilesTest, CommittedModeFollowsTheCreationMask) {
  const mode_t original = CurrentUmask();
  auto commit = [&](const char* name) {
    WorkFile out;
    EXPECT_TRUE(out.Create(tmp_.string(), name));
    EXPECT_EQ(ModeOf(out.path()), mode_t(0600)) << "private while the job has it";
    EXPECT_TRUE(out.CommitAs((tmp_ / name).string()));
    return ModeOf((tmp_ / name).string());
  };
  ::umask(027);
  EXPECT_EQ(commit("asked.dff"), mode_t(0640)) << "asked of the kernel";
  ::umask(002);
  EXPECT_EQ(commit("asked2.dff"), mode_t(0664)) << "asked again at each commit";
  ReadFileCreationMask();
  ::umask(077);
  EXPECT_EQ(commit("read.dff"), mode_t(0664)) << "the mask read at the start";
  ::umask(original);
  ReadFileCreationMask();  // the other tests of this process expect it
}

// A final name that cannot be taken (a folder holds it): the commit fails
// naming it, and the owner still removes the temporary file.
TEST_F(WorkFilesTest, CommitThatCannotRenameIsAFailureAndLeavesNothing) {
  const fs::path final = tmp_ / "song_DSD64.dff";
  fs::create_directory(final);
  WriteText(final / "inside", "x");
  {
    WorkFile out;
    ASSERT_TRUE(out.Create(tmp_.string(), "song_DSD64.dff"));
    std::fputs("NEW", out.stream());
    const Status s = out.CommitAs(final.string());
    EXPECT_EQ(s.code, StatusCode::kWriteFailed) << s;
    EXPECT_EQ(s.path, final.string());
    EXPECT_FALSE(s.reason.empty());
  }
  EXPECT_EQ(NamesIn(tmp_), std::set<std::string>{"song_DSD64.dff"});
  EXPECT_TRUE(fs::is_directory(final));
  EXPECT_EQ(ReadText(final / "inside"), "x");
}

// The question before an existing output is replaced, case by case.
TEST_F(WorkFilesTest, ReplacingAnExistingOutputIsAsked) {
  struct Case {
    const char* label;
    enum { kNothing, kFile, kFolder, kDanglingLink } existing;
    bool answer;
    StatusCode code;
    bool asked;
  };
  const Case cases[] = {
      {"nothing there", Case::kNothing, true, StatusCode::kOk, false},
      {"file, Yes", Case::kFile, true, StatusCode::kOk, true},
      {"file, No", Case::kFile, false, StatusCode::kDeclined, true},
      {"folder of that name, Yes", Case::kFolder, true, StatusCode::kOk, true},
      {"dangling link, No", Case::kDanglingLink, false, StatusCode::kDeclined, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeContext ctx;
    KeptFiles kept;
    ctx.defaultAnswer = c.answer;
    const std::string final = (tmp_ / ("out" + std::to_string(n++) + "_DSD64.dff")).string();
    if (c.existing == Case::kFile) WriteText(final, "OLD");
    if (c.existing == Case::kFolder) fs::create_directory(final);
    if (c.existing == Case::kDanglingLink) fs::create_symlink(tmp_ / "nowhere", final);
    const Status s = ConfirmReplace(ctx, kept, final);
    EXPECT_EQ(s.code, c.code) << s;
    ASSERT_EQ(ctx.questions.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(ctx.questions[0].text, final + kAsk);
      EXPECT_EQ(ctx.questions[0].caption, kAskCaption);
    }
    EXPECT_EQ(kept.Contains(final), c.code == StatusCode::kDeclined);
    if (!s.ok()) {
      EXPECT_EQ(s.path, final);
      EXPECT_TRUE(s.silent());
      EXPECT_TRUE(MessageFor(s).text.empty());
    }
    // Asking changes nothing on the disk.
    if (c.existing == Case::kFile) {
      EXPECT_EQ(ReadText(final), "OLD");
    }
    if (c.existing == Case::kNothing) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(final)));
    }
    EXPECT_TRUE(ctx.tells.empty());
  }
}

TEST_F(WorkFilesTest, KeptOutputIsTheUsersUntilTheAnswerIsYes) {
  const std::string final = (tmp_ / "song_DSD64.dff").string();
  WriteText(final, "MINE");
  ctx_.answers = {false, false, true};
  EXPECT_EQ(ConfirmReplace(ctx_, kept_, final).code, StatusCode::kDeclined);
  EXPECT_TRUE(kept_.Contains(final));
  EXPECT_EQ(ConfirmReplace(ctx_, kept_, final).code, StatusCode::kDeclined);
  EXPECT_TRUE(kept_.Contains(final));
  EXPECT_TRUE(ConfirmReplace(ctx_, kept_, final));
  EXPECT_FALSE(kept_.Contains(final));
  EXPECT_EQ(ctx_.questions.size(), 3u);
  EXPECT_EQ(ReadText(final), "MINE");
}

// What a killed run left is removed by the next one: files with a
// documented name and the program's marked tail, older than this process,
// that no running job holds. Everything else stays: a user's files whatever
// they look like (real backup names among them), newer files (another
// run's), held ones, links and folders of such names.
TEST_F(WorkFilesTest, StaleFilesOfKilledRunsAreRemovedAndNothingElse) {
  const fs::path dir = tmp_ / "out";
  fs::create_directory(dir);
  fs::create_directory(tmp_ / "elsewhere");
  const fs::path linkTarget = tmp_ / "elsewhere" / "target";
  WriteText(linkTarget, "NOT OURS");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Case {
    const char* name;
    bool removed;
  };
  const Case files[] = {
      {"song_tmpL0.tolvane~abc123", true},
      {"song_tmpR0.tolvane~ABCdef", true},
      {"song_tmpLDSD.tolvane~a1b2c3", true},
      {"song_tmpRDSD.tolvane~zzzzzz", true},
      {"song_DSD64.dff.tolvane~Qx81bT", true},
      {"song_DSD2048.dsf.tolvane~000000", true},
      // A user's files: backups and copies with names like the old leftovers.
      {"song_DSD64.dff.backup", false},
      {"song_DSD64.dsf.orig01", false},
      {"song_DSD64.dff.Qx81bT", false},
      {"song_tmpL0.abc123", false},
      {"song_tmpRDSD.zzzzzz", false},
      {"song_DSD64.dff.tolvane-abc123", false},  // another mark
      {"song_DSD64.dff.tolvane~", false},        // the mark alone
      {"song_DSD64.dff.xtolvane~abc123", false},
      {"song_tmpL0", false},                     // the documented name itself
      {"song_DSD64.dff", false},                 // a finished output
      {"song_tmpL0.tolvane~abc12", false},       // five characters
      {"song_tmpL0.tolvane~abc1234", false},     // seven
      {"song_tmpL0.tolvane~abc-12", false},      // not a letter or digit
      {"song_tmpL1.tolvane~abc123", false},      // no documented suffix
      {"song_DSDx.dff.tolvane~abc123", false},   // no multiple
      {"song_DSD64.wav.tolvane~abc123", false},
      {"song2_tmpL0.tolvane~abc123", false},     // another base name
      {"other_tmpL0.tolvane~abc123", false},
      {"so_tmpL0.tolvane~abc123", false},
  };
  for (const Case& c : files) {
    WriteText(dir / c.name, "x");
    fs::last_write_time(dir / c.name, old);
  }
  // Newer than the batch that asks: another run's, even unlocked.
  const auto batchStart = fs::file_time_type::clock::now();
  WriteText(dir / "song_tmpR0.tolvane~newer1", "x");
  fs::last_write_time(dir / "song_tmpR0.tolvane~newer1", batchStart);
  // Old, but held by a running job.
  WriteText(dir / "song_tmpLDSD.tolvane~held01", "x");
  fs::last_write_time(dir / "song_tmpLDSD.tolvane~held01", old);
  const int held = ::open((dir / "song_tmpLDSD.tolvane~held01").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_SH), 0);
  // A link and a folder under such names.
  fs::create_symlink(linkTarget, dir / "song_tmpL0.tolvane~link01");
  fs::create_directory(dir / "song_tmpR0.tolvane~fold01");

  const int removed = RemoveStaleWorkFiles(dir.string(), "song", batchStart);
  ::close(held);

  int expected = 0;
  for (const Case& c : files) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(dir / c.name), !c.removed);
    expected += c.removed;
  }
  EXPECT_EQ(removed, expected);
  EXPECT_TRUE(fs::exists(dir / "song_tmpR0.tolvane~newer1"));
  EXPECT_TRUE(fs::exists(dir / "song_tmpLDSD.tolvane~held01"));
  EXPECT_TRUE(fs::is_symlink(dir / "song_tmpL0.tolvane~link01"));
  EXPECT_EQ(ReadText(linkTarget), "NOT OURS");
  EXPECT_TRUE(fs::is_directory(dir / "song_tmpR0.tolvane~fold01"));
  // A missing folder is nothing to remove.
  EXPECT_EQ(RemoveStaleWorkFiles((tmp_ / "missing").string(), "song", batchStart), 0);
}

// The set compares paths in their normal form: the same file named with a
// doubled slash or a "." level is the same kept file.
TEST(KeptFiles, SamePathInAnotherSpellingIsTheSameFile) {
  KeptFiles kept;
  kept.Mark("/out//song_DSD64.dff");
  EXPECT_TRUE(kept.Contains("/out/song_DSD64.dff"));
  EXPECT_TRUE(kept.Contains("/out/./song_DSD64.dff"));
  EXPECT_FALSE(kept.Contains("/out/song_DSD16.dff"));
  kept.Unmark("/out/song_DSD64.dff");
  EXPECT_FALSE(kept.Contains("/out//song_DSD64.dff"));
}

}  // namespace
}  // namespace tolvane
