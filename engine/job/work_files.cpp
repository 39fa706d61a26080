#include "engine/job/work_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <cstring>
#include <random>
#include <set>
#include <system_error>

#include "engine/job/job_context.h"
#include "engine/common/texts.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

std::string KeptKeyOf(const std::string& fullPath) {
  return fs::path(fullPath).lexically_normal().string();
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
std::optional<std::string> TargetFolderOf(const std::string& outputFolder,
                                          const SourceParts& parts) {
  if (!outputFolder.empty()) return outputFolder;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd.string() + ParentText(parts.folder);
}

// The process's file creation mask once a program has read it at its
// start; -1 until then.
std::atomic<int> creationMask{-1};

// The mask as the kernel reports it (Linux 4.7 on), which reads it without
// setting it; -1 where /proc does not tell.
int CreationMaskFromProc() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return -1;
  char line[256];
  int mask = -1;
  while (mask < 0 && std::fgets(line, sizeof line, status) != nullptr) {
    unsigned value = 0;
    if (std::sscanf(line, "Umask: %o", &value) == 1) mask = int(value & 0777);
  }
  std::fclose(status);
  return mask;
}

constexpr int kRandomLength = 6;
constexpr char kRandomAlphabet[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string RandomPart() {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  std::uniform_int_distribution<int> pick(0, int(sizeof kRandomAlphabet) - 2);
  std::string part(kRandomLength, 'x');
  for (char& c : part) c = kRandomAlphabet[pick(generator)];
  return part;
}

// kOwnFileMark followed by six letters or digits.
bool IsOwnTail(const std::string& text) {
  const std::size_t markLength = std::strlen(kOwnFileMark);
  if (text.size() != markLength + kRandomLength || text.compare(0, markLength, kOwnFileMark) != 0)
    return false;
  for (std::size_t i = markLength; i < text.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

std::size_t OwnTailLength() { return std::strlen(kOwnFileMark) + kRandomLength; }

// The part of a documented name that an own file's name keeps: all of it,
// unless the name and its tail would pass the file system's limit on a
// name; then its end (the suffix stays recognisable), cut at the start of a
// UTF-8 character.
std::string OwnFileStem(const std::string& name) {
  constexpr std::size_t kNameMax = 255;
  const std::size_t room = kNameMax - 1 - OwnTailLength();
  if (name.size() <= room) return name;
  std::size_t from = name.size() - room;
  while (from < name.size() && (static_cast<unsigned char>(name[from]) & 0xC0) == 0x80) ++from;
  return name.substr(from);
}

// Whether a name in the target folder is one of the program's own files
// for this base name: a documented name (or its end, see OwnFileStem), a
// dot and the program's mark with its random part. A name without the mark
// is a user's, whatever else it looks like (song_DSD64.dff.backup).
bool IsOwnFileName(const std::string& name, const std::string& base) {
  if (name.size() < 1 + OwnTailLength()) return false;
  const std::size_t dot = name.size() - OwnTailLength() - 1;
  if (name[dot] != '.' || !IsOwnTail(name.substr(dot + 1))) return false;
  const std::string stem = name.substr(0, dot);
  auto matches = [&](const std::string& suffix) { return stem == OwnFileStem(base + suffix); };
  for (const char* s : kWorkFileSuffixes)
    if (matches(s)) return true;
  // An output being written: _DSD<multiple>.dff or .dsf.
  for (uint32_t multiple = 16; multiple <= 2048; multiple *= 2)
    for (OutputFormat format : {OutputFormat::kDsdiff, OutputFormat::kDsf})
      if (matches(OutputSuffix(multiple, format))) return true;
  return false;
}

bool EntryExists(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  return !ec && fs::exists(st);
}

}  // namespace

void ReadFileCreationMask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  creationMask = int(mask & 0777);
}

std::string OutputSuffix(uint32_t dsdMultiple, OutputFormat format) {
  return "_DSD" + std::to_string(dsdMultiple) +
         (format == OutputFormat::kDsf ? ".dsf" : ".dff");
}

std::string TargetFolder(const std::string& outputFolder, const std::string& sourcePath) {
  return TargetFolderOf(outputFolder, SplitSource(sourcePath)).value_or(std::string());
}

std::string WorkFilePath(const std::string& outputFolder, const std::string& sourcePath,
                         const std::string& suffix) {
  const SourceParts parts = SplitSource(sourcePath);
  const std::optional<std::string> target = TargetFolderOf(outputFolder, parts);
  if (!target) return {};
  return *target + "/" + parts.base + suffix;
}

Status EnsureTargetFolder(const std::string& outputFolder, const std::string& sourcePath) {
  const std::optional<std::string> target =
      TargetFolderOf(outputFolder, SplitSource(sourcePath));
  if (!target)
    return Failure(StatusCode::kFolderNotCreated, ".", ErrnoReason(ENOENT));
  // Only the last level is made. A folder that cannot be made is reported
  // as such, once, rather than as a failure to open a work file in it.
  if (EntryExists(*target)) return OkStatus();
  std::error_code ec;
  fs::create_directory(*target, ec);
  if (ec && !EntryExists(*target))
    return Failure(StatusCode::kFolderNotCreated, *target, ErrnoReason(ec.value()));
  return OkStatus();
}

Status ConfirmReplace(JobContext& ctx, KeptFiles& kept, const std::string& finalPath) {
  if (!EntryExists(finalPath)) return OkStatus();
  if (!ctx.Ask(Tr(ctx.TextLanguage(), text::kOverwriteQuestion, finalPath),
               Pick(text::kOverwriteCaption, ctx.TextLanguage()))) {
    kept.Mark(finalPath);
    return Failure(StatusCode::kDeclined, finalPath);
  }
  kept.Unmark(finalPath);
  return OkStatus();
}

int RemoveStaleWorkFiles(const std::string& folder, const std::string& base,
                         fs::file_time_type since) {
  int removed = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  const fs::directory_iterator end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!IsOwnFileName(name, base)) continue;
    const std::string path = it->path().string();
    std::error_code statError;
    if (!fs::is_regular_file(fs::symlink_status(path, statError))) continue;
    const fs::file_time_type written = fs::last_write_time(path, statError);
    if (statError || written >= since) continue;
    // A running job holds a lock on each of its files.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(path.c_str()) == 0) ++removed;
    ::close(fd);
  }
  return removed;
}

