/*
 * Exercises signing and verification of IPC requests, responses and events, and the replay cache
 * that makes a nonce usable once. Most tests sign an object with a 32-byte secret under a fake
 * clock, change one thing (a member, the key, the time or the cache contents) and compare the
 * exact error code. The proof check takes no cache, while the commit step takes a finished proof
 * and records its nonce, so a test can move time or alter the proof between the two.
 */
#include "desktop_ipc/desktop_ipc_auth.h"
#include "desktop_ipc/desktop_ipc_framing.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include "qt_gtest_print.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

namespace desktop_ipc_auth_test {

using namespace vorlen::desktop::ipc;

// Starting time of each FakeClock. It is small enough for a JSON number (a double) to hold
// exactly, so kNow - 1 and kNow + 1 stay distinct after a trip through JSON.
constexpr std::int64_t kNow = 1'800'000'000'000;

struct FakeClock
{
    std::int64_t now = kNow;
    // The returned function reads now when it is called, so a later change of now also affects
    // clocks already handed out. It holds a pointer to this object, which must outlive it and stay
    // in place.
    IpcClock clock()
    {
        return [this] { return now; };
    }
};

// 32 bytes is a length that signing accepts; the tests below show 31 being refused. Another fill
// gives a different key of the same length, so a mismatch shows up in the signature and not in the
// length check.
QByteArray secret(char fill = 'k')
{
    return QByteArray(32, fill);
}

// Builds the same unsigned request at each call, so two signed copies can differ only by what
// signing adds.
QJsonObject request()
{
    return make_request(QStringLiteral("r-1"), QStringLiteral("agent.hello"), {{"x", 1}});
}

// Changes one member inside auth and leaves the signature as it was. toObject() returns a copy, so
// the edited auth has to be inserted back or the change would be lost.
QJsonObject with_auth_member(QJsonObject object, const char *key, const QJsonValue &value)
{
    QJsonObject auth = object.value("auth").toObject();
    auth.insert(QLatin1String(key), value);
    object.insert("auth", auth);
    return object;
}

TEST(DesktopIpcAuth, SignedTwiceGivesTwoNoncesEachUsableOnce)
{
    FakeClock fake;
    IpcReplayCache cache(kIpcReplayCacheCapacity);
    // Content, key and time are the same for both, so only the nonce can tell them apart. The
    // signatures differ because the nonce is part of the signed text.
    const QJsonObject a = sign_ipc_request(request(), secret(), fake.clock());
    const QJsonObject b = sign_ipc_request(request(), secret(), fake.clock());
    EXPECT_NE(a.value("auth").toObject().value("nonce"), b.value("auth").toObject().value("nonce"));
    EXPECT_NE(a.value("auth").toObject().value("signature"),
              b.value("auth").toObject().value("signature"));
    // Unpadded base64 lengths: 16 nonce bytes are 128 bits, which need 22 characters of 6 bits;
    // the 32 signature bytes are 256 bits, which need 43.
    EXPECT_EQ(a.value("auth").toObject().value("nonce").toString().size(), 22);
    EXPECT_EQ(a.value("auth").toObject().value("signature").toString().size(), 43);
    EXPECT_TRUE(verify_ipc_request_auth(a, secret(), cache, kIpcAuthWindowMs, fake.clock()).ok);
    EXPECT_TRUE(verify_ipc_request_auth(b, secret(), cache, kIpcAuthWindowMs, fake.clock()).ok);
    // The proof is still correct and in the window here. Only the nonce stored by the first check
    // makes this one fail.
    const IpcAuthVerifyResult replay =
        verify_ipc_request_auth(a, secret(), cache, kIpcAuthWindowMs, fake.clock());
    EXPECT_EQ(replay.error_code, QStringLiteral("ipc_auth_replay"));
    EXPECT_EQ(replay.error_message, QStringLiteral("IPC authentication nonce was already used."));
}

TEST(DesktopIpcAuth, WindowIsInclusiveInBothDirections)
{
    FakeClock fake;
    IpcReplayCache cache(16);
    const QJsonObject signed_request = sign_ipc_request(request(), secret(), fake.clock());
    // Uses the check without a cache, as the same request has to pass twice and a stored nonce
    // would make the second pass a replay.
    for (const std::int64_t offset : {kIpcAuthWindowMs, -kIpcAuthWindowMs}) {
        fake.now = kNow + offset;
        EXPECT_TRUE(verify_ipc_request_auth_proof(signed_request, secret(), kIpcAuthWindowMs,
                                                  fake.clock())
                        .ok);
    }
    // One millisecond beyond each edge. A clock behind the timestamp is refused just like one
    // ahead of it, so a request from too far in the future is stale too.
    for (const std::int64_t offset : {kIpcAuthWindowMs + 1, -kIpcAuthWindowMs - 1}) {
        fake.now = kNow + offset;
        const IpcAuthVerifyResult stale = verify_ipc_request_auth(
            signed_request, secret(), cache, kIpcAuthWindowMs, fake.clock());
        EXPECT_EQ(stale.error_code, QStringLiteral("ipc_auth_stale"));
        EXPECT_EQ(stale.error_message, QStringLiteral("IPC authentication timestamp is stale."));
    }
    EXPECT_EQ(cache.size(), 0) << "a failed check stores nothing";
}

TEST(DesktopIpcAuth, MalformedProofsGetTheirErrors)
{
    FakeClock fake;
    const QJsonObject good = sign_ipc_request(request(), secret(), fake.clock());
    const QString nonce = good.value("auth").toObject().value("nonce").toString();
    const QString signature = good.value("auth").toObject().value("signature").toString();
    QString standard_alphabet = signature;
    // Swaps the two characters in which URL-safe and standard base64 differ.
    standard_alphabet.replace('-', '+').replace('_', '/');
    // A signature may happen to contain neither '-' nor '_'. The swap then changes nothing, so a
    // '+' is forced in to keep the row from passing as a good signature.
    if (standard_alphabet == signature)
        standard_alphabet[0] = QLatin1Char('+');
    QString non_canonical = nonce;
    // The last character of a 16-byte nonce carries 4 unused bits; setting one changes the
    // text but not the bytes.
    const QByteArray alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
    // 22 characters hold 132 bits for 128 bits of data. A canonical last character has its 4 low
    // bits clear, so flipping bit 0 sets one of them: 'A' (index 0) becomes 'B' (index 1), and
    // both decode to the same bytes.
    non_canonical[21] = QLatin1Char(alphabet[alphabet.indexOf(char(nonce[21].unicode())) ^ 1]);
    QJsonObject no_auth = good;
    no_auth.remove("auth");
    QJsonObject auth_text = good;
    auth_text.insert("auth", "x");

    // Each row breaks one thing in the good request. The codes tell the stages apart: required for
    // no usable auth object, invalid for fields of the wrong form, failed for well-formed fields
    // that don't match the signature. "time as text" is of the last kind: kNow - 1 converts to a
    // number inside the window, but kNow was signed.
    const struct
    {
        const char *name;
        QJsonObject object;
        const char *code;
        const char *message;
    } cases[] = {
        {"no auth", no_auth, "ipc_auth_required", "IPC authentication is required."},
        {"auth not object", auth_text, "ipc_auth_required", "IPC authentication is required."},
        {"scheme", with_auth_member(good, "scheme", "hmac-sha512"), "ipc_auth_invalid",
         "Unsupported IPC authentication scheme."},
        {"zero time", with_auth_member(good, "timestamp_ms", 0), "ipc_auth_invalid",
         "IPC authentication fields are incomplete."},
        {"blank nonce", with_auth_member(good, "nonce", "  "), "ipc_auth_invalid",
         "IPC authentication fields are incomplete."},
        {"padded nonce", with_auth_member(good, "nonce", nonce + "=="), "ipc_auth_invalid",
         "IPC authentication fields are invalid."},
        {"standard alphabet", with_auth_member(good, "signature", standard_alphabet),
         "ipc_auth_invalid", "IPC authentication fields are invalid."},
        {"non-canonical nonce", with_auth_member(good, "nonce", non_canonical),
         "ipc_auth_invalid", "IPC authentication fields are invalid."},
        {"time as text", with_auth_member(good, "timestamp_ms", QString::number(kNow - 1)),
         "ipc_auth_failed", "IPC authentication failed."},
    };
    for (const auto &c : cases) {
        // A new cache for each row, because several rows share the same nonce and one row must not
        // affect the result of the next.
        IpcReplayCache cache(4);
        const IpcAuthVerifyResult r =
            verify_ipc_request_auth(c.object, secret(), cache, kIpcAuthWindowMs, fake.clock());
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error_code, QString::fromLatin1(c.code)) << c.name;
        EXPECT_EQ(r.error_message, QString::fromLatin1(c.message)) << c.name;
    }
    IpcReplayCache cache(4);
    // One byte short of the accepted length. The request itself is good, so the code reports the
    // unusable secret and not a bad signature.
    const IpcAuthVerifyResult no_secret =
        verify_ipc_request_auth(good, QByteArray(31, 'k'), cache, kIpcAuthWindowMs, fake.clock());
    EXPECT_EQ(no_secret.error_code, QStringLiteral("ipc_auth_unavailable"));
    // With an unusable secret, signing returns the request unchanged, without an auth member, so
    // callers get no error from the signing call itself.
    EXPECT_EQ(sign_ipc_request(request(), QByteArray(31, 'k'), fake.clock()), request());
    // A timestamp given as digit text converts to the same number and still verifies.
    EXPECT_TRUE(verify_ipc_request_auth(
                    with_auth_member(good, "timestamp_ms", QString::number(kNow)), secret(),
                    cache, kIpcAuthWindowMs, fake.clock())
                    .ok);
}

