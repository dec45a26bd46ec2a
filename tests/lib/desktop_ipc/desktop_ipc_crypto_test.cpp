/*
 * Drives the encrypted IPC channel from both ends in one process and checks the exact error text
 * of each refusal. A client hello, a server hello and a finishing step turn one shared secret and
 * one endpoint name into two sessions, and records sealed by one session are opened by the other.
 * Each session counts what it sends and what it receives, so the order of the seal and open calls
 * matters within a test. The refusal tests change one thing at a time, then often use the same
 * object again to show that the failure left its state alone.
 */
#include "desktop_ipc/desktop_ipc_crypto.h"

#include "qt_gtest_print.h"

#include <gtest/gtest.h>

namespace desktop_ipc_crypto_test {

using namespace vorlen::desktop::ipc;

// Both hellos are bound to this name: a client hello carrying it with one extra character is
// refused as a context mismatch.
const QString kEndpoint = QStringLiteral("/run/user/1000/io.vorlen.desktop.agent.work");

// The length matters as much as the content: 32 bytes are accepted, while a 16-byte secret is
// refused as unavailable. Another fill character gives a valid but different secret, so the
// failure then comes from authentication and not from the size check.
QByteArray secret(char fill = 's')
{
    return QByteArray(32, fill);
}

// Handshake fields travel as URL-safe Base64 without padding, so a replacement value must be
// encoded the same way to get past decoding. A 24-byte nonce becomes 32 characters.
QString b64(const QByteArray &bytes)
{
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// A completed handshake: the client's and the server's sessions.
struct Channel
{
    IpcCryptoSession client;
    IpcCryptoSession server;
};

// A fatal assertion in here returns from this helper and not from the calling test, which then
// carries on with inactive sessions.
void handshake(Channel &channel)
{
    IpcCryptoClientHandshake state;
    QJsonObject client_hello, server_hello;
    QString error;
    ASSERT_TRUE(make_ipc_crypto_client_hello(kEndpoint, secret(), &state, &client_hello, &error))
        << error.toStdString();
    ASSERT_TRUE(make_ipc_crypto_server_hello(client_hello, kEndpoint, secret(), &channel.server,
                                             &server_hello, &error))
        << error.toStdString();
    ASSERT_TRUE(finish_ipc_crypto_client_handshake(state, server_hello, kEndpoint, secret(),
                                                   &channel.client, &error))
        << error.toStdString();
}

// The caller owns the state because finishing the handshake later needs the one that belongs to
// this hello. The checks are non-fatal since gtest's fatal ones can't be used in a function that
// returns a value.
QJsonObject fresh_client_hello(IpcCryptoClientHandshake &state, const QByteArray &key = secret())
{
    QJsonObject hello;
    QString error;
    EXPECT_TRUE(make_ipc_crypto_client_hello(kEndpoint, key, &state, &hello, &error));
    return hello;
}

// Besides returning the message, this checks that a refused hello leaves nothing half done: the
// session stays inactive and no reply is filled in.
QString server_hello_error(const QJsonObject &client_hello)
{
    IpcCryptoSession session;
    QJsonObject server_hello;
    QString error;
    EXPECT_FALSE(make_ipc_crypto_server_hello(client_hello, kEndpoint, secret(), &session,
                                              &server_hello, &error));
    EXPECT_FALSE(session.active());
    EXPECT_TRUE(server_hello.isEmpty());
    return error;
}

TEST(DesktopIpcCrypto, HandshakeSealsBothDirectionsInOrder)
{
    Channel channel;
    handshake(channel);
    ASSERT_TRUE(channel.client.active());
    ASSERT_TRUE(channel.server.active());

    QString error;
    const QByteArray first = channel.client.encrypt_object({{"n", 1}}, &error);
    // Both records are sealed before either is opened, so that the later one can be delivered
    // first.
    const QByteArray second = channel.client.encrypt_object({{"n", 2}}, &error);
    // The fixed header is four magic bytes, then version, kind, direction and a reserved zero. The
    // explicit length of 8 is needed because the literal itself ends in a zero byte.
    EXPECT_EQ(first.mid(0, 8), QByteArray("VFIC\x01\x01\x01\x00", 8));
    // Bytes 8 to 15 hold the sequence number, and counting starts at 0.
    EXPECT_EQ(first.mid(8, 8), QByteArray(8, '\0'));

    QJsonObject opened;
    // This record carries sequence 1 while the server still expects 0. The refusal must not move
    // the counter, or neither of the two calls that follow would succeed.
    EXPECT_FALSE(channel.server.decrypt_object(second, &opened, &error));
    EXPECT_EQ(error, QStringLiteral("IPC encrypted frame sequence is invalid."));
    ASSERT_TRUE(channel.server.decrypt_object(first, &opened, &error));
    EXPECT_EQ(opened, (QJsonObject{{"n", 1}}));
    ASSERT_TRUE(channel.server.decrypt_object(second, &opened, &error));
    // By now the server expects sequence 2, so a record numbered 0 is turned away.
    EXPECT_FALSE(channel.server.decrypt_object(first, &opened, &error)) << "replay";
    EXPECT_EQ(error, QStringLiteral("IPC encrypted frame sequence is invalid."));

    const QByteArray reply = channel.server.encrypt_object({{"r", true}}, &error);
    // Direction is 2 from server to client and 1 the other way. The client's own first record has
    // the sequence number the client expects next, so direction is what gets it refused when it is
    // sent back.
    EXPECT_EQ(reply.at(6), 2);
    EXPECT_FALSE(channel.client.decrypt_object(first, &opened, &error));
    EXPECT_EQ(error, QStringLiteral("IPC encrypted frame direction is invalid."));
    ASSERT_TRUE(channel.client.decrypt_object(reply, &opened, &error));
    EXPECT_EQ(opened, (QJsonObject{{"r", true}}));
}

TEST(DesktopIpcCrypto, DamagedRecordsAreRefusedWithoutAdvancing)
{
    Channel channel;
    handshake(channel);
    QString error;
    const QByteArray record = channel.client.encrypt_object({}, &error);
    // 16 bytes of header, 2 bytes for the sealed {} and a 16-byte tag. An empty body would still
    // need 32 bytes, which is why 31 is reported as too small.
    EXPECT_EQ(record.size(), 34);

    // Works on a copy, so the damage never adds up from case to case.
    const auto flipped = [&](int index, char mask) {
        QByteArray copy = record;
        copy[index] = char(copy[index] ^ mask);
        return copy;
    };
    // The masks are chosen to reach one particular check. Direction 1 xor 3 gives 2, a valid value
    // but the wrong way round, so it fails as a direction and not as a bad header. Flipping byte
    // 15 makes the sequence non-zero. Offsets 16 and 33 are the first ciphertext byte and the last
    // tag byte, which only authentication can catch.
    const struct
    {
        const char *name;
        QByteArray bytes;
        const char *error;
    } cases[] = {
        {"31 bytes", record.left(31), "IPC encrypted frame is too small."},
        {"magic", flipped(0, 1), "IPC encrypted frame header is invalid."},
        {"version", flipped(4, 2), "IPC encrypted frame header is invalid."},
        {"kind", flipped(5, 2), "IPC encrypted frame header is invalid."},
        {"reserved", flipped(7, 1), "IPC encrypted frame header is invalid."},
        {"direction", flipped(6, 3), "IPC encrypted frame direction is invalid."},
        {"sequence", flipped(15, 1), "IPC encrypted frame sequence is invalid."},
        {"ciphertext", flipped(16, 1), "IPC encrypted frame authentication failed."},
        {"tag", flipped(33, 0x80), "IPC encrypted frame authentication failed."},
    };
    for (const auto &c : cases) {
        QJsonObject object;
        EXPECT_FALSE(channel.server.decrypt_object(c.bytes, &object, &error)) << c.name;
        EXPECT_EQ(error, QString::fromLatin1(c.error)) << c.name;
        EXPECT_EQ(channel.server.receive_sequence(), 0u) << c.name;
    }
    // The undamaged record still opens after nine refusals, which needs a receive counter that is
    // still at 0.
    QJsonObject object;
    EXPECT_TRUE(channel.server.decrypt_object(record, &object, &error));
}

TEST(DesktopIpcCrypto, OutboundCloneKeepsItsOwnCounter)
{
    Channel channel;
    handshake(channel);
    QString error;
    // The clone seals with the same keys and direction, since the server opens its record as if
    // the client had sent it. The counters are separate afterwards: a record sealed by the
    // original now would again be number 0, which the server has already taken.
    std::shared_ptr<IpcCryptoSession> outbound = channel.client.clone_for_outbound_sender();
    const QByteArray ok = outbound->encrypt_object({{"a", 1}}, &error);
    QJsonObject object;
    EXPECT_TRUE(channel.server.decrypt_object(ok, &object, &error));
    EXPECT_EQ(outbound->send_sequence(), 1u);
    EXPECT_EQ(channel.client.send_sequence(), 0u) << "the clone keeps its own counter";
}

TEST(DesktopIpcCrypto, OversizedPlaintextIsRefusedBeforeSealing)
{
    Channel channel;
    handshake(channel);
    QString error;
    // {"a":"..."} is 8 bytes of JSON around the text: 16777209 characters make 16777217.
    const QJsonObject big{{"a", QString(16777209, QLatin1Char('x'))}};
    // An empty array is how sealing reports failure. The refused object is one byte over 16 MiB
    // and uses up no sequence number.
    EXPECT_TRUE(channel.client.encrypt_object(big, &error).isEmpty());
    EXPECT_EQ(error, QStringLiteral("IPC JSON payload is too large."));
    EXPECT_EQ(channel.client.send_sequence(), 0u);
}

TEST(DesktopIpcCrypto, ResetWipesAndDeactivates)
{
    Channel channel;
    handshake(channel);
    channel.client.reset();
    EXPECT_FALSE(channel.client.active());
    QString error;
    EXPECT_TRUE(channel.client.encrypt_object({}, &error).isEmpty());
    EXPECT_EQ(error, QStringLiteral("IPC encrypted session is not active."));
    QJsonObject object;
    // Forty bytes would pass the size check and then fail on the header, so this error shows that
    // the session state is looked at before the header.
    EXPECT_FALSE(channel.client.decrypt_object(QByteArray(40, 'x'), &object, &error));
    EXPECT_EQ(error, QStringLiteral("IPC encrypted session is not active."));
}

TEST(DesktopIpcCrypto, BadClientHellosGetTheirErrors)
{
    IpcCryptoClientHandshake state;
    const QJsonObject good = fresh_client_hello(state);
    // The mac is left as it was, so each changed hello is also wrongly authenticated. Getting a
    // specific error therefore shows that the field checks run before the mac is verified.
    const auto with = [&](const char *key, const QJsonValue &value) {
        QJsonObject hello = good;
        hello.insert(QLatin1String(key), value);
        return hello;
    };
    QJsonObject no_mac = good;
    no_mac.remove("mac");
    IpcCryptoClientHandshake other_state;
    // A 23-byte nonce fails on size, while one of 24 bytes passes that check and gets as far as
    // authentication. An empty string counts as a missing field. The hello made with another
    // secret is well formed, so its mac is its one defect.
    const struct
    {
        QJsonObject hello;
        const char *error;
    } cases[] = {
        {with("version", 2), "IPC crypto protocol version is unsupported."},
        {with("suite", "x25519-other"), "IPC crypto suite is unsupported."},
        {with("endpoint", kEndpoint + "x"), "IPC crypto endpoint context mismatch."},
        {with("type", k_server_hello_type), "IPC crypto handshake type is invalid."},
        {with("client_nonce", b64(QByteArray(23, 'n'))),
         "IPC crypto handshake field has invalid size: client_nonce"},
        {no_mac, "IPC crypto handshake field is missing: mac"},
        {with("client_public_key", ""),
         "IPC crypto handshake field is missing: client_public_key"},
        {fresh_client_hello(other_state, secret('o')),
         "IPC crypto client handshake authentication failed."},
        {with("client_nonce", b64(QByteArray(24, 'n'))),
         "IPC crypto client handshake authentication failed."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(server_hello_error(c.hello), QString::fromLatin1(c.error));
}

TEST(DesktopIpcCrypto, BadServerHellosGetTheirErrors)
{
    IpcCryptoClientHandshake state;
    const QJsonObject client_hello = fresh_client_hello(state);
    IpcCryptoSession server;
    QJsonObject server_hello;
    QString error;
    ASSERT_TRUE(make_ipc_crypto_server_hello(client_hello, kEndpoint, secret(), &server,
                                             &server_hello, &error));
    // Uses the same client state for every attempt but a new session, so that an earlier result
    // can't hide a failure.
    const auto finish_error = [&](const QJsonObject &hello) {
        IpcCryptoSession session;
        QString message;
        EXPECT_FALSE(finish_ipc_crypto_client_handshake(state, hello, kEndpoint, secret(),
                                                        &session, &message));
        EXPECT_FALSE(session.active());
        return message;
    };
    // The client knows the nonce it sent, so a different echo is found by comparison, before any
    // authentication.
    QJsonObject other_nonce = server_hello;
    other_nonce.insert("client_nonce", b64(QByteArray(24, 'z')));
    EXPECT_EQ(finish_error(other_nonce),
              QStringLiteral("IPC crypto server handshake did not match the client transcript."));
    // The client has no earlier copy of the server's nonce, so a change to it can be noticed
    // through the mac alone.
    QJsonObject other_server_nonce = server_hello;
    other_server_nonce.insert("server_nonce", b64(QByteArray(24, 'z')));
    EXPECT_EQ(finish_error(other_server_nonce),
              QStringLiteral("IPC crypto server handshake authentication failed."));
    QJsonObject wrong_type = server_hello;
    wrong_type.insert("type", k_client_hello_type);
    EXPECT_EQ(finish_error(wrong_type), QStringLiteral("IPC crypto handshake type is invalid."));

    IpcCryptoSession session;
    // This state never went through making a hello, so there is no handshake for it to finish.
    IpcCryptoClientHandshake empty;
    EXPECT_FALSE(finish_ipc_crypto_client_handshake(empty, server_hello, kEndpoint, secret(),
                                                    &session, &error));
    EXPECT_EQ(error, QStringLiteral("IPC crypto client handshake state is invalid."));
    QJsonObject scratch;
    // An endpoint of blanks alone counts as empty.
    EXPECT_FALSE(make_ipc_crypto_client_hello(QStringLiteral("  "), secret(), &empty, &scratch,
                                              &error));
    EXPECT_EQ(error, QStringLiteral("IPC crypto endpoint context is empty."));
    EXPECT_FALSE(make_ipc_crypto_client_hello(kEndpoint, QByteArray(16, 'k'), &empty, &scratch,
                                              &error));
    EXPECT_EQ(error, QStringLiteral("IPC crypto secret is unavailable."));
    // The state survives the failed attempts above and can still complete with the genuine reply.
    ASSERT_TRUE(finish_ipc_crypto_client_handshake(state, server_hello, kEndpoint, secret(),
                                                   &session, &error));
}

// The type strings are written out and not taken from the constants, so a changed wire value fails
// here.
TEST(DesktopIpcCrypto, HelloTypesAreRecognised)
{
    EXPECT_TRUE(object_is_ipc_crypto_client_hello({{"type", "ipc_crypto.client_hello"}}));
    EXPECT_FALSE(object_is_ipc_crypto_client_hello({{"type", "ipc_crypto.server_hello"}}));
    EXPECT_TRUE(object_is_ipc_crypto_server_hello({{"type", "ipc_crypto.server_hello"}}));
}

} // namespace desktop_ipc_crypto_test
