/*
 * Declares an encrypted channel between an IPC client and server that share a secret, agreed
 * through two JSON messages. The client builds a hello and keeps its half of the exchange in
 * IpcCryptoClientHandshake; the server answers that hello and fills its session in the same call;
 * the client then finishes with the answer and the kept state. The free helpers build the bytes to
 * be authenticated and derive the keys, so both ends must feed them identical inputs. Afterwards
 * IpcCryptoSession seals and opens records, with a counter per direction that has to stay in step
 * with the peer's.
 */
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <string_view>

namespace vorlen::desktop::ipc {

inline constexpr auto k_suite = "x25519-blake2b-xchacha20poly1305-ietf-v1";
inline constexpr int k_protocol_version = 1;
inline constexpr auto k_client_hello_type = "ipc_crypto.client_hello";
inline constexpr auto k_server_hello_type = "ipc_crypto.server_hello";
inline constexpr char k_frame_magic[4] = {'V', 'F', 'I', 'C'};

inline constexpr int kIpcKxPublicKeyBytes = 32;
inline constexpr int kIpcKxSecretKeyBytes = 32;
inline constexpr int kIpcKxSeedBytes = 32;
inline constexpr int kIpcHandshakeNonceBytes = 24;
inline constexpr int kIpcHandshakeMacBytes = 32;
inline constexpr int kIpcSessionKeyBytes = 32;
// XChaCha20 takes a 24-byte nonce, so a 16-byte prefix leaves 8 bytes, the width of the session's
// 64-bit sequence counters.
inline constexpr int kIpcNoncePrefixBytes = 16;
inline constexpr int kIpcSealedHeaderBytes = 16;
// With the header this makes a record 32 bytes longer than its JSON: 100 bytes of JSON give a
// 132-byte record. The frame limit for sealed records in the framing code relies on that sum.
inline constexpr int kIpcSealedTagBytes = 16;
// Neither direction is 0, the value a session holds before its keys are set, so an unset direction
// can't pass for a real one.
inline constexpr std::uint8_t kIpcDirectionClientToServer = 1;
inline constexpr std::uint8_t kIpcDirectionServerToClient = 2;

// One connection's sealing state: a key, nonce prefix and strict sequence per direction.
// Not synchronised; the outbound side works on its own clone.
class IpcCryptoSession
{
public:
    enum class Role : int {
        Client = 0,
        Server = 1,
    };

    IpcCryptoSession() = default;
    // Copying is deleted because two copies that both seal would use the same sequence numbers
    // under the same key. Declaring these also removes the implicit moves.
    IpcCryptoSession(const IpcCryptoSession &) = delete;
    IpcCryptoSession &operator=(const IpcCryptoSession &) = delete;
    ~IpcCryptoSession();

    // The keys are named by direction, not by user, so both ends pass the same four values in the
    // same order and differ only in role.
    void set_keys(Role role, const QByteArray &client_to_server_key,
                  const QByteArray &server_to_client_key,
                  const QByteArray &client_to_server_nonce_prefix,
                  const QByteArray &server_to_client_nonce_prefix);
    // One sealed record, or empty with *error set; the send sequence advances only on success.
    [[nodiscard]] QByteArray encrypt_object(const QJsonObject &object, QString *error);
    // The same for an object already in its compact JSON.
    [[nodiscard]] QByteArray encrypt_json(const QByteArray &json, QString *error);
    // The receive sequence advances only when every check has passed.
    [[nodiscard]] bool decrypt_object(const QByteArray &record, QJsonObject *object,
                                      QString *error);
    [[nodiscard]] bool active() const;
    void reset();
    // Original and clone count separately from here on, so sealing has to go through just one of
    // them; sealing on both would repeat sequence numbers under one key.
    [[nodiscard]] std::shared_ptr<IpcCryptoSession> clone_for_outbound_sender() const;

    [[nodiscard]] std::uint64_t send_sequence() const { return send_sequence_; }
    [[nodiscard]] std::uint64_t receive_sequence() const { return receive_sequence_; }

private:
    QByteArray send_key_;
    QByteArray receive_key_;
    QByteArray send_nonce_prefix_;
    QByteArray receive_nonce_prefix_;
    // Each direction has its own key and prefix, so record 0 sent and record 0 received don't
    // clash.
    std::uint64_t send_sequence_ = 0;
    std::uint64_t receive_sequence_ = 0;
    std::uint8_t send_direction_ = 0;
    std::uint8_t receive_direction_ = 0;
    bool active_ = false;
};

// The client's state between its hello and the server's answer.
struct IpcCryptoClientHandshake
{
    QByteArray client_public_key;
    // Needed again when the server's answer arrives, so it has to outlive the hello, but not the
    // handshake.
    QByteArray client_secret_key;
    QByteArray client_nonce;
    // Kept because the key derivation takes the client's MAC as well as the server's.
    QByteArray client_mac;

