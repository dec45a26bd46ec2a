#include "desktop_agent/relay/desktop_agent_relay_worker_service.h"

#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/relay/desktop_agent_relay_scheduler_pass.h"
#include "desktop_client/relay/relay_path_utilities.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "native_relay/files/relay_commit_proof.h"
#include "native_relay/receive/relay_directory_destination.h"
#include "native_relay/transport/relay_bundle_runtime_state.h"
#include "native_relay/transport/relay_ready_queue.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <QDateTime>

#include <algorithm>
#include <QSet>

namespace vorlen::desktop::agent_detail {

namespace {

using relay::RelayBundleSafeState;
using relay::RelayTransferState;
using QueueState = DesktopTransferQueueState;
using desktop_agent::CloudRelayQueueAdapter;

const QString kSafeStateKey = QStringLiteral("bundle_safe_state");

std::optional<RelayBundleSafeState> safe_state_of(const QJsonObject &payload)
{
    const QJsonValue value = payload.value(kSafeStateKey);
    if (!value.isObject())
        return std::nullopt;
    return relay::relay_bundle_safe_state_from_json(value.toObject());
}

void write_safe_state(DesktopTransferQueueRecord &record, QJsonObject payload, const RelayBundleSafeState &state)
{
    payload.insert(kSafeStateKey, relay::relay_bundle_safe_state_to_json(state));
    record.payload_json = compact_json(payload);
}

bool is_bundle(const QJsonObject &payload)
{
    return payload.value(QStringLiteral("bundle")).toBool();
}

} // namespace

DesktopTransferQueueRecord AgentRelayWorkerService::restore_relay_startup_identity(
    DesktopTransferQueueRecord record)
{
    const QJsonObject payload = json_object_from_compact(record.payload_json);
    if (desktop_agent::CloudRelayQueueAdapter::is_cloud_aggregate_parent(payload))
        return record;
    if (payload.value(QStringLiteral("bundle")).toBool())
        record.transfer_id = canonical_bundle_parent_transfer_id(record);
    else
        record.transfer_id.clear();
    return record;
}

QString AgentRelayWorkerService::canonical_bundle_parent_transfer_id(
    const DesktopTransferQueueRecord &record)
{
    return native::RelayBundleRuntimeState::canonical_parent_id(
        json_object_from_compact(record.payload_json));
}

bool AgentRelayWorkerService::refresh_bundle_parent_matches(
    const DesktopTransferQueueRecord &record, const QString &first_id, const QString &second_id)
{
    return native::RelayBundleRuntimeState::refresh_parent_matches(
        json_object_from_compact(record.payload_json), first_id, second_id);
}

bool AgentRelayWorkerService::bundle_work_stopped(const DesktopTransferQueueRecord &record)
{
    const QJsonObject payload = json_object_from_compact(record.payload_json);
    if (payload.value(QStringLiteral("history_only")).toBool())
        return true;
    if (!payload.value(QStringLiteral("bundle")).toBool())
        return false;
    if (record.state == DesktopTransferQueueState::completed
        || record.state == DesktopTransferQueueState::cancelled)
        return true;
    return payload.value(QStringLiteral("bundle_cancel_pending")).toBool()
        || payload.value(QStringLiteral("bundle_clear_pending")).toBool();
}

bool AgentRelayWorkerService::send_reconnect_record_is_eligible(const DesktopTransferQueueRecord &record)
{
    return relay_send_reconnect_record_is_eligible(record);
}

QList<QString> AgentRelayWorkerService::rotate_send_queue_order(QList<QString> order, const QString &queue_id)
{
    return native::RelayReadyQueue::rotate(std::move(order), queue_id);
}

RelayTransferState AgentRelayWorkerService::bundle_parent_state(
    const DesktopTransferQueueRecord &record, const RelayBundleSafeState &state)
{
    if (record.state == QueueState::completed)
        return RelayTransferState::completed;
    if (record.state == QueueState::cancelled)
        return RelayTransferState::cancelled;
    if (bundle_work_stopped(record) || record.user_paused || record.state == QueueState::paused)
        return RelayTransferState::paused;
    if (record.state == QueueState::failed)
        return RelayTransferState::failed;

    const QJsonObject payload = json_object_from_compact(record.payload_json);
    const bool cloud_parent = CloudRelayQueueAdapter::is_cloud_aggregate_parent(payload);
    const bool send = state.direction == relay::RelayTransferDirection::send;
    if (send && cloud_parent && !payload.value(QStringLiteral("cloud_admitted")).toBool())
        return RelayTransferState::preparing;
    if (send && !cloud_parent && !bundle_recipient_started(payload)) {
        const auto first = std::find_if(state.children.begin(), state.children.end(),
            [](const relay::RelayBundleChildSafeState &child) { return child.size > 0; });
        if (first == state.children.end())
            return RelayTransferState::waiting_for_receiver;
        if (first->state == RelayTransferState::failed)
            return RelayTransferState::failed;
        if (first->state != RelayTransferState::transferring)
            return RelayTransferState::waiting_for_receiver;
    }

    const RelayTransferState idle
        = cloud_parent ? RelayTransferState::connecting : RelayTransferState::waiting_for_receiver;
    if (state.children.isEmpty())
        return idle;
    const auto any = [&state](RelayTransferState wanted) {
        return std::any_of(state.children.begin(), state.children.end(),
            [wanted](const relay::RelayBundleChildSafeState &child) { return child.state == wanted; });
    };
    for (const RelayTransferState active : {RelayTransferState::transferring, RelayTransferState::reconnecting,
             RelayTransferState::connecting, RelayTransferState::preparing}) {
        if (any(active))
            return active;
    }
    if (any(RelayTransferState::waiting_for_receiver))
        return idle;
    if (std::any_of(state.children.begin(), state.children.end(),
            [](const relay::RelayBundleChildSafeState &child) { return !relay::relay_is_terminal_state(child.state); }))
        return RelayTransferState::queued;
    if (any(RelayTransferState::failed))
        return RelayTransferState::failed;
    if (any(RelayTransferState::cancelled))
        return RelayTransferState::queued;
    return idle;
}

DesktopTransferQueueRecord AgentRelayWorkerService::prepare_bundle_cancellation(
    DesktopTransferQueueRecord record, qint64 now_seconds)
{
    QJsonObject payload = json_object_from_compact(record.payload_json);
    if (auto state = safe_state_of(payload)) {
        for (relay::RelayBundleChildSafeState &child : state->children) {
            if (child.state != RelayTransferState::completed)
                child.state = RelayTransferState::cancelled;
        }
        payload.insert(kSafeStateKey, relay::relay_bundle_safe_state_to_json(*state));
    }
    payload.insert(record.direction == DesktopTransferQueueDirection::receive
            ? QStringLiteral("bundle_clear_pending")
            : QStringLiteral("bundle_cancel_pending"),
        true);
    record.payload_json = compact_json(payload);
    record.state = QueueState::retrying;
    record.user_paused = false;
    record.completed_at = 0;
    record.next_attempt_at = now_seconds + 5;
    record.safe_error_message = QStringLiteral("Zazuv bundle cancellation is pending.");
    return record;
}

DesktopTransferQueueRecord AgentRelayWorkerService::prepare_bundle_pause(DesktopTransferQueueRecord record)
{
    const QJsonObject payload = json_object_from_compact(record.payload_json);
    if (bundle_work_stopped(record) || !is_bundle(payload)
        || CloudRelayQueueAdapter::is_cloud_aggregate_parent(payload))
        return record;
    auto state = safe_state_of(payload);
    if (!state)
        return record;
    for (relay::RelayBundleChildSafeState &child : state->children) {
        if (!relay::relay_is_terminal_state(child.state))
            child.state = RelayTransferState::paused;
    }
    write_safe_state(record, payload, *state);
    record.state = QueueState::paused;
    record.user_paused = true;
    return record;
}

std::optional<DesktopTransferQueueRecord> AgentRelayWorkerService::apply_bundle_child_transient_snapshot(
    DesktopTransferQueueRecord record, const QString &child_id, const relay::RelayTransferSnapshot &snapshot)
{
    if (bundle_work_stopped(record))
        return std::nullopt;
    const QJsonObject payload = json_object_from_compact(record.payload_json);
    const auto state = safe_state_of(payload);
    if (!state)
        return std::nullopt;
    relay::RelayTransferSnapshot copy = snapshot;
    if ((record.user_paused || record.state == QueueState::paused) && !relay::relay_is_terminal_state(copy.state))
        copy.state = RelayTransferState::paused;
    const auto next = native::RelayBundleRuntimeState::with_child_snapshot(*state, child_id, copy);
    if (!next)
        return std::nullopt;
    write_safe_state(record, payload, *next);
    return record;
}

std::optional<DesktopTransferQueueRecord> AgentRelayWorkerService::normalize_bundle_paused_children(
    DesktopTransferQueueRecord record)
{
    if (bundle_work_stopped(record))
        return std::nullopt;
    const QJsonObject payload = json_object_from_compact(record.payload_json);
    const auto state = safe_state_of(payload);
    if (!state)
        return std::nullopt;
    write_safe_state(record, payload, native::RelayBundleRuntimeState::queue_paused_children(*state));
    return record;
}

QList<QString> AgentRelayWorkerService::failed_bundle_runtime_ids_for_resume(
    const DesktopTransferQueueRecord &record, const QHash<QString, std::pair<QString, QString>> &child_runtimes,
    const std::vector<relay::RelayTransferSnapshot> &snapshots)
{
    const QJsonObject payload = json_object_from_compact(record.payload_json);
    if (bundle_work_stopped(record) || !is_bundle(payload)
        || CloudRelayQueueAdapter::is_cloud_aggregate_parent(payload))
        return {};
    const auto state = safe_state_of(payload);
    if (!state)
        return {};
    QSet<QString> stalled;
    for (const relay::RelayBundleChildSafeState &child : state->children) {
        if (child.state == RelayTransferState::failed || child.state == RelayTransferState::paused)
            stalled.insert(child.child_id);
    }
    const auto direction = record.direction == DesktopTransferQueueDirection::receive
        ? relay::RelayTransferDirection::receive
        : relay::RelayTransferDirection::send;
    QList<QString> ids;
    for (const relay::RelayTransferSnapshot &snapshot : snapshots) {
        if (snapshot.state != RelayTransferState::failed || snapshot.direction != direction)
            continue;
        const auto runtime = child_runtimes.constFind(snapshot.transfer_id);
        if (runtime == child_runtimes.constEnd() || runtime->first != record.queue_id
            || !stalled.contains(runtime->second))
            continue;
        ids.append(snapshot.transfer_id);
    }
    return ids;
}

std::optional<DesktopTransferQueueRecord> AgentRelayWorkerService::revalidate_queued_bundle_empty_sources(
    DesktopTransferQueueRecord record, const QJsonArray &sources, long long completed_at)
{
    if (record.product != DesktopTransferQueueProduct::relay || record.direction != DesktopTransferQueueDirection::send)
        return std::nullopt;
    const QJsonObject payload = json_object_from_compact(record.payload_json);
    if (!is_bundle(payload))
        return std::nullopt;
    auto state = safe_state_of(payload);
    if (!state || state->direction != relay::RelayTransferDirection::send)
        return std::nullopt;

    bool examined = false;
    bool any_failed = false;
    const bool complete_list = sources.size() == state->children.size();
    for (qsizetype i = 0; i < state->children.size(); ++i) {
        relay::RelayBundleChildSafeState &child = state->children[i];
        if (child.size != 0 || child.state != RelayTransferState::queued)
            continue;
        examined = true;
        const relay::RelayFileSnapshot file = i < sources.size()
            ? relay::relay_file_snapshot_from_json(sources.at(i).toObject())
            : relay::RelayFileSnapshot();
        const bool matches = complete_list && child.ordinal == i && file.size == 0
            && relay_source_file_matches(file, true);
        child.state = matches ? RelayTransferState::completed : RelayTransferState::failed;
        child.bytes_transferred = 0;
        any_failed = any_failed || !matches;
    }
    if (!examined)
        return std::nullopt;
    write_safe_state(record, payload, *state);
    const QString message = QStringLiteral("One Zazuv bundle source changed or is missing.");
    if (any_failed)
        record.safe_error_message = message;
    const bool all_terminal = std::all_of(state->children.begin(), state->children.end(),
        [](const relay::RelayBundleChildSafeState &child) { return relay::relay_is_terminal_state(child.state); });
    const bool some_failed = std::any_of(state->children.begin(), state->children.end(),
        [](const relay::RelayBundleChildSafeState &child) { return child.state == RelayTransferState::failed; });
    if (all_terminal && some_failed) {
        record.state = QueueState::failed;
        record.completed_at = completed_at;
        record.next_attempt_at = 0;
        record.safe_error_message = message;
    }
    return record;
}

std::optional<DesktopTransferQueueRecord> AgentRelayWorkerService::persist_bundle_child_resume_tuple(
    SqliteDesktopStateStore &store, const QString &queue_id, const QString &child_id,
    const relay::RelayResumeMetadata &resume, QString *error)
{
    constexpr int kAttempts = 3;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (error != nullptr)
            error->clear();
        const auto row = store.transfer_queue_record(queue_id, error);
        if (!row || bundle_work_stopped(*row))
            return std::nullopt;
        const QJsonObject payload = json_object_from_compact(row->payload_json);
        const auto state = safe_state_of(payload);
        if (!state)
            return std::nullopt;
        const auto next = native::RelayBundleRuntimeState::with_child_resume(*state, child_id, resume);
        if (!next)
            return std::nullopt;
        DesktopTransferQueueRecord updated = *row;
        write_safe_state(updated, payload, *next);
        updated.updated_at = QDateTime::currentSecsSinceEpoch();
        if (store.compare_and_save_transfer_queue_records({*row}, {updated}, error))
            return updated;
    }
    return std::nullopt;
}

