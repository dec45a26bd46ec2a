/*
 * Keeps the map of live transfers and sits between callers and the transport. Starting or
 * restoring builds a transfer, puts it in its first state, registers it and only then hands it to
 * the transport, so the transport never works on a transfer the map does not know. Control
 * requests go the other way round the same pair: the transfer decides first, and the transport
 * hears of it only on success. The transport may be null, in which case transfers are still
 * created and registered but nothing is forwarded.
 */
#include "desktop_client/relay/relay_client.h"

#include "core/desktop_diagnostics.h"

#include <QUuid>

namespace vorlen::desktop::relay {

namespace {

// Restored transfers are also constructed with a new random id, so an id is not a key that lasts
// across restarts.
QString new_transfer_id()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// A plain relay transfer is allowed on purpose, never silently.
void note_plaintext_send(const RelayTransfer &transfer)
{
    // One snapshot serves both the test and the log line, so they describe the same moment. The id
    // is logged as a fingerprint, not in the clear.
    const RelayTransferSnapshot snapshot = transfer.snapshot();
    if (snapshot.client_encrypted)
        return;
    VF_LOG_WARNING("desktop_relay plaintext_transfer direction={} transfer_fp={}",
        relay_transfer_direction_to_string(snapshot.direction),
        diagnostic_fingerprint(snapshot.transfer_id));
}

} // namespace

// An empty clock is replaced by the system clock, so transfers are built with the clock given here
// or that one.
RelayClient::RelayClient(std::shared_ptr<RelayTransport> transport, RelayRetryPolicy policy,
    std::shared_ptr<RelayTransferClock> clock)
    : transport_(std::move(transport))
    , retry_policy_(policy)
    , clock_(clock ? std::move(clock) : relay_system_transfer_clock())
{
}

void RelayClient::register_transfer(const std::shared_ptr<RelayTransfer> &transfer)
{
    std::lock_guard lock(mutex_);
    transfers_.insert(transfer->id(), transfer);
}

// The map lock is already released when on_created runs, so the callback may look the transfer up
// or list transfers through this client.
std::shared_ptr<RelayTransfer> RelayClient::register_send(std::shared_ptr<RelayTransfer> transfer,
    const std::function<void(std::shared_ptr<RelayTransfer>)> &on_created)
{
    register_transfer(transfer);
    note_plaintext_send(*transfer);
    // The caller records the transfer before any transport event can reach it.
    if (on_created)
        on_created(transfer);
    return transfer;
}

std::shared_ptr<RelayTransfer> RelayClient::start_send(const StartRelaySendRequest &request,
    std::function<void(std::shared_ptr<RelayTransfer>)> on_created)
{
    auto transfer
        = std::make_shared<RelayTransfer>(new_transfer_id(), request, retry_policy_, clock_);
    // Done before registration, so another thread listing transfers cannot see this one before it
    // has begun preparing.
    transfer->begin_preparing();
    register_send(transfer, on_created);
    if (transport_)
        transport_->start_send(transfer, request);
    return transfer;
}

std::shared_ptr<RelayTransfer> RelayClient::start_receive(const StartRelayReceiveRequest &request)
{
    auto transfer
        = std::make_shared<RelayTransfer>(new_transfer_id(), request, retry_policy_, clock_);
    transfer->begin_preparing();
    register_transfer(transfer);
    if (transport_)
        transport_->start_receive(transfer, request);
    return transfer;
}

std::shared_ptr<RelayTransfer> RelayClient::restore_send(const StartRelaySendRequest &request,
    const RelayResumeMetadata &metadata,
    std::function<void(std::shared_ptr<RelayTransfer>)> on_created)
{
    auto transfer
        = std::make_shared<RelayTransfer>(new_transfer_id(), request, retry_policy_, clock_);
    // Takes the place of begin_preparing and, like it, comes before registration, so the saved
    // progress is in place before the callback, other threads or the transport see the transfer.
    transfer->restore_from_resume(metadata);
    register_send(transfer, on_created);
    if (transport_)
        transport_->restore_send(transfer, request, metadata);
    return transfer;
}

std::shared_ptr<RelayTransfer> RelayClient::restore_receive(
    const StartRelayReceiveRequest &request, const RelayResumeMetadata &metadata)
{
    auto transfer
        = std::make_shared<RelayTransfer>(new_transfer_id(), request, retry_policy_, clock_);
    transfer->restore_from_resume(metadata);
    register_transfer(transfer);
    if (transport_)
        transport_->restore_receive(transfer, request, metadata);
    return transfer;
}

// With a transport, the callback is handed over and its timing is the transport's affair. Without
// one, it runs right here, before this method returns, with ok set to false.
void RelayClient::fetch_download_metadata(const StartRelayDownloadMetadataRequest &request,
    std::function<void(RelayDownloadMetadata)> callback)
{
    if (transport_) {
        transport_->fetch_download_metadata(request, std::move(callback));
        return;
    }
    if (!callback)
        return;
    RelayDownloadMetadata metadata;
    metadata.ok = false;
    metadata.error = QStringLiteral("Zazuv transport is not available.");
    callback(metadata);
}

// Takes each transfer's snapshot while holding the map lock. The order follows the hash and is not
// the order of creation.
QList<RelayTransferSnapshot> RelayClient::list_transfers() const
{
    std::lock_guard lock(mutex_);
    QList<RelayTransferSnapshot> snapshots;
    snapshots.reserve(transfers_.size());
    for (const auto &transfer : transfers_)
        snapshots.append(transfer->snapshot());
    return snapshots;
}

// Gives a null pointer for an unknown id. The returned reference keeps the transfer alive even if
// it is released from the map meanwhile.
std::shared_ptr<RelayTransfer> RelayClient::transfer(const QString &id) const
{
    std::lock_guard lock(mutex_);
    return transfers_.value(id);
}

// Shared path of cancel, pause and resume: operation is the step on the transfer, forward the
// matching call on the transport.
bool RelayClient::control(const QString &id, bool (RelayTransfer::*operation)(),
    void (RelayTransport::*forward)(const QString &))
{
    // Neither lock is held here: a transport may call back into the client.
    const std::shared_ptr<RelayTransfer> found = transfer(id);
    // An unknown id or a transfer that declines the change stops here, and the transport is not
    // told. Past this point the result is true, even with no transport.
    if (!found || !((*found).*operation)())
        return false;
    if (transport_)
        ((*transport_).*forward)(id);
    return true;
}

bool RelayClient::cancel_transfer(const QString &id)
{
    return control(id, &RelayTransfer::cancel, &RelayTransport::cancel);
}

bool RelayClient::pause_transfer(const QString &id)
{
    return control(id, &RelayTransfer::pause, &RelayTransport::pause);
}

bool RelayClient::resume_transfer(const QString &id)
{
    return control(id, &RelayTransfer::resume, &RelayTransport::resume);
}

// Unlike control, this holds the map lock across the transport call, so the state check and the
// erase act on the same entry. The mutex is not recursive: a transport that called back into this
// client from release_terminal_transfer would deadlock.
bool RelayClient::release_terminal_transfer(const QString &id)
{
    std::lock_guard lock(mutex_);
    const auto it = transfers_.constFind(id);
    if (it == transfers_.constEnd())
        return true;
    if (!relay_is_terminal_state(it.value()->snapshot().state))
        return false;
    // If the transport declines, the entry stays in the map and the caller can try again later.
    if (transport_ && !transport_->release_terminal_transfer(id))
        return false;
    transfers_.erase(it);
    return true;
}

} // namespace vorlen::desktop::relay
