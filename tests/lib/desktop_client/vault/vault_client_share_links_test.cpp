// Share links: the link reader's rules, the create body, the locator hash against independent
// vectors, and the three calls against the devservice over real sockets with canned replies.

#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_client_p.h"
#include "desktop_client/vault/vault_crypto.h"
#include "devservice/core/dev_service_host.h"

#include "support/qt_gtest_printers.h"
#include "support/vault_devservice_seed.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

namespace vorlen::desktop::vault {
namespace vault_client_share_links_test {

using devservice::DevFault;
using devservice::DevRequest;
using devservice::DevServiceHost;

// Malformed text or a top-level array gives an empty object here, not an error, so a typo in one
// of the JSON literals shows up as missing fields in the checks that follow.
QJsonObject parse(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

// The reader prefers a non-blank id and trims it, so " l1 " reads as "l1". When id is blank,
// share_link_id steps in and keeps its blanks. An id of the wrong type, the number 7, reads as
// empty. An absent can_revoke is the opposite of is_revoked, while a can_revoke that is sent wins
// over it.
TEST(VaultShareLinkReader, IdsFlagsEpochsAndChainFollowTheirRules)
{
    const struct
    {
        const char *json;
        QString id;
        bool can_revoke;
        std::int64_t created;
    } cases[] = {
        {R"({"id":"  ","share_link_id":" s1 "})", QStringLiteral(" s1 "), true, 0},
        {R"({"id":" l1 ","share_link_id":"s1"})", QStringLiteral("l1"), true, 0},
        {R"({"id":7})", QString(), true, 0},
        {R"({"id":"l","is_revoked":true})", QStringLiteral("l"), false, 0},
        {R"({"id":"l","is_revoked":true,"can_revoke":true})", QStringLiteral("l"), true, 0},
        {R"({"id":"l","can_revoke":false})", QStringLiteral("l"), false, 0},
        {R"({"id":"l","created_at_epoch":"1800000000"})", QStringLiteral("l"), true, 1800000000},
        {R"({"id":"l","created_at_epoch":1800000000})", QStringLiteral("l"), true, 1800000000},
        {R"({"id":"l","created_at_epoch":null})", QStringLiteral("l"), true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        const VaultShareLink link = share_link_from_json(parse(c.json));
        EXPECT_EQ(link.id, c.id);
        EXPECT_EQ(link.can_revoke, c.can_revoke);
        EXPECT_EQ(link.created_at_epoch, c.created);
        // The writer puts the epoch out as a decimal string even where the reader was given a
        // number: 1800000000 comes back as "1800000000", and an absent or null epoch as "0".
        EXPECT_EQ(vault_share_link_to_json(link).value(QStringLiteral("created_at_epoch")),
                  QJsonValue(QString::number(c.created)));
    }
    // The chain is sent with three entries, but the bare 5 is no object and is dropped, which
    // leaves two. The first entry's object_id is blank, so its id is taken with the blanks left
    // on, while the second's object_id is trimmed. Numbers sent as strings, "3" and " 9 ", read as
    // 3 and 9.
    const VaultShareLink chained = share_link_from_json(parse(R"({
        "target_encrypted_metadata":{"ciphertext_b64":"Yw==","nonce_b64":"bg==","metadata_generation":"3"},
        "max_downloads":" 9 ","share_protocol_version":2,"public_base_url":" https://x ",
        "target_parent_chain":[5,{"object_id":" ","id":" p1 ","encrypted_metadata":{}},
                               {"object_id":" p2 ","parent_object_id":" p1 ","encrypted_metadata":{"ciphertext_b64":"Yw=="}}]})"));
    EXPECT_TRUE(chained.has_target_encrypted_metadata);
    EXPECT_EQ(chained.target_encrypted_metadata.metadata_generation, 3);
    EXPECT_EQ(chained.max_downloads, 9);
    EXPECT_EQ(chained.public_base_url, QStringLiteral(" https://x "));
    ASSERT_EQ(chained.target_parent_chain.size(), 2u);
    EXPECT_EQ(chained.target_parent_chain[0].object_id, QStringLiteral(" p1 "));
    // An envelope sent as an empty object counts as none, while one that holds just a ciphertext
    // counts as present.
    EXPECT_FALSE(chained.target_parent_chain[0].has_encrypted_metadata);
    EXPECT_EQ(chained.target_parent_chain[1].object_id, QStringLiteral("p2"));
    EXPECT_EQ(chained.target_parent_chain[1].parent_object_id, QStringLiteral(" p1 "));
    EXPECT_TRUE(chained.target_parent_chain[1].has_encrypted_metadata);
    const QJsonArray written = vault_share_link_to_json(chained)
                                   .value(QStringLiteral("target_parent_chain"))
                                   .toArray();
    // The writer leaves the key out for the entry without an envelope instead of writing an empty
    // object, so the difference survives a read followed by a write.
    EXPECT_FALSE(written[0].toObject().contains(QStringLiteral("encrypted_metadata")));
    EXPECT_TRUE(written[1].toObject().contains(QStringLiteral("encrypted_metadata")));
}

TEST(VaultShareLinkWriter, CreateBodyAlwaysHoldsTheTenKeysWithClampedNumbers)
{
    VaultCreateShareLinkRequest r;
    r.target_object_id = QStringLiteral(" t ");
    r.public_locator_b64 = QStringLiteral("L=");
    r.expires_in_days = -3;
    r.max_downloads = 0;
    // Whole-object equality makes this an exact list: a missing key, an extra key or a value of
    // another type fails it. Strings that were not set are written as "", the expiry of -3 is
    // raised to 0, and the blanks around the target id stay.
    EXPECT_EQ(create_share_link_to_json(r), parse(R"({"target_object_id":" t ",
        "share_protocol_version":2,"public_locator_b64":"L=","management_locator_wrapped_b64":"",
        "management_secret_wrapped_b64":"","guest_key_wrapped_b64":"",
        "public_metadata_wrapped_b64":"","expires_in_days":0,"max_downloads":0,"items":[]})"));
    r.expires_in_days = 7;
    r.max_downloads = 3;
    // The braces fill the item's fields in the order they are declared, so reordering that struct
    // would change what each text here means. The blanks in " k " must reach the body untouched.
    r.items = {{QStringLiteral("f1"), QStringLiteral(" k "), QStringLiteral("m")}};
    const QJsonObject body = create_share_link_to_json(r);
    EXPECT_EQ(body.value(QStringLiteral("expires_in_days")).toInt(), 7);
    EXPECT_EQ(body.value(QStringLiteral("max_downloads")).toInt(), 3);
    EXPECT_EQ(body.value(QStringLiteral("items")).toArray(),
              QJsonArray{parse(R"({"object_id":"f1","fek_wrapped_for_share_b64":" k ",
                                  "public_metadata_wrapped_b64":"m"})")});
}

TEST(VaultShareLocatorVectors, HashIsTheIndependentSha256OfLabelZeroAndLocator)
{
    QFile file(QStringLiteral(VF_VAULT_SHARE_LOCATOR_VECTORS));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonArray cases = parse(file.readAll()).value(QStringLiteral("cases")).toArray();
    // A file without cases, or one that does not parse, gives an empty array, and the loop below
    // would then pass without hashing anything.
    ASSERT_GE(cases.size(), 4);
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(c.value(QStringLiteral("name")).toString().toStdString());
        const QByteArray locator = QByteArray::fromBase64(
            c.value(QStringLiteral("public_locator_b64")).toString().toLatin1());
        // This has to come before the copy, which writes as many bytes as the locator holds
        // without looking at the size of key. Base64 decoding skips characters outside its
        // alphabet by default, so damaged text shows up here as a wrong length.
        ASSERT_EQ(locator.size(), 32);
        Key32 key{};
        std::copy(locator.begin(), locator.end(), key.begin());
        const Key32 hash = derive_vault_share_public_locator_hash(key);
        EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(hash.data()), 32).toBase64(),
                  c.value(QStringLiteral("public_locator_hash_b64")).toString().toLatin1());
    }
}

// Gives each test its own running service with one signed-in account and a client bound to that
// session. Tests queue a canned reply for a path with reply_once and then make the call that
// consumes it, so the vault "v1" never has to be created.
class VaultClientShareLinksTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on against a
        // service that did not start.
        ASSERT_TRUE(host.started());
        devservice::DevAccount account;
        account.username = QStringLiteral("ada");
        account.email = QStringLiteral("ada@example.test");
        account.password = QStringLiteral("correct horse");
        host.service().add_account(account);
        VaultClientConfig c;
        c.api_base_url = host.base_url();
        c.session_cookie = host.service().open_session(QStringLiteral("ada"));
        c.timeout_ms = 5000;
        // The create test expects this same value in the authorization generation header of its
        // request.
        c.authorization_generation = QStringLiteral("4");
        client = std::make_unique<VaultClient>(c);
    }

