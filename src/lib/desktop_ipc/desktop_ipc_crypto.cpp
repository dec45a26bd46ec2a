/*
 * Sets up an encrypted channel between an IPC client and server that share a secret, then seals
 * and opens JSON objects on it. The client hello carries a new public key, a nonce and a MAC; the
 * server checks it, answers with its own and installs its session, and the client checks the
 * answer and installs the matching one. Both ends hash the same transcript, both MACs and the
 * key-exchange results into a key and a nonce prefix per direction. Records are then numbered from
 * 0 in each direction and accepted only in that order. A failure yields false or an empty
 * QByteArray, with a message if the caller passed an error pointer.
 */
#include "desktop_ipc/desktop_ipc_crypto.h"

#include "client_side_crypto/crypto_labels.h"
#include "desktop_client/secure_store/ipc_auth_secret_codec.h"
#include "desktop_ipc/desktop_ipc_framing.h"
#include "desktop_ipc/ipc_base64url.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QtEndian>

#include <sodium.h>

#include <cstring>
#include <mutex>

namespace vorlen::desktop::ipc {

namespace labels = vorlen::crypto::labels;
using detail::base64url;

// The buffers below are sized by these constants and handed to libsodium as raw pointers, so a
// mismatch would make it read or write past their ends; the build stops instead.
static_assert(kIpcKxPublicKeyBytes == crypto_kx_PUBLICKEYBYTES);
static_assert(kIpcKxSecretKeyBytes == crypto_kx_SECRETKEYBYTES);
static_assert(kIpcKxSeedBytes == crypto_kx_SEEDBYTES);
static_assert(kIpcSessionKeyBytes == crypto_kx_SESSIONKEYBYTES);
// A derived session key is used directly as the AEAD key, so one constant has to fit both uses.
static_assert(kIpcSessionKeyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
// The 24-byte XChaCha20 nonce is a 16-byte per-direction prefix followed by the 8-byte record
// sequence, as record_nonce builds it.
static_assert(kIpcNoncePrefixBytes + 8 == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kIpcSealedTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);
// The suite name is hashed into every handshake payload and compared in both hellos, so a change
// to it breaks agreement with peers that use the old text.
static_assert(labels::label_length(k_suite) == 40);

namespace {

// Runs sodium_init once per process, with concurrent first callers waiting for the result. A
// failure is remembered too: later calls return false without trying again.
bool sodium_ready()
{
    static std::once_flag once;
    static bool ready = false;
    // sodium_init returns 0 on the first success, 1 if the library was already initialised and -1
    // on failure, so both 0 and 1 count as ready.
    std::call_once(once, [] { ready = sodium_init() >= 0; });
    return ready;
}

// Always returns false, so a caller can report and leave in one statement. Functions that return
// bytes use it with the comma operator and give back an empty QByteArray.
bool fail(QString *error, const QString &message)
{
    if (error)
        *error = message;
    return false;
}

bool fail(QString *error, const char *message)
{
    return fail(error, QString::fromLatin1(message));
}

// Zeroes the bytes before releasing them; sodium_memzero is used because a plain memset before a
// release may be optimised away. data() detaches a shared buffer first, so another QByteArray
// sharing the block keeps its contents. Secrets must therefore be held in unshared buffers, which
// own_copy provides.
void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        sodium_memzero(bytes.data(), static_cast<size_t>(bytes.size()));
    bytes.clear();
}

// A private copy, so wiping it never touches a buffer shared with the caller.
QByteArray own_copy(const QByteArray &bytes)
{
    return QByteArray(bytes.constData(), bytes.size());
}

// Writes a 4-byte big-endian length and then the data, so "ab" becomes 00 00 00 02 61 62. Without
// the length, the fields "ab","c" and "a","bc" would run together into the same bytes and hash
// alike.
void append_field(QByteArray &out, const char *data, qsizetype size)
{
    char length[4];
    qToBigEndian(static_cast<quint32>(size), length);
    out.append(length, 4);
    out.append(data, size);
}

void append_field(QByteArray &out, const QByteArray &bytes)
{
    append_field(out, bytes.constData(), bytes.size());
}

void append_field(QByteArray &out, std::string_view text)
{
    append_field(out, text.data(), static_cast<qsizetype>(text.size()));
}

// The buffer starts uninitialised because randombytes_buf overwrites all of it.
QByteArray random_bytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    randombytes_buf(bytes.data(), static_cast<size_t>(size));
    return bytes;
}

// Compares in time that does not depend on where the bytes differ. The size test has to come
// first, since sodium_memcmp reads a.size() bytes from both buffers.
bool equal_secret_bytes(const QByteArray &a, const QByteArray &b)
{
    return a.size() == b.size()
           && sodium_memcmp(a.constData(), b.constData(), static_cast<size_t>(a.size())) == 0;
}

// Fills 16 bytes: the 4-byte magic, two bytes fixed at 1, the direction, a zero byte and the
// sequence in big-endian order. Sequence 258 ends in 01 02. decrypt_object checks the same layout,
// so the two must change together.
void write_sealed_header(char *header, std::uint8_t direction, std::uint64_t sequence)
{
    std::memcpy(header, k_frame_magic, 4);
    header[4] = 1;
    header[5] = 1;
    header[6] = static_cast<char>(direction);
    header[7] = 0;
    qToBigEndian(static_cast<quint64>(sequence), header + 8);
}

// The nonce is never sent whole: the receiver rebuilds it from its own prefix and the sequence.
// With one prefix and key per direction, the nonce is unique as long as no sequence is used twice.
QByteArray record_nonce(const QByteArray &prefix, std::uint64_t sequence)
{
    // The implicitly shared copy detaches on the first append, so the session's prefix stays as it
    // was.
    QByteArray nonce = prefix;
    char counter[8];
    qToBigEndian(static_cast<quint64>(sequence), counter);
    nonce.append(counter, 8);
    return nonce;
}

} // namespace