WorkFile::~WorkFile() { Remove(); }

// glibc ignores the size given to setvbuf when it is to allocate the buffer
// itself (it takes the file system's block size, 4 KiB here), so the buffer
// is the file's own. Every stream of the file is closed before the next is
// opened and before the file goes, so one buffer serves them all.
void WorkFile::GiveBuffer(std::FILE* stream) {
  if (!buffer_) buffer_.reset(new (std::nothrow) char[kStreamBufferBytes]);
  if (buffer_ && std::setvbuf(stream, buffer_.get(), _IOFBF, kStreamBufferBytes) == 0)
    return;
  std::setvbuf(stream, nullptr, _IOFBF, kStreamBufferBytes);
}

Status WorkFile::Failed(StatusCode code, int error) const {
  return Failure(code, path_, ErrnoReason(error));
}

Status WorkFile::Create(const std::string& folder, const std::string& name) {
  Remove();
  // The folder is held open, so that the file is read and removed where it
  // was made even when the folder is moved (or a link put in its place)
  // while the job runs.
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Failure(StatusCode::kOpenFailed, folder + "/" + name, ReasonFromErrno(errno));
  int fd = -1;
  std::string leaf;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    leaf = OwnFileStem(name) + "." + kOwnFileMark + RandomPart();
    fd = ::openat(dir, leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      const int error = errno;
      ::close(dir);
      return Failure(StatusCode::kOpenFailed, folder + "/" + name, ErrnoReason(error));
    }
  }
  if (fd < 0) {
    ::close(dir);
    return Failure(StatusCode::kOpenFailed, folder + "/" + name, ErrnoReason(EEXIST));
  }
  path_ = folder + "/" + leaf;
  leaf_ = leaf;
  folder_ = folder;
  dirFd_ = dir;
  lockFd_ = fd;
  flock(lockFd_, LOCK_SH);
  const int streamFd = ::dup(fd);
  std::FILE* stream = streamFd < 0 ? nullptr : ::fdopen(streamFd, "wb");
  if (stream == nullptr) {
    const int error = errno;
    if (streamFd >= 0) ::close(streamFd);
    Status failed = Failed(StatusCode::kOpenFailed, error);
    Remove();
    return failed;
  }
  // The stages read and write through the stream; the big buffer keeps the
  // file system calls few.
  GiveBuffer(stream);
  stream_ = stream;
  writing_ = true;
  return OkStatus();
}