    // Queues one reply for the next request to exactly this path. The path must be written as it
    // goes over the wire, trimmed and percent-encoded, or the canned reply is not the one the
    // client gets.
    void reply_once(const QString &path, int status, const QByteArray &body)
    {
        DevFault fault;
        fault.status = status;
        fault.body = body;
        host.service().queue_fault(path, fault);
    }

    // Declared before the client, so it is destroyed after it and the client never outlives the
    // service it talks to.
    DevServiceHost host{{QStringLiteral("EU")}};
    std::unique_ptr<VaultClient> client;
    const QString links = QStringLiteral("/api/v1/vaults/v1/share-links");
};

TEST_F(VaultClientShareLinksTest, ListCreateAndRevokeReadTheirReplies)
{
    // The 3 and the "x" are no objects and are skipped, which leaves the links "a" and "b". This
    // reply names no vault, so the result repeats the caller's own " v1 ", blanks included,
    // although the request path used the trimmed id.
    reply_once(links, 200, R"({"items":[3,"x",{"id":"a"},{"id":"b"}]})");
    const VaultShareLinkListResult listed = client->list_share_links(QStringLiteral(" v1 "));
    ASSERT_TRUE(listed.ok) << listed.error.toStdString();
    EXPECT_EQ(listed.vault_id, QStringLiteral(" v1 "));
    ASSERT_EQ(listed.items.size(), 2u);
    EXPECT_EQ(listed.items[1].id, QStringLiteral("b"));
    // A reply with a vault_id but no items is a valid empty list, and here the vault_id from the
    // reply is trimmed.
    reply_once(links, 200, R"({"vault_id":" v1 "})");
    const VaultShareLinkListResult empty = client->list_share_links(QStringLiteral("v1"));
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(empty.vault_id, QStringLiteral("v1"));
    EXPECT_TRUE(empty.items.empty());

    reply_once(links, 201, R"({"vault_id":"v1","id":"new","public_locator_hash_b64":"h"})");
    VaultCreateShareLinkRequest request;
    request.target_object_id = QStringLiteral("t");
    const VaultCreateShareLinkResult created = client->create_share_link(QStringLiteral("v1"), request);
    ASSERT_TRUE(created.ok);
    EXPECT_EQ(created.share_link.id, QStringLiteral("new"));
    // The two list calls above went to the same path, so the create request is the last one
    // recorded, not the only one.
    const DevRequest post = host.service().requests_to(links).back();
    EXPECT_EQ(parse(post.body), create_share_link_to_json(request));
    EXPECT_EQ(post.header_values("X-VorlenFile-Vault-Authorization-Generation"),
              QList<QByteArray>{"4"});

    // The slash inside the link id is sent as %2F so that it stays one path segment. The caller's
    // " a/b " is trimmed before it is encoded.
    const QString revoke = QStringLiteral("/api/v1/vaults/v1/share-links/a%2Fb/revoke");
    // A successful status counts as deleted unless the reply says otherwise: the empty 204 and the
    // 200 whose body is not JSON both give true, and only an explicit "deleted":false gives false.
    const struct
    {
        int status;
        QByteArray body;
        bool deleted;
        QString link_status;
    } revokes[] = {
        {204, "", true, QString()},
        {200, R"({"deleted":false,"status":"revoked"})", false, QStringLiteral("revoked")},
        {200, "not json", true, QString()},
    };
    for (const auto &r : revokes) {
        SCOPED_TRACE(r.body.toStdString());
        reply_once(revoke, r.status, r.body);
        const VaultRevokeShareLinkResult revoked
            = client->revoke_share_link(QStringLiteral("v1"), QStringLiteral(" a/b "));
        EXPECT_TRUE(revoked.ok);
        EXPECT_EQ(revoked.share_link_id, QStringLiteral("a/b"));
        EXPECT_EQ(revoked.deleted, r.deleted);
        EXPECT_EQ(revoked.link_status, r.link_status);
    }
    EXPECT_EQ(host.service().requests_to(revoke).back().body, QByteArray("{}"));
}