IpcCryptoSession::~IpcCryptoSession()
{
    reset();
}

// Maps the two directions onto send and receive by role: what the client sends with is what the
// server receives with. Both counters restart at 0, so keys already used must not be installed
// again, or nonces would repeat.
void IpcCryptoSession::set_keys(Role role, const QByteArray &client_to_server_key,
                                const QByteArray &server_to_client_key,
                                const QByteArray &client_to_server_nonce_prefix,
                                const QByteArray &server_to_client_nonce_prefix)
{
    // Wipes the previous keys first. The arguments must not be this session's own fields, because
    // they would be emptied before being copied.
    reset();
    const bool client = role == Role::Client;
    // The copies let the caller wipe its own key buffers afterwards without affecting the session.
    send_key_ = own_copy(client ? client_to_server_key : server_to_client_key);
    receive_key_ = own_copy(client ? server_to_client_key : client_to_server_key);
    send_nonce_prefix_ =
        own_copy(client ? client_to_server_nonce_prefix : server_to_client_nonce_prefix);
    receive_nonce_prefix_ =
        own_copy(client ? server_to_client_nonce_prefix : client_to_server_nonce_prefix);
    send_direction_ = client ? kIpcDirectionClientToServer : kIpcDirectionServerToClient;
    receive_direction_ = client ? kIpcDirectionServerToClient : kIpcDirectionClientToServer;
    // A key or prefix of the wrong size leaves the session inactive rather than reporting an error
    // here; install_session tests active() for that reason.
    active_ = send_key_.size() == kIpcSessionKeyBytes && receive_key_.size() == kIpcSessionKeyBytes
              && send_nonce_prefix_.size() == kIpcNoncePrefixBytes
              && receive_nonce_prefix_.size() == kIpcNoncePrefixBytes;
}

bool IpcCryptoSession::active() const
{
    return active_;
}

// Returns the session to its unkeyed state, after which encryption and decryption are refused
// until set_keys succeeds.
void IpcCryptoSession::reset()
{
    wipe(send_key_);
    wipe(receive_key_);
    wipe(send_nonce_prefix_);
    wipe(receive_nonce_prefix_);
    send_sequence_ = 0;
    receive_sequence_ = 0;
    send_direction_ = 0;
    receive_direction_ = 0;
    active_ = false;
}

// Copies the keys, counters and active state into a session that shares no buffers with this one.
// The counters advance separately from then on, so only one of the two may go on sending: if both
// did, they would seal different records under the same key and nonce.
std::shared_ptr<IpcCryptoSession> IpcCryptoSession::clone_for_outbound_sender() const
{
    auto copy = std::make_shared<IpcCryptoSession>();
    copy->send_key_ = own_copy(send_key_);
    copy->receive_key_ = own_copy(receive_key_);
    copy->send_nonce_prefix_ = own_copy(send_nonce_prefix_);
    copy->receive_nonce_prefix_ = own_copy(receive_nonce_prefix_);
    copy->send_sequence_ = send_sequence_;
    copy->receive_sequence_ = receive_sequence_;
    copy->send_direction_ = send_direction_;
    copy->receive_direction_ = receive_direction_;
    copy->active_ = active_;
    return copy;
}

QByteArray IpcCryptoSession::encrypt_object(const QJsonObject &object, QString *error)
{
    return encrypt_json(compact_json(object), error);
}

