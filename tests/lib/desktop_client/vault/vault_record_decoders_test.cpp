/*
 * Pins down how vault JSON turns into record structs and back, using small literals and filled-in
 * structs. The round-trip tests write a struct with its writer, read the result back and compare
 * with operator==, so a key dropped on either side shows up as an inequality. The other tests
 * separate two kinds of bad input: a missing or blank id makes the whole record absent, while a
 * mistyped optional field falls back to a default and leaves the record usable. Tables of cases
 * run one decoder over many values of a single key. The helpers at the top build fresh values on
 * every call, so the tests share no state and need no order.
 */
#include "desktop_client/vault/vault_record_decoders.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace vorlen::desktop::vault {
namespace vault_record_decoders_test {

// Text that does not parse gives a null document, and object() then returns an empty object
// instead of reporting an error. A typo in a literal therefore looks like a record without keys,
// which matters most in tests that expect no record.
QJsonObject obj(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// As with obj, broken text or a root that is not an array comes back as an empty array, so list
// tests check the size before they look at elements.
QJsonArray arr(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).array();
}

// The numbers 3, 2 and 4 differ from one another, and the first two also differ from the defaults
// 1 and 0, so a lost or swapped key breaks a round trip. Envelope fields not set here stay at
// their defaults.
VaultEncryptedMetadata sample_envelope()
{
    VaultEncryptedMetadata m;
    m.ciphertext_b64 = QStringLiteral("Y2lwaGVy");
    m.nonce_b64 = QStringLiteral("bm9uY2U=");
    m.metadata_wrapped_key_b64 = QStringLiteral("d3JhcA==");
    m.metadata_key_version = 3;
    m.metadata_wrap_algorithm = 2;
    m.metadata_recipient_key_version = 4;
    return m;
}

// These values form the combination that an entry accepts as its format expectation.
// EntryFormatExpectation changes them one at a time, so an edit here also shifts the baseline of
// that test.
VaultEncryptedFileFormat v1_format()
{
    VaultEncryptedFileFormat f;
    f.format_id = QStringLiteral("vorlenfile-vault");
    f.format_version = 1;
    f.chunk_nonce_scheme = QStringLiteral("fixed-zero32-be64-index-v1");
    f.manifest_auth_algorithm = QStringLiteral("HMAC-SHA-256");
    f.manifest_auth_tag_b64 = QStringLiteral("dGFn");
    return f;
}

// Flags that default to true are set to false here and the others to true. Left at its default, a
// flag would compare equal even if the writer or the reader forgot its key.
TEST(VaultRecordDecoders, WorkspaceRoundTripsTheAgentsForm)
{
    VaultWorkspace w;
    // Version and availability have to agree: the reader reports an export as available only for
    // version 1, so a 2 here would come back with the flag cleared and the comparison would fail.
    w.verification_export_version = 1;
    w.verification_export_available = true;
    w.vault_id = QStringLiteral("v-1");
    w.workspace_id = QStringLiteral("w-1");
    // Display names keep their surrounding spaces, unlike ids, which the reader trims.
    w.name = QStringLiteral(" Team ");
    w.label = w.kind_label = w.scope_label = w.secondary = QStringLiteral("x");
    w.team_id = QStringLiteral("t");
    w.workspace_type = QStringLiteral("team");
    w.metadata_privacy_mode = QStringLiteral("private");
    w.root_object_id = QStringLiteral("r");
    w.scope_object_id = QStringLiteral("s");
    w.search_scope_object_id = QStringLiteral("ss");
    w.encrypted_names_enabled = false;
    w.is_vault_intake = w.is_shared_scope = w.is_pending_delete = true;
    w.can_write = false;
    w.storage_billing_details_visible = true;
    w.deleting_at = QStringLiteral("2026-01-01");
    w.has_encrypted_metadata = true;
    w.encrypted_metadata = sample_envelope();
    w.storage_current_size_label = QStringLiteral("1 GB");
    w.storage_workspace_current_size_label = QStringLiteral("2 GB");
    w.storage_included_size_label = QStringLiteral("3 GB");
    w.storage_offering_label = QStringLiteral("Plus");
    // This is the largest generation the reader accepts. One more would be stored as an empty
    // string and the structs would differ.
    w.authorization_generation = QStringLiteral("9223372036854775807");
    const auto decoded = vault_workspace_from_json(vault_workspace_to_json(w));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, w);