TEST(DesktopIpcAuth, EveryCoveredElementIsBoundByTheSignature)
{
    FakeClock fake;
    const QByteArray key = secret();
    // Replaces one top-level member after signing and reports whether the signature check caught
    // it. True means exactly ipc_auth_failed; success or another error gives false. The verifier
    // is a parameter so that requests, responses and events share this code.
    const auto tampered_fails = [&](const QJsonObject &signed_object, const char *member,
                                    const QJsonValue &value, auto verify) {
        QJsonObject changed = signed_object;
        changed.insert(QLatin1String(member), value);
        // Local to the call, so repeated checks of the same signed object can't end as replays.
        IpcReplayCache cache(4);
        return verify(changed, key, cache, kIpcAuthWindowMs, fake.clock()).error_code
               == QStringLiteral("ipc_auth_failed");
    };
    const QJsonObject req = sign_ipc_request(request(), key, fake.clock());
    EXPECT_TRUE(tampered_fails(req, "protocol", 2, verify_ipc_request_auth));
    EXPECT_TRUE(tampered_fails(req, "id", "r-2", verify_ipc_request_auth));
    EXPECT_TRUE(tampered_fails(req, "method", "agent.status", verify_ipc_request_auth));
    EXPECT_TRUE(tampered_fails(req, "params", QJsonObject{{"x", 2}}, verify_ipc_request_auth));

    const QJsonObject ok = sign_ipc_response(make_accepted_response("r"), key, fake.clock());
    EXPECT_TRUE(tampered_fails(ok, "ok", false, verify_ipc_response_auth));
    EXPECT_TRUE(tampered_fails(ok, "result", QJsonObject{}, verify_ipc_response_auth));
    // The signature leaves out a top-level "accepted" member: setting it doesn't cause
    // ipc_auth_failed.
    EXPECT_FALSE(tampered_fails(ok, "accepted", false, verify_ipc_response_auth));
    const QJsonObject err =
        sign_ipc_response(make_error_response("r", "busy", "B", true), key, fake.clock());
    EXPECT_TRUE(tampered_fails(err, "error", QJsonObject{{"code", "x"}}, verify_ipc_response_auth));

    const QJsonObject ev = sign_ipc_event(make_event("agent.x", 3, {{"p", 1}}), key, fake.clock());
    EXPECT_TRUE(tampered_fails(ev, "event", "agent.y", verify_ipc_event_auth));
    EXPECT_TRUE(tampered_fails(ev, "sequence", 4, verify_ipc_event_auth));
    EXPECT_TRUE(tampered_fails(ev, "payload", QJsonObject{}, verify_ipc_event_auth));

    IpcReplayCache cache(4);
    // The other key has the right length, so it gets past the length check and fails on the
    // signature.
    EXPECT_EQ(verify_ipc_request_auth(req, secret('o'), cache, kIpcAuthWindowMs, fake.clock())
                  .error_code,
              QStringLiteral("ipc_auth_failed"));
}

