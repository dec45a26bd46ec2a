/*
 * Counts the streams that relay transfers hold and decides whether a queue record may start or
 * reconnect another. The tally methods turn client snapshots and queue records into per-workspace
 * and per-holder counters, and the admission tests compare those counters with the limits in the
 * record's payload, so the tallies have to run first. A bundle child is charged to its bundle's
 * record and a cloud child to its aggregate parent, which makes the owner lookup the shared step
 * of most rules. Bundle slots are the exception: they are counted from the client's current
 * transfers when asked.
 */
#include "desktop_agent/relay/desktop_agent_relay_scheduler_pass.h"

#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/relay/desktop_agent_relay_worker_service.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_client.h"
#include "desktop_client/relay/relay_transfer.h"

#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <utility>

namespace vorlen::desktop::agent_detail {

namespace {

using relay::RelayTransferDirection;
using relay::RelayTransferSnapshot;
using relay::RelayTransferState;
using State = DesktopTransferQueueState;

// Parses the stored JSON again on each call, so methods that read several fields keep the result
// in a local.
QJsonObject payload_of(const DesktopTransferQueueRecord &record)
{
    return json_object_from_compact(record.payload_json);
}

RelayTransferDirection transfer_direction(const DesktopTransferQueueRecord &record)
{
    return record.direction == DesktopTransferQueueDirection::receive
        ? RelayTransferDirection::receive
        : RelayTransferDirection::send;
}

// Both flags are needed. The two snapshot tallies leave such a transfer out, so an upload in its
// finalizing phase gives its slot to the next one.
bool background_finalizing(const RelayTransferSnapshot &snapshot)
{
    return snapshot.background_upload && snapshot.finalizing;
}

bool is_finished(State state)
{
    return state == State::completed || state == State::failed || state == State::cancelled;
}

} // namespace

// An id of spaces shares the "private" key with an empty one; other ids are returned as stored,
// without trimming.
QString relay_stream_workspace_key(const DesktopTransferQueueRecord &record)
{
    return record.workspace_id.trimmed().isEmpty() ? QStringLiteral("private")
                                                   : record.workspace_id;
}

// The payload is parsed last, after the cheap field tests have passed. A payload without
// "history_only" counts as not kept for history.
bool relay_send_reconnect_record_is_eligible(const DesktopTransferQueueRecord &record)
{
    return record.product == DesktopTransferQueueProduct::relay
        && record.direction == DesktopTransferQueueDirection::send && !is_finished(record.state)
        && !record.user_paused
        && !payload_of(record).value(QStringLiteral("history_only")).toBool(false);
}

// Finds the owning record in three steps: the bundle child map, the lookup by transfer id, then
// the lookup by server id. The later steps run only when the earlier ones gave no queue id.
bool relay_terminal_snapshot_awaits_reduction(
    const RelaySchedulerView &view, const RelayTransferSnapshot &snapshot)
{
    if (!relay::relay_is_terminal_state(snapshot.state))
        return false;
    const QString transfer_id = snapshot.transfer_id.trimmed();
    QString queue_id;
    // A child's map entry leads to the bundle's queue id, so it is the bundle's record that is
    // judged below.
    const auto child = view.bundle_child_runtimes.constFind(transfer_id);
    if (child != view.bundle_child_runtimes.constEnd())
        queue_id = child->first;
    else if (view.queue_id_for_transfer)
        queue_id = view.queue_id_for_transfer(transfer_id);
    const QString server_id = snapshot.server_transfer_id.trimmed();
    if (queue_id.isEmpty() && !server_id.isEmpty() && view.queue_id_for_server_resume) {
        // A resumed record found by its server id counts only while it still names this run.
        const QString candidate
            = view.queue_id_for_server_resume(snapshot.direction, server_id).trimmed();
        for (const auto &record : view.records) {
            if (!candidate.isEmpty() && record.queue_id == candidate
                && record.transfer_id.trimmed() == transfer_id) {
                queue_id = candidate;
                break;
            }
        }
    }
    queue_id = queue_id.trimmed();
    if (queue_id.isEmpty())
        return false;
    // The first record with the queue id decides. One already in a finished state needs no further
    // pass, and neither does one that is no longer loaded.
    for (const auto &record : view.records) {
        if (record.queue_id != queue_id)
            continue;
        return !record.user_paused
            && (record.state == State::queued || record.state == State::running
                || record.state == State::retrying);
    }
    return false;
}

RelaySchedulerPass::RelaySchedulerPass(RelaySchedulerView view, int ceiling)
    : stream_ceiling(ceiling)
    , view_(std::move(view))
{
}

// The pointer refers into the view's record vector, so it must not be kept across a change to that
// vector. An empty id gives null without a search.
const DesktopTransferQueueRecord *RelaySchedulerPass::record_by_id(const QString &queue_id) const
{
    if (queue_id.isEmpty())
        return nullptr;
    for (const auto &record : view_.records) {
        if (record.queue_id == queue_id)
            return &record;
    }
    return nullptr;
}

// A view without this lookup yields an empty id, which record_by_id turns into null.
QString RelaySchedulerPass::queue_id_for_transfer(const QString &transfer_id) const
{
    return view_.queue_id_for_transfer ? view_.queue_id_for_transfer(transfer_id) : QString();
}

// Brings a limit into 1..stream_ceiling, and a ceiling below 1 is read as 1. With a ceiling of 10,
// a limit of 0 gives 1, 4 gives 4 and 25 gives 10. The minimum is taken in 64 bits, so a huge
// stored limit is cut down before the cast to int.
int RelaySchedulerPass::capped_limit(qint64 limit) const
{
    if (limit <= 0)
        return 1;
    return static_cast<int>(std::min<qint64>(limit, std::max(1, stream_ceiling)));
}

// Paused and reconnecting sends hold no stream, so they are skipped along with finished ones.
void RelaySchedulerPass::tally_send_stream(const RelayTransferSnapshot &snapshot)
{
    if (snapshot.direction != RelayTransferDirection::send || background_finalizing(snapshot)
        || relay::relay_is_terminal_state(snapshot.state)
        || snapshot.state == RelayTransferState::paused
        || snapshot.state == RelayTransferState::reconnecting)
        return;
    // Each running child of a bundle adds one to the count, but the workspace rule is asked of the
    // bundle's record.
    const QString transfer_id = snapshot.transfer_id.trimmed();
    const auto child = view_.bundle_child_runtimes.constFind(transfer_id);
    const QString queue_id = (child != view_.bundle_child_runtimes.constEnd()
            ? child->first
            : queue_id_for_transfer(transfer_id))
                                 .trimmed();
    const DesktopTransferQueueRecord *record = record_by_id(queue_id);
    if (!record)
        return;
    // The total includes sends that are exempt from the workspace limit; only the workspace
    // counter leaves them out.
    ++active_send_streams;
    if (counts_against_workspace_limit(*record))
        ++workspace_send_streams[relay_stream_workspace_key(*record)];
}

// Covers the gap between two children, when no snapshot shows a running stream but the bundle must
// keep its turn. The holders are a set, so tallying the same record twice changes nothing.
void RelaySchedulerPass::tally_bundle_send_in_progress(const DesktopTransferQueueRecord &record)
{
    if (record.product != DesktopTransferQueueProduct::relay
        || record.direction != DesktopTransferQueueDirection::send || record.user_paused
        || (record.state != State::queued && record.state != State::running && record.state != State::retrying))
        return;
    const QJsonObject payload = payload_of(record);
    if (!payload.value(QStringLiteral("bundle")).toBool(false)
        || AgentRelayWorkerService::bundle_work_stopped(record) || !counts_against_workspace_limit(record))
        return;
    const auto safe_state = relay::relay_bundle_safe_state_from_json(
        payload.value(QStringLiteral("bundle_safe_state")).toObject());
    if (!safe_state)
        return;
    // A completed child proves a start only if it had bytes. With children of 0 bytes (completed)
    // and 500 bytes (queued) and no started flag, nothing is held; if the 500-byte child is
    // completed and a third is queued, the stream is held.
    const bool started = payload.value(QStringLiteral("bundle_recipient_started")).toBool(false)
        || std::any_of(safe_state->children.cbegin(), safe_state->children.cend(),
            [](const relay::RelayBundleChildSafeState &child) {
                return child.size > 0 && child.state == RelayTransferState::completed;
            });
    // A bundle with an empty child list has nothing unfinished and so takes no hold.
    const bool unfinished = std::any_of(safe_state->children.cbegin(), safe_state->children.cend(),
        [](const relay::RelayBundleChildSafeState &child) { return !relay::relay_is_terminal_state(child.state); });
    if (started && unfinished)
        workspace_held_send_streams[relay_stream_workspace_key(record)].insert(record.queue_id);
}

// Drops the hold first and then derives it again from the current record, so a hold taken only for
// the launch disappears while one earned by a started bundle comes back. False also means that
// there was no hold to release.
bool RelaySchedulerPass::release_stale_hold(const QString &queue_id, const DesktopTransferQueueRecord *current)
{
    bool held = false;
    // Goes through all workspaces, so the hold is found even if the record's workspace key has
    // changed. The removal stands before "|| held" because the other order would skip it once one
    // set had matched.
    for (auto it = workspace_held_send_streams.begin(); it != workspace_held_send_streams.end(); ++it)
        held = it->remove(queue_id) || held;
    if (!held)
        return false;
    if (current != nullptr)
        tally_bundle_send_in_progress(*current);
    for (const QSet<QString> &holders : std::as_const(workspace_held_send_streams)) {
        if (holders.contains(queue_id))
            return false;
    }
    return true;
}

// With holders A and B, record A is still blocked by B; with A alone it may go on. A cloud child
// whose parent is not loaded is compared under its own queue id.
bool RelaySchedulerPass::workspace_stream_held_by_another(const DesktopTransferQueueRecord &record) const
{
    const QSet<QString> holders = workspace_held_send_streams.value(relay_stream_workspace_key(record));
    // A cloud file streams under its parent's hold, not against it.
    const DesktopTransferQueueRecord *own = cloud_policy_holder(record);
    const QString own_id = own != nullptr ? own->queue_id : record.queue_id;
    return std::any_of(holders.cbegin(), holders.cend(),
        [&own_id](const QString &holder) { return holder != own_id; });
}

// Reconnecting children get their own counter, because stream_slot_available weighs them
// differently for a fresh start and for a reconnect. Records without a cloud parent id are not
// counted here.
void RelaySchedulerPass::tally_cloud_child_stream(const RelayTransferSnapshot &snapshot)
{
    if (relay::relay_is_terminal_state(snapshot.state) || background_finalizing(snapshot)
        || snapshot.state == RelayTransferState::paused)
        return;
    const DesktopTransferQueueRecord *record
        = record_by_id(queue_id_for_transfer(snapshot.transfer_id.trimmed()).trimmed());
    if (!record
        || payload_of(*record).value(QStringLiteral("cloud_parent_transfer_id")).toString().isEmpty())
        return;
    const DesktopTransferQueueRecord *holder = cloud_policy_holder(*record);
    if (!holder || holder->queue_id.isEmpty())
        return;
    if (snapshot.state == RelayTransferState::reconnecting)
        ++parent_reconnecting_children[holder->queue_id];
    else
        ++parent_active_children[holder->queue_id];
}

// For a record without a parent id the result points at the argument itself, so it lives only as
// long as that does.
const DesktopTransferQueueRecord *RelaySchedulerPass::cloud_policy_holder(
    const DesktopTransferQueueRecord &record) const
{
    const QString parent_id
        = payload_of(record).value(QStringLiteral("cloud_parent_transfer_id")).toString();
    if (parent_id.isEmpty())
        return &record;
    // The transfer id alone is not enough: direction and workspace must agree too, and the
    // candidate's payload must mark it as an aggregate parent.
    for (const auto &candidate : view_.records) {
        if (candidate.transfer_id == parent_id && candidate.direction == record.direction
            && candidate.workspace_id == record.workspace_id
            && vorlen::desktop_agent::CloudRelayQueueAdapter::is_cloud_aggregate_parent(
                payload_of(candidate)))
            return &candidate;
    }
    return nullptr;
}

// A readable bundle state overrides the plain payload field, even when its limit is lower. A
// missing field or a missing parent gives one stream.
int RelaySchedulerPass::holder_stream_allowance(const DesktopTransferQueueRecord &record) const
{
    const DesktopTransferQueueRecord *holder = cloud_policy_holder(record);
    if (!holder)
        return 1;
    const QJsonObject payload = payload_of(*holder);
    qint64 limit = 1;
    if (const auto safe_state = relay::relay_bundle_safe_state_from_json(
            payload.value(QStringLiteral("bundle_safe_state")).toObject()))
        limit = safe_state->max_concurrent_relay_streams;
    else
        limit = payload.value(QStringLiteral("max_concurrent_relay_streams")).toInteger(1);
    return capped_limit(limit);
}

// The cases are tried in order, and the first that applies decides: a fully delivered bundle, a
// missing parent, the "use_dero_zaru" flag, a valid admission mode, and last the allowance.
bool RelaySchedulerPass::counts_against_workspace_limit(
    const DesktopTransferQueueRecord &record) const
{
    // A bundle send whose children all arrived only asks the service for the receiver's
    // confirmation: it streams nothing, and a send waiting for its own receiver must not keep
    // it from finishing.
    if (record.direction == DesktopTransferQueueDirection::send) {
        const QJsonObject payload = payload_of(record);
        if (payload.value(QStringLiteral("bundle")).toBool(false)) {
            const auto safe_state = relay::relay_bundle_safe_state_from_json(
                payload.value(QStringLiteral("bundle_safe_state")).toObject());
            // The test for an empty list is needed because all_of is true for no elements, which
            // would exempt a bundle that has no children yet.
            if (safe_state && !safe_state->children.isEmpty()
                && std::all_of(safe_state->children.cbegin(), safe_state->children.cend(),
                    [](const relay::RelayBundleChildSafeState &child) {
                        return child.state == RelayTransferState::completed;
                    }))
                return false;
        }
    }
    // Without its parent the child's terms are unknown, so it is held to the stricter rule.
    const DesktopTransferQueueRecord *holder = cloud_policy_holder(record);
    if (!holder)
        return true;
    const QJsonObject payload = payload_of(*holder);
    if (payload.value(QStringLiteral("use_dero_zaru")).toBool(false))
        return false;
    const QString mode = payload.value(QStringLiteral("relay_admission_mode")).toString();
    if (vorlen::cloud_transfer::valid_admission_mode(mode))
        return mode == QStringLiteral("free") || mode == QStringLiteral("free_fallback");
    // Without a valid mode, an allowance of one stream marks the record as limited. A stored limit
    // of 4 escapes the rule under a ceiling of 10, but not under a ceiling of 1.
    return holder_stream_allowance(record) == 1;
}

// Tests only the slots of the record's own parent or bundle. The workspace counters are not
// consulted, so the caller has to check those separately.
bool RelaySchedulerPass::stream_slot_available(
    const DesktopTransferQueueRecord &record, bool reconnect) const
{
    const QJsonObject payload = payload_of(record);
    if (!payload.value(QStringLiteral("cloud_parent_transfer_id")).toString().isEmpty()) {
        const DesktopTransferQueueRecord *holder = cloud_policy_holder(record);
        if (!holder || holder->user_paused || is_finished(holder->state))
            return false;
        // A cloud send waits until its parent is admitted; a receive needs no such mark.
        if (record.direction != DesktopTransferQueueDirection::receive
            && !payload_of(*holder).value(QStringLiteral("cloud_admitted")).toBool(false))
            return false;
        // A fresh start leaves room for children waiting to reconnect, while a reconnect counts
        // only the grants already given, or the waiting children would block themselves. With an
        // allowance of 3, one active and two reconnecting, a fresh start sees 3 and is refused;
        // the first reconnect sees 1 and passes.
        const int used = parent_active_children.value(holder->queue_id)
            + (reconnect ? reconnect_grants.value(holder->queue_id)
                         : parent_reconnecting_children.value(holder->queue_id));
        return used < holder_stream_allowance(record);
    }
    if (!payload.value(QStringLiteral("bundle")).toBool(false))
        return true;
    const auto safe_state = relay::relay_bundle_safe_state_from_json(
        payload.value(QStringLiteral("bundle_safe_state")).toObject());
    // Without a readable state there is no limit to apply, so the bundle gets no slot.
    if (!safe_state)
        return false;
    const relay::RelayClient *client = view_.client ? view_.client(transfer_direction(record)) : nullptr;
    int live = 0;
    if (client) {
        for (auto it = view_.bundle_child_runtimes.constBegin();
             it != view_.bundle_child_runtimes.constEnd(); ++it) {
            if (it->first != record.queue_id)
                continue;
            // A child still in the map but unknown to the client holds no stream.
            const auto transfer = client->transfer(it.key());
            if (!transfer)
                continue;
            const RelayTransferState state = transfer->snapshot().state;
            if (relay::relay_is_terminal_state(state) || state == RelayTransferState::paused
                || (reconnect && state == RelayTransferState::reconnecting))
                continue;
            ++live;
        }
    }
    // Reconnecting children were skipped above, so the grants stand in for those already allowed
    // to return. With a limit of 2, one live child and one grant, a further reconnect is refused.
    if (reconnect)
        live += reconnect_grants.value(record.queue_id);
    return live < capped_limit(safe_state->max_concurrent_relay_streams);
}

} // namespace vorlen::desktop::agent_detail