// Seals text that is already JSON. Whether it is valid is not checked here, but decrypt_object on
// the other end accepts nothing except an object.
QByteArray IpcCryptoSession::encrypt_json(const QByteArray &json, QString *error)
{
    if (!active_)
        return fail(error, "IPC encrypted session is not active."), QByteArray();
    if (!sodium_ready())
        return fail(error, "sodium_init failed"), QByteArray();
    // The limit applies to the plain JSON, before the header and tag are added; decrypt_object
    // applies the same limit after opening.
    if (json.size() > static_cast<qsizetype>(kMaxJsonFramePayload))
        return fail(error, "IPC JSON payload is too large."), QByteArray();
    // The ciphertext is as long as the JSON, so a record is the header, the JSON length and a
    // 16-byte tag: 100 bytes of JSON give the header plus 116 bytes.
    QByteArray record(kIpcSealedHeaderBytes + json.size() + kIpcSealedTagBytes,
                      Qt::Uninitialized);
    auto *out = reinterpret_cast<unsigned char *>(record.data());
    // The header must be complete before the encryption call, which reads it as additional data.
    // It travels unencrypted, but changing a bit of it makes authentication fail at the receiver.
    write_sealed_header(record.data(), send_direction_, send_sequence_);
    const QByteArray nonce = record_nonce(send_nonce_prefix_, send_sequence_);
    unsigned long long sealed_length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(
            out + kIpcSealedHeaderBytes, &sealed_length,
            reinterpret_cast<const unsigned char *>(json.constData()),
            static_cast<unsigned long long>(json.size()), out, kIpcSealedHeaderBytes, nullptr,
            reinterpret_cast<const unsigned char *>(nonce.constData()),
            reinterpret_cast<const unsigned char *>(send_key_.constData()))
            != 0
        || sealed_length != static_cast<unsigned long long>(json.size() + kIpcSealedTagBytes))
        return fail(error, "IPC encrypted frame encryption failed."), QByteArray();
    // Advances only after success, so a failed call leaves no gap in the sequence the receiver
    // expects.
    ++send_sequence_;
    return record;
}

// Opens one record after checking its header against this session's state. A refused record
// changes neither the counter nor *object. A null object is allowed: the record is still checked
// and counted.
bool IpcCryptoSession::decrypt_object(const QByteArray &record, QJsonObject *object,
                                      QString *error)
{
    if (!active_)
        return fail(error, "IPC encrypted session is not active.");
    if (!sodium_ready())
        return fail(error, "sodium_init failed");
    // This bound keeps the header reads inside the buffer and the plaintext size below from going
    // negative.
    if (record.size() < kIpcSealedHeaderBytes + kIpcSealedTagBytes)
        return fail(error, "IPC encrypted frame is too small.");
    const char *header = record.constData();
    if (std::memcmp(header, k_frame_magic, 4) != 0 || header[4] != 1 || header[5] != 1
        || header[7] != 0)
        return fail(error, "IPC encrypted frame header is invalid.");
    // Refuses a record of the wrong direction, such as one of this end's own records sent back to
    // it.
    if (static_cast<std::uint8_t>(header[6]) != receive_direction_)
        return fail(error, "IPC encrypted frame direction is invalid.");
    const std::uint64_t sequence = qFromBigEndian<quint64>(header + 8);
    // Exactly the next number is required. With 5 expected, a repeated 4 and an early 6 are both
    // refused, so the transport must deliver records complete and in order.
    if (sequence != receive_sequence_)
        return fail(error, "IPC encrypted frame sequence is invalid.");
    const QByteArray nonce = record_nonce(receive_nonce_prefix_, sequence);
    QByteArray plaintext(record.size() - kIpcSealedHeaderBytes - kIpcSealedTagBytes,
                         Qt::Uninitialized);
    unsigned long long plaintext_length = 0;
    const auto *in = reinterpret_cast<const unsigned char *>(record.constData());
    // Decryption writes plaintext only if the tag matches both the ciphertext and the header, so
    // nothing below handles unauthenticated data.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char *>(plaintext.data()), &plaintext_length, nullptr,
            in + kIpcSealedHeaderBytes,
            static_cast<unsigned long long>(record.size() - kIpcSealedHeaderBytes), in,
            kIpcSealedHeaderBytes, reinterpret_cast<const unsigned char *>(nonce.constData()),
            reinterpret_cast<const unsigned char *>(receive_key_.constData()))
        != 0)
        return fail(error, "IPC encrypted frame authentication failed.");
    if (plaintext_length > kMaxJsonFramePayload)
        return fail(error, "IPC encrypted frame JSON payload is too large.");
    QJsonParseError parse_error;
    const QJsonDocument document = QJsonDocument::fromJson(plaintext, &parse_error);
    // An empty plaintext passes the size check above but ends here, as do arrays and other JSON
    // that is not an object.
    if (parse_error.error != QJsonParseError::NoError || !document.isObject())
        return fail(error, "IPC encrypted frame payload is not a JSON object.");
    if (object)
        *object = document.object();
    // Reached only when the record has been accepted in full; after any earlier return the same
    // sequence is still expected.
    ++receive_sequence_;
    return true;
}

IpcCryptoClientHandshake::~IpcCryptoClientHandshake()
{
    clear();
}

