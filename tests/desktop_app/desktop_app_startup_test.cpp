#include "desktop_app/desktop_app_startup.h"

#include <QCoreApplication>
#include <QFile>
#include <QTranslator>

#include <gtest/gtest.h>

TEST(DesktopAppStartup, TranslatorCandidatesGoFromTheLocaleToEnglish)
{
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
