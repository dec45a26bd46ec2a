/*
 * Feeds hand-written JSON, HTTP status codes and request structs to the vault client's readers,
 * writers, reply composers and upload pacer, and compares what comes out field by field. No
 * network or server takes part: replies are built in memory, and the pacer runs on a clock that
 * the test moves itself. Two small parsers at the top turn literals into Qt JSON values, and most
 * reader tests pass their result straight to the function under test. Many tests walk a table of
 * cases and build their results afresh for each row, so that nothing carries over between rows.
 * The tests share no state and can run in any order.
 */
#include "desktop_client/vault/vault_client_p.h"

#include "support/qt_gtest_printers.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <thread>

namespace vorlen::desktop::vault {
namespace vault_client_readers_test {

// Uses EXPECT rather than ASSERT because ASSERT needs a function that returns void. A malformed
// literal is therefore recorded as a failure, and the caller goes on with an empty object.
QJsonObject object_of(const char *json)
{
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(json));
    EXPECT_TRUE(document.isObject()) << json;
    return document.object();
}

// An object literal passed here by mistake is reported with its own text, which is easier to trace
// than a wrong list size later in the test.
QJsonArray array_of(const char *json)
{
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(json));
    EXPECT_TRUE(document.isArray()) << json;
    return document.array();
}

TEST(VaultClientFrameRules, AuthorizationGenerationAdmitsExactlyOneToTwoToTheSixtyThreeMinusOne)
{
    // The limits are 1 and the largest signed 64-bit value, 9223372036854775807. Length alone
    // cannot decide: 1000000000000000000 and 9999999999999999999 both have 19 digits, but the
    // second is too large. A leading zero, a sign or a surrounding blank is refused rather than
    // normalised.
    const struct
    {
        const char *text;
        bool valid;
    } cases[] = {
        {"1", true}, {"9", true}, {"42", true}, {"9223372036854775807", true},
        {"1000000000000000000", true}, {"9223372036854775808", false},
        {"9999999999999999999", false}, {"10000000000000000000", false}, {"0", false},
        {"01", false}, {" 1", false}, {"1 ", false}, {"+1", false}, {"-1", false},
        {"1a", false}, {"", false}, {"\xd9\xa1", false}, // an Arabic-Indic one
    };
    // The texts are decoded as UTF-8 because the last one is a two-byte non-ASCII digit. Read as
    // Latin-1 it would become two other characters, and the test would no longer show that such
    // digits are refused.
    for (const auto &c : cases)
        EXPECT_EQ(valid_vault_authorization_generation(QString::fromUtf8(c.text)), c.valid)
            << c.text;
}

TEST(VaultClientFrameRules, IdsFillOnePathSegment)
{
    // The outer blanks are trimmed before encoding, while the inner one becomes %20. The percent
    // sign becomes %25, so the input is taken as raw text; passing an id that is already encoded
    // would encode it twice.
    EXPECT_EQ(vault_path_segment(QStringLiteral("  a/b c?d#e%f  ")),
              QStringLiteral("a%2Fb%20c%3Fd%23e%25f"));
    EXPECT_EQ(vault_path_segment(QStringLiteral("..")), QStringLiteral(".."));
    // Letters, digits and the four marks - . _ ~ are the unreserved characters of a URI and come
    // back unchanged.
    EXPECT_EQ(vault_path_segment(QStringLiteral("Az09-._~")), QStringLiteral("Az09-._~"));
    // An id made of blanks yields an empty segment, not %20%20%20, because trimming comes first.
    EXPECT_EQ(vault_path_segment(QStringLiteral("   ")), QString());
}

TEST(VaultClientFrameRules, OnlyTheEightUploadOperationsArePaced)
{
    // The list holds four steps, once with their plain names and once with the public intake
    // prefix. A new upload operation must be added to the rule as well as here.
    for (const char *op : {"prepare_upload", "refresh_upload", "complete_upload",
                           "finalize_upload", "public_vault_intake_prepare_upload",
                           "public_vault_intake_refresh_upload",
                           "public_vault_intake_complete_upload",
                           "public_vault_intake_finalize_upload"})
        EXPECT_TRUE(vault_operation_is_paced(QString::fromLatin1(op))) << op;
    // The match is exact and respects case, so Prepare_upload is not paced although prepare_upload
    // is. An empty name is not paced either.
    for (const char *op : {"create_folder", "private_search", "Prepare_upload", "browser", ""})
        EXPECT_FALSE(vault_operation_is_paced(QString::fromLatin1(op))) << op;
}

// ---- composition of direct replies ----

struct DirectCase
{
    const char *name;
    int status;
    QByteArray body;
    QByteArray content_type;
    // The value challenge together with a 403 is enough to pick the challenge text, even when the
    // body is empty. A page whose text shows a challenge gives the same result without this field.
    QByteArray cf_mitigated;
    VaultReplyShape shape;
    bool ok;
    // Expected user-facing text, which stays empty on success. The code and category below are
    // what should survive checking; a value with inner spaces or a quote, or a code of 200
    // characters, is expected to be dropped and leave the field empty.
    QString error;
    QString code;
    QString category;
};