// Also called before each new client hello, so no key or MAC from an earlier attempt can mix with
// the next.
void IpcCryptoClientHandshake::clear()
{
    wipe(client_public_key);
    wipe(client_secret_key);
    wipe(client_nonce);
    wipe(client_mac);
}

// BLAKE2b keyed with the given key, used both for the handshake MACs and for key derivation. An
// empty result means failure, which callers test by isEmpty() or by size. Output must be 16 to 64
// bytes and the key at most 64.
QByteArray keyed_hash(const QByteArray &data, const QByteArray &key, int output_length,
                      QString *error)
{
    QByteArray out(output_length, Qt::Uninitialized);
    if (!sodium_ready() || output_length < static_cast<int>(crypto_generichash_BYTES_MIN)
        || output_length > static_cast<int>(crypto_generichash_BYTES_MAX)
        || key.size() > static_cast<qsizetype>(crypto_generichash_KEYBYTES_MAX)
        || crypto_generichash(reinterpret_cast<unsigned char *>(out.data()),
                              static_cast<size_t>(output_length),
                              reinterpret_cast<const unsigned char *>(data.constData()),
                              static_cast<unsigned long long>(data.size()),
                              reinterpret_cast<const unsigned char *>(key.constData()),
                              static_cast<size_t>(key.size()))
               != 0) {
        fail(error, "IPC crypto hash failed.");
        return {};
    }
    return out;
}

// Builds the bytes both ends must reproduce exactly, so the order and encoding of fields are part
// of the protocol. The purpose label separates the uses: a client MAC, a server MAC and a
// transcript over equal values still differ.
QByteArray canonical_handshake_payload(std::string_view purpose_label, const QString &endpoint,
                                       const QByteArray &client_public_key,
                                       const QByteArray &server_public_key,
                                       const QByteArray &client_nonce,
                                       const QByteArray &server_nonce)
{
    QByteArray out;
    append_field(out, labels::kIpcCryptoContext);
    append_field(out, purpose_label);
    char version[4];
    qToBigEndian(static_cast<quint32>(k_protocol_version), version);
    // The version has a fixed width, so it needs no length in front of it.
    out.append(version, 4);
    append_field(out, std::string_view(k_suite));
    append_field(out, endpoint.toUtf8());
    append_field(out, client_public_key);
    append_field(out, server_public_key);
    append_field(out, client_nonce);
    append_field(out, server_nonce);
    return out;
}

QByteArray client_hello_mac_payload(const QString &endpoint, const QByteArray &client_public_key,
                                    const QByteArray &client_nonce)
{
    // The server's key and nonce do not exist yet. They are passed empty and still take their
    // places as zero lengths, four zero bytes each.
    return canonical_handshake_payload(labels::kIpcClientHelloMac, endpoint, client_public_key,
                                       {}, client_nonce, {});
}

// Covers the values of both sides, so a server MAC is valid only for the client key and nonce it
// answers.
QByteArray server_hello_mac_payload(const QString &endpoint, const QByteArray &client_public_key,
                                    const QByteArray &server_public_key,
                                    const QByteArray &client_nonce,
                                    const QByteArray &server_nonce)
{
    return canonical_handshake_payload(labels::kIpcServerHelloMac, endpoint, client_public_key,
                                       server_public_key, client_nonce, server_nonce);
}

// Forms the hash input for one derived value; the shared secret is not part of it, because
// keyed_hash receives that as the key.
QByteArray kdf_payload(std::string_view label, const QByteArray &transcript,
                       const QByteArray &key_exchange_key)
{
    QByteArray out;
    append_field(out, labels::kIpcCryptoContext);
    append_field(out, label);
    append_field(out, transcript);
    append_field(out, key_exchange_key);
    return out;
}