    // A vault_id alone is enough for a record, and it shows the defaults for everything else.
    const auto defaults = vault_workspace_from_json(obj(R"({"vault_id":"v"})"));
    ASSERT_TRUE(defaults);
    EXPECT_TRUE(defaults->encrypted_names_enabled);
    EXPECT_TRUE(defaults->can_write);
    // The text "false" is not a JSON boolean, so it counts as missing and the default of true
    // applies.
    EXPECT_TRUE(vault_workspace_from_json(obj(R"({"vault_id":"v","can_write":"false"})"))
                    ->can_write);
}

// Either id can stand in for the other when one is blank after trimming, and the record is absent
// only when both are blank. The older-looking key "id" is consulted just when workspace_id is
// missing or is not a string.
TEST(VaultRecordDecoders, WorkspaceIdentity)
{
    struct Case
    {
        const char *json;
        bool present;
        const char *vault_id;
        const char *workspace_id;
    };
    // Compare two rows: with workspace_id 7, the number is ignored and "id" supplies "a" for both
    // ids. With workspace_id "", the value is a string, so "id" is passed over, both ids stay
    // blank and there is no record, unless a vault_id such as "v" fills them.
    const Case cases[] = {
        {R"({"id":"a"})", true, "a", "a"},
        {R"({"vault_id":" v "})", true, "v", "v"},
        {R"({"workspace_id":7,"id":"a"})", true, "a", "a"},
        {R"({"workspace_id":"","id":"a"})", false, "", ""},
        {R"({"workspace_id":"","id":"a","vault_id":"v"})", true, "v", "v"},
        {R"({"workspace_id":" \t ","vault_id":"\n"})", false, "", ""},
        {R"({"workspace_id":"w","vault_id":"v"})", true, "v", "w"},
        {R"({"name":"only a name"})", false, "", ""},
    };
    for (const auto &c : cases) {
        // The assertions below do not name their row, so the trace adds the JSON of the current
        // case to a failure message.
        SCOPED_TRACE(c.json);
        const auto w = vault_workspace_from_json(obj(c.json));
        // A mismatch ends the whole test here, leaving later rows unrun. The check on w below is
        // still needed, because rows that expect no record pass this line with an empty optional.
        ASSERT_EQ(w.has_value(), c.present);
        if (w) {
            EXPECT_EQ(w->vault_id, QString::fromLatin1(c.vault_id));
            EXPECT_EQ(w->workspace_id, QString::fromLatin1(c.workspace_id));
        }
    }
}

