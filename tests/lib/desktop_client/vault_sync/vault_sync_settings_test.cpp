/*
 * Checks the names under which the sync settings are stored and the conversion between stored text
 * and values. Writing gives plain text, and reading takes an optional text, so an absent setting
 * and an unreadable one both end at a default. Numbers that can be read but lie outside the range
 * are pulled to its nearest end instead.
 */
#include "desktop_client/vault_sync/vault_sync_settings.h"

#include <gtest/gtest.h>

#include <optional>

namespace settings = vorlen::desktop::vault_sync_settings;

namespace {

TEST(VaultSyncSettings, KeysAreTheStoredNames)
{
    // The keys are spelled out in full because they address values that are already stored: under
    // a changed name a saved choice would not be found and the default would apply.
    EXPECT_EQ(settings::pause_on_empty_scan_key(), QStringLiteral("app.vault_sync.pause_on_empty_scan.v1"));
    EXPECT_EQ(settings::restore_local_deletes_key(),
              QStringLiteral("app.vault_sync.restore_local_deletes.v1"));
    EXPECT_EQ(settings::trash_auto_prune_key(), QStringLiteral("app.vault_sync.trash.auto_prune.v1"));
    EXPECT_EQ(settings::trash_retention_days_key(),
              QStringLiteral("app.vault_sync.trash.retention_days.v1"));
}

TEST(VaultSyncSettings, TextFormsReadBackAsWritten)
{
    EXPECT_EQ(settings::bool_text(true), QStringLiteral("true"));
    EXPECT_EQ(settings::bool_text(false), QStringLiteral("false"));
    EXPECT_EQ(settings::int_text(0), QStringLiteral("0"));
    EXPECT_EQ(settings::int_text(3650), QStringLiteral("3650"));
    // The default passed is the opposite of the value written, so the check cannot pass by falling
    // back to it.
    for (const bool value : {true, false}) {
        EXPECT_EQ(settings::bool_value(settings::bool_text(value), !value), value);
    }
    for (const int days : {0, 1, 14, 3650})
        EXPECT_EQ(settings::trash_retention_days_value(settings::int_text(days)), days);
}

// A stored text with the default to fall back on; nullopt stands for a setting that was never
// stored, which differs from an empty text.
struct BoolCase
{
    const char *name;
    std::optional<QString> stored;
    bool default_value;
    bool expected;
};

TEST(VaultSyncSettings, StoredBooleansReadInAnyCaseAndFallBackToTheDefault)
{
    // Rows with a known word pair it with the opposite default, so the result can only come from
    // the text. Rows with an unknown word expect the default back: "2" gives true with default
    // true and false with default false, so it is not taken as "non-zero means true".
    const BoolCase cases[] = {
        {"absent, default true", std::nullopt, true, true},
        {"absent, default false", std::nullopt, false, false},
        {"1", QStringLiteral("1"), false, true},
        {"true", QStringLiteral("true"), false, true},
        {"yes in mixed case with spaces", QStringLiteral("  YeS \t"), false, true},
        {"ON", QStringLiteral("ON"), false, true},
        {"0", QStringLiteral("0"), true, false},
        {"False", QStringLiteral("False"), true, false},
        {"no", QStringLiteral("no"), true, false},
        {"off padded", QStringLiteral(" off "), true, false},
        {"2 is no boolean", QStringLiteral("2"), true, true},
        {"2 is no boolean, default false", QStringLiteral("2"), false, false},
        {"empty text", QStringLiteral(""), true, true},
        {"blank text", QStringLiteral("   "), false, false},
        {"word", QStringLiteral("enabled"), false, false},
        {"quoted true", QStringLiteral("\"true\""), false, false},
        {"true with trailing text", QStringLiteral("truex"), false, false},
    };
    for (const BoolCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(settings::bool_value(c.stored, c.default_value), c.expected);
    }
}

// A stored text and the days it should give, with 14 as the fixed default.
struct IntCase
{
    const char *name;
    std::optional<QString> stored;
    int expected;
};

TEST(VaultSyncSettings, StoredRetentionIsClampedOrFallsBackToFourteenDays)
{
    // Two different rules meet here. A number that fits 32 bits is clamped, so 2147483647 becomes
    // 3650 and -5 becomes 0. One that does not fit counts as unreadable, so 2147483648 gives 14
    // and not 3650. Text is read as a whole decimal number: "10d" is not cut down to 10, nor
    // "0x10" taken as 16.
    const IntCase cases[] = {
        {"absent", std::nullopt, 14},
        {"plain", QStringLiteral("30"), 30},
        {"padded", QStringLiteral("  7 "), 7},
        {"zero keeps everything", QStringLiteral("0"), 0},
        {"upper bound", QStringLiteral("3650"), 3650},
        {"above the bound", QStringLiteral("5000"), 3650},
        {"far above the bound", QStringLiteral("99999"), 3650},
        {"negative", QStringLiteral("-5"), 0},
        {"int32 maximum", QStringLiteral("2147483647"), 3650},
        {"beyond int32", QStringLiteral("2147483648"), 14},
        {"beyond int32, negative", QStringLiteral("-2147483649"), 14},
        {"fraction", QStringLiteral("2.5"), 14},
        {"word", QStringLiteral("fourteen"), 14},
        {"number with unit", QStringLiteral("10d"), 14},
        {"hexadecimal", QStringLiteral("0x10"), 14},
        {"empty", QStringLiteral(""), 14},
        {"plus sign", QStringLiteral("+20"), 20},
    };
    for (const IntCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(settings::trash_retention_days_value(c.stored), c.expected);
        // The general reader, given default 14 and the range 0 to 3650, has to agree with the
        // retention reader on every row.
        EXPECT_EQ(settings::int_value(c.stored, 14, 0, 3650), c.expected);
    }
}

TEST(VaultSyncSettings, RetentionClampKeepsTheRange)
{
    // Zero is inside the range and means that nothing is pruned, so a negative value ends there
    // and not at the default.
    EXPECT_EQ(settings::clamp_trash_retention_days(-5), 0);
    EXPECT_EQ(settings::clamp_trash_retention_days(5000), 3650);
    EXPECT_EQ(settings::clamp_trash_retention_days(14), 14);
}

} // namespace