TEST(VaultClientDirectReply, ErrorsFollowTheirOrderAndNeverShowTheServicesWords)
{
    // The caller's own sentence, expected wherever no more specific text applies. It also covers a
    // 2xx reply whose body has the wrong shape, so a success status alone does not make the result
    // ok.
    const QString fallback = QStringLiteral("Could not browse Vault.");
    const QString challenge = QStringLiteral(
        "Cloudflare blocked the app request before VorlenFile could process it. Try again. If "
        "this continues, contact VorlenFile Support.");
    // The shapes differ on emptiness: {} fails where an object is wanted, while [] succeeds where
    // an array is wanted, since a list may have no items. Among the 403 rows, session_expired asks
    // for sign-in, a challenge gets its own text, and vault_owner_required falls back to the
    // caller's sentence but keeps its code.
    const DirectCase cases[] = {
        {"array for an object", 200, "[]", "application/json", "", VaultReplyShape::object, false,
         fallback, {}, {}},
        {"empty object", 200, "{}", "application/json", "", VaultReplyShape::object, false,
         fallback, {}, {}},
        {"object for an array", 200, "{}", "application/json", "", VaultReplyShape::array, false,
         fallback, {}, {}},
        {"empty array", 200, "[]", "application/json", "", VaultReplyShape::array, true, {}, {},
         {}},
        {"usable object", 201, R"({"a":1})", "", "", VaultReplyShape::object, true, {}, {}, {}},
        {"plain text 2xx", 200, "all fine", "text/plain", "", VaultReplyShape::object, false,
         fallback, {}, {}},
        {"404 with codes and a message", 404,
         R"({"error":"x","error_category":"y","message":"z"})", "application/json", "",
         VaultReplyShape::object, false, fallback, QStringLiteral("x"), QStringLiteral("y")},
        {"code instead of error", 404, R"({"code":" vault_not_found ","message":"z"})", "", "",
         VaultReplyShape::object, false, fallback, QStringLiteral("vault_not_found"), {}},
        {"code with spaces", 409, R"({"error":"has spaces","error_category":"a\"b"})", "", "",
         VaultReplyShape::object, false, fallback, {}, {}},
        {"code of 200 characters", 409,
         "{\"error\":\"" + QByteArray(200, 'c') + "\"}", "", "", VaultReplyShape::object, false,
         fallback, {}, {}},
        {"401", 401, R"({"message":"devservice: who are you"})", "", "", VaultReplyShape::object,
         false, QStringLiteral("Sign in required"), {}, {}},
        {"403 rejection", 403, R"({"error":"session_expired"})", "", "", VaultReplyShape::object,
         false, QStringLiteral("Sign in required"), QStringLiteral("session_expired"), {}},
        {"403 challenge header", 403, "", "text/html", "challenge", VaultReplyShape::object,
         false, challenge, {}, {}},
        {"403 challenge page", 403, "<html>Just a moment...</html>", "text/html", "",
         VaultReplyShape::object, false, challenge, {}, {}},
        {"403 owner required", 403,
         R"({"error":"vault_owner_required","message":"devservice: owner only"})", "", "",
         VaultReplyShape::object, false, fallback, QStringLiteral("vault_owner_required"), {}},
        {"429", 429, "slow down", "text/plain", "", VaultReplyShape::object, false,
         QStringLiteral("Request was rate limited. Wait a moment and try again."), {}, {}},
        {"500 html", 500, "<!doctype html><p>boom</p>", "text/html", "",
         VaultReplyShape::object, false, fallback, {}, {}},
        {"500 plain text", 500, "devservice: broken", "text/plain", "", VaultReplyShape::object,
         false, fallback, {}, {}},
        {"302", 302, "", "", "", VaultReplyShape::object, false, fallback, {}, {}},
    };
    for (const DirectCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The network error field is left untouched, so the HTTP status and the body decide the
        // outcome. The transport case has its own test below.
        VaultReplyParts reply;
        reply.http_status = c.status;
        reply.body = c.body;
        reply.content_type = c.content_type;
        reply.cf_mitigated = c.cf_mitigated;
        VaultResultHeader header;
        // Both outputs are passed whichever shape the row asks for, so a row can change its shape
        // without changing the call.
        QJsonObject object;
        QJsonArray array;
        EXPECT_EQ(compose_direct_reply(header, reply, c.shape, fallback, &object, &array), c.ok);
        EXPECT_EQ(header.ok, c.ok);
        EXPECT_EQ(header.http_status, c.status);
        EXPECT_EQ(header.error, c.error);
        EXPECT_EQ(header.error_code, c.code);
        EXPECT_EQ(header.error_category, c.category);
        // The word devservice stands in several reply bodies as a marker. Finding it in the error
        // would mean that the service's own wording had reached the user.
        EXPECT_FALSE(header.error.contains(QLatin1String("devservice")));
        // The 404 rows carry the message z, and the fallback sentence has no such letter, so a z
        // in the error could come only from the reply.
        EXPECT_FALSE(header.error.contains(QLatin1Char('z')) && c.status == 404);
    }
}

TEST(VaultClientDirectReply, TransportFailureGivesTheNetworkTextAndNoCodes)
{
    VaultReplyParts reply;
    // A nonzero network error outranks everything else in the reply. The body below holds a
    // well-formed error code, yet the code must stay empty because the exchange did not complete.
    reply.network_error = 4;
    reply.network_text = QStringLiteral("Network timeout after 50 ms.");
    reply.body = R"({"error":"x"})";
    VaultResultHeader header;
    // Null outputs are passed on purpose: the failure path has to return without writing to them.
    EXPECT_FALSE(compose_direct_reply(header, reply, VaultReplyShape::object,
                                      QStringLiteral("fallback"), nullptr, nullptr));
    EXPECT_EQ(header.http_status, 0);
    EXPECT_EQ(header.error, QStringLiteral("Network timeout after 50 ms."));
    EXPECT_TRUE(header.error_code.isEmpty());
}

// ---- workspaces ----

TEST(VaultWorkspaceReader, ListKeepsOnlyWorkspacesThatCanAct)
{
    // The generation must be a JSON string that passes the rule tested above, so the number 5 is
    // dropped just like 0, 01 and abc. Entries that are not objects and an entry with a blank id
    // are dropped too, one by one, without failing the list. Only v1 and v7 remain.
    const QJsonArray array = array_of(R"([
        {"id":"v1","authorization_generation":"3"},
        {"id":"v2"},
        {"id":"v3","authorization_generation":"0"},
        {"id":"v4","authorization_generation":"01"},
        {"id":"v5","authorization_generation":"abc"},
        {"id":"v6","authorization_generation":5},
        "not an object", 7, null,
        {"id":"  ","authorization_generation":"1"},
        {"id":" v7 ","workspace_id":"   ","authorization_generation":"9223372036854775807"}
    ])");
    const std::vector<VaultWorkspace> workspaces = workspaces_from_json(array);
    // ASSERT stops the test here when the size is wrong, because the lines below index both
    // elements.
    ASSERT_EQ(workspaces.size(), 2u);
    EXPECT_EQ(workspaces[0].vault_id, QStringLiteral("v1"));
    // The reply gives v1 no workspace id, and v7 a blank one. Both take the vault id instead,
    // already trimmed in the case of v7.
    EXPECT_EQ(workspaces[0].workspace_id, QStringLiteral("v1"));
    EXPECT_EQ(workspaces[0].authorization_generation, QStringLiteral("3"));
    EXPECT_EQ(workspaces[1].vault_id, QStringLiteral("v7"));
    EXPECT_EQ(workspaces[1].workspace_id, QStringLiteral("v7"));
}

TEST(VaultWorkspaceReader, FieldsFollowTheirDefaultsAndDerivations)
{
    // Leaves out most fields so that defaults and derived values show. The id is trimmed because
    // it is compared and sent back, while the label is kept with its blanks.
    const VaultWorkspace shared = workspace_from_json(object_of(R"({
        "id":" abc ","label":"  spaced  ","workspace_type":"shared_folder",
        "verification_export":{"version":2,"available":true},
        "storage":{"can_view_billing_details":true,"current_size_label":"1 MB"},
        "encrypted_metadata":{}})"));
    EXPECT_EQ(shared.vault_id, QStringLiteral("abc"));
    EXPECT_EQ(shared.label, QStringLiteral("  spaced  "));
    // Derived from the workspace type shared_folder, since the reply holds no is_shared_scope
    // flag. The same type supplies the default name Shared folder.
    EXPECT_TRUE(shared.is_shared_scope);
    // A missing can_write reads as false, so write access has to be stated by the reply.
    EXPECT_FALSE(shared.can_write);
    EXPECT_EQ(shared.name, QStringLiteral("Shared folder"));
    EXPECT_EQ(shared.kind_label, QStringLiteral("Vault"));
    EXPECT_EQ(shared.verification_export_version, 2);
    // The reply says available, but with version 2 the reader turns it off. The second workspace
    // below has version 1 and keeps it on.
    EXPECT_FALSE(shared.verification_export_available);
    // can_view_billing_details fills in when billing_details_visible is missing. When both are
    // present, as in the second workspace, the explicit false of billing_details_visible wins.
    EXPECT_TRUE(shared.storage_billing_details_visible);
    EXPECT_EQ(shared.storage_workspace_current_size_label, QStringLiteral("1 MB"));
    // An empty metadata object counts as no metadata, and the writer then leaves the key out
    // instead of sending an empty envelope.
    EXPECT_FALSE(shared.has_encrypted_metadata);
    const QJsonObject ipc = vault_workspace_to_json(shared);
    EXPECT_FALSE(ipc.contains(QStringLiteral("encrypted_metadata")));
    // The written form carries the derived value, not the one received, so whoever reads it need
    // not repeat the version rule.
    EXPECT_EQ(ipc.value(QStringLiteral("verification_export")).toObject(),
              object_of(R"({"version":2,"available":false})"));

    const VaultWorkspace own = workspace_from_json(object_of(R"({
        "id":"v","name":"n","can_write":"yes","is_shared_scope":false,
        "verification_export":{"version":1,"available":true},
        "storage":{"billing_details_visible":false,"can_view_billing_details":true},
        "encrypted_metadata":{"ciphertext_b64":"Y2lw","metadata_generation":"3"}})"));
    EXPECT_EQ(own.name, QStringLiteral("n"));
    // The text yes counts as true here, which is looser than the browser's is_shared_scope, where
    // the same text reads as false. The flags do not share one conversion rule.
    EXPECT_TRUE(own.can_write);
    EXPECT_TRUE(own.verification_export_available);
    EXPECT_FALSE(own.storage_billing_details_visible);
    EXPECT_TRUE(own.has_encrypted_metadata);
    // The generation inside the envelope arrives as the text 3 and is held as a number, unlike the
    // workspace's authorization generation, which stays text.
    EXPECT_EQ(own.encrypted_metadata.metadata_generation, 3);
    EXPECT_TRUE(vault_workspace_to_json(own).contains(QStringLiteral("encrypted_metadata")));

    EXPECT_FALSE(workspace_from_json(object_of(R"({"can_write":false})")).can_write);
    // A blank display_name counts as missing, so the reader moves on to name.
    EXPECT_EQ(workspace_from_json(object_of(R"({"display_name":" ","name":"plain"})")).name,
              QStringLiteral("plain"));
}

