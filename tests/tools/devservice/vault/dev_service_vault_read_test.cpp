/*
 * Checks the reading side of the vault service: browsing, private search, activity, overview and
 * the intake listing, together with the control routes under /__dev/vault that change what those
 * reads return. The tests start from the small tree built in SetUp, whose name tokens and creation
 * order determine the expected lists. Reads go out as ann, or as bob where access matters, while
 * control calls go through the eu client or straight to the service object. Refusal tables take a
 * state snapshot first and pass it along with each refused request.
 */
#include "support/qt_gtest_printers.h"
#include "tools/devservice/vault/dev_service_vault_test_support.h"

#include <QDateTime>
#include <QJsonArray>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace vorlen::devservice {
namespace dev_service_vault_read_test {

using test::Answer;
using test::b64;
using test::create_vault_body;
using test::envelope;
using test::merged;
using test::name_token;
using test::search_index;
using test::without;

// Keeps the order and any duplicates of the list, so a comparison checks the sorting as well. An
// entry without the key yields an empty string instead of being skipped. Browser entries use "id",
// while the folder tree uses "object_id".
QStringList ids_of(const QJsonArray &list, const char *key = "id")
{
    QStringList ids;
    for (const QJsonValue &value : list)
        ids.append(value.toObject().value(key).toString());
    return ids;
}

// ann's vault: folders A and B under the root, C in A, and one file in B.
class VaultReadTest : public test::VaultServiceTest
{
protected:
    // The tree and its tokens are the basis of the numbers in every test: token '1' is on A, B and
    // C, and token '2' on A and C. An added folder or token changes search results, counts and
    // activity pages at once.
    void SetUp() override
    {
        VaultServiceTest::SetUp();
        vault = create_vault(ann, create_vault_body("Reading", true));
        a = create_folder(ann, vault, vault.root, 'a', { name_token('1'), name_token('2') });
        // Gives the folders different creation seconds, so that lists ordered by time have no ties
        // between them.
        clock += 1;
        b = create_folder(ann, vault, vault.root, 'b', { name_token('1') });
        clock += 1;
        c = create_folder(ann, vault, a, 'c', { name_token('1'), name_token('2') });
        file = QUuid::createUuid().toString(QUuid::WithoutBraces);
        // Places the file directly in the service instead of uploading it. That leaves no activity
        // event and no search tokens, which is why the tests count four events and never find the
        // file by search.
        ASSERT_EQ(service().vault_objects(vault.id, b,
                      { QJsonObject { { "id", file }, { "type", "file" }, { "encrypted_metadata", envelope(1, 'f') },
                          { "name_lookup_token_b64", name_token('f') }, { "plain_byte_size", 2048 } } }),
            1);
    }

    QString path(const QString &route) const { return "/api/v1/vaults/" + vault.id + "/" + route; }

    // A complete search request that a table row can spoil in one place. No scopes means the whole
    // vault, and the tokens are joined by "and", so an object must carry all of them.
    QJsonObject search_body(const QStringList &tokens, const QStringList &scopes = {}, int page_size = 100) const
    {
        return { { "index_version", 1 }, { "normalization_version", 1 }, { "operator", "and" },
            { "scope_object_ids", QJsonArray::fromStringList(scopes) }, { "tokens_b64", QJsonArray::fromStringList(tokens) },
            { "page_size", page_size } };
    }

