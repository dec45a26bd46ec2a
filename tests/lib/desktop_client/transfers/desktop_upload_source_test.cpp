/*
 * Checks the text form of an upload source's identity, and the parsing of references to a vault
 * upload key bundle. One helper supplies a valid base identity, and the tests alter copies of it
 * to reach the version with a change stamp, the one with a data generation and the one with a
 * journal. Identities run through writer, reader and matcher, so an error in one shows up as a
 * disagreement with another. Further cases pin down which texts are refused, that repeated reads
 * answer alike, and which stamps decide a match.
 */
#include "desktop_client/transfers/desktop_upload_source.h"
#include "desktop_client/secure_store/desktop_vault_upload_key_bundle.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace vorlen::desktop {
namespace {

DesktopUploadSourceIdentity stat_identity()
{
    DesktopUploadSourceIdentity identity;
    // This is 2^64 - 1, the largest unsigned 64-bit value. An id that passed through a signed
    // integer or a double on its way would not come back as the same text.
    identity.device_id = QStringLiteral("18446744073709551615");
    identity.file_id = QStringLiteral("42");
    identity.size = 100;
    identity.last_write_stamp = -1500000000;
    identity.change_stamp = 7;
    return identity;
}

TEST(DesktopUploadSourceIdentity, EachVersionWritesItsKeysAndReadsBack)
{
    DesktopUploadSourceIdentity v1 = stat_identity();
    // The 64-bit values are written as strings, since a JSON number read as a double is exact only
    // up to 2^53. The keys stand in alphabetical order, as in a QJsonObject, and only the version
    // is a number.
    EXPECT_EQ(desktop_upload_source_identity_to_json(v1),
        QStringLiteral("{\"change_stamp\":\"7\",\"device_id\":\"18446744073709551615\","
                       "\"file_id\":\"42\",\"last_write_stamp\":\"-1500000000\",\"size\":\"100\","
                       "\"version\":1}"));
    DesktopUploadSourceIdentity v2 = stat_identity();
    v2.change_stamp = 0;
    v2.data_generation = 4294967295U;
    v2.birth_stamp = 9;
    DesktopUploadSourceIdentity v3 = stat_identity();
    v3.journal = DesktopUploadSourceJournal { 18446744073709551615ULL, 5 };
    for (const DesktopUploadSourceIdentity &identity : { v1, v2, v3 }) {
        const QString json = desktop_upload_source_identity_to_json(identity);
        // Leading blanks are legal JSON, so the reader must accept a text that is not byte for
        // byte the writer's.
        const auto parsed = desktop_upload_source_identity_from_json(QStringLiteral("  ") + json);
        ASSERT_TRUE(parsed) << json.toStdString();
        EXPECT_TRUE(desktop_upload_source_identity_matches(identity, *parsed));
        // The match alone would not notice a wrong change stamp where a generation is set, so the
        // rewritten text is compared as well.
        EXPECT_EQ(desktop_upload_source_identity_to_json(*parsed), json);
    }
    EXPECT_FALSE(desktop_upload_source_identity_to_json(v2).contains(QLatin1String("change_stamp")));
}

// Written directly for plain ids, the text must stay exactly what the JSON writer makes of the
// same document, for every version and at the ends of every range; other ids take the writer.
TEST(DesktopUploadSourceIdentity, TheTextIsTheJsonWritersOwnForEveryShape)
{
    constexpr std::int64_t low = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t high = std::numeric_limits<std::int64_t>::max();
    struct Case
    {
        const char *name;
        std::function<void(DesktopUploadSourceIdentity &)> shape;
    };
    const Case cases[] = {
        { "stat identity", [](auto &) {} },
        { "extreme stamps and size",
            [&](auto &i) {
                // The lowest value, -2^63, has no positive counterpart in 64 bits, so digits made
                // by first negating it would overflow.
                i.last_write_stamp = low;
                i.change_stamp = high;
                i.size = high;
            } },
        { "generation", [](auto &i) { i.data_generation = 1; i.birth_stamp = -3; } },
        { "journal", [](auto &i) { i.journal = DesktopUploadSourceJournal { 1, high }; } },
        { "generation and journal",
            [](auto &i) {
                i.data_generation = 4294967295U;
                i.journal = DesktopUploadSourceJournal { 18446744073709551615ULL, 1 };
            } },
        { "ids that need escaping",
            [](auto &i) {
                i.device_id = QStringLiteral("dev\"\\\u00e9");
                i.file_id = QStringLiteral("-7");
            } },
        { "one id plain, one not", [](auto &i) { i.file_id = QStringLiteral("4 2"); } },
    };
    for (const Case &c : cases) {
        DesktopUploadSourceIdentity identity = stat_identity();
        c.shape(identity);
        const QString json = desktop_upload_source_identity_to_json(identity);
        // Parsing the text and writing it again gives the reference. It equals the input only if
        // that already had sorted keys, no blanks and Qt's own escaping.
        const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8());
        ASSERT_TRUE(document.isObject()) << c.name;
        EXPECT_EQ(json, QString::fromUtf8(document.toJson(QJsonDocument::Compact))) << c.name;
        // The reader takes a journal only with the change stamp; no platform makes both.
        if (identity.journal && identity.data_generation != 0)
            continue;
        const auto parsed = desktop_upload_source_identity_from_json(json);
        ASSERT_TRUE(parsed) << c.name;
        EXPECT_TRUE(desktop_upload_source_identity_matches(identity, *parsed)) << c.name;
        EXPECT_EQ(parsed->device_id, identity.device_id) << c.name;
        EXPECT_EQ(parsed->file_id, identity.file_id) << c.name;
        // With a generation set, the text leaves the change stamp out, so the base value 7 reads
        // back as 0.
        EXPECT_EQ(parsed->change_stamp, identity.data_generation ? 0 : identity.change_stamp) << c.name;
    }
}

