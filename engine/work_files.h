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
#include <string>

namespace tolvane {

class JobContext;

inline constexpr const char* kLeftChannelSuffix = "_tmpL0";
inline constexpr const char* kRightChannelSuffix = "_tmpR0";
inline constexpr const char* kLeftOneBitSuffix = "_tmpLDSD";
inline constexpr const char* kRightOneBitSuffix = "_tmpRDSD";
inline constexpr std::size_t kStreamBufferBytes = 524288;  // 512 KiB

// "_DSD64.dff" for 64.
std::string OutputSuffix(uint32_t dsdMultiple);

// The target folder for a source (nothing is created).
std::string TargetFolder(JobContext& ctx, const std::string& sourcePath);

// Target folder + "/" + base name + suffix.
std::string WorkFilePath(JobContext& ctx, const std::string& sourcePath,
                         const std::string& suffix);

// Opens a work or output file with mode "wb" or "rb", creating the last
// level of the target folder when missing. For "wb" of an existing file the
// user is asked before it is overwritten; a failed open is reported through
// ctx.Tell. On success *file is open with a 512 KiB buffer owned by this
// unit; close it with CloseWorkFile, which releases the buffer. A file the
// user declines to overwrite is remembered as kept (see DeleteWorkFile)
// until a later "wb" open of it succeeds.
bool OpenWorkFile(JobContext& ctx, const std::string& sourcePath,
                  const std::string& suffix, const char* mode, std::FILE** file);

// Closes a stream from OpenWorkFile and releases its buffer. True when
// fclose succeeded.
bool CloseWorkFile(std::FILE* file);

// Tells the user that the work or output file for suffix could not be
// written: the open-failure text of that file and its caption.
void TellWriteFailure(JobContext& ctx, const std::string& sourcePath,
                      const std::string& suffix);

// Deletes a work file. A file the user chose to keep when asked about
// overwriting it is never deleted. Returns whether a file was removed.
bool DeleteWorkFile(JobContext& ctx, const std::string& sourcePath,
                    const std::string& suffix);

}  // namespace tolvane
