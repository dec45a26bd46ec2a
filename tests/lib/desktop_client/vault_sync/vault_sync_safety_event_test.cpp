/*
 * Checks the two setting keys of a safety review and the reader that turns its stored JSON into an
 * event. The keys are built from trimmed ids and come back empty when an id is blank, so a caller
 * can tell that there is nothing to look up. The reader returns no event unless the text is a JSON
 * object with a usable root id and fingerprint that is not marked as no longer pending. Past that
 * gate it is lenient: other missing or mistyped fields take defaults instead of spoiling the
 * event.
 */
#include "desktop_client/vault_sync/vault_sync_safety_event.h"

#include <gtest/gtest.h>

#include <optional>

namespace vault_sync_safety_event_test {

using vorlen::desktop::DesktopVaultSyncSafetyEvent;
using vorlen::desktop::vault_sync::vault_sync_safety_event_from_json;
using vorlen::desktop::vault_sync::vault_sync_safety_decision_key;
using vorlen::desktop::vault_sync::vault_sync_safety_pending_key;

TEST(VaultSyncSafetyPendingKey, TrimsTheRootIdAndHasNoKeyForABlankOne)
{
    // The surrounding blanks must not reach the key, or the same root would be stored under two
    // names depending on how its id was passed.
    EXPECT_EQ(vault_sync_safety_pending_key(QStringLiteral("  r-1 ")),
              QStringLiteral("vault_sync.safety.pending.r-1.v1"));
    // An empty result stands for no key. Without it, all blank ids would share one key with
    // nothing between "pending." and ".v1".
    EXPECT_TRUE(vault_sync_safety_pending_key(QStringLiteral("   ")).isEmpty());
    EXPECT_TRUE(vault_sync_safety_pending_key(QString()).isEmpty());
}

TEST(VaultSyncSafetyDecisionKey, TrimsBothPartsAndHasNoKeyWhenEitherIsBlank)
{
    // Tabs count as blanks too, and both parts are trimmed on their own before they are joined as
    // root id, then fingerprint.
    EXPECT_EQ(vault_sync_safety_decision_key(QStringLiteral(" r-1\t"), QStringLiteral("  ab12 ")),
              QStringLiteral("vault_sync.safety.decision.r-1.ab12.v1"));
    // A placeholder inside the id stays text: the fingerprint is not substituted into it.
    EXPECT_EQ(vault_sync_safety_decision_key(QStringLiteral("r%2"), QStringLiteral("f")),
              QStringLiteral("vault_sync.safety.decision.r%2.f.v1"));
    // One blank part is enough to give no key, whichever of the two it is.
    EXPECT_TRUE(vault_sync_safety_decision_key(QStringLiteral("  "), QStringLiteral("f")).isEmpty());
    EXPECT_TRUE(vault_sync_safety_decision_key(QStringLiteral("r"), QStringLiteral(" \n")).isEmpty());
    EXPECT_TRUE(vault_sync_safety_decision_key(QString(), QString()).isEmpty());
    // Another fingerprint is another review: its answer is kept apart.
    EXPECT_NE(vault_sync_safety_decision_key(QStringLiteral("r"), QStringLiteral("f1")),
              vault_sync_safety_decision_key(QStringLiteral("r"), QStringLiteral("f2")));
}

// One text that must give no event; the name is printed when the check fails.
struct RefusedCase
{
    const char *name;
    const char *text;
};

TEST(VaultSyncSafetyEventFromJson, RefusesWhatIsNoPendingReviewOfARoot)
{
    // The object rows are otherwise well formed and spoil one thing each, so a failure points at a
    // single check. A missing "pending" is not among the refusals, only an explicit false is. The
    // root id 7 shows that a number is not turned into the text "7", and the array shows that the
    // reader does not look inside for an object.
    const RefusedCase cases[] = {
        {"empty", ""},
        {"blank", "  \n\t "},
        {"not json", "{\"sync_root_id\": "},
        {"an array", "[{\"sync_root_id\":\"r\",\"fingerprint\":\"f\"}]"},
        {"a string", "\"text\""},
        {"not pending", "{\"pending\":false,\"sync_root_id\":\"r\",\"fingerprint\":\"f\"}"},
        {"no root id", "{\"fingerprint\":\"f\"}"},
        {"blank root id", "{\"sync_root_id\":\"   \",\"fingerprint\":\"f\"}"},
        {"root id a number", "{\"sync_root_id\":7,\"fingerprint\":\"f\"}"},
        {"no fingerprint", "{\"sync_root_id\":\"r\"}"},
        {"blank fingerprint", "{\"sync_root_id\":\"r\",\"fingerprint\":\" \"}"},
    };
    for (const RefusedCase &c : cases)
        EXPECT_FALSE(vault_sync_safety_event_from_json(QString::fromUtf8(c.text)).has_value()) << c.name;
}

TEST(VaultSyncSafetyEventFromJson, ReadsEveryKeyOfTheStoredForm)
{
    // Fills every field with its own value, so two fields read from each other's key would show
    // up. The ids and the reason are padded to prove the trimming, and the blanks around the whole
    // object prove that the text may be padded as well.
    const std::optional<DesktopVaultSyncSafetyEvent> event = vault_sync_safety_event_from_json(
        QStringLiteral("  {\"pending\":true,\"sync_root_id\":\" r-1 \",\"workspace_id\":\" w \","
                       "\"vault_id\":\" v \",\"scope_object_id\":\" s \","
                       "\"reason\":\" empty-tracked-local-scan \",\"fingerprint\":\" fp \","
                       "\"title\":\" Review \",\"message\":\" Look \",\"local_path\":\" /home/a \","
                       "\"affected_count\":3,\"planned_remote_deletions\":4,\"tracked_file_items\":5,"
                       "\"local_files\":6,\"local_dirs\":7,\"remote_items\":8,"
                       "\"created_at\":\"1700000000123\",\"affected_paths\":[\" a.txt \",\"\",\"  \",7,\"b\"]}  "));
    // Stops here if there is no event, because the lines below read through the optional.
    ASSERT_TRUE(event.has_value());
    EXPECT_TRUE(event->pending);
    EXPECT_EQ(event->sync_root_id, QStringLiteral("r-1"));
    EXPECT_EQ(event->workspace_id, QStringLiteral("w"));
    EXPECT_EQ(event->vault_id, QStringLiteral("v"));
    EXPECT_EQ(event->scope_object_id, QStringLiteral("s"));
    EXPECT_EQ(event->reason, QStringLiteral("empty-tracked-local-scan"));
    EXPECT_EQ(event->fingerprint, QStringLiteral("fp"));
    // Texts the user reads are kept as stored.
    EXPECT_EQ(event->title, QStringLiteral(" Review "));
    EXPECT_EQ(event->message, QStringLiteral(" Look "));
    EXPECT_EQ(event->local_path, QStringLiteral(" /home/a "));
    EXPECT_EQ(event->affected_count, 3);
    EXPECT_EQ(event->planned_remote_deletions, 4);
    EXPECT_EQ(event->tracked_file_items, 5);
    EXPECT_EQ(event->local_files, 6);
    EXPECT_EQ(event->local_dirs, 7);
    EXPECT_EQ(event->remote_items, 8);
    // The time is stored as text, not as a JSON number, and this value is far beyond 32 bits, so
    // it needs a 64-bit field all the way.
    EXPECT_EQ(event->created_at, 1700000000123LL);
    // Five entries go in and two come out: " a.txt " is trimmed, the empty and the blank one are
    // dropped, the number 7 is dropped because it is no string, and "b" stays. The order is kept.
    EXPECT_EQ(event->affected_paths, (QStringList{QStringLiteral("a.txt"), QStringLiteral("b")}));
}

// One variation of an otherwise minimal review and the values the reader should give for it.
struct DefaultCase
{
    const char *name;
    // Begins with a comma when it is not empty, because it is placed right after the fingerprint
    // and before the closing brace.
    const char *extra; // appended to a minimal pending review
    bool pending;
    // A null pointer here or in message stands for the standard wording, which keeps the rows
    // short.
    const char *title;
    const char *message;
    long long created_at;
};

TEST(VaultSyncSafetyEventFromJson, MissingAndOddValuesTakeTheirDefaults)
{
    const QString standard_title = QStringLiteral("Review Vault Sync");
    const QString standard_message =
        QStringLiteral("Review the pending Vault Sync action before continuing.");
    // Shows where leniency ends. The text "no" for pending is not a boolean, so the review stays
    // pending. The time is read only from a string: the number 1700000000123 gives 0, and "12x"
    // gives 0 instead of 12. A negative string is a valid number and passes through as -5.
    const DefaultCase cases[] = {
        {"pending missing", "", true, nullptr, nullptr, 0},
        {"pending not a bool", ",\"pending\":\"no\"", true, nullptr, nullptr, 0},
        {"blank title and message", ",\"title\":\"  \",\"message\":\"\"", true, nullptr, nullptr, 0},
        {"title a number", ",\"title\":5", true, nullptr, nullptr, 0},
        {"kept title", ",\"title\":\"Mine\",\"message\":\"Text\"", true, "Mine", "Text", 0},
        {"created_at a number", ",\"created_at\":1700000000123", true, nullptr, nullptr, 0},
        {"created_at unparsable", ",\"created_at\":\"12x\"", true, nullptr, nullptr, 0},
        {"created_at negative", ",\"created_at\":\"-5\"", true, nullptr, nullptr, -5},
    };
    for (const DefaultCase &c : cases) {
        // With an empty extra this is the smallest accepted review, holding only a root id and a
        // fingerprint.
        const QString text = QStringLiteral("{\"sync_root_id\":\"r\",\"fingerprint\":\"f\"%1}")
                                 .arg(QString::fromUtf8(c.extra));
        const std::optional<DesktopVaultSyncSafetyEvent> event = vault_sync_safety_event_from_json(text);
        ASSERT_TRUE(event.has_value()) << c.name;
        EXPECT_EQ(event->pending, c.pending) << c.name;
        EXPECT_EQ(event->title, c.title ? QString::fromUtf8(c.title) : standard_title) << c.name;
        EXPECT_EQ(event->message, c.message ? QString::fromUtf8(c.message) : standard_message) << c.name;
        EXPECT_EQ(event->created_at, c.created_at) << c.name;
        // No row supplies counts or paths, so these must come out as zero and empty whatever else
        // is odd in the text.
        EXPECT_EQ(event->affected_count, 0) << c.name;
        EXPECT_TRUE(event->affected_paths.isEmpty()) << c.name;
    }
}

TEST(VaultSyncSafetyEventFromJson, CountsOfAnotherTypeReadAsZero)
{
    // Neither the text "3" nor the boolean true is converted to a count, and a lone string is not
    // taken as a list of one path. The event itself is still accepted, since only the root id and
    // the fingerprint are required to have the right type.
    const std::optional<DesktopVaultSyncSafetyEvent> event = vault_sync_safety_event_from_json(
        QStringLiteral("{\"sync_root_id\":\"r\",\"fingerprint\":\"f\",\"affected_count\":\"3\","
                       "\"local_files\":true,\"affected_paths\":\"a.txt\"}"));
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->affected_count, 0);
    EXPECT_EQ(event->local_files, 0);
    EXPECT_TRUE(event->affected_paths.isEmpty());
}

} // namespace vault_sync_safety_event_test
