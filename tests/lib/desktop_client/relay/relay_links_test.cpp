#include "desktop_client/relay/relay_links.h"

#include "client_side_crypto/relay_link_cipher.h"
#include "desktop_client/relay/relay_base64url.h"
#include "support/qt_gtest_printers.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace vorlen::desktop::relay {
namespace relay_links_test {

QJsonArray vectors(const char *name)
{
    QFile file(QStringLiteral(VF_RELAY_LINK_VECTORS));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object().value(QLatin1String(name)).toArray();
}

QString str(const QJsonObject &o, const char *key)
{
    return o.value(QLatin1String(key)).toString();
}

QByteArray hex(const QJsonObject &o, const char *key)
{
    return QByteArray::fromHex(str(o, key).toLatin1());
}

const QString kKey = relay_base64url_encode(QByteArray(32, '\x07'));
const QString kDp = relay_base64url_encode("wss://relay.example.test/ws?token=chan");

TEST(RelayLinksTest, DownloadLinksMatchTheFixedVectors)
{
    const QJsonArray cases = vectors("download_links");
    ASSERT_GE(cases.size(), 12);
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(str(c, "link").toStdString());
        const QUrl origin(str(c, "origin"));
        const QUrl built = hex(c, "key").isEmpty()
            ? relay_share_url(origin, str(c, "token"))
            : relay_encrypted_share_url(origin, str(c, "token"), hex(c, "key"), str(c, "attempt"));
        EXPECT_EQ(built.toString(QUrl::FullyEncoded), str(c, "link"));
        const RelayDownloadLink link = parse_relay_download_link(str(c, "link"));
        ASSERT_TRUE(link.valid) << link.error.toStdString();
        EXPECT_EQ(link.endpoint.toString(), str(c, "endpoint"));
        EXPECT_EQ(link.token, str(c, "channel_token"));
        EXPECT_EQ(link.encrypted, !hex(c, "key").isEmpty());
        EXPECT_EQ(link.content_key, hex(c, "key"));
        EXPECT_EQ(link.resume_profile, str(c, "resume_profile"));
        EXPECT_EQ(link.encryption_attempt_id, str(c, "attempt_out"));
        EXPECT_TRUE(link.error.isEmpty());
    }
}

TEST(RelayLinksTest, ResumeLinksMatchTheFixedVectors)
{
    const QJsonArray cases = vectors("resume_links");
    ASSERT_GE(cases.size(), 4);
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(str(c, "endpoint").toStdString());
        const QString link = relay_download_link_for_resume(
            QUrl(str(c, "endpoint")), str(c, "key_text"), str(c, "attempt"));
        EXPECT_EQ(link, str(c, "link"));
        if (!link.isEmpty()) {
            EXPECT_TRUE(parse_relay_download_link(link).valid);
        }
    }
    EXPECT_TRUE(relay_download_link_for_resume(QUrl(), kKey, QString()).isEmpty());
}

