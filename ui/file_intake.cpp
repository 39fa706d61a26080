#include "ui/file_intake.h"

#include <QString>

#include <cctype>
#include <filesystem>
#include <system_error>
#include <QTreeWidget>

#include "engine/batch/batch.h"
#include "engine/common/status.h"
#include "engine/sources/source_input.h"
#include "engine/common/settings.h"
#include "engine/sources/sound_file_input.h"
#include "ui/file_list.h"

namespace tolvane::ui {
namespace {

// The playing time the row's texts give (frames = size / (2 x bytes per
// sample), over the rate); 0 when they give none.
double RowSeconds(const WavInfo& info) {
  uint64_t rate = 0, bits = 0, size = 0;
  if (!ParseLeadingDecimal(info.rate, rate) || rate == 0 ||
      !ParseLeadingDecimal(info.bits.substr(0, 2), bits) || bits < 8 ||
      !ParseLeadingDecimal(info.size, size))
    return 0.0;
  return double(size / (2 * (bits / 8))) / double(rate);
}

}  // namespace

void FileIntake::Take(const std::vector<std::string>& paths) {
  SourceCollector sources(SourceCollector::Paths::kAsGiven);
  for (const std::string& path : paths) sources.Add(path);
  for (std::size_t i = 0; i < sources.files().size(); ++i)
    AddSourceFile(sources.files()[i], sources.mirrors()[i]);
}

void FileIntake::AddSourceFile(const std::string& path, const std::optional<std::string>& mirror) {
  WavInfo info;
  if (const Status probed = ProbeSource(path, info); !probed) {
    const UserMessage message = MessageFor(probed);
    messageBox_(QString::fromUtf8(message.text), QString::fromUtf8(message.caption), false);
    return;
  }
  if (HasPath(list_, info.path)) return;
  AppendRow(list_, info);
  const int row = list_->topLevelItemCount() - 1;
  SetRowMirror(list_, row, mirror);
  // WAV keeps the figure its row specifies; other kinds show what they
  // take on disk, not the bytes of the PCM they decode to.
  const bool wav = !IsSoundFileName(info.path);
  std::string kind = "WAV";
  std::optional<uint64_t> onDisk;
  if (!wav) {
    const std::size_t dot = info.path.rfind('.');
    kind = dot == std::string::npos ? std::string() : info.path.substr(dot + 1);
    for (char& c : kind) c = char(std::toupper(static_cast<unsigned char>(c)));
    std::error_code ec;
    const uint64_t bytes = std::filesystem::file_size(info.path, ec);
    if (!ec) onDisk = bytes;
  }
  DescribeRow(list_, row, kind, RowSeconds(info), onDisk);
}

}  // namespace tolvane::ui