// Every event was serialized twice, for its signature and again for its frame; the frame now
// carries the payload's one serialization. What the window parses must be the signed event.
TEST(DesktopIpcAuth, AnEventFramedFromItsSignedPayloadParsesToTheEventAndVerifies)
{
    FakeClock fake;
    const QByteArray key = secret();
    // The payload member is missing altogether here, and is an array instead of an object in the
    // next event. Framing has to keep both as they are and not turn them into an empty object.
    QJsonObject absent = make_event("agent.x", 4, {});
    absent.remove("payload");
    QJsonObject listed = make_event("agent.x", 5, {});
    listed.insert("payload", QJsonArray{1, 2});
    // The first event holds a string with a quote and a closing brace, which would end the string
    // or the object early if it were joined into the frame without escaping.
    const QJsonObject cases[] = {
        make_event("agent.x", 3, {{"p", 1}, {"nested", QJsonObject{{"a", "b\"}"}, {"list", QJsonArray{1, "x"}}}}}),
        make_event("agent.snapshot", 9, {}),
        absent,
        listed,
    };
    // One cache can serve all the cases, because each signing draws its own nonce.
    IpcReplayCache cache(16);
    for (const QJsonObject &event : cases) {
        SCOPED_TRACE(QJsonDocument(event).toJson(QJsonDocument::Compact).toStdString());
        const QByteArray json = signed_ipc_event_json(event, key, fake.clock());
        QJsonParseError error;
        const QJsonObject framed = QJsonDocument::fromJson(json, &error).object();
        ASSERT_EQ(error.error, QJsonParseError::NoError) << json.toStdString();
        // Compact, every object's members in key order, as the channel's JSON always is.
        EXPECT_EQ(json, compact_json(framed));
        EXPECT_TRUE(verify_ipc_event_auth(framed, key, cache, kIpcAuthWindowMs, fake.clock()).ok);
        // auth is the only addition allowed: without it the parsed frame must equal the event that
        // went in.
        QJsonObject content = framed;
        content.remove("auth");
        EXPECT_EQ(content, event);
    }
    // With a secret too short to sign, the result is the plain event JSON with no auth, as with
    // sign_ipc_request.
    EXPECT_TRUE(signed_ipc_event_json(cases[0], QByteArray(3, 'k'), fake.clock()) == compact_json(cases[0]));
}