TEST(RelayLinksTest, DownloadLinkRefusals)
{
    const QString base = QStringLiteral("https://share.example.test/dl#dp=") + kDp;
    const struct
    {
        QString link;
        const char *error;
    } cases[] = {
        {QString(), "Download link is missing its Zazuv token."},
        {QStringLiteral("https://share.example.test/dl#enc=v2"), "Download link is missing its Zazuv token."},
        {QStringLiteral("https://share.example.test/dl?x=1"), "Download link is missing its Zazuv token."},
        {QStringLiteral("#dp=%20"), "Download link is missing its Zazuv token."},
        {QStringLiteral("#dp=") + relay_base64url_encode("no scheme here"), "Download link token is not a Zazuv endpoint."},
        {QStringLiteral("#dp=") + relay_base64url_encode("wss://relay.example.test/ws"),
            "Download link token is missing its channel token."},
        {QStringLiteral("#dp=") + relay_base64url_encode("wss://relay.example.test/ws?token=%20%20"),
            "Download link token is missing its channel token."},
        {QStringLiteral("#dp=") + relay_base64url_encode("mailto:x?token=a"), "Download link has an invalid Zazuv endpoint."},
        {base + QStringLiteral("&iv=1"), "Zazuv download link uses an unsupported encryption version."},
        {base + QStringLiteral("&iv"), "Zazuv download link uses an unsupported encryption version."},
        {base + QStringLiteral("&enc=v2&k="), "Zazuv encrypted download links require enc=v2 and a 32-byte key."},
        {base + QStringLiteral("&enc=v1&k=") + kKey, "Zazuv encrypted download links require enc=v2 and a 32-byte key."},
        {base + QStringLiteral("&k=") + kKey, "Zazuv encrypted download links require enc=v2 and a 32-byte key."},
        {base + QStringLiteral("&enc=v2&k=") + relay_base64url_encode(QByteArray(31, 'a')),
            "Download link has invalid encryption material."},
        {base + QStringLiteral("&enc=v2&k=") + relay_base64url_encode(QByteArray(33, 'a')),
            "Download link has invalid encryption material."},
        {base + QStringLiteral("&enc=v2&k=") + kKey + QStringLiteral("&rp=fixed1"),
            "Zazuv encrypted download link has an invalid resume profile."},
        {base + QStringLiteral("&enc=v2&k=") + kKey + QStringLiteral("&a=x"),
            "Zazuv encrypted download link has an invalid resume profile."},
        {base + QStringLiteral("&enc=v2&k=") + kKey + QStringLiteral("&rp=fixed2&a=x"),
            "Zazuv encrypted download link has an invalid resume profile."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.link.toStdString());
        const RelayDownloadLink link = parse_relay_download_link(c.link);
        EXPECT_FALSE(link.valid);
        EXPECT_EQ(link.error, QString::fromUtf8(c.error));
        EXPECT_TRUE(link.endpoint.isEmpty());
        EXPECT_TRUE(link.token.isEmpty());
        EXPECT_TRUE(link.content_key.isEmpty());
    }
}

TEST(RelayLinksTest, BareTokensFragmentsAndSchemes)
{
    for (const QString &text : {kDp, QStringLiteral("dp=") + kDp,
             QStringLiteral("#dp=") + kDp, QStringLiteral("  https://x.test/dl#dp=") + kDp + QStringLiteral("  ")}) {
        const RelayDownloadLink link = parse_relay_download_link(text);
        ASSERT_TRUE(link.valid) << text.toStdString() << link.error.toStdString();
        EXPECT_EQ(link.endpoint, QUrl(QStringLiteral("wss://relay.example.test")));
        EXPECT_EQ(link.token, QStringLiteral("chan"));
        EXPECT_FALSE(link.encrypted);
    }
    // Another scheme stays as it is; a port of 0 is dropped.
    const RelayDownloadLink raw = parse_relay_download_link(
        QStringLiteral("#dp=") + relay_base64url_encode("ftp://h.test:0/p?token=t"));
    ASSERT_TRUE(raw.valid) << raw.error.toStdString();
    EXPECT_EQ(raw.endpoint.scheme(), QStringLiteral("ftp"));
    EXPECT_EQ(raw.endpoint.port(), -1);
    // A key with "=" padding is read by the lenient decoder.
    const RelayDownloadLink padded = parse_relay_download_link(
        QStringLiteral("#dp=") + kDp + QStringLiteral("&enc=v2&k=") + kKey + QStringLiteral("="));
    EXPECT_TRUE(padded.valid);
    EXPECT_EQ(padded.content_key_text, kKey + QStringLiteral("="));

    EXPECT_TRUE(relay_share_url(QUrl(), kDp).isEmpty());
    EXPECT_TRUE(relay_share_url(QUrl(QStringLiteral("https://x.test")), QString()).isEmpty());
    EXPECT_TRUE(relay_encrypted_share_url(QUrl(QStringLiteral("https://x.test")), kDp, QByteArray(31, 'a'), QString()).isEmpty());
    const QUrl no_attempt = relay_encrypted_share_url(QUrl(QStringLiteral("https://x.test")), kDp, QByteArray(32, 'a'), QString());
    EXPECT_FALSE(no_attempt.fragment().contains(QStringLiteral("rp=")));
    EXPECT_FALSE(no_attempt.fragment().contains(QStringLiteral("a=")));
}