// The version is stored as sent if it is a number, even an unsupported one, but availability needs
// both version 1 and a real boolean true. So version 2 with true gives 2 and false, while version
// "1" is read as 0 and therefore gives false as well.
TEST(VaultRecordDecoders, WorkspaceVerificationExport)
{
    struct Case
    {
        const char *json;
        int version;
        bool available;
    };
    const Case cases[] = {
        {R"({"id":"a","verification_export":{"version":1,"available":true}})", 1, true},
        {R"({"id":"a","verification_export":{"version":2,"available":true}})", 2, false},
        {R"({"id":"a","verification_export":{"version":"1","available":true}})", 0, false},
        {R"({"id":"a","verification_export":{"version":1,"available":"true"}})", 1, false},
        {R"({"id":"a","verification_export":[1]})", 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        const auto w = vault_workspace_from_json(obj(c.json));
        ASSERT_TRUE(w);
        EXPECT_EQ(w->verification_export_version, c.version);
        EXPECT_EQ(w->verification_export_available, c.available);
    }
}

// The generation is kept as text and only in its plain decimal form: a JSON string without sign,
// leading zero or spaces that fits a signed 64-bit integer. A refused value becomes an empty
// string and does not cost the caller the workspace.
TEST(VaultRecordDecoders, WorkspaceAuthorizationGeneration)
{
    struct Case
    {
        // Raw JSON, quotes included, so a row picks the type as well as the value: "42" in quotes
        // is a string and is kept, bare 42 is a number and is refused.
        const char *value;
        const char *stored;
    };
    // 9223372036854775808 is one past the signed limit. 12345678901234567890 would still fit an
    // unsigned 64-bit integer, so that row catches a range check done with the wrong type.
    const Case cases[] = {
        {R"("42")", "42"},
        {R"("9223372036854775807")", "9223372036854775807"},
        {R"("042")", ""},
        {R"("")", ""},
        {R"(" 42")", ""},
        {R"("+42")", ""},
        {R"("9223372036854775808")", ""},
        {R"("12345678901234567890")", ""},
        {"42", ""},
        {"null", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        const QByteArray json =
            QByteArray(R"({"id":"a","authorization_generation":)") + c.value + "}";
        const auto w = vault_workspace_from_json(QJsonDocument::fromJson(json).object());
        ASSERT_TRUE(w);
        EXPECT_EQ(w->authorization_generation, QString::fromLatin1(c.stored));
    }
}

// The flag ends up true if the sender set it or if the envelope is usable, and usable means that
// ciphertext and nonce are both non-blank. Workspaces, entries and folders follow the same rule.
TEST(VaultRecordDecoders, EnvelopeFlagFollowsAUsableEnvelope)
{
    const char *usable = R"("encrypted_metadata":{"ciphertext_b64":"Yw==","nonce_b64":"bg=="})";
    const char *blank_nonce = R"("encrypted_metadata":{"ciphertext_b64":"Yw==","nonce_b64":" "})";
    // Each prefix is an unfinished object ending in a comma. The lambda appends the flag, the
    // envelope fragment and the closing brace.
    for (const char *prefix :
         {R"({"id":"a",)", R"({"object_id":"o",)"}) {
        const auto doc = [&](bool flag, const char *envelope) {
            return QJsonDocument::fromJson(QByteArray(prefix) + "\"has_encrypted_metadata\":"
                                           + (flag ? "true," : "false,") + envelope + "}")
                .object();
        };
        // The quotes are part of the search text, so "object_id" does not match: there an
        // underscore stands before id, not a quote.
        if (QByteArray(prefix).contains("\"id\"")) {
            const auto filled = vault_workspace_from_json(doc(false, usable));
            EXPECT_TRUE(filled->has_encrypted_metadata);
            EXPECT_EQ(filled->encrypted_metadata.ciphertext_b64, QStringLiteral("Yw=="));
            // A flag that was sent as true survives an envelope that cannot be used, and the
            // envelope is left at its defaults even though a ciphertext was present. The flag by
            // itself is thus no proof that there is something to decrypt.
            const auto kept = vault_workspace_from_json(doc(true, blank_nonce));
            EXPECT_TRUE(kept->has_encrypted_metadata);
            EXPECT_EQ(kept->encrypted_metadata, VaultEncryptedMetadata{});
        } else {
            const auto entry = vault_entry_from_json(doc(false, usable));
            EXPECT_TRUE(entry->has_encrypted_metadata);
            const auto folder = vault_folder_from_json(doc(true, blank_nonce));
            EXPECT_TRUE(folder->has_encrypted_metadata);
            EXPECT_EQ(folder->encrypted_metadata.metadata_key_version, 1);
            EXPECT_EQ(folder->encrypted_metadata.metadata_wrap_algorithm, 0);
        }
    }
}

// Counts accept whole JSON numbers only: 2.5 and "12" both become 0, while -1 passes because
// negatives are not clamped. In the card list a non-object is skipped, but an empty object is kept
// as a default card, so three elements give two cards.
TEST(VaultRecordDecoders, OverviewCardsAndCounts)
{
    const auto v = vault_overview_from_json(obj(
        R"({"vault_id":" v ","summary_cards":["x",{},{"label":"Files","value":"3"}],
            "folder_count":2.5,"file_count":"12","object_count":-1})"));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->vault_id, QStringLiteral("v"));
    // The size has to stop the test when wrong, since indexing a shorter vector below is
    // undefined.
    ASSERT_EQ(v->summary_cards.size(), 2u);
    EXPECT_EQ(v->summary_cards[0], VaultSummaryCard{});
    EXPECT_EQ(v->summary_cards[1],
              (VaultSummaryCard{QStringLiteral("Files"), QStringLiteral("3"), QString()}));
    EXPECT_EQ(v->folder_count, 0);
    EXPECT_EQ(v->file_count, 0);
    EXPECT_EQ(v->object_count, -1);
    EXPECT_FALSE(vault_overview_from_json(obj(R"({"display_name":"x","folder_count":3})")));

    // Starting from the decoded overview carries the two cards and the count of -1 through the
    // writer too.
    VaultOverview full = *v;
    full.display_name = QStringLiteral(" Home ");
    full.is_vault_intake = full.is_pending_delete = full.storage_billing_details_visible = true;
    full.deleting_at = full.storage_current_size_label = full.storage_overage_size_label =
        QStringLiteral("l");
    EXPECT_EQ(vault_overview_from_json(vault_overview_to_json(full)), full);
}

// Epochs are read more leniently than counts. Text is accepted once trimmed if all of it is a
// decimal integer, with an optional sign, and numbers lose their fraction. Whatever cannot be read
// becomes 0, and the entry itself still decodes.
TEST(VaultRecordDecoders, EntryEpochReader)
{
    struct Case
    {
        const char *value;
        std::int64_t expected;
    };
    // Fractions are cut towards zero, so -1.9 gives -1 where rounding down would give -2. Text one
    // past the 64-bit limit gives 0 and is not clamped to the maximum.
    const Case cases[] = {
        {R"("1700000000")", 1700000000},
        {"1700000000", 1700000000},
        {R"(" 1700000000 ")", 1700000000},
        {R"("+1700000000")", 1700000000},
        {R"("-5")", -5},
        {R"("9223372036854775807")", INT64_MAX},
        {R"("9223372036854775808")", 0},
        {R"("17e3")", 0},
        {R"("4 2")", 0},
        {R"("0x10")", 0},
        {R"("")", 0},
        {R"("1.5")", 0},
        {"1.9", 1},
        {"-1.9", -1},
        {"true", 0},
        {"null", 0},
        {"1e300", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        const QByteArray json = QByteArray(R"({"object_id":"o","updated_at_epoch":)") + c.value + "}";
        const auto e = vault_entry_from_json(QJsonDocument::fromJson(json).object());
        ASSERT_TRUE(e);
        // C++ leaves the conversion of a double outside the target integer's range undefined, so
        // this row has no result worth comparing, and its expected column is not used.
        if (QByteArray(c.value) == "1e300")
            continue; // out of range: any value, as long as reading it is well defined
        EXPECT_EQ(e->updated_at_epoch, c.expected);
    }
}

TEST(VaultRecordDecoders, EntryRoundTripsAndKeepsNoByteSize)
{
    VaultEntry e;
    e.object_id = QStringLiteral("o");
    e.name = QStringLiteral(" report.pdf ");
    e.type = QStringLiteral("file");
    e.type_label = e.size_label = e.version_label = e.updated_label = QStringLiteral("l");
    // This has to stay 0. The reader does not take a plain size from JSON, as the "123" further
    // down shows, so another value would fail the comparison.
    e.plain_byte_size = 0;
    e.version = -3;
    // This is 2^53 + 1, the first whole number a double cannot hold. If the epoch passed through a
    // double on its way, it would come back as 9007199254740992.
    e.updated_at_epoch = 9007199254740993;
    e.note = e.mime_hint = e.mime_type = e.path = e.plaintext_sha256_hex = QStringLiteral("n");
    e.parent_object_id = QStringLiteral("p");
    e.delete_status = e.deleting_at = e.fully_deleted_at = QStringLiteral("d");
    e.deleting_at_epoch = -1;
    // The lowest 64-bit value has no positive counterpart, so parsing the digits first and
    // negating afterwards would overflow.
    e.fully_deleted_at_epoch = INT64_MIN;
    e.is_current_version = false;
    e.is_pending_delete = e.is_vault_intake_upload = true;
    e.metadata_decrypted = e.metadata_available = true;
    e.has_encrypted_metadata = true;
    e.encrypted_metadata = sample_envelope();
    // Flag and format only survive together: the reader clears the flag if the format is not the
    // accepted one, and ignores the format if the flag is false.
    e.has_authenticated_format_expectation = true;
    e.authenticated_format_expectation = v1_format();
    EXPECT_EQ(vault_entry_from_json(vault_entry_to_json(e)), e);

    // Reusing the full JSON leaves the size as the only key that differs from the round trip
    // above.
    QJsonObject with_size = vault_entry_to_json(e);
    with_size.insert(QStringLiteral("plain_byte_size"), QStringLiteral("123"));
    EXPECT_EQ(vault_entry_from_json(with_size)->plain_byte_size, 0);
    EXPECT_TRUE(vault_entry_from_json(obj(R"({"object_id":"o"})"))->is_current_version);
    EXPECT_FALSE(vault_entry_from_json(obj(R"({"object_id":"  ","name":"x"})")));
}

// There are three outcomes. With the flag and a matching format, both are kept. With the flag and
// a mismatch, the flag is cleared but the decoded format remains readable. Without the flag, the
// format is not taken over at all.
TEST(VaultRecordDecoders, EntryFormatExpectation)
{
    const QJsonObject v1 = encrypted_file_format_to_json(v1_format());
    // The fixed object_id is what makes the decoder return a value here, whatever the format
    // holds.
    const auto entry = [](bool flag, const QJsonObject &format) {
        QJsonObject o{{QStringLiteral("object_id"), QStringLiteral("o")},
                      {QStringLiteral("has_authenticated_format_expectation"), flag},
                      {QStringLiteral("expected_encrypted_file_format"), format}};
        return *vault_entry_from_json(o);
    };
    const VaultEntry trusted = entry(true, v1);
    EXPECT_TRUE(trusted.has_authenticated_format_expectation);
    EXPECT_EQ(trusted.authenticated_format_expectation, v1_format());

    struct Case
    {
        const char *name;
        const char *key;
        // Held as a JSON value and not as text, so that rows can tell null, the number 2 and the
        // string "1" apart.
        QJsonValue value;
    };
    // Each row spoils one key of the accepted format. The legacy nonce counts by its presence, so
    // even null is enough, and names are compared with regard to case.
    const Case distrusted[] = {
        {"legacy nonce as null", "legacy_file_base_nonce_b64", QJsonValue::Null},
        {"version as text", "format_version", QStringLiteral("1")},
        {"version 2", "format_version", 2},
        {"nonce scheme case", "chunk_nonce_scheme", QStringLiteral("FIXED-zero32-be64-index-v1")},
        {"other algorithm", "manifest_auth_algorithm", QStringLiteral("HMAC-SHA-512")},
    };
    for (const auto &c : distrusted) {
        SCOPED_TRACE(c.name);
        QJsonObject format = v1;
        format.insert(QString::fromLatin1(c.key), c.value);
        const VaultEntry e = entry(true, format);
        EXPECT_FALSE(e.has_authenticated_format_expectation);
        EXPECT_EQ(e.authenticated_format_expectation.format_id, QStringLiteral("vorlenfile-vault"));
    }
    // A version sent as text is not converted: it reads as 0 and is marked invalid, although its
    // digits spell the accepted version.
    const VaultEntry as_text = entry(true, [&] {
        QJsonObject f = v1;
        f.insert(QStringLiteral("format_version"), QStringLiteral("1"));
        return f;
    }());
    EXPECT_FALSE(as_text.authenticated_format_expectation.format_version_valid);
    EXPECT_EQ(as_text.authenticated_format_expectation.format_version, 0);

    const VaultEntry unflagged = entry(false, v1);
    EXPECT_FALSE(unflagged.has_authenticated_format_expectation);
    EXPECT_EQ(unflagged.authenticated_format_expectation, VaultEncryptedFileFormat{});
}

// Of the five folder elements, two carry an object_id and are kept in their sent order. The parent
// id " a " is trimmed, so it matches the id of the first folder.
TEST(VaultRecordDecoders, ListsSkipWhatIsNotARecordAndKeepOrder)
{
    const auto folders = vault_folders_from_json(
        arr(R"([{"label":"no id"},3,{"object_id":"a"},"x",{"object_id":"b","parent_object_id":" a "}])"));
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0].object_id, QStringLiteral("a"));
    EXPECT_EQ(folders[1].parent_object_id, QStringLiteral("a"));

    // Records with the same id are both kept; the list readers do not merge duplicates.
    const auto workspaces =
        vault_workspaces_from_json(arr(R"([{"workspace_id":"w","name":"1"},null,{"workspace_id":"w","name":"2"}])"));
    ASSERT_EQ(workspaces.size(), 2u);
    EXPECT_EQ(workspaces[1].name, QStringLiteral("2"));
    EXPECT_EQ(vault_entries_from_json(arr(R"([{"object_id":""},{"object_id":"e"}])")).size(), 1u);
}

TEST(VaultRecordDecoders, Browser)
{
    VaultBrowser b;
    b.vault_id = QStringLiteral("v");
    b.path = QStringLiteral(" /Docs ");
    b.current_object_id = QStringLiteral("c");
    b.scope_object_id = QStringLiteral("s");
    b.is_shared_scope = true;
    VaultFolder f;
    f.object_id = QStringLiteral("c");
    f.label = QStringLiteral("Docs");
    f.active = true;
    f.has_encrypted_metadata = true;
    f.encrypted_metadata = sample_envelope();
    // The same folder appears twice on purpose of the comparison: a reader that dropped repeats
    // would return a shorter tree and fail it.
    b.folder_tree = {f, f};
    VaultEntry e;
    e.object_id = QStringLiteral("e");
    b.entries = {e};
    EXPECT_EQ(vault_browser_from_json(vault_browser_to_json(b)), b);

    EXPECT_FALSE(vault_browser_from_json(obj(R"({"entries":[{"object_id":"e"}],"path":"/"})")));
    // An object or a string where a list belongs is read as an empty list, and the browser is
    // still returned because its vault_id is present.
    const auto odd = vault_browser_from_json(obj(R"({"vault_id":"v","entries":{"object_id":"e"},"folder_tree":"x"})"));
    ASSERT_TRUE(odd);
    EXPECT_TRUE(odd->entries.empty());
    EXPECT_TRUE(odd->folder_tree.empty());
}

TEST(VaultRecordDecoders, ShareLinkRoundTripAndParentChain)
{
    VaultShareLink l;
    l.id = QStringLiteral("s-1");
    l.target_object_id = QStringLiteral("o");
    l.target_name = QStringLiteral(" a.txt ");
    l.created_at_epoch = 9007199254740993;
    l.revoked_at_epoch = -7;
    l.object_count = 2;
    l.max_downloads = 5;
    l.is_active = l.can_revoke = true;
    l.share_protocol_version = 2;
    l.public_base_url = QStringLiteral("https://example.test/s");
    l.has_target_encrypted_metadata = true;
    l.target_encrypted_metadata = sample_envelope();
    VaultShareLinkParent p;
    p.object_id = QStringLiteral("p");
    p.has_encrypted_metadata = true;
    p.encrypted_metadata = sample_envelope();
    // The second parent is initialised by position, so reordering the members of
    // VaultShareLinkParent changes what this line sets. It has no envelope, which puts a filled
    // and a bare parent in one chain.
    l.target_parent_chain = {p, VaultShareLinkParent{QStringLiteral("q"), QStringLiteral("p"), {}, false}};
    EXPECT_EQ(vault_share_link_from_json(vault_share_link_to_json(l)), l);

    // Three of the five elements are dropped: one has only a parent id, one is a string and one
    // has a blank id. The last shows a usable envelope overriding an explicit false flag.
    const auto chain = vault_share_link_from_json(obj(R"({"id":"s","target_parent_chain":[
        {"parent_object_id":"x"},"str",{"object_id":"  "},{"object_id":"a"},
        {"object_id":"b","has_encrypted_metadata":false,
         "encrypted_metadata":{"ciphertext_b64":"Yw==","nonce_b64":"bg=="}}]})"));
    ASSERT_TRUE(chain);
    ASSERT_EQ(chain->target_parent_chain.size(), 2u);
    EXPECT_EQ(chain->target_parent_chain[0].object_id, QStringLiteral("a"));
    EXPECT_TRUE(chain->target_parent_chain[1].has_encrypted_metadata);

    const auto flagged_without = vault_share_link_from_json(
        obj(R"({"id":"s","has_target_encrypted_metadata":true,"target_encrypted_metadata":{}})"));
    EXPECT_TRUE(flagged_without->has_target_encrypted_metadata);
    EXPECT_EQ(flagged_without->target_encrypted_metadata, VaultEncryptedMetadata{});
}

