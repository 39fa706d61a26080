// Naming, making and removing the files a conversion creates: the four
// work files and the output file, all in one target folder, named by the
// source's base name and a suffix.
//
// Target folder: the output folder when set; otherwise the working
// directory followed by the name of the folder that holds the source
// (/Music/Jazz/song.wav -> <cwd>/Jazz; a source directly in / -> <cwd>).
//
// Every file a job writes is the program's own: it is made new under a name
// no other run uses - the documented name followed by a dot, the program's
// mark and six random characters (song_tmpL0.tolvane~k3J9aZ,
// song_DSD64.dff.tolvane~Qx81bT) - with O_EXCL and
// O_NOFOLLOW and mode 0600, so a planted link or file is never followed,
// reused or asked about. The output is written under such a name too and
// renamed over the final name only once its last byte is on the disk: a
// failure or a kill at any moment leaves an older output as it was. While a
// job holds a file it holds a lock on it, so a later run can tell the
// leftover of a killed run (unlocked, older than itself, with the mark) from
// a file in use; a file without the mark is never removed, whatever its
// name (a user's song_DSD64.dff.backup).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "engine/common/settings.h"
#include "engine/common/status.h"

namespace tolvane {

class JobContext;

inline constexpr const char* kLeftChannelSuffix = "_tmpL0";
inline constexpr const char* kRightChannelSuffix = "_tmpR0";
inline constexpr const char* kLeftOneBitSuffix = "_tmpLDSD";
inline constexpr const char* kRightOneBitSuffix = "_tmpRDSD";
// The four work files of a job, in the order they are removed.
inline constexpr const char* kWorkFileSuffixes[4] = {
    kLeftChannelSuffix, kRightChannelSuffix, kLeftOneBitSuffix,
    kRightOneBitSuffix};
inline constexpr std::size_t kStreamBufferBytes = 524288;  // 512 KiB
// What marks a name as one of the program's own files, after the documented
// name and a dot; six random letters or digits follow it. No user names a
// backup like this, so clean-up never mistakes a user's file for a leftover.
inline constexpr const char* kOwnFileMark = "tolvane~";

// Existing outputs the user chose to keep when asked about overwriting
// them. Such a file is the user's: nothing of the run may remove or replace
// it. One set per batch.
class KeptFiles {
 public:
  void Mark(const std::string& path);
  void Unmark(const std::string& path);
  bool Contains(const std::string& path) const;

 private:
  static std::string Key(const std::string& path);
  mutable std::mutex mutex_;
  std::set<std::string> paths_;
};

// "_DSD64.dff" for 64 (".dsf" for DSF).
std::string OutputSuffix(uint32_t dsdMultiple,
                         OutputFormat format = OutputFormat::kDsdiff);

// The target folder for a source with this chosen output folder (may be
// empty; nothing is created); empty when the working directory cannot be
// read.
std::string TargetFolder(const std::string& outputFolder, const std::string& sourcePath);

// Target folder + "/" + base name + suffix: the documented name of a work
// file, and the final name of the output; empty as TargetFolder.
std::string WorkFilePath(const std::string& outputFolder, const std::string& sourcePath,
                         const std::string& suffix);

// Makes the last level of the target folder when it is missing (only that
// level). kFolderNotCreated names the folder that could not be made.
Status EnsureTargetFolder(const std::string& outputFolder, const std::string& sourcePath);

// Asks before an existing file at finalPath is replaced; a No marks it kept
// and gives kDeclined. Ok when there is nothing there or the answer is Yes.
Status ConfirmReplace(JobContext& ctx, KeptFiles& kept,
                      const std::string& finalPath);

// Removes what killed runs left in folder for this base name: files named
// as above (a documented name, a dot, the mark, six characters) that were
// last written before `since` (the start of the batch that asks: nothing of
// its own is that old) and that no running job holds. Returns how many went.
int RemoveStaleWorkFiles(const std::string& folder, const std::string& base,
                         std::filesystem::file_time_type since);

// Reads the process's file creation mask, whose mode an output gets when it
// is committed. Reading the mask means setting it, which is not safe once
// threads run: each program calls this in main before its first thread.
// Without it the mask is asked of the kernel at each commit.
void ReadFileCreationMask();

// One file of a job, made new and exclusive as described above. The
// destructor closes it and removes it unless it was committed.
class WorkFile {
 public:
  WorkFile() = default;
  ~WorkFile();
  WorkFile(const WorkFile&) = delete;
  WorkFile& operator=(const WorkFile&) = delete;

  // Makes <folder>/<name>.tolvane~<six random characters> and opens it for
  // writing with a 512 KiB buffer. kOpenFailed with the reason.
  Status Create(const std::string& folder, const std::string& name);
  // Opens the file again for reading from its start (closing a stream
  // still open first).
  Status OpenForReading();
  // Flushes and closes the stream; a write that failed on the way (a full
  // disk, a file-size limit) is kWriteFailed for this file. The file stays.
  Status Close();
  // Flushes to the disk (fsync) and renames the file over finalPath; the
  // file is then finalPath's and no longer removed.
  Status CommitAs(const std::string& finalPath);
  // Closes and removes the file now.
  void Remove();

  std::FILE* stream() const { return stream_; }
  const std::string& path() const { return path_; }
  bool made() const { return !path_.empty(); }

 private:
  Status Failed(StatusCode code, int error) const;
  void Forget();
  void GiveBuffer(std::FILE* stream);

  std::string path_;
  std::unique_ptr<char[]> buffer_;  // the stream's, outlives every stream
  std::FILE* stream_ = nullptr;
  bool writing_ = false;
  int lockFd_ = -1;  // holds the lock while the job has the file
  int dirFd_ = -1;   // the folder it was made in, wherever that goes
  std::string leaf_;    // its name in that folder
  std::string folder_;  // that folder's path as given
};

}  // namespace tolvane
