/*
 * Drives the receiving side of a bundle from one queue record, settling its children in order and
 * then confirming the whole bundle with the relay. launch_bundle_receive checks the stored state,
 * marks children completed when the disk shows they are saved, and returns as soon as it has tried
 * to start or resume one network transfer. Once no child is left unfinished it hands over to
 * finalize_bundle_receive, which completes the record or queues it again with the children whose
 * delivery must be confirmed once more. Progress lives in the record's payload as
 * bundle_safe_state, so a later call carries on from what was last stored.
 */
#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "core/desktop_url_rule.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/relay/desktop_agent_relay_worker_service.h"
#include "desktop_client/relay/relay_base64url.h"
#include "desktop_client/relay/relay_bundle_commit_marker.h"
#include "desktop_client/relay/relay_bundle_manifest.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_endpoint_rule.h"
#include "desktop_client/relay/relay_file_placement.h"
#include "desktop_client/relay/relay_http_client.h"
#include "desktop_client/relay/relay_transfer.h"
#include "desktop_client/secure_store/secure_store.h"
#include "native_relay/cloud/cloud_checkpoint.h"
#include "native_relay/files/relay_commit_proof.h"
#include "native_relay/files/relay_file_sync.h"
#include "native_relay/receive/relay_directory_destination.h"
#include "native_relay/transport/relay_bundle_runtime_state.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QScopeGuard>
#include <QSet>
#include <QTimer>