// One literal serves three readers, since it uses only an id and a name. Six elements shrink to
// two, and finding "b" in second place shows that the order holds.
TEST(VaultRecordDecoders, RecordsWithoutIdAreSkippedInOrder)
{
    const char *list = R"([{"id":"a"},{"id":""},{"id":" \t"},{"name":"x"},1,{"id":"b"}])";
    const auto links = vault_share_links_from_json(arr(list));
    const auto items = vault_activity_items_from_json(arr(list));
    const auto intakes = vault_intake_summaries_from_json(arr(list));
    ASSERT_EQ(links.size(), 2u);
    ASSERT_EQ(items.size(), 2u);
    ASSERT_EQ(intakes.size(), 2u);
    EXPECT_EQ(links[1].id, QStringLiteral("b"));
    EXPECT_EQ(items[1].id, QStringLiteral("b"));
    EXPECT_EQ(intakes[1].id, QStringLiteral("b"));
}

TEST(VaultRecordDecoders, ActivityItemRoundTrips)
{
    VaultActivityItem i;
    i.id = QStringLiteral("e");
    i.event_type = QStringLiteral("upload");
    i.title = QStringLiteral(" Uploaded ");
    i.target_object_id = QStringLiteral("o");
    i.event_at_epoch = 1700000000;
    // The negative of 2^53 + 1 checks sign and precision together. The maximum below is another
    // value that a double would round, in that case to 2^63, which no longer fits.
    i.bytes_delta = -9007199254740993;
    i.bytes_after = INT64_MAX;
    i.is_transfer_activity = i.metadata_decrypted = true;
    i.display_target_name = QStringLiteral("a.txt");
    i.has_encrypted_metadata = true;
    i.encrypted_metadata = sample_envelope();
    EXPECT_EQ(vault_activity_item_from_json(vault_activity_item_to_json(i)), i);
}