// Derives a key and a nonce prefix for each direction, keyed with the shared secret. The result
// depends on that secret and on the key exchange, so neither alone is enough. On failure, targets
// already written stay filled and the caller has to wipe them, as install_session does.
bool derive_session_material(const QByteArray &secret, const QString &endpoint,
                             const QByteArray &client_public_key,
                             const QByteArray &server_public_key, const QByteArray &client_nonce,
                             const QByteArray &server_nonce, const QByteArray &client_mac,
                             const QByteArray &server_mac,
                             const QByteArray &client_to_server_kx_key,
                             const QByteArray &server_to_client_kx_key,
                             QByteArray *client_to_server_key, QByteArray *server_to_client_key,
                             QByteArray *client_to_server_nonce_prefix,
                             QByteArray *server_to_client_nonce_prefix, QString *error)
{
    QByteArray transcript =
        canonical_handshake_payload(labels::kIpcTranscript, endpoint, client_public_key,
                                    server_public_key, client_nonce, server_nonce);
    // The MACs are added in a fixed order, client first, so both ends get equal session values
    // only if they saw the same two hellos.
    append_field(transcript, client_mac);
    append_field(transcript, server_mac);
    struct Output
    {
        QByteArray *target;
        std::string_view label;
        const QByteArray &kx_key;
        int size;
    };
    // The key and prefix of a direction share one key-exchange result and differ by label.
    // Swapping two labels or results on one end only would give the peers keys that do not match.
    const Output outputs[] = {
        {client_to_server_key, labels::kIpcClientToServerKey, client_to_server_kx_key,
         kIpcSessionKeyBytes},
        {server_to_client_key, labels::kIpcServerToClientKey, server_to_client_kx_key,
         kIpcSessionKeyBytes},
        {client_to_server_nonce_prefix, labels::kIpcClientToServerNoncePrefix,
         client_to_server_kx_key, kIpcNoncePrefixBytes},
        {server_to_client_nonce_prefix, labels::kIpcServerToClientNoncePrefix,
         server_to_client_kx_key, kIpcNoncePrefixBytes},
    };
    for (const Output &output : outputs) {
        QByteArray input = kdf_payload(output.label, transcript, output.kx_key);
        *output.target = keyed_hash(input, secret, output.size, error);
        // The input contains the key-exchange result, so it is wiped before the success test can
        // return.
        wipe(input);
        if (output.target->isEmpty())
            return false;
    }
    return true;
}

// Checks the fields both hellos share, in an order that decides which message is reported. These
// values are not authenticated at this point; the MAC check follows in the callers.
bool handshake_common_fields_are_valid(const QJsonObject &hello, const QString &expected_type,
                                       const QString &expected_endpoint, QString *error)
{
    if (hello.value(QLatin1String("type")).toString() != expected_type)
        return fail(error, "IPC crypto handshake type is invalid.");
    // A version that is missing or not an integer reads as 0.
    if (hello.value(QLatin1String("version")).toInt(0) != k_protocol_version)
        return fail(error, "IPC crypto protocol version is unsupported.");
    if (hello.value(QLatin1String("suite")).toString() != QLatin1String(k_suite))
        return fail(error, "IPC crypto suite is unsupported.");
    // Exact comparison without trimming or case folding, so both ends must be given the identical
    // endpoint string.
    if (hello.value(QLatin1String("endpoint")).toString() != expected_endpoint)
        return fail(error, "IPC crypto endpoint context mismatch.");
    return true;
}

// Returns the decoded bytes only if they have exactly the expected size, and otherwise an empty
// array. Callers can treat empty as failure because the sizes they ask for are above zero.
QByteArray required_base64_field(const QJsonObject &object, const QString &name,
                                 int expected_size, QString *error)
{
    const QString text = object.value(name).toString().trimmed();
    // A missing field and one that is not a string both read as empty text and get the same
    // message.
    if (text.isEmpty()) {
        fail(error, QStringLiteral("IPC crypto handshake field is missing: %1").arg(name));
        return {};
    }
    QByteArray decoded = detail::base64url_decode(text);
    if (decoded.size() != expected_size) {
        wipe(decoded);
        fail(error, QStringLiteral("IPC crypto handshake field has invalid size: %1").arg(name));
        return {};
    }
    return decoded;
}

namespace {

// Holds references only, so the values must outlive it. Most members have the same type and it is
// filled by position, so swapping two of them would still compile and give the peers different
// keys.
struct HandshakeTranscript
{
    const QString &endpoint;
    const QByteArray &client_public_key;
    const QByteArray &server_public_key;
    const QByteArray &client_nonce;
    const QByteArray &server_nonce;
    const QByteArray &client_mac;
    const QByteArray &server_mac;
};

// Derives the four session values into the session by role; every intermediate copy, the
// X25519 session keys included, is wiped whatever the outcome.
bool install_session(IpcCryptoSession::Role role, const QByteArray &secret,
                     const HandshakeTranscript &t, QByteArray &client_to_server_kx,
                     QByteArray &server_to_client_kx, IpcCryptoSession *session, QString *error)
{
    QByteArray c2s_key, s2c_key, c2s_prefix, s2c_prefix;
    const bool derived = derive_session_material(
        secret, t.endpoint, t.client_public_key, t.server_public_key, t.client_nonce,
        t.server_nonce, t.client_mac, t.server_mac, client_to_server_kx, server_to_client_kx,
        &c2s_key, &s2c_key, &c2s_prefix, &s2c_prefix, error);
    // These are the caller's own buffers, passed by non-const reference so that they can be
    // emptied here.
    wipe(client_to_server_kx);
    wipe(server_to_client_kx);
    if (derived)
        session->set_keys(role, c2s_key, s2c_key, c2s_prefix, s2c_prefix);
    wipe(c2s_key);
    wipe(s2c_key);
    wipe(c2s_prefix);
    wipe(s2c_prefix);
    // Tested only after the wipes, so a partial derivation leaves no key material in the locals
    // either.
    if (!derived)
        return false;
    if (!session->active())
        return fail(error, role == IpcCryptoSession::Role::Server
                               ? "IPC crypto server session initialization failed."
                               : "IPC crypto client session initialization failed.");
    return true;
}

} // namespace

