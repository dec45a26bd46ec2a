/*
 * Sends real HTTP requests to a dev service and checks how it creates, renames, moves, trashes,
 * restores, shares and deletes vault folders, judging both the answer and the stored state. SetUp
 * gives every test the same small folder tree, with its generations at 1. The table tests take a
 * snapshot of vault_state(), pass it to expect_refused with each bad request, and only afterwards
 * send the request that must succeed. That order matters, since a successful write changes the
 * state the snapshot describes. Expiry is tested by moving the shared clock forward instead of
 * waiting.
 */
#include "support/qt_gtest_printers.h"
#include "tools/devservice/vault/dev_service_vault_test_support.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace vorlen::devservice {
namespace dev_service_vault_objects_test {

using test::Answer;
using test::b64;
using test::create_vault_body;
using test::envelope;
using test::merged;
using test::name_token;
using test::Options;
using test::search_index;
using test::without;

// A vault of ann's with folders A and B under the root and C inside A.
class VaultObjectsTest : public test::VaultServiceTest
{
protected:
    void SetUp() override
    {
        // The base fixture has to run first, because the calls below already use ann and the
        // service. The vault then comes before its folders, since create_folder takes the vault
        // and its root id.
        VaultServiceTest::SetUp();
        vault = create_vault(ann, create_vault_body("Objects", true));
        a = create_folder(ann, vault, vault.root, 'a');
        b = create_folder(ann, vault, vault.root, 'b');
        // This has to follow the line that fills a, whose id is the parent here. The seed letters
        // double as names: folder a holds name_token('a'), which later tests use to provoke
        // conflicts.
        c = create_folder(ann, vault, a, 'c');
    }

    // The generation argument is the new one carried by the envelope, not the current one. A
    // folder fresh from SetUp is at 1, so 2 is the value that succeeds, while 1 and 3 are both
    // refused as stale.
    QJsonObject rename_body(const QString &id, int generation, char seed) const
    {
        return { { "object_id", id }, { "encrypted_metadata", envelope(generation, seed) },
            { "name_lookup_token_b64", name_token(seed) }, { "name_lookup_token_version", 1 },
            { "search_index", search_index(vault.root, { name_token(seed) }) } };
    }

    // Builds one entry of metadata_updates from the generation the object is believed to have now;
    // the envelope gets the next one. With expected 1 the envelope is at 2. With expected 4 it is
    // at 5, so the step is right and only the expectation is wrong.
    static QJsonObject update(const QString &id, int expected, char seed)
    {
        return { { "object_id", id }, { "expected_metadata_generation", expected },
            { "encrypted_metadata", envelope(expected + 1, seed) }, { "name_lookup_token_b64", name_token(seed) },
            { "name_lookup_token_version", 1 }, { "search_index", search_index(id, { name_token(seed) }) } };
    }

    // Moves a single object, so the three places that must agree do so by construction: object_id
    // is the first of object_ids, and each moved id has its update. The default of 1 fits a folder
    // that has not been renamed or moved yet.
    QJsonObject move_body(const QString &id, const QString &to, char seed, int expected = 1) const
    {
        return { { "object_id", id }, { "object_ids", QJsonArray { id } }, { "parent_object_id", to },
            { "metadata_updates", QJsonArray { update(id, expected, seed) } } };
    }

    // Reads vault.id at the time of the call, so it gives a usable route only once SetUp has
    // created the vault.
    QString path(const char *route) const { return "/api/v1/vaults/" + vault.id + "/" + route; }

