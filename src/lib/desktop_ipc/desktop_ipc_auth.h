#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

namespace vorlen::desktop::ipc {

inline constexpr auto kIpcAuthScheme = "hmac-sha256-v1";
inline constexpr std::int64_t kIpcAuthWindowMs = 300000;
inline constexpr std::int64_t kIpcReplayCacheCapacity = 8192;
inline constexpr int kIpcAuthNonceBytes = 16;
inline constexpr int kIpcAuthNonceLength = 22;
inline constexpr int kIpcAuthSignatureBytes = 32;
inline constexpr int kIpcAuthSignatureLength = 43;

// Milliseconds since 1970-01-01 UTC. Injected so that windows and expiry are testable.
using IpcClock = std::function<std::int64_t()>;
[[nodiscard]] std::int64_t ipc_wall_clock_ms();

struct IpcAuthProof
{
    bool ok = false;
    QString error_code;
    QString error_message;
    QString nonce;
    std::int64_t timestamp_ms = 0;
};

struct IpcAuthVerifyResult
{
    bool ok = false;
    QString error_code;
    QString error_message;
};

// The nonces one receiver has seen within the window. Not synchronised: one owning thread.
class IpcReplayCache
{
public:
    struct ExpiryRecord
    {
        std::int64_t expiry = 0;
        QString nonce;
    };
    // Heap order: the earliest expiry on top, equal expiries by nonce ascending.
    struct ExpiryRecordAfter
    {
        bool operator()(const ExpiryRecord &a, const ExpiryRecord &b) const;
    };

    explicit IpcReplayCache(std::int64_t capacity);

    // Refuses an empty nonce, a known nonce and a full cache; nothing unexpired is evicted.
    [[nodiscard]] bool insert(const QString &nonce, std::int64_t expiry_ms);
    void prune_expired(std::int64_t now_ms);
    void clear();

    [[nodiscard]] bool contains(const QString &nonce) const;
    [[nodiscard]] std::int64_t size() const;
    [[nodiscard]] std::int64_t capacity() const;

private:
    std::int64_t capacity_;
    QHash<QString, std::int64_t> expiries_;
    std::priority_queue<ExpiryRecord, std::vector<ExpiryRecord>, ExpiryRecordAfter> heap_;
};

using IpcCanonicalPayload = QByteArray (*)(const QJsonObject &object, std::int64_t timestamp_ms,
                                           const QString &nonce);

// The byte strings the proofs cover; object is the envelope without its "auth" member.
[[nodiscard]] QByteArray canonical_request_auth_payload(const QJsonObject &request,
                                                        std::int64_t timestamp_ms,
                                                        const QString &nonce);
[[nodiscard]] QByteArray canonical_response_auth_payload(const QJsonObject &response,
                                                         std::int64_t timestamp_ms,
                                                         const QString &nonce);
[[nodiscard]] QByteArray canonical_event_auth_payload(const QJsonObject &event,
                                                      std::int64_t timestamp_ms,
                                                      const QString &nonce);

// Time-independent comparison: equal length, then the OR of every byte pair's XOR.
[[nodiscard]] bool ipc_mac_equals(const QByteArray &a, const QByteArray &b);

// Unchanged without a valid secret; empty when the MAC cannot be computed.
[[nodiscard]] QJsonObject sign_ipc_object(const QJsonObject &object, const QByteArray &secret,
                                          IpcCanonicalPayload canonical,
                                          const IpcClock &clock = {});
// Signing with a given time and 16-byte nonce, for reproducible proofs.
[[nodiscard]] QJsonObject sign_ipc_object_at(const QJsonObject &object,
                                             const QByteArray &secret,
                                             IpcCanonicalPayload canonical,
                                             std::int64_t timestamp_ms,
                                             const QByteArray &nonce_bytes);
[[nodiscard]] QJsonObject sign_ipc_request(const QJsonObject &request, const QByteArray &secret,
                                           const IpcClock &clock = {});
[[nodiscard]] QJsonObject sign_ipc_response(const QJsonObject &response,
                                            const QByteArray &secret,
                                            const IpcClock &clock = {});
[[nodiscard]] QJsonObject sign_ipc_event(const QJsonObject &event, const QByteArray &secret,
                                         const IpcClock &clock = {});
// The signed event as the compact JSON a frame carries (the bytes compact_json would give), its
// payload serialized once for both the signature and the frame; empty when it cannot be signed.
[[nodiscard]] QByteArray signed_ipc_event_json(const QJsonObject &event, const QByteArray &secret,
                                               const IpcClock &clock = {});

// Every check except the replay cache; stateless, any thread.
[[nodiscard]] IpcAuthProof verify_ipc_object_auth_proof(const QJsonObject &object,
                                                        const QByteArray &secret,
                                                        IpcCanonicalPayload canonical,
                                                        std::int64_t window_ms,
                                                        const IpcClock &clock = {});
[[nodiscard]] IpcAuthProof verify_ipc_request_auth_proof(const QJsonObject &request,
                                                         const QByteArray &secret,
                                                         std::int64_t window_ms,
                                                         const IpcClock &clock = {});
// Records the proof's nonce; on the thread that owns the cache.
[[nodiscard]] IpcAuthVerifyResult commit_ipc_auth_proof(const IpcAuthProof &proof,
                                                        IpcReplayCache &cache,
                                                        std::int64_t window_ms,
                                                        const IpcClock &clock = {});
[[nodiscard]] IpcAuthVerifyResult verify_ipc_object_auth(const QJsonObject &object,
                                                         const QByteArray &secret,
                                                         IpcReplayCache &cache,
                                                         IpcCanonicalPayload canonical,
                                                         std::int64_t window_ms,
                                                         const IpcClock &clock = {});
[[nodiscard]] IpcAuthVerifyResult verify_ipc_request_auth(const QJsonObject &request,
                                                          const QByteArray &secret,
                                                          IpcReplayCache &cache,
                                                          std::int64_t window_ms,
                                                          const IpcClock &clock = {});
[[nodiscard]] IpcAuthVerifyResult verify_ipc_response_auth(const QJsonObject &response,
                                                           const QByteArray &secret,
                                                           IpcReplayCache &cache,
                                                           std::int64_t window_ms,
                                                           const IpcClock &clock = {});
[[nodiscard]] IpcAuthVerifyResult verify_ipc_event_auth(const QJsonObject &event,
                                                        const QByteArray &secret,
                                                        IpcReplayCache &cache,
                                                        std::int64_t window_ms,
                                                        const IpcClock &clock = {});

} // namespace vorlen::desktop::ipc
