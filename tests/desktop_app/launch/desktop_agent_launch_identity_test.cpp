#include "desktop_app/launch/desktop_agent_launch_manager.h"

#include "support/qt_gtest_printers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vorlen::desktop {
namespace {

const QString kDigest = QStringLiteral(
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

bool make_file(const QString &path, bool executable)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write("#!/bin/sh\n") < 0)
        return false;
    file.close();
    QFileDevice::Permissions permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    if (executable)
        permissions |= QFileDevice::ExeOwner;
    return file.setPermissions(permissions);
}

TEST(DesktopExecutablePathsEqual, ComparesStableForms)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString real = dir.filePath(QStringLiteral("agent"));
    ASSERT_TRUE(make_file(real, true));
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("sub"))));
    const QString link = dir.filePath(QStringLiteral("link-to-agent"));
    ASSERT_TRUE(QFile::link(real, link));
    const QString missing = dir.filePath(QStringLiteral("missing"));

    const struct
    {
        QString a;
        QString b;
        bool equal;
    } cases[] = {
        {real, real, true},
        {link, real, true},
        {QStringLiteral("  ") + real + QStringLiteral("\n"), real, true},
        {dir.path() + QStringLiteral("/sub/../agent"), real, true},
        {dir.path() + QStringLiteral("/./agent"), real, true},
        {dir.path() + QStringLiteral("//agent"), real, true},
        {missing, dir.path() + QStringLiteral("/sub/../missing"), true},
        {missing, dir.path() + QStringLiteral("//missing"), true},
        {real, dir.filePath(QStringLiteral("AGENT")), false},
        {real, missing, false},
        {link, dir.filePath(QStringLiteral("sub/agent")), false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(desktop_executable_paths_equal(c.a, c.b), c.equal)
            << c.a.toStdString() << " vs " << c.b.toStdString();
        EXPECT_EQ(desktop_executable_paths_equal(c.b, c.a), c.equal);
    }
}

TEST(DesktopAgentCompanionIdentityMatch, ChecksDigestThenPathThenHash)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString real = dir.filePath(QStringLiteral("vorlenfile-agent"));
    ASSERT_TRUE(make_file(real, true));
    const QString link = dir.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(real, link));
    const DesktopExecutableIdentity expected{real, kDigest, {}};

    QString other_digest = kDigest;
    other_digest[0] = QLatin1Char('f');
    QString non_hex = kDigest;
    non_hex[10] = QLatin1Char('g');
    const auto hello = [](const QJsonValue &path, const QJsonValue &digest) {
        QJsonObject object{{QStringLiteral("pid"), 7}};
        if (!path.isUndefined())
            object.insert(QStringLiteral("executable_path"), path);
        if (!digest.isUndefined())
            object.insert(QStringLiteral("executable_sha256"), digest);
        return object;
    };
    using M = DesktopAgentCompanionMatch;
    const struct
    {
        const char *name;
        QJsonObject hello;
        M expected;
    } cases[] = {
        {"same path and digest", hello(real, kDigest), M::match},
        {"upper-case digest", hello(real, kDigest.toUpper()), M::match},
        {"blanks around both", hello(QStringLiteral(" ") + real + QStringLiteral(" "),
                                     QStringLiteral("\t") + kDigest + QStringLiteral(" ")),
         M::match},
        {"reached through a link", hello(link, kDigest), M::match},
        {"63 characters", hello(real, kDigest.left(63)), M::missing_identity},
        {"65 characters", hello(real, kDigest + QStringLiteral("0")), M::missing_identity},
        {"non-hex character", hello(real, non_hex), M::missing_identity},
        {"no digest", hello(real, QJsonValue::Undefined), M::missing_identity},
        {"digest not a string", hello(real, 12), M::missing_identity},
        {"empty path", hello(QString(), kDigest), M::missing_identity},
        {"blank path", hello(QStringLiteral("   "), kDigest), M::missing_identity},
        {"no path", hello(QJsonValue::Undefined, kDigest), M::missing_identity},
        {"bad digest wins over another path", hello(QStringLiteral("/elsewhere"), non_hex),
         M::missing_identity},
        {"another path", hello(dir.filePath(QStringLiteral("other")), kDigest),
         M::path_mismatch},
        {"another path and digest", hello(QStringLiteral("/elsewhere"), other_digest),
         M::path_mismatch},
        {"same path, another digest", hello(real, other_digest), M::hash_mismatch},
    };
    for (const auto &c : cases)
        EXPECT_EQ(desktop_agent_companion_identity_match(c.hello, expected), c.expected) << c.name;

    // The expected digest compares lower-cased too.
    const DesktopExecutableIdentity upper{real, kDigest.toUpper(), {}};
    EXPECT_EQ(desktop_agent_companion_identity_match(hello(real, kDigest), upper), M::match);
}

TEST(DesktopAgentCompanionMatch, NamesAreTheReasons)
{
    EXPECT_EQ(desktop_agent_companion_match_name(DesktopAgentCompanionMatch::match), u"match");
    EXPECT_EQ(desktop_agent_companion_match_name(DesktopAgentCompanionMatch::missing_identity),
              u"missing_identity");
    EXPECT_EQ(desktop_agent_companion_match_name(DesktopAgentCompanionMatch::path_mismatch),
              u"path_mismatch");
    EXPECT_EQ(desktop_agent_companion_match_name(DesktopAgentCompanionMatch::hash_mismatch),
              u"hash_mismatch");
}