    test::MadeVault vault;
    // Ids, not names. a and b are siblings, so giving a the token of b must collide; c lies inside
    // a, so it shares a's fate when a is trashed, restored or deleted.
    QString a;
    QString b;
    QString c;
};

// Each row starts from one acceptable request and spoils a single aspect of it, so the expected
// code can be traced to that aspect. The unspoiled request is sent last and must succeed.
TEST_F(VaultObjectsTest, CreateFolderTable)
{
    // Shared by the rows and by the final create. Had a refused row stored the folder after all,
    // the last request would meet an id already in use instead of getting 201.
    const QString fresh = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QJsonObject good = folder_body(b, fresh, 'n');
    // A well-formed lower-case UUID whose third group starts with 1, which marks it as version 1.
    // The accepted id comes from createUuid, which makes version 4.
    const QString v1_id = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
    const QJsonObject before = service().vault_state();
    const struct
    {
        const char *name;
        QJsonObject body;
        // Kept as text because the comparison is textual: "01" is the same number as "1" and is
        // still expected to be refused as stale.
        QString generation;
        int status;
        const char *code;
    } cases[] = {
        { "no generation", good, "", 409, "vault_authorization_generation_stale" },
        { "an old generation", good, "0", 409, "vault_authorization_generation_stale" },
        { "a generation with a leading zero", good, "01", 409, "vault_authorization_generation_stale" },
        { "a version 1 id", folder_body(b, v1_id, 'n'), "1", 400, "invalid_request" },
        { "an id in upper case", folder_body(b, fresh.toUpper(), 'n'), "1", 400, "invalid_request" },
        { "an id already used", folder_body(b, c, 'n'), "1", 409, "vault_object_exists" },
        { "a name taken in the folder", folder_body(vault.root, fresh, 'a'), "1", 409, "vault_name_conflict" },
        { "an unknown parent", folder_body(QUuid::createUuid().toString(QUuid::WithoutBraces), fresh, 'n'), "1", 404,
            "vault_object_not_found" },
        { "an envelope of generation 2", merged(good, { { "encrypted_metadata", envelope(2, 'n') } }), "1", 400,
            "invalid_request" },
        { "an unknown key", merged(good, { { "name", "Plain" } }), "1", 400, "invalid_request" },
        { "a move key mixed in", merged(good, { { "object_ids", QJsonArray { fresh } } }), "1", 400, "invalid_request" },
        { "a search index without tokens", merged(good, { { "search_index", search_index(b, {}) } }), "1", 400,
            "invalid_request" },
        { "a search index of version 2",
            merged(good, { { "search_index", merged(search_index(b, { name_token('n') }), { { "index_version", 2 } }) } }),
            "1", 400, "invalid_request" },
        { "a token of version 2", merged(good, { { "name_lookup_token_version", 2 } }), "1", 400, "invalid_request" },
        { "a wrapped key without its algorithm",
            merged(good, { { "encrypted_metadata", merged(envelope(1, 'n'), { { "metadata_wrapped_key_b64", b64(1160, 'w') } }) } }),
            "1", 400, "invalid_request" },
        { "neither create, rename nor move", {}, "1", 400, "invalid_request" },
    };
    // The loop variable hides the fixture's folder c inside the loop. The table above is outside
    // it, so the c in its rows is still the folder id.
    for (const auto &c : cases) {
        Options options;
        // The generation is set by hand through send, because a missing or wrong one is part of
        // what the table tests. The later write calls take the vault id instead.
        options.generation = c.generation;
        expect_refused(send("POST", folders_path(vault), ann, c.body, options), c.status, c.code, before, c.name);
    }
    // Body and generation are both good here, which leaves the content type as the only reason for
    // the refusal.
    Options plain_text;
    plain_text.generation = "1";
    plain_text.content_type = "text/plain";
    expect_refused(send("POST", folders_path(vault), ann, good, plain_text), 400, "invalid_request", before, "not JSON");

    const Answer made = write("POST", folders_path(vault), ann, good, vault.id);
    ASSERT_EQ(made.status, 201);
    EXPECT_EQ(made.object().value("object_id").toString(), fresh);
    EXPECT_TRUE(made.object().value("created").toBool());
    // Looks at the stored object instead of the answer, so a service that merely echoed the
    // request would not pass. The envelope and search index must come back exactly as sent.
    const QJsonObject stored = object_state(vault.id, fresh);
    EXPECT_EQ(stored.value("parent_object_id").toString(), b);
    EXPECT_EQ(stored.value("encrypted_metadata").toObject(), envelope(1, 'n'));
    EXPECT_EQ(stored.value("search_index").toObject(), good.value("search_index").toObject());
}

// Covers two kinds of rename: the plain one, and the sync one that also states what the client
// believes about the object. Folder a starts at metadata generation 1, so rows that mean to fail
// for another reason use generation 2.
TEST_F(VaultObjectsTest, RenameTable)
{
    // These expectations are true of folder a as SetUp leaves it. Rows merge them in and override
    // one, such as version 2 in place of 1, to make a single precondition fail.
    const QJsonObject sync { { "sync_mutation_protocol_version", 2 }, { "expected_parent_object_id", vault.root },
        { "expected_object_version", 1 }, { "expected_metadata_generation", 1 },
        { "allow_unchanged_name_lookup_token", false } };
    const QJsonObject before = service().vault_state();
    const struct
    {
        const char *name;
        QJsonObject body;
        int status;
        const char *code;
    } cases[] = {
        { "the same metadata generation", rename_body(a, 1, 'x'), 409, "vault_metadata_generation_stale" },
        // A client records the generation it sent, so one that skips ahead is stale too.
        { "a generation two ahead", rename_body(a, 3, 'x'), 409, "vault_metadata_generation_stale" },
        { "a generation far ahead", rename_body(a, 2147483647, 'x'), 409, "vault_metadata_generation_stale" },
        { "a sync rename two ahead", merged(rename_body(a, 3, 'x'), sync), 409, "vault_metadata_generation_stale" },
        { "a sibling's name", rename_body(a, 2, 'b'), 409, "vault_name_conflict" },
        { "the root", rename_body(vault.root, 2, 'x'), 403, "vault_scope_forbidden" },
        { "an unknown object", rename_body(QUuid::createUuid().toString(QUuid::WithoutBraces), 2, 'x'), 404,
            "vault_object_not_found" },
        { "a stale expected version", merged(rename_body(a, 2, 'x'), merged(sync, { { "expected_object_version", 2 } })), 409,
            "sync_mutation_precondition_failed" },
        { "an expected parent elsewhere", merged(rename_body(a, 2, 'x'), merged(sync, { { "expected_parent_object_id", b } })),
            409, "sync_mutation_precondition_failed" },
        { "an unchanged token not allowed", merged(rename_body(a, 2, 'a'), sync), 409, "vault_name_conflict" },
        { "sync version 3", merged(rename_body(a, 2, 'x'), merged(sync, { { "sync_mutation_protocol_version", 3 } })), 400,
            "invalid_request" },
        { "a sync rename without its flag", merged(rename_body(a, 2, 'x'), without(sync, "allow_unchanged_name_lookup_token")),
            400, "invalid_request" },
        { "an expectation without the version", merged(rename_body(a, 2, 'x'), { { "expected_object_version", 1 } }), 400,
            "invalid_request" },
        { "the generation in the body", merged(rename_body(a, 2, 'x'), { { "authorization_generation", "1" } }), 400,
            "invalid_request" },
    };
    for (const auto &c : cases)
        expect_refused(write("POST", folders_path(vault), ann, c.body, vault.id), c.status, c.code, before, c.name);

    // The same expectations that the rows falsified, now left intact. The new envelope is at 2,
    // one above the expected 1, and the token changes from 'a' to 'x', so the forbidding flag does
    // not matter.
    const Answer renamed = write("POST", folders_path(vault), ann, merged(rename_body(a, 2, 'x'), sync), vault.id);
    ASSERT_EQ(renamed.status, 200) << renamed.raw.toStdString();
    EXPECT_TRUE(renamed.object().value("name_changed").toBool());
    EXPECT_EQ(object_state(vault.id, a).value("name_lookup_token_b64").toString(), name_token('x'));
    // After the first rename the metadata generation is 2, but the expected object version stays
    // at 1: a rename advances the former and not the latter. The flag is now true because the next
    // request keeps the token 'x'.
    const QJsonObject unchanged = merged(sync, { { "expected_metadata_generation", 2 }, { "allow_unchanged_name_lookup_token", true } });
    EXPECT_EQ(write("POST", folders_path(vault), ann, merged(rename_body(a, 3, 'x'), unchanged), vault.id).status, 200);
    // Folder b keeps its own token and sends no sync keys, yet this passes. The table shows the
    // same kind of rename refused with vault_name_conflict when it is a sync rename whose flag is
    // false.
    EXPECT_EQ(write("POST", folders_path(vault), ann, rename_body(b, 2, 'b'), vault.id).status, 200); // interactive
}

// drop_after_apply makes the unknown outcome a client must recover from: the rename is kept and
// no answer comes; the landed drop loses the request itself. One raw connection per request, so
// no HTTP stack sends it a second time behind the test's back.
TEST_F(VaultObjectsTest, DropAfterApplyKeepsTheChangeAndLosesTheAnswer)
{
    // Used unchanged by all three exchanges. It still holds for the second one because the first
    // is lost before it changes folder a; for the third it no longer does.
    const QJsonObject sync { { "sync_mutation_protocol_version", 2 }, { "expected_parent_object_id", vault.root },
        { "expected_object_version", 1 }, { "expected_metadata_generation", 1 },
        { "allow_unchanged_name_lookup_token", false } };
    const QString route = folders_path(vault);
    // Arms one fault for the folders route, with the member name choosing which. A fault serves a
    // single request, so it must be armed again before each exchange that should go unanswered.
    // The status is returned so that the caller can assert the arming worked.
    const auto arm = [&](const char *member) {
        return send("POST", "/__dev/faults", {}, QJsonObject { { "path", route }, { member, true } }).status;
    };
    // Sends one request over its own socket and returns every byte that came back. An empty result
    // means the connection ended without an answer.
    const auto exchange = [&](const QJsonObject &body) {
        const QByteArray payload = QJsonDocument(body).toJson(QJsonDocument::Compact);
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(host.base_url().port()));
        // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and this
        // lambda returns the answer.
        EXPECT_TRUE(socket.waitForConnected(10000));
        // Content-Length counts the bytes of the serialized payload, and Connection: close asks
        // the service to end the connection after answering, which is what ends the read loop
        // below. The vault generation is looked up for each exchange, so an earlier applied rename
        // cannot leave an outdated value here.
        socket.write("POST " + route.toUtf8() + " HTTP/1.1\r\nHost: localhost\r\nCookie: vf_sid=" + ann
            + "\r\nX-VorlenFile-Client-Release: desktop/3\r\nX-VorlenFile-Vault-Authorization-Generation: "
            + generation_of(vault.id).toLatin1() + "\r\nContent-Type: application/json\r\nContent-Length: "
            + QByteArray::number(payload.size()) + "\r\nConnection: close\r\n\r\n" + payload);
        QByteArray answer;
        // Until the service closes the connection; the wait is a guard, never the expected path.
        while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(10000))
            answer += socket.readAll();
        // The connection may close while bytes are still buffered. The loop then stops without
        // reading them, so this last read collects the rest.
        return answer + socket.readAll();
    };
    // Picks the unanswered_status of each logged request for the folders route and skips the
    // others, such as the calls that arm faults. The default of -1 keeps a missing key distinct
    // from a real 0.
    const auto unanswered = [&] {
        QList<int> statuses;
        for (const QJsonValue &entry : send("GET", "/__dev/requests", {}).object().value("requests").toArray()) {
            if (entry.toObject().value("path").toString() == route)
                statuses.append(entry.toObject().value("unanswered_status").toInt(-1));
        }
        return statuses;
    };
    // The exact lists expected further down contain only the exchanges sent after this POST.
    ASSERT_EQ(send("POST", "/__dev/requests", {}).status, 200);

    ASSERT_EQ(arm("drop"), 200);
    EXPECT_TRUE(exchange(merged(rename_body(a, 2, 'x'), sync)).isEmpty());
    // The old token shows that the lost request changed nothing, so the same body can be sent
    // again with its expectations still true.
    EXPECT_EQ(object_state(vault.id, a).value("name_lookup_token_b64").toString(), name_token('a'));

    ASSERT_EQ(arm("drop_after_apply"), 200);
    EXPECT_TRUE(exchange(merged(rename_body(a, 2, 'x'), sync)).isEmpty());
    // The client saw the same silence as before, but this time the new token is stored. Only the
    // state tells the two outcomes apart.
    EXPECT_EQ(object_state(vault.id, a).value("name_lookup_token_b64").toString(), name_token('x'));
    // The plain drop is logged as 0, since no outcome was reached. The second entry is the 200
    // that the service had ready and the client never received.
    EXPECT_EQ(unanswered(), QList<int>({ 0, 200 }));

    // The fault is used up: the same request again is answered, refused as already applied.
    const QByteArray again = exchange(merged(rename_body(a, 2, 'x'), sync));
    // The repeated body still expects metadata generation 1 while folder a is now at 2. A sync
    // client can therefore read this refusal as a sign to look at the current state, not as a name
    // conflict.
    EXPECT_TRUE(again.startsWith("HTTP/1.1 409")) << again.toStdString();
    EXPECT_TRUE(again.contains("sync_mutation_precondition_failed")) << again.toStdString();
    // An answered request also counts as 0, even when the answer is a refusal, because nothing was
    // withheld from the client.
    EXPECT_EQ(unanswered(), QList<int>({ 0, 200, 0 }));
}

