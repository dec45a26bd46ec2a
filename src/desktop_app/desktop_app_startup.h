#pragma once

#include <QCommandLineOption>
#include <QString>
#include <QStringList>

#include <optional>

class QGuiApplication;

// The start-up pieces of the window's entry that stand on their own.

// "-?", "-h", "--help".
QCommandLineOption desktop_help_option();
// "--config <path>", also "--config-file".
QCommandLineOption desktop_config_option();

// Help and version, answered before any application object exists: the exit code (0) after
// writing the answer to standard output. Help wins over version. A command line the parser
// refuses (unknown option, missing value) gets its message on standard error and 1, so it
// never needs a display. Nothing when the start goes on. Qt's -qwindowgeometry and
// -qwindowtitle pass through to the application object.
[[nodiscard]] std::optional<int> answer_help_or_version(int argc, char *argv[],
                                                        const QString &version);

// The catalogues tried for a locale name such as "fr_CA": that name, its language, English.
[[nodiscard]] QStringList desktop_translation_candidates(const QString &locale_name);
// Installs the first catalogue of the system locale's candidates that loads, for the rest of
// the process; the resource it installed, empty when none loaded.
QString install_translator(QGuiApplication &app);
QString install_translator_for_locale(const QString &locale_name);
