#pragma once

#include "native_client/in_memory_native_secure_store.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace vorlen::native {

class EndpointResolver;
class SessionClient;

// Creates an account from the desktop: browser-verified registration challenge, submission,
// then a wait for the e-mail verification. Lives on a thread of its own; the new session is
// kept in memory only and signed out once the address is verified.
class RegistrationWorker : public QObject
{
    Q_OBJECT

public:
    explicit RegistrationWorker(
        std::shared_ptr<std::atomic_bool> running = nullptr, QObject *parent = nullptr);
    ~RegistrationWorker() override;

    // Seconds since the epoch; tests drive the deadlines through it.
    void set_clock_for_testing(std::function<std::int64_t()> now_seconds);
    void set_poll_interval_for_testing(int interval_ms);
    // Runs on the worker's thread as the destructor begins.
    void set_teardown_hook_for_testing(std::function<void()> hook);
    [[nodiscard]] bool holds_secrets_for_testing() const;

public slots:
    void start(const QUrl &bootstrap, const QString &username, const QString &email,
        const QString &password);
    void accountCommand(const QJsonObject &command);
    void cancel();

signals:
    void browserRequested(const QUrl &url);
    void progress(const QString &state, const QString &message);
    void accountResult(const QJsonObject &result);
    void finished();

private:
    void poll();
    void submit();
    void fail(const QString &message);
    [[nodiscard]] bool should_stop() const;
    void stop_and_finish();
    void wipe_password();
    [[nodiscard]] std::int64_t now() const;

    std::shared_ptr<std::atomic_bool> running_;
    bool cancelled_ = false;
    QTimer poll_timer_;
    InMemoryNativeSecureStore secure_store_;
    std::unique_ptr<EndpointResolver> resolver_;
    std::unique_ptr<SessionClient> session_client_;
    QString username_;
    QString email_;
    QString password_;
    QString login_challenge_id_;
    std::int64_t deadline_ = 0;
    int phase_ = 0;
    std::function<std::int64_t()> now_seconds_;
    std::function<void()> teardown_hook_;
};

} // namespace vorlen::native