// A move carries new metadata for each moved object, so the rows check the tree rules, the pairing
// of ids with updates, and the generation of each update.
TEST_F(VaultObjectsTest, MoveTable)
{
    // Names c and a as moved but keeps the single update for c, which leaves a without one.
    QJsonObject two = move_body(c, b, 'y');
    two.insert("object_ids", QJsonArray { c, a });
    // A body for two objects in which ids and updates match one to one, moving c and b to the
    // root. It lets a row spoil just the second update and show that the check does not stop at
    // the first.
    QJsonObject two_moved = two;
    two_moved.insert("metadata_updates", QJsonArray { update(c, 1, 'y'), update(b, 1, 'v') });
    two_moved.insert("object_ids", QJsonArray { c, b });
    two_moved.insert("parent_object_id", vault.root);
    // The move body with update `index`'s new envelope at `generation`.
    const auto jumped = [](QJsonObject body, int generation, int index = 0) {
        QJsonArray updates = body.value("metadata_updates").toArray();
        QJsonObject changed = updates.at(index).toObject();
        // Only the envelope changes; expected_metadata_generation stays as it was. For the move of
        // c, which expects 1, an envelope at 3 skips a step and one at 1 makes none.
        changed.insert("encrypted_metadata", envelope(generation, 'j'));
        // QJsonArray and QJsonObject are values, so the edited object is a copy. It has to be put
        // back into the array, and the array back into the body, or the change would be lost.
        updates.replace(index, changed);
        body.insert("metadata_updates", updates);
        return body;
    };
    const QJsonObject before = service().vault_state();
    const struct
    {
        const char *name;
        QJsonObject body;
        int status;
        const char *code;
    } cases[] = {
        { "a folder into its own child", move_body(a, c, 'z'), 409, "vault_move_cycle" },
        { "a folder into itself", move_body(a, a, 'z'), 409, "vault_move_cycle" },
        { "a stale expected generation", move_body(c, b, 'y', 4), 409, "vault_metadata_generation_stale" },
        { "a new generation two ahead", jumped(move_body(c, b, 'y'), 3), 409, "vault_metadata_generation_stale" },
        { "a new generation unchanged", jumped(move_body(c, b, 'y'), 1), 409, "vault_metadata_generation_stale" },
        { "one of two moved objects two ahead", jumped(two_moved, 3, 1), 409, "vault_metadata_generation_stale" },
        { "no update for a moved object", two, 400, "invalid_request" },
        { "no updates", merged(move_body(c, b, 'y'), { { "metadata_updates", QJsonArray() } }), 400, "invalid_request" },
        { "a primary that is not the first", merged(move_body(c, b, 'y'), { { "object_id", a } }), 400, "invalid_request" },
        { "an unknown destination", move_body(c, QUuid::createUuid().toString(QUuid::WithoutBraces), 'y'), 404,
            "vault_object_not_found" },
        { "a name taken at the destination", move_body(c, vault.root, 'a'), 409, "vault_name_conflict" },
        { "the root", move_body(vault.root, b, 'y'), 403, "vault_scope_forbidden" },
        { "a sync move with a stale parent",
            merged(move_body(c, b, 'y'),
                { { "sync_mutation_protocol_version", 2 }, { "expected_parent_object_id", b }, { "expected_object_version", 1 },
                    { "expected_metadata_generation", 1 } }),
            409, "sync_mutation_precondition_failed" },
    };
    for (const auto &c : cases)
        expect_refused(write("POST", folders_path(vault), ann, c.body, vault.id), c.status, c.code, before, c.name);

    // The expected parent is a, where c is now, not the destination b. The last row of the table
    // sends b there and is refused.
    const Answer moved = write("POST", folders_path(vault), ann,
        merged(move_body(c, b, 'y'),
            { { "sync_mutation_protocol_version", 2 }, { "expected_parent_object_id", a }, { "expected_object_version", 1 },
                { "expected_metadata_generation", 1 } }),
        vault.id);
    ASSERT_EQ(moved.status, 200) << moved.raw.toStdString();
    EXPECT_TRUE(moved.object().value("moved").toBool());
    // The path is made of object ids and leaves the root out. As b lies directly under the root,
    // it is a slash followed by b's id.
    EXPECT_EQ(moved.object().value("destination_path").toString(), "/" + b);
    const QJsonObject stored = object_state(vault.id, c);
    EXPECT_EQ(stored.value("parent_object_id").toString(), b);
    // The move stored the new envelope's metadata, so the generation went from 1 to 2.
    EXPECT_EQ(stored.value("metadata_generation").toInt(), 2);
}