TEST_F(VaultClientShareLinksTest, UnusableRepliesFailWithTheirSentence)
{
    // With neither a vault_id nor items the body is not taken for a list, so a 200 still fails.
    // Compare the reply with just a vault_id in the test above, which is an empty list.
    reply_once(links, 200, "{}");
    const VaultShareLinkListResult listed = client->list_share_links(QStringLiteral("v1"));
    EXPECT_FALSE(listed.ok);
    EXPECT_EQ(listed.error, QStringLiteral("Could not load Vault share links."));
    for (const QByteArray &body : {QByteArray("{}"), QByteArray()}) {
        reply_once(links, 200, body);
        const VaultCreateShareLinkResult created = client->create_share_link(QStringLiteral("v1"), {});
        EXPECT_FALSE(created.ok);
        // The status stays 200 on this failure, so a caller has to look at ok and not at the
        // status.
        EXPECT_EQ(created.http_status, 200);
        EXPECT_EQ(created.error, QStringLiteral("Could not create Vault share link."));
        EXPECT_EQ(created.share_link, VaultShareLink());
    }
    // The service's own message is not shown to the user: the result carries the client's
    // sentence, and the service's error code is kept beside it for callers that need to tell cases
    // apart.
    reply_once(QStringLiteral("/api/v1/vaults/v1/share-links/l/revoke"), 409,
               R"({"error":"vault_share_link_revoked","message":"devservice: revoked"})");
    const VaultRevokeShareLinkResult twice
        = client->revoke_share_link(QStringLiteral("v1"), QStringLiteral("l"));
    EXPECT_FALSE(twice.ok);
    EXPECT_EQ(twice.error_code, QStringLiteral("vault_share_link_revoked"));
    EXPECT_EQ(twice.error, QStringLiteral("Could not revoke Vault share link."));
    EXPECT_TRUE(twice.share_link_id.isEmpty());
}