    IpcCryptoClientHandshake() = default;
    IpcCryptoClientHandshake(const IpcCryptoClientHandshake &) = delete;
    IpcCryptoClientHandshake &operator=(const IpcCryptoClientHandshake &) = delete;
    ~IpcCryptoClientHandshake();
    void clear();
};

// Fixed key seed and nonce in place of fresh randomness, for reproducible handshakes.
struct IpcHandshakeEntropy
{
    // A given seed yields the same key pair each time, so a pair of seed and nonce must not be
    // shared between real connections.
    QByteArray key_seed;
    QByteArray nonce;
};

[[nodiscard]] QByteArray keyed_hash(const QByteArray &data, const QByteArray &key,
                                    int output_length, QString *error);
[[nodiscard]] QByteArray canonical_handshake_payload(std::string_view purpose_label,
                                                     const QString &endpoint,
                                                     const QByteArray &client_public_key,
                                                     const QByteArray &server_public_key,
                                                     const QByteArray &client_nonce,
                                                     const QByteArray &server_nonce);
// Covers no server values, since the client signs its hello before it has seen any.
[[nodiscard]] QByteArray client_hello_mac_payload(const QString &endpoint,
                                                  const QByteArray &client_public_key,
                                                  const QByteArray &client_nonce);
// Includes the client's key and nonce, which ties the answer to one particular hello.
[[nodiscard]] QByteArray server_hello_mac_payload(const QString &endpoint,
                                                  const QByteArray &client_public_key,
                                                  const QByteArray &server_public_key,
                                                  const QByteArray &client_nonce,
                                                  const QByteArray &server_nonce);
[[nodiscard]] QByteArray kdf_payload(std::string_view label, const QByteArray &transcript,
                                     const QByteArray &key_exchange_key);
// Takes every value of the handshake, both MACs included, so a difference in any of them between
// the two ends shows up as different keys. The four results come back through the pointers.
[[nodiscard]] bool derive_session_material(
    const QByteArray &secret, const QString &endpoint, const QByteArray &client_public_key,
    const QByteArray &server_public_key, const QByteArray &client_nonce,
    const QByteArray &server_nonce, const QByteArray &client_mac, const QByteArray &server_mac,
    const QByteArray &client_to_server_kx_key, const QByteArray &server_to_client_kx_key,
    QByteArray *client_to_server_key, QByteArray *server_to_client_key,
    QByteArray *client_to_server_nonce_prefix, QByteArray *server_to_client_nonce_prefix,
    QString *error);
[[nodiscard]] bool handshake_common_fields_are_valid(const QJsonObject &hello,
                                                     const QString &expected_type,
                                                     const QString &expected_endpoint,
                                                     QString *error);
[[nodiscard]] QByteArray required_base64_field(const QJsonObject &object, const QString &name,
                                               int expected_size, QString *error);

// The same handshake object must be kept and handed to finish_ipc_crypto_client_handshake. With
// entropy left null, no fixed seed or nonce is used.
[[nodiscard]] bool make_ipc_crypto_client_hello(const QString &endpoint,
                                                const QByteArray &secret,
                                                IpcCryptoClientHandshake *handshake,
                                                QJsonObject *hello, QString *error,
                                                const IpcHandshakeEntropy *entropy = nullptr);
// endpoint is the main endpoint name the server listens on, whichever socket the peer used.
[[nodiscard]] bool make_ipc_crypto_server_hello(const QJsonObject &client_hello,
                                                const QString &endpoint,
                                                const QByteArray &secret,
                                                IpcCryptoSession *session,
                                                QJsonObject *server_hello, QString *error,
                                                const IpcHandshakeEntropy *entropy = nullptr);
// The handshake is taken by non-const reference, so don't count on its contents after the call.
[[nodiscard]] bool finish_ipc_crypto_client_handshake(IpcCryptoClientHandshake &handshake,
                                                      const QJsonObject &server_hello,
                                                      const QString &endpoint,
                                                      const QByteArray &secret,
                                                      IpcCryptoSession *session,
                                                      QString *error);
[[nodiscard]] bool object_is_ipc_crypto_client_hello(const QJsonObject &object);
[[nodiscard]] bool object_is_ipc_crypto_server_hello(const QJsonObject &object);

} // namespace vorlen::desktop::ipc