namespace vorlen::desktop::agent_detail {

namespace {

using QueueState = DesktopTransferQueueState;
using relay::RelayBundleChildSafeState;
using relay::RelayBundleCommitMarkerState;
using relay::RelayBundleCommitRecoveryState;
using relay::RelayTransferState;

// Proof and marker files are read whole into memory, so anything above these sizes is treated as
// unreadable instead of being loaded.
constexpr qint64 kMaxProofBytes = 4096;
constexpr qint64 kMaxMarkerBytes = 4096;
constexpr qint64 kFinalizeRetrySeconds = 5;

const QString kCommitInvalid = QStringLiteral("Zazuv bundle file commit is invalid.");
const QString kProofInvalid = QStringLiteral(
    "The saved file is preserved, but its verification proof is missing or invalid. Ask the sender to resend it.");
const QString kCheckpointMissing = QStringLiteral(
    "The saved file is preserved, but its authenticated checkpoint is missing. Ask the sender to resend it.");

// The path is cleaned as text only, without resolving links: "/a/b/../c/f.bin" gives "/a/c".
// Folder comparisons below work on strings, so both sides have to go through the same cleaning.
QString clean_absolute_folder_of(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absolutePath());
}

// Absent, or a regular file reached by its own name and not a link.
bool absent_or_regular(const QString &path)
{
    if (!relay::relay_filesystem_entry_exists(path))
        return true;
    const QFileInfo info(path);
    // isFile() follows links, so a link to a regular file would pass without the isSymLink() test.
    return !info.isSymLink() && info.isFile();
}

// A missing file is not isFile(), so it gives false even when the expected size is 0.
bool regular_file_of_size(const QString &path, qint64 size)
{
    const QFileInfo info(path);
    return !info.isSymLink() && info.isFile() && info.size() == size;
}

// At most `limit` + 1 bytes of a regular file that is not a link; nothing for anything else.
std::optional<QByteArray> read_small_regular_file(const QString &path, qint64 limit)
{
    // absent_or_regular accepts a missing path, so existence has to be tested separately here.
    if (!relay::relay_filesystem_entry_exists(path) || !absent_or_regular(path))
        return std::nullopt;
    QFile file;
    if (!relay::relay_open_regular_file_no_follow(&file, path, relay::RelayNoFollowFileOpenMode::OpenExistingReadOnly))
        return std::nullopt;
    if (file.size() > limit)
        return std::nullopt;
    // Asking for one byte more than the limit catches a file that grew after the size test: with a
    // limit of 4096, a read that yields 4097 bytes is refused. An empty result can mean an empty
    // file or a failed read, and error() tells the two apart.
    QByteArray bytes = file.read(limit + 1);
    if (bytes.size() > limit || file.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

// Replaces the marker as a whole, so a crash leaves the old text or the new one.
bool replace_marker(const QString &path, const QByteArray &text)
{
    return relay::detail::relay_replace_private_file(path, text, false);
}

// A restored child's address is used only when it is a relay socket address the service may
// send; anything else falls back to the bundle's own address.
QUrl restored_child_url(const QString &text, const relay::RelayClientConfig &config)
{
    const QUrl url(text);
    // Empty text makes an invalid QUrl, so a child without a stored address also ends here with an
    // empty result.
    if (!url.isValid() || url.isRelative() || url.host().isEmpty() || !url.userInfo().isEmpty()
        || (url.scheme() != QLatin1String("ws") && url.scheme() != QLatin1String("wss")))
        return {};
    return relay::relay_endpoint_allowed(url, config) ? url : QUrl();
}

} // namespace

// Returns true once a child transfer has been started or resumed; with all children completed, the
// result is that of finalize_bundle_receive. The record and payload are taken by value because
// both are edited as children progress and then written back to the queue.
bool AgentRelayRuntimeService::Impl::launch_bundle_receive(Record record, QJsonObject payload)
{
    if (secure_store == nullptr || record.secret_ref.trimmed().isEmpty())
        return fail_relay_queue_record(std::move(record), QStringLiteral("Zazuv bundle download credentials are missing."));
    QString read_error;
    // Two states describe the bundle. local_state is obtained from the record with the key held in
    // the secure store and carries the job key, link and file paths, while safe_state is plain
    // JSON in the payload and carries progress. They are checked against each other before either
    // is used.
    const std::optional<QString> key_text = secure_store->read_text(record.secret_ref.trimmed(), &read_error);
    const std::optional<QJsonObject> local_state
        = key_text ? bundle_local_state_from_record(record, *key_text) : std::nullopt;
    std::optional<relay::RelayBundleSafeState> safe_state
        = relay::relay_bundle_safe_state_from_json(payload.value(QStringLiteral("bundle_safe_state")).toObject());
    if (!local_state || !safe_state || safe_state->direction != relay::RelayTransferDirection::receive)
        return fail_relay_queue_record(
            std::move(record), fallback_error(read_error, QStringLiteral("Zazuv bundle state is invalid.")));

    const QJsonObject ownership = native::relay_directory_ownership(*local_state);
    // For schema version 2 the destination is verified before any path is used, and again for each
    // final path in the loop, because the folder can change between calls.
    if (safe_state->schema_version == 2) {
        QString error;
        if (!native::relay_verify_directory_destination(ownership, &error))
            return fail_relay_queue_record(std::move(record), error);
    }

    const QByteArray job_key
        = relay::relay_base64url_decode_strict(local_state->value(QStringLiteral("job_key")).toString());
    const QString link_text = local_state->value(QStringLiteral("bundle_link")).toString();
    const relay::RelayBundleLink link = relay::parse_relay_bundle_link(link_text, 2);
    const QString staging_path = local_state->value(QStringLiteral("staging_path")).toString();
    const QJsonArray local_children = local_state->value(QStringLiteral("children")).toArray();
    const QFileInfo staging_info(staging_path);
    // The link is parsed again and must agree with the stored key, locator and schema version.
    // Equal child counts matter because the loop pairs the two lists by index. isDir() follows
    // links, hence the separate link test on the staging folder.
    if (job_key.size() != 32 || !link.valid || link.version != safe_state->schema_version
        || link.job_key.size() != 32 || link.job_key != job_key
        || local_state->value(QStringLiteral("locator")).toString() != link.job_locator
        || local_children.size() != safe_state->children.size() || staging_path.isEmpty()
        || staging_info.isSymLink() || !staging_info.isDir())
        return fail_relay_queue_record(std::move(record), QStringLiteral("Zazuv bundle secrets are invalid."));
    // Kept in cleaned form because it is compared as text with clean_absolute_folder_of results.
    const QString staging = QDir::cleanPath(staging_info.absoluteFilePath());

    // Children that finalize_bundle_receive listed as saved here but not yet confirmed. A missing
    // list counts as empty, but a present one must be exact: with children a and b, both ["a","a"]
    // and ["c"] fail the record.
    QSet<QString> pending;
    {
        const QString invalid = QStringLiteral("Zazuv delivery recovery state is invalid.");
        const QJsonValue list = payload.value(QStringLiteral("bundle_pending_delivery_children"));
        if (!list.isUndefined() && !list.isArray())
            return fail_relay_queue_record(std::move(record), invalid);
        QSet<QString> known;
        for (const RelayBundleChildSafeState &child : safe_state->children)
            known.insert(child.child_id);
        for (const QJsonValue &entry : list.toArray()) {
            const QString id = entry.isString() ? entry.toString() : QString();
            if (id.isEmpty() || pending.contains(id) || !known.contains(id))
                return fail_relay_queue_record(std::move(record), invalid);
            pending.insert(id);
        }
    }

    const relay::RelayClientConfig receive_config = relay_config_for_receive();
    const QString transfer_url_text = local_state->value(QStringLiteral("transfer_url")).toString();
    // The bundle's relay address came from a service reply; it is opened only when allowed.
    if (!transfer_url_text.isEmpty()
        && !desktop_url_is_allowed(QUrl(transfer_url_text), receive_config.allow_local_http))
        return fail_relay_queue_record(std::move(record), QStringLiteral("Zazuv bundle secrets are invalid."));

    // Works on payload, safe_state and record by reference, so it has to run after the child is
    // changed and before the record is upserted; otherwise the queue would store the old progress.
    const auto store_safe_state = [&] {
        payload.insert(QStringLiteral("bundle_safe_state"), relay::relay_bundle_safe_state_to_json(*safe_state));
        record.payload_json = compact_json(payload);
    };
    // Marks just the child as failed and leaves the state of the record alone, unlike
    // fail_relay_queue_record. It returns false so that a caller can return its result directly.
    const auto child_failed = [&](RelayBundleChildSafeState &child, const QString &message) {
        child.state = RelayTransferState::failed;
        store_safe_state();
        record.safe_error_message = message;
        upsert_relay_queue_record(record, true, false);
        return false;
    };
    const auto child_completed = [&](RelayBundleChildSafeState &child) {
        child.bytes_transferred = child.size;
        child.state = RelayTransferState::completed;
        store_safe_state();
        upsert_relay_queue_record(record, true, false);
    };

    // Only queued children are worked on. With children completed, queued, queued, the second is
    // started and the function returns from inside the loop, leaving the third for a later call.
    for (qsizetype index = 0; index < safe_state->children.size(); ++index) {
        RelayBundleChildSafeState &child = safe_state->children[index];
        if (child.state != RelayTransferState::queued)
            continue;
        const QJsonObject local = local_children.at(index).toObject();
        // The lists are paired by position, so the id is compared to make sure these paths belong
        // to this child.
        if (local.value(QStringLiteral("child_id")).toString() != child.child_id)
            return fail_relay_queue_record(std::move(record), QStringLiteral("Zazuv bundle child state is invalid."));

        const QString final_path = local.value(QStringLiteral("final_path")).toString();
        const QString partial_path = local.value(QStringLiteral("partial_path")).toString();
        const QString marker_path = local.value(QStringLiteral("commit_marker_path")).toString();
        QString verify_error;
        bool paths_ok = !final_path.isEmpty() && !partial_path.isEmpty();
        // Version 2 wants a final path already in canonical form and accepted by the ownership
        // check.
        if (paths_ok && safe_state->schema_version == 2) {
            paths_ok = final_path == native::cloud_checkpoint_canonical_path(final_path)
                && native::relay_verify_directory_destination(ownership, &verify_error, final_path);
        } else if (paths_ok) {
            // Here the final file must sit beside the staging folder: staging "/d/s" and final
            // path "/d/a.txt" both give "/d".
            paths_ok = clean_absolute_folder_of(final_path) == clean_absolute_folder_of(staging);
        }
        // Working files must lie directly in staging under names built from the child id, so child
        // "c1" owns "c1.part" and "c1.committed". This keeps a stored path from leading to another
        // folder or to a file of another child.
        paths_ok = paths_ok && clean_absolute_folder_of(partial_path) == staging
            && QFileInfo(partial_path).fileName() == child.child_id + QStringLiteral(".part")
            && !marker_path.isEmpty() && clean_absolute_folder_of(marker_path) == staging
            && QFileInfo(marker_path).fileName() == child.child_id + QStringLiteral(".committed")
            && absent_or_regular(final_path) && absent_or_regular(partial_path) && absent_or_regular(marker_path);
        if (!paths_ok)
            return fail_relay_queue_record(
                std::move(record), fallback_error(verify_error, QStringLiteral("Zazuv bundle destination is missing.")));

        // A missing, oversized or unreadable marker becomes empty bytes, and the recovery decision
        // below then rests on that together with the files on disk.
        const QByteArray marker = read_small_regular_file(marker_path, kMaxMarkerBytes).value_or(QByteArray());
        const QByteArray prepared
            = relay::relay_bundle_commit_marker(child.child_id, child.size, RelayBundleCommitMarkerState::prepared);
        const QByteArray committed
            = relay::relay_bundle_commit_marker(child.child_id, child.size, RelayBundleCommitMarkerState::committed);
        // Matching size and mere existence of the final file are passed separately, so a file of
        // the wrong size can be told apart from no file at all.
        const RelayBundleCommitRecoveryState recovery = relay::relay_bundle_commit_recovery_state(marker,
            child.child_id, child.size, regular_file_of_size(final_path, child.size),
            relay::relay_filesystem_entry_exists(final_path), relay::relay_filesystem_entry_exists(partial_path));
        if (recovery == RelayBundleCommitRecoveryState::inconsistent)
            return fail_relay_queue_record(std::move(record), kCommitInvalid);

        bool download_needed = recovery == RelayBundleCommitRecoveryState::redownload;
        // A pending child with content skips both continue paths and goes on to the request below
        // with download_needed still false. An empty child has no bytes to replay, so it is
        // settled by the next branch even when pending.
        if (!download_needed && child.size > 0 && pending.contains(child.child_id)) {
            // Saved, but the sender has not seen its delivery: the proof lets the engine replay
            // and confirm it without writing the file.
            const auto proof = read_small_regular_file(native::relay_commit_proof_path(marker_path), kMaxProofBytes);
            // The proof is parsed against this id and size, so one that belongs to a different
            // child is not accepted.
            if (!proof || !native::parse_relay_commit_proof(*proof, child.child_id, child.size))
                return fail_relay_queue_record(std::move(record), kProofInvalid);
        } else if (!download_needed) {
            // The marker reaches committed before the queue says completed. A stop between the two
            // leaves the queue behind the disk, and the next call can settle the child from the
            // marker.
            if (recovery == RelayBundleCommitRecoveryState::prepared_complete && !replace_marker(marker_path, committed))
                return fail_relay_queue_record(
                    std::move(record), QStringLiteral("Could not record the Zazuv bundle file commit."));
            child_completed(child);
            continue;
        }

        // An empty file needs no transfer and is made locally in the order prepared marker,
        // partial file, rename, committed marker. Each step leaves something on disk from which
        // the recovery check above can judge an interrupted attempt.
        if (download_needed && child.size == 0) {
            // An earlier attempt that stopped after this step left the same prepared bytes, so the
            // marker is not created exclusively a second time.
            if (marker != prepared) {
                QFile file;
                if (!relay::relay_open_regular_file_no_follow(
                        &file, marker_path, relay::RelayNoFollowFileOpenMode::CreateExclusive)
                    || file.write(prepared) != prepared.size() || !file.flush())
                    return child_failed(child, QStringLiteral("Could not prepare the empty Zazuv bundle file commit."));
            }
            bool placed = relay::relay_ensure_directory_no_follow(clean_absolute_folder_of(partial_path));
            if (placed) {
                // The file closes at the end of this scope, before the rename; Windows can refuse
                // to rename a file that is still open.
                QFile file;
                placed = relay::relay_open_regular_file_no_follow(
                    &file, partial_path, relay::RelayNoFollowFileOpenMode::CreateOrTruncate);
            }
            // Renaming without replacement keeps a file that appeared at the final path in the
            // meantime from being overwritten, and the child fails instead.
            placed = placed
                && relay::relay_atomic_no_replace_rename(partial_path, final_path).status
                    == relay::RelayAtomicRenameStatus::Completed;
            if (!placed)
                return child_failed(child, QStringLiteral("Could not create an empty Zazuv bundle file."));
            if (!replace_marker(marker_path, committed))
                return child_failed(child, QStringLiteral("Could not record the empty Zazuv bundle file commit."));
            child_completed(child);
            continue;
        }

        // This id goes into the content key, so a resumed child has to use the id it was first
        // started with. A child without a stored attempt uses its own id: "c1" starts as "c1".
        const QString child_transfer_id = child.attempt_id.isEmpty() ? child.child_id : child.attempt_id;
        relay::StartRelayReceiveRequest request;
        request.download_link = link_text;
        request.output_path = final_path;
        if (!ownership.isEmpty()) {
            // Captured by value, so the check does not depend on the locals of this call when it
            // runs.
            request.preflight_check = [ownership, final_path](QString *error) {
                return native::relay_verify_directory_destination(ownership, error, final_path);
            };
        }
        request.partial_path = partial_path;
        request.resumable_requested = true;
        request.bundle_id = safe_state->bundle_id;
        request.bundle_child_id = child.child_id;
        request.bundle_receiver_capability = relay::relay_bundle_child_receiver_capability(job_key, child.child_id);
        request.bundle_encryption_attempt_id = child_transfer_id;
        request.bundle_content_key = relay::relay_bundle_child_content_key(job_key, child.child_id, child_transfer_id);
        request.expected_size = child.size;
        request.bundle_transfer_url = QUrl(transfer_url_text);
        request.commit_marker_path = marker_path;
        request.commit_mode = 1;
        if (request.bundle_receiver_capability.size() != 32 || request.bundle_content_key.size() != 32)
            return fail_relay_queue_record(std::move(record), QStringLiteral("Zazuv bundle key derivation failed."));

        // Resuming needs all three values. A child with 5000 bytes transferred but no checkpoint
        // tag is not restorable: it starts afresh if a download is needed.
        const bool restorable
            = child.bytes_transferred > 0 && !child.attempt_id.isEmpty() && !child.checkpoint_tag.isEmpty();
        // A saved file awaiting confirmation can be replayed only from its checkpoint; a fresh
        // start would be a new download, so the record fails instead.
        if (!restorable && !download_needed)
            return fail_relay_queue_record(std::move(record), kCheckpointMissing);

        // Moved out of queued before the state is stored, so the loop of a later call does not
        // start this child again. Without a client, transfer stays null and the child is marked
        // failed further down.
        child.state = RelayTransferState::preparing;
        std::shared_ptr<relay::RelayTransfer> transfer;
        if (receive_runtime.client && restorable) {
            relay::RelayResumeMetadata metadata;
            metadata.transfer_id = child.child_id;
            metadata.transfer_url = restored_child_url(child.transfer_url, receive_config);
            metadata.staked_offset = child.bytes_transferred;
            metadata.encrypted_staked_chunk_index = child.encrypted_staked_chunk_index;
            metadata.encrypted_next_frame_index = child.encrypted_next_frame_index;
            metadata.checkpoint_tag = child.checkpoint_tag;
            metadata.encryption_profile = QStringLiteral("fixed-v1");
            metadata.encryption_attempt_id = child.attempt_id;
            metadata.resume_eligible = true;
            metadata.file.display_name = QFileInfo(final_path).fileName();
            metadata.file.size = child.size;
            metadata.partial_path = partial_path;
            transfer = receive_runtime.client->restore_receive(request, metadata);
        } else if (receive_runtime.client) {
            transfer = receive_runtime.client->start_receive(request);
        }

        if (transfer) {
            // Starting can let other runtime work run: the bundle may have been stopped meanwhile.
            if (relay_bundle_launch_stopped(record.queue_id)) {
                if (receive_runtime.client)
                    (void)receive_runtime.client->cancel_transfer(transfer->id());
                // Returns without storing anything, because this copy of the record predates the
                // stop and would overwrite what the stop wrote.
                return false;
            }
            // Stored so that a later restore derives the same content key.
            child.attempt_id = child_transfer_id;
            // Registered before resume_transfer, so anything reported during that call can already
            // be traced to its record and child. The entry is taken out again if resuming fails.
            bundle_child_runtimes.insert(transfer->id(), {record.queue_id, child.child_id});
            if (restorable && !receive_runtime.client->resume_transfer(transfer->id())) {
                bundle_child_runtimes.remove(transfer->id());
                (void)receive_runtime.client->cancel_transfer(transfer->id());
                transfer.reset();
            }
        }
        if (!transfer) {
            child.state = RelayTransferState::failed;
            record.safe_error_message = restorable ? QStringLiteral("Could not restore a Zazuv bundle child.")
                                                   : QStringLiteral("Could not start a Zazuv bundle child.");
        }
        store_safe_state();
        // The record carries the bundle id; the id of the running child transfer is kept in
        // bundle_child_runtimes. The record stays queued whether or not the child started, and a
        // failure shows in the child state and the message.
        record.transfer_id = safe_state->bundle_id;
        record.state = QueueState::queued;
        upsert_relay_queue_record(record, true, false);
        refresh_relay_state();
        if (transfer && !schedule_timer.isActive())
            schedule_timer.start();
        return transfer != nullptr;
    }

    // Reached when no child is queued any more. A child that is failed or still under way holds
    // back finalization.
    for (const RelayBundleChildSafeState &child : safe_state->children) {
        if (child.state != RelayTransferState::completed)
            return false;
    }
    return finalize_bundle_receive(std::move(record), *local_state, *safe_state, job_key);
}

// Asks the relay to close the bundle and applies the answer to the record as it stands afterwards,
// not to the one passed in. Returns true once the relay has accepted and the completed record has
// been stored.
bool AgentRelayRuntimeService::Impl::finalize_bundle_receive(Record record, const QJsonObject &local_state,
    const relay::RelayBundleSafeState &safe_state, const QByteArray &job_key)
{
    const QJsonObject ownership = native::relay_directory_ownership(local_state);
    if (!ownership.isEmpty()) {
        QString error;
        if (!native::relay_verify_directory_destination(ownership, &error))
            return fail_relay_queue_record(std::move(record), error);
    }
    const QByteArray capability = relay::relay_bundle_finalize_capability(job_key);

    // A local copy, so the changed address and the removed session settings affect this one
    // request only.
    relay::RelayClientConfig config = relay_config_for_receive();
    const QUrl origin(local_state.value(QStringLiteral("api_base_url")).toString());
    // The scheme test lets http through, and desktop_url_is_allowed then decides with
    // allow_local_http whether such an address may be used.
    if (!origin.isValid() || origin.host().isEmpty() || !origin.userInfo().isEmpty()
        || (origin.scheme() != QLatin1String("https") && origin.scheme() != QLatin1String("http"))
        || !desktop_url_is_allowed(origin, config.allow_local_http))
        return fail_relay_queue_record(std::move(record), QStringLiteral("Zazuv bundle origin is invalid."));
    config.relay_http_base_url = origin;
    // The capability is the only proof: the account's session never goes with it.
    config.session_cookie.clear();
    config.on_session_cookie_rotated = nullptr;

    const QString queue_id = record.queue_id;
    bundle_finalizations_in_progress.insert(queue_id);
    const std::weak_ptr<Impl> weak = weak_from_this();
    // Runs on each return below, so the id cannot stay marked as in progress. Scheduling is
    // deferred to the event loop instead of re-entering the queue from here, and the weak pointer
    // covers the service being gone by then.
    const auto release_guard = qScopeGuard([this, queue_id, weak] {
        bundle_finalizations_in_progress.remove(queue_id);
        QTimer::singleShot(0, timer_context ? timer_context : &schedule_timer, [weak] {
            if (const auto self = weak.lock())
                self->schedule_relay_queue();
        });
    });

    // Remembered before the request, so an answer that arrives after the queue has moved to
    // another generation is dropped.
    const qint64 generation = queue_generation;
    relay::RelayHttpClient client(config, nullptr, nullptr);
    const relay::RelayBundleOperationResult result = client.finalize_bundle({safe_state.bundle_id, capability});

    // The user may have paused or cancelled during the request, or the record may be gone, so it
    // is looked up again and the answer is ignored in those cases.
    const Record *current = relay_queue_record_by_id(queue_id.trimmed());
    if (generation != queue_generation || current == nullptr || current->user_paused
        || current->state == QueueState::paused || current->state == QueueState::completed
        || current->state == QueueState::failed || current->state == QueueState::cancelled
        || AgentRelayWorkerService::bundle_work_stopped(*current))
        return false;
    // Later edits start from the stored record, so changes made during the request are kept. The
    // copy also avoids relying on the pointer across the next upsert.
    record = *current;
    QJsonObject payload = json_object_from_compact(record.payload_json);

    if (result.ok) {
        // Completion is stored before staging and the key are cleaned up. If storing fails, both
        // remain and a later attempt still has what it needs.
        record.state = QueueState::completed;
        record.completed_at = now_seconds();
        record.safe_error_message.clear();
        if (!upsert_relay_queue_record(record, true, false))
            return false;
        (void)cleanup_bundle_receive_staging(local_state, false);
        const Record *stored = relay_queue_record_by_id(queue_id);
        if (stored != nullptr && stored->state == QueueState::completed)
            release_finished_bundle_receive_secret(Record(*stored));
        refresh_relay_state();
        return true;
    }

    // The relay does not yet count the bundle as delivered. With children a, b and c and only b
    // requeued, the stored list becomes ["b"], which launch_bundle_receive reads back as its
    // pending set.
    const bool incomplete = result.error == QLatin1String("relay_bundle_incomplete");
    if (incomplete) {
        const native::RelayBundleDeliveryState delivery
            = native::RelayBundleRuntimeState::reconcile_delivery(safe_state, result);
        if (!delivery.ok)
            return fail_relay_queue_record(std::move(record), delivery.error);
        payload.insert(QStringLiteral("bundle_safe_state"), relay::relay_bundle_safe_state_to_json(delivery.state));
        payload.insert(QStringLiteral("bundle_pending_delivery_children"),
            QJsonArray::fromStringList(delivery.requeued_child_ids));
        record.payload_json = compact_json(payload);

        // A stale child transfer must not report over the children confirmed again.
        const QSet<QString> waiting(delivery.requeued_child_ids.cbegin(), delivery.requeued_child_ids.cend());
        // Ids are collected first because removing entries inside the loop would invalidate its
        // iterator.
        QList<QString> superseded;
        for (auto it = bundle_child_runtimes.cbegin(); it != bundle_child_runtimes.cend(); ++it) {
            if (it->first == queue_id && waiting.contains(it->second))
                superseded.append(it.key());
        }
        for (const QString &transfer_id : std::as_const(superseded)) {
            bundle_child_runtimes.remove(transfer_id);
            // Retired before the cancel call, so a report that arrives during cancellation already
            // finds the id retired.
            retired_transfer_ids.insert(transfer_id);
            if (receive_runtime.client)
                (void)receive_runtime.client->cancel_transfer(transfer_id);
        }
    }
    // Other errors from the relay also lead here, so the record is tried again instead of failed,
    // with no limit on attempts at this point. At a clock of 1000 seconds the next attempt is due
    // at 1005.
    record.state = QueueState::queued;
    record.next_attempt_at = now_seconds() + kFinalizeRetrySeconds;
    record.safe_error_message = incomplete
        ? relay_bundle_confirming_delivery_message()
        : fallback_error(result.error, QStringLiteral("Zazuv bundle is waiting for final confirmation."));
    upsert_relay_queue_record(record, true, false);
    if (!schedule_timer.isActive())
        schedule_timer.start();
    refresh_relay_state();
    return false;
}

// Expects a record already stored as completed. The presentation is built while the key can still
// be read and is put into the cache last, under the queue id. Without a key reference there is
// nothing to release, and the cache is left alone.
void AgentRelayRuntimeService::Impl::release_finished_bundle_receive_secret(const Record &completed)
{
    const QString secret_ref = completed.secret_ref.trimmed();
    if (secret_ref.isEmpty())
        return;
    // The database notes the key as free when the row completes, but the maintenance queue
    // looks only when asked: without this it waits for whatever removal comes next.
    BundlePresentation kept = bundle_presentation_of(completed, true);
    clean_up_secrets({secret_ref}, QStringLiteral("relay-bundle-receive-completed"));
    // The names were read with the key, which may be gone before the list is built again.
    bundle_presentations.insert(completed.queue_id, std::move(kept));
}

// Defined outside the anonymous namespace, so other code can use the same wording.
QString relay_bundle_confirming_delivery_message()
{
    return QStringLiteral("Files are saved. Confirming delivery with the sender.");
}

} // namespace vorlen::desktop::agent_detail
