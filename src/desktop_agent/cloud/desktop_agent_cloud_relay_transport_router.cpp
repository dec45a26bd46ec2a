/*
 * Carries a relay job from its start request to a backend transport and forwards later control
 * calls to that backend. An empty context key leads to the live transport; otherwise the key must
 * have been registered beforehand, and a key without a matching context fails the transfer instead
 * of falling back to live. For a cloud job the router copies the registered context and hands it
 * to the cloud transport through callbacks, so the backend works on a snapshot. The registry is
 * shared between threads and locks its own mutex, while the router's active backend and config
 * have no lock.
 */
#include "desktop_agent/cloud/desktop_agent_cloud_relay_transport_router.h"

#include "desktop_client/relay/relay_transfer.h"
#include "desktop_client/relay/relay_transport_event.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"
#include "native_relay/transport/relay_transport.h"

#include <QThread>

namespace vorlen::desktop_agent {

namespace {

using desktop::relay::RelayResumeMetadata;
using desktop::relay::RelayTransport;
using desktop::relay::RelayTransportEvent;
using desktop::relay::RelayTransportEventType;

// Qt objects go on the thread they live on, whoever drops the last reference.
template <typename T>
std::shared_ptr<RelayTransport> owned_on_its_thread(T *object)
{
    // The deleter runs on whichever thread releases the last reference. On a foreign thread
    // deleteLater posts the deletion to the object's own event loop, so destruction there happens
    // later and not before the release returns.
    return std::shared_ptr<RelayTransport>(object, [](T *o) {
        if (o->thread() == QThread::currentThread())
            delete o;
        else
            o->deleteLater();
    });
}

// Decides whether a start becomes a restore. A committed segment counts in both directions. A
// receive also counts once its destination identity is recorded, even at segment 0, whereas a send
// at segment 0 starts afresh.
bool shows_progress(const native::CloudCheckpoint &checkpoint)
{
    return checkpoint.next_committed_segment != 0
        || (checkpoint.direction == native::CloudCheckpointDirection::receive
            && !checkpoint.recipient_destination_identity.isEmpty());
}

RelayTransportEvent resume_event(const RelayResumeMetadata &metadata)
{
    RelayTransportEvent event;
    event.type = RelayTransportEventType::resume_metadata_updated;
    event.resume_metadata = metadata;
    return event;
}

} // namespace

CloudRelayContextRegistry::CloudRelayContextRegistry(
    std::shared_ptr<native::TransferResources> resources_in)
    : resources(std::move(resources_in))
{
}

bool CloudRelayContextRegistry::register_context(const QString &key,
                                                 const native::CloudTransferContext &context,
                                                 ProgressCallback progress_callback)
{
    // The checkpoint is tested before it is dereferenced. Requiring its secret_ref to equal the
    // key ties the entry to the name its secret is stored under. Trimming serves the blank test
    // alone; the key is stored as given.
    if (key.trimmed().isEmpty() || !context.checkpoint || context.checkpoint->secret_ref != key
        || context.job_key.size() != 32)
        return false;
    const std::lock_guard lock(mutex);
    // Registering the same transfer, file and direction again is allowed and replaces the entry,
    // which is how a newer checkpoint or callback gets in. A key already held by a different file
    // is refused, so a running job's context can't be swapped for another's.
    const auto existing = entries.constFind(key);
    if (existing != entries.cend()
        && (existing->context.transfer_id != context.transfer_id
            || existing->context.file_id != context.file_id
            || existing->context.direction != context.direction))
        return false;
    Entry entry{context, std::move(progress_callback)};
    // The registry's resources replace those the caller's context carried, so the registered files
    // share one set. With no registry resources, the context keeps its own.
    if (resources)
        entry.context.resources = resources;
    entries.insert(key, std::move(entry));
    return true;
}

std::optional<native::CloudTransferContext>
CloudRelayContextRegistry::context(const QString &key) const
{
    const std::lock_guard lock(mutex);
    const auto found = entries.constFind(key);
    if (found == entries.cend())
        return std::nullopt;
    // The copy is made while the lock is held, so the caller can go on using it after the entry is
    // replaced or removed.
    return found->context;
}

CloudRelayContextRegistry::ProgressCallback
CloudRelayContextRegistry::progress_callback(const QString &key) const
{
    const std::lock_guard lock(mutex);
    const auto found = entries.constFind(key);
    // An unknown key and an entry registered without a callback both give an empty function. The
    // copy is called outside the lock, so a callback may itself use the registry without
    // deadlocking.
    return found == entries.cend() ? ProgressCallback{} : found->progress_callback;
}

void CloudRelayContextRegistry::remove(const QString &key)
{
    const std::lock_guard lock(mutex);
    entries.remove(key);
}

RelayResumeMetadata protected_resume_metadata(const native::CloudTransferContext &context)
{
    RelayResumeMetadata metadata;
    metadata.transfer_id = context.transfer_id;
    // Set before the checkpoint test, so a context without a checkpoint still reads as resumable,
    // just with no path or offset filled in.
    metadata.resume_eligible = true;
    if (!context.checkpoint)
        return metadata;
    const native::CloudCheckpoint &checkpoint = *context.checkpoint;
    metadata.partial_path = checkpoint.partial_path;
    // The offset is the end of the last committed segment, hence the index minus one. With
    // next_committed_segment 3 the layout of segment 2 is asked for; if that starts at 2000 and
    // holds 1000 bytes, staked_offset becomes 3000. At 0 there is no such segment, and a negative
    // size would turn into a huge number in the quint64 cast, so both leave the offset at its
    // default, as does a layout that can't be computed.
    if (checkpoint.next_committed_segment > 0 && checkpoint.logical_size >= 0) {
        const auto layout = native::cloud_transfer::segment_layout(quint64(checkpoint.logical_size),
                                                           checkpoint.frames_per_segment,
                                                           checkpoint.next_committed_segment - 1);
        if (layout)
            metadata.staked_offset = qint64(layout->plaintext_offset + layout->plaintext_size);
    }
    return metadata;
}

CloudRelayTransportRouter::CloudRelayTransportRouter(
    desktop::relay::RelayClientConfig config_in,
    std::shared_ptr<CloudRelayContextRegistry> registry_in,
    desktop::relay::WorkerRelayTransportFactory live_factory_in, CloudTransportFactory cloud_factory_in)
    : config(std::move(config_in))
    , registry(std::move(registry_in))
    , live_factory(std::move(live_factory_in))
    , cloud_factory(std::move(cloud_factory_in))
{
}

CloudRelayTransportRouter::~CloudRelayTransportRouter() = default;

desktop::relay::WorkerRelayTransportFactory
CloudRelayTransportRouter::lane_factory(std::shared_ptr<CloudRelayContextRegistry> registry,
                                        desktop::relay::WorkerRelayTransportFactory live_factory,
                                        CloudTransportFactory cloud_factory)
{
    // Each call of the returned factory builds a new router with its own config and active
    // backend; the registry is the part they share.
    return [registry = std::move(registry), live_factory = std::move(live_factory),
            cloud_factory = std::move(cloud_factory)](const desktop::relay::RelayClientConfig &config) {
        return owned_on_its_thread(
            new CloudRelayTransportRouter(config, registry, live_factory, cloud_factory));
    };
}

std::shared_ptr<RelayTransport> CloudRelayTransportRouter::live_backend() const
{
    if (live_factory)
        return live_factory(config);
    return owned_on_its_thread(new desktop::relay::QWebSocketRelayTransport(config));
}

// Returns null for a cloud key that can't be served, and the callers turn that into a failed
// transfer. Live transport is chosen for an empty key alone.
std::shared_ptr<RelayTransport>
CloudRelayTransportRouter::backend(const QString &key, const std::shared_ptr<RelayTransfer> &transfer,
                                   Direction direction)
{
    if (key.isEmpty())
        return live_backend();
    if (!registry)
        return nullptr;
    std::optional<native::CloudTransferContext> context = registry->context(key);
    // A context registered for sending can't serve a receive, or the reverse.
    if (!context || context->direction != direction)
        return nullptr;
    // These two settings come from the lane's config and are written to the local copy; the
    // registry's entry stays as registered.
    context->source_open_flag = config.source_option;
    context->allow_loopback_http = config.allow_local_http;
    auto progress = registry->progress_callback(key);

    // The callbacks hold the context by value, so a later registration under this key doesn't
    // reach a backend already built. They also hold the transfer, keeping it alive as long as the
    // backend keeps them.
    native::CloudRelayTransport::ContextProvider provider =
        [context = *context, transfer](const std::shared_ptr<RelayTransfer> &asked,
                                       Direction) -> std::optional<native::CloudTransferContext> {
        // Transfers are compared by id, not by pointer, so another object for the same transfer is
        // accepted. The direction needs no test here because it was matched before the callback
        // was made.
        if (!asked || asked->id() != transfer->id())
            return std::nullopt;
        return context;
    };
    // Answers from the snapshot's checkpoint and ignores the resume metadata passed in, which
    // holds no full checkpoint.
    native::CloudRelayTransport::CheckpointLoader loader =
        [context = *context, transfer](const std::shared_ptr<RelayTransfer> &asked, Direction asked_direction,
                                       const RelayResumeMetadata &) -> std::optional<native::CloudCheckpoint> {
        if (!asked || asked->id() != transfer->id() || context.direction != asked_direction
            || !context.checkpoint)
            return std::nullopt;
        return context.checkpoint;
    };
    native::CloudRelayTransport::CheckpointCallback publisher;
    // Only a receive gets a publisher; for a send the function stays empty. It rebuilds the resume
    // metadata from the new checkpoint on a copy of the context and reads the control generation
    // at each call. An update that yields no result is reported as false.
    if (direction == Direction::receive) {
        publisher = [context = *context, transfer](const native::CloudCheckpoint &checkpoint) {
            native::CloudTransferContext advanced = context;
            advanced.checkpoint = checkpoint;
            const std::optional<bool> applied = transfer->apply_transport_event_if_current(
                resume_event(protected_resume_metadata(advanced)), transfer->control_generation());
            return applied.value_or(false);
        };
    }
    if (cloud_factory)
        return cloud_factory(std::move(provider), std::move(loader), std::move(progress),
                             std::move(publisher));
    return owned_on_its_thread(new native::CloudRelayTransport(
        std::move(provider), std::move(loader), std::move(progress), std::move(publisher)));
}

void CloudRelayTransportRouter::fail_unavailable(const std::shared_ptr<RelayTransfer> &transfer) const
{
    RelayTransportEvent event;
    event.type = RelayTransportEventType::failed;
    event.error_category = desktop::relay::RelayErrorCategory::unsupported;
    event.error_message = QStringLiteral("Cloud transfer context is unavailable.");
    transfer->apply_transport_event(event);
}

template <typename Request>
void CloudRelayTransportRouter::start(const std::shared_ptr<RelayTransfer> &transfer,
                                      const Request &request, Direction direction)
{
    if (!transfer)
        return;
    // The assignment drops the router's reference to any earlier backend. After a failure it is
    // null, so later control calls do nothing.
    active_backend = backend(request.cloud_context_id, transfer, direction);
    if (!active_backend) {
        fail_unavailable(transfer);
        return;
    }
    std::optional<native::CloudTransferContext> context;
    if (registry && !request.cloud_context_id.isEmpty())
        context = registry->context(request.cloud_context_id);
    // A checkpoint with progress turns the start into a restore: a send with
    // next_committed_segment 4 goes to restore_send, one with 0 falls through to start_send.
    if (context && context->checkpoint && shows_progress(*context->checkpoint)) {
        // The transfer is given its position before the backend begins. The result is ignored on
        // purpose: the restore goes ahead whether or not the event was applied.
        const RelayResumeMetadata metadata = protected_resume_metadata(*context);
        (void)transfer->apply_transport_event_if_current(resume_event(metadata),
                                                         transfer->control_generation());
        // The branch must be chosen at compile time, since each backend method accepts just one of
        // the two request types.
        if constexpr (std::is_same_v<Request, desktop::relay::StartRelaySendRequest>)
            active_backend->restore_send(transfer, request, metadata);
        else
            active_backend->restore_receive(transfer, request, metadata);
        return;
    }
    if constexpr (std::is_same_v<Request, desktop::relay::StartRelaySendRequest>)
        active_backend->start_send(transfer, request);
    else
        active_backend->start_receive(transfer, request);
}

void CloudRelayTransportRouter::start_send(const std::shared_ptr<RelayTransfer> &transfer,
                                           const desktop::relay::StartRelaySendRequest &request)
{
    start(transfer, request, Direction::send);
}

void CloudRelayTransportRouter::start_receive(const std::shared_ptr<RelayTransfer> &transfer,
                                              const desktop::relay::StartRelayReceiveRequest &request)
{
    start(transfer, request, Direction::receive);
}

void CloudRelayTransportRouter::restore_send(const std::shared_ptr<RelayTransfer> &transfer,
                                             const desktop::relay::StartRelaySendRequest &request,
                                             const RelayResumeMetadata &metadata)
{
    if (!transfer)
        return;
    active_backend = backend(request.cloud_context_id, transfer, Direction::send);
    if (!active_backend) {
        fail_unavailable(transfer);
        return;
    }
    active_backend->restore_send(transfer, request, metadata);
}

void CloudRelayTransportRouter::restore_receive(const std::shared_ptr<RelayTransfer> &transfer,
                                                const desktop::relay::StartRelayReceiveRequest &request,
                                                const RelayResumeMetadata &metadata)
{
    if (!transfer)
        return;
    active_backend = backend(request.cloud_context_id, transfer, Direction::receive);
    if (!active_backend) {
        fail_unavailable(transfer);
        return;
    }
    // For a registered cloud file the checkpoint's partial path overrides the caller's, while the
    // other metadata fields pass through. A live receive keeps the caller's metadata unchanged.
    RelayResumeMetadata restored = metadata;
    if (registry && !request.cloud_context_id.isEmpty()) {
        const auto context = registry->context(request.cloud_context_id);
        if (context && context->checkpoint)
            restored.partial_path = context->checkpoint->partial_path;
    }
    active_backend->restore_receive(transfer, request, restored);
}

void CloudRelayTransportRouter::fetch_download_metadata(
    const desktop::relay::StartRelayDownloadMetadataRequest &request,
    std::function<void(desktop::relay::RelayDownloadMetadata)> callback)
{
    // Metadata is fetched over the live transport regardless of registered contexts. Holding the
    // backend as the active one keeps it alive after this call and directs later control calls to
    // it.
    active_backend = live_backend();
    active_backend->fetch_download_metadata(request, std::move(callback));
}

void CloudRelayTransportRouter::cancel(const QString &id)
{
    if (active_backend)
        active_backend->cancel(id);
}

void CloudRelayTransportRouter::pause(const QString &id)
{
    if (active_backend)
        active_backend->pause(id);
}

void CloudRelayTransportRouter::resume(const QString &id)
{
    if (active_backend)
        active_backend->resume(id);
}

void CloudRelayTransportRouter::update_session_cookie(const QString &cookie)
{
    // Kept in the config so that live backends built later receive it too, and forwarded to the
    // one now running.
    config.session_cookie = cookie;
    if (active_backend)
        active_backend->update_session_cookie(cookie);
}

bool CloudRelayTransportRouter::is_quiescent(const QString &id) const
{
    // With no backend, before a start or after a failed one, there is nothing to wait for.
    return active_backend ? active_backend->is_quiescent(id) : true;
}

} // namespace vorlen::desktop_agent
