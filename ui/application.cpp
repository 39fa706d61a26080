#include "ui/application.h"

#include <QFile>
#include <QStyleFactory>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "engine/batch/batch.h"
#include "ui/main_window.h"

namespace {

namespace fs = std::filesystem;

constexpr char kUsage[] =
    "使い方: tolvane [--user-folder] [--] [PATH...]\n"
    "  PATH           一覧に加えるファイルかフォルダ (ドロップしたときと同じ)\n"
    "  --user-folder  ユーザーごとの作業フォルダ ($TOLVANE_WORK_DIR、なければ\n"
    "                 ${XDG_DATA_HOME:-~/.local/share}/tolvane) で動く。足りない係数\n"
    "                 ファイルは付属の係数から入れる\n";

}  // namespace

std::string WindowCoefficientFolder(bool userFolder) {
  if (userFolder || tolvane::HoldsCoefficientFiles(".")) return ".";
  const std::string shipped = tolvane::ShippedCoefficientFolder();
  return shipped.empty() ? "." : shipped;
}

std::string StartupUsage() {
  const std::string shipped = tolvane::ShippedCoefficientFolder();
  return std::string(kUsage) +
         "係数ファイルは作業ディレクトリにあればそこから、なければ付属の係数 (" +
         (shipped.empty() ? std::string("見つかりません") : shipped) + ") から読みます。\n"
         "--user-folder のときはユーザーごとの作業フォルダから読みます\n";
}

bool AsksForUsage(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") return false;
    if (arg == "-h" || arg == "--help") return true;
  }
  return false;
}

StartupOptions ParseStartup(const QStringList& arguments, const std::string& workingFolder) {
  StartupOptions options;
  bool endOfOptions = false;
  for (int i = 1; i < arguments.size(); ++i) {
    const QString& arg = arguments[i];
    if (!endOfOptions && arg == QStringLiteral("--")) {
      endOfOptions = true;
    } else if (!endOfOptions && arg == QStringLiteral("--user-folder")) {
      options.userFolder = true;
    } else if (!endOfOptions && (arg == QStringLiteral("-h") || arg == QStringLiteral("--help"))) {
      options.help = true;
    } else if (!endOfOptions && arg.startsWith(QLatin1Char('-')) && arg.size() > 1) {
      options.error = "不明なオプションです: " + arg.toStdString();
    } else if (!arg.isEmpty()) {
      // Absolute, as a drop gives them, and before --user-folder changes
      // the working directory.
      fs::path p(QFile::encodeName(arg).toStdString());
      if (p.is_relative()) p = fs::path(workingFolder) / p;
      options.paths.push_back(p.lexically_normal().string());
    }
  }
  return options;
}

std::string UserFolder() {
  if (const char* dir = std::getenv("TOLVANE_WORK_DIR"); dir && *dir) return dir;
  std::string data;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && xdg[0] == '/') {
    data = xdg;
  } else {
    const char* home = std::getenv("HOME");
    data = std::string(home ? home : "") + "/.local/share";
  }
  return data + "/tolvane";
}

bool EnterUserFolder(const std::string& folder, const std::string& shippedFolder,
                     std::string& error) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    error = folder + ": " + ec.message();
    return false;
  }
  if (!shippedFolder.empty()) {
    for (const fs::directory_entry& e : fs::directory_iterator(shippedFolder, ec)) {
      if (e.path().extension() != ".dat" || !e.is_regular_file()) continue;
      const fs::path target = fs::path(folder) / e.path().filename();
      std::error_code copyError;
      if (!fs::exists(fs::symlink_status(target, copyError)))
        fs::copy_file(e.path(), target, fs::copy_options::skip_existing, copyError);
    }
  }
  fs::current_path(folder, ec);
  if (ec) {
    error = folder + ": " + ec.message();
    return false;
  }
  return true;
}

CTolvaneApp::CTolvaneApp(int& argc, char** argv) : app_(argc, argv) {}

int CTolvaneApp::InitInstance() {
  std::error_code ec;
  const StartupOptions startup =
      ParseStartup(QCoreApplication::arguments(), fs::current_path(ec).string());
  if (startup.help) {
    std::fputs(StartupUsage().c_str(), stdout);
    return 0;
  }
  if (!startup.error.empty()) {
    std::fprintf(stderr, "tolvane: %s\n%s", startup.error.c_str(), StartupUsage().c_str());
    return 2;
  }
  if (startup.userFolder) {
    std::string error;
    if (!EnterUserFolder(UserFolder(), tolvane::ShippedCoefficientFolder(), error)) {
      std::fprintf(stderr, "tolvane: 作業フォルダを用意できません: %s\n", error.c_str());
      return 1;
    }
  }
  // Fusion is Qt's own default look on Linux; set it so every desktop shows
  // the same window.
  if (QStyle* style = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(style);
  QCoreApplication::setOrganizationName(QStringLiteral("Tolvane"));
  QCoreApplication::setApplicationName(QStringLiteral("Tolvane"));
  {
    CTolvaneDlg dlg;
    dlg.SetCoefficientFolder(WindowCoefficientFolder(startup.userFolder));
    // Once the window is up, so that a refusal's message has it as parent.
    if (!startup.paths.empty())
      QTimer::singleShot(0, &dlg, [&dlg, paths = startup.paths] { dlg.TakePaths(paths); });
    dlg.exec();  // the result of the modal run is not used
  }
  return 0;
}