// Starts the client side: keeps the key pair, nonce and MAC in handshake for the finishing call
// and puts only the public parts into hello. The same handshake object has to be kept until the
// server's answer arrives.
bool make_ipc_crypto_client_hello(const QString &endpoint, const QByteArray &secret,
                                  IpcCryptoClientHandshake *handshake, QJsonObject *hello,
                                  QString *error, const IpcHandshakeEntropy *entropy)
{
    if (!handshake || !hello)
        return fail(error, "IPC crypto handshake state is unavailable.");
    // Both outputs are emptied before the checks, so a failed call cannot leave results of an
    // earlier one behind.
    handshake->clear();
    *hello = QJsonObject();
    if (!ipc_auth_secret_is_valid(secret))
        return fail(error, "IPC crypto secret is unavailable.");
    // Trimming serves only this test; the endpoint is hashed and sent exactly as given.
    if (endpoint.trimmed().isEmpty())
        return fail(error, "IPC crypto endpoint context is empty.");
    if (!sodium_ready())
        return fail(error, "sodium_init failed");

    handshake->client_public_key = QByteArray(kIpcKxPublicKeyBytes, Qt::Uninitialized);
    handshake->client_secret_key = QByteArray(kIpcKxSecretKeyBytes, Qt::Uninitialized);
    auto *pk = reinterpret_cast<unsigned char *>(handshake->client_public_key.data());
    auto *sk = reinterpret_cast<unsigned char *>(handshake->client_secret_key.data());
    int rc = 0;
    // Supplied entropy makes the result reproducible. The seed and the nonce are judged
    // separately, and one of the wrong size is replaced by random data without an error.
    if (entropy && entropy->key_seed.size() == kIpcKxSeedBytes)
        rc = crypto_kx_seed_keypair(
            pk, sk, reinterpret_cast<const unsigned char *>(entropy->key_seed.constData()));
    else
        rc = crypto_kx_keypair(pk, sk);
    handshake->client_nonce = entropy && entropy->nonce.size() == kIpcHandshakeNonceBytes
                                  ? own_copy(entropy->nonce)
                                  : random_bytes(kIpcHandshakeNonceBytes);
    if (rc == 0)
        handshake->client_mac = keyed_hash(
            client_hello_mac_payload(endpoint, handshake->client_public_key,
                                     handshake->client_nonce),
            secret, kIpcHandshakeMacBytes, nullptr);
    // No message was taken from keyed_hash: its failure shows up here as an empty MAC, and every
    // cause gets the same error after the secret key is wiped.
    if (rc != 0 || handshake->client_public_key.size() != kIpcKxPublicKeyBytes
        || handshake->client_secret_key.size() != kIpcKxSecretKeyBytes
        || handshake->client_nonce.size() != kIpcHandshakeNonceBytes
        || handshake->client_mac.size() != kIpcHandshakeMacBytes) {
        handshake->clear();
        return fail(error, "IPC crypto client handshake initialization failed.");
    }
    *hello = QJsonObject{
        {QLatin1String("type"), QLatin1String(k_client_hello_type)},
        {QLatin1String("version"), k_protocol_version},
        {QLatin1String("suite"), QLatin1String(k_suite)},
        {QLatin1String("endpoint"), endpoint},
        {QLatin1String("client_public_key"), base64url(handshake->client_public_key)},
        {QLatin1String("client_nonce"), base64url(handshake->client_nonce)},
        {QLatin1String("mac"), base64url(handshake->client_mac)},
    };
    return true;
}

