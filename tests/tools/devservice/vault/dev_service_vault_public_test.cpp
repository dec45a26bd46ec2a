#include "support/qt_gtest_printers.h"
#include "tools/devservice/vault/dev_service_vault_upload_support.h"

#include <QFile>

#include <gtest/gtest.h>

namespace vorlen::devservice {
namespace {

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

QJsonObject share_locator_vectors()
{
    QFile file(QStringLiteral(VF_TEST_SOURCE_DIR "/tools/devservice/vault/data/vault_share_locator_vectors.json"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(file.readAll()).object();
}

class VaultShareLinkTest : public test::VaultUploadTest
{
protected:
    QJsonObject link_body(const QString &target, const QJsonArray &items, const QString &locator) const
    {
        return { { "target_object_id", target }, { "share_protocol_version", 2 }, { "public_locator_b64", locator },
            { "management_locator_wrapped_b64", b64(72, 'l') }, { "management_secret_wrapped_b64", b64(72, 's') },
            { "guest_key_wrapped_b64", b64(72, 'g') }, { "public_metadata_wrapped_b64", b64(90, 'm') },
            { "expires_in_days", 0 }, { "max_downloads", 0 }, { "items", items } };
    }

    static QJsonObject item(const QString &id)
    {
        return { { "object_id", id }, { "fek_wrapped_for_share_b64", b64(72, 'f') }, { "public_metadata_wrapped_b64", b64(60, 'p') } };
    }
};

TEST_F(VaultShareLinkTest, LinksAreCreatedListedExpiredAndRevokedOnce)
{
    const QString f = upload(a, random_bytes(5), 'f').value("object_id").toString();
    const QString g = upload(a, random_bytes(6), 'g').value("object_id").toString();
    const QString outside = upload(vault.root, random_bytes(7), 'o').value("object_id").toString();
    const QString bare = QUuid::createUuid().toString(QUuid::WithoutBraces);
    ASSERT_EQ(service().vault_objects(vault.id, a, { QJsonObject { { "id", bare }, { "type", "file" } } }), 1);
    const QJsonArray cases = share_locator_vectors().value("cases").toArray();
    ASSERT_EQ(cases.size(), 4);
    const QString locator = cases.at(3).toObject().value("public_locator_b64").toString();

    const Answer made = write("POST", path("share-links"), ann, link_body(a, { item(f), item(g) }, locator), vault.id);
    ASSERT_EQ(made.status, 201) << made.raw.toStdString();
    const QJsonObject link = made.object();
    EXPECT_EQ(link.value("public_locator_hash_b64"), cases.at(3).toObject().value("public_locator_hash_b64"));
    EXPECT_EQ(link.value("public_base_url").toString(), host.base_url("EU").toString(QUrl::StripTrailingSlash));
    EXPECT_EQ(link.value("target_encrypted_metadata").toObject(), object_state(vault.id, a).value("encrypted_metadata").toObject());
    ASSERT_EQ(link.value("target_parent_chain").toArray().size(), 1);
    EXPECT_EQ(link.value("target_parent_chain").toArray().at(0).toObject().value("object_id").toString(), vault.root);
    EXPECT_EQ(link.value("expires_at_epoch").toInteger() - link.value("created_at_epoch").toInteger(), 30 * 24 * 3600);
    EXPECT_EQ(link.value("object_count").toInt(), 2);
    EXPECT_TRUE(link.value("is_active").toBool());
    EXPECT_EQ(link.value("share_protocol_version").toInt(), 2);
    EXPECT_EQ(link.value("management_secret_wrapped_b64").toString(), b64(72, 's'));

    // Every other locator of the vectors hashes as the independent generator says.
    for (int i = 0; i < 3; ++i) {
        const QJsonObject vector = cases.at(i).toObject();
        const Answer other = write("POST", path("share-links"), ann,
            link_body(f, { item(f) }, vector.value("public_locator_b64").toString()), vault.id);
        ASSERT_EQ(other.status, 201) << other.raw.toStdString();
        EXPECT_EQ(other.object().value("public_locator_hash_b64"), vector.value("public_locator_hash_b64")) << i;
    }

    const QString fresh = b64(32, 'z');
    const QJsonObject good = link_body(a, { item(f) }, fresh);
    QString loose = fresh;
    loose[42] = QLatin1Char('r'); // padding bits set: not canonical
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
    for (const auto &c : refusals)
        expect_refused(write("POST", path("share-links"), ann, c.body, vault.id), c.status, c.code, before, c.name);

    const QJsonArray listed = send("GET", path("share-links"), ann).object().value("items").toArray();
    ASSERT_EQ(listed.size(), 4);
    EXPECT_EQ(listed.at(0).toObject(), link);

    // Expiry by the clock; a link is revoked once.
    const Answer day = write("POST", path("share-links"), ann, merged(good, { { "expires_in_days", 1 } }), vault.id);
    ASSERT_EQ(day.status, 201);
    clock += 24 * 3600;
    const QJsonObject expired = send("GET", path("share-links"), ann).object().value("items").toArray().at(4).toObject();
    EXPECT_TRUE(expired.value("is_expired").toBool());
    EXPECT_FALSE(expired.value("is_active").toBool());
    EXPECT_EQ(expired.value("status").toString(), "expired");
    const QString revoke = path("share-links") + "/" + link.value("id").toString() + "/revoke";
    const Answer revoked = write("POST", revoke, ann, QJsonObject {}, vault.id);
    ASSERT_EQ(revoked.status, 200) << revoked.raw.toStdString();
    EXPECT_TRUE(revoked.object().value("deleted").toBool());
    EXPECT_EQ(revoked.object().value("status").toString(), "revoked");
    const QJsonObject after = service().vault_state();
    expect_refused(write("POST", revoke, ann, QJsonObject {}, vault.id), 409, "vault_share_link_revoked", after, "twice");
    expect_refused(write("POST", path("share-links") + "/" + QUuid::createUuid().toString(QUuid::WithoutBraces) + "/revoke", ann,
                       QJsonObject {}, vault.id),
        404, "vault_share_link_not_found", after, "an unknown link");
    expect_refused(write("POST", revoke.chopped(7) + "/revoke", bob, QJsonObject {}, vault.id), 404, "vault_not_found", after,
        "another account");
    const QJsonObject first = send("GET", path("share-links"), ann).object().value("items").toArray().at(0).toObject();
    EXPECT_TRUE(first.value("is_revoked").toBool());
    EXPECT_FALSE(first.value("can_revoke").toBool());
    EXPECT_GT(first.value("revoked_at_epoch").toInteger(), 0);
    ASSERT_TRUE(service().vault_tamper_with(vault.id, "locator_hash", { { "share_link_id", link.value("id") } }));
    EXPECT_NE(send("GET", path("share-links"), ann).object().value("items").toArray().at(0).toObject().value("public_locator_hash_b64"),
        link.value("public_locator_hash_b64"));
}

} // namespace
} // namespace vorlen::devservice
