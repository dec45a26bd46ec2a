/*
 * Drives the share-link and intake routes of the vault service through the helpers of the upload
 * fixture and compares the answers with exact values. The share-link test uploads files, creates
 * links from stored locator vectors, then takes them through refusals, expiry and revocation. The
 * intake tests play two parts: ann, who owns a second vault, and a sender without an account, who
 * goes from a challenge through prepare, put, complete and finalize. Tests move time by adding to
 * the fixture's clock, and refusal tables compare against a state snapshot taken beforehand, so
 * the order of the steps matters.
 */
#include "support/qt_gtest_printers.h"
#include "tools/devservice/vault/dev_service_vault_upload_support.h"

#include <QFile>

#include <gtest/gtest.h>

namespace vorlen::devservice {
namespace dev_service_vault_public_test {

using test::Answer;
using test::b64;
using test::create_vault_body;
using test::envelope;
using test::merged;
using test::name_token;
using test::Options;
using test::random_bytes;
using test::v1_format;
using test::without;

// Returns the whole vector file as one object, read from the source tree through the
// VF_TEST_SOURCE_DIR macro. If the file can't be opened or parsed, the result is an empty object,
// so a caller has to check the number of cases before it indexes into them.
QJsonObject share_locator_vectors()
{
    QFile file(QStringLiteral(VF_TEST_SOURCE_DIR "/tools/devservice/vault/data/vault_share_locator_vectors.json"));
    // EXPECT rather than ASSERT, because the fatal googletest macros return without a value and
    // don't compile in a function that returns one.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Adds body builders for share links on top of the upload fixture. Both builders give a body the
// service accepts, so a test can spoil one field at a time and know which field caused the
// refusal.
class VaultShareLinkTest : public test::VaultUploadTest
{
protected:
    // Builds a complete creation body for protocol version 2. The wraps are filler bytes of the
    // accepted lengths: 72 for the locator, secret and guest key wraps, where the refusal table
    // shows a guest wrap of 71 bytes failing. The zero for expires_in_days doesn't mean an instant
    // or endless link, since the test below gets a life of 30 days from it.
    QJsonObject link_body(const QString &target, const QJsonArray &items, const QString &locator) const
    {
        return { { "target_object_id", target }, { "share_protocol_version", 2 }, { "public_locator_b64", locator },
            { "management_locator_wrapped_b64", b64(72, 'l') }, { "management_secret_wrapped_b64", b64(72, 's') },
            { "guest_key_wrapped_b64", b64(72, 'g') }, { "public_metadata_wrapped_b64", b64(90, 'm') },
            { "expires_in_days", 0 }, { "max_downloads", 0 }, { "items", items } };
    }

    // One file of a link, with its file key wrapped anew for the share. The key wrap has to be 72
    // bytes, as the table's row with 71 shows.
    static QJsonObject item(const QString &id)
    {
        return { { "object_id", id }, { "fek_wrapped_for_share_b64", b64(72, 'f') }, { "public_metadata_wrapped_b64", b64(60, 'p') } };
    }
};

// The steps build on each other: four links are created first, refusals must then leave them
// untouched, a fifth link serves for expiry, and the first one is revoked and finally tampered
// with. The listing indexes 0 and 4 rest on this order of creation.
TEST_F(VaultShareLinkTest, LinksAreCreatedListedExpiredAndRevokedOnce)
{
    // Two files under the later link target and one directly under the vault root, which gives the
    // table a file that exists but lies outside the target.
    const QString f = upload(a, random_bytes(5), 'f').value("object_id").toString();
    const QString g = upload(a, random_bytes(6), 'g').value("object_id").toString();
    const QString outside = upload(vault.root, random_bytes(7), 'o').value("object_id").toString();
    const QString bare = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Placed straight into the service without an upload, so this file exists inside the target
    // but has no content to share. The call returns the number of objects it added.
    ASSERT_EQ(service().vault_objects(vault.id, a, { QJsonObject { { "id", bare }, { "type", "file" } } }), 1);
    const QJsonArray cases = share_locator_vectors().value("cases").toArray();
    // Guards the fixed indexes used below. Case 3 goes to the main link and cases 0 to 2 to the
    // loop, so no locator is used twice; a second use is refused with 409.
    ASSERT_EQ(cases.size(), 4);
    const QString locator = cases.at(3).toObject().value("public_locator_b64").toString();

    const Answer made = write("POST", path("share-links"), ann, link_body(a, { item(f), item(g) }, locator), vault.id);
    ASSERT_EQ(made.status, 201) << made.raw.toStdString();
    const QJsonObject link = made.object();
    // The request carries the locator alone. The service has to derive the hash itself and agree
    // with the stored vector.
    EXPECT_EQ(link.value("public_locator_hash_b64"), cases.at(3).toObject().value("public_locator_hash_b64"));
    EXPECT_EQ(link.value("public_base_url").toString(), host.base_url("EU").toString(QUrl::StripTrailingSlash));
    EXPECT_EQ(link.value("target_encrypted_metadata").toObject(), object_state(vault.id, a).value("encrypted_metadata").toObject());
    // The chain holds the ancestors of the target without the target itself, here just the root.
    ASSERT_EQ(link.value("target_parent_chain").toArray().size(), 1);
    EXPECT_EQ(link.value("target_parent_chain").toArray().at(0).toObject().value("object_id").toString(), vault.root);
    // The body asked for 0 days and gets the default of 30, which is 30 * 24 * 3600 = 2592000
    // seconds.
    EXPECT_EQ(link.value("expires_at_epoch").toInteger() - link.value("created_at_epoch").toInteger(), 30 * 24 * 3600);
    EXPECT_EQ(link.value("object_count").toInt(), 2);
    EXPECT_TRUE(link.value("is_active").toBool());
    EXPECT_EQ(link.value("share_protocol_version").toInt(), 2);
    EXPECT_EQ(link.value("management_secret_wrapped_b64").toString(), b64(72, 's'));

    // Every other locator of the vectors hashes as the independent generator says.
    for (int i = 0; i < 3; ++i) {
        const QJsonObject vector = cases.at(i).toObject();
        // These links point at a single file instead of a folder and name that same file as their
        // item, so a file is a valid target as well.
        const Answer other = write("POST", path("share-links"), ann,
            link_body(f, { item(f) }, vector.value("public_locator_b64").toString()), vault.id);
        ASSERT_EQ(other.status, 201) << other.raw.toStdString();
        EXPECT_EQ(other.object().value("public_locator_hash_b64"), vector.value("public_locator_hash_b64")) << i;
    }

    // A locator no link has used yet. The refused requests that carry it must not claim it,
    // because the one-day link further down is created with this same value.
    const QString fresh = b64(32, 'z');
    const QJsonObject good = link_body(a, { item(f) }, fresh);
    QString loose = fresh;
    // Base64 of 32 bytes takes 43 characters, that is 258 bits for 256, so the character at index
    // 42 ends in two spare bits. For bytes of 'z' (0x7A) it is 'o', 101000; 'r' is 101011. Both
    // decode to the same 32 bytes, so a check of the decoded length alone would let two spellings
    // of one locator through.
    loose[42] = QLatin1Char('r'); // padding bits set: not canonical
    // Taken after the four successful creations and handed to every call in the loop below. A
    // successful write added between here and the loop would make the snapshot stale.
    const QJsonObject before = service().vault_state();
    const struct
    {
        const char *name;
        QJsonObject body;
        int status;
        const char *code;
    } refusals[] = {
        { "version 1", merged(good, { { "share_protocol_version", 1 } }), 400, "invalid_request" },
        { "a 31-byte locator", merged(good, { { "public_locator_b64", b64(31, 'z') } }), 400, "invalid_request" },
        { "a loose locator", merged(good, { { "public_locator_b64", loose } }), 400, "invalid_request" },
        { "a 71-byte guest wrap", merged(good, { { "guest_key_wrapped_b64", b64(71, 'g') } }), 400, "invalid_request" },
        { "366 days", merged(good, { { "expires_in_days", 366 } }), 400, "invalid_request" },
        { "10001 downloads", merged(good, { { "max_downloads", 10001 } }), 400, "invalid_request" },
        { "no items", merged(good, { { "items", QJsonArray {} } }), 400, "invalid_request" },
        { "an item twice", merged(good, { { "items", QJsonArray { item(f), item(f) } } }), 400, "invalid_request" },
        { "a 71-byte key wrap", merged(good, { { "items", QJsonArray { merged(item(f), { { "fek_wrapped_for_share_b64", b64(71, 'f') } }) } } }),
            400, "invalid_request" },
        { "a folder as item", merged(good, { { "items", QJsonArray { item(a) } } }), 404, "vault_object_not_found" },
        { "a file outside the target", merged(good, { { "items", QJsonArray { item(outside) } } }), 404, "vault_object_not_found" },
        { "a file without content", merged(good, { { "items", QJsonArray { item(bare) } } }), 404, "vault_object_not_found" },
        { "an unknown target", merged(good, { { "target_object_id", QUuid::createUuid().toString(QUuid::WithoutBraces) } }), 404,
            "vault_object_not_found" },
        { "a missing key", without(good, "max_downloads"), 400, "invalid_request" },
        { "the same locator again", merged(good, { { "public_locator_b64", locator } }), 409, "vault_share_locator_exists" },
    };
    // Rows change one field of an otherwise accepted body. Malformed fields answer 400, items or
    // targets that can't be shared answer 404, and a locator already in use answers 409.
    for (const auto &c : refusals)
        expect_refused(write("POST", path("share-links"), ann, c.body, vault.id), c.status, c.code, before, c.name);

    const QJsonArray listed = send("GET", path("share-links"), ann).object().value("items").toArray();
    ASSERT_EQ(listed.size(), 4);
    // The listing has to give back the very object the creation answered with, field for field,
    // and in order of creation.
    EXPECT_EQ(listed.at(0).toObject(), link);

    // Expiry by the clock; a link is revoked once.
    const Answer day = write("POST", path("share-links"), ann, merged(good, { { "expires_in_days", 1 } }), vault.id);
    ASSERT_EQ(day.status, 201);
    // Moves the clock by exactly the life of the link, 86400 seconds, so the link counts as
    // expired from the second of its expiry and not one second later. The 30-day links are still
    // live, which the revocation below needs.
    clock += 24 * 3600;
    // Index 4 is the one-day link, the fifth created. Expired links stay in the listing and change
    // their status there.
    const QJsonObject expired = send("GET", path("share-links"), ann).object().value("items").toArray().at(4).toObject();
    EXPECT_TRUE(expired.value("is_expired").toBool());
    EXPECT_FALSE(expired.value("is_active").toBool());
    EXPECT_EQ(expired.value("status").toString(), "expired");
    const QString revoke = path("share-links") + "/" + link.value("id").toString() + "/revoke";
    const Answer revoked = write("POST", revoke, ann, QJsonObject {}, vault.id);
    ASSERT_EQ(revoked.status, 200) << revoked.raw.toStdString();
    EXPECT_TRUE(revoked.object().value("deleted").toBool());
    EXPECT_EQ(revoked.object().value("status").toString(), "revoked");
    // A new snapshot, since the revocation changed the state. The three refusals that follow are
    // compared with this one.
    const QJsonObject after = service().vault_state();
    expect_refused(write("POST", revoke, ann, QJsonObject {}, vault.id), 409, "vault_share_link_revoked", after, "twice");
    expect_refused(write("POST", path("share-links") + "/" + QUuid::createUuid().toString(QUuid::WithoutBraces) + "/revoke", ann,
                       QJsonObject {}, vault.id),
        404, "vault_share_link_not_found", after, "an unknown link");
    // Chopping the 7 characters of "/revoke" and adding them again gives the same path as before.
    // Bob gets vault_not_found and not the 409 that ann gets, so the answer doesn't tell him that
    // the link exists or was revoked.
    expect_refused(write("POST", revoke.chopped(7) + "/revoke", bob, QJsonObject {}, vault.id), 404, "vault_not_found", after,
        "another account");
    // The revoked link keeps its place at index 0 instead of leaving the listing, now with a
    // revocation time and no further revoke offered.
    const QJsonObject first = send("GET", path("share-links"), ann).object().value("items").toArray().at(0).toObject();
    EXPECT_TRUE(first.value("is_revoked").toBool());
    EXPECT_FALSE(first.value("can_revoke").toBool());
    EXPECT_GT(first.value("revoked_at_epoch").toInteger(), 0);
    // The switch makes the listing report a hash other than the one the link was created with. The
    // comparison of the whole first item above has shown that the two were equal before.
    ASSERT_TRUE(service().vault_tamper_with(vault.id, "locator_hash", { { "share_link_id", link.value("id") } }));
    EXPECT_NE(send("GET", path("share-links"), ann).object().value("items").toArray().at(0).toObject().value("public_locator_hash_b64"),
        link.value("public_locator_hash_b64"));
}

// An envelope as an intake sender makes it: the ordinary one with its key source, wrap algorithm
// and wrapped key replaced by the intake's values. The ordinary envelope is refused in an intake
// upload, as the row for the vault's own key source shows.
QJsonObject intake_envelope(int generation, char seed)
{
    return merged(envelope(generation, seed),
        { { "metadata_key_source", 2 }, { "metadata_wrap_algorithm", 3 }, { "metadata_wrapped_key_b64", b64(1160, 'x') } });
}

// The encrypted form of the sender's note, with exactly eight keys. The finalize table adds a
// ninth and shortens the wrapped key to 1159 bytes, and both are refused. The contents are filler,
// which the service stores and returns unchanged.
QJsonObject sealed_note()
{
    return { { "ciphertext_b64", b64(40, 'c') }, { "nonce_b64", b64(12, 'n') }, { "key_version", 1 }, { "schema_version", 1 },
        { "aead_algorithm", 1 }, { "wrapped_key_b64", b64(1160, 'w') }, { "wrap_algorithm", 3 }, { "recipient_key_version", 1 } };
}

// Ann's intake vault asking for a note and an access code, capping uploads at 100 bytes and
// verifying senders; the sender calls without any cookie of its own.
class VaultIntakeTest : public test::VaultUploadTest
{
protected:
    // Prepares the intake in a fixed order: the base fixture first, since it provides ann and the
    // service, then the vault, then its settings, and last the token the service gave the intake.
    void SetUp() override
    {
        VaultUploadTest::SetUp();
        inbox = create_vault(ann,
            merged(create_vault_body("Inbox", false),
                { { "is_vault_intake", true }, { "vault_intake_public_key_b64", b64(1184, 'i') },
                    { "wrapped_vault_intake_private_key_b64", b64(104, 'w') }, { "vault_intake_key_algorithm", 2 } }));
        // Each rule set here is broken by a row of the upload test: the note, the access code, the
        // verification, the 100-byte limit and the ban on directories. Changing a value here means
        // changing the rows that rely on it.
        const QJsonObject settings { { "instructions", "Send the report" }, { "require_sender_note", true },
            { "require_access_code", true }, { "require_human_verification", true }, { "auto_expire", false },
            { "expire_after_days", 0 }, { "notify_on_upload", false }, { "notify_targets", QJsonArray() },
            { "allow_directory_uploads", false }, { "max_upload_size_bytes", 100 }, { "access_code", "letmein" } };
        const Answer set = write("POST", "/api/v1/vaults/" + inbox.id + "/settings", ann,
            { { "display_name", "Inbox" }, { "keep_revision_count", 1 }, { "versioning_enabled", true },
                { "vault_intake_settings", settings } },
            inbox.id);
        ASSERT_EQ(set.status, 200) << set.raw.toStdString();
        // The token is read from the service's state and not from an answer to ann. It is the only
        // part of the sender's paths that identifies the intake.
        token = service().vault_state(inbox.id).value("intakes").toArray().at(0).toObject().value("token").toString();
    }

    // Without a route this is the manifest's path, with no slash at the end; otherwise the route
    // follows the token.
    QString intake_path(const QString &route = {}) const
    {
        return "/api/v1/vault-intake/" + token + (route.isEmpty() ? QString() : "/" + route);
    }

    // Sends as nobody: the empty user stands where other calls name ann or bob. The body is left
    // out unless given, which the GET routes rely on.
    Answer sender(const QByteArray &method, const QString &route, const std::optional<QJsonObject> &body = std::nullopt)
    {
        Options options;
        options.release = "desktop/3";
        return send(method, intake_path(route), {}, body, options);
    }

    // Turns an ordinary file entry into one an intake accepts. It drops the search index and the
    // member's key wrap, and adds a sealed key, wrap version 3 and an intake envelope; the refusal
    // table undoes these changes one by one. The seed also decides the name token, so two files
    // with the same seed collide by name.
    QJsonObject intake_file(qint64 size, char seed) const
    {
        QJsonObject file = without(without(file_entry(inbox.root, size, seed), "search_index"), "wrapped_file_key_b64");
        file.insert("sealed_file_key_b64", b64(1160, 'k'));
        file.insert("key_wrap_version", 3); // the intake's sealed wrap
        file.insert("encrypted_metadata", intake_envelope(1, seed));
        return file;
    }

    // A verified challenge's token.
    QString verified_token()
    {
        const Answer challenge = sender("POST", "verification-challenges", QJsonObject {});
        EXPECT_EQ(challenge.status, 201) << challenge.raw.toStdString();
        // Marks the challenge as verified inside the service, in place of a person solving it on
        // the challenge page.
        EXPECT_TRUE(service().vault_intake_challenges(challenge.object().value("challenge_id").toString(), "verified"));
        // The token comes with the creation answer, while the challenge is still pending. It is
        // the later verification that makes prepare-upload accept it, so the same field of an
        // unverified challenge serves as a refusal case.
        return challenge.object().value("upload_prepare_token").toString();
    }

    // A vault apart from the base fixture's own, so a test can name an object of the other vault
    // as a wrong parent.
    test::MadeVault inbox;
    QString token;
};

// Follows a sender up to the point of uploading: manifest, challenge and its states, then the two
// ways an intake closes. The clock is moved 600 seconds on the way, and the expiry check at the
// end counts on that amount.
TEST_F(VaultIntakeTest, AnonymousSenderLoadsTheManifestAndIsVerified)
{
    // Default options and ann as the user make this request carry her session cookie, unlike
    // requests made through sender.
    Options with_cookie;
    const Answer manifest = send("GET", intake_path(), ann, std::nullopt, with_cookie);
    ASSERT_EQ(manifest.status, 200) << manifest.raw.toStdString();
    const QJsonObject body = manifest.object();
    EXPECT_EQ(body.value("vault_id").toString(), inbox.id);
    EXPECT_EQ(body.value("name").toString(), "Inbox");
    EXPECT_EQ(body.value("status").toString(), "active");
    EXPECT_EQ(body.value("vault_intake_public_key_b64").toString(), b64(1184, 'i'));
    EXPECT_EQ(body.value("vault_intake_key_algorithm").toInt(), 2);
    const QJsonObject settings = body.value("vault_intake_settings").toObject();
    EXPECT_TRUE(settings.value("require_access_code").toBool());
    EXPECT_TRUE(settings.value("access_code_configured").toBool());
    // The manifest says that a code is configured but must not contain it, neither as a settings
    // key nor anywhere in the raw text.
    EXPECT_FALSE(settings.contains("access_code"));
    EXPECT_FALSE(manifest.raw.contains("letmein"));
    // The cookie is ignored: noted in the request log, never read.
    const QList<DevRequest> logged = service().requests_to(intake_path());
    ASSERT_FALSE(logged.isEmpty());
    EXPECT_EQ(logged.back().header_values("Cookie").size(), 1);

    const Answer challenge = sender("POST", "verification-challenges", QJsonObject {});
    ASSERT_EQ(challenge.status, 201) << challenge.raw.toStdString();
    const QString id = challenge.object().value("challenge_id").toString();
    EXPECT_EQ(challenge.object().value("status").toString(), "pending");
    EXPECT_FALSE(challenge.object().value("verified").toBool());
    // A challenge lives for 600 seconds from its creation.
    EXPECT_EQ(challenge.object().value("expires_at").toInteger(), clock.load() + 600);
    EXPECT_EQ(challenge.object().value("challenge_url").toString(), "/vault-intake-verify/" + id);
    EXPECT_EQ(send("GET", challenge.object().value("challenge_url").toString(), {}).status, 200);
    const QString status_route = "verification-challenges/" + id + "/status";
    EXPECT_EQ(sender("GET", status_route).object().value("status").toString(), "pending");
    // The switch may set a state again, so one challenge shows both outcomes. The verified one
    // comes last because the next check reads its flag.
    for (const char *state : { "failed", "verified" }) {
        ASSERT_TRUE(service().vault_intake_challenges(id, state));
        EXPECT_EQ(sender("GET", status_route).object().value("status").toString(), state);
    }
    EXPECT_TRUE(sender("GET", status_route).object().value("verified").toBool());
    // A second challenge, left pending, so that its change to expired comes from time alone. At
    // exactly 600 seconds it is already expired.
    const QString second = sender("POST", "verification-challenges", QJsonObject {}).object().value("challenge_id").toString();
    clock += 600;
    EXPECT_EQ(sender("GET", "verification-challenges/" + second + "/status").object().value("status").toString(), "expired");

    const QJsonObject before = service().vault_state();
    const struct
    {
        const char *name;
        QByteArray method;
        QString path;
        std::optional<QJsonObject> body;
        int status;
        const char *code;
    } refusals[] = {
        { "an unknown token", "GET", "/api/v1/vault-intake/" + b64(32, 'u'), std::nullopt, 404, "vault_intake_not_found" },
        { "a challenge body", "POST", intake_path("verification-challenges"), QJsonObject { { "x", 1 } }, 400, "invalid_request" },
        { "an unknown challenge", "GET", intake_path("verification-challenges/" + QUuid::createUuid().toString(QUuid::WithoutBraces) + "/status"),
            std::nullopt, 404, "vault_intake_challenge_not_found" },
        { "a query", "GET", intake_path() + "?x=1", std::nullopt, 400, "invalid_request" },
    };
    // Uses send and not sender, because the rows hold whole paths and the first one needs a
    // foreign token. The row with a challenge body shows that creation accepts nothing but an
    // empty object.
    for (const auto &c : refusals)
        expect_refused(send(c.method, c.path, {}, c.body), c.status, c.code, before, c.name);

    // A closed intake, and one that expires by itself, are not found.
    ASSERT_TRUE(service().vault_intakes(inbox.id, "closed"));
    // Closing hides the intake behind the same error as an unknown token, and setting it active
    // brings it back under its old token.
    EXPECT_EQ(sender("GET", QString()).error(), "vault_intake_not_found");
    ASSERT_TRUE(service().vault_intakes(inbox.id, "active"));
    EXPECT_EQ(sender("GET", QString()).status, 200);
    // The settings ask for an access code without sending one, and the write still succeeds; SetUp
    // has configured a code before. The null lifts the place of the 100-byte limit with no number
    // at all.
    const QJsonObject expiring { { "instructions", "" }, { "require_sender_note", false }, { "require_access_code", true },
        { "require_human_verification", true }, { "auto_expire", true }, { "expire_after_days", 2 }, { "notify_on_upload", false },
        { "notify_targets", QJsonArray() }, { "allow_directory_uploads", false }, { "max_upload_size_bytes", QJsonValue::Null } };
    ASSERT_EQ(write("POST", "/api/v1/vaults/" + inbox.id + "/settings", ann,
                  { { "display_name", "Inbox" }, { "keep_revision_count", 1 }, { "versioning_enabled", true },
                      { "vault_intake_settings", expiring } },
                  inbox.id)
                  .status,
        200);
    // The intake ends 2 * 86400 = 172800 seconds after a moment that lies before the 600-second
    // step, and not after this settings write. So 600 + 172199 = 172799 is still open and one
    // second more closes it. Another clock step added above has to be taken off here too.
    clock += 2 * 24 * 3600 - 601; // 600 seconds went by above: one second before its end
    EXPECT_EQ(sender("GET", QString()).status, 200);
    clock += 1;
    EXPECT_EQ(sender("GET", QString()).error(), "vault_intake_not_found");
}

// Takes one 60-byte file through prepare, put, complete and finalize, with refusals before the
// first and the last step, then reads it back as the owner. The final checks return to the same
// session, so they depend on the 60 bytes planned at the start.
TEST_F(VaultIntakeTest, UploadsFollowTheIntakesRulesAndCarryTheSealedNote)
{
    const QString verified = verified_token();
    // Created but never verified; the token in its answer is used by one row of the table.
    const Answer pending = sender("POST", "verification-challenges", QJsonObject {});
    const QJsonObject good { { "files", QJsonArray { intake_file(60, 's') } }, { "upload_prepare_token", verified },
        { "sender_note", "Here it is" }, { "access_code", "letmein" } };
    // Carries the kind of key wrap a vault member would send in place of the sealed key.
    QJsonObject wrapped = without(intake_file(60, 's'), "sealed_file_key_b64");
    wrapped.insert("wrapped_file_key_b64", b64(72, 'k'));
    const QJsonObject folder { { "client_directory_id", "d" }, { "client_object_id", QUuid::createUuid().toString(QUuid::WithoutBraces) },
        { "parent_object_id", inbox.root }, { "encrypted_metadata", intake_envelope(1, 'd') }, { "name_lookup_token_b64", name_token('d') },
        { "name_lookup_token_version", 1 } };
    // Names the one human-check response the service is to accept. "robot" is refused with it, and
    // the last part of the test uses "human-ok" to open a second session.
    service().vault_intake_human_check("human-ok");
    const QJsonObject before = service().vault_state();
    const struct
    {
        const char *name;
        QJsonObject body;
        int status;
        const char *code;
    } refusals[] = {
        { "no verification", without(good, "upload_prepare_token"), 403, "vault_intake_verification_required" },
        { "a wrong human check", merged(without(good, "upload_prepare_token"), { { "cf-turnstile-response", "robot" } }), 403,
            "vault_intake_verification_required" },
        { "a pending challenge's token", merged(good, { { "upload_prepare_token", pending.object().value("upload_prepare_token") } }), 403,
            "vault_intake_verification_required" },
        { "a wrong access code", merged(good, { { "access_code", "letmeout" } }), 403, "vault_intake_access_code_invalid" },
        { "no access code", without(good, "access_code"), 403, "vault_intake_access_code_invalid" },
        { "no note", without(good, "sender_note"), 400, "vault_intake_sender_note_required" },
        { "a note of 1001 characters", merged(good, { { "sender_note", QString(1001, 'n') } }), 400, "invalid_request" },
        { "over the size limit", merged(good, { { "files", QJsonArray { intake_file(101, 's') } } }), 413, "vault_intake_upload_too_large" },
        { "a folder", merged(good, { { "directories", QJsonArray { folder } } }), 403, "vault_intake_directories_not_allowed" },
        { "a search index", merged(good, { { "files", QJsonArray { merged(intake_file(60, 's'), { { "search_index", QJsonObject {} } }) } } }),
            400, "invalid_request" },
        { "a wrapped key", merged(good, { { "files", QJsonArray { wrapped } } }), 400, "invalid_request" },
        { "a sealed key under wrap version 1", merged(good, { { "files", QJsonArray { merged(intake_file(60, 's'), { { "key_wrap_version", 1 } }) } } }),
            400, "invalid_request" },
        { "the vault's own key source", merged(good, { { "files", QJsonArray { merged(intake_file(60, 's'), { { "encrypted_metadata", envelope(1, 's') } }) } } }),
            400, "invalid_request" },
        { "a parent outside the session", merged(good, { { "files", QJsonArray { merged(intake_file(60, 's'), { { "parent_object_id", a } }) } } }),
            404, "vault_object_not_found" },
    };
    // Every row must leave the state as it was, or the good request below would meet leftovers of
    // a refused one, such as a taken name.
    for (const auto &c : refusals)
        expect_refused(sender("POST", "prepare-upload", c.body), c.status, c.code, before, c.name);

    // The token wins over a human-verification response sent beside it.
    const Answer prepared = sender("POST", "prepare-upload", merged(good, { { "cf-turnstile-response", "robot" } }));
    ASSERT_EQ(prepared.status, 200) << prepared.raw.toStdString();
    // The answer repeats the token that was sent: it is the key of the upload session and goes
    // with the later steps.
    EXPECT_EQ(prepared.object().value("upload_prepare_token").toString(), verified);
    const QJsonObject file = prepared.object().value("files").toArray().at(0).toObject();
    const QString id = file.value("object_id").toString();
    const QByteArray content = random_bytes(60);
    ASSERT_EQ(put(file.value("uploads").toArray().at(0).toObject(), cipher_of(content, 0, 60)).status, 200);
    // The completion names its blocks without blob_guid, so that key is dropped from the planned
    // block.
    const QJsonObject block = without(plan_blocks(60).at(0).toObject(), "blob_guid");
    // Token, note and access code are sent again with each later step. The request with "nope"
    // shows that the code is checked anew at completion, and that a refusal there doesn't stop a
    // correct second try.
    const QJsonObject rules { { "upload_prepare_token", verified }, { "sender_note", "Here it is" }, { "access_code", "letmein" } };
    EXPECT_EQ(sender("POST", "complete-upload", merged(rules, { { "object_id", id }, { "blocks", QJsonArray { block } }, { "access_code", "nope" } }))
                  .error(),
        "vault_intake_access_code_invalid");
    const Answer completed = sender("POST", "complete-upload", merged(rules, { { "object_id", id }, { "blocks", QJsonArray { block } } }));
    ASSERT_EQ(completed.status, 200) << completed.raw.toStdString();
    // Finalizing replaces the metadata of generation 1, sent at prepare, by generation 2, and it
    // has to name the generation it expects to find. The sealed note goes beside the plain one,
    // which alone is not enough.
    const QJsonObject finalize = merged(rules,
        { { "object_id", id }, { "expected_metadata_generation", 1 }, { "encrypted_metadata", intake_envelope(2, 's') },
            { "encrypted_file_format", v1_format('s') }, { "encrypted_sender_note", sealed_note() } });
    // Taken once the blocks are complete, so the rows below prove that a refused finalize leaves
    // the upload ready for the accepted one.
    const QJsonObject ready = service().vault_state();
    const struct
    {
        const char *name;
        QJsonObject body;
        int status;
        const char *code;
    } finals[] = {
        { "a note without its sealed form", without(finalize, "encrypted_sender_note"), 400, "vault_intake_sender_note_required" },
        { "a ninth key", merged(finalize, { { "encrypted_sender_note", merged(sealed_note(), { { "extra", 1 } }) } }), 400, "invalid_request" },
        { "a 1159-byte wrapped key", merged(finalize, { { "encrypted_sender_note", merged(sealed_note(), { { "wrapped_key_b64", b64(1159, 'w') } }) } }),
            400, "invalid_request" },
        { "another session's token", merged(finalize, { { "upload_prepare_token", b64(32, 'q') } }), 403, "vault_upload_session_forbidden" },
    };
    for (const auto &c : finals)
        expect_refused(sender("POST", "finalize-upload", c.body), c.status, c.code, ready, c.name);
    const Answer finalized = sender("POST", "finalize-upload", finalize);
    ASSERT_EQ(finalized.status, 200) << finalized.raw.toStdString();

    // The owner finds an intake upload in the root with its note and an intake-sealed key.
    const QJsonObject stored = object_state(inbox.id, id);
    EXPECT_TRUE(stored.value("is_vault_intake_upload").toBool());
    EXPECT_EQ(stored.value("parent_object_id").toString(), inbox.root);
    const Answer note = send("GET", "/api/v1/vaults/" + inbox.id + "/objects/" + id + "/intake-sender-note", ann);
    ASSERT_EQ(note.status, 200) << note.raw.toStdString();
    EXPECT_EQ(note.object().value("object_id").toString(), id);
    EXPECT_EQ(note.object().value("encrypted_sender_note").toObject(), sealed_note());
    // Bob has no access to this vault and gets 404 for a note that exists.
    EXPECT_EQ(send("GET", "/api/v1/vaults/" + inbox.id + "/objects/" + id + "/intake-sender-note", bob).status, 404);
    Options options;
    // The download request is sent with the vault's current generation, read just before.
    options.generation = generation_of(inbox.id);
    const Answer page = send("POST", "/api/v1/vaults/" + inbox.id + "/prepare-download", ann,
        QJsonObject { { "object_id", id }, { "start_block_index", 0 }, { "max_blocks", 25 } }, options);
    ASSERT_EQ(page.status, 200) << page.raw.toStdString();
    EXPECT_EQ(page.object().value("file_key_wrap_mode").toString(), "vault_intake_ml_kem_768_xchacha20poly1305");
    EXPECT_EQ(page.object().value("vault_intake_key_algorithm").toInt(), 2);
    // The key sent as sealed_file_key_b64 comes back under the ordinary field name. The wrap mode
    // tells the owner that the intake's private key is needed to open it.
    EXPECT_EQ(page.object().value("wrapped_file_key_b64").toString(), b64(1160, 'k'));
    EXPECT_EQ(get(page.object().value("blocks").toArray().at(0).toObject().value("url").toString()).body, cipher_of(content, 0, 60));
    // After the switch the service returns a different note, while the upload itself stays in
    // place.
    ASSERT_TRUE(service().vault_tamper(inbox.id, id, "sender_note"));
    EXPECT_NE(send("GET", "/api/v1/vaults/" + inbox.id + "/objects/" + id + "/intake-sender-note", ann).object().value("encrypted_sender_note"),
        QJsonValue(sealed_note()));

    // The session's limit counts what it planned before; the accepted human check opens a new one.
    EXPECT_EQ(sender("POST", "prepare-upload", merged(good, { { "files", QJsonArray { intake_file(41, 't') } } })).error(),
        "vault_intake_upload_too_large");
    const Answer checked = sender("POST", "prepare-upload",
        merged(without(good, "upload_prepare_token"), { { "cf-turnstile-response", "human-ok" }, { "files", QJsonArray { intake_file(41, 't') } } }));
    ASSERT_EQ(checked.status, 200) << checked.raw.toStdString();
    EXPECT_NE(checked.object().value("upload_prepare_token").toString(), verified);
    // A sender never replaces a file: the same name again is refused.
    EXPECT_EQ(sender("POST", "prepare-upload", good).error(), "vault_name_conflict");
}

} // namespace dev_service_vault_public_test
} // namespace vorlen::devservice
