/*
 * Checks that a content digest reads back and compares as the text it was given, whichever of its
 * two forms holds it. The first test runs a table of texts through construction, reading and
 * equality; the second covers unequal pairs, empty and blank texts, and one object that is
 * assigned and then cleared.
 */
#include "vault_sync_planner/vault_sync_content_digest.h"

#include <gtest/gtest.h>

namespace vorlen::desktop::vault_sync {
namespace {

// SHA-256 of "abc", as sha256sum prints it.
const QString kAbc
    = QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

TEST(VaultSyncContentDigest, ReadsBackExactlyWhatWasSetInEitherForm)
{
    const struct
    {
        const char *name;
        QString text;
        // True only for exactly 64 lower-case hex digits. The row ending in g has the right length
        // too, so length alone cannot decide the form.
        bool as_bytes;
    } cases[] = {
        { "the metadata's lower-case hex", kAbc, true },
        { "all zero bytes", QString(64, QLatin1Char('0')), true },
        { "upper-case hex stays text", kAbc.toUpper(), false },
        { "hex with a blank stays text", QLatin1Char(' ') + kAbc, false },
        { "one digit short", kAbc.left(63), false },
        { "one digit over", kAbc + QLatin1Char('0'), false },
        { "a non-hex letter", kAbc.left(63) + QLatin1Char('g'), false },
        { "a short made-up digest", QStringLiteral("ab12"), false },
        { "an empty text", QString(), false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ContentDigest digest(c.text);
        EXPECT_EQ(digest.held_as_bytes(), c.as_bytes);
        EXPECT_EQ(digest.text(), c.text);
        EXPECT_EQ(QString(digest), c.text);
        EXPECT_EQ(digest.isEmpty(), c.text.isEmpty());
        // Blank is wider than empty: a text of spaces only is blank, yet not empty.
        EXPECT_EQ(digest.is_blank(), c.text.trimmed().isEmpty());
        EXPECT_TRUE(digest == c.text);
        EXPECT_TRUE(digest == ContentDigest(c.text));
    }
}

TEST(VaultSyncContentDigest, ComparesAsItsText)
{
    // The same digest value in upper case is still a different text, so the two are not equal.
    EXPECT_FALSE(ContentDigest(kAbc) == ContentDigest(kAbc.toUpper()));
    EXPECT_FALSE(ContentDigest(kAbc) == QString(64, QLatin1Char('0')));
    EXPECT_FALSE(ContentDigest(kAbc) == ContentDigest());
    EXPECT_TRUE(ContentDigest(QStringLiteral("")) == ContentDigest());
    EXPECT_TRUE(ContentDigest(QStringLiteral(" ")).is_blank());
    EXPECT_FALSE(ContentDigest(QStringLiteral(" ")).isEmpty());

    // One object changes form here: assigning takes it to bytes, and clearing must drop that form
    // along with the value.
    ContentDigest digest;
    digest = kAbc;
    EXPECT_TRUE(digest.held_as_bytes());
    digest.clear();
    EXPECT_TRUE(digest.isEmpty());
    EXPECT_FALSE(digest.held_as_bytes());
}

} // namespace
} // namespace vorlen::desktop::vault_sync
