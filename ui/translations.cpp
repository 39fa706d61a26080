#include "ui/translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

// The embedded translation sits in this static library: initialise it from
// here so the linker keeps it.
static void InitTranslationResources() { Q_INIT_RESOURCE(translations); }

namespace tolvane::ui {

bool InstallTranslations(QCoreApplication& app, Language language) {
  bool complete = true;
  if (language == Language::kEnglish) {
    InitTranslationResources();
    auto* own = new QTranslator(&app);
    if (own->load(QStringLiteral(":/tolvane/i18n/tolvane_en.qm")))
      QCoreApplication::installTranslator(own);
    else
      complete = false;
  }
  auto* qt = new QTranslator(&app);
  const QString name = language == Language::kEnglish ? QStringLiteral("qtbase_en")
                                                      : QStringLiteral("qtbase_ja");
  if (!qt->load(name, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) return false;
  QCoreApplication::installTranslator(qt);
  return complete;
}

QString WindowText(const TextEntry& entry, const std::vector<std::string>& args) {
  // The context of the main form: the translation holds every window text
  // under it.
  const QString translated = QCoreApplication::translate("MainWindow", entry.ja);
  return QString::fromUtf8(FormatPattern(translated.toStdString(), args));
}

}  // namespace tolvane::ui