Status WorkFile::OpenForReading() {
  if (Status s = Close(); !s) return s;
  const int fd = ::openat(dirFd_, leaf_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  std::FILE* stream = fd < 0 ? nullptr : ::fdopen(fd, "rb");
  if (stream == nullptr) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    return Failed(StatusCode::kOpenFailed, error);
  }
  GiveBuffer(stream);
  stream_ = stream;
  writing_ = false;
  return OkStatus();
}

Status WorkFile::Close() {
  if (stream_ == nullptr) return OkStatus();
  const bool writeFailed = writing_ && std::ferror(stream_) != 0;
  const int earlier = errno;
  errno = 0;
  const bool closed = std::fclose(stream_) == 0;
  const int error = errno != 0 ? errno : earlier;
  stream_ = nullptr;
  if (writing_ && (writeFailed || !closed)) return Failed(StatusCode::kWriteFailed, error);
  return OkStatus();
}

Status WorkFile::CommitAs(const std::string& finalPath) {
  if (stream_ != nullptr) {
    if (std::fflush(stream_) != 0) return Failed(StatusCode::kWriteFailed, errno);
    if (::fsync(fileno(stream_)) != 0) return Failed(StatusCode::kWriteFailed, errno);
  }
  // Made private while it was a work file; as a result it gets the mode
  // any new file of the user's gets. Where the mask is not known it stays
  // private rather than be opened wider than the user asks.
  int mask = creationMask.load();
  if (mask < 0) mask = CreationMaskFromProc();
  if (lockFd_ >= 0 && mask >= 0) ::fchmod(lockFd_, 0666 & ~mode_t(mask));
  if (Status s = Close(); !s) return s;
  // A final name in the file's own folder is given in that folder, the
  // one the file was made in, not whatever the folder's path names now.
  const fs::path finalFolder = fs::path(finalPath).parent_path();
  const bool sameFolder = finalFolder.lexically_normal() == fs::path(folder_).lexically_normal();
  const int renamed =
      sameFolder ? ::renameat(dirFd_, leaf_.c_str(), dirFd_, fs::path(finalPath).filename().c_str())
                 : ::renameat(dirFd_, leaf_.c_str(), AT_FDCWD, finalPath.c_str());
  if (renamed != 0) return Failure(StatusCode::kWriteFailed, finalPath, ErrnoReason(errno));
  // The new name reaches the disk too.
  if (sameFolder) {
    ::fsync(dirFd_);
  } else {
    const std::string folder = finalFolder.string();
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  Forget();
  return OkStatus();
}

// The file is no longer the job's: its names and its lock go.
void WorkFile::Forget() {
  path_.clear();
  leaf_.clear();
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
  if (dirFd_ >= 0) ::close(dirFd_);
  dirFd_ = -1;
}

void WorkFile::Remove() {
  if (stream_ != nullptr) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (!path_.empty()) ::unlinkat(dirFd_, leaf_.c_str(), 0);
  Forget();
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