// Follows folder a through the trash, back out and then to final deletion, and lets folder b
// expire. The steps build on each other, so their order cannot be changed freely.
TEST_F(VaultObjectsTest, TrashRestoreAndDeleteNow)
{
    // With delete_now false the object goes to the trash and can be restored; with true it is
    // removed at once. Later requests are derived from this body.
    const QJsonObject trash_a { { "object_id", a }, { "object_ids", QJsonArray { a } }, { "delete_now", false } };
    const Answer trashed = write("DELETE", path("objects"), ann, trash_a, vault.id);
    ASSERT_EQ(trashed.status, 200) << trashed.raw.toStdString();
    EXPECT_TRUE(trashed.object().value("is_pending_delete").toBool());
    EXPECT_EQ(trashed.object().value("deleting_at_epoch").toInteger(), clock.load());
    // Thirty days in seconds, 2592000, counted from the service clock at the moment of trashing.
    EXPECT_EQ(trashed.object().value("fully_deleted_at_epoch").toInteger(), clock.load() + 30 * 24 * 3600);
    EXPECT_TRUE(object_state(vault.id, c).value("is_pending_delete").toBool()); // the subtree goes with it

    // Trash is listed, and refuses what needs a live object.
    const QJsonArray entries = send("GET", path("browser"), ann).object().value("entries").toArray();
    // The root lists a, now in the trash, and b. Folder c is in the trash as well but belongs to
    // a's listing, so it does not make a third entry.
    ASSERT_EQ(entries.size(), 2);
    EXPECT_TRUE(entries.at(0).toObject().value("is_pending_delete").toBool());
    const QJsonObject restore_a { { "object_id", a }, { "object_ids", QJsonArray { a } } };
    // Taken after a was trashed, because these rows need an object in the trash and must leave it
    // there.
    const QJsonObject before = service().vault_state();
    const struct
    {
        const char *name;
        QByteArray method;
        const char *route;
        QJsonObject body;
        int status;
        const char *code;
    } cases[] = {
        { "a folder in the trash as parent", "POST", "folders", folder_body(a, QUuid::createUuid().toString(QUuid::WithoutBraces), 'n'),
            409, "vault_object_pending_delete" },
        { "trash twice", "DELETE", "objects", trash_a, 409, "vault_object_pending_delete" },
        { "a child before its folder", "POST", "objects/restore", { { "object_id", c }, { "object_ids", QJsonArray { c } } }, 409,
            "vault_parent_pending_delete" },
        { "a live object", "POST", "objects/restore", { { "object_id", b }, { "object_ids", QJsonArray { b } } }, 409,
            "vault_object_not_pending_delete" },
        { "an extra restore key", "POST", "objects/restore", merged(restore_a, { { "delete_now", false } }), 400,
            "invalid_request" },
        { "the root", "DELETE", "objects", { { "object_id", vault.root }, { "object_ids", QJsonArray { vault.root } }, { "delete_now", true } },
            400, "invalid_request" },
        { "a delete without delete_now", "DELETE", "objects", without(trash_a, "delete_now"), 400, "invalid_request" },
    };
    for (const auto &c : cases)
        expect_refused(write(c.method, path(c.route), ann, c.body, vault.id), c.status, c.code, before, c.name);

    // A name taken meanwhile blocks the restore; then the folder comes back with its subtree.
    const QString twin = create_folder(ann, vault, vault.root, 'a');
    // Creating the twin worked because a trashed folder does not hold on to its name. Restoring a
    // now would put two folders with the token 'a' under the root, so it is refused until the twin
    // is gone.
    EXPECT_EQ(write("POST", path("objects/restore"), ann, restore_a, vault.id).error(), "vault_name_conflict");
    ASSERT_EQ(write("DELETE", path("objects"), ann,
                  { { "object_id", twin }, { "object_ids", QJsonArray { twin } }, { "delete_now", true } }, vault.id)
                  .status,
        200);
    const Answer restored = write("POST", path("objects/restore"), ann, restore_a, vault.id);
    ASSERT_EQ(restored.status, 200) << restored.raw.toStdString();
    EXPECT_TRUE(restored.object().value("restored").toBool());
    // Only a was named in the restore, yet c is live again, just as it was trashed along with a.
    EXPECT_FALSE(object_state(vault.id, c).value("is_pending_delete").toBool());

    // A sync delete names its whole subtree exactly.
    const QJsonObject expected_a { { "object_id", a }, { "expected_parent_object_id", vault.root },
        { "expected_object_version", 1 }, { "expected_metadata_generation", 1 }, { "expected_pending_delete", false } };
    // Differs from the entry for a only in its id and parent. Both still expect version 1 and
    // generation 1, so passing through the trash and back must not have advanced either.
    const QJsonObject expected_c = merged(expected_a, { { "object_id", c }, { "expected_parent_object_id", a } });
    // A complete sync delete except for expected_subtree, which each request below adds in its own
    // form. Sent without it, the request is malformed and gets 400; a subtree that does not match
    // gets 409.
    const QJsonObject sync = merged(merged(trash_a, { { "delete_now", true } }),
        { { "sync_mutation_protocol_version", 2 }, { "expected_parent_object_id", vault.root }, { "expected_object_version", 1 },
            { "expected_metadata_generation", 1 } });
    // A new snapshot is needed, since the restore and the twin's deletion have changed the state
    // since the last one.
    const QJsonObject before_sync = service().vault_state();
    expect_refused(write("DELETE", path("objects"), ann, merged(sync, { { "expected_subtree", QJsonArray { expected_a } } }), vault.id),
        409, "sync_mutation_precondition_failed", before_sync, "a subtree without its child");
    expect_refused(write("DELETE", path("objects"), ann,
                       merged(sync, { { "expected_subtree", QJsonArray { expected_a, merged(expected_c, { { "expected_pending_delete", true } }) } } }),
                       vault.id),
        409, "sync_mutation_precondition_failed", before_sync, "a child expected in the trash");
    expect_refused(write("DELETE", path("objects"), ann, sync, vault.id), 400, "invalid_request", before_sync, "no subtree");
    // Everything said about b is true: it is live, under the root and at generation 1. The refusal
    // comes from b not being inside a.
    const QJsonObject expected_b = merged(expected_a, { { "object_id", b } });
    expect_refused(write("DELETE", path("objects"), ann,
                       merged(sync, { { "expected_subtree", QJsonArray { expected_a, expected_c, expected_b } } }), vault.id),
        409, "sync_mutation_precondition_failed", before_sync, "a subtree naming an object outside it");
    const Answer gone = write("DELETE", path("objects"), ann,
        merged(sync, { { "expected_subtree", QJsonArray { expected_a, expected_c } } }), vault.id);
    ASSERT_EQ(gone.status, 200) << gone.raw.toStdString();
    EXPECT_FALSE(gone.object().value("is_pending_delete").toBool());
    // An empty object here means the id is no longer stored, unlike a trashed object, which is
    // still returned with its pending flag.
    EXPECT_TRUE(object_state(vault.id, a).isEmpty());
    QStringList tombstones;
    for (const QJsonValue &tombstone : service().vault_state(vault.id).value("tombstones").toArray())
        tombstones.append(tombstone.toObject().value("id").toString());
    // Each removed object leaves its own tombstone, including c, which went as part of a's
    // subtree, and the twin deleted earlier.
    EXPECT_TRUE(tombstones.contains(a) && tombstones.contains(c) && tombstones.contains(twin));

    // The trash empties itself on the service clock.
    ASSERT_EQ(write("DELETE", path("objects"), ann, { { "object_id", b }, { "object_ids", QJsonArray { b } }, { "delete_now", false } }, vault.id)
                  .status,
        200);
    // One second short of thirty days b must still exist, and one more second must remove it, so
    // the deadline itself already counts as expired.
    clock += 30 * 24 * 3600 - 1;
    EXPECT_FALSE(object_state(vault.id, b).isEmpty());
    clock += 1;
    EXPECT_TRUE(object_state(vault.id, b).isEmpty());
}

