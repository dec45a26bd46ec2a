// Fixed inputs against the vectors written by make_golden_vectors.py from the wire format
// alone: a change here breaks every peer already deployed.

#include "desktop_ipc/desktop_ipc_auth.h"
#include "desktop_ipc/desktop_ipc_crypto.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/desktop_ipc_peer_enrollment.h"

#include "qt_gtest_print.h"

#include <QFile>
#include <QJsonDocument>

#include <gtest/gtest.h>
#include <sodium.h>

using namespace vorlen::desktop::ipc;

namespace {

// The directory macro must be a string literal, since it is joined to the path at compile time.
// The open check is non-fatal: without the file this returns an empty object and the comparisons
// that follow run on empty values.
QJsonObject vectors()
{
    QFile file(QStringLiteral(VF_TEST_SOURCE_DIR "/lib/desktop_ipc/data/golden_vectors.json"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Binary values are stored as URL-safe Base64. A missing key gives an empty array and no error.
QByteArray bytes(const QJsonValue &value)
{
    return QByteArray::fromBase64(value.toString().toLatin1(), QByteArray::Base64UrlEncoding);
}

QString text(const QJsonValue &value)
{
    return value.toString();
}

} // namespace

TEST(DesktopIpcGolden, CanonicalSignatures)
{
    const QJsonObject all = vectors();
    const QByteArray secret = bytes(all["secret"]);
    const QJsonObject signatures = all["signatures"].toObject();
    // Read as a 64-bit integer, because a time in milliseconds doesn't fit in 32 bits.
    const std::int64_t timestamp = signatures["timestamp_ms"].toInteger();
    const QByteArray nonce = bytes(signatures["nonce"]);
    // Each kind pairs the function that picks the signed content with the verifier that must agree
    // with it. A new message kind needs a row here and a vector under the same name.
    const struct
    {
        const char *kind;
        IpcCanonicalPayload canonical;
        decltype(&verify_ipc_request_auth) verify;
    } kinds[] = {
        {"request", canonical_request_auth_payload, verify_ipc_request_auth},
        {"response", canonical_response_auth_payload, verify_ipc_response_auth},
        {"event", canonical_event_auth_payload, verify_ipc_event_auth},
    };
    for (const auto &kind : kinds) {
        const QJsonObject vector = signatures[QLatin1String(kind.kind)].toObject();
        // With the time and nonce passed in, the signature depends on the inputs alone and can be
        // compared as text.
        const QJsonObject signed_object = sign_ipc_object_at(
            vector["envelope"].toObject(), secret, kind.canonical, timestamp, nonce);
        const QJsonObject auth = signed_object["auth"].toObject();
        EXPECT_EQ(auth["signature"].toString(), vector["signature"].toString()) << kind.kind;
        EXPECT_EQ(auth["nonce"].toString(), signatures["nonce"].toString());
        EXPECT_EQ(auth["scheme"].toString(), QStringLiteral("hmac-sha256-v1"));
        // All three kinds are signed with the same nonce, so each gets its own cache and none can
        // be taken for a replay of another.
        IpcReplayCache cache(4);
        // The clock returns the signing time, which keeps the message inside the window whatever
        // the real date is.
        EXPECT_TRUE(kind.verify(signed_object, secret, cache, kIpcAuthWindowMs,
                                [&] { return timestamp; })
                        .ok)
            << kind.kind;
    }
}

TEST(DesktopIpcGolden, EndpointAndEnrollmentNames)
{
    const QJsonObject endpoints = vectors()["endpoints"].toObject();
    const QByteArray old_dir = qgetenv("XDG_RUNTIME_DIR");
    // The expected paths contain the directory stored with the vectors, so it has to be set before
    // any name is worked out.
    qputenv("XDG_RUNTIME_DIR", endpoints["runtime_dir"].toString().toUtf8());
    const QJsonObject profiles = endpoints["profiles"].toObject();
    // The profiles come from the data, so a new one is covered without a change here.
    for (auto it = profiles.begin(); it != profiles.end(); ++it)
        EXPECT_EQ(endpoint_name_for_profile(it.key()), it.value().toString());
    const QString work = profiles["work"].toString();
    // The directory contains the effective user id, which differs between machines. The vectors
    // therefore hold just the socket name, and the rest is put together here.
    EXPECT_EQ(peer_enrollment::auxiliary(work),
              QStringLiteral("/tmp/vf-peer-%1/%2")
                  .arg(::geteuid())
                  .arg(endpoints["enrollment_socket_name"].toString()));
    qputenv("XDG_RUNTIME_DIR", old_dir);
}

// The key is derived from the secret together with the full endpoint name of the profile, so both
// must match the vector for the result to match.
TEST(DesktopIpcGolden, EnrollmentKey)
{
    const QJsonObject all = vectors();
    EXPECT_EQ(peer_enrollment::key(bytes(all["secret"]),
                                   all["endpoints"]["profiles"]["work"].toString()),
              bytes(all["enrollment_key"]));
}

TEST(DesktopIpcGolden, HandshakeWithFixedSeedsAndNonces)
{
    const QJsonObject all = vectors();
    const QByteArray secret = bytes(all["secret"]);
    const QJsonObject h = all["handshake"].toObject();
    const QString endpoint = text(h["endpoint"]);
    // These seeds and nonces take the place of random values, which is what makes the hellos and
    // everything after them repeatable.
    const IpcHandshakeEntropy client_entropy{bytes(h["client_seed"]), bytes(h["client_nonce"])};
    const IpcHandshakeEntropy server_entropy{bytes(h["server_seed"]), bytes(h["server_nonce"])};

    IpcCryptoClientHandshake state;
    QJsonObject client_hello, server_hello;
    QString error;
    // The optional last argument carries the fixed entropy; the ordinary handshake tests leave it
    // out.
    ASSERT_TRUE(make_ipc_crypto_client_hello(endpoint, secret, &state, &client_hello, &error,
                                             &client_entropy));
    EXPECT_EQ(client_hello["client_public_key"].toString(), text(h["client_public_key"]));
    EXPECT_EQ(client_hello["client_nonce"].toString(), text(h["client_nonce"]));
    EXPECT_EQ(client_hello["mac"].toString(), text(h["client_mac"]));

    IpcCryptoSession server;
    ASSERT_TRUE(make_ipc_crypto_server_hello(client_hello, endpoint, secret, &server,
                                             &server_hello, &error, &server_entropy));
    EXPECT_EQ(server_hello["server_public_key"].toString(), text(h["server_public_key"]));
    EXPECT_EQ(server_hello["server_nonce"].toString(), text(h["server_nonce"]));
    EXPECT_EQ(server_hello["mac"].toString(), text(h["server_mac"]));
    // A field added to the reply or dropped from it fails here even when all the compared values
    // are right.
    EXPECT_EQ(server_hello.size(), 9);

    // Both keys and both prefixes, from the client's X25519 session keys.
    ASSERT_GE(sodium_init(), 0);
    // In crypto_kx the public key, secret key, seed and session keys are all 32 bytes long.
    unsigned char pk[32], sk[32], rx[32], tx[32];
    const QByteArray client_seed = bytes(h["client_seed"]);
    const QByteArray server_public_key = bytes(h["server_public_key"]);
    ASSERT_EQ(crypto_kx_seed_keypair(pk, sk, reinterpret_cast<const unsigned char *>(
                                                 client_seed.constData())),
              0);
    // Names are from the client's side: tx protects what it sends and rx what it receives. The
    // server would get the same two keys with the roles swapped.
    ASSERT_EQ(crypto_kx_client_session_keys(
                  rx, tx, pk, sk,
                  reinterpret_cast<const unsigned char *>(server_public_key.constData())),
              0);
    QByteArray c2s_key, s2c_key, c2s_prefix, s2c_prefix;
    // The client's tx goes in before its rx, matching the client-to-server results that come
    // before the server-to-client ones. Swapping them would exchange the two directions.
    ASSERT_TRUE(derive_session_material(
        secret, endpoint, bytes(h["client_public_key"]), server_public_key,
        bytes(h["client_nonce"]), bytes(h["server_nonce"]), bytes(h["client_mac"]),
        bytes(h["server_mac"]), QByteArray(reinterpret_cast<const char *>(tx), 32),
        QByteArray(reinterpret_cast<const char *>(rx), 32), &c2s_key, &s2c_key, &c2s_prefix,
        &s2c_prefix, &error));
    EXPECT_EQ(c2s_key, bytes(h["client_to_server_key"]));
    EXPECT_EQ(s2c_key, bytes(h["server_to_client_key"]));
    EXPECT_EQ(c2s_prefix, bytes(h["client_to_server_nonce_prefix"]));
    EXPECT_EQ(s2c_prefix, bytes(h["server_to_client_nonce_prefix"]));

    // This session takes its keys straight from the vectors. If its record is wrong, the record
    // format has changed; if only the client's record below is wrong, the key agreement has.
    IpcCryptoSession reference;
    const QJsonObject first_object = h["first_record_object"].toObject();
    reference.set_keys(IpcCryptoSession::Role::Client, bytes(h["client_to_server_key"]),
                       bytes(h["server_to_client_key"]),
                       bytes(h["client_to_server_nonce_prefix"]),
                       bytes(h["server_to_client_nonce_prefix"]));
    EXPECT_EQ(reference.encrypt_object(first_object, &error), bytes(h["first_client_record"]));

    IpcCryptoSession client;
    // The same state and server hello now go through the public path, which must arrive at the
    // very bytes the reference session produced.
    ASSERT_TRUE(finish_ipc_crypto_client_handshake(state, server_hello, endpoint, secret,
                                                   &client, &error));
    EXPECT_EQ(client.encrypt_object(first_object, &error), bytes(h["first_client_record"]));
    // The same object gives different bytes here, since the server seals with its own key, prefix
    // and direction.
    EXPECT_EQ(server.encrypt_object(first_object, &error), bytes(h["first_server_record"]));
    QJsonObject opened;
    // The server has already sent a record but received none, so it still expects sequence 0:
    // sending and receiving are counted apart.
    EXPECT_TRUE(server.decrypt_object(bytes(h["first_client_record"]), &opened, &error));
    EXPECT_EQ(opened, first_object);
}