TEST(RelayLinksTest, SingleLinksMatchTheFixedVectors)
{
    const QJsonArray cases = vectors("single_links");
    ASSERT_GE(cases.size(), 3);
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(str(c, "origin").toStdString());
        const QUrl built = relay_single_link_share_url(QUrl(str(c, "origin")), str(c, "locator"), hex(c, "key"));
        EXPECT_EQ(built.toString(QUrl::FullyEncoded), str(c, "link"));
        const RelaySingleLink link = parse_relay_single_link(str(c, "link"));
        ASSERT_TRUE(link.valid) << link.error.toStdString();
        EXPECT_EQ(link.origin.toString(), str(c, "origin_out"));
        EXPECT_EQ(link.locator, str(c, "locator"));
        EXPECT_EQ(link.key, hex(c, "key"));
        EXPECT_EQ(relay_single_link_locator_hash(str(c, "locator")), str(c, "locator_hash"));
    }
}

TEST(RelayLinksTest, SingleLinkRefusals)
{
    const QString j = relay_base64url_encode(QByteArray(16, 'j'));
    const QString k = relay_base64url_encode(QByteArray(32, 'k'));
    const QString good = QStringLiteral("single=v1&j=") + j + QStringLiteral("&k=") + k;
    const struct
    {
        QString link;
        const char *error;
    } cases[] = {
        {QStringLiteral("https://x.test/dl?q=1#") + good, "Single-file link is invalid."},
        {QStringLiteral("https://u:p@x.test/dl#") + good, "Single-file link is invalid."},
        {QStringLiteral("ftp://x.test/dl#") + good, "Single-file link is invalid."},
        {QStringLiteral("https://x.test/dl#"), "Single-file link is invalid."},
        {QStringLiteral("https:///dl#") + good, "Single-file link is invalid."},
        {QStringLiteral("not a link"), "Single-file link is invalid."},
        {QStringLiteral("https://x.test/dl#") + good + QStringLiteral("&x=1"), "Single-file link uses an unsupported version."},
        {QStringLiteral("https://x.test/dl#single=v1&j=") + j + QStringLiteral("&j=") + j, "Single-file link uses an unsupported version."},
        {QStringLiteral("https://x.test/dl#single=v2&j=") + j + QStringLiteral("&k=") + k, "Single-file link uses an unsupported version."},
        {QStringLiteral("https://x.test/dl#single=v1&j=") + j + QStringLiteral("&k=") + k + QStringLiteral("="),
            "Single-file link has invalid access material."},
        {QStringLiteral("https://x.test/dl#single=v1&j=") + j.left(21) + QStringLiteral("&k=") + k,
            "Single-file link has invalid access material."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.link.toStdString());
        const RelaySingleLink link = parse_relay_single_link(c.link);
        EXPECT_FALSE(link.valid);
        EXPECT_EQ(link.error, QString::fromUtf8(c.error));
        EXPECT_TRUE(link.key.isEmpty());
    }
    const RelaySingleLink elsewhere = parse_relay_single_link(QStringLiteral("HTTPS://x.test/share#k=") + k
        + QStringLiteral("&single=v1&j=") + j);
    ASSERT_TRUE(elsewhere.valid);
    EXPECT_EQ(elsewhere.origin.path(), QStringLiteral("/share"));

    EXPECT_TRUE(relay_single_link_locator_hash(j + QStringLiteral("=")).isEmpty());
    EXPECT_TRUE(relay_single_link_locator_hash(j.left(21)).isEmpty());
    EXPECT_TRUE(relay_single_link_share_url(QUrl(QStringLiteral("https://u@x.test")), j, QByteArray(32, 'k')).isEmpty());
    EXPECT_TRUE(relay_single_link_share_url(QUrl(QStringLiteral("ws://x.test")), j, QByteArray(32, 'k')).isEmpty());
    EXPECT_TRUE(relay_single_link_share_url(QUrl(QStringLiteral("https://x.test")), j, QByteArray(31, 'k')).isEmpty());

    const QString locator = relay_single_link_generate_locator();
    EXPECT_EQ(locator.size(), 22);
    EXPECT_EQ(relay_base64url_decode_strict(locator).size(), 16);
    EXPECT_EQ(relay_single_link_generate_key().size(), 32);
    EXPECT_NE(relay_single_link_generate_key(), relay_single_link_generate_key());
}

