#pragma once

#include "desktop_client/relay/relay_retry_policy.h"
#include "desktop_client/relay/relay_transfer.h"
#include "desktop_client/relay/relay_transfer_clock.h"
#include "desktop_client/relay/relay_transport.h"
#include "desktop_client/relay/relay_types.h"

#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>

namespace vorlen::desktop::relay {

// Creates and registers relay transfers, hands them to one transport, forwards control by id,
// lists snapshots and forgets finished transfers. Its lock guards only the map and may be held
// while a transfer's lock is taken, never the other way round. Destroying it only drops its
// references: whoever owns it cancels what must stop first.
class RelayClient
{
public:
    RelayClient(std::shared_ptr<RelayTransport> transport, RelayRetryPolicy policy,
        std::shared_ptr<RelayTransferClock> clock = {});

    RelayClient(const RelayClient &) = delete;
    RelayClient &operator=(const RelayClient &) = delete;

    std::shared_ptr<RelayTransfer> start_send(const StartRelaySendRequest &request,
        std::function<void(std::shared_ptr<RelayTransfer>)> on_created = {});
    std::shared_ptr<RelayTransfer> start_receive(const StartRelayReceiveRequest &request);
    std::shared_ptr<RelayTransfer> restore_send(const StartRelaySendRequest &request,
        const RelayResumeMetadata &metadata,
        std::function<void(std::shared_ptr<RelayTransfer>)> on_created = {});
    std::shared_ptr<RelayTransfer> restore_receive(
        const StartRelayReceiveRequest &request, const RelayResumeMetadata &metadata);
    void fetch_download_metadata(const StartRelayDownloadMetadataRequest &request,
        std::function<void(RelayDownloadMetadata)> callback);

    [[nodiscard]] QList<RelayTransferSnapshot> list_transfers() const;
    [[nodiscard]] std::shared_ptr<RelayTransfer> transfer(const QString &id) const;
    bool cancel_transfer(const QString &id);
    bool pause_transfer(const QString &id);
    bool resume_transfer(const QString &id);
    // True when the id is unknown or the terminal transfer was released; false while the
    // transfer runs or the transport still holds something for it.
    bool release_terminal_transfer(const QString &id);

private:
    std::shared_ptr<RelayTransfer> register_send(std::shared_ptr<RelayTransfer> transfer,
        const std::function<void(std::shared_ptr<RelayTransfer>)> &on_created);
    void register_transfer(const std::shared_ptr<RelayTransfer> &transfer);
    bool control(const QString &id, bool (RelayTransfer::*operation)(),
        void (RelayTransport::*forward)(const QString &));

    mutable std::mutex mutex_;
    std::shared_ptr<RelayTransport> transport_;
    RelayRetryPolicy retry_policy_;
    std::shared_ptr<RelayTransferClock> clock_;
    QHash<QString, std::shared_ptr<RelayTransfer>> transfers_;
};

} // namespace vorlen::desktop::relay
