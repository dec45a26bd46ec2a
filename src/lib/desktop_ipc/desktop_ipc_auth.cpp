/*
 * Signs JSON requests, responses and events with HMAC-SHA256 under a shared secret and checks such
 * signatures on arrival. Both sides rebuild the same newline-joined text from the message, a
 * timestamp and a nonce, so signer and verifier must pass the same canonical function.
 * Verification has two steps: a proof step that checks form, time window and signature without
 * touching shared state, then a commit step that records the nonce in a replay cache. The commit
 * must follow the proof, because the nonce counts as used only from then on. An empty clock means
 * the system's wall clock throughout.
 */
#include "desktop_ipc/desktop_ipc_auth.h"

#include "client_side_crypto/crypto_labels.h"
#include "crypto_hash/digest.h"
#include "desktop_client/secure_store/ipc_auth_secret_codec.h"
#include "desktop_ipc/desktop_ipc_framing.h"
#include "desktop_ipc/ipc_base64url.h"

#include <QDateTime>
#include <QJsonValue>
#include <QRandomGenerator>
#include <QVariant>

#include <limits>

namespace vorlen::desktop::ipc {

namespace labels = vorlen::crypto::labels;
using detail::base64url;
using detail::canonical_base64url_decode;

namespace {

std::int64_t now_ms(const IpcClock &clock)
{
    return clock ? clock() : ipc_wall_clock_ms();
}

// The usual variant conversion: numbers, digit strings and true count; anything else is 0.
std::int64_t variant_int64(const QJsonValue &value)
{
    return value.toVariant().toLongLong();
}

// The bounds are inclusive and reach both ways: with now 10000 and a window of 5000, timestamps
// from 5000 to 15000 pass, so a sender whose clock runs ahead is tolerated as far as one that
// lags.
bool within_window(std::int64_t now, std::int64_t timestamp, std::int64_t window_ms)
{
    // Widened so that no clock value can overflow the difference.
    const __int128 difference = static_cast<__int128>(now) - timestamp;
    return (difference < 0 ? -difference : difference) <= window_ms;
}

// Clamps at the 64-bit limits. A wrapped sum would turn a far-off expiry into a negative one, and
// the next prune would drop the nonce at once.
std::int64_t saturating_add(std::int64_t a, std::int64_t b)
{
    const __int128 sum = static_cast<__int128>(a) + b;
    if (sum > std::numeric_limits<std::int64_t>::max())
        return std::numeric_limits<std::int64_t>::max();
    if (sum < std::numeric_limits<std::int64_t>::min())
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(sum);
}

// A member that is absent or not an object is serialized as an empty object, so a request without
// params signs the same text as one with empty params.
QByteArray member_json(const QJsonObject &object, QLatin1String key)
{
    return compact_json(object.value(key).toObject());
}

// Puts a newline before each element: label L with elements 1 and 7 gives "L\n1\n7". The order and
// number of elements are part of what is signed, so changing either makes peers that still use the
// old layout fail verification.
QByteArray join_canonical(std::string_view label, const QList<QByteArray> &elements)
{
    QByteArray out(label.data(), static_cast<qsizetype>(label.size()));
    for (const QByteArray &element : elements) {
        out.append('\n');
        out.append(element);
    }
    return out;
}

// A protocol that is missing or not a whole number is signed as 0.
QByteArray protocol_text(const QJsonObject &object)
{
    return QByteArray::number(object.value(QLatin1String("protocol")).toInt(0));
}

// Leaves ok at its default, which must be false for the commit step to pass on this code and
// message.
IpcAuthProof proof_failure(const char *code, const char *message)
{
    IpcAuthProof proof;
    proof.error_code = QString::fromLatin1(code);
    proof.error_message = QString::fromLatin1(message);
    return proof;
}

IpcAuthVerifyResult result_failure(const char *code, const char *message)
{
    return IpcAuthVerifyResult{false, QString::fromLatin1(code), QString::fromLatin1(message)};
}

QByteArray random_nonce()
{
    QByteArray nonce(kIpcAuthNonceBytes, Qt::Uninitialized);
    // Draws from the operating system's generator rather than a seeded one, since replay detection
    // depends on nonces not repeating. The loop fills every byte of the uninitialized buffer.
    QRandomGenerator::system()->generate(nonce.begin(), nonce.end());
    return nonce;
}

} // namespace

// Follows the system clock, so it can jump when that clock is adjusted; the time window and the
// cache expiry both move with it.
std::int64_t ipc_wall_clock_ms()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Orders later expiries behind earlier ones, so the heap's top is the record that expires first,
// which pruning relies on. Equal expiries fall back to the nonce to keep the order well defined.
bool IpcReplayCache::ExpiryRecordAfter::operator()(const ExpiryRecord &a,
                                                  const ExpiryRecord &b) const
{
    if (a.expiry != b.expiry)
        return a.expiry > b.expiry;
    return a.nonce > b.nonce;
}

IpcReplayCache::IpcReplayCache(std::int64_t capacity) : capacity_(capacity) {}

// Refuses an empty nonce, one already held, and any nonce once the cache is full; nothing is
// evicted to make room, since a dropped nonce could be used again inside its window. Expired
// entries count towards the capacity until a prune, so prune first. The map answers lookups and
// the heap gives the expiry order, and both must receive the same pair.
bool IpcReplayCache::insert(const QString &nonce, std::int64_t expiry_ms)
{
    if (nonce.isEmpty() || expiries_.contains(nonce) || size() >= capacity_)
        return false;
    expiries_.insert(nonce, expiry_ms);
    heap_.push(ExpiryRecord{expiry_ms, nonce});
    return true;
}

void IpcReplayCache::prune_expired(std::int64_t now_ms)
{
    // Strictly less, to match the inclusive window: timestamp 1000 with window 500 expires at
    // 1500, and at 1500 the message still passes the time check, so its nonce must still be held.
    // At 1501 both are over.
    while (!heap_.empty() && heap_.top().expiry < now_ms) {
        const ExpiryRecord &top = heap_.top();
        const auto it = expiries_.constFind(top.nonce);
        // The map entry goes only when its expiry is the one in this record. The pop comes last
        // because top refers into the heap.
        if (it != expiries_.cend() && it.value() == top.expiry)
            expiries_.erase(it);
        heap_.pop();
    }
}

// Both containers are emptied together, so no heap record is left for a nonce the map no longer
// holds.
void IpcReplayCache::clear()
{
    expiries_.clear();
    heap_ = {};
}

bool IpcReplayCache::contains(const QString &nonce) const
{
    return expiries_.contains(nonce);
}

std::int64_t IpcReplayCache::size() const
{
    return expiries_.size();
}

std::int64_t IpcReplayCache::capacity() const
{
    return capacity_;
}

// The timestamp and nonce come as arguments, not from the request's auth member, so signer and
// verifier can call this on an object without one. An absent id or method is signed as empty text.
QByteArray canonical_request_auth_payload(const QJsonObject &request, std::int64_t timestamp_ms,
                                          const QString &nonce)
{
    return join_canonical(labels::kIpcRequestAuth,
                          {protocol_text(request),
                           request.value(QLatin1String("id")).toString().toUtf8(),
                           request.value(QLatin1String("method")).toString().toUtf8(),
                           QByteArray::number(timestamp_ms), nonce.toUtf8(),
                           member_json(request, QLatin1String("params"))});
}

QByteArray canonical_response_auth_payload(const QJsonObject &response,
                                           std::int64_t timestamp_ms, const QString &nonce)
{
    // A missing ok counts as false. The flag is signed as 1 or 0 and also picks the member that is
    // signed: result on success, error otherwise.
    const bool ok = response.value(QLatin1String("ok")).toBool(false);
    return join_canonical(
        labels::kIpcResponseAuth,
        {protocol_text(response), response.value(QLatin1String("id")).toString().toUtf8(),
         QByteArray(ok ? "1" : "0"), QByteArray::number(timestamp_ms), nonce.toUtf8(),
         member_json(response, ok ? QLatin1String("result") : QLatin1String("error"))});
}

namespace {

// The text an event's signature covers, its payload as already serialized.
QByteArray canonical_event_auth_text(const QJsonObject &event, std::int64_t timestamp_ms,
                                     const QString &nonce, const QByteArray &payload_json)
{
    // The sequence goes through the variant conversion, so 7 and "7" sign the same text.
    return join_canonical(
        labels::kIpcEventAuth,
        {protocol_text(event), event.value(QLatin1String("event")).toString().toUtf8(),
         QByteArray::number(static_cast<qint64>(variant_int64(event.value(QLatin1String("sequence"))))),
         QByteArray::number(timestamp_ms), nonce.toUtf8(), payload_json});
}

} // namespace

// Receivers verify events with this function, so its text must stay identical to the one
// signed_ipc_event_json builds from its ready-made payload; both go through the same helper for
// that reason.
QByteArray canonical_event_auth_payload(const QJsonObject &event, std::int64_t timestamp_ms,
                                        const QString &nonce)
{
    return canonical_event_auth_text(event, timestamp_ms, nonce,
                                     member_json(event, QLatin1String("payload")));
}

// Collects the differences of all bytes instead of stopping at the first, so the time taken does
// not tell how many leading bytes matched. Only a difference in length returns early.
bool ipc_mac_equals(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

namespace {

QJsonObject auth_member(std::int64_t timestamp_ms, const QString &nonce, const QByteArray &mac)
{
    return QJsonObject{{QLatin1String("scheme"), QLatin1String(kIpcAuthScheme)},
                       {QLatin1String("timestamp_ms"), static_cast<qint64>(timestamp_ms)},
                       {QLatin1String("nonce"), nonce},
                       {QLatin1String("signature"), base64url(mac)}};
}

} // namespace

// With an invalid secret the object comes back unchanged and unsigned; when the HMAC fails the
// result is an empty object, so callers must tell the two apart. The nonce must have the length
// verification expects, or the receiver refuses the message.
QJsonObject sign_ipc_object_at(const QJsonObject &object, const QByteArray &secret,
                               IpcCanonicalPayload canonical, std::int64_t timestamp_ms,
                               const QByteArray &nonce_bytes)
{
    if (!ipc_auth_secret_is_valid(secret))
        return object;
    QJsonObject signed_object = object;
    // An earlier auth member is dropped before the canonical text is built, as the verifier does
    // too, so signing an already signed object replaces its signature.
    signed_object.remove(QLatin1String("auth"));
    const QString nonce = base64url(nonce_bytes);
    const QByteArray mac =
        vorlen::crypto::hmac_sha256(secret, canonical(signed_object, timestamp_ms, nonce));
    if (mac.size() != kIpcAuthSignatureBytes)
        return {};
    signed_object.insert(QLatin1String("auth"), auth_member(timestamp_ms, nonce, mac));
    return signed_object;
}

QJsonObject sign_ipc_object(const QJsonObject &object, const QByteArray &secret,
                            IpcCanonicalPayload canonical, const IpcClock &clock)
{
    if (!ipc_auth_secret_is_valid(secret))
        return object;
    return sign_ipc_object_at(object, secret, canonical, now_ms(clock), random_nonce());
}

QJsonObject sign_ipc_request(const QJsonObject &request, const QByteArray &secret,
                             const IpcClock &clock)
{
    return sign_ipc_object(request, secret, canonical_request_auth_payload, clock);
}

QJsonObject sign_ipc_response(const QJsonObject &response, const QByteArray &secret,
                              const IpcClock &clock)
{
    return sign_ipc_object(response, secret, canonical_response_auth_payload, clock);
}

QJsonObject sign_ipc_event(const QJsonObject &event, const QByteArray &secret,
                           const IpcClock &clock)
{
    return sign_ipc_object(event, secret, canonical_event_auth_payload, clock);
}

// Gives the signed event as JSON text while serializing an object payload just once, for both the
// signature and the message. Empty bytes mean that signing or splicing failed, or that the event
// itself was empty; with an invalid secret the event is serialized unsigned.
QByteArray signed_ipc_event_json(const QJsonObject &event, const QByteArray &secret,
                                 const IpcClock &clock)
{
    // Only an object payload is what the signature covers byte for byte; the rest go the long way.
    const QJsonValue payload = event.value(QLatin1String("payload"));
    if (!ipc_auth_secret_is_valid(secret) || !payload.isObject()) {
        const QJsonObject signed_event = sign_ipc_event(event, secret, clock);
        return signed_event.isEmpty() ? QByteArray() : compact_json(signed_event);
    }
    const QByteArray payload_json = compact_json(payload.toObject());
    const std::int64_t timestamp_ms = now_ms(clock);
    const QString nonce = base64url(random_nonce());
    const QByteArray mac = vorlen::crypto::hmac_sha256(
        secret, canonical_event_auth_text(event, timestamp_ms, nonce, payload_json));
    if (mac.size() != kIpcAuthSignatureBytes)
        return {};
    // The payload's own text goes where its member falls in key order, in place of a stand-in.
    static const QLatin1String kSlot("vf-payload-slot");
    QJsonObject shell = event;
    shell.insert(QLatin1String("payload"), kSlot);
    shell.insert(QLatin1String("auth"), auth_member(timestamp_ms, nonce, mac));
    // Qt keeps object keys sorted, so the shell reads like
    // {"auth":{...},"event":"x","payload":"vf-payload-slot","protocol":1}. With a payload of
    // {"a":1}, the splice below replaces just the slot's value and leaves the rest as it stands.
    const QByteArray shell_json = compact_json(shell);
    static const QByteArray kSlotMember = QByteArrayLiteral("\"payload\":\"vf-payload-slot\"");
    // The search depends on compact output with no space after the colon. Quotes inside string
    // values are escaped, so text within a string cannot match.
    const qsizetype at = shell_json.indexOf(kSlotMember);
    if (at < 0)
        return {};
    QByteArray json;
    // Slightly more than needed: the quoted slot text, 17 characters, drops out of the result.
    json.reserve(shell_json.size() + payload_json.size());
    json.append(QByteArrayView(shell_json).first(at));
    json.append("\"payload\":");
    json.append(payload_json);
    json.append(QByteArrayView(shell_json).sliced(at + kSlotMember.size()));
    return json;
}

// Does not touch the replay cache, so this costly part can run on another thread; success alone
// does not show that the message is new. The cheap checks of form and time come before the HMAC.
IpcAuthProof verify_ipc_object_auth_proof(const QJsonObject &object, const QByteArray &secret,
                                          IpcCanonicalPayload canonical, std::int64_t window_ms,
                                          const IpcClock &clock)
{
    if (!ipc_auth_secret_is_valid(secret))
        return proof_failure("ipc_auth_unavailable", "IPC authentication is not configured.");
    const QJsonValue auth_value = object.value(QLatin1String("auth"));
    if (!auth_value.isObject())
        return proof_failure("ipc_auth_required", "IPC authentication is required.");
    const QJsonObject auth = auth_value.toObject();
    if (auth.value(QLatin1String("scheme")).toString() != QLatin1String(kIpcAuthScheme))
        return proof_failure("ipc_auth_invalid", "Unsupported IPC authentication scheme.");
    const std::int64_t timestamp = variant_int64(auth.value(QLatin1String("timestamp_ms")));
    const QString nonce = auth.value(QLatin1String("nonce")).toString().trimmed();
    const QString signature = auth.value(QLatin1String("signature")).toString().trimmed();
    // A timestamp that is missing or not numeric converts to 0 and ends here.
    if (timestamp <= 0 || nonce.isEmpty() || signature.isEmpty())
        return proof_failure("ipc_auth_invalid", "IPC authentication fields are incomplete.");
    if (nonce.size() != kIpcAuthNonceLength || signature.size() != kIpcAuthSignatureLength)
        return proof_failure("ipc_auth_invalid", "IPC authentication fields are invalid.");
    // The decoded nonce serves only to check the encoding; the text itself goes into the signature
    // and the cache.
    const QByteArray nonce_bytes = canonical_base64url_decode(nonce, kIpcAuthNonceBytes);
    const QByteArray mac = canonical_base64url_decode(signature, kIpcAuthSignatureBytes);
    if (nonce_bytes.isEmpty() || mac.isEmpty())
        return proof_failure("ipc_auth_invalid", "IPC authentication fields are invalid.");
    if (!within_window(now_ms(clock), timestamp, window_ms))
        return proof_failure("ipc_auth_stale", "IPC authentication timestamp is stale.");
    QJsonObject unsigned_object = object;
    unsigned_object.remove(QLatin1String("auth"));
    // The received timestamp and nonce are part of the text, so altering either one makes the
    // comparison fail just as altering the signed content does.
    const QByteArray expected =
        vorlen::crypto::hmac_sha256(secret, canonical(unsigned_object, timestamp, nonce));
    if (expected.size() != kIpcAuthSignatureBytes || !ipc_mac_equals(expected, mac))
        return proof_failure("ipc_auth_failed", "IPC authentication failed.");
    IpcAuthProof proof;
    proof.ok = true;
    proof.nonce = nonce;
    proof.timestamp_ms = timestamp;
    return proof;
}

IpcAuthProof verify_ipc_request_auth_proof(const QJsonObject &request, const QByteArray &secret,
                                           std::int64_t window_ms, const IpcClock &clock)
{
    return verify_ipc_object_auth_proof(request, secret, canonical_request_auth_payload,
                                        window_ms, clock);
}

// Turns a proof into acceptance by claiming its nonce. Nothing here locks the cache, so calls that
// share one must not overlap.
IpcAuthVerifyResult commit_ipc_auth_proof(const IpcAuthProof &proof, IpcReplayCache &cache,
                                          std::int64_t window_ms, const IpcClock &clock)
{
    if (!proof.ok)
        return IpcAuthVerifyResult{false, proof.error_code, proof.error_message};
    // The proof is a plain struct a caller could fill in, so its fields are checked again before
    // they reach the cache.
    if (proof.timestamp_ms <= 0 || proof.nonce.size() != kIpcAuthNonceLength
        || canonical_base64url_decode(proof.nonce, kIpcAuthNonceBytes).isEmpty())
        return result_failure("ipc_auth_invalid", "IPC authentication proof is invalid.");
    const std::int64_t now = now_ms(clock);
    // Pruning comes before the insert so that expired nonces do not take up capacity. The same
    // reading of the clock serves the window check, which keeps the two consistent.
    cache.prune_expired(now);
    // Time may have passed since the proof was verified on another thread.
    if (!within_window(now, proof.timestamp_ms, window_ms))
        return result_failure("ipc_auth_stale", "IPC authentication timestamp is stale.");
    // Asked separately because insert answers false both for a known nonce and for a full cache,
    // and the two need different error codes.
    if (cache.contains(proof.nonce))
        return result_failure("ipc_auth_replay", "IPC authentication nonce was already used.");
    // The expiry is the last moment at which this timestamp still passes the window. A proof
    // refused because the cache is full leaves no nonce behind, so it can be committed later if it
    // is still in time.
    if (!cache.insert(proof.nonce, saturating_add(proof.timestamp_ms, window_ms)))
        return result_failure("ipc_auth_replay_cache_full",
                              "IPC authentication replay cache is full.");
    return IpcAuthVerifyResult{true, {}, {}};
}

// Runs both steps in one call for callers that need no thread split. The clock is read once in
// each step, so a message at the very edge of the window can pass the first and be stale in the
// second.
IpcAuthVerifyResult verify_ipc_object_auth(const QJsonObject &object, const QByteArray &secret,
                                           IpcReplayCache &cache, IpcCanonicalPayload canonical,
                                           std::int64_t window_ms, const IpcClock &clock)
{
    const IpcAuthProof proof =
        verify_ipc_object_auth_proof(object, secret, canonical, window_ms, clock);
    return commit_ipc_auth_proof(proof, cache, window_ms, clock);
}

IpcAuthVerifyResult verify_ipc_request_auth(const QJsonObject &request, const QByteArray &secret,
                                            IpcReplayCache &cache, std::int64_t window_ms,
                                            const IpcClock &clock)
{
    return verify_ipc_object_auth(request, secret, cache, canonical_request_auth_payload,
                                  window_ms, clock);
}

// The cache knows nonces by their text alone, not by kind of message, so one cache shared between
// responses and requests refuses a nonce already used by either.
IpcAuthVerifyResult verify_ipc_response_auth(const QJsonObject &response,
                                             const QByteArray &secret, IpcReplayCache &cache,
                                             std::int64_t window_ms, const IpcClock &clock)
{
    return verify_ipc_object_auth(response, secret, cache, canonical_response_auth_payload,
                                  window_ms, clock);
}

IpcAuthVerifyResult verify_ipc_event_auth(const QJsonObject &event, const QByteArray &secret,
                                          IpcReplayCache &cache, std::int64_t window_ms,
                                          const IpcClock &clock)
{
    return verify_ipc_object_auth(event, secret, cache, canonical_event_auth_payload, window_ms,
                                  clock);
}

} // namespace vorlen::desktop::ipc