// A link made with real keys as the share-link service makes them: listed with the locator's
// hash, revoked once, and expired by the service clock.
TEST(VaultShareLinksService, RealKeysListRevokeAndExpire)
{
    DevServiceHost host{{QStringLiteral("EU")}};
    ASSERT_TRUE(host.started());
    // Atomic because the clock callback may be called from another thread than the one that moves
    // the time forward.
    std::atomic<std::int64_t> now{1'800'000'000};
    host.service().set_clock([&now] { return now.load(); });
    testing::VaultDevServiceSeed seed{host};
    testing::SeedAccount ada = seed.account(QStringLiteral("ada"));
    const auto v = seed.first_personal_vault(ada, QStringLiteral("Household"));
    ASSERT_TRUE(v) << seed.last_error().toStdString();
    const auto file = seed.upload_file(ada, *v, QString(), QStringLiteral("report.pdf"), "contents");
    ASSERT_TRUE(file) << seed.last_error().toStdString();
    VaultClient client(seed.config(ada, QStringLiteral("1")));

    // Builds a request with fresh keys for the given number of days, and checks that the hash the
    // seed computed is the one the client library derives from the same locator. The hash is
    // returned beside the request because the request alone does not show it.
    const auto make = [&](int days) {
        const testing::SeedShareLink link = testing::VaultDevServiceSeed::share_link_request(*v, *file, days);
        EXPECT_EQ(link.public_locator_hash_b64,
                  vault_key_to_base64(derive_vault_share_public_locator_hash(link.locator)));
        return std::pair{link.request, link.public_locator_hash_b64};
    };
    const auto [request, hash] = make(1);
    const VaultCreateShareLinkResult created = client.create_share_link(v->vault_id, request);
    ASSERT_TRUE(created.ok) << created.error_code.toStdString();
    EXPECT_EQ(created.share_link.public_locator_hash_b64, hash);
    EXPECT_EQ(created.share_link.share_protocol_version, 2);
    EXPECT_EQ(QUrl(created.share_link.public_base_url).host(), host.base_url().host());
    // The same request holds the same public locator, and the service refuses a second link for
    // it.
    const VaultCreateShareLinkResult twice = client.create_share_link(v->vault_id, request);
    EXPECT_EQ(twice.error_code, QStringLiteral("vault_share_locator_exists"));
    // Zero days means no expiry: this link is still live after the clock moves below.
    const auto made = seed.share_link(ada, *v, *file, 0);
    ASSERT_TRUE(made) << seed.last_error().toStdString();
    const VaultCreateShareLinkRequest &second = made->request;
    const QString second_hash = made->public_locator_hash_b64;
    EXPECT_EQ(made->created.public_locator_hash_b64, second_hash);

    // One day is 86400 seconds, so the extra second puts the clock past the end of the first link,
    // which was made for one day.
    now += 86401;
    const VaultShareLinkListResult listed = client.list_share_links(v->vault_id);
    ASSERT_TRUE(listed.ok) << listed.error.toStdString();
    ASSERT_EQ(listed.items.size(), 2u);
    for (const VaultShareLink &link : listed.items) {
        SCOPED_TRACE(link.id.toStdString());
        // Links are told apart by id, so the test does not depend on the order in which the
        // service lists them.
        const bool first_link = link.id == created.share_link.id;
        EXPECT_EQ(link.public_locator_hash_b64, first_link ? hash : second_hash);
        EXPECT_EQ(link.is_expired, first_link);
        EXPECT_EQ(link.target_object_id, file->object_id);
        EXPECT_EQ(link.management_locator_wrapped_b64,
                  first_link ? request.management_locator_wrapped_b64 : second.management_locator_wrapped_b64);
    }
    // Picks the link without an expiry, whichever place it has in the list. The check for exactly
    // two items above makes both indexes valid.
    const QString live = listed.items[0].id == created.share_link.id ? listed.items[1].id : listed.items[0].id;
    const VaultRevokeShareLinkResult revoked = client.revoke_share_link(v->vault_id, live);
    EXPECT_TRUE(revoked.ok) << revoked.error_code.toStdString();
    // Revoking is not repeatable: the second call fails with its own error code instead of
    // reporting success again.
    const VaultRevokeShareLinkResult again = client.revoke_share_link(v->vault_id, live);
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.error_code, QStringLiteral("vault_share_link_revoked"));
    EXPECT_EQ(again.error, QStringLiteral("Could not revoke Vault share link."));
}

} // namespace vault_client_share_links_test
} // namespace vorlen::desktop::vault
