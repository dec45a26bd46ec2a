#pragma once

// Chooses, per transfer on a worker lane, between the live WebSocket transport and the cloud
// transport, by the context key of the start request and the contexts registered for it.

#include "desktop_client/relay/relay_client_config.h"
#include "desktop_client/relay/relay_transport.h"
#include "desktop_client/relay/relay_types.h"
#include "native_relay/cloud/cloud_checkpoint.h"
#include "native_relay/cloud/cloud_relay_transport.h"
#include "native_relay/cloud/cloud_transfer_context.h"
#include "native_relay/transport/worker_relay_transport.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace vorlen::native {
class TransferResources;
}

namespace vorlen::desktop_agent {

// The contexts of the cloud files the runtime launched, by context key (the secret reference of
// the file's checkpoint). Shared by the runtime thread and every lane; hands out copies only.
class CloudRelayContextRegistry
{
public:
    using ProgressCallback = std::function<bool(const native::CloudCheckpoint &)>;

    struct Entry
    {
        native::CloudTransferContext context;
        ProgressCallback progress_callback;
    };

    explicit CloudRelayContextRegistry(std::shared_ptr<native::TransferResources> resources);

    // False, changing nothing, for a blank key, a context whose checkpoint is missing or stored
    // under another name, a job key that is not 32 bytes, or another file under the same key.
    [[nodiscard]] bool register_context(const QString &key, const native::CloudTransferContext &context,
                                        ProgressCallback progress_callback);
    [[nodiscard]] std::optional<native::CloudTransferContext> context(const QString &key) const;
    [[nodiscard]] ProgressCallback progress_callback(const QString &key) const;
    void remove(const QString &key);

private:
    std::shared_ptr<native::TransferResources> resources;
    mutable std::mutex mutex;
    QHash<QString, Entry> entries;
};

// The resume metadata a cloud file shows the relay layer: where it stands, never a secret.
[[nodiscard]] desktop::relay::RelayResumeMetadata
protected_resume_metadata(const native::CloudTransferContext &context);

class CloudRelayTransportRouter : public QObject, public desktop::relay::RelayTransport
{
public:
    using RelayTransfer = desktop::relay::RelayTransfer;
    using Direction = desktop::relay::RelayTransferDirection;
    // Builds the cloud backend from its four callbacks; empty builds the real cloud transport.
    using CloudTransportFactory = std::function<std::shared_ptr<desktop::relay::RelayTransport>(
        native::CloudRelayTransport::ContextProvider, native::CloudRelayTransport::CheckpointLoader,
        native::CloudRelayTransport::CheckpointCallback progress,
        native::CloudRelayTransport::CheckpointCallback publisher)>;

    // `live_factory` empty builds the WebSocket transport.
    CloudRelayTransportRouter(desktop::relay::RelayClientConfig config,
                              std::shared_ptr<CloudRelayContextRegistry> registry,
                              desktop::relay::WorkerRelayTransportFactory live_factory = {},
                              CloudTransportFactory cloud_factory = {});
    ~CloudRelayTransportRouter() override;
    CloudRelayTransportRouter(const CloudRelayTransportRouter &) = delete;
    CloudRelayTransportRouter &operator=(const CloudRelayTransportRouter &) = delete;

    void start_send(const std::shared_ptr<RelayTransfer> &transfer,
                    const desktop::relay::StartRelaySendRequest &request) override;
    void start_receive(const std::shared_ptr<RelayTransfer> &transfer,
                       const desktop::relay::StartRelayReceiveRequest &request) override;
    void restore_send(const std::shared_ptr<RelayTransfer> &transfer,
                      const desktop::relay::StartRelaySendRequest &request,
                      const desktop::relay::RelayResumeMetadata &metadata) override;
    void restore_receive(const std::shared_ptr<RelayTransfer> &transfer,
                         const desktop::relay::StartRelayReceiveRequest &request,
                         const desktop::relay::RelayResumeMetadata &metadata) override;
    void fetch_download_metadata(const desktop::relay::StartRelayDownloadMetadataRequest &request,
                                 std::function<void(desktop::relay::RelayDownloadMetadata)> callback) override;
    void cancel(const QString &id) override;
    void pause(const QString &id) override;
    void resume(const QString &id) override;
    void update_session_cookie(const QString &cookie) override;
    using RelayTransport::update_session_cookie;
    [[nodiscard]] bool is_quiescent(const QString &id) const override;

    // A lane's transport factory that builds one router per job over the shared registry.
    [[nodiscard]] static desktop::relay::WorkerRelayTransportFactory
    lane_factory(std::shared_ptr<CloudRelayContextRegistry> registry,
                 desktop::relay::WorkerRelayTransportFactory live_factory = {},
                 CloudTransportFactory cloud_factory = {});

private:
    [[nodiscard]] std::shared_ptr<desktop::relay::RelayTransport>
    backend(const QString &key, const std::shared_ptr<RelayTransfer> &transfer, Direction direction);
    [[nodiscard]] std::shared_ptr<desktop::relay::RelayTransport> live_backend() const;
    void fail_unavailable(const std::shared_ptr<RelayTransfer> &transfer) const;
    template <typename Request>
    void start(const std::shared_ptr<RelayTransfer> &transfer, const Request &request,
               Direction direction);

    desktop::relay::RelayClientConfig config;
    std::shared_ptr<CloudRelayContextRegistry> registry;
    std::shared_ptr<desktop::relay::RelayTransport> active_backend;
    desktop::relay::WorkerRelayTransportFactory live_factory;
    CloudTransportFactory cloud_factory;
};

} // namespace vorlen::desktop_agent
