#pragma once

#include "desktop_client/relay/relay_client_config.h"
#include "desktop_client/relay/relay_transport.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

namespace vorlen::desktop::relay {

// Builds one inner transport from its job's configuration; called on the job's lane thread.
using WorkerRelayTransportFactory
    = std::function<std::shared_ptr<RelayTransport>(const RelayClientConfig &config)>;

// Runs every relay transfer on its own inner transport, on a bounded set of lane threads
// ("RelayTransfer-%1"). The object and its bookkeeping belong to the thread that created it (the
// owner); lanes reach it by queued calls and by one blocking bridge for the runtime's callbacks.
class WorkerRelayTransport : public QObject, public RelayTransport
{
public:
    // How long a lane waits for the owner thread to answer one of the runtime's callbacks.
    static constexpr std::chrono::milliseconds default_bridge_wait_bound{60000};

    // `lane_count` is clamped to 1..64; an empty factory builds the WebSocket transport.
    WorkerRelayTransport(RelayClientConfig config, int lane_count,
        WorkerRelayTransportFactory factory = {},
        std::chrono::milliseconds bridge_wait_bound = default_bridge_wait_bound);
    // Cancels every job bound to a lane and waits until the lanes wound down; jobs still waiting
    // for a lane are dropped unstarted.
    ~WorkerRelayTransport() override;

    WorkerRelayTransport(const WorkerRelayTransport &) = delete;
    WorkerRelayTransport &operator=(const WorkerRelayTransport &) = delete;

    void start_send(const std::shared_ptr<RelayTransfer> &transfer,
        const StartRelaySendRequest &request) override;
    void start_receive(const std::shared_ptr<RelayTransfer> &transfer,
        const StartRelayReceiveRequest &request) override;
    void restore_send(const std::shared_ptr<RelayTransfer> &transfer,
        const StartRelaySendRequest &request, const RelayResumeMetadata &metadata) override;
    void restore_receive(const std::shared_ptr<RelayTransfer> &transfer,
        const StartRelayReceiveRequest &request, const RelayResumeMetadata &metadata) override;
    void fetch_download_metadata(const StartRelayDownloadMetadataRequest &request,
        std::function<void(RelayDownloadMetadata)> callback) override;
    void cancel(const QString &id) override;
    void pause(const QString &id) override;
    void resume(const QString &id) override;
    void update_session_cookie(const QString &cookie) override;
    void update_session_cookie(const QString &cookie, unsigned long long generation) override;
    [[nodiscard]] bool is_quiescent(const QString &id) const override;
    bool release_terminal_transfer(const QString &id) override;

    struct Impl;

private:
    friend class WorkerRelayTransportTestAccess;

    std::unique_ptr<Impl> impl_;
};

} // namespace vorlen::desktop::relay
