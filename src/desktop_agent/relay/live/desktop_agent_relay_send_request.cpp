/*
 * Checks a send request, turns it into a queue record and admits that record on a worker thread. A
 * cloud-backed request leaves for its own path once the file, folder and workspace checks pass; a
 * live one must also match loaded account limits. Admission runs on the pool, and its result is
 * posted back to the thread of timer_context, where it is applied to the queue or undone. Receive
 * requests share this second half. Generation numbers taken before the job starts are compared
 * afterwards, so a result that the account or queue has outrun is rolled back instead of shown.
 */
#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/relay/desktop_agent_relay_admission.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/relay/desktop_agent_relay_worker_service.h"
#include "desktop_client/relay/relay_bundle_manifest.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_ipc/desktop_ipc_types.h"
#include "native_client/workspace_product_policy.h"

#include <QJsonArray>
#include <QPointer>
#include <QUuid>

#include <algorithm>
#include <exception>
#include <limits>

namespace vorlen::desktop::agent_detail {

namespace {

constexpr qint64 kDefaultChunkSize = 1048576;
constexpr qint64 kMaxEncryptedChunkSize = 8388580;
constexpr qint64 kMaxPlainChunkSize = 8388608;


QString new_identifier()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// A bool parameter, its default when absent or of another type.
bool bool_param(const QJsonObject &params, const char *key, bool fallback)
{
    return params.value(QLatin1String(key)).toBool(fallback);
}

// A 64-bit integer given as a JSON number or as decimal text; the default otherwise.
qint64 int64_param(const QJsonObject &params, const char *key, qint64 fallback)
{
    // Text lets a caller pass integers that a JSON double cannot hold exactly. " 42 " gives 42,
    // while "4.5", an empty text or a number with a fraction gives the fallback.
    const QJsonValue value = params.value(QLatin1String(key));
    if (value.isDouble())
        return value.toInteger(fallback);
    if (value.isString()) {
        bool ok = false;
        const qint64 parsed = value.toString().trimmed().toLongLong(&ok);
        return ok ? parsed : fallback;
    }
    return fallback;
}

// Exceptions end here because the caller runs on a pool thread: the failure becomes a result whose
// error text can be posted back like an ordinary refusal.
AgentRelayQueueAdmissionResult admit_catching(const AgentRelayQueueAdmissionRequest &request)
{
    try {
        return AgentRelayWorkerService::admit_queue_record(request);
    } catch (const std::exception &error) {
        AgentRelayQueueAdmissionResult result;
        result.error = QString::fromUtf8(error.what());
        return result;
    } catch (...) {
        AgentRelayQueueAdmissionResult result;
        result.error = QStringLiteral("Unexpected Zazuv queue admission failure.");
        return result;
    }
}

// Undoes an admission nobody took and logs what it could not undo.
AgentRelayQueueRollbackResult rollback_catching(
    AgentRelayQueueAdmissionRequest request, const DesktopTransferQueueRecord &admitted)
{
    // The request still carries the record as it was submitted; the rollback has to work on the
    // one that admission returned.
    request.record = admitted;
    AgentRelayQueueRollbackResult result;
    try {
        result = AgentRelayWorkerService::rollback_queue_admission(request);
    } catch (...) {
        // After an exception nobody knows how far the rollback got, so the worst is assumed: the
        // row remains, and so does the secret if the record named one.
        result.row_left = true;
        result.secret_left = !admitted.secret_ref.trimmed().isEmpty();
        result.error = QStringLiteral("Unexpected Zazuv queue rollback failure.");
    }
    if (result.row_left || result.secret_left) {
        VF_LOG_WARNING("desktop_agent relay queue_admission_rollback_incomplete queue_fp={} "
                       "row_left={} secret_left={} secret_cleanup_queued={} error={}",
                       diagnostic_fingerprint(admitted.queue_id, 12), result.row_left,
                       result.secret_left, result.secret_cleanup_queued,
                       diagnostic_text(result.error));
    }
    return result;
}

} // namespace

// Each count picks its own singular, and zero takes the plural: 1 and 0 give "1 file, 0 folders".
QString directory_count_label(qsizetype files, qsizetype folders)
{
    const QString file_part = files == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(files);
    const QString folder_part
        = folders == 1 ? QStringLiteral("1 folder") : QStringLiteral("%1 folders").arg(folders);
    return QStringLiteral("%1, %2").arg(file_part, folder_part);
}

// Zero or negative requests take the default, and the rest are only capped from above. A request
// for 8388608 stays as it is without client encryption but becomes 8388580 with it; a request for
// 1 stays 1.
qint64 relay_send_chunk_size(qint64 requested, bool client_encryption)
{
    const qint64 size = requested < 1 ? kDefaultChunkSize : requested;
    return std::min(size, client_encryption ? kMaxEncryptedChunkSize : kMaxPlainChunkSize);
}

void AgentRelayRuntimeService::Impl::handle_begin_send(
    const QJsonObject &request, std::function<void(QJsonObject)> reply)
{
    const QString request_id = ipc::request_id(request);
    const QJsonObject params = ipc::request_params(request);
    // Captures by reference, so it may run only inside this call and not after reply has been
    // moved away.
    const auto refuse = [&](const QString &message) {
        state.error = message;
        complete(reply, request_id, false);
    };

    const QList<relay::RelayFileSnapshot> files
        = relay::relay_file_snapshots_from_json(params.value(QStringLiteral("files")).toArray());
    const QJsonObject tree = params.value(QStringLiteral("tree_manifest")).toObject();
    // Stays empty when tree_manifest is missing or an empty object; from there on, its presence is
    // what marks a folder transfer.
    std::optional<relay::RelayBundleManifest> manifest;
    if (!tree.isEmpty()) {
        manifest = relay::relay_bundle_manifest_from_json(tree);
        if (!manifest || manifest->version != 2 || manifest->files.size() != files.size())
            return refuse(QStringLiteral("The selected directory inventory is invalid."));
    }
    if (params.contains(QStringLiteral("archive")))
        return refuse(QStringLiteral("Zazuv upload metadata is invalid."));
    // A missing workspace means "private". A value of another type reads as empty text instead,
    // and must still equal the current workspace below.
    const QString workspace_id = params.contains(QStringLiteral("workspace_id"))
        ? params.value(QStringLiteral("workspace_id")).toString()
        : QStringLiteral("private");
    const QString history_file_name = params.value(QStringLiteral("history_file_name")).toString();
    const bool resumable_requested = bool_param(params, "resumable_requested", true);
    const bool use_client_encryption = bool_param(params, "use_client_encryption", true);
    bool cloud_backed = false;
    if (params.contains(QStringLiteral("transport_mode"))) {
        const QJsonValue mode = params.value(QStringLiteral("transport_mode"));
        // Compared as JSON values, so a null or a number is refused like an unknown name; only a
        // missing key falls back to live.
        if (mode == QJsonValue(QStringLiteral("cloud_backed")))
            cloud_backed = true;
        else if (mode != QJsonValue(QStringLiteral("live")))
            return refuse(QStringLiteral("Select a supported Zazuv transport mode before beginning the transfer."));
    }
    const QString funding = params.value(QStringLiteral("funding")).toString();
    if (manifest) {
        qint64 total = 0;
        for (qsizetype i = 0; i < files.size(); ++i) {
            const relay::RelayFileSnapshot &file = files.at(i);
            const relay::RelayBundleManifestFile &entry = manifest->files.at(i);
            // Files and manifest entries are paired by index, so the same files in another order
            // are refused too. The negative size is tested before the subtraction, which keeps the
            // overflow test itself from overflowing.
            if (file.size != entry.size || file.display_name != entry.file_name || file.size < 0
                || total > std::numeric_limits<qint64>::max() - file.size)
                return refuse(QStringLiteral("The selected directory inventory changed. Select it again."));
            total += file.size;
        }
        // An empty folder tree has a total of 0. Over the cloud it passes with the free_account
        // funding alone; a live transfer has no such condition.
        if (total == 0 && cloud_backed && funding != QLatin1String("free_account"))
            return refuse(QStringLiteral("A folder transfer without payload requires available Free funding."));
    }
    const bool bundle_requested = bool_param(params, "bundle", false);
    const bool use_dero_zaru = bool_param(params, "use_dero_zaru", false);
    const QString dero_zaru_id = params.value(QStringLiteral("dero_zaru_id")).toString().trimmed();
    if (current_product_workspace_id() != workspace_id)
        return refuse(QStringLiteral("The selected workspace changed. Refresh Zazuv and try again."));
    // A manifest without files gets through, so a tree made of folders alone can be sent.
    if (files.isEmpty() && !manifest)
        return refuse(QStringLiteral("Select files before beginning the transfer."));
    const QString context_key = product_context_key(active_account_id(), workspace_id);

    // Branches off before the bundle, limit and Dero Zaru checks, which therefore apply to live
    // transfers only. The reply is moved here, so the return must follow directly.
    if (cloud_backed) {
        CloudSendRequest cloud;
        cloud.request_id = request_id;
        cloud.params = params;
        cloud.files = files;
        cloud.manifest = manifest;
        cloud.tree = tree;
        cloud.workspace_id = workspace_id;
        cloud.funding = funding;
        begin_cloud_send(cloud, std::move(reply));
        return;
    }
    // The minimum of two files concerns plain selections. A folder with one file, or none, is
    // still sent as a bundle because its manifest makes it one.
    if (bundle_requested && !manifest && files.size() < 2)
        return refuse(QStringLiteral("Zazuv bundles require multiple files."));
    const bool bundle = bundle_requested || manifest.has_value();

    // Limits count only when they are fully loaded, without error, and belong to this very account
    // and workspace; limits left from an earlier selection would otherwise decide this transfer.
    const AgentRelayState::ProductContext &context = state.product_context;
    if (!context.ready || context.loading || !context.error.isEmpty() || context.context_key != context_key
        || context.workspace_id != workspace_id || !context.entitlements.loaded
        || !context.account_settings.loaded)
        return refuse(QStringLiteral("Refresh Zazuv limits before beginning the transfer."));
    const qint64 max_file_size = vorlen::native::effective_relay_max_file_size(context.entitlements);
    const bool uncapped = vorlen::native::relay_has_no_fixed_size_cap(context.entitlements);
    qint64 dero_zaru_max_size = 0;
    if (use_dero_zaru) {
        if (!is_decimal_dero_zaru_id(dero_zaru_id))
            return refuse(QStringLiteral("Select a valid Dero Zaru before beginning the transfer."));
        // Completes without refuse, so no message is set at this point.
        if (!ensure_relay_session_cookie()) {
            complete(reply, request_id, false);
            return;
        }
        // Also fills in the maximum size, which goes into the admission below along with the id.
        if (!current_product_context_has_eligible_dero_zaru(workspace_id, dero_zaru_id, &dero_zaru_max_size))
            return refuse(QStringLiteral(
                "Refresh Zazuv limits and select an eligible Dero Zaru before beginning the transfer."));
    }
    const qint64 chunk_size
        = relay_send_chunk_size(int64_param(params, "chunk_size", kDefaultChunkSize), use_client_encryption);

    // Worked out once here and stored in the payload, and for a bundle in its safe state as well,
    // so both hold the same number.
    const int max_streams
        = vorlen::native::effective_max_concurrent_relay_streams(context.entitlements, use_dero_zaru);
    Record record;
    record.queue_id = QStringLiteral("relay:%1").arg(new_identifier());
    record.product = DesktopTransferQueueProduct::relay;
    record.direction = DesktopTransferQueueDirection::send;
    record.state = DesktopTransferQueueState::queued;
    record.workspace_id = workspace_id;
    QJsonObject payload{
        {QStringLiteral("workspace_id"), workspace_id},
        {QStringLiteral("history_file_name"), history_file_name},
        {QStringLiteral("resumable_requested"), resumable_requested},
        {QStringLiteral("use_client_encryption"), use_client_encryption},
        {QStringLiteral("chunk_size"), chunk_size},
        {QStringLiteral("max_concurrent_relay_streams"), max_streams},
    };
    if (use_dero_zaru) {
        record.secret_ref = QStringLiteral("vf_relay_dero_zaru_auth:%1").arg(new_identifier());
        payload.insert(QStringLiteral("use_dero_zaru"), true);
        payload.insert(QStringLiteral("dero_zaru_id"), dero_zaru_id);
        // Created with the record and stored in its payload, so whoever reads the row later finds
        // the same reservation id.
        payload.insert(QStringLiteral("dero_zaru_reservation_id"), new_identifier());
    }
    if (bundle) {
        relay::RelayBundleSafeState safe_state;
        // The version follows the manifest: 2 for a folder tree, 1 for a plain selection of files.
        safe_state.schema_version = manifest ? 2 : 1;
        safe_state.bundle_id = new_identifier();
        safe_state.workspace_id = workspace_id;
        safe_state.max_concurrent_relay_streams = max_streams;
        safe_state.direction = relay::RelayTransferDirection::send;
        QJsonArray sources;
        qint64 total = 0;
        for (qsizetype i = 0; i < files.size(); ++i) {
            const relay::RelayFileSnapshot &file = files.at(i);
            // Plain selections have not been summed before this point, so the negative and
            // overflow checks are needed again here.
            if (file.size < 0 || total > std::numeric_limits<qint64>::max() - file.size)
                return refuse(QStringLiteral("The selected files are too large for one Zazuv transfer."));
            total += file.size;
            relay::RelayBundleChildSafeState child;
            // The ordinal is the index in files. Children, sources and manifest entries keep that
            // one order, and a child can be matched to its source only by position.
            child.ordinal = static_cast<int>(i);
            child.child_id = new_identifier();
            child.size = file.size;
            safe_state.children.append(child);
            sources.append(relay::relay_file_snapshot_to_json(file));
        }
        safe_state.total_size = total;
        record.display_name = manifest
            ? directory_count_label(files.size(), manifest->directories.size())
            : QStringLiteral("%1 files").arg(files.size());
        // The bundle's own secret replaces the pass reference; the pass stays in the payload.
        record.secret_ref = QStringLiteral("vf_relay_bundle:%1").arg(safe_state.bundle_id);
        payload.insert(QStringLiteral("bundle"), true);
        payload.insert(QStringLiteral("bundle_safe_state"), relay::relay_bundle_safe_state_to_json(safe_state));
        payload.insert(QStringLiteral("bundle_sources"), sources);
        if (manifest)
            payload.insert(QStringLiteral("bundle_tree_manifest"), tree);
    } else {
        // The list cannot be empty here: an empty one was refused above unless a manifest came
        // with it, and a manifest takes the bundle branch.
        const relay::RelayFileSnapshot &file = files.first();
        record.display_name = file.display_name;
        payload.insert(QStringLiteral("file"), relay::relay_file_snapshot_to_json(file));
    }
    // Serialized last, since anything inserted into payload after this would not reach the row.
    record.payload_json = compact_json(payload);

    AgentRelayQueueAdmissionRequest admission;
    if (session_state != nullptr) {
        admission.state_database_path = session_state->state_store_path;
        admission.state_store_ready = session_state->state_store_open;
        admission.secure_store_service = session_state->secure_store_service;
    }
    admission.secure_store_timeout_ms = secure_store_timeout_ms;
    admission.relay_config = relay_config_for_send();
    // The copy goes to a pool thread; it must not become the last owner of runtime objects.
    admission.relay_config.transfer_resources.reset();
    admission.record = std::move(record);
    // Makes apply_relay_queue_admission compare the generation, drop count and key captured below
    // with the values current when the result arrives. The receive handler does not set it.
    admission.product_context_checked = true;
    admission.relay_limits_loaded = true;
    admission.product_context_generation = product_context_generation;
    admission.product_context_key = context_key;
    admission.product_context_drops = product_context_drops;
    admission.relay_max_file_size = max_file_size;
    admission.relay_size_uncapped = uncapped;
    if (use_dero_zaru) {
        admission.selected_dero_zaru_id = dero_zaru_id;
        admission.selected_dero_zaru_max_size = dero_zaru_max_size;
    }
    admission.open_secure_store = admission_secure_store_factory;
    // The record has been moved into the admission by now, but reply is passed as a copy, so
    // refuse can still answer if the pool does not take the job.
    if (!enqueue_relay_queue_admission(request_id, std::move(admission), reply))
        refuse(QStringLiteral("IPC worker is unavailable."));
}

// False means that nothing was queued and the caller still owes the reply. True means the job was
// accepted: the answer then comes from apply_relay_queue_admission, or not at all if the service
// ends first. Impl is held weakly so that a slow job does not keep the service alive.
bool AgentRelayRuntimeService::Impl::enqueue_relay_queue_admission(
    const QString &request_id, AgentRelayQueueAdmissionRequest request, std::function<void(QJsonObject)> reply)
{
    if (worker_pool == nullptr)
        return false;
    // Read before the request is moved into the job, as the direction later selects which error
    // field is written.
    const bool receive = request.record.direction == DesktopTransferQueueDirection::receive;
    // The value at the time of queuing; if queue_generation has changed when the result returns,
    // the admission is undone.
    const qint64 generation = queue_generation;
    const std::weak_ptr<Impl> weak = weak_from_this();
    const QPointer<QObject> target = timer_context;
    return worker_pool->enqueue([weak, target, generation, request_id, request = std::move(request), receive,
                                    reply = std::move(reply)]() mutable {
        AgentRelayQueueAdmissionResult result = admit_catching(request);
        QObject *const context_object = target.data();
        // Nobody is left to take the record, so an admission that succeeded is rolled back right
        // here on the pool thread.
        if (weak.expired() || context_object == nullptr) {
            // The agent is ending: a row left comes back at its next start, as the log says.
            if (result.ok)
                (void)rollback_catching(request, result.record);
            return;
        }
        // State may not be touched from the pool thread, so the result crosses over as a queued
        // call to the thread that timer_context lives on.
        QMetaObject::invokeMethod(context_object,
            [weak, target, generation, request_id, request = std::move(request), receive,
                reply = std::move(reply), result = std::move(result)] {
                const auto self = weak.lock();
                // Checked a second time because the service can end between posting this call and
                // running it; an admitted record would otherwise stay behind unnoticed.
                if (!self || target.isNull()) {
                    if (result.ok)
                        (void)rollback_catching(request, result.record);
                    return;
                }
                self->apply_relay_queue_admission(request_id, request, receive, generation, reply, result);
            },
            Qt::QueuedConnection);
    });
}

// Runs on the thread of timer_context. Staleness is judged before success, so even a failed
// admission reports changed limits if the context moved meanwhile. Only a current and successful
// result reaches the queue.
void AgentRelayRuntimeService::Impl::apply_relay_queue_admission(const QString &request_id,
    const AgentRelayQueueAdmissionRequest &request, bool receive, qint64 enqueued_queue_generation,
    const std::function<void(QJsonObject)> &reply, const AgentRelayQueueAdmissionResult &result)
{
    // The window may read the limits again while the record is admitted (a spent pass asks for
    // it); that settles nothing the check decided. Dropped limits or another workspace do.
    const QString account_now = active_account_id ? active_account_id() : QString();
    // A new generation alone is not enough. If it goes from 5 to 6 while the drop count and key
    // stay the same, the limits were merely read again and the record is kept; if the drop count
    // has risen too, it is undone. An empty key cannot prove a match and counts as moved.
    const bool context_moved = request.product_context_checked
        && request.product_context_generation != product_context_generation
        && (request.product_context_drops != product_context_drops || request.product_context_key.isEmpty()
            || request.product_context_key != product_context_key(account_now, current_product_workspace_id()));
    if (enqueued_queue_generation != queue_generation || context_moved) {
        if (result.ok) {
            const std::weak_ptr<Impl> weak = weak_from_this();
            const QPointer<QObject> target = timer_context;
            // The rollback goes back to the pool, so this thread does not wait for the database or
            // the secure store. The job gets its own copies of the request and the admitted
            // record, as the references end with this call.
            const bool queued = worker_pool != nullptr
                && worker_pool->enqueue([request, admitted = result.record, weak, target] {
                       if (!rollback_catching(request, admitted).row_left)
                           return;
                       // Kept out of the queue and deleted again until the database lets it go.
                       if (QObject *const context = target.data()) {
                           // The retry belongs to the service, so just the queue id is sent back
                           // to its thread, and it is dropped if the service is gone by then.
                           QMetaObject::invokeMethod(context, [weak, id = admitted.queue_id] {
                               if (const auto self = weak.lock())
                                   self->keep_deleting_stored_row(id);
                           }, Qt::QueuedConnection);
                       }
                   });
            if (!queued)
                VF_LOG_WARNING("desktop_agent relay queue_admission_stale_cleanup_unavailable");
        }
        // Every refusal says why, also one that the account or workspace change overtook.
        (receive ? state.receive_error : state.error) = receive
            ? QStringLiteral("Zazuv limits changed while the download was queued. Try again.")
            : QStringLiteral("Zazuv limits changed while the transfer was queued. Try again.");
        // Answers without waiting for the cleanup, whose outcome does not change the refusal.
        complete(reply, request_id, false);
        return;
    }
    if (!result.ok) {
        const QString message = receive ? QStringLiteral("Could not queue the Zazuv download.")
                                        : QStringLiteral("Could not queue the Zazuv transfer.");
        (receive ? state.receive_error : state.error) = fallback_error(result.error, message);
        complete(reply, request_id, false);
        return;
    }
    // Takes the record from the result rather than the request, so the queue shows what admission
    // returned.
    upsert_relay_queue_record(result.record, false, false);
    (receive ? state.receive_error : state.error).clear();
    if (timer_context != nullptr) {
        const std::weak_ptr<Impl> weak = weak_from_this();
        // Posted rather than called, so scheduling starts from the event loop after the reply
        // below has been completed.
        QMetaObject::invokeMethod(timer_context, [weak] {
            if (const auto self = weak.lock())
                self->schedule_relay_queue();
        }, Qt::QueuedConnection);
    }
    complete(reply, request_id, true);
}

} // namespace vorlen::desktop::agent_detail