RelaySingleLinkDescriptor descriptor_from(const QJsonObject &o)
{
    RelaySingleLinkDescriptor d;
    d.version = o.value(QStringLiteral("version")).toInt();
    d.transfer_id = str(o, "transfer_id");
    d.direct_url_token = str(o, "direct_url_token");
    d.encryption = str(o, "encryption");
    d.content_key = relay_base64url_decode_strict(str(o, "content_key"));
    d.resume_profile = str(o, "resume_profile");
    d.encryption_attempt_id = str(o, "encryption_attempt_id");
    return d;
}

bool same(const RelaySingleLinkDescriptor &a, const RelaySingleLinkDescriptor &b)
{
    return a.version == b.version && a.transfer_id == b.transfer_id
        && a.direct_url_token == b.direct_url_token && a.encryption == b.encryption
        && a.content_key == b.content_key && a.resume_profile == b.resume_profile
        && a.encryption_attempt_id == b.encryption_attempt_id;
}

TEST(RelayLinksTest, SealedDescriptorsMatchTheFixedVectors)
{
    const QJsonArray cases = vectors("descriptors");
    ASSERT_GE(cases.size(), 2);
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        const RelaySingleLinkDescriptor d = descriptor_from(c.value(QStringLiteral("descriptor")).toObject());
        const QString locator = str(c, "locator");
        const QByteArray key = hex(c, "link_key");
        EXPECT_EQ(detail::descriptor_key(key), hex(c, "descriptor_key"));
        EXPECT_EQ(detail::seal_descriptor_with_nonce(d, locator, key, hex(c, "nonce")).value_or(QString()),
            str(c, "sealed"));
        const auto opened = relay_single_link_decrypt_descriptor(str(c, "sealed"), locator, key, d.transfer_id);
        ASSERT_TRUE(opened.has_value());
        EXPECT_TRUE(same(*opened, d));
        // Sealed for this transfer, this locator and this key only.
        EXPECT_FALSE(relay_single_link_decrypt_descriptor(str(c, "sealed"), locator, key,
            QStringLiteral("00000000-0000-4000-8000-000000000000")));
        EXPECT_FALSE(relay_single_link_decrypt_descriptor(str(c, "sealed"),
            relay_base64url_encode(QByteArray(16, 'z')), key, d.transfer_id));
        QByteArray other_key = key;
        other_key[0] = char(other_key[0] ^ 1);
        EXPECT_FALSE(relay_single_link_decrypt_descriptor(str(c, "sealed"), locator, other_key, d.transfer_id));
        QByteArray tampered = relay_base64url_decode_strict(str(c, "sealed"));
        tampered[30] = char(tampered[30] ^ 0x20);
        EXPECT_FALSE(relay_single_link_decrypt_descriptor(relay_base64url_encode(tampered), locator, key, d.transfer_id));
        // Fresh seals differ (random nonce) and open the same.
        const auto fresh = relay_single_link_encrypt_descriptor(d, locator, key);
        ASSERT_TRUE(fresh.has_value());
        EXPECT_NE(*fresh, str(c, "sealed"));
        EXPECT_TRUE(relay_single_link_decrypt_descriptor(*fresh, locator, key, d.transfer_id).has_value());
    }
}