// Bob may only read c. Carol may write inside a but only read b, so one account can hold grants of
// different strength, and the answer depends on the folder a request touches.
TEST_F(VaultObjectsTest, SharedFolderGranteesStayInTheirScope)
{
    // The last argument decides whether the grantee may write; false makes the grant read-only. An
    // empty result means that no grant was made, hence the assertion that follows.
    const QString read_grant = service().vault_shared_scopes(vault.id, c, "bob", b64(1160, 'g'), 2, "access_key_ml_kem_768", false);
    ASSERT_FALSE(read_grant.isEmpty());
    const QByteArray carol = add("carol");
    ASSERT_FALSE(service().vault_shared_scopes(vault.id, a, "carol", b64(1160, 'h'), 2, "access_key_ml_kem_768", true).isEmpty());
    ASSERT_FALSE(service().vault_shared_scopes(vault.id, b, "carol", b64(1160, 'i'), 2, "access_key_ml_kem_768", false).isEmpty());
    // Taken after the grants, which are themselves part of the vault's state.
    const QJsonObject before = service().vault_state();
    const auto new_id = [] { return QUuid::createUuid().toString(QUuid::WithoutBraces); };
    const struct
    {
        const char *name;
        QByteArray cookie;
        QByteArray method;
        QString path;
        // Optional so that the GET rows can send no body at all, which is different from sending
        // an empty object.
        std::optional<QJsonObject> body;
        int status;
        const char *code;
    } cases[] = {
        { "a read-only grantee writes", bob, "POST", folders_path(vault), folder_body(c, new_id(), 'n'), 403, "vault_read_only" },
        { "a grantee writes in its read-only scope", carol, "POST", folders_path(vault), folder_body(b, new_id(), 'n'), 403,
            "vault_read_only" },
        { "a grantee writes outside", carol, "POST", folders_path(vault), folder_body(vault.root, new_id(), 'n'), 403,
            "vault_scope_forbidden" },
        { "a grantee renames its scope", carol, "POST", folders_path(vault), rename_body(a, 2, 'q'), 403,
            "vault_scope_forbidden" },
        { "a grantee browses the root", bob, "GET", path("browser") + "?parent_object_id=" + vault.root, std::nullopt, 403,
            "vault_scope_forbidden" },
        { "a grantee lists activity", carol, "GET", path("activity"), std::nullopt, 403, "vault_owner_required" },
        { "a grantee deletes the vault", carol, "DELETE", "/api/v1/vaults/" + vault.id, QJsonObject { { "delete_now", false } }, 403,
            "vault_owner_required" },
    };
    for (const auto &c : cases) {
        Options options;
        options.generation = "1";
        expect_refused(send(c.method, c.path, c.cookie, c.body, options), c.status, c.code, before, c.name);
    }
    // With no parent named, the browser opens at the grantee's own scope instead of the vault
    // root, so c appears as the current folder, as the scope and as the top of the tree.
    const QJsonObject page = send("GET", path("browser"), bob).object();
    EXPECT_TRUE(page.value("is_shared_scope").toBool());
    EXPECT_EQ(page.value("current_object_id").toString(), c);
    EXPECT_EQ(page.value("scope_object_id").toString(), c);
    EXPECT_EQ(page.value("folder_tree").toArray().at(0).toObject().value("object_id").toString(), c);
    // Folder c lies inside a, where carol may write. Bob's read-only grant on the same folder
    // limits bob alone.
    EXPECT_EQ(write("POST", folders_path(vault), carol, folder_body(c, new_id(), 'n'), vault.id).status, 201);
}