TEST(DesktopAgentStartArguments, ConfigOnlyWhenRequestedProfileWhenNotBlank)
{
    const auto load = [](const QString &path, bool requested, const QString &profile) {
        DesktopConfigLoadResult result;
        result.config_path = path;
        result.override_requested = requested;
        result.profile_id = profile;
        return result;
    };
    const QString config = QStringLiteral("/home/u/vf.json");
    const QString profile = QStringLiteral("config-0123456789abcdef");
    const struct
    {
        const char *name;
        DesktopConfigLoadResult load;
        QStringList expected;
    } cases[] = {
        {"default location, empty profile", load(config, false, QString()), {}},
        {"default location, blank profile", load(config, false, QStringLiteral("  ")), {}},
        {"default location with a profile", load(config, false, profile),
         {QStringLiteral("--profile"), profile}},
        {"requested", load(config, true, profile),
         {QStringLiteral("--config"), config, QStringLiteral("--profile"), profile}},
        {"requested, no profile", load(config, true, QString()),
         {QStringLiteral("--config"), config}},
        {"requested but blank path", load(QStringLiteral(" "), true, profile),
         {QStringLiteral("--profile"), profile}},
        {"values passed untrimmed", load(QStringLiteral(" /a b.json "), true, QStringLiteral(" p ")),
         {QStringLiteral("--config"), QStringLiteral(" /a b.json "), QStringLiteral("--profile"),
          QStringLiteral(" p ")}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(desktop_agent_start_arguments(c.load), c.expected) << c.name;
}

TEST(LocateDesktopAgentExecutable, OverrideAloneElseTheInstallationPlaces)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString name = QString::fromLatin1(kDesktopAgentExecutableName);
    for (const char *folder : {"bin", "bundle/Contents/MacOS", "bundle/Contents/Resources",
                               "bundle/Contents/app", "empty/app", "plain/app"})
        ASSERT_TRUE(QDir().mkpath(dir.filePath(QString::fromLatin1(folder))));
    const QString beside = dir.filePath(QStringLiteral("bin/") + name);
    ASSERT_TRUE(make_file(beside, true));
    const QString mac = dir.filePath(QStringLiteral("bundle/Contents/MacOS/") + name);
    ASSERT_TRUE(make_file(mac, true));
    ASSERT_TRUE(make_file(dir.filePath(QStringLiteral("bundle/Contents/Resources/") + name), true));
    // Not executable, and a folder of the name: neither counts.
    ASSERT_TRUE(make_file(dir.filePath(QStringLiteral("plain/app/") + name), false));
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("plain/MacOS/") + name)));
    const QString resources_only = dir.filePath(QStringLiteral("resources-only/app"));
    ASSERT_TRUE(QDir().mkpath(resources_only));
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("resources-only/Resources"))));
    const QString resources = dir.filePath(QStringLiteral("resources-only/Resources/") + name);
    ASSERT_TRUE(make_file(resources, true));
    const QString not_executable = dir.filePath(QStringLiteral("plain/app/") + name);
    const QString not_found =
        QStringLiteral("VorlenFile Agent executable was not found beside the desktop executable");

    const struct
    {
        const char *name;
        QString app_dir;
        QString override_path;
        QString path;
        QString error;
    } cases[] = {
        {"beside the application", dir.filePath(QStringLiteral("bin")), {}, beside, {}},
        {"blank override is unset", dir.filePath(QStringLiteral("bin")), QStringLiteral("  "),
         beside, {}},
        {"bundle's MacOS folder", dir.filePath(QStringLiteral("bundle/Contents/app")), {}, mac, {}},
        {"bundle's Resources folder", resources_only, {}, resources, {}},
        {"nothing anywhere", dir.filePath(QStringLiteral("empty/app")), {}, {}, not_found},
        {"only a non-executable file and a folder", dir.filePath(QStringLiteral("plain/app")), {},
         {}, not_found},
        {"override wins", dir.filePath(QStringLiteral("bin")), QStringLiteral(" ") + mac, mac, {}},
        {"override naming a folder", dir.filePath(QStringLiteral("bin")),
         dir.filePath(QStringLiteral("bin")), {},
         QStringLiteral("VF_AGENT_PATH does not point to an executable: ")
             + dir.filePath(QStringLiteral("bin"))},
        {"override naming a non-executable file, no search elsewhere",
         dir.filePath(QStringLiteral("bin")), not_executable + QStringLiteral(" "), {},
         QStringLiteral("VF_AGENT_PATH does not point to an executable: ") + not_executable},
        {"override naming a missing file", dir.filePath(QStringLiteral("bin")),
         dir.filePath(QStringLiteral("missing")), {},
         QStringLiteral("VF_AGENT_PATH does not point to an executable: ")
             + dir.filePath(QStringLiteral("missing"))},
    };
    for (const auto &c : cases) {
        QString error;
        const QString path = locate_desktop_agent_executable(c.app_dir, c.override_path, &error);
        if (c.path.isEmpty())
            EXPECT_TRUE(path.isEmpty()) << c.name;
        else
            EXPECT_EQ(QFileInfo(path).absoluteFilePath(), c.path) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

} // namespace
} // namespace vorlen::desktop
