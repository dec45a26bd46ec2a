/*
 * Serves canned replies through a real local RPC server, so a client under test meets chosen
 * answers, errors and delays. control() either replies at once or returns nullopt, which leaves
 * the request to deferred(); that one looks up the answer and replies, or parks the reply until
 * complete() is called. The snapshot, its sequence and the subscribe answer are shared by both
 * paths under mutex_. Scripts, recorded requests and parked replies are used without that lock, so
 * they belong to the thread that runs deferred(). A script has to be in place before its request
 * arrives, and the secret before listen().
 */
#pragma once

#include "desktop_ipc/desktop_ipc_server.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QDir>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

// The agent's own IPC server, in the agent's dedicated mode, on a temporary endpoint, with
// a scripted agent behind it: the control thread answers agent.hello and agent.subscribe
// from a scripted snapshot; every other request reaches the test's thread, is recorded and
// answered from a per-method script (a result, an error, held until the test completes it,
// or never answered).
class ScriptedAgentServer : public QObject
{
public:
    struct Request
    {
        QString id;
        QString method;
        QJsonObject params;
    };

    // A default Answer is a success with an empty object. The code and message are read for an
    // error, the result otherwise.
    struct Answer
    {
        enum class Kind { result, error, held };
        Kind kind = Kind::result;
        QJsonObject result;
        QString code;
        QString message;

        static Answer success(QJsonObject result = {}) { return { Kind::result, result, {}, {} }; }
        static Answer failure(QString code, QString message)
        {
            return { Kind::error, {}, std::move(code), std::move(message) };
        }
        static Answer held() { return { Kind::held, {}, {}, {} }; }
    };

    // The generated name takes 16 of the 32 hex digits of a random UUID, so parallel tests get
    // separate sockets while the path stays short. Nothing listens until listen() is called.
    explicit ScriptedAgentServer(QByteArray secret, QString endpoint = {})
        : secret_(std::move(secret))
        , endpoint_(endpoint.isEmpty() ? QDir::tempPath() + QStringLiteral("/vf-scripted-server-")
                      + QUuid::createUuid().toString(QUuid::Id128).left(16)
                                       : std::move(endpoint))
    {
    }
    // The handlers capture this, and server_ is declared before the mutex and the snapshot, so by
    // default it would be destroyed after them. Closing here ends the server while everything
    // control() uses still exists.
    ~ScriptedAgentServer() override { close(); }

    [[nodiscard]] QString endpoint() const { return endpoint_; }

    // The snapshot that agent.subscribe answers with, and its sequence.
    void set_snapshot(const QJsonObject &snapshot, qint64 sequence)
    {
        // Both values change under one lock, so a subscriber can't get a new snapshot with an old
        // sequence.
        std::lock_guard lock(mutex_);
        snapshot_ = snapshot;
        sequence_ = sequence;
    }
    // Answers agent.subscribe from the script (held or refused) instead of the snapshot.
    void script_subscribe(std::optional<Answer> answer)
    {
        // Passing nullopt brings the snapshot answer back.
        std::lock_guard lock(mutex_);
        subscribe_answer_ = std::move(answer);
    }
    // Every later request of `method` gets `answer`; unscripted methods succeed with {}.
    void script(const QString &method, Answer answer) { scripts_.insert(method, answer); }

    // Can be called again to restart on the same endpoint: the old server goes first, while
    // scripts, recorded requests and counters carry over.
    bool listen(QString *error = nullptr)
    {
        close();
        server_ = std::make_unique<vorlen::desktop::ipc::LocalRpcServer>();
        server_->enable_dedicated_io_thread(true);
        server_->enable_immediate_acknowledgements(true);
        server_->set_auth_secret(secret_);
        server_->set_control_handler(
            [this](const QJsonObject &request) -> std::optional<QJsonObject> {
                return control(request);
            });
        server_->set_deferred_handler(
            [this](const QJsonObject &request,
                vorlen::desktop::ipc::LocalRpcServer::FinalReply reply) {
                deferred(request, std::move(reply));
            },
            this);
        return server_->listen(endpoint_, error);
    }
    void close()
    {
        // Replies still held are dropped unanswered, so complete() returns false for their ids
        // afterwards.
        held_.clear();
        server_.reset();
    }
    // The next listen uses another secret, as an agent of another installation would.
    void set_secret(QByteArray secret) { secret_ = std::move(secret); }

    // Does nothing while closed. The stored snapshot and sequence stay as they were, so a client
    // that subscribes later sees the event's effect only after set_snapshot().
    void publish(const QString &event, qint64 sequence, const QJsonObject &payload)
    {
        if (server_)
            server_->broadcast_event(event, sequence, payload);
    }