// Authenticates the client hello, then makes the server's key pair, nonce and MAC and installs the
// session. server_hello is filled last, so it stays empty on failure and the session stays
// inactive.
bool make_ipc_crypto_server_hello(const QJsonObject &client_hello, const QString &endpoint,
                                  const QByteArray &secret, IpcCryptoSession *session,
                                  QJsonObject *server_hello, QString *error,
                                  const IpcHandshakeEntropy *entropy)
{
    if (!session || !server_hello)
        return fail(error, "IPC crypto server session is unavailable.");
    session->reset();
    *server_hello = QJsonObject();
    if (!ipc_auth_secret_is_valid(secret))
        return fail(error, "IPC crypto secret is unavailable.");
    if (!sodium_ready())
        return fail(error, "sodium_init failed");
    if (!handshake_common_fields_are_valid(client_hello, QLatin1String(k_client_hello_type),
                                           endpoint, error))
        return false;

    // All three are read so that the message names the last failing field.
    QString field_error;
    const QByteArray client_public_key = required_base64_field(
        client_hello, QStringLiteral("client_public_key"), kIpcKxPublicKeyBytes, &field_error);
    const QByteArray client_nonce = required_base64_field(
        client_hello, QStringLiteral("client_nonce"), kIpcHandshakeNonceBytes, &field_error);
    const QByteArray client_mac = required_base64_field(client_hello, QStringLiteral("mac"),
                                                        kIpcHandshakeMacBytes, &field_error);
    if (client_public_key.isEmpty() || client_nonce.isEmpty() || client_mac.isEmpty())
        return fail(error, field_error);

    // Recomputed from the received key and nonce but with the server's own endpoint and secret. It
    // is checked before a key pair is made, so a hello without the right secret costs no key
    // generation.
    const QByteArray expected_client_mac =
        keyed_hash(client_hello_mac_payload(endpoint, client_public_key, client_nonce), secret,
                   kIpcHandshakeMacBytes, nullptr);
    if (expected_client_mac.isEmpty() || !equal_secret_bytes(expected_client_mac, client_mac))
        return fail(error, "IPC crypto client handshake authentication failed.");

    QByteArray server_public_key(kIpcKxPublicKeyBytes, Qt::Uninitialized);
    QByteArray server_secret_key(kIpcKxSecretKeyBytes, Qt::Uninitialized);
    auto *pk = reinterpret_cast<unsigned char *>(server_public_key.data());
    auto *sk = reinterpret_cast<unsigned char *>(server_secret_key.data());
    const int keypair_rc =
        entropy && entropy->key_seed.size() == kIpcKxSeedBytes
            ? crypto_kx_seed_keypair(
                  pk, sk, reinterpret_cast<const unsigned char *>(entropy->key_seed.constData()))
            : crypto_kx_keypair(pk, sk);
    const QByteArray server_nonce = entropy && entropy->nonce.size() == kIpcHandshakeNonceBytes
                                        ? own_copy(entropy->nonce)
                                        : random_bytes(kIpcHandshakeNonceBytes);
    const QByteArray server_mac =
        keypair_rc == 0
            ? keyed_hash(server_hello_mac_payload(endpoint, client_public_key, server_public_key,
                                                  client_nonce, server_nonce),
                         secret, kIpcHandshakeMacBytes, error)
            : QByteArray();
    // The secret key is wiped on this path too. If the hash failed, keyed_hash has already set the
    // message, hence the bare return below.
    if (server_mac.isEmpty()) {
        wipe(server_secret_key);
        if (keypair_rc != 0)
            return fail(error, "IPC crypto key agreement failed.");
        return false;
    }

    QByteArray receive_kx(kIpcSessionKeyBytes, Qt::Uninitialized);
    QByteArray transmit_kx(kIpcSessionKeyBytes, Qt::Uninitialized);
    const int kx_rc = crypto_kx_server_session_keys(
        reinterpret_cast<unsigned char *>(receive_kx.data()),
        reinterpret_cast<unsigned char *>(transmit_kx.data()), pk, sk,
        reinterpret_cast<const unsigned char *>(client_public_key.constData()));
    // The secret key has served its purpose, so it is wiped before the result is examined, which
    // covers both outcomes.
    wipe(server_secret_key);
    // libsodium reports an error here when the peer's public key is not acceptable for X25519.
    if (kx_rc != 0) {
        wipe(receive_kx);
        wipe(transmit_kx);
        return fail(error, "IPC crypto key agreement failed.");
    }

    const HandshakeTranscript transcript{endpoint,     client_public_key, server_public_key,
                                         client_nonce, server_nonce,      client_mac,
                                         server_mac};
    // What the server receives is the client-to-server direction, so receive_kx comes first. The
    // client passes its pair the other way round.
    if (!install_session(IpcCryptoSession::Role::Server, secret, transcript, receive_kx,
                         transmit_kx, session, error))
        return false;

    *server_hello = QJsonObject{
        {QLatin1String("type"), QLatin1String(k_server_hello_type)},
        {QLatin1String("version"), k_protocol_version},
        {QLatin1String("suite"), QLatin1String(k_suite)},
        {QLatin1String("endpoint"), endpoint},
        {QLatin1String("client_public_key"), base64url(client_public_key)},
        {QLatin1String("server_public_key"), base64url(server_public_key)},
        {QLatin1String("client_nonce"), base64url(client_nonce)},
        {QLatin1String("server_nonce"), base64url(server_nonce)},
        {QLatin1String("mac"), base64url(server_mac)},
    };
    return true;
}