// Sender and receiver must build the same bytes to sign, even if one of them drops empty params.
TEST(DesktopIpcAuth, AbsentAndEmptyParamsShareTheCanonicalForm)
{
    QJsonObject absent = request();
    absent.remove("params");
    QJsonObject empty = request();
    empty.insert("params", QJsonObject());
    EXPECT_EQ(canonical_request_auth_payload(absent, 5, "n"),
              canonical_request_auth_payload(empty, 5, "n"));
    // The exact signed text, joined by newlines: kind, protocol, id, method, timestamp, nonce,
    // then params as compact JSON. The 5 and "n" are the arguments passed in. A change to this
    // layout makes signatures built with the former layout fail.
    EXPECT_EQ(canonical_request_auth_payload(empty, 5, "n"),
              QByteArray("request\n1\nr-1\nagent.hello\n5\nn\n{}"));
}

TEST(DesktopIpcAuth, MacComparisonNeedsEqualLengthAndBytes)
{
    EXPECT_TRUE(ipc_mac_equals(QByteArray(32, 'a'), QByteArray(32, 'a')));
    // The shorter value is a prefix of the longer one, so comparing only the common part would
    // wrongly report a match.
    EXPECT_FALSE(ipc_mac_equals(QByteArray(32, 'a'), QByteArray(31, 'a')));
    QByteArray last = QByteArray(32, 'a');
    // Only the final byte differs, so a comparison that stops short of the end would be caught.
    last[31] = 'b';
    EXPECT_FALSE(ipc_mac_equals(QByteArray(32, 'a'), last));
}