TEST(VaultWorkspaceRules, ActiveRootAndOpenContext)
{
    VaultWorkspace base;
    base.vault_id = QStringLiteral("v");
    base.workspace_id = QStringLiteral("w");
    // The blanks show that the active root is trimmed when it is asked for, not just when JSON is
    // read, since this struct is filled by hand.
    base.root_object_id = QStringLiteral(" root ");
    base.scope_object_id = QStringLiteral("scope");
    EXPECT_EQ(vault_workspace_active_root_object_id(base), QStringLiteral("root"));
    VaultWorkspace shared = base;
    shared.is_shared_scope = true;
    EXPECT_EQ(vault_workspace_active_root_object_id(shared), QStringLiteral("scope"));
    // A shared scope normally starts at its scope object. When that id is blank the rule falls
    // back to the root object, so the caller still has a place to open.
    shared.scope_object_id = QStringLiteral("  ");
    EXPECT_EQ(vault_workspace_active_root_object_id(shared), QStringLiteral("root"));

    const struct
    {
        const char *name;
        // Alters a copy of the base workspace in one respect, so a failing row names the field
        // responsible. Identity fields close the open context; a new name or generation does not.
        // Ids are compared trimmed but with case, so v with blanks around it matches and V does
        // not. The two scope ids count even though the base is not a shared scope.
        std::function<void(VaultWorkspace &)> change;
        bool preserved;
    } cases[] = {
        {"same", [](VaultWorkspace &) {}, true},
        {"name", [](VaultWorkspace &w) { w.name = QStringLiteral("other"); }, true},
        {"can_write", [](VaultWorkspace &w) { w.can_write = false; }, true},
        {"generation", [](VaultWorkspace &w) { w.authorization_generation = QStringLiteral("9"); },
         true},
        {"blanks around ids", [](VaultWorkspace &w) { w.vault_id = QStringLiteral(" v "); }, true},
        {"vault id case", [](VaultWorkspace &w) { w.vault_id = QStringLiteral("V"); }, false},
        {"workspace id", [](VaultWorkspace &w) { w.workspace_id = QStringLiteral("x"); }, false},
        {"shared flag", [](VaultWorkspace &w) { w.is_shared_scope = true; }, false},
        {"root", [](VaultWorkspace &w) { w.root_object_id = QStringLiteral("r2"); }, false},
        {"scope", [](VaultWorkspace &w) { w.scope_object_id = QStringLiteral("s2"); }, false},
        {"search scope",
         [](VaultWorkspace &w) { w.search_scope_object_id = QStringLiteral("s3"); }, false},
    };
    for (const auto &c : cases) {
        VaultWorkspace refreshed = base;
        c.change(refreshed);
        EXPECT_EQ(vault_workspace_preserves_active_open_context(base, refreshed), c.preserved)
            << c.name;
    }
}

// ---- overview, browser, search, activity, intakes ----

TEST(VaultOverviewReader, CountsFallBackInOrder)
{
    // The total keys come before the plain ones: total_folder_count 4 beats folder_count 9. For
    // objects the order is total_item_count, then object_count, then the sum, so 3 and 5 give 8
    // unless 10 or 12 is supplied. Two counts of 2147483647 would overflow an int when added, so
    // the sum stops at that value.
    const struct
    {
        const char *json;
        int folders, files, objects;
    } cases[] = {
        {R"({"folder_count":3,"file_count":5})", 3, 5, 8},
        {R"({"folder_count":3,"file_count":5,"object_count":10})", 3, 5, 10},
        {R"({"folder_count":3,"file_count":5,"object_count":10,"total_item_count":12})", 3, 5, 12},
        {R"({"total_folder_count":4,"folder_count":9})", 4, 0, 4},
        {R"({"total_folder_count":"4"})", 4, 0, 4},
        {R"({"total_folder_count":2147483647,"total_file_count":2147483647})", 2147483647,
         2147483647, 2147483647},
        {R"({"vault_id":"v"})", 0, 0, 0},
    };
    for (const auto &c : cases) {
        const VaultOverview o = overview_from_json(object_of(c.json));
        EXPECT_EQ(o.folder_count, c.folders) << c.json;
        EXPECT_EQ(o.file_count, c.files) << c.json;
        EXPECT_EQ(o.object_count, c.objects) << c.json;
    }
    // Values of the wrong type fall back to defaults instead of failing the read: the text true
    // does not set the flag, a storage value that is no object leaves its labels empty, and cards
    // that are not objects are skipped.
    const VaultOverview o = overview_from_json(object_of(R"({
        "display_name":" n ","is_pending_delete":"true","storage":"big",
        "summary_cards":["x",3,{"label":"L","value":"V"}]})"));
    EXPECT_EQ(o.display_name, QStringLiteral(" n "));
    EXPECT_FALSE(o.is_pending_delete);
    EXPECT_TRUE(o.storage_current_size_label.isEmpty());
    ASSERT_EQ(o.summary_cards.size(), 1u);
    EXPECT_EQ(o.summary_cards[0].value, QStringLiteral("V"));
    EXPECT_TRUE(o.summary_cards[0].description.isEmpty());
    // An object in place of the card array gives no cards; it is not taken as a single card.
    EXPECT_TRUE(overview_from_json(object_of(R"({"summary_cards":{"label":"x"}})"))
                    .summary_cards.empty());
}

