#pragma once

#include "core/native_process_memory.h"
#include "desktop_ipc/desktop_ipc_auth.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QObject;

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

// One enrolling connection. Shared by the enrolment server, the socket and the IPC server,
// which may keep it after the enrolment socket is gone.
struct PeerEnrollmentTicket
{
    // Holds one unit of the server's live-ticket count until the last holder lets go.
    class Reservation
    {
    public:
        explicit Reservation(std::shared_ptr<std::atomic<int>> capacity);
        Reservation(const Reservation &) = delete;
        Reservation &operator=(const Reservation &) = delete;
        ~Reservation();

    private:
        std::shared_ptr<std::atomic<int>> capacity_;
    };

    std::shared_ptr<Reservation> reservation;
    vf::process_memory::Capture capture;
    std::int64_t process_identity = 0;
    QString listener_generation;
    QString enrollment_generation;
    QDeadlineTimer deadline;
    std::atomic<bool> closed{false};
    std::atomic<bool> request_taken{false};
};

struct PeerEnrollmentGrant
{
    QString endpoint;
    QString grant_id;
};

using PeerEnrollmentGrantCallback = std::function<std::optional<PeerEnrollmentGrant>(
    const std::shared_ptr<PeerEnrollmentTicket> &ticket)>;

// The enrolment listener beside the agent's main endpoint. Runs on the thread that calls
// start; every refusal is silent: the connection is aborted without an answer.
class PeerEnrollmentServer
{
public:
    explicit PeerEnrollmentServer(QObject *owner);
    PeerEnrollmentServer(const PeerEnrollmentServer &) = delete;
    PeerEnrollmentServer &operator=(const PeerEnrollmentServer &) = delete;
    ~PeerEnrollmentServer();

    [[nodiscard]] bool start(const QString &endpoint, const QByteArray &secret,
                             const QString &listener_generation,
                             const QString &enrollment_generation,
                             PeerEnrollmentGrantCallback grant_callback);
    void stop();

    // Milliseconds since the epoch for request deadlines and proofs; the wall clock unless set.
    void set_clock(IpcClock clock);
    [[nodiscard]] int live_tickets() const;

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

enum class PeerEnrollmentStatus : int {
    Granted = 0,
    Unavailable = 1,
    Failed = 2,
};

struct PeerEnrollmentResult
{
    PeerEnrollmentStatus status = PeerEnrollmentStatus::Failed;
    QString endpoint;
};

// One enrolment attempt, blocking until it ends; timeout_ms is bounded to 1..3000.
[[nodiscard]] PeerEnrollmentResult enroll_peer_sync(const QString &endpoint,
                                                    const QByteArray &secret, int timeout_ms);

// One attempt at a time on the calling thread's event loop; the result is reported once.
// A new start cancels the running attempt without reporting it; cancel reports nothing.
class PeerEnrollmentClient
{
public:
    using Callback = std::function<void(const PeerEnrollmentResult &result)>;

    PeerEnrollmentClient();
    PeerEnrollmentClient(const PeerEnrollmentClient &) = delete;
    PeerEnrollmentClient &operator=(const PeerEnrollmentClient &) = delete;
    ~PeerEnrollmentClient();

    void start(const QString &endpoint, const QByteArray &secret, int timeout_ms,
               Callback callback);
    void cancel();
    [[nodiscard]] bool running() const;

    struct Attempt;

private:
    std::unique_ptr<Attempt> attempt_;
};

} // namespace vorlen::desktop::ipc