TEST(DesktopIpcAuth, FullCacheRefusesUntilEntriesExpire)
{
    FakeClock fake;
    IpcReplayCache cache(4);
    for (int i = 0; i < 4; ++i) {
        const QJsonObject signed_request = sign_ipc_request(request(), secret(), fake.clock());
        EXPECT_TRUE(
            verify_ipc_request_auth(signed_request, secret(), cache, kIpcAuthWindowMs, fake.clock())
                .ok);
    }
    // Signed correctly and with a new nonce, so the full cache is the only reason to refuse it. No
    // live entry is pushed out to make room, as that nonce could then be used again.
    const QJsonObject fifth = sign_ipc_request(request(), secret(), fake.clock());
    const IpcAuthVerifyResult full =
        verify_ipc_request_auth(fifth, secret(), cache, kIpcAuthWindowMs, fake.clock());
    EXPECT_EQ(full.error_code, QStringLiteral("ipc_auth_replay_cache_full"));
    EXPECT_EQ(full.error_message, QStringLiteral("IPC authentication replay cache is full."));

    // Expiry is timestamp + window; an entry goes only once the clock is strictly past it.
    fake.now = kNow + kIpcAuthWindowMs;
    EXPECT_EQ(verify_ipc_request_auth(sign_ipc_request(request(), secret(), fake.clock()),
                                      secret(), cache, kIpcAuthWindowMs, fake.clock())
                  .error_code,
              QStringLiteral("ipc_auth_replay_cache_full"));
    // One millisecond later the four entries can go, and the check removes them by itself; the
    // test doesn't call prune_expired.
    fake.now = kNow + kIpcAuthWindowMs + 1;
    EXPECT_TRUE(verify_ipc_request_auth(sign_ipc_request(request(), secret(), fake.clock()),
                                        secret(), cache, kIpcAuthWindowMs, fake.clock())
                    .ok);
    // Four entries pruned and one stored: 4 - 4 + 1 = 1.
    EXPECT_EQ(cache.size(), 1);
}

// Time can pass between checking a proof and committing it, so a proof with ok set isn't enough
// for the commit.
TEST(DesktopIpcAuth, CommitChecksTheProofAgain)
{
    FakeClock fake;
    IpcReplayCache cache(4);
    const QJsonObject signed_request = sign_ipc_request(request(), secret(), fake.clock());
    const IpcAuthProof proof =
        verify_ipc_request_auth_proof(signed_request, secret(), kIpcAuthWindowMs, fake.clock());
    ASSERT_TRUE(proof.ok);
    fake.now += kIpcAuthWindowMs + 1;
    EXPECT_EQ(commit_ipc_auth_proof(proof, cache, kIpcAuthWindowMs, fake.clock()).error_code,
              QStringLiteral("ipc_auth_stale"));
    // The clock is still past the window here, yet the error is about the proof's form: that check
    // comes before the one for staleness.
    IpcAuthProof malformed = proof;
    malformed.nonce = QStringLiteral("short");
    const IpcAuthVerifyResult bad =
        commit_ipc_auth_proof(malformed, cache, kIpcAuthWindowMs, fake.clock());
    EXPECT_EQ(bad.error_message, QStringLiteral("IPC authentication proof is invalid."));
    // A proof that has already failed keeps its own error code through the commit.
    IpcAuthProof failed;
    failed.error_code = QStringLiteral("ipc_auth_failed");
    EXPECT_EQ(commit_ipc_auth_proof(failed, cache, kIpcAuthWindowMs, fake.clock()).error_code,
              QStringLiteral("ipc_auth_failed"));
    // None of the three refused commits used up a place in the cache.
    EXPECT_EQ(cache.size(), 0);
}