TEST(VaultBrowserReader, EntriesAndFoldersReadLeniently)
{
    VaultBrowser browser;
    // Mixes stray values with four usable entries that each test a different derivation. Entry b
    // relies on texts, c contradicts its own flags, and d holds zero and blank values that must
    // not count as set.
    fill_browser_from_json(browser, object_of(R"({
        "vault_id":"v","is_shared_scope":"yes",
        "folder_tree":[1,{"object_id":"f","active":true,"encrypted_metadata":{"nonce_b64":"bg=="}}],
        "entries":[3,"x",
          {"id":"a","type":"folder"},
          {"id":"b","type":"Folder","type_label":"  ","is_current_version":false,
           "deleting_at":" soon ","updated_at":"1700000000123","encrypted_metadata":{}},
          {"id":"c","is_pending_delete":false,"deleting_at_epoch":1,
           "encrypted_metadata":{"metadata_key_source":2},"is_vault_intake_upload":false},
          {"id":"d","deleting_at_epoch":0,"deleting_at":" ","plain_byte_size":9007199254740993,
           "version":"4"}]})"));
    EXPECT_FALSE(browser.is_shared_scope);
    ASSERT_EQ(browser.folder_tree.size(), 1u);
    EXPECT_TRUE(browser.folder_tree[0].active);
    EXPECT_TRUE(browser.folder_tree[0].has_encrypted_metadata);
    ASSERT_EQ(browser.entries.size(), 4u);
    // The label comes from the type when none is given, and the type must be exactly folder. Entry
    // b has type Folder and a blank label, so it ends up as File.
    EXPECT_EQ(browser.entries[0].type_label, QStringLiteral("Folder"));
    // A missing is_current_version means true. Entry b states false and keeps it.
    EXPECT_TRUE(browser.entries[0].is_current_version);
    EXPECT_FALSE(browser.entries[0].is_pending_delete);
    EXPECT_EQ(browser.entries[1].type_label, QStringLiteral("File"));
    EXPECT_FALSE(browser.entries[1].is_current_version);
    // Pending deletion is inferred from a deletion text that is not blank, although b has no flag.
    // The text itself is kept with its blanks.
    EXPECT_TRUE(browser.entries[1].is_pending_delete);
    EXPECT_EQ(browser.entries[1].deleting_at, QStringLiteral(" soon "));
    // The epoch arrives as text under updated_at, not under a key of its own, and must keep its
    // milliseconds in 64 bits.
    EXPECT_EQ(browser.entries[1].updated_at_epoch, 1700000000123);
    EXPECT_FALSE(browser.entries[1].has_encrypted_metadata);
    // Written as text because many JSON readers hold numbers as doubles, which cannot represent
    // every 64-bit integer.
    EXPECT_EQ(vault_entry_to_json(browser.entries[1]).value(QStringLiteral("updated_at_epoch")),
              QJsonValue(QStringLiteral("1700000000123")));
    // The explicit false is overruled by a deletion epoch of 1. Any change to this order would
    // show an object as kept while its deletion is scheduled.
    EXPECT_TRUE(browser.entries[2].is_pending_delete);
    // A metadata_key_source of 2 marks the entry as an intake upload even though the reply's own
    // flag says false.
    EXPECT_TRUE(browser.entries[2].is_vault_intake_upload);
    // An epoch of 0 and a blank deletion text both mean that no deletion is set.
    EXPECT_FALSE(browser.entries[3].is_pending_delete);
    EXPECT_EQ(browser.entries[3].version, 4);
}

TEST(VaultBrowserReader, TextsSharedBetweenEntriesStayEachEntrysOwn)
{
    VaultBrowser browser;
    // Values repeat across neighbouring and distant entries, and some keys are missing in between.
    // A reader that reuses earlier texts must still give a missing field an empty text, not the
    // one from the entry before.
    fill_browser_from_json(browser, object_of(R"({"entries":[
        {"id":"a","parent_object_id":"p","type":"file","size_label":"1 KB","mime_type":"text/plain"},
        {"id":"b","parent_object_id":"p","type":"file","size_label":"2 KB"},
        {"id":"c","parent_object_id":"q","type":"folder","size_label":"2 KB","delete_status":"active"},
        {"id":"d","parent_object_id":"p","type":"folder","delete_status":"active"}]})"));
    ASSERT_EQ(browser.entries.size(), 4u);
    // Collects one member across all entries through a pointer to member, so that a value landing
    // in the wrong row shows up when the whole column is compared.
    const auto column = [&](QString VaultEntry::*field) {
        QStringList out;
        for (const VaultEntry &e : browser.entries)
            out << e.*field;
        return out;
    };
    EXPECT_EQ(column(&VaultEntry::object_id), (QStringList{"a", "b", "c", "d"}));
    EXPECT_EQ(column(&VaultEntry::parent_object_id), (QStringList{"p", "p", "q", "p"}));
    EXPECT_EQ(column(&VaultEntry::type), (QStringList{"file", "file", "folder", "folder"}));
    EXPECT_EQ(column(&VaultEntry::type_label), (QStringList{"File", "File", "Folder", "Folder"}));
    // Entries b and c share 2 KB, while a has another value and d has none. Carrying a text over
    // would put 2 KB in the last place.
    EXPECT_EQ(column(&VaultEntry::size_label), (QStringList{"1 KB", "2 KB", "2 KB", ""}));
    EXPECT_EQ(column(&VaultEntry::mime_type), (QStringList{"text/plain", "", "", ""}));
    EXPECT_EQ(column(&VaultEntry::delete_status), (QStringList{"", "", "active", "active"}));
    // Read from a copy, the listing leaves the caller's object whole; handed over, it reads the same.
    const QJsonObject listing = object_of(R"({"entries":[{"id":"a","type":"file"},7,{"id":"b"}]})");
    VaultBrowser from_copy;
    fill_browser_from_json(from_copy, listing);
    VaultBrowser handed_over;
    // The temporary shares its data with the listing, as Qt's JSON containers are implicitly
    // shared. A reader that takes items out of it must not disturb the listing, which the checks
    // below confirm.
    fill_browser_from_json(handed_over, QJsonObject(listing));
    EXPECT_EQ(from_copy, handed_over);
    ASSERT_EQ(from_copy.entries.size(), 2u);
    EXPECT_EQ(from_copy.entries[1].object_id, QStringLiteral("b"));
    const QJsonArray kept = listing.value(QStringLiteral("entries")).toArray();
    // The stray 7 is still in the array: skipping it while reading must not remove it from the
    // caller's copy.
    ASSERT_EQ(kept.size(), 3);
    EXPECT_EQ(kept.at(0).toObject().value(QStringLiteral("id")).toString(), QStringLiteral("a"));
    EXPECT_EQ(kept.at(1).toInt(), 7);

    // A shared text is still a value: changing one entry's leaves the others'.
    browser.entries[1].parent_object_id.append(QLatin1Char('x'));
    EXPECT_EQ(browser.entries[0].parent_object_id, QStringLiteral("p"));
    EXPECT_EQ(browser.entries[3].parent_object_id, QStringLiteral("p"));
}

TEST(VaultBrowserWriter, TheListingFormIsTheFullFormWithoutTheEnvelope)
{
    VaultBrowser browser;
    // One folder and one entry carry an envelope and the others do not, so both writers are
    // compared in both states.
    fill_browser_from_json(browser, object_of(R"({"folder_tree":[
        {"object_id":"f","encrypted_metadata":{"nonce_b64":"bg==","ciphertext_b64":"Yw=="}},
        {"object_id":"g"}],
      "entries":[{"id":"a","note":"n","encrypted_metadata":{"nonce_b64":"bg==","ciphertext_b64":"Yw=="}},
        {"id":"b","deleting_at_epoch":5}]})"));
    ASSERT_EQ(browser.entries.size(), 2u);
    ASSERT_EQ(browser.folder_tree.size(), 2u);
    // Set by hand so that the comparison also covers an entry whose format expectation flag is on.
    browser.entries[0].has_authenticated_format_expectation = true;
    for (const VaultEntry &entry : browser.entries) {
        QJsonObject full = vault_entry_to_json(entry);
        EXPECT_EQ(full.contains(QStringLiteral("encrypted_metadata")), entry.has_encrypted_metadata);
        // The expected listing is derived from the full form rather than spelled out. A field
        // added to one writer and forgotten in the other therefore fails here without any change
        // to the test.
        full.remove(QStringLiteral("encrypted_metadata"));
        EXPECT_EQ(vault_entry_to_listing_json(entry), full) << qPrintable(entry.object_id);
    }
    for (const VaultFolder &folder : browser.folder_tree) {
        QJsonObject full = vault_folder_to_json(folder);
        EXPECT_EQ(full.contains(QStringLiteral("encrypted_metadata")), folder.has_encrypted_metadata);
        full.remove(QStringLiteral("encrypted_metadata"));
        EXPECT_EQ(vault_folder_to_listing_json(folder), full) << qPrintable(folder.object_id);
    }
    // The flag stays in the listing although the envelope is left out, so a reader of the listing
    // can still tell that metadata exists.
    EXPECT_TRUE(vault_entry_to_listing_json(browser.entries[0])
                    .value(QStringLiteral("has_encrypted_metadata")).toBool());
}

