/*
 * Command-line start-up of the window program, from the raw arguments to the exit status.
 * InitInstance has the arguments parsed, answers a usage request or error before any window
 * exists, and then runs the dialog modally. The order matters: relative paths are resolved against
 * the starting folder before the per-user folder becomes the working directory, and the
 * coefficient folder is chosen only after that change.
 */
#include "ui/application.h"

#include <QFile>
#include <QStyleFactory>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "engine/batch/batch.h"
#include "resources/texts.h"
#include "ui/main_window.h"
#include "ui/stop_signals.h"
#include "ui/translations.h"

namespace {

namespace fs = std::filesystem;

}  // namespace

// Call it after EnterUserFolder: the "." returned for userFolder means the directory entered
// there.
std::string WindowCoefficientFolder(bool userFolder) {
  if (userFolder || tolvane::HoldsCoefficientFiles(".")) return ".";
  const std::string shipped = tolvane::ShippedCoefficientFolder();
  return shipped.empty() ? "." : shipped;
}

std::string StartupUsage(tolvane::Language language) {
  const std::string shipped = tolvane::ShippedCoefficientFolder();
  return Pick(tolvane::ui::text::kWindowUsage, language) +
         Tr(language, tolvane::ui::text::kWindowCoefficientsLine,
            shipped.empty() ? Pick(tolvane::ui::text::kWindowNoShippedSet, language) : shipped);
}

bool AsksForUsage(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // What follows "--" is a path, so "-- --help" is no request for the usage.
    if (arg == "--") return false;
    if (arg == "-h" || arg == "--help") return true;
  }
  return false;
}

StartupOptions ParseStartup(const QStringList& arguments, const std::string& workingFolder,
                            tolvane::Language language) {
  // Parsing goes on after a usage error, so a later --help is still seen, and of several unknown
  // options the last one is reported.
  StartupOptions options;
  bool endOfOptions = false;
  for (int i = 1; i < arguments.size(); ++i) {
    const QString& arg = arguments[i];
    if (!endOfOptions && arg == QStringLiteral("--")) {
      endOfOptions = true;
    } else if (!endOfOptions && arg == QStringLiteral("--user-folder")) {
      options.userFolder = true;
    } else if (!endOfOptions && (arg == QStringLiteral("-h") || arg == QStringLiteral("--help"))) {
      // A lone "-" has size 1 and so is taken as a path; an empty argument is dropped.
      options.help = true;
    } else if (!endOfOptions && arg.startsWith(QLatin1Char('-')) && arg.size() > 1) {
      options.error = Tr(language, tolvane::ui::text::kWindowUnknownOption, arg.toStdString());
    } else if (!arg.isEmpty()) {
      // Absolute, as a drop gives them, and before --user-folder changes
      // the working directory.
      fs::path p(QFile::encodeName(arg).toStdString());
      // From /home/u/music, "../a.wav" becomes /home/u/a.wav. The ".." is removed in the text
      // alone, without looking at links on the disk.
      if (p.is_relative()) p = fs::path(workingFolder) / p;
      options.paths.push_back(p.lexically_normal().string());
    }
  }
  return options;
}

std::string UserFolder() {
  // Taken as it stands, with no "/tolvane" added; a variable set to nothing counts as unset.
  if (const char* dir = std::getenv("TOLVANE_WORK_DIR"); dir && *dir) return dir;
  std::string data;
  // A relative XDG_DATA_HOME is ignored in favour of the folder under HOME.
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
    // With ec given, a folder that cannot be opened yields no entries instead of throwing, and
    // start-up goes on.
    for (const fs::directory_entry& e : fs::directory_iterator(shippedFolder, ec)) {
      if (e.path().extension() != ".dat" || !e.is_regular_file()) continue;
      const fs::path target = fs::path(folder) / e.path().filename();
      // Kept apart from ec, so one file that fails to copy stops neither the others nor the start.
      std::error_code copyError;
      // symlink_status looks at the link itself, so even a dangling link counts as present and is
      // left alone.
      if (!fs::exists(fs::symlink_status(target, copyError)))
        fs::copy_file(e.path(), target, fs::copy_options::skip_existing, copyError);
    }
  }
  // Last, because relative folder names above still refer to the old working directory.
  fs::current_path(folder, ec);
  if (ec) {
    error = folder + ": " + ec.message();
    return false;
  }
  return true;
}

// QApplication keeps the reference to argc, so argc and argv must outlive this object.
CTolvaneApp::CTolvaneApp(int& argc, char** argv)
    : app_(argc, argv), language_(tolvane::LanguageFromEnvironment()) {}

int CTolvaneApp::InitInstance() {
  std::error_code ec;
  const StartupOptions startup =
      ParseStartup(QCoreApplication::arguments(), fs::current_path(ec).string(), language_);
  // Tested before the error, so --help beside an unknown option prints the usage and returns 0.
  if (startup.help) {
    std::fputs(StartupUsage(language_).c_str(), stdout);
    return 0;
  }
  if (!startup.error.empty()) {
    std::fputs((Tr(language_, tolvane::ui::text::kWindowUsageError, startup.error) +
                StartupUsage(language_))
                   .c_str(),
               stderr);
    return 2;
  }
  if (startup.userFolder) {
    std::string error;
    if (!EnterUserFolder(UserFolder(), tolvane::ShippedCoefficientFolder(), error)) {
      std::fputs(Tr(language_, tolvane::ui::text::kWindowNoUserFolder, error).c_str(), stderr);
      return 1;
    }
  }
  // Fusion is Qt's own default look on Linux; set it so every desktop shows
  // the same window.
  if (QStyle* style = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(style);
  QCoreApplication::setOrganizationName(QStringLiteral("Tolvane"));
  QCoreApplication::setApplicationName(QStringLiteral("Tolvane"));
  // Qt's own texts (standard buttons, file dialogs) in the window's language.
  tolvane::ui::InstallTranslations(app_, language_);
  {
    // stop is declared after dlg and so destroyed first; its handler refers to dlg.
    CTolvaneDlg dlg(nullptr, language_);
    dlg.SetCoefficientFolder(WindowCoefficientFolder(startup.userFolder));
    // Once the window is up, so that a refusal's message has it as parent.
    if (!startup.paths.empty())
      QTimer::singleShot(0, &dlg, [&dlg, paths = startup.paths] { dlg.TakePaths(paths); });
    // A kill or a closed terminal stops the run cleanly, as in the console.
    tolvane::ui::StopSignals stop([&dlg](int) { tolvane::ui::CloseForSignal(dlg); });
    dlg.exec();  // the result of the modal run is not used
    // The shell's convention for an end by signal: SIGTERM, 15, gives 143.
    if (stop.received() != 0) return 128 + stop.received();
  }
  return 0;
}
