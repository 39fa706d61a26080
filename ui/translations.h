// The window's language: the forms' texts from the window's own translation
// (built from resources/texts.h), Qt's own texts (standard buttons, file
// dialogs) from Qt's translations for the same language.
#pragma once

#include <QString>

#include <string>
#include <vector>

#include "engine/common/catalogue.h"

class QCoreApplication;

namespace tolvane::ui {

// Installs both translations into app for language (Japanese needs none of
// the window's own: the forms are written in it). The translators live as
// children of app. False when one could not be loaded (Qt's translation is
// not installed on this system: Qt's texts then stay English).
bool InstallTranslations(QCoreApplication& app, Language language);

// One of the window's own texts (resources/texts.h) in the installed
// translation's language, formatted with the arguments.
QString WindowText(const TextEntry& entry, const std::vector<std::string>& args = {});

}  // namespace tolvane::ui