TEST(VaultPrivateSearchReader, CountDefaultsToTheEntriesAndTheFlagToTrue)
{
    VaultPrivateSearchResult result;
    fill_private_search_from_json(
        result, object_of(R"({"entries":[{"id":"a"},"b"],"cursor":" c "})"));
    EXPECT_TRUE(result.private_search);
    // The default count is the length of the raw array, 2, which includes the stray text b. The
    // entry list drops that text and holds 1, so the two numbers may differ.
    EXPECT_EQ(result.result_count, 2);
    // The cursor keeps its blanks, because it has to go back to the service exactly as it came.
    EXPECT_EQ(result.cursor, QStringLiteral(" c "));
    EXPECT_EQ(result.browser.entries.size(), 1u);
    VaultPrivateSearchResult counted;
    fill_private_search_from_json(
        counted, object_of(R"({"result_count":"7","private_search":false})"));
    // An explicit count wins, even as text and with no entries present.
    EXPECT_EQ(counted.result_count, 7);
    EXPECT_FALSE(counted.private_search);
}

TEST(VaultActivityReader, LimitCursorAndItems)
{
    // The limit is clamped to the range 1 to 25: 0 and -5 become 1, and 30 becomes 25.
    for (const auto &[in, out] : std::initializer_list<std::pair<int, int>>{
             {0, 1}, {1, 1}, {-5, 1}, {2, 2}, {25, 25}, {30, 25}})
        EXPECT_EQ(vault_activity_limit(in), out) << in;

    VaultActivityResult result;
    // The vault id and the page size passed by the caller end up in the result, 9 here, although
    // the reply holds the text 10. The item mixes signed amounts given as text, as a number and as
    // a boolean.
    fill_activity_from_json(result, object_of(R"({
        "page_size":"10","has_more":true,"next_before_event_at":"1700000000","next_before_guid":" g ",
        "items":[7,{"title":" ","event_label":" Renamed ","bytes_delta":"-2048","bytes_before":true,
                    "bytes_after":-2048,"event_at_epoch":9007199254740993,"encrypted_metadata":{}}]})"),
                            QStringLiteral(" v "), 9);
    EXPECT_EQ(result.vault_id, QStringLiteral(" v "));
    EXPECT_EQ(result.page_size, 9);
    EXPECT_TRUE(result.has_more);
    EXPECT_EQ(result.next_before_event_at, 1700000000);
    EXPECT_EQ(result.next_before_guid, QStringLiteral(" g "));
    ASSERT_EQ(result.items.size(), 1u);
    const VaultActivityItem &item = result.items[0];
    // The blank title is replaced by the event label, whose own blanks are kept.
    EXPECT_EQ(item.title, QStringLiteral(" Renamed "));
    EXPECT_EQ(item.bytes_delta, -2048);
    // A boolean is not taken as a number, so true becomes 0 and not 1.
    EXPECT_EQ(item.bytes_before, 0);
    EXPECT_EQ(item.bytes_after, -2048);
    // This is 2 to the power 53 plus 1, the first whole number a double cannot hold. Reading it
    // through a double would give 9007199254740992, so the value has to be taken as an integer. It
    // is written back as text for the same reason.
    EXPECT_EQ(item.event_at_epoch, 9007199254740993);
    EXPECT_FALSE(item.has_encrypted_metadata);
    const QJsonObject ipc = vault_activity_item_to_json(item);
    EXPECT_EQ(ipc.value(QStringLiteral("event_at_epoch")),
              QJsonValue(QStringLiteral("9007199254740993")));
    EXPECT_FALSE(ipc.contains(QStringLiteral("encrypted_metadata")));
}

TEST(VaultIntakeSettingsJson, ReadsLenientlyAndWritesOnlyWhatTheServiceTakes)
{
    // An empty object shows the defaults. Human verification is on unless the reply turns it off,
    // and a null counts as missing.
    const VaultIntakeSettings defaults = vault_intake_settings_from_json(QJsonObject());
    EXPECT_TRUE(defaults.require_human_verification);
    EXPECT_EQ(defaults.expire_after_days, 30);
    // The unset optional means that no limit was given, which is a different state from a limit of
    // 0.
    EXPECT_FALSE(defaults.max_upload_size_bytes.has_value());
    EXPECT_TRUE(vault_intake_settings_from_json(object_of(R"({"require_human_verification":null})"))
                    .require_human_verification);
    // A value that is present but unreadable, such as lots, still sets the optional and holds 0.
    // Missing and null are the states that leave it unset.
    for (const auto &[json, value] : std::initializer_list<std::pair<const char *, qint64>>{
             {R"({"max_upload_size_bytes":1048576})", 1048576},
             {R"({"max_upload_size_bytes":"2048"})", 2048},
             {R"({"max_upload_size_bytes":"lots"})", 0}}) {
        const auto limit = vault_intake_settings_from_json(object_of(json)).max_upload_size_bytes;
        ASSERT_TRUE(limit.has_value()) << json;
        EXPECT_EQ(*limit, value) << json;
    }
    EXPECT_FALSE(vault_intake_settings_from_json(object_of(R"({"max_upload_size_bytes":null})"))
                     .max_upload_size_bytes.has_value());

    VaultIntakeSettings s;
    s.expire_after_days = 14;
    s.max_upload_size_bytes = 0;
    s.notify_targets = {QStringLiteral(" "), QStringLiteral(" ops@example.test ")};
    s.require_access_code = true;
    QJsonObject sent = vault_intake_settings_to_json(s, QStringLiteral("   "));
    // The 14 days are sent as 0 because auto_expire was not switched on. The default of -1 makes a
    // missing key fail the check, where plain toInt would return 0 and hide it.
    EXPECT_EQ(sent.value(QStringLiteral("expire_after_days")).toInt(-1), 0);
    // A limit of 0 goes out as an explicit null, so the key is present even when there is no
    // limit.
    EXPECT_TRUE(sent.value(QStringLiteral("max_upload_size_bytes")).isNull());
    EXPECT_EQ(sent.value(QStringLiteral("notify_targets")).toArray(),
              QJsonArray{QStringLiteral("ops@example.test")});
    // A code is required here but the given one is blank, so no code is sent rather than an empty
    // one. Further down, a usable code is held back once the requirement is off: both conditions
    // must hold.
    EXPECT_FALSE(sent.contains(QStringLiteral("access_code")));
    EXPECT_FALSE(sent.contains(QStringLiteral("access_code_configured")));
    EXPECT_EQ(vault_intake_settings_to_json(s, QStringLiteral(" c0de "))
                  .value(QStringLiteral("access_code")),
              QJsonValue(QStringLiteral("c0de")));
    s.require_access_code = false;
    EXPECT_FALSE(vault_intake_settings_to_json(s, QStringLiteral("c0de"))
                     .contains(QStringLiteral("access_code")));
    // This form reports the settings as held, without the changes made for sending: 14 days stay
    // 14, the limit is the text 0, and the blank notify target is still counted.
    const QJsonObject safe = vault_intake_settings_to_safe_json(s);
    EXPECT_EQ(safe.value(QStringLiteral("expire_after_days")).toInt(), 14);
    EXPECT_EQ(safe.value(QStringLiteral("max_upload_size_bytes")), QJsonValue(QStringLiteral("0")));
    EXPECT_EQ(safe.value(QStringLiteral("notify_targets")).toArray().size(), 2);

    VaultIntakeListResult list;
    // The stray text is dropped, while the object with a numeric name is kept with empty fields.
    // An intake without an id can thus appear in the list, and callers must allow for it.
    fill_intake_list_from_json(list, object_of(R"({"items":["x",{"name":5},{"id":"i","name":"N",
        "public_url":"https://eu.example.test/vault-intake/t","vault_intake_settings":{"auto_expire":true}}]})"),
                               QStringLiteral("v"), false);
    EXPECT_EQ(list.vault_id, QStringLiteral("v"));
    ASSERT_EQ(list.items.size(), 2u);
    EXPECT_TRUE(list.items[0].id.isEmpty());
    EXPECT_TRUE(list.items[0].name.isEmpty());
    EXPECT_TRUE(list.items[1].settings.auto_expire);
    EXPECT_TRUE(vault_intake_summaries_to_json({}).isEmpty());
}