// This reader returns plain settings instead of an optional, as there is no id that could be
// missing; an empty object equals the default struct.
TEST(VaultRecordDecoders, IntakeSettings)
{
    const VaultIntakeSettings defaults = vault_intake_settings_from_safe_json(QJsonObject{});
    EXPECT_EQ(defaults, VaultIntakeSettings{});
    EXPECT_TRUE(defaults.require_human_verification);
    EXPECT_EQ(defaults.expire_after_days, 30);
    EXPECT_FALSE(defaults.max_upload_size_bytes);

    struct Case
    {
        const char *value;
        std::optional<std::int64_t> limit;
    };
    // An absent limit and a limit of 0 are different results. Null means no limit, whereas an
    // unreadable value such as true or "abc" becomes a limit of 0. Text digits are accepted, and
    // 5.9 is cut to 5.
    const Case limits[] = {
        {"null", std::nullopt}, {R"("0")", 0}, {"5.9", 5}, {"true", 0},
        {R"("1048576")", 1048576}, {R"("abc")", 0},
    };
    for (const auto &c : limits) {
        SCOPED_TRACE(c.value);
        const QByteArray json = QByteArray(R"({"max_upload_size_bytes":)") + c.value + "}";
        EXPECT_EQ(vault_intake_settings_from_safe_json(QJsonDocument::fromJson(json).object())
                      .max_upload_size_bytes,
                  c.limit);
    }
    // The day count does not accept text, so "45" falls back to 30, unlike the upload limit.
    // Targets that are not strings turn into empty strings and keep their place, so three elements
    // stay three.
    const auto odd = vault_intake_settings_from_safe_json(
        obj(R"({"expire_after_days":"45","notify_targets":["a@example.test",3,""]})"));
    EXPECT_EQ(odd.expire_after_days, 30);
    EXPECT_EQ(odd.notify_targets,
              (std::vector<QString>{QStringLiteral("a@example.test"), QString(), QString()}));

    VaultIntakeSettings full;
    full.instructions = QStringLiteral(" Drop files ");
    full.require_sender_note = full.require_access_code = full.access_code_configured = true;
    full.require_human_verification = false;
    full.auto_expire = full.notify_on_upload = full.allow_directory_uploads = true;
    full.expire_after_days = 7;
    full.notify_targets = {QStringLiteral(" x ")};
    // A limit of 0 has to come back as 0 and not as an absent limit.
    full.max_upload_size_bytes = 0;
    EXPECT_EQ(vault_intake_settings_from_safe_json(vault_intake_settings_to_safe_json(full)), full);

    VaultIntakeSummary summary;
    summary.id = QStringLiteral("i");
    summary.public_url = QStringLiteral("https://example.test/i");
    summary.settings = full;
    EXPECT_EQ(vault_intake_summary_from_json(vault_intake_summary_to_json(summary)), summary);
}

