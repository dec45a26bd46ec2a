/*
 * Pins how raw build strings become a DesktopBuildMetadata record and how that record becomes
 * JSON. A table feeds make_desktop_build_metadata and compares the cleaned fields and the three
 * update flags derived from the update mode. A second test reads the record of the running build
 * through desktop_build_metadata and hands it to desktop_build_metadata_to_json, checking value
 * types as well as values. The tests share no state, so they can run in any order.
 */
#include "desktop_client/config/desktop_build_metadata.h"

#include <gtest/gtest.h>

using namespace vorlen::desktop;

namespace {

// One row holds the raw inputs first, then the expected results, then the three expected flags.
// Initialisation is positional, so a field added in the middle shifts the values of the rows
// below.
struct MetadataCase
{
    const char *name;
    const char *version;
    std::int64_t version_code;
    const char *platform;
    const char *update_mode;
    const char *expected_version;
    std::int64_t expected_code;
    const char *expected_platform;
    const char *expected_mode;
    bool self_hosted;
    bool package_manager;
    bool store_managed;
};

const MetadataCase kCases[] = {
    {"blank version", "   ", 0, "linux", "self_hosted", "0.0.0", 0, "linux", "self_hosted", true,
     false, false},
    {"padded version, negative code", " 2.3.4 ", -7, "linux", "package_manager", "2.3.4", 0,
     "linux", "package_manager", false, true, false},
    {"code one stays", "1", 1, " MacOS ", "Self_Hosted", "1", 1, "macos", "self_hosted", true,
     false, false},
    {"empty platform", "1", 5, "", "store_managed", "1", 5, "unknown", "store_managed", false,
     false, true},
    {"unknown mode gives no flag", "1", 5, "linux", "store", "1", 5, "linux", "store", false,
     false, false},
    {"empty mode is manual", "1", 5, "linux", "  ", "1", 5, "linux", "manual", false, false,
     false},
};

} // namespace

TEST(DesktopBuildMetadataTest, NormalisesEveryField)
{
    for (const MetadataCase &c : kCases) {
        SCOPED_TRACE(c.name);
        // The arch, package kind, channel and store id are the same for each row. An empty package
        // kind must become local, and " Beta" must lose its space and its capital.
        const DesktopBuildMetadata m = make_desktop_build_metadata(
            QString::fromLatin1(c.version), c.version_code, QString::fromLatin1(c.platform),
            QStringLiteral(" X86_64 "), QString(), QStringLiteral(" Beta"),
            QString::fromLatin1(c.update_mode), QStringLiteral("  store-1 "));
        EXPECT_EQ(m.version, QString::fromLatin1(c.expected_version));
        EXPECT_EQ(m.version_code, c.expected_code);
        EXPECT_EQ(m.platform, QString::fromLatin1(c.expected_platform));
        EXPECT_EQ(m.arch, QStringLiteral("x86_64"));
        EXPECT_EQ(m.package_kind, QStringLiteral("local"));
        EXPECT_EQ(m.distribution_channel, QStringLiteral("beta"));
        EXPECT_EQ(m.update_mode, QString::fromLatin1(c.expected_mode));
        EXPECT_EQ(m.store_id, QStringLiteral("store-1"));
        EXPECT_EQ(m.self_hosted_updates, c.self_hosted);
        EXPECT_EQ(m.package_manager_updates, c.package_manager);
        EXPECT_EQ(m.store_managed, c.store_managed);
    }
    // With no input at all, arch falls back to unknown but the channel to local, so the two
    // defaults must not be merged.
    const DesktopBuildMetadata empty =
        make_desktop_build_metadata({}, 0, {}, {}, {}, {}, {}, {});
    EXPECT_EQ(empty.arch, QStringLiteral("unknown"));
    EXPECT_EQ(empty.distribution_channel, QStringLiteral("local"));
}

TEST(DesktopBuildMetadataTest, ThisBuildAndItsJson)
{
    const DesktopBuildMetadata &m = desktop_build_metadata();
    // Comparing addresses shows that repeated calls return one shared record and not a fresh copy.
    EXPECT_EQ(&m, &desktop_build_metadata());
    // These literals describe the build under test, so a new version, code or package kind must be
    // changed here too.
    EXPECT_EQ(m.version, QStringLiteral("2.3.4"));
    EXPECT_EQ(m.version_code, 404);
    EXPECT_EQ(m.platform, QStringLiteral("linux"));
    EXPECT_EQ(m.arch, QStringLiteral("x86_64"));
    EXPECT_EQ(m.package_kind, QStringLiteral("tar"));
    EXPECT_EQ(m.distribution_channel, QStringLiteral("stable"));

    const QJsonObject json = desktop_build_metadata_to_json(m);
    // Eight members mirror the inputs and three are the derived flags, which makes 11; a new
    // member must raise this count.
    EXPECT_EQ(json.size(), 11);
    EXPECT_EQ(json.value(QStringLiteral("version")).toString(), QStringLiteral("2.3.4"));
    EXPECT_TRUE(json.value(QStringLiteral("version_code")).isDouble());
    EXPECT_EQ(json.value(QStringLiteral("version_code")).toInteger(), 404);
    EXPECT_EQ(json.value(QStringLiteral("update_mode")).toString(), QStringLiteral("self_hosted"));
    EXPECT_TRUE(json.value(QStringLiteral("self_hosted_updates")).toBool());
    // The fallback of true makes a missing or non-boolean member fail here, where a plain toBool()
    // would return false and pass.
    EXPECT_FALSE(json.value(QStringLiteral("package_manager_updates")).toBool(true));
    EXPECT_FALSE(json.value(QStringLiteral("store_managed")).toBool(true));
    // Checked apart from the value, because toString() also gives an empty string for a missing
    // member.
    EXPECT_TRUE(json.value(QStringLiteral("store_id")).isString());
    EXPECT_EQ(json.value(QStringLiteral("store_id")).toString(), QString());
    for (const char *key : {"platform", "arch", "package_kind", "distribution_channel"})
        EXPECT_TRUE(json.value(QLatin1String(key)).isString()) << key;
}