// An intake's link is handed to people outside the account: one the address rule refuses is
// never kept, so it can be neither shown nor opened.
TEST(VaultIntakeListReader, PublicLinksTheAddressRuleRefusesAreDropped)
{
    // Plain http is accepted for the loopback address without the flag; another host needs
    // allow_local_http. The flag relaxes nothing else: the javascript and file links are refused
    // with it on, and a relative path is refused because it names no host.
    const struct
    {
        const char *link;
        bool allow_local_http;
        bool kept;
    } cases[] = {
        {"https://eu.example.test/vault-intake/t", false, true},
        {"http://127.0.0.1:8080/vault-intake/t", false, true},
        {"http://intake.example.test/vault-intake/t", false, false},
        {"http://intake.example.test/vault-intake/t", true, true},
        {"javascript:alert(1)", true, false},
        {"file:///etc/passwd", true, false},
        {"/vault-intake/t", false, false},
        {"not a link at all", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.link);
        QJsonObject item{{QStringLiteral("id"), QStringLiteral("i")},
                         {QStringLiteral("public_url"), QString::fromLatin1(c.link)}};
        VaultIntakeListResult list;
        fill_intake_list_from_json(list, QJsonObject{{QStringLiteral("items"), QJsonArray{item}}},
                                   QStringLiteral("v"), c.allow_local_http);
        ASSERT_EQ(list.items.size(), 1u);
        EXPECT_EQ(list.items[0].id, QStringLiteral("i")); // the rest of the intake is kept
        // A refused link becomes an empty text; the intake itself is not removed from the list.
        EXPECT_EQ(list.items[0].public_url, c.kept ? QString::fromLatin1(c.link) : QString());
    }
}

// ---- request bodies ----

TEST(VaultCreateVaultBody, GroupsAreSentOnlyWhenFilled)
{
    VaultCreateVaultRequest r;
    r.name = QStringLiteral("  Taxes  ");
    // Blank values count as not filled: the privacy mode falls back to its default, and the team
    // id does not bring in the team keys. The settings flag is on, yet adds nothing while the
    // vault is not an intake.
    r.metadata_privacy_mode = QStringLiteral(" ");
    r.team_id = QStringLiteral("   ");
    r.has_vault_intake_settings = true;
    QJsonObject body = create_vault_to_json(r);
    EXPECT_EQ(body.value(QStringLiteral("name")), QJsonValue(QStringLiteral("Taxes")));
    EXPECT_EQ(body.value(QStringLiteral("display_name")), QJsonValue(QStringLiteral("Taxes")));
    EXPECT_EQ(body.value(QStringLiteral("metadata_privacy_mode")),
              QJsonValue(QStringLiteral("encrypted_names_v1")));
    EXPECT_EQ(body.keys().size(), 9); // the nine keys every vault sends, nothing more
    // The envelope goes out with its ten fields even though nothing was filled in, so its key set
    // does not depend on the content.
    EXPECT_EQ(body.value(QStringLiteral("encrypted_metadata")).toObject().size(), 10);

    // Filling this one key brings in the whole group of seven. Those left empty are sent as empty
    // texts, as wrapped_umk_b64 shows, so the group is sent whole or not at all.
    r.access_public_key_b64 = QStringLiteral("cHVi");
    body = create_vault_to_json(r);
    for (const char *key : {"umk_wrap_algorithm", "umk_salt_b64", "wrapped_umk_b64",
                            "wrapped_recovery_umk_b64", "wrapped_access_private_key_b64",
                            "access_public_key_b64", "access_key_algorithm"})
        EXPECT_TRUE(body.contains(QLatin1String(key))) << key;
    EXPECT_EQ(body.value(QStringLiteral("wrapped_umk_b64")), QJsonValue(QString()));

    // Cleared first so that the next body shows the team group on its own.
    r.access_public_key_b64.clear();
    r.team_id = QStringLiteral(" t ");
    body = create_vault_to_json(r);
    EXPECT_EQ(body.value(QStringLiteral("team_id")), QJsonValue(QStringLiteral("t")));
    EXPECT_EQ(body.value(QStringLiteral("sealed_tmk_b64")), QJsonValue(QString()));
    // The sealed team key is sent even when empty, but the owner's copy is left out until it has a
    // value.
    EXPECT_FALSE(body.contains(QStringLiteral("owner_sealed_tmk_b64")));
    EXPECT_FALSE(body.contains(QStringLiteral("vault_intake_settings")));
    EXPECT_FALSE(body.contains(QStringLiteral("vault_intake_public_key_b64")));

    // An intake vault sends its public key field without any settings. The settings object needs
    // both the intake flag and its own flag, as the next two bodies show.
    r.is_vault_intake = true;
    r.has_vault_intake_settings = false;
    body = create_vault_to_json(r);
    EXPECT_TRUE(body.contains(QStringLiteral("vault_intake_public_key_b64")));
    EXPECT_FALSE(body.contains(QStringLiteral("vault_intake_settings")));
    r.has_vault_intake_settings = true;
    EXPECT_TRUE(create_vault_to_json(r).contains(QStringLiteral("vault_intake_settings")));
}

TEST(VaultDeleteVaultBody, SecondFactorsOnlyWhenGiven)
{
    VaultDeleteVaultRequest r;
    r.code = QStringLiteral(" 123456 ");
    // Comparing whole objects also proves that recovery_code is absent, not sent as an empty text.
    // The codes are trimmed, which helps when they are pasted.
    EXPECT_EQ(delete_vault_to_json(r),
              object_of(R"({"delete_now":false,"code":"123456"})"));
    r.recovery_code = QStringLiteral(" abcd-efgh ");
    r.delete_now = true;
    EXPECT_EQ(delete_vault_to_json(r),
              object_of(R"({"delete_now":true,"code":"123456","recovery_code":"abcd-efgh"})"));
    // With no codes at all the body still states delete_now, so the choice is explicit.
    EXPECT_EQ(delete_vault_to_json({}), object_of(R"({"delete_now":false})"));
}

