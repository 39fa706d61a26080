// Naming, opening and removing the files a conversion creates: the four
// work files and the output file, all in one target folder, named by the
// source's base name and a suffix.
//
// Target folder: the output folder when set; otherwise the working
// directory followed by the name of the folder that holds the source
// (/Music/Jazz/song.wav -> <cwd>/Jazz; a source directly in / -> <cwd>).
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "engine/status.h"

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

// Files that existed before a job and that the user chose to keep when
// asked about overwriting them. Such a file is the user's, not ours: no
// clean-up may remove it, neither the job's nor the batch's second one.
// One set per batch; the job's channel threads use it at the same time.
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

// "_DSD64.dff" for 64.
std::string OutputSuffix(uint32_t dsdMultiple);

// The target folder for a source (nothing is created); empty when the
// working directory cannot be read.
std::string TargetFolder(JobContext& ctx, const std::string& sourcePath);

// Target folder + "/" + base name + suffix; empty as TargetFolder.
std::string WorkFilePath(JobContext& ctx, const std::string& sourcePath,
                         const std::string& suffix);

// Opens a work or output file with mode "wb" or "rb", creating the last
// level of the target folder when missing. For "wb" of an existing file the
// user is asked before it is overwritten; a No gives kDeclined and marks
// the file kept until a later "wb" open of it succeeds. On success *file is
// open with a 512 KiB buffer owned by this unit; close it with
// CloseWorkFile, which releases the buffer. Failures: kFolderNotCreated
// (naming the folder), kOpenFailed (naming the file, with the reason).
Status OpenWorkFile(JobContext& ctx, KeptFiles& kept,
                    const std::string& sourcePath, const std::string& suffix,
                    const char* mode, std::FILE** file);

// Closes a stream from OpenWorkFile and releases its buffer. True when
// fclose succeeded.
bool CloseWorkFile(std::FILE* file);

// A failed write to the work or output file of this suffix, with the
// reason of errno.
Status WriteFailure(JobContext& ctx, const std::string& sourcePath,
                    const std::string& suffix, int error);

// Deletes a work file unless it is kept. Returns whether a file was
// removed.
bool DeleteWorkFile(JobContext& ctx, const KeptFiles& kept,
                    const std::string& sourcePath, const std::string& suffix);

}  // namespace tolvane
