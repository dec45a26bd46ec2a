/*
 * Declares the non-blocking client and the state behind it. Callers set a secret, start the client
 * with an endpoint name and then work through signals: send_request returns an id, and the
 * matching answer arrives later as request_finished. The members split into what lasts across
 * connections, such as the secret, the endpoint and the backoff, and what is reset with a
 * connection, such as keys, input buffer and queued events; a generation number and an owner
 * process id guard both.
 */
#pragma once

#include "desktop_ipc/desktop_ipc_auth.h"
#include "desktop_ipc/desktop_ipc_crypto.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QLocalSocket>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <memory>

namespace vorlen::desktop::ipc {

class PeerEnrollmentClient;
struct PeerEnrollmentResult;

// The window's long-lived connection to the agent, on the thread that owns it. Every request
// ends in exactly one request_finished; events wait while a request awaits its answer.
class LocalRpcAsyncClient : public QObject
{
    Q_OBJECT

public:
    struct PendingRequest
    {
        QString method;
        QElapsedTimer elapsed_timer;
        // Read on elapsed_timer's scale, so restarting the timer requires setting this again.
        std::int64_t next_report_ms = 0;
    };

    // Shared by enrolment, both handshakes and the one enrolment retry of an attempt.
    static constexpr int kIdentityBudgetMs = 3000;
    static constexpr int kEventsPerTurn = 8;
    // Events held behind a long request are delivered anyway after this long, so a slow
    // request never freezes the window; their sequence numbers let the user drop stale deltas.
    static constexpr int kEventHoldLimitMs = 2000;

    explicit LocalRpcAsyncClient(QObject *parent = nullptr);
    // Defined in the .cpp because the unique_ptr to the forward-declared PeerEnrollmentClient
    // needs the complete type to delete it.
    ~LocalRpcAsyncClient() override;

    void start(const QString &endpoint_name);
    void stop();
    Q_INVOKABLE void reconnect_now();
    void set_auth_secret(QByteArray secret);
    void set_reconnect_delays(int initial_ms, int max_ms);
    [[nodiscard]] bool is_connected() const;
    QString send_request(const QString &method, const QJsonObject &params);

    // Test seams: the clock of proof checks and a pretend owner process.
    void set_clock_for_test(IpcClock clock) { clock_ = std::move(clock); }
    void set_owner_pid_for_test(std::int64_t pid) { owner_pid_ = pid; }
    void set_identity_budget_ms_for_test(int ms) { identity_budget_ms_ = ms; }
    void set_event_hold_limit_ms_for_test(int ms) { event_hold_limit_ms_ = ms; }
    [[nodiscard]] int reconnect_delay_ms() const { return reconnect_delay_ms_; }
    [[nodiscard]] int reconnect_min_delay_ms() const { return reconnect_min_delay_ms_; }
    [[nodiscard]] int reconnect_max_delay_ms() const { return reconnect_max_delay_ms_; }
    [[nodiscard]] bool started() const { return started_; }

signals:
    void connection_changed(bool connected);
    void request_accepted(const QString &method, const QString &id);
    void request_finished(const vorlen::desktop::ipc::RpcResponse &response);
    void request_pending_slow(const QString &method, const QString &id, qint64 elapsed_ms,
                              int pending_count);
    void event_received(const vorlen::desktop::ipc::RpcEvent &event);
    void transport_error(const QString &error);

private:
    [[nodiscard]] bool secret_valid() const;
    [[nodiscard]] bool is_owner() const;
    [[nodiscard]] int identity_remaining_ms() const;
    void connect_socket();
    void connect_socket_for_enrollment(bool retry);
    void handle_enrollment_result(const PeerEnrollmentResult &result, std::uint64_t generation);
    void handle_connected();
    void handle_error(QLocalSocket::LocalSocketError error);
    void handle_handshake_timeout();
    void reset_connection_state();
    void send_crypto_handshake();
    void handle_crypto_handshake_response(const QJsonObject &object);
    void send_auth_handshake();
    void handle_auth_handshake_response(const RpcResponse &response);
    void fail_connection(const QString &message);
    void finalize_disconnection();
    void schedule_reconnect();
    [[nodiscard]] bool write_outbound_object(const QJsonObject &object, QString *error);
    void process_inbound_data();
    void finish_request(const RpcResponse &response);
    void enqueue_event(const RpcEvent &event);
    void deliver_pending_events();
    void schedule_event_delivery();
    void report_slow_pending_requests();
    void fail_pending_requests(const QString &message);

    QLocalSocket socket_;
    QByteArray inbound_buffer_;
    QHash<QString, PendingRequest> pending_requests_;
    QTimer reconnect_timer_;
    QTimer handshake_timer_;
    QTimer event_delivery_timer_;
    QTimer slow_request_timer_;
    QList<RpcEvent> pending_events_;
    QElapsedTimer events_held_since_;
    QString endpoint_name_;
    QString auth_request_id_;
    QByteArray auth_secret_;
    IpcReplayCache replay_cache_;
    IpcCryptoClientHandshake crypto_handshake_;
    IpcCryptoSession crypto_session_;
    bool crypto_hello_sent_ = false;
    bool started_ = false;
    bool authenticated_ = false;
    // The last state told through connection_changed, which keeps the signal to real changes.
    bool connected_reported_ = false;
    // True once the end of the current attempt has been processed, so later socket signals for it
    // are ignored. It starts true because there is no attempt to end yet.
    bool failure_handled_ = true;
    int reconnect_delay_ms_ = 100;
    int reconnect_min_delay_ms_ = 100;
    int reconnect_max_delay_ms_ = 2000;
    std::unique_ptr<PeerEnrollmentClient> enrollment_client_;
    // Raised by each new connection pass, by stop() and by set_auth_secret. Code that emits
    // signals or waits for a callback keeps the old value and gives up when it differs.
    std::uint64_t connection_generation_ = 0;
    // Process allowed to use the socket; a forked child finds its own id different and must go
    // through stop() first.
    std::int64_t owner_pid_ = 0;
    bool via_enrollment_ingress_ = false;
    // Set on the second pass of an attempt; with it the authentication goes ahead on the public
    // endpoint too.
    bool enrollment_retry_ = false;
    QDeadlineTimer identity_deadline_{0, Qt::CoarseTimer};
    IpcClock clock_;
    int identity_budget_ms_ = kIdentityBudgetMs;
    int event_hold_limit_ms_ = kEventHoldLimitMs;
};

} // namespace vorlen::desktop::ipc

Q_DECLARE_METATYPE(vorlen::desktop::ipc::RpcResponse)
Q_DECLARE_METATYPE(vorlen::desktop::ipc::RpcEvent)