TEST(VaultMutationBodies, CreateFolderAndRestoreKeys)
{
    VaultCreateFolderRequest folder;
    folder.parent_object_id = QStringLiteral(" p ");
    folder.client_object_id = QStringLiteral(" c ");
    folder.authorization_generation = QStringLiteral("4");
    const QJsonObject body = create_folder_to_json(folder);
    // QJsonObject returns its keys sorted, so the expected list has to be alphabetical. The
    // authorization generation is set in the request but must not appear in the body.
    EXPECT_EQ(body.keys(),
              (QStringList{QStringLiteral("client_object_id"), QStringLiteral("encrypted_metadata"),
                           QStringLiteral("name_lookup_token_b64"),
                           QStringLiteral("name_lookup_token_version"),
                           QStringLiteral("parent_object_id"), QStringLiteral("search_index")}));
    // The parent id is sent as given, while the client id is trimmed. The reply check for new
    // folders compares a trimmed id as well.
    EXPECT_EQ(body.value(QStringLiteral("parent_object_id")), QJsonValue(QStringLiteral(" p ")));
    EXPECT_EQ(body.value(QStringLiteral("client_object_id")), QJsonValue(QStringLiteral("c")));
    VaultRestoreObjectRequest restore{QStringLiteral("a"), {QStringLiteral("a"), QStringLiteral("b")}};
    EXPECT_EQ(restore_object_to_json(restore),
              object_of(R"({"object_id":"a","object_ids":["a","b"]})"));
}

// ---- mutation replies ----

TEST(VaultMutationReply, EveryKindReadsItsFieldsAndFallbacks)
{
    using K = VaultMutationKind;
    // Passed in for every row. For a new folder it is the id the reply must confirm; for other
    // object changes it fills in when the reply names none.
    const QString client_id = QStringLiteral("c1");
    const struct
    {
        const char *name;
        K kind;
        int status;
        int network;
        QByteArray body;
        bool delete_now;
        // Checks what is specific to one row; the loop below tests the rules common to all of
        // them. The rows cover success, fallback and failure, and a deletion epoch of 0 or true
        // does not make an object pending.
        std::function<void(const VaultMutationResult &)> check;
    } cases[] = {
        {"folder 201 with the same id trimmed", K::create_folder, 201, 0,
         R"({"object_id":" c1 "})", false,
         [](const VaultMutationResult &r) {
             // A 201 must return the id the client chose, under object_id or id, and blanks around
             // it are ignored.
             EXPECT_TRUE(r.ok);
             EXPECT_EQ(r.object_id, QStringLiteral("c1"));
             EXPECT_TRUE(r.created);
         }},
        {"folder 201 with id only", K::create_folder, 201, 0, R"({"id":"c1"})", false,
         [](const VaultMutationResult &r) { EXPECT_TRUE(r.ok); }},
        {"folder 201 empty", K::create_folder, 201, 0, "{}", false,
         [](const VaultMutationResult &r) {
             // The HTTP status stays 201 although the result is a failure, so callers must test ok
             // and not the status. Unlike an HTTP failure, this one keeps the vault id.
             EXPECT_FALSE(r.ok);
             EXPECT_EQ(r.http_status, 201);
             EXPECT_EQ(r.error,
                       QStringLiteral("Vault folder creation returned an unexpected object ID."));
             EXPECT_TRUE(r.error_code.isEmpty());
             EXPECT_EQ(r.vault_id, QStringLiteral(" v "));
         }},
        {"folder 201 another id", K::create_folder, 201, 0, R"({"object_id":"c2"})", false,
         [](const VaultMutationResult &r) { EXPECT_FALSE(r.ok); }},
        {"folder 200 empty", K::create_folder, 200, 0, "{}", false,
         [](const VaultMutationResult &r) {
             // A 200 is not held to the id check: it succeeds with an empty id and created stays
             // false, which separates it from a fresh creation.
             EXPECT_TRUE(r.ok);
             EXPECT_TRUE(r.object_id.isEmpty());
             EXPECT_FALSE(r.created);
         }},
        {"rename empty", K::rename_object, 200, 0, "", false,
         [](const VaultMutationResult &r) {
             // An empty body is enough for success here, since the id can be taken from the
             // request.
             EXPECT_TRUE(r.ok);
             EXPECT_EQ(r.object_id, QStringLiteral("c1"));
             EXPECT_TRUE(r.name_changed);
         }},
        {"move path as a number", K::move_object, 200, 0, R"({"destination_path":5})", false,
         [](const VaultMutationResult &r) {
             // A path of the wrong type is read as empty and does not undo the move, which the
             // status has already confirmed.
             EXPECT_TRUE(r.ok);
             EXPECT_TRUE(r.moved);
             EXPECT_TRUE(r.destination_path.isEmpty());
         }},
        {"delete now empty", K::delete_object, 200, 0, "{}", true,
         [](const VaultMutationResult &r) {
             EXPECT_TRUE(r.deleted);
             // Taken from the request because the reply does not mention it. An immediate deletion
             // is also not reported as pending.
             EXPECT_TRUE(r.delete_now);
             EXPECT_FALSE(r.is_pending_delete);
             EXPECT_EQ(r.object_id, QStringLiteral("c1"));
         }},
        {"delete pending by text", K::delete_object, 200, 0, R"({"deleting_at":" soon "})", false,
         [](const VaultMutationResult &r) {
             EXPECT_TRUE(r.is_pending_delete);
             EXPECT_EQ(r.deleting_at, QStringLiteral(" soon "));
         }},
        {"delete epoch 0", K::delete_object, 200, 0, R"({"deleting_at_epoch":0})", false,
         [](const VaultMutationResult &r) { EXPECT_FALSE(r.is_pending_delete); }},
        {"delete epoch string", K::delete_object, 200, 0,
         R"({"deleting_at_epoch":"1700000000","fully_deleted_at_epoch":" 1702592000 "})", false,
         [](const VaultMutationResult &r) {
             // Epochs are accepted as text, with or without blanks, and a positive one is enough
             // to mark the object as pending.
             EXPECT_EQ(r.deleting_at_epoch, 1700000000);
             EXPECT_EQ(r.fully_deleted_at_epoch, 1702592000);
             EXPECT_TRUE(r.is_pending_delete);
         }},
        {"delete epoch true", K::delete_object, 200, 0, R"({"deleting_at_epoch":true})", false,
         [](const VaultMutationResult &r) { EXPECT_FALSE(r.is_pending_delete); }},
        {"restore object", K::restore_object, 200, 0, "not json", false,
         [](const VaultMutationResult &r) {
             // The body is not JSON, yet the restore counts as done: after a 200 the body can add
             // details but cannot turn success into failure.
             EXPECT_TRUE(r.restored);
             EXPECT_EQ(r.object_id, QStringLiteral("c1"));
         }},
        {"vault delete 204", K::delete_vault, 204, 0, "", false,
         [](const VaultMutationResult &r) {
             EXPECT_TRUE(r.ok);
             EXPECT_EQ(r.vault_id, QStringLiteral(" v "));
             // A vault deletion does not borrow the object id from the request as object changes
             // do, so c1 must not show up here.
             EXPECT_TRUE(r.object_id.isEmpty());
             EXPECT_TRUE(r.deleted);
             EXPECT_FALSE(r.delete_now);
         }},
        {"vault delete overrides delete_now", K::delete_vault, 200, 0,
         R"({"delete_now":false,"id":"x"})", true,
         [](const VaultMutationResult &r) {
             // The request asked for immediate deletion and the reply says false; the reply wins
             // because it states what was done.
             EXPECT_FALSE(r.delete_now);
             EXPECT_EQ(r.object_id, QStringLiteral("x"));
         }},
        {"vault restore non-json", K::restore_vault, 200, 0, "ok", false,
         [](const VaultMutationResult &r) {
             EXPECT_TRUE(r.restored);
             EXPECT_EQ(r.vault_id, QStringLiteral(" v "));
         }},
        {"409 with the service's message", K::rename_object, 409, 0,
         R"({"error":"vault_name_conflict","message":"devservice: taken"})", false,
         [](const VaultMutationResult &r) {
             EXPECT_FALSE(r.ok);
             EXPECT_EQ(r.http_status, 409);
             // The code is passed on for callers to act on, while the text shown is the fixed
             // sentence for this kind of change. The ids and change flags stay empty, so a failed
             // result cannot be mistaken for a partial one.
             EXPECT_EQ(r.error_code, QStringLiteral("vault_name_conflict"));
             EXPECT_EQ(r.error, QStringLiteral("Could not rename Vault object."));
             EXPECT_TRUE(r.vault_id.isEmpty());
             EXPECT_FALSE(r.name_changed);
         }},
        {"404 empty", K::delete_vault, 404, 0, "", false,
         [](const VaultMutationResult &r) {
             EXPECT_EQ(r.error, QStringLiteral("Could not delete Vault."));
         }},
        {"timeout", K::delete_object, 0, 5, "", false,
         [](const VaultMutationResult &r) {
             EXPECT_FALSE(r.ok);
             EXPECT_EQ(r.http_status, 0);
             EXPECT_EQ(r.error, QStringLiteral("transport text"));
             EXPECT_TRUE(r.vault_id.isEmpty());
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Mirrors a real reply, where transport text exists only alongside a network error.
        const QString text = c.network ? QStringLiteral("transport text") : QString();
        const VaultMutationResult r = vault_mutation_result_from_reply(
            {c.kind, QStringLiteral(" v "), client_id, c.delete_now}, c.status, c.network, text,
            c.body);
        EXPECT_EQ(r.http_status, c.status);
        // Holds for all rows: a failure carries a text to show and a success carries none.
        EXPECT_EQ(r.error.isEmpty(), r.ok);
        c.check(r);
    }
}

// ---- format expectation ----

TEST(VaultEntryFormatExpectation, OnlyTheCompleteV1DescriptorWithATagIsExpected)
{
    // Written with blanks around two values and with 1.0 as the version, to show that texts are
    // trimmed and that the number is compared by value.
    const char *v1 = R"({"format_id":" vorlenfile-vault ","format_version":1.0,
        "chunk_nonce_scheme":"fixed-zero32-be64-index-v1","manifest_auth_algorithm":"HMAC-SHA-256",
        "manifest_auth_tag_b64":" dGFn "})";
    VaultEntry entry;
    EXPECT_TRUE(vault_entry_set_authenticated_format_expectation(&entry, object_of(v1)));
    EXPECT_TRUE(entry.has_authenticated_format_expectation);
    EXPECT_EQ(entry.authenticated_format_expectation.format_id, QStringLiteral("vorlenfile-vault"));
    EXPECT_EQ(entry.authenticated_format_expectation.manifest_auth_tag_b64, QStringLiteral("dGFn"));
    EXPECT_TRUE(
        vault_entry_to_json(entry).value(QStringLiteral("has_authenticated_format_expectation")).toBool());

    // Replaces or adds one key in a valid descriptor, so a refusal can be traced to that key.
    const auto with = [&](const char *key, const QJsonValue &value) {
        QJsonObject o = object_of(v1);
        o.insert(QLatin1String(key), value);
        return o;
    };
    // The first row adds a key whose value is null: its mere presence is enough to refuse. The
    // others show that the version must be a number equal to 1, that names are compared with case,
    // and that a blank tag counts as none.
    const QJsonObject refused[] = {
        with("legacy_file_base_nonce_b64", QJsonValue(QJsonValue::Null)),
        with("format_version", QStringLiteral("1")),
        with("format_version", 2),
        with("format_id", QStringLiteral("Vorlenfile-vault")),
        with("manifest_auth_tag_b64", QStringLiteral("  ")),
        with("manifest_auth_algorithm", QStringLiteral("hmac-sha-256")),
        with("chunk_nonce_scheme", 5),
    };
    for (const QJsonObject &o : refused) {
        // Starts from an entry that already holds an accepted expectation. A refusal must clear
        // both the flag and the stored values, or a listing entry could keep the expectation of an
        // earlier descriptor.
        VaultEntry held = entry;
        EXPECT_FALSE(vault_entry_set_authenticated_format_expectation(&held, o));
        EXPECT_FALSE(held.has_authenticated_format_expectation);
        EXPECT_EQ(held.authenticated_format_expectation, VaultEncryptedFileFormat());
    }
    // A null entry gives false, so this one argument may be absent.
    EXPECT_FALSE(vault_entry_set_authenticated_format_expectation(nullptr, object_of(v1)));
}

