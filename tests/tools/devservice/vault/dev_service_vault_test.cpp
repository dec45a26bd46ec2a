/*
 * Exercises the vault routes for access, creation, unlocking, listing and team ownership, using
 * both requests and direct calls into the service. Each test builds its own accounts, vaults,
 * teams and grants, then checks the status and error code, and for many refusals a state snapshot
 * as well. Key material ties the steps together: an account sends its user keys with its first
 * vault and must leave them out afterwards. The authorization generation is the other shared
 * thread, since revoking and restoring raise it and writes under an older value are refused.
 */
#include "support/qt_gtest_printers.h"
#include "tools/devservice/vault/dev_service_vault_test_support.h"

#include <QJsonArray>

#include <gtest/gtest.h>

namespace vorlen::devservice {
namespace dev_service_vault_test {

using test::Answer;
using test::b64;
using test::create_vault_body;
using test::envelope;
using test::merged;
using test::name_token;
using test::Options;
using test::search_index;
using test::user_key_group;
using test::VaultServiceTest;
using test::without;

// Checks that the session, the client release and the access to the vault each have an error of
// their own. Another account's vault and an unknown one give the same 404, so the answer does not
// reveal which ids exist.
TEST_F(VaultServiceTest, EveryRouteTakesTheSessionReleaseAndAccessRules)
{
    const test::MadeVault vault = create_vault(ann, create_vault_body("Ann's vault", true));
    const QString browser = "/api/v1/vaults/" + vault.id + "/browser";
    // Carol has a valid session but no vault or grant, which separates a missing right from a
    // missing session.
    const QByteArray carol = add("carol");
    const QJsonObject before = service().vault_state();
    // Each row spoils one part of a request that otherwise succeeds, as the plain GET after the
    // loop shows. The upper-case row fixes that ids are compared with regard to case.
    const struct
    {
        const char *name;
        QString path;
        QByteArray cookie;
        QByteArray release;
        int status;
        const char *code;
    } cases[] = {
        { "no session", browser, {}, "desktop/3", 401, "session_expired" },
        { "an unknown cookie", browser, "nope", "desktop/3", 401, "session_expired" },
        { "no client release", browser, ann, {}, 400, "client_release_required" },
        { "a web release", browser, ann, "web/3", 400, "client_release_required" },
        { "another account's vault", browser, carol, "desktop/3", 404, "vault_not_found" },
        { "an unknown vault", "/api/v1/vaults/" + test::b64(1, 'x') + "/browser", ann, "desktop/3", 404,
            "vault_not_found" },
        { "an id in upper case", "/api/v1/vaults/" + vault.id.toUpper() + "/browser", ann, "desktop/3", 404,
            "vault_not_found" },
        { "the list without a session", "/api/v1/vault/list", {}, "desktop/3", 401, "session_expired" },
    };
    for (const auto &c : cases) {
        Options options;
        options.release = c.release;
        expect_refused(send("GET", c.path, c.cookie, std::nullopt, options), c.status, c.code, before, c.name);
    }
    EXPECT_EQ(send("GET", browser, ann).status, 200);
    // The same vault must be reachable when the request names the other region, and must report
    // the same root.
    Options us;
    us.region = "US";
    EXPECT_EQ(send("GET", browser, ann, std::nullopt, us).object().value("current_object_id").toString(), vault.root);
    // The path exists but takes no POST, hence 405 and not 404.
    EXPECT_EQ(send("POST", browser, ann, QJsonObject {}).status, 405);

    // Revoked access is told apart from none, and a fault on the exact path wins once.
    ASSERT_TRUE(service().vault_revoke(vault.id, "ann"));
    // Revoked access answers 403 with its own code, unlike the 404 for an account that had no
    // access. The vault also drops out of ann's list.
    EXPECT_EQ(send("GET", browser, ann).error(), "vault_authorization_revoked");
    EXPECT_EQ(send("GET", browser, ann).status, 403);
    EXPECT_EQ(send("GET", "/api/v1/vault/list", ann).document.array().size(), 0);
    // Ann is still revoked here, so without the fault this request would give 403. Getting 503
    // shows that the fault is applied ahead of the access check.
    service().queue_fault(browser, DevFault { 503, {}, "busy" });
    EXPECT_EQ(send("GET", browser, ann).status, 503);
}

TEST_F(VaultServiceTest, RevokeWithRestoreGivesTheAccessBackUnderANewGeneration)
{
    const test::MadeVault vault = create_vault(ann, create_vault_body("Ann's vault", true));
    const QString browser = "/api/v1/vaults/" + vault.id + "/browser";
    // Posts to the development route without a cookie, as this route asks for no session. Keys in
    // extra are merged over the fixed two, so each call chooses whether to send "restore" and with
    // what value.
    const auto revoke = [&](const QJsonObject &extra) {
        return send("POST", "/__dev/vault/revoke", {},
            merged({ { "vault_id", vault.id }, { "username", "ann" } }, extra));
    };
    // Generations travel as decimal strings and are turned into numbers only to compare steps. A
    // new vault starts at 1, so the first revoke gives 2, the refused calls leave 2, "restore":
    // false gives 3 and "restore": true gives 4.
    const QString first = generation_of(vault.id);
    const Answer revoked = revoke({});
    ASSERT_EQ(revoked.status, 200) << revoked.raw.toStdString();
    const QString after_revoke = generation_of(vault.id);
    EXPECT_EQ(revoked.object().value("authorization_generation").toString(), after_revoke);
    EXPECT_EQ(after_revoke.toLongLong(), first.toLongLong() + 1);
    EXPECT_EQ(send("GET", browser, ann).error(), "vault_authorization_revoked");

    // A restore that is not a boolean changes nothing: still revoked, same generation.
    const struct
    {
        const char *name;
        QJsonValue restore;
    } refused[] = {
        { "a string", QJsonValue(QStringLiteral("true")) },
        { "a number", QJsonValue(1) },
        { "null", QJsonValue(QJsonValue::Null) },
        { "an object", QJsonValue(QJsonObject { { "restore", true } }) },
    };
    // The generation and ann's 403 are both checked after each bad value, since a half-applied
    // request could lift the revoke without raising the number, or the reverse.
    for (const auto &c : refused) {
        const Answer answer = revoke({ { "restore", c.restore } });
        EXPECT_EQ(answer.status, 400) << c.name;
        EXPECT_EQ(answer.error(), "invalid_request") << c.name;
        EXPECT_EQ(generation_of(vault.id), after_revoke) << c.name;
        EXPECT_EQ(send("GET", browser, ann).status, 403) << c.name;
    }

    // "restore": false is a revoke again; true lifts it, and the generation rises each time.
    ASSERT_EQ(revoke({ { "restore", false } }).status, 200);
    EXPECT_EQ(send("GET", browser, ann).status, 403);
    // Read again here because the revoke with false has raised the generation past after_revoke.
    // This value also serves below as the stale one.
    const QString before_restore = generation_of(vault.id);
    const Answer restored = revoke({ { "restore", true } });
    ASSERT_EQ(restored.status, 200) << restored.raw.toStdString();
    EXPECT_EQ(generation_of(vault.id).toLongLong(), before_restore.toLongLong() + 1);
    EXPECT_EQ(restored.object().value("authorization_generation").toString(), generation_of(vault.id));
    EXPECT_EQ(send("GET", browser, ann).status, 200);
    // The list of revoked accounts must be emptied as well; the working GET alone would not show
    // that.
    EXPECT_TRUE(service().vault_state(vault.id).value("revoked").toArray().isEmpty());
    // A write under the generation held before the restore is stale; under the new one it goes.
    Options old;
    old.generation = before_restore;
    // One id is used for both posts. The first is refused for its generation alone, and the second
    // then creates the folder under that same id.
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    EXPECT_EQ(send("POST", folders_path(vault), ann, folder_body(vault.root, id, 'r'), old).error(),
        "vault_authorization_generation_stale");
    EXPECT_EQ(write("POST", folders_path(vault), ann, folder_body(vault.root, id, 'r'), vault.id).status, 201);

    // Restoring an account that was never revoked still raises the generation; unknown names are 404.
    const QString before_noop = generation_of(vault.id);
    // Nothing is revoked at this point, yet the generation still goes up by one, so a client
    // holding the former value has to fetch the new one.
    EXPECT_EQ(revoke({ { "restore", true } }).status, 200);
    EXPECT_EQ(generation_of(vault.id).toLongLong(), before_noop.toLongLong() + 1);
    EXPECT_EQ(send("POST", "/__dev/vault/revoke", {},
                  QJsonObject { { "vault_id", vault.id }, { "username", "nobody" }, { "restore", true } })
                  .status,
        404);
    // The direct calls must act like the route: two arguments revoke, and a third argument of true
    // restores.
    EXPECT_TRUE(service().vault_revoke(vault.id, "ann"));
    EXPECT_EQ(send("GET", browser, ann).status, 403);
    EXPECT_TRUE(service().vault_revoke(vault.id, "ann", true));
    EXPECT_EQ(send("GET", browser, ann).status, 200);
}

TEST_F(VaultServiceTest, RotateCookieFaultRotatesTheSessionOfAVaultRoute)
{
    // Only the rotation flag is set, so the request is still answered in the normal way, with the
    // new cookie added to it.
    DevFault fault;
    fault.rotate_cookie = true;
    service().queue_fault("/api/v1/vault/list", fault);
    const Answer rotated = send("GET", "/api/v1/vault/list", ann);
    ASSERT_EQ(rotated.status, 200);
    const QByteArray set_cookie = rotated.header("Set-Cookie");
    ASSERT_TRUE(set_cookie.startsWith("vf_sid=")) << set_cookie.toStdString();
    // The old session ends with the answer that carries the new one, so a client that ignores
    // Set-Cookie is logged out at its next request.
    EXPECT_EQ(send("GET", "/api/v1/vault/list", ann).status, 401);
    // "vf_sid=" has 7 characters, so the value runs from index 7 up to the first semicolon. With
    // "vf_sid=abc; Path=/" the semicolon is at 10, the length is 10 - 7 = 3 and the result is
    // "abc".
    const QByteArray fresh = set_cookie.mid(7, set_cookie.indexOf(';') - 7);
    EXPECT_EQ(send("GET", "/api/v1/vault/list", fresh).status, 200);
}

// Runs in stages, because what the service accepts depends on what the account already has. The
// first table needs ann without key material, the second needs her with it, and the successful
// team and intake vaults come last.
TEST_F(VaultServiceTest, CreateVaultTable)
{
    ASSERT_TRUE(service().vault_teams("team-1", "ann", { "bob" }));
    const QJsonObject first = create_vault_body("First", true);
    // The fields a team vault needs beyond the plain body. The owner can create one with just
    // these; a member must add "owner_sealed_tmk_b64", a copy for the owner.
    const QJsonObject team { { "team_id", "team-1" }, { "sealed_tmk_b64", b64(1160, 't') },
        { "tmk_version", 1 }, { "tmk_wrap_algorithm", 2 } };
    const QJsonObject intake { { "is_vault_intake", true }, { "vault_intake_public_key_b64", b64(1184, 'i') },
        { "wrapped_vault_intake_private_key_b64", b64(104, 'w') }, { "vault_intake_key_algorithm", 2 } };
    // Requires an access code but contains none, so it is refused as it stands. Adding
    // "access_code" makes it valid for the last vault of this test.
    const QJsonObject settings { { "instructions", "Drop files here" }, { "require_sender_note", false },
        { "require_access_code", true }, { "require_human_verification", true }, { "auto_expire", false },
        { "expire_after_days", 0 }, { "notify_on_upload", false }, { "notify_targets", QJsonArray() },
        { "allow_directory_uploads", false }, { "max_upload_size_bytes", QJsonValue::Null } };
    QJsonObject bad_base64 = first;
    bad_base64.insert("name_lookup_token_b64", name_token('v').chopped(1)); // its "=" cut
    QJsonObject loose_bits = first;
    QString loose = name_token('v');
    // Base64 of 32 bytes has 43 characters and one "=". The first 42 hold 252 bits, so the
    // character at index 42 holds the last 4 bits and 2 unused ones. The digit 5 stands for 57, or
    // 111001 in binary, which leaves the unused bits at 01 where strict base64 wants 00.
    loose[42] = QLatin1Char('5'); // the same 32 bytes with padding bits set
    loose_bits.insert("name_lookup_token_b64", loose);
    // Apart from the first row, each body starts from the valid first one and spoils a single
    // rule. Sizes are exact: a wrap of 71 bytes or a token of 31 is refused, one short of the size
    // used elsewhere. The first row must run before ann has any vault, since the same kind of body
    // succeeds once her keys are stored.
    const struct
    {
        const char *name;
        QByteArray cookie;
        QJsonObject body;
        int status;
        const char *code;
    } refusals[] = {
        { "no key material yet and none sent", ann, create_vault_body("V", false), 409, "vault_key_material_required" },
        { "an empty name", ann, merged(first, { { "name", "" } }), 400, "invalid_request" },
        { "a name of 201 characters", ann, merged(first, { { "name", QString(201, 'n') }, { "display_name", QString(201, 'n') } }),
            400, "invalid_request" },
        { "an unknown key", ann, merged(first, { { "colour", "blue" } }), 400, "invalid_request" },
        { "names in the clear", ann, merged(first, { { "metadata_privacy_mode", "plain" } }), 400, "invalid_request" },
        { "a root wrap of 71 bytes", ann, merged(first, { { "wrapped_root_dir_key_b64", b64(71, 'd') } }), 400,
            "invalid_request" },
        { "base64 without its padding", ann, bad_base64, 400, "invalid_request" },
        { "base64 with padding bits set", ann, loose_bits, 400, "invalid_request" },
        { "a salt of 15 bytes", ann, merged(first, { { "umk_salt_b64", b64(15, 's') } }), 400, "invalid_request" },
        { "half a user key group", ann, without(first, "wrapped_recovery_umk_b64"), 400, "invalid_request" },
        { "a root envelope of generation 2", ann, merged(first, { { "encrypted_metadata", envelope(2) } }), 400,
            "invalid_request" },
        { "an envelope with an empty nonce", ann,
            merged(first, { { "encrypted_metadata", merged(envelope(1), { { "nonce_b64", "" } }) } }), 400, "invalid_request" },
        { "a token of 31 bytes", ann, merged(first, { { "name_lookup_token_b64", b64(31, 'v') } }), 400, "invalid_request" },
        { "intake keys on a plain vault", ann, merged(first, { { "vault_intake_key_algorithm", 2 } }), 400,
            "invalid_request" },
        { "a team vault with user keys", ann, merged(first, team), 400, "invalid_request" },
    };
    QJsonObject before = service().vault_state();
    for (const auto &c : refusals)
        expect_refused(send("POST", "/api/v1/vaults", c.cookie, c.body), c.status, c.code, before, c.name);

    const Answer made = send("POST", "/api/v1/vaults", ann, first);
    ASSERT_EQ(made.status, 201);
    // QJsonObject returns its keys in sorted order, so the expected list is alphabetical.
    // Comparing the whole list also catches an additional key in the answer.
    const QStringList keys = made.object().keys();
    EXPECT_EQ(keys, QStringList({ "display_name", "encrypted_names_enabled", "id", "is_vault_intake", "root_object_id", "team_id" }));
    EXPECT_EQ(made.object().value("display_name").toString(), "First");
    // The root's stored envelope must equal the one sent, field by field, as the service has no
    // means to rebuild it.
    EXPECT_TRUE(object_state(made.object().value("id").toString(),
        made.object().value("root_object_id").toString()).value("encrypted_metadata") == envelope(1, 'v'));

    const QByteArray carol = add("carol");
    // Taken again after the first vault and carol's account were added, as the earlier snapshot no
    // longer matches.
    before = service().vault_state();
    // These rows need ann's stored keys; without them, her requests that send no user keys would
    // already fail for missing key material. In the row for the unknown team, the inner merge
    // replaces "team-1" with "team-9".
    const struct
    {
        const char *name;
        QByteArray cookie;
        QJsonObject body;
        int status;
        const char *code;
    } later[] = {
        { "a second user key group", ann, create_vault_body("Second", true), 409, "vault_key_material_exists" },
        { "an unknown team", ann, merged(create_vault_body("T", false), merged(team, { { "team_id", "team-9" } })), 403,
            "vault_team_forbidden" },
        { "the owner sends an owner copy", ann,
            merged(create_vault_body("T", false), merged(team, { { "owner_sealed_tmk_b64", b64(1160, 'o') } })), 400,
            "invalid_request" },
        { "a member without the owner's copy", bob, merged(create_vault_body("T", false), team), 409,
            "vault_key_material_required" },
        { "a required access code missing", ann,
            merged(create_vault_body("I", false), merged(intake, { { "vault_intake_settings", settings } })), 400,
            "vault_intake_access_code_required" },
        { "a notification without a target", ann,
            merged(create_vault_body("I", false),
                merged(intake, { { "vault_intake_settings", merged(settings, { { "require_access_code", false }, { "notify_on_upload", true } }) } })),
            400, "invalid_request" },
    };
    for (const auto &c : later)
        expect_refused(send("POST", "/api/v1/vaults", c.cookie, c.body), c.status, c.code, before, c.name);
    // A team the caller is not in, once the caller has key material of its own.
    create_vault(carol, create_vault_body("Carol's", true));
    // Carol gets the same code as for a team that does not exist, so the answer does not tell an
    // outsider that this team is there.
    EXPECT_EQ(send("POST", "/api/v1/vaults", carol, merged(create_vault_body("T", false), team)).error(),
        "vault_team_forbidden");
    // A member whose role does not create team vaults.
    create_vault(bob, create_vault_body("Bob's", true));
    // Bob now has keys of his own and sends the owner's copy, so only his role in the team is left
    // to refuse him.
    EXPECT_EQ(send("POST", "/api/v1/vaults", bob,
                  merged(create_vault_body("T", false), merged(team, { { "owner_sealed_tmk_b64", b64(1160, 'o') } })))
                  .error(),
        "vault_team_permission_required");
    // The name "Second" was refused above with a user key group; without the group it is created.
    EXPECT_EQ(send("POST", "/api/v1/vaults", ann, create_vault_body("Second", false)).status, 201);
    const Answer team_vault = send("POST", "/api/v1/vaults", ann, merged(create_vault_body("Team", false), team));
    ASSERT_EQ(team_vault.status, 201);
    EXPECT_EQ(team_vault.object().value("team_id").toString(), "team-1");
    // The inner merge adds the access code that the shared settings lack. The code must then show
    // up only as configured, and its text must not occur in the stored vault.
    const Answer intake_vault = send("POST", "/api/v1/vaults", ann,
        merged(create_vault_body("Inbox", false),
            merged(intake, { { "vault_intake_settings", merged(settings, { { "access_code", "open-sesame" } }) } })));
    ASSERT_EQ(intake_vault.status, 201);
    const QJsonObject stored = service().vault_state(intake_vault.object().value("id").toString());
    EXPECT_TRUE(stored.value("vault_intake_settings").toObject().value("access_code_configured").toBool());
    EXPECT_FALSE(QJsonDocument(stored).toJson().contains("open-sesame"));
    // An intake vault comes with one intake from the start, without a further request.
    EXPECT_EQ(stored.value("intakes").toArray().size(), 1);
}

// The helper bodies fill each key with its own letter, so an assertion on the letter shows which
// stored copy was returned: u for the passphrase wrap, r for the recovery wrap, d for the root
// directory key.
TEST_F(VaultServiceTest, UnlockMaterialForEachSecretAndVaultKind)
{
    const QJsonObject before_any = service().vault_state();
    // An account without keys gets 404 when it unlocks, while creating a vault without keys gives
    // 409.
    expect_refused(send("POST", "/api/v1/vault/unlock", ann, QJsonObject { { "wrap_type", "passphrase" } }), 404,
        "vault_key_material_not_found", before_any, "no material yet");
    const test::MadeVault personal = create_vault(ann, create_vault_body("Mine", true));
    // bob's role lets him create the team's vaults.
    ASSERT_TRUE(service().teams_seed("team-1", "Team", "ann",
        { QJsonObject { { "username", "bob" }, { "role", "Manage Teams" }, { "status", "active" } } }));
    // Bob needs a vault of his own first, because it stores his key material and the team body
    // below sends none.
    ASSERT_EQ(send("POST", "/api/v1/vaults", bob, create_vault_body("Bob's", true)).status, 201);
    // Carries two sealed copies of the team key, b for bob who creates the vault and a for ann who
    // owns the team. The unlock checks below depend on these letters staying different.
    const test::MadeVault team = create_vault(bob,
        merged(create_vault_body("Team", false),
            { { "team_id", "team-1" }, { "sealed_tmk_b64", b64(1160, 'b') }, { "tmk_version", 1 },
                { "tmk_wrap_algorithm", 2 }, { "owner_sealed_tmk_b64", b64(1160, 'a') } }));
    const QJsonObject before = service().vault_state();
    // The body must hold exactly one key, "wrap_type", with a known string. Even a correct vault
    // id is refused as an extra key, since the vault is named by the path.
    const struct
    {
        const char *name;
        QJsonObject body;
    } bad_bodies[] = {
        { "empty", {} },
        { "another secret", { { "wrap_type", "pin" } } },
        { "an extra key", { { "wrap_type", "recovery" }, { "vault_id", personal.id } } },
        { "a number", { { "wrap_type", 1 } } },
    };
    for (const auto &c : bad_bodies)
        expect_refused(send("POST", "/api/v1/vault/unlock", ann, c.body), 400, "invalid_request", before, c.name);

    // This route is not tied to a vault, so it returns the user's keys with the private scope and
    // no vault context.
    const QJsonObject passphrase = send("POST", "/api/v1/vault/unlock", ann, QJsonObject { { "wrap_type", "passphrase" } }).object();
    EXPECT_EQ(passphrase.value("wrapped_umk_b64").toString(), b64(72, 'u'));
    EXPECT_EQ(passphrase.value("scope").toString(), "private");
    EXPECT_FALSE(passphrase.value("has_vault_context").toBool());
    const QJsonObject recovery = send("POST", "/api/v1/vault/unlock", ann, QJsonObject { { "wrap_type", "recovery" } }).object();
    EXPECT_EQ(recovery.value("wrapped_umk_b64").toString(), b64(72, 'r'));
    EXPECT_EQ(recovery.value("access_public_key_b64").toString(), b64(1184, 'k'));

    // The same secret on a vault's own route adds the vault context: its id and the wrapped root
    // directory key.
    const QJsonObject mine = send("POST", "/api/v1/vaults/" + personal.id + "/unlock", ann,
        QJsonObject { { "wrap_type", "passphrase" } }).object();
    EXPECT_TRUE(mine.value("has_vault_context").toBool());
    EXPECT_EQ(mine.value("wrapped_root_dir_key_b64").toString(), b64(72, 'd'));
    EXPECT_EQ(mine.value("vault_id").toString(), personal.id);
    // The team's owner reads the copy sealed to it, the creating member its own.
    const QJsonObject owners = send("POST", "/api/v1/vaults/" + team.id + "/unlock", ann,
        QJsonObject { { "wrap_type", "passphrase" } }).object();
    EXPECT_EQ(owners.value("scope").toString(), "team");
    EXPECT_EQ(owners.value("sealed_tmk_b64").toString(), b64(1160, 'a'));
    EXPECT_EQ(send("POST", "/api/v1/vaults/" + team.id + "/unlock", bob, QJsonObject { { "wrap_type", "passphrase" } })
                  .object().value("sealed_tmk_b64").toString(), b64(1160, 'b'));
    // A read route that carries a generation needs the current one.
    Options stale;
    // The vault is still at generation 1, so 2 is ahead of it and not behind. The service calls it
    // stale all the same, which means the two values must be equal.
    stale.generation = "2";
    EXPECT_EQ(send("POST", "/api/v1/vaults/" + personal.id + "/unlock", ann, QJsonObject { { "wrap_type", "passphrase" } }, stale)
                  .error(), "vault_authorization_generation_stale");

    // A shared folder: the grantee gets its scope key, the owner no scope grant.
    const QString shared = create_folder(ann, personal, personal.root, 'f');
    ASSERT_FALSE(service().vault_shared_scopes(personal.id, shared, "bob", b64(1160, 'g'), 2, "access_key_ml_kem_768", false).isEmpty());
    const QString scope_path = "/api/v1/vaults/" + personal.id + "/scopes/" + shared + "/unlock";
    const QJsonObject scope = send("POST", scope_path, bob, QJsonObject { { "wrap_type", "passphrase" } }).object();
    EXPECT_EQ(scope.value("wrapped_scope_key_b64").toString(), b64(1160, 'g'));
    EXPECT_EQ(scope.value("scope_object_id").toString(), shared);
    // Owning the vault does not give ann a scope grant, so this route has nothing for her, though
    // she can unlock the whole vault.
    EXPECT_EQ(send("POST", scope_path, ann, QJsonObject { { "wrap_type", "passphrase" } }).status, 404);
    // Bob's grant covers one folder, so asking for the whole vault must not hand him the root
    // directory key.
    const QJsonObject grantee = send("POST", "/api/v1/vaults/" + personal.id + "/unlock", bob,
        QJsonObject { { "wrap_type", "passphrase" } }).object();
    EXPECT_FALSE(grantee.value("has_vault_context").toBool());
    EXPECT_FALSE(grantee.contains("wrapped_root_dir_key_b64"));
}

// Sets up one workspace of each kind and lists them from both sides, first as ann, who owns the
// vaults, then as bob, before and after he gets a grant for the team vault.
TEST_F(VaultServiceTest, WorkspaceListCarriesPersonalTeamAndSharedFolders)
{
    ASSERT_TRUE(service().vault_teams("team-1", "ann", { "bob" }));
    const test::MadeVault personal = create_vault(ann, create_vault_body("Mine", true));
    const test::MadeVault team = create_vault(ann,
        merged(create_vault_body("Team", false),
            { { "team_id", "team-1" }, { "sealed_tmk_b64", b64(1160, 'a') }, { "tmk_version", 1 }, { "tmk_wrap_algorithm", 2 } }));
    const QString folder = create_folder(ann, personal, personal.root, 'f');
    // The last argument allows writing and comes back as "can_write" in bob's list. The returned
    // grant id is kept because it becomes the workspace id there.
    const QString grant = service().vault_shared_scopes(personal.id, folder, "bob", b64(1160, 'g'), 2, "access_key_ml_kem_768", true);
    ASSERT_FALSE(grant.isEmpty());

    const QJsonArray anns = send("GET", "/api/v1/vault/list", ann).document.array();
    // Two entries, the personal and the team vault: sharing a folder adds no entry for its owner.
    ASSERT_EQ(anns.size(), 2);
    for (const QJsonValue &value : anns) {
        const QJsonObject workspace = value.toObject();
        // For a vault the two ids are equal. For a shared folder the workspace id is the grant, so
        // a client must not use one in place of the other.
        EXPECT_EQ(workspace.value("workspace_id"), workspace.value("id"));
        EXPECT_EQ(workspace.value("authorization_generation").toString(), "1");
        EXPECT_EQ(workspace.value("verification_export").toObject(), (QJsonObject { { "version", 1 }, { "available", false } }));
        EXPECT_TRUE(workspace.value("storage").toObject().value("billing_details_visible").toBool());
    }
    // bob sees the shared folder only; the team vault needs a grant of its own.
    QJsonArray bobs = send("GET", "/api/v1/vault/list", bob).document.array();
    // Bob is a member of the team already, so a count of 1 shows that membership by itself does
    // not list the team's vault.
    ASSERT_EQ(bobs.size(), 1);
    const QJsonObject shared = bobs.at(0).toObject();
    EXPECT_EQ(shared.value("workspace_type").toString(), "shared_folder");
    EXPECT_EQ(shared.value("workspace_id").toString(), grant);
    EXPECT_EQ(shared.value("scope_object_id").toString(), folder);
    EXPECT_TRUE(shared.value("can_write").toBool());
    EXPECT_FALSE(shared.contains("display_name"));
    // Gives bob his own sealed copy of the team key, after which the team vault joins his list as
    // a second entry.
    ASSERT_TRUE(service().vault_team_grants(team.id, "bob", b64(1160, 'b'), 2));
    bobs = send("GET", "/api/v1/vault/list", bob).document.array();
    ASSERT_EQ(bobs.size(), 2);
    // Passes if at least one of the two entries hides the billing details, so it does not depend
    // on the order of the list.
    EXPECT_FALSE(bobs.at(0).toObject().value("storage").toObject().value("billing_details_visible").toBool() && bobs.at(1).toObject().value("storage").toObject().value("billing_details_visible").toBool());

    // The personal vault was at 1 in the first listing and is at 2 here; the next listing must
    // show the same number to ann.
    EXPECT_EQ(service().vault_generation(personal.id), 2);
    for (const QJsonValue &value : send("GET", "/api/v1/vault/list", ann).document.array()) {
        // Picks the vault by id, because the position in the list is not fixed here.
        if (value.toObject().value("id") == personal.id) {
            EXPECT_EQ(value.toObject().value("authorization_generation").toString(), "2");
        }
    }
    // The list route takes no query, and an unknown parameter is refused rather than ignored.
    EXPECT_EQ(send("GET", "/api/v1/vault/list?x=1", ann).status, 400);
}

TEST_F(VaultServiceTest, TeamVaultsBelongToTheTeamsOwner)
{
    // bob's role lets him create the team's vaults.
    ASSERT_TRUE(service().teams_seed("team-1", "Team", "ann",
        { QJsonObject { { "username", "bob" }, { "role", "Manage Teams" }, { "status", "active" } } }));
    // Both accounts store their user keys with a personal vault before the team vault is made.
    create_vault(ann, create_vault_body("Ann's", true));
    create_vault(bob, create_vault_body("Bob's", true));
    const test::MadeVault team = create_vault(bob,
        merged(create_vault_body("Team", false),
            { { "team_id", "team-1" }, { "sealed_tmk_b64", b64(1160, 'b') }, { "tmk_version", 1 },
                { "tmk_wrap_algorithm", 2 }, { "owner_sealed_tmk_b64", b64(1160, 'a') } }));
    const QString base = "/api/v1/vaults/" + team.id;
    const QByteArray carol = add("carol");
    const QJsonObject before = service().vault_state();
    // Bob created this vault, yet the owner's routes refuse him, as ownership goes with the team
    // and not with the creator. He gets 403 because he may use the vault, while carol, who is
    // outside the team, gets 404.
    const struct
    {
        const char *name;
        QByteArray cookie;
        QByteArray method;
        QString path;
        std::optional<QJsonObject> body;
        int status;
        const char *code;
    } cases[] = {
        { "a member reads the activity", bob, "GET", base + "/activity", std::nullopt, 403, "vault_owner_required" },
        { "a member lists intakes", bob, "GET", base + "/vault-intakes", std::nullopt, 403, "vault_owner_required" },
        { "a member deletes", bob, "DELETE", base, QJsonObject { { "delete_now", true } }, 403, "vault_owner_required" },
        { "a member restores", bob, "POST", base + "/restore", QJsonObject {}, 403, "vault_owner_required" },
        { "no member at all", carol, "GET", base + "/overview", std::nullopt, 404, "vault_not_found" },
    };
    for (const auto &c : cases) {
        Options options;
        // The team vault is new and still at generation 1. Sending that value keeps a stale
        // generation from hiding the ownership check on the delete and restore rows.
        options.generation = "1";
        expect_refused(send(c.method, c.path, c.cookie, c.body, options), c.status, c.code, before, c.name);
    }
    // The same route that refused bob answers for ann, so the 403 came from the account and not
    // from the path.
    EXPECT_EQ(send("GET", base + "/activity", ann).status, 200);
    // A member may still write: the helper returns the id of the new folder, and a UUID without
    // braces has 36 characters.
    EXPECT_EQ(create_folder(bob, team, team.root, 'm').size(), 36);
    EXPECT_FALSE(send("GET", base + "/overview", bob).object().value("storage").toObject().value("billing_details_visible").toBool());
    // Leaving the team ends the member's access, grant or not.
    ASSERT_TRUE(service().vault_teams("team-1", "ann", {}));
    // With the member list replaced by an empty one, bob gets the answer of a stranger and not the
    // one for revoked access.
    EXPECT_EQ(send("GET", base + "/overview", bob).error(), "vault_not_found");
}

} // namespace dev_service_vault_test
} // namespace vorlen::devservice