TEST(VaultRecordDecoders, SettingsBrandingAndManifest)
{
    // Branding that is not an object is treated as missing and does not spoil the settings.
    const auto bare = vault_settings_from_json(obj(R"({"vault_id":"v","branding":"x"})"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->keep_revision_count, 1);
    EXPECT_TRUE(bare->versioning_enabled);
    EXPECT_EQ(bare->soft_delete_grace_days, 30);
    EXPECT_TRUE(bare->recovery_material_required);
    EXPECT_EQ(bare->vault_intake_settings, VaultIntakeSettings{});
    EXPECT_EQ(bare->branding, VaultBranding{});
    EXPECT_FALSE(vault_settings_from_json(obj(R"({"display_name":"x","keep_revision_count":4})")));
    EXPECT_EQ(vault_branding_from_json(QJsonObject{}), VaultBranding{});

    VaultSettings s = *bare;
    s.display_name = QStringLiteral(" Home ");
    s.is_team_vault = s.is_pending_delete = true;
    // An explicit 0 must survive; it is not replaced by the default of 1.
    s.keep_revision_count = 0;
    s.versioning_enabled = false;
    s.vault_intake_settings.max_upload_size_bytes = 99;
    // Branding carries a vault_id of its own, which the reader does not require: an empty object
    // gave default branding above.
    s.branding.vault_id = QStringLiteral("v");
    s.branding.has_logo = true;
    s.branding.logo_size_bytes = 9007199254740993;
    s.branding.logo_updated_at_epoch = 1700000000;
    s.storage_offering_label = QStringLiteral("Plus");
    EXPECT_EQ(vault_settings_from_json(vault_settings_to_json(s)), s);

    // Unlike names, the public key is trimmed along with the vault_id, and missing settings become
    // the defaults.
    const auto manifest = vault_intake_manifest_from_json(
        obj(R"({"vault_id":" v ","name":"Drop","vault_intake_public_key_b64":" a2V5 ",
                "vault_intake_key_algorithm":1})"));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->vault_intake_public_key_b64, QStringLiteral("a2V5"));
    EXPECT_EQ(manifest->settings, VaultIntakeSettings{});
    EXPECT_FALSE(vault_intake_manifest_from_json(obj(R"({"vault_id":"  ","name":"x"})")));
}

} // namespace vault_record_decoders_test
} // namespace vorlen::desktop::vault
