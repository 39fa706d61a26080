#include "engine/work_files.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <system_error>

#include "engine/job_context.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOverwriteQuestion = "は既に存在します。上書きしますか？";
constexpr const char* kOverwriteCaption = "上書き確認";
constexpr const char* kOpenFailure = "に書き込めませんでした";
constexpr const char* kOpenFailureCaption = "DSDIFFファイル書き込み失敗";

// Paths of files that existed before a job and that the user chose to keep
// when asked about overwriting them. Such a file is the user's, not ours:
// no clean-up may remove it, neither the job's nor the batch worker's second
// one. Process-wide because the batch worker deletes after the job has
// returned; guarded because the two channel threads open files too.
std::mutex keptMutex;
std::set<std::string> keptFiles;

std::string KeptKey(const std::string& fullPath) {
  return fs::path(fullPath).lexically_normal().string();
}

void MarkKept(const std::string& fullPath) {
  std::lock_guard lock(keptMutex);
  keptFiles.insert(KeptKey(fullPath));
}

void UnmarkKept(const std::string& fullPath) {
  std::lock_guard lock(keptMutex);
  keptFiles.erase(KeptKey(fullPath));
}

bool IsKept(const std::string& fullPath) {
  std::lock_guard lock(keptMutex);
  return keptFiles.count(KeptKey(fullPath)) != 0;
}

// The stream buffers of open work files. glibc ignores the size given to
// setvbuf when it is to allocate the buffer itself (it takes the block size
// of the file system, 4 KiB here), so the buffer is ours and lives until
// CloseWorkFile.
std::mutex bufferMutex;
std::map<std::FILE*, std::unique_ptr<char[]>> streamBuffers;

void GiveBuffer(std::FILE* stream) {
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kStreamBufferBytes]);
  if (buffer != nullptr) {
    try {
      std::lock_guard lock(bufferMutex);
      // The slot exists before the stream uses the buffer, so running out
      // of memory here cannot free a buffer the stream still holds. An
      // entry left by a stream closed with plain fclose at the same address
      // is replaced, which frees that buffer safely.
      std::unique_ptr<char[]>& slot = streamBuffers[stream];
      if (std::setvbuf(stream, buffer.get(), _IOFBF, kStreamBufferBytes) == 0) {
        slot = std::move(buffer);
        return;
      }
      streamBuffers.erase(stream);
    } catch (...) {
    }
  }
  std::setvbuf(stream, nullptr, _IOFBF, kStreamBufferBytes);
}

struct SourceParts {
  std::string folder;  // with its trailing '/', e.g. "/Music/Jazz/"
  std::string base;    // file name without its extension
};

SourceParts SplitSource(const std::string& sourcePath) {
  SourceParts parts;
  const std::size_t slash = sourcePath.rfind('/');
  std::string name;
  if (slash == std::string::npos) {
    name = sourcePath;
  } else {
    parts.folder = sourcePath.substr(0, slash + 1);
    name = sourcePath.substr(slash + 1);
  }
  // The extension starts at the last dot of the file name.
  const std::size_t dot = name.rfind('.');
  parts.base = dot == std::string::npos ? name : name.substr(0, dot);
  return parts;
}

// "/" followed by the name of the folder that holds the source; empty for a
// source directly in "/" (or given without any folder).
std::string ParentText(const std::string& folder) {
  if (folder.empty()) return {};
  const std::string trimmed = folder.substr(0, folder.size() - 1);
  const std::size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return {};
  return trimmed.substr(slash);
}

// Empty only when the working directory cannot be read (it was removed):
// then there is no sound place to put the files.
std::optional<std::string> TargetFolderOf(JobContext& ctx,
                                          const SourceParts& parts) {
  std::string outputFolder = ctx.OutputFolder();
  if (!outputFolder.empty()) return outputFolder;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd.string() + ParentText(parts.folder);
}

bool EntryExists(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  return !ec && fs::exists(st);
}

}  // namespace

std::string OutputSuffix(uint32_t dsdMultiple) {
  return "_DSD" + std::to_string(dsdMultiple) + ".dff";
}

std::string TargetFolder(JobContext& ctx, const std::string& sourcePath) {
  return TargetFolderOf(ctx, SplitSource(sourcePath)).value_or(std::string());
}

std::string WorkFilePath(JobContext& ctx, const std::string& sourcePath,
                         const std::string& suffix) {
  const SourceParts parts = SplitSource(sourcePath);
  const std::optional<std::string> target = TargetFolderOf(ctx, parts);
  if (!target) return {};
  return *target + "/" + parts.base + suffix;
}

bool OpenWorkFile(JobContext& ctx, const std::string& sourcePath,
                  const std::string& suffix, const char* mode,
                  std::FILE** file) {
  *file = nullptr;
  const SourceParts parts = SplitSource(sourcePath);
  const std::optional<std::string> target = TargetFolderOf(ctx, parts);
  if (!target) {
    // No full path can be named; report the name we would have used.
    ctx.Tell(parts.base + suffix + kOpenFailure, kOpenFailureCaption);
    return false;
  }

  // Only the last level is made; a failure shows up as a failed open below.
  if (!EntryExists(*target)) {
    std::error_code ec;
    fs::create_directory(*target, ec);
  }

  const std::string fullPath = *target + "/" + parts.base + suffix;
  const std::string failureText = fullPath + kOpenFailure;
  const bool writing = std::string(mode) == "wb";

  if (writing && EntryExists(fullPath)) {
    if (!ctx.Ask(fullPath + kOverwriteQuestion, kOverwriteCaption)) {
      MarkKept(fullPath);
      return false;
    }
  }

  std::FILE* stream = std::fopen(fullPath.c_str(), mode);
  if (stream == nullptr) {
    ctx.Tell(failureText, kOpenFailureCaption);
    return false;
  }
  // The stages read and write one sample at a time; the big buffer keeps
  // the file system calls few.
  GiveBuffer(stream);

  // The file now holds (or will hold) our data, whatever it was before.
  if (writing) UnmarkKept(fullPath);
  *file = stream;
  return true;
}

bool CloseWorkFile(std::FILE* file) {
  if (file == nullptr) return false;
  std::unique_ptr<char[]> buffer;
  {
    std::lock_guard lock(bufferMutex);
    auto it = streamBuffers.find(file);
    if (it != streamBuffers.end()) {
      buffer = std::move(it->second);
      streamBuffers.erase(it);
    }
  }
  // fclose flushes through the buffer; it is released only afterwards.
  return std::fclose(file) == 0;
}

void TellWriteFailure(JobContext& ctx, const std::string& sourcePath,
                      const std::string& suffix) {
  ctx.Tell(WorkFilePath(ctx, sourcePath, suffix) + kOpenFailure,
           kOpenFailureCaption);
}

bool DeleteWorkFile(JobContext& ctx, const std::string& sourcePath,
                    const std::string& suffix) {
  const SourceParts parts = SplitSource(sourcePath);
  const std::optional<std::string> target = TargetFolderOf(ctx, parts);
  if (!target) return false;
  const std::string fullPath = *target + "/" + parts.base + suffix;
  if (IsKept(fullPath)) return false;

  std::error_code ec;
  // Work files are plain files; a folder of the same name is not ours.
  if (fs::is_directory(fs::symlink_status(fullPath, ec))) return false;
  return fs::remove(fullPath, ec) && !ec;
}

}  // namespace tolvane
