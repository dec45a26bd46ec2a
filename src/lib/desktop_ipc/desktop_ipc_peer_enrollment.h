#pragma once

#include "desktop_ipc/desktop_ipc_auth.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>

namespace vorlen::desktop::ipc {

// A wire constant the peer checks; it keeps its historical platform word.
inline constexpr auto kPeerEnrollmentMethod = "ipc.peer.enrollment.darwin.v1";
inline constexpr int kPeerEnrollmentMaxMessageBytes = 4096;
inline constexpr int kPeerEnrollmentReadBufferBytes = kPeerEnrollmentMaxMessageBytes + 1;
inline constexpr int kPeerEnrollmentMaxTickets = 32;
inline constexpr int kPeerEnrollmentLifetimeMs = 3000;
inline constexpr std::int64_t kPeerEnrollmentServerReplayCapacity = 128;
inline constexpr std::int64_t kPeerEnrollmentClientReplayCapacity = 4;
inline constexpr int kPeerEnrollmentGrantIdLength = 36;

namespace peer_enrollment {

// HMAC-SHA-256 under the IPC secret over the enrolment label, one zero byte and the endpoint:
// enrolment messages are signed with this instead of the secret itself.
[[nodiscard]] QByteArray key(const QByteArray &secret, const QString &endpoint);
// The per-user folder that holds enrolment sockets and endpoint leases: /tmp/vf-peer-<euid>.
[[nodiscard]] QString directory();
// The enrolment socket of an endpoint, inside directory().
[[nodiscard]] QString auxiliary(const QString &endpoint);
// One message: compact JSON and one line feed.
[[nodiscard]] QByteArray encode(const QJsonObject &object);
// The object when bytes are 1 to 4096 long, hold exactly one line feed, end with it and the
// text before it is a JSON object.
[[nodiscard]] std::optional<QJsonObject> decode(const QByteArray &bytes);

// The client's signed request under the enrolment key.
[[nodiscard]] QJsonObject make_request(const QString &endpoint, const QByteArray &enrollment_key,
                                       const QString &request_id, std::int64_t deadline_utc_ms,
                                       const IpcClock &clock = {});
// How long the request may still be served, in ms, when its method, deadline, endpoint and
// signature are acceptable to the server of endpoint; nothing otherwise. Commits the nonce.
[[nodiscard]] std::optional<std::int64_t> check_request(const QJsonObject &request,
                                                        const QString &endpoint,
                                                        const QByteArray &enrollment_key,
                                                        IpcReplayCache &cache,
                                                        const IpcClock &clock = {});
// The server's signed answer granting ingress_endpoint.
[[nodiscard]] QJsonObject make_response(const QString &request_id, const QString &endpoint,
                                        const QString &ingress_endpoint,
                                        const QString &grant_id,
                                        const QByteArray &enrollment_key,
                                        const IpcClock &clock = {});
// The granted ingress endpoint when the response is authentic, answers request_id and names
// a well-formed grant for endpoint.
[[nodiscard]] std::optional<QString> check_response(const QJsonObject &response,
                                                    const QString &endpoint,
                                                    const QByteArray &enrollment_key,
                                                    const QString &request_id,
                                                    IpcReplayCache &cache,
                                                    const IpcClock &clock = {});

} // namespace peer_enrollment

} // namespace vorlen::desktop::ipc
