#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace vf::process_memory {
class Registry;
}

namespace vorlen::desktop::ipc {

class LocalRpcServerPrivate;

// The agent's end of the local IPC channel. In dedicated mode the object keeps no socket: an
// inner server on the "DesktopIpcServer" thread owns the endpoint and every connection, the
// control handler runs on "DesktopIpcControl" and the deferred handler on its context's thread.
class LocalRpcServer : public QObject
{
    Q_OBJECT

public:
    enum class AsyncReplyKind : int {
        Accepted = 0,
        Response = 1,
        Completion = 2,
    };

    using ControlHandler = std::function<std::optional<QJsonObject>(const QJsonObject &)>;
    using FinalReply = std::function<void(const QJsonObject &)>;
    using DeferredHandler = std::function<void(const QJsonObject &, FinalReply)>;
    using ReplyCallback = std::function<void(bool)>;
    using AsyncReply = std::function<void(const QJsonObject &, AsyncReplyKind, ReplyCallback)>;
    using TransportAsyncHandler = std::function<void(const QJsonObject &, AsyncReply)>;
    using RequestHandler = std::function<QJsonObject(const QJsonObject &)>;

    explicit LocalRpcServer(QObject *parent = nullptr);
    ~LocalRpcServer() override;

    LocalRpcServer(const LocalRpcServer &) = delete;
    LocalRpcServer &operator=(const LocalRpcServer &) = delete;

    bool listen(const QString &endpoint, QString *error = nullptr);
    void close();

    void set_control_handler(ControlHandler handler);
    void set_deferred_handler(DeferredHandler handler, QObject *context);
    void set_transport_async_handler(TransportAsyncHandler handler);
    // The synchronous path; the agent never installs one.
    void set_request_handler(RequestHandler handler);
    void enable_immediate_acknowledgements(bool on);
    void enable_dedicated_io_thread(bool on);
    void set_unauthenticated_methods(QSet<QString> methods);
    bool set_process_memory_registry(std::shared_ptr<vf::process_memory::Registry> registry);
    void set_auth_secret(QByteArray secret);
    // Without a valid 32-byte secret the channel is neither signed nor sealed; only tests may
    // listen that way.
    void allow_unauthenticated_for_tests(bool on);

    int connected_client_count() const;

    static bool endpoint_is_alive(const QString &endpoint, int timeout_ms);

    void broadcast_event(const QString &event_name, std::int64_t sequence,
                         const QJsonObject &payload);
    void broadcast_event(const QJsonObject &envelope);
    // How many more events the broadcast path takes before it overflows and drops every
    // client; publishers that can wait hold their events back until there is room.
    int event_room() const;

signals:
    void connected_client_count_changed(int connected_client_count);
    void request_started(const QString &method, const QString &id);
    void request_acknowledged(const QString &method, const QString &id);
    void request_admission_released(const QString &method, const QString &id);
    void request_dispatched(const QString &method, const QString &id, qint64 queue_wait_us,
                            int pending_requests);
    void request_handler_timing(const QString &method, const QString &id, qint64 elapsed_us);
    void request_stage_timing(const QString &method, const QString &id, const QString &stage,
                              qint64 elapsed_us);
    void request_response_queued(const QString &method, const QString &id);
    void request_response_written(const QString &method, const QString &id);
    void request_abandoned(const QString &method, const QString &id);

private:
    friend class LocalRpcServerPrivate;
    friend LocalRpcServerPrivate *server_private(LocalRpcServer *server);
    std::unique_ptr<LocalRpcServerPrivate> d;
};

} // namespace vorlen::desktop::ipc