TEST(DesktopUploadSourceIdentity, ReaderRefusesMalformedTexts)
{
    // The versioned objects break one rule each: a version given as a string, a generation of 0 or
    // of 4294967296 (one past 32 bits), an unknown version 4, a size below zero or given as a
    // number, a missing change stamp, a journal id or file_usn of 0.
    const char *const texts[] = {
        "",
        "[]",
        "{",
        R"({"version":"2","device_id":"1","file_id":"2","size":"0","last_write_stamp":"0","birth_stamp":"0","data_generation":"1"})",
        R"({"version":2,"device_id":"1","file_id":"2","size":"0","last_write_stamp":"0","birth_stamp":"0","data_generation":"4294967296"})",
        R"({"version":2,"device_id":"1","file_id":"2","size":"0","last_write_stamp":"0","birth_stamp":"0","data_generation":"0"})",
        R"({"version":4,"device_id":"1","file_id":"2","size":"0","last_write_stamp":"0","change_stamp":"0"})",
        R"({"version":1,"device_id":"","file_id":"2","size":"0","last_write_stamp":"0","change_stamp":"0"})",
        R"({"version":1,"device_id":"1","file_id":"2","size":"-1","last_write_stamp":"0","change_stamp":"0"})",
        R"({"version":1,"device_id":"1","file_id":"2","size":5,"last_write_stamp":"0","change_stamp":"0"})",
        R"({"version":1,"device_id":"1","file_id":"2","size":"5","last_write_stamp":"0"})",
        R"({"version":3,"device_id":"1","file_id":"2","size":"5","last_write_stamp":"0","change_stamp":"0","journal_id":"0","file_usn":"1"})",
        R"({"version":3,"device_id":"1","file_id":"2","size":"5","last_write_stamp":"0","change_stamp":"0","journal_id":"1","file_usn":"0"})",
    };
    for (const char *text : texts)
        EXPECT_FALSE(desktop_upload_source_identity_from_json(QString::fromUtf8(text))) << text;
    DesktopUploadSourceIdentity invalid = stat_identity();
    // An identity without a file id yields an empty text instead of JSON.
    invalid.file_id.clear();
    EXPECT_TRUE(desktop_upload_source_identity_to_json(invalid).isEmpty());
}