// Tess has a second factor and ann deletes without one, so both ways of deleting a vault are
// covered. Each code or recovery code may authorize one deletion.
TEST_F(VaultObjectsTest, DeletingAVaultTakesASecondFactorOnce)
{
    const QByteArray secret = QByteArray::fromHex("3132333435363738393031323334353637383930");
    const QByteArray tess = add("tess", secret, { "rc-one" });
    const test::MadeVault doomed = create_vault(tess, create_vault_body("Doomed", true));
    const QString vault_path = "/api/v1/vaults/" + doomed.id;
    // Computed from the service clock, which stays put until the end of the test. The code
    // therefore does not expire in between, and a later refusal of it must come from its having
    // been used.
    const QString code = DevService::totp_code(secret, clock.load());
    const QJsonObject before = service().vault_state();
    const struct
    {
        const char *name;
        QByteArray cookie;
        QJsonObject body;
        QString generation;
        int status;
        const char *code;
    } cases[] = {
        { "no second factor", tess, { { "delete_now", false } }, "1", 401, "mfa_code_invalid" },
        { "a wrong code", tess, { { "delete_now", false }, { "code", "000000" } }, "1", 401, "mfa_code_invalid" },
        { "an unknown recovery code", tess, { { "delete_now", false }, { "recovery_code", "rc-two" } }, "1", 401, "mfa_code_invalid" },
        { "no generation", tess, { { "delete_now", false }, { "code", code } }, "", 409, "vault_authorization_generation_stale" },
        { "another account", bob, { { "delete_now", false }, { "code", code } }, "1", 404, "vault_not_found" },
        { "an unknown key", tess, { { "delete_now", false }, { "code", code }, { "why", "x" } }, "1", 400, "invalid_request" },
        { "delete_now as text", tess, { { "delete_now", "false" }, { "code", code } }, "1", 400, "invalid_request" },
    };
    // Several rows carry the correct code and fail for another reason, such as a missing
    // generation. The same code is accepted right after the table, so a refused request does not
    // use it up.
    for (const auto &c : cases) {
        Options options;
        options.generation = c.generation;
        expect_refused(send("DELETE", vault_path, c.cookie, c.body, options), c.status, c.code, before, c.name);
    }
    expect_refused(write("POST", vault_path + "/restore", tess, {}, doomed.id), 409, "vault_not_pending_delete", before,
        "restore a live vault");

    const Answer pending = write("DELETE", vault_path, tess, { { "delete_now", false }, { "code", code } }, doomed.id);
    ASSERT_EQ(pending.status, 200) << pending.raw.toStdString();
    EXPECT_TRUE(pending.object().value("is_pending_delete").toBool());
    EXPECT_EQ(pending.object().value("fully_deleted_at_epoch").toInteger(), clock.load() + 30 * 24 * 3600);
    EXPECT_TRUE(send("GET", "/api/v1/vault/list", tess).document.array().at(0).toObject().value("is_pending_delete").toBool());
    // The vault is now pending deletion, so the refusals that follow need a snapshot of that
    // state.
    const QJsonObject pending_state = service().vault_state();
    // The recovery code is valid, but the vault is already pending. The refusal must leave the
    // code unspent, because the final deletion depends on it.
    expect_refused(write("DELETE", vault_path, tess, { { "delete_now", false }, { "recovery_code", "rc-one" } }, doomed.id), 409,
        "vault_pending_delete", pending_state, "already pending");
    // The clock has not moved since this code was accepted, so it would still match the current
    // time; it is refused because the first deletion spent it.
    expect_refused(write("DELETE", vault_path, tess, { { "delete_now", true }, { "code", code } }, doomed.id), 401,
        "mfa_code_invalid", pending_state, "the same code twice");
    expect_refused(write("POST", vault_path + "/restore", tess, { { "x", 1 } }, doomed.id), 400, "invalid_request",
        pending_state, "a restore body with a key");
    // Restoring takes an empty object as its body and no second factor. The request just before
    // shows that any extra key is refused.
    ASSERT_EQ(write("POST", vault_path + "/restore", tess, {}, doomed.id).status, 200);
    EXPECT_FALSE(service().vault_state(doomed.id).value("is_pending_delete").toBool());

    const Answer now = write("DELETE", vault_path, tess, { { "delete_now", true }, { "recovery_code", "rc-one" } }, doomed.id);
    ASSERT_EQ(now.status, 200) << now.raw.toStdString();
    EXPECT_TRUE(now.object().value("delete_now").toBool());
    EXPECT_TRUE(send("GET", "/api/v1/vault/list", tess).document.array().isEmpty());
    // Immediate deletion leaves no pending entry: the list is empty and the vault's own route
    // answers as it would for an unknown vault.
    EXPECT_EQ(send("GET", vault_path + "/overview", tess).error(), "vault_not_found");

    // Without a second factor a pending vault goes when its time comes.
    ASSERT_EQ(write("DELETE", "/api/v1/vaults/" + vault.id, ann, { { "delete_now", false } }, vault.id).status, 200);
    // Advances the clock to the exact deadline, at which the vault must already be missing from
    // ann's list.
    clock += 30 * 24 * 3600;
    EXPECT_TRUE(send("GET", "/api/v1/vault/list", ann).document.array().isEmpty());
}

} // namespace dev_service_vault_objects_test
} // namespace vorlen::devservice
