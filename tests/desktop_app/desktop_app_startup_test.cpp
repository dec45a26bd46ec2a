/*
 * Covers four helpers used while the desktop program starts: the list of translation catalogues to
 * try for a locale, the installation of the one that exists, the two shared command line options,
 * and the first pass over the arguments. Each helper is called directly with literal input and its
 * return value compared.
 */
#include "desktop_app/desktop_app_startup.h"

#include <QCoreApplication>
#include <QFile>
#include <QTranslator>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

TEST(DesktopAppStartup, TranslatorCandidatesGoFromTheLocaleToEnglish)
{
    // The most specific name comes first and English last, because the first catalogue that exists
    // is the one used: fr_CA gives fr_CA, then fr, then en.
    EXPECT_EQ(desktop_translation_candidates(QStringLiteral("fr_CA")),
              (QStringList { ":/i18n/vorlenfile_desktop_fr_CA.qm",
                             ":/i18n/vorlenfile_desktop_fr.qm",
                             ":/i18n/vorlenfile_desktop_en.qm" }));
    // A name of fewer than three characters is kept whole.
    EXPECT_EQ(desktop_translation_candidates(QStringLiteral("C")).at(1),
              QStringLiteral(":/i18n/vorlenfile_desktop_C.qm"));
}

TEST(DesktopAppStartup, OnlyTheEnglishCatalogueIsCompiledInAndItIsInstalled)
{
    EXPECT_TRUE(QFile::exists(QStringLiteral(":/i18n/vorlenfile_desktop_en.qm")));
    // Neither French candidate can be found in the resources, so the search falls through to
    // English and returns that path.
    EXPECT_EQ(install_translator_for_locale(QStringLiteral("fr_CA")),
              QStringLiteral(":/i18n/vorlenfile_desktop_en.qm"));
    EXPECT_EQ(QCoreApplication::translate("Main", "VorlenFile"), QStringLiteral("VorlenFile"));
}

TEST(DesktopAppStartup, OptionsOfBothPasses)
{
    EXPECT_EQ(desktop_help_option().names(), (QStringList { "?", "h", "help" }));
    EXPECT_EQ(desktop_help_option().description(),
              QStringLiteral("Displays help on commandline options."));
    EXPECT_EQ(desktop_config_option().names(), (QStringList { "config", "config-file" }));
    EXPECT_EQ(desktop_config_option().valueName(), QStringLiteral("path"));
}

// scripts/run starts a second window with Qt's own window options; the first pass let them
// through instead of refusing them as unknown, and still refuses what nobody knows.
TEST(DesktopAppStartup, QtsWindowPlaceAndTitleOptionsPassTheFirstPass)
{
    struct Case
    {
        std::vector<std::string> arguments;
        // Empty means the first pass has nothing to answer and startup goes on; a number is the
        // exit code to leave with.
        std::optional<int> answer;
    };
    // The third case is refused although the option is known, since -qwindowtitle needs a value
    // and none follows.
    const std::vector<Case> cases = {
        {{"vorlenfile_desktop", "-qwindowgeometry", "+80+80", "-qwindowtitle", "VorlenFile (second)",
          "--config", "/tmp/c.json"},
         std::nullopt},
        {{"vorlenfile_desktop", "--config", "/tmp/c.json", "-qwindowtitle", "second"}, std::nullopt},
        {{"vorlenfile_desktop", "-qwindowtitle"}, 1},
        {{"vorlenfile_desktop", "--no-such-option"}, 1},
    };
    for (const Case &c : cases) {
        // argv needs writable pointers and the case is const, so the strings are copied. The copy
        // must neither change nor go away while argv points into it.
        std::vector<std::string> storage = c.arguments;
        std::vector<char *> argv;
        for (std::string &argument : storage)
            argv.push_back(argument.data());
        EXPECT_EQ(answer_help_or_version(static_cast<int>(argv.size()), argv.data(), QStringLiteral("1.0")),
                  c.answer)
            << c.arguments.back();
    }
}
