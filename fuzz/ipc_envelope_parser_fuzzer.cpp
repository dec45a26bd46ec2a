// Everything a receiver does with one JSON object from the wire: structural checks, proofs,
// hellos and enrolment messages.

#include "desktop_ipc/desktop_ipc_auth.h"
#include "desktop_ipc/desktop_ipc_crypto.h"
#include "desktop_ipc/desktop_ipc_peer_enrollment.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QJsonDocument>

#include <cstddef>
#include <cstdint>

using namespace vorlen::desktop::ipc;

// Feeds the same bytes to the enrolment decoder and, once they parse as a JSON object, to the
// structural checks, the proof checks, both sides of the handshake and the enrolment checks. Most
// results are dropped, since surviving the call is the test; the one asserted property is that a
// freshly signed request verifies. Secret, endpoint and clock are fixed, and a single small replay
// cache is shared by the proof and enrolment checks in the order they run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const std::optional<QJsonObject> enrollment = peer_enrollment::decode(bytes);
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (!document.isObject())
        return 0;
    const QJsonObject object = document.object();
    const QByteArray secret(32, 'f');
    const QString endpoint = QStringLiteral("/run/user/1000/io.vorlen.desktop.agent.fuzz");
    // The frozen clock signs and verifies at the same instant, so elapsed time cannot push the
    // request signed below out of the auth window.
    const IpcClock clock = [] { return std::int64_t{1'800'000'000'000}; };

    QString message;
    (void)request_is_valid(object, &message);
    (void)request_id(object);
    (void)request_params(object);
    (void)parse_response(object);
    (void)parse_event(object);
    (void)parse_request_completion(object);

    IpcReplayCache cache(4);
    (void)verify_ipc_request_auth(object, secret, cache, kIpcAuthWindowMs, clock);
    (void)verify_ipc_response_auth(object, secret, cache, kIpcAuthWindowMs, clock);
    (void)verify_ipc_event_auth(object, secret, cache, kIpcAuthWindowMs, clock);
    // The input may already carry proof fields, and the cache has already met the unsigned object;
    // neither may keep the new proof from verifying.
    const QJsonObject resigned = sign_ipc_request(object, secret, clock);
    if (!verify_ipc_request_auth(resigned, secret, cache, kIpcAuthWindowMs, clock).ok)
        __builtin_trap(); // whatever the envelope holds, its own proof must verify

    IpcCryptoSession session;
    QJsonObject hello;
    (void)make_ipc_crypto_server_hello(object, endpoint, secret, &session, &hello, &message);
    IpcCryptoClientHandshake handshake;
    QJsonObject client_hello;
    // The client hello is made only to fill the handshake; the input object then plays the
    // server's answer to it.
    if (make_ipc_crypto_client_hello(endpoint, secret, &handshake, &client_hello, &message))
        (void)finish_ipc_crypto_client_handshake(handshake, object, endpoint, secret, &session,
                                                 &message);

    const QByteArray key = peer_enrollment::key(secret, endpoint);
    (void)peer_enrollment::check_request(object, endpoint, key, cache, clock);
    (void)peer_enrollment::check_response(object, endpoint, key, QStringLiteral("id"), cache,
                                          clock);
    (void)enrollment;
    return 0;
}