// ---- pacer ----

TEST(VaultUploadApiPacerTest, StartsPacedCallsTheIntervalApartWithoutSleeping)
{
    // The clock moves only when the test or its wait function changes it, so the exact waits can
    // be compared without real delays.
    std::int64_t now = 1000;
    std::vector<std::int64_t> waits;
    VaultUploadApiPacer pacer(
        250, [&] { return now; },
        [&](QWaitCondition &, QMutex &, std::int64_t ms) {
            waits.push_back(ms);
            // The first wait ends early: the pacer must read the clock again and wait the rest.
            now += waits.size() == 1 ? ms / 2 : ms;
        });
    // The first call has no earlier start to keep away from and passes at once.
    pacer.wait();
    EXPECT_TRUE(waits.empty());
    // The last start was at 1000, so the next is due at 1250. At 1100 the pacer asks for 150, the
    // wait returns after 75, and at 1175 it asks for the remaining 75. Without the second reading
    // of the clock the call would start early.
    now += 100;
    pacer.wait();
    EXPECT_EQ(waits, (std::vector<std::int64_t>{150, 75}));
    EXPECT_EQ(now, 1250);
    // The spacing runs from the latest start, 1250. At 1499 one millisecond is missing, which
    // checks the boundary.
    now += 249;
    pacer.wait();
    EXPECT_EQ(waits.back(), 1);
    // The clock is now 2500, well past the due time of 1750. The idle time is not saved up; it
    // simply means no wait.
    now += 1000;
    waits.clear();
    pacer.wait();
    EXPECT_TRUE(waits.empty());
}

TEST(VaultUploadApiPacerTest, LongGapsWaitInSlicesAndZeroIntervalNeverWaits)
{
    std::int64_t now = 0;
    std::vector<std::int64_t> waits;
    VaultUploadApiPacer pacer(
        150000, [&] { return now; },
        [&](QWaitCondition &, QMutex &, std::int64_t ms) {
            waits.push_back(ms);
            now += ms;
        });
    pacer.wait();
    pacer.wait();
    // The second call is due at 150000 and gets there in slices of at most 60000, the last being
    // the 30000 left over.
    EXPECT_EQ(waits, (std::vector<std::int64_t>{60000, 60000, 30000}));

    // A negative interval is raised to 0 and behaves the same. Any wait at all calls ADD_FAILURE,
    // even between two calls at the same clock time.
    for (int interval : {0, -5}) {
        VaultUploadApiPacer open(interval, [&] { return now; },
                                 [&](QWaitCondition &, QMutex &, std::int64_t) { ADD_FAILURE(); });
        EXPECT_EQ(open.min_interval_ms(), 0);
        open.wait();
        open.wait();
    }
}

} // namespace vault_client_readers_test
} // namespace vorlen::desktop::vault