    // Requests that reached the deferred handler, in arrival order.
    [[nodiscard]] const QList<Request> &requests() const { return requests_; }
    // Finds nothing for agent.hello or agent.subscribe, which are counted but not recorded here.
    [[nodiscard]] QList<Request> requests_for(const QString &method) const
    {
        QList<Request> found;
        for (const Request &request : requests_)
            if (request.method == method)
                found.append(request);
        return found;
    }
    void forget_requests() { requests_.clear(); }
    [[nodiscard]] int subscribe_count() const { return subscribes_.load(); }
    [[nodiscard]] int hello_count() const { return hellos_.load(); }

    // Completes a held request; false when it is not held.
    bool complete(const QString &id, const Answer &answer)
    {
        const auto it = held_.find(id);
        if (it == held_.end())
            return false;
        // The reply is copied out and its entry erased before the call, so code run by the reply
        // can change held_ without harming this iterator. With id "7" held, the first
        // complete("7", ...) returns true and a second one false.
        const auto reply = it.value();
        held_.erase(it);
        reply(response(id, answer));
        return true;
    }
    // The ids come in hash order, not in order of arrival.
    [[nodiscard]] QStringList held_ids() const { return held_.keys(); }

private:
    // Anything but an error becomes a success, so completing a request with Answer::held() sends
    // an empty result.
    static QJsonObject response(const QString &id, const Answer &answer)
    {
        if (answer.kind == Answer::Kind::error)
            return vorlen::desktop::ipc::make_error_response(
                id, answer.code, answer.message, false);
        return vorlen::desktop::ipc::make_success_response(id, answer.result);
    }

    std::optional<QJsonObject> control(const QJsonObject &request)
    {
        const QString method = vorlen::desktop::ipc::request_method(request);
        const QString id = vorlen::desktop::ipc::request_id(request);
        std::lock_guard lock(mutex_);
        if (method == QLatin1String("agent.hello")) {
            ++hellos_;
            return vorlen::desktop::ipc::make_success_response(id,
                QJsonObject { { QStringLiteral("ready"), true },
                    { QStringLiteral("version"), QStringLiteral("scripted") },
                    { QStringLiteral("pid"), 4242 } });
        }
        if (method == QLatin1String("agent.subscribe")) {
            // Counted before the script is checked, so refused and held subscriptions count too.
            ++subscribes_;
            // The answer itself is not taken here; deferred() reads it again under the lock.
            if (subscribe_answer_)
                return std::nullopt;
            return vorlen::desktop::ipc::make_success_response(id,
                QJsonObject { { QStringLiteral("sequence"), sequence_ },
                    { QStringLiteral("snapshot"), snapshot_ } });
        }
        return std::nullopt;
    }

    void deferred(
        const QJsonObject &request, vorlen::desktop::ipc::LocalRpcServer::FinalReply reply)
    {
        const QString method = vorlen::desktop::ipc::request_method(request);
        const QString id = vorlen::desktop::ipc::request_id(request);
        Answer answer;
        // A script() entry for agent.subscribe has no effect, since this branch looks at
        // subscribe_answer_ alone. If that was cleared after control() passed the request on, the
        // client gets an empty success without a snapshot.
        if (method == QLatin1String("agent.subscribe")) {
            std::lock_guard lock(mutex_);
            answer = subscribe_answer_.value_or(Answer::success());
        } else {
            requests_.append({ id, method, vorlen::desktop::ipc::request_params(request) });
            answer = scripts_.value(method, Answer::success());
        }
        if (answer.kind == Answer::Kind::held) {
            held_.insert(id, std::move(reply));
            return;
        }
        reply(response(id, answer));
    }

    QByteArray secret_;
    QString endpoint_;
    std::unique_ptr<vorlen::desktop::ipc::LocalRpcServer> server_;
    // Guards snapshot_, sequence_ and subscribe_answer_; the two counters are atomic, so tests
    // read them without it.
    std::mutex mutex_;
    QJsonObject snapshot_ { { QStringLiteral("ready"), true } };
    qint64 sequence_ = 0;
    std::optional<Answer> subscribe_answer_;
    std::atomic<int> subscribes_ { 0 };
    std::atomic<int> hellos_ { 0 };
    QHash<QString, Answer> scripts_;
    QList<Request> requests_;
    QHash<QString, vorlen::desktop::ipc::LocalRpcServer::FinalReply> held_;
};