bool AgentRelayWorkerService::remove_relay_resume_records(SqliteDesktopStateStore &store,
    relay::RelayTransferDirection direction, const QList<QString> &transfer_ids, QString *error)
{
    for (const QString &id : transfer_ids) {
        if (id.trimmed().isEmpty())
            continue;
        if (!store.remove_relay_resume_record(direction, id, error))
            return false;
    }
    return true;
}

bool relay_source_file_matches(const relay::RelayFileSnapshot &file, bool allow_empty)
{
    relay::RelayFileSnapshot copy = file;
    QString error;
    return relay::validate_and_refresh_relay_file_metadata(&copy, allow_empty, &error);
}

namespace {

bool ownership_damaged(const QJsonObject &local_state)
{
    return local_state.contains(QStringLiteral("directory_ownership"))
        && !local_state.value(QStringLiteral("directory_ownership")).isObject();
}

bool remove_staging_leftovers(const QJsonObject &local_state)
{
    const QString staging_text = local_state.value(QStringLiteral("staging_path")).toString().trimmed();
    if (staging_text.isEmpty())
        return false;
    const QFileInfo staging(staging_text);
    if (staging.isSymLink() || (staging.exists() && !staging.isDir()))
        return false;
    const QString staging_path = QDir::cleanPath(staging.absoluteFilePath());

    // Every path is checked before the first deletion, so a damaged state removes nothing.
    const auto expected_file = [&staging_path](const QString &path, const QString &name) {
        if (path.isEmpty())
            return false;
        const QFileInfo info(path);
        return !info.isSymLink() && QDir::cleanPath(info.absolutePath()) == staging_path
            && info.fileName() == name;
    };
    QStringList files;
    for (const QJsonValue &value : local_state.value(QStringLiteral("children")).toArray()) {
        const QJsonObject child = value.toObject();
        const QString child_id = child.value(QStringLiteral("child_id")).toString().trimmed();
        if (child_id.isEmpty())
            return false;
        const QString partial = child.value(QStringLiteral("partial_path")).toString().trimmed();
        const QString marker = child.value(QStringLiteral("commit_marker_path")).toString().trimmed();
        const QString proof = marker.isEmpty() ? QString() : native::relay_commit_proof_path(marker);
        if (!expected_file(partial, child_id + QStringLiteral(".part"))
            || !expected_file(marker, child_id + QStringLiteral(".committed"))
            || !expected_file(proof, child_id + QStringLiteral(".committed.sha256")))
            return false;
        files << partial << marker << proof;
    }
    for (const QString &path : std::as_const(files)) {
        const QFileInfo info(path);
        if (info.isSymLink())
            return false;
        if (info.exists() && (!info.isFile() || !QFile::remove(path)))
            return false;
        if (QFileInfo::exists(path))
            return false;
    }
    const QFileInfo folder(staging_path);
    if (!folder.exists() && !folder.isSymLink())
        return true;
    if (!folder.isDir() || folder.isSymLink())
        return false;
    const QDir dir(staging_path);
    if (!dir.entryList(QDir::Dirs | QDir::Files | QDir::Drives | QDir::NoDotAndDotDot).isEmpty())
        return false;
    return QDir(folder.absolutePath()).rmdir(folder.fileName()) && !QFileInfo::exists(staging_path);
}

} // namespace

bool cleanup_empty_bundle_staging(const QJsonObject &local_state)
{
    // A folder tree of our own lives there: only its own clean-up may remove anything, and a
    // damaged record is not read as none.
    if (!native::relay_directory_ownership(local_state).isEmpty() || ownership_damaged(local_state))
        return false;
    return remove_staging_leftovers(local_state);
}

bool cleanup_bundle_receive_staging(const QJsonObject &local_state, bool remove_created_folders)
{
    if (ownership_damaged(local_state))
        return false;
    if (!remove_staging_leftovers(local_state))
        return false;
    const QJsonObject ownership = native::relay_directory_ownership(local_state);
    if (!remove_created_folders || ownership.isEmpty())
        return true;
    QString error;
    return native::relay_cleanup_directory_destination(ownership, false, &error);
}

bool bundle_recipient_started(const QJsonObject &payload)
{
    const QJsonValue value = payload.value(QStringLiteral("bundle_recipient_started"));
    return value.isBool() ? value.toBool() : true;
}

} // namespace vorlen::desktop::agent_detail