    test::MadeVault vault;
    QString a;
    QString b;
    QString c;
    QString file;
};

// Browses the root, each way of naming a folder, and then the queries that are refused.
TEST_F(VaultReadTest, BrowserTable)
{
    const QJsonObject root = send("GET", path("browser"), ann).object();
    EXPECT_EQ(root.value("current_object_id").toString(), vault.root);
    EXPECT_EQ(ids_of(root.value("entries").toArray()), QStringList({ a, b }));
    // The folder tree is the way from the root to the current folder and not a list of subfolders:
    // at the root it holds just the root, inside A it holds the root and A.
    EXPECT_EQ(ids_of(root.value("folder_tree").toArray(), "object_id"), QStringList({ vault.root }));
    const QJsonObject first = root.value("entries").toArray().at(0).toObject();
    // The service has no plain name to show. The entry carries the encrypted metadata instead, and
    // the empty name is the expected value.
    EXPECT_EQ(first.value("name").toString(), QString());
    EXPECT_EQ(first.value("type").toString(), "folder");
    EXPECT_EQ(first.value("encrypted_metadata").toObject(), envelope(1, 'a'));

    const QJsonObject in_a = send("GET", path("browser?parent_object_id=" + a), ann).object();
    EXPECT_EQ(ids_of(in_a.value("folder_tree").toArray(), "object_id"), QStringList({ vault.root, a }));
    EXPECT_TRUE(in_a.value("folder_tree").toArray().at(1).toObject().value("active").toBool());
    EXPECT_EQ(in_a.value("path").toString(), "/" + a);
    // Selecting an object opens the folder that contains it: C lies in A, so A becomes the current
    // folder.
    EXPECT_EQ(send("GET", path("browser?selected_object_id=" + c), ann).object().value("current_object_id").toString(), a);
    const QJsonObject in_b = send("GET", path("browser?parent_object_id=" + b), ann).object();
    const QJsonObject listed_file = in_b.value("entries").toArray().at(0).toObject();
    EXPECT_EQ(listed_file.value("type").toString(), "file");
    EXPECT_EQ(listed_file.value("plain_byte_size").toInteger(), 2048);
    // 2048 bytes divided by 1024 gives 2.0.
    EXPECT_EQ(listed_file.value("size_label").toString(), "2.0 KB");

    const QJsonObject before = service().vault_state();
    const struct
    {
        const char *name;
        QString query;
        int status;
        const char *code;
    } cases[] = {
        { "an unknown key", "?folder=" + a, 400, "invalid_request" },
        { "a repeated key", "?parent_object_id=" + a + "&parent_object_id=" + b, 400, "invalid_request" },
        { "an unknown folder", "?parent_object_id=" + QUuid::createUuid().toString(QUuid::WithoutBraces), 404,
            "vault_object_not_found" },
        { "a file as folder", "?parent_object_id=" + file, 404, "vault_object_not_found" },
        { "a folder outside the scope asked for", "?parent_object_id=" + b + "&scope_object_id=" + a, 403,
            "vault_scope_forbidden" },
        { "an unknown selection", "?selected_object_id=" + QUuid::createUuid().toString(QUuid::WithoutBraces), 404,
            "vault_object_not_found" },
    };
    // Inside this loop c is the table row and hides the fixture's folder of the same name. Naming
    // folder B together with scope A answers 403, while a missing folder, or a file given as a
    // folder, answers 404.
    for (const auto &c : cases)
        expect_refused(send("GET", path("browser") + c.query, ann), c.status, c.code, before, c.name);
}

// A client has to cope with listings that contradict themselves. This test checks the switch that
// produces such listings, one fault at a time on folder A, and that clearing it restores the exact
// earlier answer.
TEST_F(VaultReadTest, ListingFaultsChangeOneFoldersListingUntilCleared)
{
    // Returns the reply and not just a status, so setting, clearing and refused calls share this
    // one helper.
    const auto control = [this](const QJsonObject &body) { return eu.post_json("/__dev/vault/listing-faults", body); };
    // The answer without any fault, kept whole so that each round can end by comparing with it.
    const QJsonObject plain = send("GET", path("browser?parent_object_id=" + a), ann).object();
    ASSERT_EQ(ids_of(plain.value("entries").toArray()), QStringList({ c }));
    const struct
    {
        const char *what;
        QString object_id;
        QString current; // the listing's current_object_id
        QStringList entries;
        // A's true listing is A as the current folder with the single entry C, whose parent is A.
        // Each row departs from that in one respect: another current folder, C twice, B as the
        // parent of C, or the root added as a child of A.
        QString first_parent; // the first entry's parent_object_id
    } cases[] = {
        { "current_object_id", b, b, { c }, a },
        { "duplicate_child", QString(), a, { c, c }, a },
        { "foreign_parent", b, a, { c }, b },
        { "inject", vault.root, a, { c, vault.root }, a },
    };
    for (const auto &f : cases) {
        SCOPED_TRACE(f.what);
        ASSERT_EQ(control({ { "vault_id", vault.id }, { "folder_object_id", a }, { "what", f.what }, { "object_id", f.object_id } })
                      .status,
            200);
        const QJsonObject listing = send("GET", path("browser?parent_object_id=" + a), ann).object();
        EXPECT_EQ(listing.value("current_object_id").toString(), f.current);
        EXPECT_EQ(ids_of(listing.value("entries").toArray()), f.entries);
        EXPECT_EQ(listing.value("entries").toArray().at(0).toObject().value("parent_object_id").toString(), f.first_parent);
        // The row's first_parent covers the first entry, which is the genuine C here. The injected
        // root comes second and must claim A as its parent, though the root lies above A.
        if (QString::fromLatin1(f.what) == "inject") {
            EXPECT_EQ(listing.value("entries").toArray().at(1).toObject().value("parent_object_id").toString(), a);
        }
        // Only that folder's listing changes.
        EXPECT_EQ(send("GET", path("browser?parent_object_id=" + b), ann).object().value("current_object_id").toString(), b);
        // A call without "what" clears the fault. It has to happen in each round, or the next row
        // would start from a changed listing.
        ASSERT_EQ(control({ { "vault_id", vault.id }, { "folder_object_id", a } }).status, 200);
        EXPECT_EQ(send("GET", path("browser?parent_object_id=" + a), ann).object(), plain);
    }
    // Unknown vaults and objects that aren't folders answer 404. An unknown fault name, or an
    // object_id that isn't an id, answers 400.
    EXPECT_EQ(control({ { "vault_id", vault.id }, { "folder_object_id", file }, { "what", "duplicate_child" } }).status, 404);
    EXPECT_EQ(control({ { "vault_id", "nope" }, { "folder_object_id", a }, { "what", "duplicate_child" } }).status, 404);
    EXPECT_EQ(control({ { "vault_id", vault.id }, { "folder_object_id", a }, { "what", "reorder" } }).status, 400);
    EXPECT_EQ(control({ { "vault_id", vault.id }, { "folder_object_id", a }, { "what", "inject" }, { "object_id", "nope" } }).status,
        400);
}

// Searches by name tokens alone: joining, scopes, paging with a cursor, and then the requests that
// are refused.
TEST_F(VaultReadTest, PrivateSearchTable)
{
    const QJsonObject hits = send("POST", path("search"), ann, search_body({ name_token('2') })).object();
    EXPECT_TRUE(hits.value("private_search").toBool());
    EXPECT_EQ(ids_of(hits.value("entries").toArray()), QStringList({ a, c }));
    EXPECT_EQ(hits.value("result_count").toInt(), 2);
    // Token '3' is on no folder. A and C carry '2', but both tokens are required, so the count is
    // 0.
    EXPECT_EQ(send("POST", path("search"), ann, search_body({ name_token('2'), name_token('3') })).object().value("result_count").toInt(), 0);
    // The scope means what lies inside folder A and not A itself. A carries the token too and is
    // still left out.
    EXPECT_EQ(ids_of(send("POST", path("search"), ann, search_body({ name_token('2') }, { a })).object().value("entries").toArray()),
        QStringList({ c }));

    // Pages follow their cursor, which serves only its own query.
    const QJsonObject page1 = send("POST", path("search"), ann, search_body({ name_token('1') }, {}, 2)).object();
    EXPECT_EQ(ids_of(page1.value("entries").toArray()), QStringList({ a, b }));
    // The count covers all matches, 3, and not the 2 entries on this page.
    EXPECT_EQ(page1.value("result_count").toInt(), 3);
    const QString cursor = page1.value("cursor").toString();
    ASSERT_FALSE(cursor.isEmpty());
    // The following page repeats the same body with the cursor added. The last page answers with
    // an empty cursor, which tells the client to stop.
    const QJsonObject page2
        = send("POST", path("search"), ann, merged(search_body({ name_token('1') }, {}, 2), { { "cursor", cursor } })).object();
    EXPECT_EQ(ids_of(page2.value("entries").toArray()), QStringList({ c }));
    EXPECT_EQ(page2.value("cursor").toString(), QString());
    // A page size of 0 is raised to one entry instead of being refused, whereas leaving the key
    // out is an error, as the table shows.
    EXPECT_EQ(send("POST", path("search"), ann, search_body({ name_token('1') }, {}, 0)).object().value("entries").toArray().size(), 1);

    // 65 copies of a token that finds matches on its own, so the refusal comes from the list and
    // not from an unknown token.
    QStringList many;
    for (int i = 0; i < 65; ++i)
        many.append(name_token('1'));
    const QJsonObject before = service().vault_state();
    // The first row doesn't use this body but a search for '2' with page size 2, the size the
    // cursor was made with. Only the token differs, which shows that the cursor is bound to the
    // tokens searched for.
    const QJsonObject good = search_body({ name_token('1') });
    const struct
    {
        const char *name;
        QJsonObject body;
        int status;
        const char *code;
    } cases[] = {
        { "another query's cursor", merged(search_body({ name_token('2') }, {}, 2), { { "cursor", cursor } }), 400,
            "vault_search_cursor_invalid" },
        { "a made-up cursor", merged(good, { { "cursor", "abc" } }), 400, "vault_search_cursor_invalid" },
        { "the operator or", merged(good, { { "operator", "or" } }), 400, "invalid_request" },
        { "65 tokens", search_body(many), 400, "invalid_request" },
        { "no tokens", search_body({}), 400, "invalid_request" },
        { "a token of 31 bytes", search_body({ b64(31, '1') }), 400, "invalid_request" },
        { "index version 2", merged(good, { { "index_version", 2 } }), 400, "invalid_request" },
        { "no page size", without(good, "page_size"), 400, "invalid_request" },
        { "an unknown key", merged(good, { { "query", "report" } }), 400, "invalid_request" },
        { "a file as scope", search_body({ name_token('1') }, { file }), 404, "vault_object_not_found" },
    };
    for (const auto &c : cases)
        expect_refused(send("POST", path("search"), ann, c.body), c.status, c.code, before, c.name);
}

TEST_F(VaultReadTest, ActivityPagesAndCursorTable)
{
    // Events so far: the vault and three folders; a rename adds a fifth.
    ASSERT_EQ(write("POST", folders_path(vault), ann,
                  { { "object_id", c }, { "encrypted_metadata", envelope(2, 'r') }, { "name_lookup_token_b64", name_token('r') },
                      { "name_lookup_token_version", 1 }, { "search_index", search_index(a, { name_token('r') }) } },
                  vault.id)
                  .status,
        200);
    // Five events in pages of three: the first page holds the three newest and says there are
    // more, the second holds the remaining two.
    const QJsonObject page1 = send("GET", path("activity?limit=3"), ann).object();
    const QJsonArray items1 = page1.value("items").toArray();
    ASSERT_EQ(items1.size(), 3);
    EXPECT_EQ(items1.at(0).toObject().value("event_type").toString(), "object_renamed");
    // The rename event carries the metadata written by the rename, generation 2, and not the
    // folder's earlier one.
    EXPECT_EQ(items1.at(0).toObject().value("encrypted_metadata").toObject(), envelope(2, 'r'));
    EXPECT_EQ(items1.at(0).toObject().value("user_email").toString(), "ann@example.test");
    EXPECT_TRUE(page1.value("has_more").toBool());
    const QString guid = page1.value("next_before_guid").toString();
    const qint64 at = page1.value("next_before_event_at").toInteger();
    // The cursor is the last event of the page, named by both its guid and its time. The next page
    // starts after it, so no event is repeated or lost.
    EXPECT_EQ(guid, items1.at(2).toObject().value("id").toString());
    const QJsonObject page2
        = send("GET", path(QStringLiteral("activity?limit=3&before_event_at=%1&before_guid=%2").arg(at).arg(guid)), ann).object();
    const QJsonArray items2 = page2.value("items").toArray();
    ASSERT_EQ(items2.size(), 2);
    // The oldest event comes last, which confirms the order from newest to oldest over both pages.
    EXPECT_EQ(items2.at(1).toObject().value("event_type").toString(), "vault_created");
    EXPECT_FALSE(page2.value("has_more").toBool());
    EXPECT_EQ(page2.value("next_before_guid").toString(), QString());

    const QJsonObject before = service().vault_state();
    const struct
    {
        const char *name;
        QString query;
        int status;
        const char *code;
    } cases[] = {
        { "limit 0", "?limit=0", 400, "invalid_request" },
        { "limit 26", "?limit=26", 400, "invalid_request" },
        { "limit in words", "?limit=ten", 400, "invalid_request" },
        { "an unknown key", "?limit=3&after=1", 400, "invalid_request" },
        { "a guid alone", "?before_guid=" + guid, 400, "vault_activity_cursor_invalid" },
        { "a time alone", QStringLiteral("?before_event_at=%1").arg(at), 400, "vault_activity_cursor_invalid" },
        { "another time", QStringLiteral("?before_event_at=%1&before_guid=%2").arg(at + 1).arg(guid), 400,
            "vault_activity_cursor_invalid" },
        { "an unknown event", QStringLiteral("?before_event_at=%1&before_guid=%2").arg(at).arg(vault.root), 400,
            "vault_activity_cursor_invalid" },
    };
    // Guid and time must be given together and belong to the same event: a time one second off is
    // refused, and so is the root's id, which names an object and not an event. The limit accepts
    // neither 0 nor 26.
    for (const auto &c : cases)
        expect_refused(send("GET", path("activity") + c.query, ann), c.status, c.code, before, c.name);
}

// The cap lets a test get several activity pages out of few events. It is set once over HTTP and
// once through the service object.
TEST_F(VaultReadTest, TheActivityPageCapSwitch)
{
    const auto cap = [this](const QJsonValue &size) {
        return eu.post_json("/__dev/vault/activity-page-size", QJsonObject { { "page_size", size } }).status;
    };
    // One value below the range, one above it, a fraction, and a number sent as text.
    for (const QJsonValue &bad : { QJsonValue(-1), QJsonValue(26), QJsonValue(2.5), QJsonValue("2") })
        EXPECT_EQ(cap(bad), 400);
    ASSERT_EQ(cap(2), 200);
    const QJsonObject capped = send("GET", path("activity"), ann).object();
    // Of the four events from SetUp two are returned, and page_size reports the cap, although the
    // request named no limit.
    EXPECT_EQ(capped.value("items").toArray().size(), 2);
    EXPECT_EQ(capped.value("page_size").toInt(), 2);
    EXPECT_TRUE(capped.value("has_more").toBool());
    // Zero removes the cap, so all four events fit on one page again.
    ASSERT_EQ(cap(0), 200);
    EXPECT_EQ(send("GET", path("activity"), ann).object().value("items").toArray().size(), 4);
    ASSERT_TRUE(service().vault_activity_page_size(1));
    EXPECT_EQ(send("GET", path("activity"), ann).object().value("items").toArray().size(), 1);
    // The direct call reports a value out of range by returning false where the HTTP route answers
    // 400.
    EXPECT_FALSE(service().vault_activity_page_size(26));
}

TEST_F(VaultReadTest, OverviewAndIntakeListing)
{
    const QJsonObject overview = send("GET", path("overview"), ann).object();
    // The root isn't counted: A, B and C make three folders, and with the one file there are four
    // items.
    EXPECT_EQ(overview.value("total_folder_count").toInt(), 3);
    EXPECT_EQ(overview.value("total_file_count").toInt(), 1);
    EXPECT_EQ(overview.value("total_item_count").toInt(), 4);
    EXPECT_EQ(overview.value("summary_cards").toArray().size(), 3);
    EXPECT_EQ(overview.value("storage").toObject().value("current_size_label").toString(), "2.0 KB");
    EXPECT_EQ(overview.value("display_name").toString(), "Reading");
    // The overview takes no query at all, so even a harmless extra key is refused.
    EXPECT_EQ(send("GET", path("overview?x=1"), ann).status, 400);

    // An ordinary vault answers with an empty list and not with an error.
    const QJsonObject plain = send("GET", path("vault-intakes"), ann).object();
    EXPECT_EQ(plain.value("vault_id").toString(), vault.id);
    EXPECT_TRUE(plain.value("items").toArray().isEmpty());
    const test::MadeVault inbox = create_vault(ann,
        merged(create_vault_body("Inbox", false),
            { { "is_vault_intake", true }, { "vault_intake_public_key_b64", b64(1184, 'i') },
                { "wrapped_vault_intake_private_key_b64", b64(104, 'w') }, { "vault_intake_key_algorithm", 2 } }));
    const QJsonObject listed = send("GET", "/api/v1/vaults/" + inbox.id + "/vault-intakes", ann).object();
    ASSERT_EQ(listed.value("items").toArray().size(), 1);
    const QString token = service().vault_state(inbox.id).value("intakes").toArray().at(0).toObject().value("token").toString();
    // The public address is the region's base address without its closing slash, followed by the
    // token. The expected token comes from the service's state, so the listing isn't compared with
    // itself.
    EXPECT_EQ(listed.value("items").toArray().at(0).toObject().value("public_url").toString(),
        host.base_url("EU").toString(QUrl::StripTrailingSlash) + "/vault-intake/" + token);
    // The token stands for 32 bytes in the URL form of Base64, so it can be part of a path without
    // escaping.
    EXPECT_EQ(QByteArray::fromBase64(token.toLatin1(), QByteArray::Base64UrlEncoding).size(), 32);
    const QJsonObject unlock = send("POST", "/api/v1/vaults/" + inbox.id + "/unlock", ann,
        QJsonObject { { "wrap_type", "passphrase" } }).object();
    // Unlocking also tells the owner that this is an intake vault and returns the public key given
    // at creation.
    EXPECT_TRUE(unlock.value("is_vault_intake").toBool());
    EXPECT_EQ(unlock.value("vault_intake_public_key_b64").toString(), b64(1184, 'i'));
}

// Calls the control routes one after another on the same vault. Later lines depend on earlier
// ones, such as bob's share, which must exist before it is revoked, and the clock comes last
// because it moves time far ahead.
TEST_F(VaultReadTest, ControlSurfaceOverHttp)
{
    const auto control = [this](const QString &name, const QJsonObject &body) {
        return eu.post_json("/__dev/vault/" + name, body);
    };
    // The generation is sent as text. If it were a JSON number, toString would give an empty
    // string and the check would fail.
    EXPECT_EQ(control("generation", { { "vault_id", vault.id } }).body.value("authorization_generation").toString(), "2");
    EXPECT_EQ(control("generation", { { "vault_id", "nope" } }).status, 404);
    EXPECT_EQ(control("tamper", { { "vault_id", vault.id }, { "object_id", a }, { "what", "metadata" } }).status, 200);
    EXPECT_NE(object_state(vault.id, a).value("encrypted_metadata").toObject(), envelope(1, 'a'));
    EXPECT_EQ(control("tamper", { { "vault_id", vault.id }, { "object_id", a }, { "what", "block" } }).status, 400);
    EXPECT_EQ(control("storage", { { "username", "ann" }, { "quota_bytes", 1024 } }).status, 200);
    // The file takes 2048 bytes and the quota is now 1024, so 1024 bytes are over, shown as 1.0
    // KB.
    EXPECT_EQ(send("GET", path("overview"), ann).object().value("storage").toObject().value("overage_size_label").toString(),
        "1.0 KB");
    QJsonObject material = test::user_key_group();
    material.insert("wrapped_umk_b64", b64(72, 'U'));
    material.insert("username", "ann");
    EXPECT_EQ(control("user-key-material", material).status, 200);
    // The replaced key material has to reach the ordinary unlock route, so the test looks for the
    // new wrap there and not in the answer of the control call.
    EXPECT_EQ(send("POST", "/api/v1/vault/unlock", ann, QJsonObject { { "wrap_type", "passphrase" } })
                  .object().value("wrapped_umk_b64").toString(), b64(72, 'U'));
    EXPECT_EQ(control("user-key-material", merged(material, { { "umk_salt_b64", b64(3, 's') } })).status, 400);
    EXPECT_EQ(control("teams", { { "team_id", "t" }, { "owner", "ann" }, { "members", QJsonArray { "bob" } } }).status, 200);
    // Members must be users the service knows: bob is accepted, "zed" answers 404.
    EXPECT_EQ(control("teams", { { "team_id", "t" }, { "owner", "ann" }, { "members", QJsonArray { "zed" } } }).status, 404);
    EXPECT_EQ(control("team-grants", { { "vault_id", vault.id }, { "username", "bob" }, { "sealed_tmk_b64", b64(1160, 'b') },
                  { "tmk_wrap_algorithm", 2 } }).status,
        404); // a personal vault has no team grants
    const auto scope = control("shared-scopes",
        { { "vault_id", vault.id }, { "scope_object_id", c }, { "username", "bob" }, { "wrapped_scope_key_b64", b64(1160, 'g') },
            { "wrap_algorithm", 2 }, { "scope_key_wrap_mode", "access_key_ml_kem_768" }, { "can_write", false } });
    EXPECT_EQ(scope.status, 200);
    // In bob's list the shared folder appears as a workspace under the id of the share, the one
    // returned when the share was created.
    EXPECT_EQ(send("GET", "/api/v1/vault/list", bob).document.array().at(0).toObject().value("workspace_id").toString(),
        scope.body.value("id").toString());
    EXPECT_EQ(control("revoke", { { "vault_id", vault.id }, { "username", "bob" } }).status, 200);
    // Someone whose access was taken away gets an error of its own, different from the
    // vault_not_found given to accounts that never had access.
    EXPECT_EQ(send("GET", path("browser"), bob).error(), "vault_authorization_revoked");
    EXPECT_EQ(control("objects", { { "vault_id", vault.id }, { "parent_object_id", a },
                  { "objects", QJsonArray { QJsonObject { { "id", "not-an-id" } } } } }).status,
        400);
    const test::Reply state = eu.call("GET", "/__dev/vault/state?vault_id=" + vault.id);
    EXPECT_EQ(state.status, 200);
    // Root, A, B, C and the file make five. The refused object with the malformed id has therefore
    // not been added.
    EXPECT_EQ(state.body.value("objects").toArray().size(), 5);
    EXPECT_EQ(eu.call("GET", "/__dev/vault/state?vault_id=nope").status, 404);
    // Without a vault_id the route returns the state of all vaults, here the one from SetUp.
    EXPECT_EQ(eu.call("GET", "/__dev/vault/state").body.value("vaults").toArray().size(), 1);

    // The standalone program's clock moves the service's deadlines too.
    ASSERT_EQ(write("DELETE", "/api/v1/vaults/" + vault.id, ann, { { "delete_now", false } }, vault.id).status, 200);
    EXPECT_EQ(eu.post_json("/__dev/clock", { { "offset_seconds", "soon" } }).status, 400);
    // The route takes an offset from the real time, while the fixture's clock has a value of its
    // own. So the deadline, 30 days or 2592000 seconds after the fixture's time, is turned into a
    // distance from now.
    const qint64 due = clock.load() + 30 * 24 * 3600 - QDateTime::currentSecsSinceEpoch();
    // Checks one minute before and one minute after the deadline. The margin absorbs the real
    // seconds that pass while the test runs, because the service's time now runs on with the real
    // clock.
    ASSERT_EQ(eu.post_json("/__dev/clock", { { "offset_seconds", due - 60 } }).status, 200);
    EXPECT_EQ(send("GET", "/api/v1/vault/list", ann).document.array().size(), 1);
    ASSERT_EQ(eu.post_json("/__dev/clock", { { "offset_seconds", due + 60 } }).status, 200);
    EXPECT_EQ(send("GET", "/api/v1/vault/list", ann).document.array().size(), 0);
}

} // namespace dev_service_vault_read_test
} // namespace vorlen::devservice