// Checks the server's answer against the stored handshake and installs the client session. The
// handshake is left as it is whatever the outcome; clear() or its destructor wipes it.
bool finish_ipc_crypto_client_handshake(IpcCryptoClientHandshake &handshake,
                                        const QJsonObject &server_hello, const QString &endpoint,
                                        const QByteArray &secret, IpcCryptoSession *session,
                                        QString *error)
{
    if (!session)
        return fail(error, "IPC crypto client session is unavailable.");
    session->reset();
    if (!ipc_auth_secret_is_valid(secret))
        return fail(error, "IPC crypto secret is unavailable.");
    // Catches a handshake that was never started or has been cleared, whose fields are empty.
    if (handshake.client_public_key.size() != kIpcKxPublicKeyBytes
        || handshake.client_secret_key.size() != kIpcKxSecretKeyBytes
        || handshake.client_nonce.size() != kIpcHandshakeNonceBytes
        || handshake.client_mac.size() != kIpcHandshakeMacBytes)
        return fail(error, "IPC crypto client handshake state is invalid.");
    if (!sodium_ready())
        return fail(error, "sodium_init failed");
    if (!handshake_common_fields_are_valid(server_hello, QLatin1String(k_server_hello_type),
                                           endpoint, error))
        return false;

    // Fields are read one at a time, so the error names the first bad one; the server side names
    // the last.
    const QByteArray echoed_public_key = required_base64_field(
        server_hello, QStringLiteral("client_public_key"), kIpcKxPublicKeyBytes, error);
    if (echoed_public_key.isEmpty())
        return false;
    const QByteArray server_public_key = required_base64_field(
        server_hello, QStringLiteral("server_public_key"), kIpcKxPublicKeyBytes, error);
    if (server_public_key.isEmpty())
        return false;
    const QByteArray echoed_nonce = required_base64_field(
        server_hello, QStringLiteral("client_nonce"), kIpcHandshakeNonceBytes, error);
    if (echoed_nonce.isEmpty())
        return false;
    const QByteArray server_nonce = required_base64_field(
        server_hello, QStringLiteral("server_nonce"), kIpcHandshakeNonceBytes, error);
    if (server_nonce.isEmpty())
        return false;
    const QByteArray server_mac = required_base64_field(server_hello, QStringLiteral("mac"),
                                                        kIpcHandshakeMacBytes, error);
    if (server_mac.isEmpty())
        return false;

    // The echoed key and nonce must be those of this handshake, so an answer to another client
    // hello gets its own message rather than a MAC failure.
    if (!equal_secret_bytes(echoed_public_key, handshake.client_public_key)
        || !equal_secret_bytes(echoed_nonce, handshake.client_nonce))
        return fail(error, "IPC crypto server handshake did not match the client transcript.");

    // Computed from the client's stored values, with only the server's key and nonce taken from
    // the answer. A match shows that the server holds the secret and saw this client's hello.
    const QByteArray expected_server_mac = keyed_hash(
        server_hello_mac_payload(endpoint, handshake.client_public_key, server_public_key,
                                 handshake.client_nonce, server_nonce),
        secret, kIpcHandshakeMacBytes, nullptr);
    if (expected_server_mac.isEmpty() || !equal_secret_bytes(expected_server_mac, server_mac))
        return fail(error, "IPC crypto server handshake authentication failed.");

    QByteArray receive_kx(kIpcSessionKeyBytes, Qt::Uninitialized);
    QByteArray transmit_kx(kIpcSessionKeyBytes, Qt::Uninitialized);
    if (crypto_kx_client_session_keys(
            reinterpret_cast<unsigned char *>(receive_kx.data()),
            reinterpret_cast<unsigned char *>(transmit_kx.data()),
            reinterpret_cast<const unsigned char *>(handshake.client_public_key.constData()),
            reinterpret_cast<const unsigned char *>(handshake.client_secret_key.constData()),
            reinterpret_cast<const unsigned char *>(server_public_key.constData()))
        != 0) {
        wipe(receive_kx);
        wipe(transmit_kx);
        return fail(error, "IPC crypto key agreement failed.");
    }

    const HandshakeTranscript transcript{endpoint,
                                         handshake.client_public_key,
                                         server_public_key,
                                         handshake.client_nonce,
                                         server_nonce,
                                         handshake.client_mac,
                                         server_mac};
    // transmit_kx goes first because the client transmits in the client-to-server direction.
    // libsodium makes the client's transmit key equal the server's receive key, so both ends
    // derive the same four values.
    return install_session(IpcCryptoSession::Role::Client, secret, transcript, transmit_kx,
                           receive_kx, session, error);
}

// Looks at the type alone, to tell handshake messages from other objects; a true result says
// nothing about the remaining fields, which make_ipc_crypto_server_hello checks.
bool object_is_ipc_crypto_client_hello(const QJsonObject &object)
{
    return object.value(QLatin1String("type")).toString() == QLatin1String(k_client_hello_type);
}

bool object_is_ipc_crypto_server_hello(const QJsonObject &object)
{
    return object.value(QLatin1String("type")).toString() == QLatin1String(k_server_hello_type);
}

} // namespace vorlen::desktop::ipc
