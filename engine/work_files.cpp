#include "engine/work_files.h"

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <system_error>

#include "engine/job_context.h"
#include "engine/texts.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

std::string KeptKeyOf(const std::string& fullPath) {
  return fs::path(fullPath).lexically_normal().string();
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

Status OpenWorkFile(JobContext& ctx, KeptFiles& kept,
                    const std::string& sourcePath, const std::string& suffix,
                    const char* mode, std::FILE** file) {
  *file = nullptr;
  const SourceParts parts = SplitSource(sourcePath);
  const std::optional<std::string> target = TargetFolderOf(ctx, parts);
  if (!target) {
    // No full path can be named; report the name we would have used.
    return Failure(StatusCode::kOpenFailed, parts.base + suffix,
                   ReasonFromErrno(ENOENT));
  }

  // Only the last level is made. A folder that cannot be made is reported
  // as such, once, rather than as a failure to open a work file in it.
  if (!EntryExists(*target)) {
    std::error_code ec;
    fs::create_directory(*target, ec);
    if (ec && !EntryExists(*target))
      return Failure(StatusCode::kFolderNotCreated, *target,
                     ReasonFromErrno(ec.value()));
  }

  const std::string fullPath = *target + "/" + parts.base + suffix;
  const bool writing = std::string(mode) == "wb";

  if (writing && EntryExists(fullPath)) {
    if (!ctx.Ask(fullPath + text::kOverwriteQuestion, text::kOverwriteCaption)) {
      kept.Mark(fullPath);
      return Failure(StatusCode::kDeclined, fullPath);
    }
  }

  std::FILE* stream = std::fopen(fullPath.c_str(), mode);
  if (stream == nullptr)
    return Failure(StatusCode::kOpenFailed, fullPath, ReasonFromErrno(errno));
  // The stages read and write through the stream; the big buffer keeps the
  // file system calls few.
  GiveBuffer(stream);

  // The file now holds (or will hold) our data, whatever it was before.
  if (writing) kept.Unmark(fullPath);
  *file = stream;
  return OkStatus();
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

Status WriteFailure(JobContext& ctx, const std::string& sourcePath,
                    const std::string& suffix, int error) {
  return Failure(StatusCode::kWriteFailed,
                 WorkFilePath(ctx, sourcePath, suffix), ReasonFromErrno(error));
}

bool DeleteWorkFile(JobContext& ctx, const KeptFiles& kept,
                    const std::string& sourcePath, const std::string& suffix) {
  const SourceParts parts = SplitSource(sourcePath);
  const std::optional<std::string> target = TargetFolderOf(ctx, parts);
  if (!target) return false;
  const std::string fullPath = *target + "/" + parts.base + suffix;
  if (kept.Contains(fullPath)) return false;

  std::error_code ec;
  // Work files are plain files; a folder of the same name is not ours.
  if (fs::is_directory(fs::symlink_status(fullPath, ec))) return false;
  return fs::remove(fullPath, ec) && !ec;
}

void KeptFiles::Mark(const std::string& path) {
  std::lock_guard lock(mutex_);
  paths_.insert(Key(path));
}

void KeptFiles::Unmark(const std::string& path) {
  std::lock_guard lock(mutex_);
  paths_.erase(Key(path));
}

bool KeptFiles::Contains(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return paths_.count(Key(path)) != 0;
}

std::string KeptFiles::Key(const std::string& path) { return KeptKeyOf(path); }

}  // namespace tolvane
