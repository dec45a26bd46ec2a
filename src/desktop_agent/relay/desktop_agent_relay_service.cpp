/*
 * Forms the entry to the relay runtime: the public class passes calls on to a shared Impl, which
 * routes requests by method name and resolves outside ids to queue records. A request goes from
 * handle_ipc through the handler table to one handler, which takes over the reply; an unknown
 * method is answered through complete, which publishes a snapshot first. The lookups all search
 * the in-memory queue in the shared state, so they see only records loaded there.
 */
#include "desktop_agent/relay/desktop_agent_relay_service.h"

#include "desktop_agent/relay/desktop_agent_relay_service_p.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QHash>

namespace vorlen::desktop::agent_detail {

namespace {

using Handler = void (AgentRelayRuntimeService::Impl::*)(
    const QJsonObject &, std::function<void(QJsonObject)>);

// Method name to handler. Each handler joins this table with the work that builds it; until
// then its method is answered as unknown.
const QHash<QString, Handler> &relay_ipc_handlers()
{
    // Built on the first call and then shared. The two cloudLinks methods use one handler, which
    // receives the whole request and with it the method name.
    static const QHash<QString, Handler> handlers{
        {QStringLiteral("relay.beginSend"), &AgentRelayRuntimeService::Impl::handle_begin_send},
        {QStringLiteral("relay.beginReceive"), &AgentRelayRuntimeService::Impl::handle_begin_receive},
        {QStringLiteral("relay.fetchDownloadMetadata"), &AgentRelayRuntimeService::Impl::handle_fetch_download_metadata},
        {QStringLiteral("relay.beginBundleReceive"), &AgentRelayRuntimeService::Impl::handle_begin_bundle_receive},
        {QStringLiteral("relay.retryBundleChild"), &AgentRelayRuntimeService::Impl::handle_retry_bundle_child},
        {QStringLiteral("cloudLinks.list"), &AgentRelayRuntimeService::Impl::handle_saved_cloud_links},
        {QStringLiteral("cloudLinks.forget"), &AgentRelayRuntimeService::Impl::handle_saved_cloud_links},
        {QStringLiteral("relay.refreshProductContext"), &AgentRelayRuntimeService::Impl::handle_refresh_product_context},
    };
    return handlers;
}

} // namespace

AgentRelayRuntimeService::AgentRelayRuntimeService(Dependencies dependencies)
    : d(std::make_shared<Impl>(std::move(dependencies)))
{
}

// Releases this object's share of the Impl, which lives on while another shared pointer to it
// exists.
AgentRelayRuntimeService::~AgentRelayRuntimeService() = default;

// Holds the same names as the handler table and has to be kept in step with it: a name listed only
// here would be answered as unknown.
QList<QString> AgentRelayRuntimeService::ipc_methods()
{
    static const QList<QString> methods = {
        QStringLiteral("relay.beginSend"),
        QStringLiteral("relay.beginReceive"),
        QStringLiteral("relay.beginBundleReceive"),
        QStringLiteral("relay.retryBundleChild"),
        QStringLiteral("relay.fetchDownloadMetadata"),
        QStringLiteral("relay.refreshProductContext"),
        QStringLiteral("cloudLinks.list"),
        QStringLiteral("cloudLinks.forget"),
    };
    return methods;
}

void AgentRelayRuntimeService::initialize()
{
    d->initialize();
}

void AgentRelayRuntimeService::handle_ipc(
    const QJsonObject &request, std::function<void(QJsonObject)> reply)
{
    d->handle_ipc(request, std::move(reply));
}

void AgentRelayRuntimeService::clear_state()
{
    d->clear_state();
}

void AgentRelayRuntimeService::invalidate_product_context()
{
    d->invalidate_product_context();
}

void AgentRelayRuntimeService::refresh_product_context()
{
    d->refresh_selected_product_context();
}

void AgentRelayRuntimeService::move_runtime_objects_to_thread(QThread *thread)
{
    d->move_runtime_objects_to_thread(thread);
}

void AgentRelayRuntimeService::schedule_queue()
{
    d->schedule_relay_queue();
}

// Returns the live state, not a copy, so a held reference shows later changes.
const AgentRelayState &AgentRelayRuntimeService::state() const
{
    return d->state;
}

qint64 AgentRelayRuntimeService::queue_generation() const
{
    return d->queue_generation;
}

// Only stores the text; publishing a snapshot is left to the caller.
void AgentRelayRuntimeService::set_queue_error(const QString &text)
{
    d->state.error = text;
}

// Refers to the live vector: a change to the queue can invalidate pointers and iterators taken
// from it.
const std::vector<DesktopTransferQueueRecord> &AgentRelayRuntimeService::queue_records() const
{
    return d->state.relay_queue_records;
}

// Accepts a queue id or the "relay:" form and returns a copy, which stays valid when the queue
// changes afterwards.
std::optional<DesktopTransferQueueRecord> AgentRelayRuntimeService::queue_record_for_request(
    const QString &id) const
{
    const QString queue_id = d->relay_queue_id_for_request(id).trimmed();
    for (const DesktopTransferQueueRecord &record : d->state.relay_queue_records) {
        if (record.queue_id == queue_id)
            return record;
    }
    return std::nullopt;
}

// With no matching record, or no transport for its direction, there is nothing to wait for and the
// answer is true. Otherwise the transport is asked by the record's transfer id, since the given id
// may be of another form.
bool AgentRelayRuntimeService::queue_transfer_quiescent(const QString &id) const
{
    const auto record = queue_record_for_request(id);
    if (!record)
        return true;
    const RelayRuntime &runtime = d->runtime_for(record->direction);
    if (!runtime.transport)
        return true;
    return runtime.transport->is_quiescent(record->transfer_id);
}

// Takes a transfer id or a queue id, but not the "relay:" form that queue_record_for_request
// understands.
QString AgentRelayRuntimeService::queue_id_for_transfer(const QString &transfer_id) const
{
    return d->relay_queue_id_for_transfer(transfer_id);
}

void AgentRelayRuntimeService::Impl::handle_ipc(
    const QJsonObject &request, std::function<void(QJsonObject)> reply)
{
    const QString method = ipc::request_method(request);
    const auto handler = relay_ipc_handlers().constFind(method);
    if (handler != relay_ipc_handlers().constEnd()) {
        (this->*handler.value())(request, std::move(reply));
        // The reply has been moved into the handler, so the code below must not run after it.
        return;
    }
    // The error is set before complete, so that it is already in the state when the snapshot is
    // published.
    state.error = QStringLiteral("Unknown Zazuv command.");
    complete(reply, ipc::request_id(request), false);
}

QJsonObject AgentRelayRuntimeService::Impl::snapshot_response(
    const QString &request_id, bool ok, const QJsonObject &snapshot) const
{
    if (snapshot_response_builder)
        return snapshot_response_builder(request_id, ok, snapshot);
    // A refused command also goes out as a success response; the caller learns the outcome from
    // the inner "ok" field.
    return ipc::make_success_response(
        request_id, QJsonObject{{QStringLiteral("ok"), ok}, {QStringLiteral("snapshot"), snapshot}});
}

// The snapshot is published even when there is no reply to send, so other readers of it still see
// the change.
void AgentRelayRuntimeService::Impl::complete(
    const std::function<void(QJsonObject)> &reply, const QString &request_id, bool ok)
{
    const QJsonObject snapshot = publish_snapshot();
    if (reply)
        reply(snapshot_response(request_id, ok, snapshot));
}

QString AgentRelayRuntimeService::Impl::relay_queue_id_for_transfer(const QString &transfer_id) const
{
    const QString id = transfer_id.trimmed();
    if (id.isEmpty())
        return {};
    QString result;
    bool found = false;
    // Queue ids are checked over the whole list before any transfer id. If "q2" is the transfer id
    // of record q1 and also the queue id of a later record, the answer is q2.
    for (const Record &record : state.relay_queue_records) {
        if (record.queue_id == id)
            return id;
    }
    for (const Record &record : state.relay_queue_records) {
        if (record.transfer_id != id)
            continue;
        // A repeated claim under the same queue id is harmless; only a different queue id makes
        // the answer ambiguous.
        if (!found) {
            result = record.queue_id;
            found = true;
        } else if (record.queue_id != result) {
            return {}; // two records claim the transfer: no answer is safe
        }
    }
    return result;
}

// An exact queue id wins, even one that itself starts with "relay:". Otherwise "relay: abc" is cut
// to the key "abc" and looked up among the resume keys.
QString AgentRelayRuntimeService::Impl::relay_queue_id_for_request(const QString &id) const
{
    const QString trimmed = id.trimmed();
    if (trimmed.isEmpty())
        return {};
    const auto has_record = [this](const QString &queue_id) {
        for (const Record &record : state.relay_queue_records) {
            if (record.queue_id == queue_id)
                return true;
        }
        return false;
    };
    if (has_record(trimmed))
        return trimmed;
    const QString prefix = QStringLiteral("relay:");
    if (!trimmed.startsWith(prefix, Qt::CaseSensitive))
        return {};
    const QString key = trimmed.mid(prefix.size()).trimmed();
    if (key.isEmpty())
        return {};
    // The map can name a queue id whose record is no longer loaded, so the result is checked
    // against the queue before it is returned.
    const QString mapped = state.relay_queue_ids_by_resume_key.value(key).trimmed();
    return !mapped.isEmpty() && has_record(mapped) ? mapped : QString();
}

// Every direction other than receive uses the send runtime.
RelayRuntime &AgentRelayRuntimeService::Impl::runtime_for(DesktopTransferQueueDirection direction)
{
    return direction == DesktopTransferQueueDirection::receive ? receive_runtime : send_runtime;
}

const RelayRuntime &AgentRelayRuntimeService::Impl::runtime_for(
    DesktopTransferQueueDirection direction) const
{
    return direction == DesktopTransferQueueDirection::receive ? receive_runtime : send_runtime;
}

// The runtime keeps ownership; the pointer is null while that direction has no client.
relay::RelayClient *AgentRelayRuntimeService::Impl::client_for(
    DesktopTransferQueueDirection direction) const
{
    return runtime_for(direction).client.get();
}

// Reads the injected clock, so a scripted clock also controls these times.
qint64 AgentRelayRuntimeService::Impl::now_seconds() const
{
    return clock->wall_seconds();
}

} // namespace vorlen::desktop::agent_detail