// Seals arbitrary plaintext the way a hostile sender holding the link could.
QString seal_json(const QByteArray &json, const QString &locator, const QByteArray &link_key, const QString &transfer_id)
{
    const QByteArray nonce(24, 'n');
    return relay_base64url_encode(nonce + crypto::xchacha20poly1305_seal(detail::descriptor_key(link_key), nonce,
        detail::descriptor_aad(locator, transfer_id), json));
}

TEST(RelayLinksTest, HostileDescriptorsAreRefused)
{
    const QString locator = relay_base64url_encode(QByteArray(16, 'l'));
    const QByteArray key(32, 'K');
    const QString id = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
    const QString ck = relay_base64url_encode(QByteArray(32, 'c'));
    const QByteArray good = QStringLiteral(
        R"({"content_key":"%1","direct_url_token":"t","encryption":"v2","encryption_attempt_id":"","resume_profile":"","transfer_id":"%2","version":1})")
                                .arg(ck, id).toUtf8();
    ASSERT_TRUE(relay_single_link_decrypt_descriptor(seal_json(good, locator, key, id), locator, key, id));
    const QByteArray bad[] = {
        QByteArray(good).replace("\"version\":1", "\"version\":\"1\""),
        QByteArray(good).replace("\"version\":1", "\"version\":2"),
        QByteArray(good).replace("\"version\":1", "\"version\":1,\"extra\":0"),
        QByteArray(good).replace("\"encryption\":\"v2\"", "\"encryption\":\"none\""),
        QByteArray(good).replace("\"direct_url_token\":\"t\"", "\"direct_url_token\":\" t\""),
        QByteArray(good).replace("\"resume_profile\":\"\"", "\"resume_profile\":\"fixed-v1\""),
        QByteArray(good).replace(ck.toUtf8(), ck.toUtf8() + "="),
        QByteArray(good).replace("\"t\"", "7"),
        QByteArray("[1,2,3]"),
        QByteArray("not json"),
        QByteArray(),
    };
    for (const QByteArray &json : bad) {
        SCOPED_TRACE(json.toStdString());
        EXPECT_FALSE(relay_single_link_decrypt_descriptor(seal_json(json, locator, key, id), locator, key, id));
    }
    // Sizes outside 41..16424 bytes are refused before any decryption.
    for (const int size : {0, 40, 16425}) {
        EXPECT_FALSE(relay_single_link_decrypt_descriptor(
            relay_base64url_encode(QByteArray(size, 'x')), locator, key, id)) << size;
    }
    EXPECT_FALSE(relay_single_link_decrypt_descriptor(QStringLiteral("@@@"), locator, key, id));
    EXPECT_FALSE(relay_single_link_decrypt_descriptor(seal_json(good, locator, key, id), locator, key, id.toUpper()));

    RelaySingleLinkDescriptor none;
    none.transfer_id = id;
    none.direct_url_token = QStringLiteral("t");
    none.encryption = QStringLiteral("none");
    none.encryption_attempt_id = QStringLiteral("a");
    EXPECT_FALSE(relay_single_link_encrypt_descriptor(none, locator, key));
    none.encryption_attempt_id.clear();
    EXPECT_TRUE(relay_single_link_encrypt_descriptor(none, locator, key));
    EXPECT_FALSE(relay_single_link_encrypt_descriptor(none, locator.left(21), key));
    EXPECT_FALSE(relay_single_link_encrypt_descriptor(none, locator, QByteArray(31, 'k')));
}

} // namespace relay_links_test

} // namespace vorlen::desktop::relay
