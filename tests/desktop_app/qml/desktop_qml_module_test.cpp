/*
 * Checks the desktop QML module as it is built into the Qt resources: its qmldir copies, its icon
 * set and the recoloured dark and light icon variants. The cases read files through resource(),
 * which gives empty bytes for a missing file, so they first make sure that the expected side has
 * content. One table of icons and theme roles drives both icon cases, and file counts next to it
 * catch entries the table does not name.
 */
#include <QColor>
#include <QDirIterator>
#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>

#include <gtest/gtest.h>

#include <memory>

namespace {

// A file that can't be opened reads the same as an empty one, so two missing files would compare
// equal. Assert that one side has content before comparing two results.
QByteArray resource(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// The design's icon table: each themed icon and the role its variants take.
const struct
{
    const char *name;
    // Used as a property name on the theme object. A misspelt role gives an invalid colour, whose
    // name is "#000000", so the variant comparison fails instead of skipping the icon.
    const char *role;
} kThemedIcons[] = {
    { "chevron-down.svg", "muted" },
    { "password-eye.svg", "ink" },
    { "password-eye-off.svg", "ink" },
    { "source-file.svg", "positive" },
    { "source-folder.svg", "info" },
    { "vault-locked.svg", "warning" },
    { "vault-unlocked.svg", "positive" },
    { "settings-account.svg", "accent" },
    { "settings-advanced.svg", "accent" },
    { "settings-device.svg", "accent" },
    { "settings-performance.svg", "accent" },
    { "nav-vorlen-transfer.svg", "ink" },
    { "nav-vorlen-transfer-selected.svg", "accentText" },
    { "nav-transfers.svg", "ink" },
    { "nav-transfers-selected.svg", "accentText" },
    { "nav-teams.svg", "ink" },
    { "nav-teams-selected.svg", "accentText" },
    { "nav-vault.svg", "ink" },
    { "nav-vault-selected.svg", "accentText" },
};
// The plain files' own colour.
const QByteArray kPlainColour = "#5b5e6e";

} // namespace

TEST(DesktopQmlModule, QmldirsSitWhereImportsFindThem)
{
    const QByteArray module = resource(QStringLiteral(":/VorlenFile/Desktop/qmldir"));
    ASSERT_FALSE(module.isEmpty());
    EXPECT_EQ(resource(QStringLiteral(":/qmldir")), module);
    EXPECT_EQ(resource(QStringLiteral(":/qml/qmldir")), QByteArray("prefer :/\n"));

    // Trimming drops the final newline; without it the last piece would be empty and lines.last()
    // would not be the "depends" line.
    const QList<QByteArray> lines = module.trimmed().split('\n');
    // Three header lines, at least one component and the "depends" line. With exactly five lines
    // the loop below visits index 3 alone.
    ASSERT_GE(lines.size(), 5);
    EXPECT_EQ(lines[0], "module VorlenFile.Desktop");
    EXPECT_EQ(lines[1], "typeinfo vorlenfile_desktop.qmltypes");
    EXPECT_EQ(lines[2], "prefer :/");
    EXPECT_EQ(lines.last(), "depends QtQuick");
    EXPECT_TRUE(QFile::exists(QStringLiteral(":/VorlenFile/Desktop/vorlenfile_desktop.qmltypes")));
    EXPECT_TRUE(QFile::exists(QStringLiteral(":/vorlenfile_desktop.qmltypes")));
    // Every component line names a file present under ":/" (the module prefers it).
    for (qsizetype i = 3; i + 1 < lines.size(); ++i) {
        QList<QByteArray> words = lines[i].split(' ');
        // "singleton DesktopTheme 254.0 qml/DesktopTheme.qml" has four words; without the first,
        // both kinds of line read as type, version, path.
        if (words.first() == "singleton")
            words.removeFirst();
        ASSERT_EQ(words.size(), 3) << lines[i].constData();
        EXPECT_EQ(words[1], "254.0") << lines[i].constData();
        EXPECT_EQ("qml/" + words[0] + ".qml", words[2]) << lines[i].constData();
        EXPECT_TRUE(QFile::exists(QStringLiteral(":/") + QString::fromLatin1(words[2])))
            << lines[i].constData();
    }
    // The newlines on both sides make this match a whole line, not part of a longer one.
    EXPECT_TRUE(module.contains("\nsingleton DesktopTheme 254.0 qml/DesktopTheme.qml\n"));
}

TEST(DesktopQmlModule, SharedIconSetEqualsTheQmlAssets)
{
    QStringList names;
    QDirIterator it(QStringLiteral(":/vorlenfile/icons"));
    while (it.hasNext()) {
        it.next();
        names.append(it.fileName());
    }
    // The table has 19 entries too, so this count and the lookups below together rule out an extra
    // icon in the folder.
    EXPECT_EQ(names.size(), 19);
    for (const auto &icon : kThemedIcons) {
        const QString name = QString::fromLatin1(icon.name);
        SCOPED_TRACE(icon.name);
        const QByteArray shared = resource(QStringLiteral(":/vorlenfile/icons/") + name);
        ASSERT_FALSE(shared.isEmpty());
        EXPECT_EQ(shared, resource(QStringLiteral(":/qml/assets/") + name));
    }
    EXPECT_FALSE(resource(QStringLiteral(":/qml/assets/vorlenfile-logo.png")).isEmpty());
}

TEST(DesktopQmlModule, EachVariantCarriesItsRoleValueFromTheTheme)
{
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport VorlenFile.Desktop 254.0\n"
                      "QtObject { readonly property QtObject theme: DesktopTheme }",
                      QUrl(QStringLiteral("qrc:/variants_test.qml")));
    // Declared after the engine, so it is destroyed before it.
    std::unique_ptr<QObject> holder(component.create());
    ASSERT_NE(holder, nullptr) << component.errorString().toStdString();
    // The singleton is reached through a property of a small QML object, since C++ holds no
    // pointer to it.
    QObject *theme = holder->property("theme").value<QObject *>();
    ASSERT_NE(theme, nullptr);

    int variants = 0;
    for (const char *choice : { "dark", "light" }) {
        theme->setProperty("themeChoice", QString::fromLatin1(choice));
        // Confirms that the choice took effect before any colour is read from the theme.
        ASSERT_EQ(theme->property("dark").toBool(), QByteArray(choice) == "dark");
        for (const auto &icon : kThemedIcons) {
            SCOPED_TRACE(std::string(choice) + "-" + icon.name);
            const QByteArray value =
                theme->property(icon.role).value<QColor>().name(QColor::HexRgb).toLatin1();
            const QByteArray plain = resource(QStringLiteral(":/qml/assets/") + icon.name);
            // Without this colour the replace below would change nothing, and the variant would be
            // compared with the plain file as it is.
            ASSERT_TRUE(plain.contains(kPlainColour));
            const QByteArray variant = resource(QStringLiteral(":/qml/assets/lumen/%1-%2")
                                                    .arg(QLatin1String(choice),
                                                         QLatin1String(icon.name)));
            // Everything but the colour has to match byte for byte, so a variant must spell it as
            // QColor does: "#", then six lower-case digits.
            EXPECT_EQ(variant, QByteArray(plain).replace(kPlainColour, value));
            ++variants;
        }
    }
    // 2 choices times 19 icons; the same number of files below means no variant is left over from
    // a removed icon.
    EXPECT_EQ(variants, 38);
    QDirIterator lumen(QStringLiteral(":/qml/assets/lumen"));
    int files = 0;
    while (lumen.hasNext()) {
        lumen.next();
        ++files;
    }
    EXPECT_EQ(files, 38);
}
