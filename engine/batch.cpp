/*
 * Turns given paths into an ordered list of files without repeats, and converts one row of a list
 * at a time. SourceCollector::Add sends folders to a recursive search sorted by name and takes
 * other paths as files. Batch::ConvertRow claims the row's output path in a set guarded by a
 * mutex, runs the job, sweeps up leftover work files and gives the claim back on failure.
 */
#include "engine/batch.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "engine/job_context.h"
#include "engine/texts.h"
#include "engine/source_input.h"
#include "engine/wav_input.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

}  // namespace

void SourceCollector::Add(const std::string& given) {
  std::string path = given;
  if (form_ == Paths::kAbsolute) {
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(given), ec);
    if (ec) p = fs::path(given);
    path = p.lexically_normal().string();
  }
  // A path that does not exist or cannot be examined counts as no folder, so it is collected as a
  // file, not dropped.
  std::error_code ec;
  if (!path.empty() && fs::is_directory(path, ec)) {
    AddFolder(path);
  } else {
    AddFile(path);
  }
}

void SourceCollector::AddFile(const std::string& path) {
  if (seenFiles_.insert(path).second) files_.push_back(path);
}

void SourceCollector::AddFolder(const std::string& folder) {
  std::error_code ec;
  // Resolves links, so a link back to a parent folder is found in the set and ends the recursion.
  const std::string canonical = fs::canonical(folder, ec).string();
  if (ec || !seenFolders_.insert(canonical).second) return;

  std::vector<std::string> names;
  fs::directory_iterator it(folder, ec);
  const fs::directory_iterator end;
  for (; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // A folder that cannot be read to its end adds what it gave.
  std::sort(names.begin(), names.end());

  const std::string prefix = folder.back() == '/' ? folder : folder + "/";
  for (const std::string& name : names) {
    const std::string path = prefix + name;
    std::error_code kindError;
    if (fs::is_directory(path, kindError)) {
      AddFolder(path);
    } else if (IsSourceFileName(name)) {
      AddFile(path);
    }
  }
}

RowResult Batch::ConvertRow(JobContext& ctx, int row) {
  RowResult result;
  const std::string path = ctx.CellText(row, kColumnPath);
  const std::string output =
      WorkFilePath(ctx, path, OutputSuffix(DsdMultiple(ctx.Rate()), ctx.Format()));
  const std::string key = fs::path(output).lexically_normal().string();
  {
    // The lock covers the claim and not the conversion, so calls on other threads wait only for
    // the set.
    std::lock_guard lock(outputsMutex_);
    if (!outputs_.insert(key).second) {
      result.status = InStep(Failure(StatusCode::kOutputTaken, output, path), Step::kCheck);
      return result;
    }
  }
  ConversionJob job(kept_, stages_);
  result.status = job.Run(ctx, path, row, &result.report);
  // The job removes its files on every way out; one it could not remove
  // gets a second try here.
  for (const std::string& made : job.WorkFilesMade()) {
    std::error_code ec;
    // symlink_status does not follow links, so a link standing at a work file's name is left
    // alone.
    if (made != output && fs::is_regular_file(fs::symlink_status(made, ec)))
      fs::remove(made, ec);
  }
  if (result.status) {
    result.outputPath = output;
  } else {
    std::lock_guard lock(outputsMutex_);
    outputs_.erase(key);
  }
  return result;
}

std::string DoneCountText(int converted) {
  char count[16];
  std::snprintf(count, sizeof count, "%d", converted);
  return count + std::string(text::kDoneSuffix);
}

}  // namespace tolvane
