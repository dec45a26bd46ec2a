#pragma once

#include "desktop_client/relay/relay_client_config.h"
#include "desktop_client/relay/relay_transport.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vorlen::test {

class ScriptedRelayTransport;

// What every transport of one scripted factory was asked, in order, with the thread it ran on.
// Safe from any thread.
class ScriptedRelayLog
{
public:
    struct Call
    {
        QString operation; // "start_send", "pause", "cookie", …
        QString id; // transfer id; the cookie for "cookie"
        QString thread_name;
    };

    void record(const QString &operation, const QString &id);
    [[nodiscard]] QList<Call> calls() const;
    [[nodiscard]] int count(const QString &operation, const QString &id = QString()) const;
    [[nodiscard]] std::optional<Call> first(const QString &operation, const QString &id) const;

    // Per transfer id; true until set otherwise.
    void set_quiescent(const QString &id, bool quiescent);
    [[nodiscard]] bool quiescent(const QString &id) const;

private:
    mutable std::mutex mutex_;
    QList<Call> calls_;
    std::map<QString, bool> quiescent_;
};

// An inner relay transport that moves no bytes: it records its calls and lets a test run code
// (its configuration's callbacks, transport events) on the thread it lives on.
class ScriptedRelayTransport : public QObject, public vorlen::desktop::relay::RelayTransport
{
public:
    using Transfer = std::shared_ptr<vorlen::desktop::relay::RelayTransfer>;

    ScriptedRelayTransport(vorlen::desktop::relay::RelayClientConfig config,
        std::shared_ptr<ScriptedRelayLog> log,
        std::function<void(ScriptedRelayTransport &, const QString &operation)> on_call);

    [[nodiscard]] const vorlen::desktop::relay::RelayClientConfig &config() const
    {
        return config_;
    }
    // The transfer it was started with; set on its own thread.
    [[nodiscard]] Transfer transfer() const;
    // Queues `function` to this transport's thread.
    void run(std::function<void()> function);

    void start_send(const Transfer &transfer,
        const vorlen::desktop::relay::StartRelaySendRequest &request) override;
    void start_receive(const Transfer &transfer,
        const vorlen::desktop::relay::StartRelayReceiveRequest &request) override;
    void restore_send(const Transfer &transfer,
        const vorlen::desktop::relay::StartRelaySendRequest &request,
        const vorlen::desktop::relay::RelayResumeMetadata &metadata) override;
    void restore_receive(const Transfer &transfer,
        const vorlen::desktop::relay::StartRelayReceiveRequest &request,
        const vorlen::desktop::relay::RelayResumeMetadata &metadata) override;
    void fetch_download_metadata(
        const vorlen::desktop::relay::StartRelayDownloadMetadataRequest &request,
        std::function<void(vorlen::desktop::relay::RelayDownloadMetadata)> callback) override;
    void cancel(const QString &id) override;
    void pause(const QString &id) override;
    void resume(const QString &id) override;
    void update_session_cookie(const QString &cookie) override;
    [[nodiscard]] bool is_quiescent(const QString &id) const override;

private:
    void started(const QString &operation, const Transfer &transfer);
    void called(const QString &operation, const QString &id);

    vorlen::desktop::relay::RelayClientConfig config_;
    std::shared_ptr<ScriptedRelayLog> log_;
    std::function<void(ScriptedRelayTransport &, const QString &)> on_call_;
    mutable std::mutex mutex_;
    Transfer transfer_;
};

// Builds scripted transports and keeps track of them by the transfer they were started with.
class ScriptedRelayTransportFactory
{
public:
    using Factory = std::function<std::shared_ptr<vorlen::desktop::relay::RelayTransport>(
        const vorlen::desktop::relay::RelayClientConfig &)>;

    ScriptedRelayTransportFactory();

    // Runs on the transport's thread after every recorded call ("start_send", "resume", …).
    void set_on_call(std::function<void(ScriptedRelayTransport &, const QString &)> on_call);
    [[nodiscard]] Factory factory();
    [[nodiscard]] const std::shared_ptr<ScriptedRelayLog> &log() const { return log_; }
    [[nodiscard]] int built() const;
    // The live transport started for `id`, empty once it was dropped.
    [[nodiscard]] std::shared_ptr<ScriptedRelayTransport> transport_for(const QString &id) const;
    // The configuration the n-th transport (from 0) was built with.
    [[nodiscard]] std::optional<vorlen::desktop::relay::RelayClientConfig> config_of(int n) const;

private:
    struct State
    {
        mutable std::mutex mutex;
        std::function<void(ScriptedRelayTransport &, const QString &)> on_call;
        std::vector<std::weak_ptr<ScriptedRelayTransport>> transports;
        std::vector<vorlen::desktop::relay::RelayClientConfig> configs;
    };

    std::shared_ptr<ScriptedRelayLog> log_;
    std::shared_ptr<State> state_;
};

} // namespace vorlen::test