TEST(DesktopIpcReplayCache, InsertPruneAndOrder)
{
    IpcReplayCache cache(3);
    // An empty nonce is refused even though there is room.
    EXPECT_FALSE(cache.insert(QString(), 10));
    EXPECT_TRUE(cache.insert(QStringLiteral("b"), 10));
    // A duplicate is refused and doesn't extend the entry either: "b" keeps expiry 10, not 20, and
    // is gone after the prune at 11.
    EXPECT_FALSE(cache.insert(QStringLiteral("b"), 20));
    EXPECT_TRUE(cache.insert(QStringLiteral("a"), 10));
    EXPECT_TRUE(cache.insert(QStringLiteral("c"), 30));
    // The cache holds three entries and is full. The new entry is refused and nothing is evicted.
    EXPECT_FALSE(cache.insert(QStringLiteral("d"), 1));
    // An entry whose expiry equals the given time stays; at 11 both "a" and "b" go and "c", with
    // expiry 30, is left.
    cache.prune_expired(10);
    EXPECT_EQ(cache.size(), 3);
    cache.prune_expired(11);
    EXPECT_EQ(cache.size(), 1);
    EXPECT_TRUE(cache.contains(QStringLiteral("c")));
    cache.clear();
    EXPECT_EQ(cache.size(), 0);
    // With a capacity of zero, even the first insert fails.
    EXPECT_FALSE(IpcReplayCache(0).insert(QStringLiteral("x"), 1));

    // Orders by expiry first and by nonce only on a tie. The nonce comparison goes by character
    // code, so 'a' (97) comes after 'B' (66).
    const IpcReplayCache::ExpiryRecordAfter after;
    EXPECT_TRUE(after({10, QStringLiteral("b")}, {10, QStringLiteral("a")}));
    EXPECT_FALSE(after({10, QStringLiteral("a")}, {10, QStringLiteral("b")}));
    EXPECT_TRUE(after({11, QStringLiteral("a")}, {10, QStringLiteral("b")}));
    EXPECT_TRUE(after({10, QStringLiteral("a")}, {10, QStringLiteral("B")})) << "case-sensitive";
}

// Timestamp plus window would exceed the largest int64 here, and signed overflow is undefined. The
// expiry must stop at the maximum, or a wrapped negative value would let the prune drop the entry
// at once.
TEST(DesktopIpcAuth, ExpiryNearTheEndOfTimeSaturates)
{
    IpcReplayCache cache(4);
    IpcAuthProof proof;
    proof.ok = true;
    // 22 characters with the spare low bits clear, so it passes the check of the nonce's form.
    proof.nonce = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA");
    proof.timestamp_ms = std::numeric_limits<std::int64_t>::max() - 5;
    const IpcClock clock = [] { return std::numeric_limits<std::int64_t>::max() - 5; };
    EXPECT_TRUE(commit_ipc_auth_proof(proof, cache, kIpcAuthWindowMs, clock).ok);
    // The clock can't get past the maximum, so an entry with that expiry is never strictly expired
    // and stays.
    cache.prune_expired(std::numeric_limits<std::int64_t>::max());
    EXPECT_TRUE(cache.contains(proof.nonce));
}

} // namespace desktop_ipc_auth_test