// Recent texts are answered from memory: reading texts in turns, each repeated and left for
// others, must answer every read as the first read of that text did.
TEST(DesktopUploadSourceIdentity, TextsReadInTurnsAreAnsweredAsTheirFirstRead)
{
    DesktopUploadSourceIdentity other = stat_identity();
    // The two texts then differ in a single digit and have the same length, so a memory that
    // compared anything less than the whole text could mix them up.
    other.file_id = QStringLiteral("43");
    DesktopUploadSourceIdentity generation = stat_identity();
    generation.change_stamp = 0;
    generation.data_generation = 3;
    const QString v1 = desktop_upload_source_identity_to_json(stat_identity());
    const QStringList texts = {
        v1,
        desktop_upload_source_identity_to_json(other),
        QStringLiteral("{"),
        QStringLiteral(" ") + v1,
        desktop_upload_source_identity_to_json(generation),
        QString(),
    };
    const auto answer = [](const std::optional<DesktopUploadSourceIdentity> &identity) {
        // Rewriting the identity turns both outcomes into one string, so the copy of v1 with a
        // leading blank is expected to answer as plain v1.
        return identity ? desktop_upload_source_identity_to_json(*identity) : QStringLiteral("refused");
    };
    const QStringList first = {v1, texts[1], QStringLiteral("refused"), v1, texts[4], QStringLiteral("refused")};
    for (qsizetype i = 0; i < texts.size(); ++i)
        EXPECT_EQ(answer(desktop_upload_source_identity_from_json(texts[i])), first[i]);
    // The numbers are indexes into texts. The first row repeats 0 at once and comes back to it
    // after 1 and 2; the others do the same with refused texts and with the blank-led copy of v1.
    const int orders[][8] = {{0, 0, 1, 0, 1, 1, 2, 0}, {3, 2, 3, 4, 5, 4, 1, 3}, {5, 5, 0, 2, 2, 4, 0, 1}};
    for (const auto &order : orders) {
        for (const int i : order) {
            SCOPED_TRACE(texts[i].toStdString());
            EXPECT_EQ(answer(desktop_upload_source_identity_from_json(texts[i])), first[i]);
        }
    }
}

TEST(DesktopUploadSourceIdentity, MatchComparesTheStampOfItsVersion)
{
    const DesktopUploadSourceIdentity base = stat_identity();
    DesktopUploadSourceIdentity changed = base;
    changed.change_stamp += 1;
    EXPECT_FALSE(desktop_upload_source_identity_matches(base, changed));
    DesktopUploadSourceIdentity generation = base;
    generation.data_generation = 3;
    generation.birth_stamp = 1;
    DesktopUploadSourceIdentity other_change = generation;
    other_change.change_stamp = 99;
    // A generation and its birth stamp decide the match here; the change stamps 7 and 99 are
    // passed over.
    EXPECT_TRUE(desktop_upload_source_identity_matches(generation, other_change));
    other_change.birth_stamp = 2;
    EXPECT_FALSE(desktop_upload_source_identity_matches(generation, other_change));
    DesktopUploadSourceIdentity journal = base;
    journal.journal = DesktopUploadSourceJournal { 1, 1 };
    EXPECT_FALSE(desktop_upload_source_identity_matches(base, journal));
    DesktopUploadSourceIdentity invalid = base;
    invalid.size = -1;
    // An invalid identity does not match even itself, so two unusable ones cannot pass for the
    // same source.
    EXPECT_FALSE(desktop_upload_source_identity_matches(invalid, invalid));
}

TEST(DesktopVaultUploadKeyBundleRef, ParsesOnlyTwoNonBlankParts)
{
    struct Case
    {
        const char *text;
        const char *bundle;
        const char *transfer;
    };
    // The prefix must fit exactly, case included, and exactly two parts must follow that are not
    // blank once trimmed. Thus " b1 : t1 " gives b1 and t1, while b:t:x has a part too many. A
    // null bundle marks a text to be refused.
    const Case cases[] = {
        { " vf_vault_upload_bundle: b1 : t1 ", "b1", "t1" },
        { "vf_vault_upload_bundle:b:t", "b", "t" },
        { "vf_vault_upload_bundle_key:b1", nullptr, nullptr },
        { "vf_vault_upload_key:t1", nullptr, nullptr },
        { "VF_VAULT_UPLOAD_BUNDLE:b:t", nullptr, nullptr },
        { "vf_vault_upload_bundle:b:t:x", nullptr, nullptr },
        { "vf_vault_upload_bundle:b: ", nullptr, nullptr },
        { "vf_vault_upload_bundle::t", nullptr, nullptr },
        { "vf_vault_upload_bundle:b", nullptr, nullptr },
        { "", nullptr, nullptr },
    };
    for (const Case &c : cases) {
        const auto ref = desktop_vault_upload_key_bundle_ref(QString::fromUtf8(c.text));
        ASSERT_EQ(ref.has_value(), c.bundle != nullptr) << c.text;
        if (ref) {
            EXPECT_EQ(ref->bundle_id, QString::fromUtf8(c.bundle));
            EXPECT_EQ(ref->transfer_id, QString::fromUtf8(c.transfer));
        }
    }
}

} // namespace
} // namespace vorlen::desktop
