// Cloud parents brought back after a restart: a sender's admission restored or made again with
// its missing children; a recipient's children repaired, its route checked and, when the service
// moved the transfer, rebound in two saved phases. Restored rows are committed against whatever
// another connection stored meanwhile.

#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/relay/cloud/desktop_agent_relay_cloud_links.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_file_placement.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/session/desktop_session_client.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "native_relay/cloud/cloud_checkpoint_secret.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"

#include <QJsonArray>
#include <QScopeGuard>
#include <QSet>
#include <QUuid>

#include <algorithm>

namespace vorlen::desktop::agent_detail {

namespace {

using Adapter = desktop_agent::CloudRelayQueueAdapter;
using QueueState = DesktopTransferQueueState;
using relay::RelayTransferState;

// Paused is not an end state: a paused parent can still be restored, and the recovery steps below
// may change its row.
bool queue_finished(QueueState state)
{
    return state == QueueState::completed || state == QueueState::failed || state == QueueState::cancelled;
}

// Just a JSON true counts, so a flag that is missing or stored as another type reads as not set.
bool payload_flag(const QJsonObject &payload, const char *key)
{
    const QJsonValue value = payload.value(QLatin1String(key));
    return value.isBool() && value.toBool();
}

} // namespace

// Brings a sender's parent back after a restart. False means the restore could not be tried, for
// lack of the store, the coordinator or a secret reference, and leaves the record untouched. True
// does not mean success: the outcome is in the record, which may be running, finished or paused
// with a message. The record is changed in place, and some steps also save it or its children.
bool AgentRelayRuntimeService::Impl::restore_cloud_parent_draft(Record &record, const std::vector<Record> &records)
{
    if (secure_store == nullptr || !cloud_coordinator || record.secret_ref.trimmed().isEmpty())
        return false;
    // Returns true because a pause is a settled outcome that the caller should keep.
    const auto pause = [&record](const QString &message) {
        record.state = QueueState::paused;
        record.safe_error_message = message;
        return true;
    };
    const auto fallback = [this](const QString &error, const char *message) {
        return fallback_error(error, QString::fromLatin1(message));
    };
    const QString unavailable = QStringLiteral("Cloud transfer draft is unavailable.");

    QString error;
    const std::optional<QString> secret = secure_store->read_text(record.secret_ref, &error);
    if (!secret)
        return pause(fallback(error, "Cloud transfer draft is unavailable."));
    const QString owner = active_account_id().trimmed();
    // Signed out, no account owns the draft yet: it waits for the sign-in, not as unreadable.
    if (owner.isEmpty())
        return pause(QStringLiteral("Sign in before resuming this cloud transfer."));
    error.clear();
    // The draft is read for the signed-in account, which is why the owner has to be known first.
    std::optional<native::CloudSenderAdmission> admission
        = cloud_sender_admission_from_parent_draft(record, *secret, owner, &error, true);
    if (!admission)
        return pause(fallback(error, "Cloud transfer draft is unavailable."));
    const std::optional<QJsonObject> local_state = bundle_local_state_from_record(record, *secret);
    if (!local_state)
        return pause(unavailable);

    // The stored session is loaded here: at start-up the lifecycle has not restored it yet.
    const QString kept_error = state.error;
    const bool signed_in = ensure_relay_session_cookie();
    // The cookie check may write to the shared error text. Putting the old text back keeps this
    // background attempt from replacing what was shown before.
    state.error = kept_error;
    const QString cookie = signed_in && session_client != nullptr ? session_client->session_cookie().trimmed()
                                                                  : QString();
    if (cookie.isEmpty())
        return pause(QStringLiteral("Sign in before resuming this cloud transfer."));

    const bool allow_http = relay_config_for_send().allow_local_http;
    QSet<QString> files_with_child;
    QList<native::CloudCheckpoint> checkpoints;
    for (const Record &candidate : records) {
        // A child shares the parent's direction and workspace and has the transfer as its batch
        // id. The parent can carry that batch id too, so it is left out by queue id.
        if (candidate.product != DesktopTransferQueueProduct::relay || record.product != DesktopTransferQueueProduct::relay
            || candidate.direction != record.direction || candidate.workspace_id != record.workspace_id
            || candidate.batch_id != admission->transfer_id || candidate.queue_id == record.queue_id)
            continue;
        error.clear();
        const auto envelope = Adapter::envelope_from_payload(json_object_from_compact(candidate.payload_json),
                                                             native::CloudCheckpointDirection::send, &error,
                                                             allow_http);
        const auto checkpoint = envelope ? Adapter::checkpoint(*envelope, &error) : std::nullopt;
        const bool known = checkpoint
            && std::any_of(admission->files.cbegin(), admission->files.cend(),
                           [&](const native::CloudSenderFile &file) { return file.file_id == checkpoint->file_id; });
        // One unreadable child, or one for a file the draft does not know, pauses the whole
        // parent. Skipping it would make its file look childless, and a second row would be built
        // for it below.
        if (!known)
            return pause(fallback(error, "Cloud child state is invalid."));
        // The set tells which files still lack a row, and being a set it counts a file once; the
        // list keeps the checkpoints to resume from.
        files_with_child.insert(checkpoint->file_id);
        checkpoints.append(*checkpoint);
    }

    // A transfer of directories alone has no child to wait for. Finishing works on the stored row,
    // so the record is read again; otherwise the caller would go on with the old copy.
    if (admission->files.isEmpty()) {
        finish_cloud_directory_parent(record.queue_id);
        if (const auto reloaded = state_store->transfer_queue_record(record.queue_id))
            record = *reloaded;
        return true;
    }

    // The row as it was read, kept for the compare-and-save calls: they must fail if somebody else
    // has written since.
    Record expected = record;
    // Another connection changed the parent while it was being recovered: its row wins.
    const auto adopt_stored = [&]() {
        if (const auto stored = state_store->transfer_queue_record(record.queue_id)) {
            record = *stored;
            return true;
        }
        return pause(QStringLiteral("Cloud transfer recovery changed concurrently."));
    };

    const QJsonObject payload = json_object_from_compact(record.payload_json);
    const QUrl stored_edge(payload.value(QStringLiteral("cloud_edge_origin")).toString(), QUrl::StrictMode);
    // Resuming the earlier admission needs a child for each file and one valid edge origin shared
    // by them all. With three files and two children, or with one child on another edge, the
    // transfer is admitted again instead.
    bool restore = files_with_child.size() == admission->files.size() && Adapter::valid_origin(stored_edge, allow_http);
    for (const native::CloudCheckpoint &checkpoint : std::as_const(checkpoints))
        restore = restore && checkpoint.edge_origin == stored_edge;

    if (restore) {
        error.clear();
        // Failing here pauses the parent, while a failed admission in the other branch leaves it
        // running with a message, because that step is to be tried again.
        if (!cloud_coordinator->restore_sender(*admission, cookie, checkpoints, &error))
            return pause(fallback(error, "Cloud transfer credentials are unavailable."));
    } else {
        error.clear();
        if (!cloud_coordinator->admit_sender(*admission, cookie, &error)) {
            record.state = QueueState::running;
            record.safe_error_message = fallback(error, "Cloud transfer admission is retrying.");
            return true;
        }
        cloud_coordinator->update_sender_cookie(cookie);
        error.clear();
        // One file's context is enough to learn the edge origin, which is then saved in the
        // parent; a later restart compares each child's checkpoint with it. The list cannot be
        // empty here, as that case returned above.
        const auto context
            = cloud_coordinator->sender_context(admission->transfer_id, admission->files.first().file_id, cookie, &error);
        if (!context || !Adapter::valid_origin(context->edge_origin, allow_http))
            return pause(fallback(error, "Cloud transfer endpoint is unavailable."));
        admission->edge_origin = context->edge_origin;
        const auto policy = cloud_coordinator->sender_concurrency_policy(admission->transfer_id);
        const auto key = bundle_local_state_key_from_text(*secret);
        // The key is needed to write the local state back, so its absence is settled before the
        // record is altered.
        if (!policy || !key)
            return pause(QStringLiteral("Cloud transfer concurrency is unavailable."));
        QJsonObject admitted_payload = payload;
        auto safe_state = relay::relay_bundle_safe_state_from_json(
            admitted_payload.value(QStringLiteral("bundle_safe_state")).toObject());
        // The admission exists now: a parent without a readable safe state must not sit running
        // without children, nor be admitted again at every start.
        if (!safe_state)
            return pause(unavailable);
        // The stream limit and the admission mode are written to the payload and to the local
        // state, so that a later reader finds the same values in both.
        safe_state->max_concurrent_relay_streams = policy->max_concurrent_relay_streams;
        admitted_payload.insert(QStringLiteral("bundle_safe_state"), relay::relay_bundle_safe_state_to_json(*safe_state));
        admitted_payload.insert(QStringLiteral("relay_admission_mode"), policy->relay_admission_mode);
        admitted_payload.insert(QStringLiteral("cloud_admitted"), true);
        admitted_payload.insert(QStringLiteral("cloud_edge_origin"), QString::fromUtf8(context->edge_origin.toEncoded()));
        // Set before store_bundle_local_state runs: assigning the payload afterwards would discard
        // whatever that call put into it.
        record.payload_json = compact_json(admitted_payload);
        QJsonObject updated_local = *local_state;
        updated_local.insert(QStringLiteral("max_concurrent_relay_streams"), policy->max_concurrent_relay_streams);
        updated_local.insert(QStringLiteral("relay_admission_mode"), policy->relay_admission_mode);
        if (!store_bundle_local_state(&record, *key, updated_local))
            return pause(QStringLiteral("Could not save cloud admission policy."));
        error.clear();
        // Saves just if the stored parent is still the row this restore began with; otherwise the
        // other writer's row is taken over.
        if (!state_store->compare_and_save_transfer_queue_records({expected}, {record}, &error))
            return adopt_stored();
        // The row is read back and becomes the new basis for comparison, since a check against the
        // row from before this save would fail on our own change.
        if (const auto reloaded = state_store->transfer_queue_record(record.queue_id))
            record = *reloaded;
        expected = record;
        // Each file has its child, yet the edge did not match: the fresh admission still has to
        // take over their checkpoints.
        if (files_with_child.size() == admission->files.size()) {
            error.clear();
            if (!cloud_coordinator->restore_sender(*admission, cookie, checkpoints, &error))
                return pause(fallback(error, "Cloud transfer credentials are unavailable."));
        }
    }

    if (admission->create_body.value(QStringLiteral("upload_processing_mode")).toString()
        == QLatin1String("background_v1")) {
        // Background processing works on the stored row and may change it, so the record is read
        // again before its state is judged.
        process_cloud_background_parent(record.queue_id, false);
        if (const auto reloaded = state_store->transfer_queue_record(record.queue_id))
            record = *reloaded;
        const std::shared_ptr<CloudBackgroundProgress> progress = cloud_background_progress.value(record.queue_id);
        // Once the handoff is accepted, finalization has begun or the seal is sent, no further
        // children are built. A finished parent stops here for the same reason.
        if (queue_finished(record.state)
            || (progress
                && (payload_flag(progress->last_progress, "handoff_accepted") || progress->finalization_started
                    || progress->seal_sent)))
            return true;
        expected = record;
    }

    // The sources and the admitted files share an index: entry i of one describes entry i of the
    // other.
    const QJsonArray sources = local_state->value(QStringLiteral("sources")).toArray();
    const QString funding = admission->create_body.value(QStringLiteral("funding")).toString();
    std::vector<Record> built;
    for (qsizetype i = 0; i < admission->files.size(); ++i) {
        const native::CloudSenderFile &file = admission->files.at(i);
        // Just the gaps are filled. With files A, B and C and a child for B, this builds A and C
        // with ordinals 0 and 2, so a file keeps its place in the transfer whichever restart
        // creates its row.
        if (files_with_child.contains(file.file_id))
            continue;
        error.clear();
        const auto context = cloud_coordinator->sender_context(admission->transfer_id, file.file_id, cookie, &error);
        if (!context || !context->checkpoint)
            return pause(fallback(error, "Cloud transfer context is unavailable."));
        // Built from the transfer and file ids, so a child made again after an interrupted attempt
        // uses the same reference instead of leaving a second secret behind.
        const QString secret_ref = QStringLiteral("cloud-context:send:%1:%2").arg(admission->transfer_id, file.file_id);
        desktop_agent::CloudRelayQueueEnvelope envelope;
        envelope.checkpoint_version = context->checkpoint->checkpoint_version;
        envelope.direction = native::CloudCheckpointDirection::send;
        envelope.transfer_id = admission->transfer_id;
        envelope.file_id = file.file_id;
        envelope.owner_identity = admission->owner_identity;
        envelope.funding = funding;
        envelope.secret_ref = secret_ref;
        envelope.source_identity = file.source_identity;
        envelope.logical_size = file.size;
        envelope.generation = admission->generation;
        envelope.attempt = admission->attempt;
        envelope.frames_per_segment = admission->frames_per_segment;
        envelope.file_ordinal = i;
        envelope.api_origin = context->api_origin;
        envelope.edge_origin = context->edge_origin;
        envelope.commitment_chain = context->checkpoint->commitment_chain;
        // The sender's secret leaves the receiving session's bearer unset and carries the locator
        // and job key from the admission.
        native::CloudCheckpointSecret child_secret;
        child_secret.version = envelope.checkpoint_version;
        child_secret.transfer_id = admission->transfer_id;
        child_secret.file_id = file.file_id;
        child_secret.owner_identity = admission->owner_identity;
        child_secret.link = admission->locator;
        child_secret.job_key = admission->job_key;
        error.clear();
        // The secret is stored before its row exists, and the callback publishes nothing; a saved
        // child thus has its credentials in place from the start.
        if (!Adapter::persist_initial(*secure_store, envelope, child_secret,
                                      [](const native::CloudCheckpoint &, QString *) { return true; }, &error))
            return pause(fallback(error, "Could not protect cloud child state."));
        QJsonObject child_payload = Adapter::public_payload(envelope);
        child_payload.insert(QStringLiteral("file"), relay::relay_file_snapshot_to_json(
                                                         relay::relay_file_snapshot_from_json(sources.at(i).toObject())));
        child_payload.insert(QStringLiteral("cloud_parent_transfer_id"), admission->transfer_id);
        Record child;
        child.queue_id = QStringLiteral("relay:cloud:%1:%2").arg(admission->transfer_id, file.file_id);
        child.product = DesktopTransferQueueProduct::relay;
        child.direction = DesktopTransferQueueDirection::send;
        child.state = QueueState::queued;
        child.workspace_id = record.workspace_id;
        child.batch_id = admission->transfer_id;
        child.display_name = file.name;
        child.secret_ref = secret_ref;
        child.payload_json = compact_json(child_payload);
        child.created_at = now_seconds();
        child.updated_at = child.created_at;
        built.push_back(std::move(child));
    }
    if (!built.empty()) {
        error.clear();
        // Writes the parent over itself. The content does not change, but the comparison fails if
        // the parent was altered or cancelled meanwhile, and then no children are added.
        if (!state_store->compare_and_save_transfer_queue_records({expected}, {expected}, &error))
            return adopt_stored();
        error.clear();
        // A failed save leaves the parent running with a message. The secrets already written can
        // be used again, because their references do not change between attempts.
        if (!state_store->save_transfer_queue_records(built, &error)) {
            record.state = QueueState::running;
            record.safe_error_message = fallback(error, "Cloud child queue save is retrying.");
            return true;
        }
        // Memory gets the children after the store has them, so it cannot list a row that a
        // restart would lose.
        for (const Record &child : built)
            upsert_relay_queue_record(child, false, false);
    }
    // Reached with a child for each file, whether found or just built. Clearing the message drops
    // a pause reason left from an earlier attempt.
    record.state = QueueState::running;
    record.safe_error_message.clear();
    return true;
}

// Works in stages: read the credentials, gather and repair the children, compare the stored route
// with the current one, then renew the session or rebind to a new route. False leaves the parent
// untouched because the restore could not be tried; true means the parent holds the outcome, which
// may be a pause. Repaired children and a rebind are saved here; a pause is just set on the record
// passed in.
bool AgentRelayRuntimeService::Impl::restore_cloud_recipient_parent(Record &parent,
                                                                    const std::vector<Record> &records)
{
    if (secure_store == nullptr || !cloud_coordinator || parent.secret_ref.trimmed().isEmpty())
        return false;
    // Copied, because the parent may be replaced by its stored row before the guard runs, and the
    // guard must remove the very id it inserted.
    const QString guard_id = parent.transfer_id;
    // A second call for the same transfer leaves the parent as it is and lets the first one
    // finish.
    if (restoring_cloud_recipient_parents.contains(guard_id))
        return true;
    restoring_cloud_recipient_parents.insert(guard_id);
    const auto guard = qScopeGuard([this, guard_id] { restoring_cloud_recipient_parents.remove(guard_id); });

    QString error;
    const auto pause = [&parent](const QString &message) {
        parent.state = QueueState::paused;
        parent.safe_error_message = message;
        return true;
    };
    // Reads the shared error text at the moment it is called. That is why the steps below clear
    // the text first: an older message would otherwise be shown for a later failure.
    const auto detail = [&](const char *sentence) { return pause(fallback_error(error, QString::fromLatin1(sentence))); };
    const auto fixed = [&](const char *sentence) { return pause(QString::fromLatin1(sentence)); };
    // Another connection changed the parent meanwhile: its stored row is taken, else the sentence.
    const auto adopt_stored = [&](const char *sentence) {
        // The stored row replaces the whole parent, including a pause or end state set elsewhere.
        // With no row and no sentence, the parent stays as it was.
        if (const auto stored = state_store->transfer_queue_record(parent.queue_id)) {
            parent = *stored;
            return true;
        }
        return sentence != nullptr ? detail(sentence) : true;
    };

    const QString secret_ref = parent.secret_ref;
    const std::optional<QString> key_text = secure_store->read_text(secret_ref, &error);
    std::optional<native::CloudRecipientPreview> preview;
    std::optional<QJsonObject> local_state;
    if (key_text) {
        preview = cloud_recipient_preview_from_parent_draft(parent, *key_text, &error);
        local_state = bundle_local_state_from_record(parent, *key_text);
    }
    // The preview gives the route and credentials, the local state a possible unfinished rebind;
    // the restore needs both, and both are read with the same key.
    if (!preview || !local_state)
        return detail("Cloud download credentials are unavailable.");

    const bool allow_http = relay_config_for_receive().allow_local_http;
    native::CloudCheckpointStore checkpoint_store(*secure_store);
    QList<native::CloudCheckpoint> checkpoints;
    QList<native::CloudCheckpointSecret> secrets;
    std::vector<Record> children;
    QString bearer;
    for (const Record &candidate : records) {
        if (candidate.product != DesktopTransferQueueProduct::relay || parent.product != DesktopTransferQueueProduct::relay
            || candidate.direction != parent.direction || candidate.workspace_id != parent.workspace_id
            || candidate.batch_id != preview->transfer_id || candidate.queue_id == parent.queue_id)
            continue;
        // A working copy, so that a repair can replace it while the caller's list stays as it was.
        Record child = candidate;
        error.clear();
        const QJsonObject payload = json_object_from_compact(child.payload_json);
        auto envelope = Adapter::envelope_from_payload(payload, native::CloudCheckpointDirection::receive, &error,
                                                       allow_http);
        auto checkpoint = envelope ? Adapter::checkpoint(*envelope, &error) : std::nullopt;
        // Which record named the child's partial, for a restart that later refuses one.
        const char *bound_by = checkpoint ? "row" : "none";
        // Just a child with no committed segment and no recorded destination can have lost its
        // first destination. One that has committed data or knows its destination goes on
        // unchanged.
        if (checkpoint && checkpoint->next_committed_segment == 0 && checkpoint->recipient_destination_identity.isEmpty()) {
            bound_by = "nothing";
            // The first destination may have reached only the secret journal before a crash.
            auto recovered
                = checkpoint_store.recover_initial_receive_destination(*checkpoint, envelope->owner_identity, &error);
            if (!error.isEmpty())
                VF_LOG_WARNING("desktop_agent cloud recipient_child_journal_unread queue_fp={} error={}",
                               diagnostic_fingerprint(child.queue_id), diagnostic_text(error));
            // A failed first save takes its partial away again: no file, nothing to bind.
            if (recovered && !relay::relay_filesystem_entry_exists(checkpoint->partial_path))
                recovered.reset();
            if (recovered)
                bound_by = "journal";
            // Or only its clean-up record: the partial was created but no checkpoint named it yet.
            // The journal learns the destination first so the repaired row still finds its secret.
            std::optional<native::CloudCheckpointSecret> journaled_secret;
            // The second source is asked when the journal named no destination, or one whose
            // partial is gone. The error is cleared first, so a warning speaks of this read alone.
            if (!recovered) {
                error.clear();
                recovered = native::cloud_recover_cleanup_destination(*secure_store, *checkpoint,
                                                                      envelope->owner_identity, &error);
                if (!error.isEmpty())
                    VF_LOG_WARNING("desktop_agent cloud recipient_child_cleanup_record_unread queue_fp={} error={}",
                                   diagnostic_fingerprint(child.queue_id), diagnostic_text(error));
                // Recorded, then killed before the file got its name: there is nothing to bind,
                // so the receive starts the file afresh (and records it again).
                if (recovered && !relay::relay_filesystem_entry_exists(checkpoint->partial_path))
                    recovered.reset();
                if (recovered) {
                    bound_by = "cleanup_record";
                    // Loaded with the row's own checkpoint, which does not name the destination
                    // yet; the recovered one is saved together with this secret further down.
                    journaled_secret = checkpoint_store.load(*checkpoint, envelope->owner_identity, &error);
                }
                if (recovered && !journaled_secret)
                    return detail("Cloud download checkpoint credentials are incomplete.");
            }
            if (recovered) {
                const auto repaired_envelope = Adapter::with_checkpoint(*envelope, *recovered, &error);
                if (!repaired_envelope)
                    return detail("Cloud download destination recovery is invalid.");
                // Just the cloud part is exchanged. The output path and the parent's transfer id
                // sit beside it in the payload and have to survive.
                QJsonObject repaired_payload = payload;
                repaired_payload.insert(QStringLiteral("cloud"),
                                        Adapter::public_payload(*repaired_envelope).value(QStringLiteral("cloud")));
                Record repaired = child;
                repaired.payload_json = compact_json(repaired_payload);
                const std::optional<Record> stored = state_store->transfer_queue_record(parent.queue_id);
                error.clear();
                // Giving up on a repair is no pause: the step is logged, and the parent becomes
                // whatever is stored now.
                const auto given_up = [&](const char *step) {
                    VF_LOG_WARNING("desktop_agent cloud recipient_child_repair_given_up queue_fp={} bound_by={} "
                                   "step={} error={}",
                                   diagnostic_fingerprint(child.queue_id), bound_by, step, diagnostic_text(error));
                    return adopt_stored(nullptr);
                };
                // The repair relies on the parent as this run read it. If that row is gone,
                // finished or has another payload, its children may belong to a different state
                // and are left alone.
                if (!stored || queue_finished(stored->state) || stored->payload_json != parent.payload_json)
                    return given_up("parent_changed");
                // The parent is written back unchanged beside the child. Listing it makes the save
                // fail when the parent moves between the check above and this write.
                const auto publish = [&](const native::CloudCheckpoint &, QString *publish_error) {
                    return state_store->compare_and_save_transfer_queue_records({*stored, child}, {*stored, repaired},
                                                                                publish_error);
                };
                // A destination from the clean-up record is not in the journal yet, so the secret
                // is saved along with the row. One that came from the journal needs just the row
                // to catch up.
                const bool saved = journaled_secret
                    ? checkpoint_store.save(*recovered, *journaled_secret, publish, &error, &*checkpoint)
                    : publish(*recovered, &error);
                if (!saved)
                    return given_up("save");
                // Taken over after the save succeeded, so the credentials below are looked up with
                // the checkpoint that the stored row now names.
                child = repaired;
                envelope = repaired_envelope;
                checkpoint = recovered;
                // A file stamped before its parent was restored ahead of it and is in memory as it
                // stood before this repair: its launch reads memory, so memory takes the repair.
                if (relay_queue_record_by_id(child.queue_id) != nullptr)
                    upsert_relay_queue_record(child, false, false);
            }
        }
        // Logged before the credentials are checked, so a child that is refused next still leaves
        // a trace of where its destination came from.
        VF_LOG_INFO("desktop_agent cloud recipient_child_restore queue_fp={} bound_by={} segment={} "
                    "partial_present={}",
                    diagnostic_fingerprint(child.queue_id), bound_by,
                    checkpoint ? checkpoint->next_committed_segment : 0,
                    checkpoint && relay::relay_filesystem_entry_exists(checkpoint->partial_path));
        const auto secret = checkpoint ? checkpoint_store.load(*checkpoint, envelope->owner_identity, &error)
                                       : std::nullopt;
        // The child must belong to the same link as the parent, with equal job key and locator.
        // The children also share one session: the first bearer found sets the value that later
        // ones have to repeat.
        if (!secret || secret->job_key != preview->job_key || secret->link != preview->locator
            || secret->receiving_session_bearer.isEmpty()
            || (!bearer.isEmpty() && secret->receiving_session_bearer != bearer))
            return detail("Cloud download checkpoint credentials are incomplete.");
        bearer = secret->receiving_session_bearer;
        // These three lists grow together, so an index means the same file in each; the rebind
        // below depends on that.
        checkpoints.append(*checkpoint);
        secrets.append(*secret);
        children.push_back(std::move(child));
    }

    // The bundle state lists the files that the download was set up with, and so tells whether the
    // rows found are complete.
    const auto safe_state = relay::relay_bundle_safe_state_from_json(
        json_object_from_compact(parent.payload_json).value(QStringLiteral("bundle_safe_state")).toObject());
    if (!safe_state)
        return fixed("Cloud download checkpoint set is incomplete.");
    // A folder download without files has no child that could finish it, so the parent is finished
    // here and read back from the store.
    if (safe_state->schema_version == 2 && safe_state->children.empty()) {
        finish_cloud_directory_parent(parent.queue_id);
        if (const auto stored = state_store->transfer_queue_record(parent.queue_id))
            parent = *stored;
        return true;
    }
    // Three files in the bundle state but two child rows pause the parent instead of resuming a
    // part of it.
    if (checkpoints.size() != qsizetype(safe_state->children.size()) || bearer.isEmpty())
        return fixed("Cloud download checkpoint set is incomplete.");
    // all_of is true for an empty list, but none gets this far: an empty list has either finished
    // above or failed on the missing bearer.
    const bool all_completed = std::all_of(safe_state->children.cbegin(), safe_state->children.cend(),
        [](const relay::RelayBundleChildSafeState &c) { return c.state == RelayTransferState::completed; });
    // The receipts pass confirms it from the stored inventory.
    if (all_completed && local_state->value(QStringLiteral("cloud_saved_inventory")).isObject())
        return true;

    const QJsonValue version = preview->descriptor.value(QStringLiteral("version"));
    // The link is put together again from the saved credentials; a version that is not a number
    // counts as 1.
    const QUrl link = cloud_link_from_credentials(preview->api_origin, preview->locator, preview->job_key,
                                                  version.isDouble() ? version.toInt() : 1);
    const QUrl page = link.adjusted(QUrl::RemoveFragment);
    const QJsonObject stored_pending = local_state->value(QStringLiteral("cloud_recipient_rebind_pending")).toObject();
    std::optional<native::CloudRecipientPreview> refreshed;
    // A saved plan means an earlier run stopped between the two phases. Its origins and descriptor
    // are used again without asking for the route anew, because the secret references in the plan
    // were chosen for exactly that route. A plan that fails these checks leaves no route and
    // pauses the parent.
    if (!stored_pending.isEmpty()) {
        native::CloudRecipientPreview candidate = *preview;
        candidate.api_origin = QUrl(stored_pending.value(QStringLiteral("api_origin")).toString(), QUrl::StrictMode);
        candidate.edge_origin = QUrl(stored_pending.value(QStringLiteral("edge_origin")).toString(), QUrl::StrictMode);
        candidate.descriptor = stored_pending.value(QStringLiteral("descriptor")).toObject();
        if (Adapter::valid_origin(candidate.api_origin, allow_http) && Adapter::valid_origin(candidate.edge_origin, allow_http)
            && native::cloud_transfer::validate_descriptor(candidate.descriptor))
            refreshed = candidate;
    } else {
        error.clear();
        refreshed = cloud_coordinator->refresh_recipient_preview(*preview, link, page, &error);
    }
    if (!refreshed)
        return detail("Cloud download route could not be verified.");

    // The route has not moved, so no row changes. The rebind is prepared as a check under new
    // references, and its contexts go unused: the session is restored from the checkpoints as they
    // are.
    if (refreshed->api_origin == preview->api_origin && refreshed->edge_origin == preview->edge_origin) {
        QList<native::CloudRecipientRebindLane> lanes;
        for (const native::CloudCheckpoint &checkpoint : std::as_const(checkpoints))
            lanes.append({checkpoint, QStringLiteral("cloud-context:receive-stage:")
                                          + QUuid::createUuid().toString(QUuid::WithoutBraces)});
        error.clear();
        const auto plan = cloud_coordinator->prepare_recipient_rebind(*preview, *refreshed, bearer, lanes, &error);
        if (plan && cloud_coordinator->restore_recipient_session(*refreshed, bearer, checkpoints, &error))
            return true;
        return detail("Cloud download session could not be renewed.");
    }

    // The plan for the move. It holds the bearer so that a later run can tell whether the plan
    // still belongs to the children's session.
    QJsonObject pending{{QStringLiteral("token"), bearer},
                        {QStringLiteral("api_origin"), QString::fromUtf8(refreshed->api_origin.toEncoded())},
                        {QStringLiteral("edge_origin"), QString::fromUtf8(refreshed->edge_origin.toEncoded())},
                        {QStringLiteral("descriptor"), refreshed->descriptor}};
    QHash<QString, QString> staged_refs;
    if (!stored_pending.isEmpty()) {
        staged_refs = cloud_rebind_staged_refs(stored_pending);
        // Equal size together with each file id being present means that the plan names exactly
        // these files, with none missing and none left over.
        const bool every_file = staged_refs.size() == checkpoints.size()
            && std::all_of(checkpoints.cbegin(), checkpoints.cend(),
                           [&](const native::CloudCheckpoint &c) { return staged_refs.contains(c.file_id); });
        if (!every_file || stored_pending.value(QStringLiteral("token")).toString() != bearer)
            return fixed("Cloud download recovery plan does not match its session.");
    }
    QJsonArray refs;
    QList<native::CloudRecipientRebindLane> lanes;
    for (const native::CloudCheckpoint &checkpoint : std::as_const(checkpoints)) {
        // New references leave the current secrets intact while the saved rows still point to
        // them. A resumed plan keeps its references, so secrets already written under them are
        // written again in place instead of being orphaned.
        const QString ref = stored_pending.isEmpty()
            ? QStringLiteral("cloud-context:receive-rebind:") + QUuid::createUuid().toString(QUuid::WithoutBraces)
            : staged_refs.value(checkpoint.file_id);
        if (ref.isEmpty())
            return fixed("Cloud download recovery plan is invalid.");
        refs.append(QJsonObject{{QStringLiteral("file_id"), checkpoint.file_id}, {QStringLiteral("ref"), ref}});
        lanes.append({checkpoint, ref});
    }
    pending.insert(QStringLiteral("refs"), refs);
    // A resumed plan is compared as it was stored. The rebuilt object could differ, for instance
    // in the order of its refs, and would then look like a foreign plan.
    const QJsonObject expected_pending = stored_pending.isEmpty() ? pending : stored_pending;

    // The stored parent still holds exactly this plan and may go on with it.
    const auto plan_holds = [&]() {
        // Reads the row and its key afresh on each call. A failed read counts as no longer
        // holding, and so does a pause by the user, which stops the work even though the plan is
        // still stored.
        QString read_error;
        const auto stored = state_store->transfer_queue_record(parent.queue_id, &read_error);
        if (!stored || !read_error.isEmpty() || stored->user_paused || queue_finished(stored->state))
            return false;
        const auto text = secure_store->read_text(secret_ref, &read_error);
        const auto stored_local = text && read_error.isEmpty() ? bundle_local_state_from_record(*stored, *text)
                                                               : std::nullopt;
        return stored_local
            && stored_local->value(QStringLiteral("cloud_recipient_rebind_pending")).toObject() == expected_pending;
    };
    // A plan no longer stored is abandoned: the secrets staged under its refs go.
    const auto fence = [&]() {
        // Unlike the check above, this does not look at the user's pause: a paused parent keeps
        // its plan, and with it the staged secrets that a later restore will use.
        QString read_error;
        const auto stored = state_store->transfer_queue_record(parent.queue_id, &read_error);
        if (stored && read_error.isEmpty() && !queue_finished(stored->state)) {
            const auto text = secure_store->read_text(secret_ref, &read_error);
            const auto stored_local = text && read_error.isEmpty() ? bundle_local_state_from_record(*stored, *text)
                                                                   : std::nullopt;
            if (stored_local
                && stored_local->value(QStringLiteral("cloud_recipient_rebind_pending")).toObject() == expected_pending)
                return;
        }
        QList<QString> lane_refs;
        for (const native::CloudRecipientRebindLane &lane : std::as_const(lanes))
            lane_refs.append(lane.secret_ref);
        if (clean_up_secrets)
            clean_up_secrets(lane_refs, QStringLiteral("cloud-recipient-rebind-fence"));
    };

    // The first phase adds the plan to the local state and leaves the old route in place, so a
    // restart at this point still finds the working route beside the planned one.
    QJsonObject staged_local = *local_state;
    staged_local.insert(QStringLiteral("cloud_recipient_rebind_pending"), pending);
    const std::optional<QByteArray> key = bundle_local_state_key_from_text(*key_text);
    Record staged = parent;
    // When a plan is resumed, nothing is stored and the staged row equals the parent, which
    // already contains that plan.
    if (!key || (stored_pending.isEmpty() && !store_bundle_local_state(&staged, *key, staged_local)))
        return detail("Could not stage cloud download recovery.");
    // The plan is saved before a secret is written under its references. A stop after this point
    // leaves those references recorded, so the next start can find the secrets and go on.
    if (stored_pending.isEmpty()) {
        const std::optional<Record> stored = state_store->transfer_queue_record(parent.queue_id);
        error.clear();
        // Compares the fields one by one before the save, so a parent that was paused, finished,
        // rewritten or given another key since this run read it is not overwritten by the plan.
        if (!stored || stored->user_paused || queue_finished(stored->state) || stored->payload_json != parent.payload_json
            || stored->secret_ref != parent.secret_ref || stored->updated_at != parent.updated_at
            || stored->completed_at != parent.completed_at
            || !state_store->compare_and_save_transfer_queue_records({*stored}, {staged}, &error))
            return adopt_stored("Cloud download recovery changed before staging.");
        agent_test_crash_point("cloud.rebind.staged");
    }

    error.clear();
    const auto plan = cloud_coordinator->prepare_recipient_rebind(*preview, *refreshed, bearer, lanes, &error);
    // The contexts are used by index below, so there has to be one for each checkpoint. The plan
    // is checked again because preparing it takes time in which the user may have paused or
    // cancelled.
    if (!plan || plan->contexts.size() != checkpoints.size() || !plan_holds()) {
        fence();
        return adopt_stored("Cloud download route recovery failed.");
    }

    // The commit compares against the staged parent, not the one passed in, since the first phase
    // has already replaced that row.
    std::vector<Record> expected_rows{staged};
    std::vector<Record> replacement_rows;
    QList<QString> old_refs;
    for (qsizetype i = 0; i < checkpoints.size(); ++i) {
        // Repeated before each file, so that a cancelled download stops collecting new secrets;
        // the fence then removes those already staged.
        if (!plan_holds()) {
            fence();
            return adopt_stored(nullptr);
        }
        const Record &child = children.at(std::size_t(i));
        const native::CloudTransferContext &context = plan->contexts.at(i);
        const QJsonObject old_payload = json_object_from_compact(child.payload_json);
        auto envelope = Adapter::envelope_from_payload(old_payload, native::CloudCheckpointDirection::receive, nullptr,
                                                       allow_http);
        if (!envelope || !context.checkpoint)
            return fixed("Cloud download recovery context is invalid.");
        // The new reference is set before the secret is stored. With the old one, the write would
        // hit the secret that the saved row still depends on.
        envelope->secret_ref = context.checkpoint->secret_ref;
        envelope->api_origin = context.api_origin;
        envelope->edge_origin = context.edge_origin;
        error.clear();
        const auto rebound_envelope = Adapter::with_checkpoint(*envelope, *context.checkpoint, &error);
        native::CloudCheckpointSecret secret = secrets.at(i);
        secret.receiving_session_bearer = bearer;
        // The new secret is written while no row names it, so a failure here leaves the children
        // on their old route.
        if (!rebound_envelope
            || !Adapter::persist_initial(*secure_store, *rebound_envelope, secret,
                                         [](const native::CloudCheckpoint &, QString *) { return true; }, &error)) {
            fence();
            return detail("Could not protect cloud download recovery.");
        }
        QJsonObject payload = Adapter::public_payload(*rebound_envelope);
        // The public payload is built from the envelope, which does not carry these two entries in
        // this form, so they are added again as they were at set-up.
        payload.insert(QStringLiteral("output_path"), old_payload.value(QStringLiteral("output_path")));
        payload.insert(QStringLiteral("cloud_parent_transfer_id"), preview->transfer_id);
        Record rebound = child;
        rebound.payload_json = compact_json(payload);
        rebound.secret_ref = rebound_envelope->secret_ref;
        // The child as last stored, repair included, is what the commit expects to find. Its old
        // secret is merely noted here, because the row needs it until the commit is through.
        expected_rows.push_back(child);
        old_refs.append(child.secret_ref);
        replacement_rows.push_back(std::move(rebound));
    }

    // The last look before the commit covers the time spent on the final file's secret.
    if (!plan_holds()) {
        fence();
        return adopt_stored(nullptr);
    }
    // The second phase drops the plan and puts the new route in its place within the same save, so
    // a stored parent has either an open plan or the finished move.
    QJsonObject committed_local = staged_local;
    committed_local.remove(QStringLiteral("cloud_recipient_rebind_pending"));
    committed_local.insert(QStringLiteral("api_origin"), QString::fromUtf8(plan->preview.api_origin.toEncoded()));
    committed_local.insert(QStringLiteral("edge_origin"), QString::fromUtf8(plan->preview.edge_origin.toEncoded()));
    committed_local.insert(QStringLiteral("descriptor"), plan->preview.descriptor);
    committed_local.insert(QStringLiteral("max_concurrent_relay_streams"), plan->preview.max_concurrent_relay_streams);
    Record committed = staged;
    if (!store_bundle_local_state(&committed, *key, committed_local))
        return fixed("Could not commit cloud download recovery.");
    // The parent goes last here, though it is first among the expected rows; the update of memory
    // below counts on this place.
    replacement_rows.push_back(committed);
    error.clear();
    // The parent and its children are handed over in one call, with the rows they must still
    // match. If one has changed, the fence removes the staged secrets unless the stored parent
    // still holds this plan.
    if (!state_store->compare_and_save_transfer_queue_records(expected_rows, replacement_rows, &error)) {
        fence();
        return adopt_stored("Cloud download recovery changed concurrently.");
    }
    agent_test_crash_point("cloud.rebind.committed");

    // The caller's parent takes the committed row, so a pause set after this point is laid over
    // the new route and not the old one.
    parent = committed;
    // Stops one short to leave out the parent: with three children there are four rows, and the
    // first three are updated.
    for (std::size_t i = 0; i + 1 < replacement_rows.size(); ++i)
        upsert_relay_queue_record(replacement_rows.at(i), false, false);
    QList<native::CloudCheckpoint> rebound_checkpoints;
    // Each checkpoint is present, because the loop that built the rows returned for a context
    // without one.
    for (const native::CloudTransferContext &context : plan->contexts)
        rebound_checkpoints.append(*context.checkpoint);
    error.clear();
    const bool activated = cloud_coordinator->restore_recipient_session(plan->preview, bearer, rebound_checkpoints, &error);
    // Once committed no saved row names the old references: kept, they would outlive every clear.
    if (clean_up_secrets)
        clean_up_secrets(old_refs, QStringLiteral("cloud-recipient-rebind-commit"));
    // The rows already name the new route and stay that way. The parent is paused, and a later
    // restore starts from that route.
    if (!activated)
        return detail("Cloud download recovery could not be activated.");
    return true;
}

// Saves what a restore found without undoing newer changes. The original is the row from before
// the restore, and the stored row is read again now. If the stored row has ended, was paused by
// the user or has another secret or transfer id, it wins entirely; if just its payload changed, it
// wins except for a pause; otherwise the restored row is saved.
void AgentRelayRuntimeService::Impl::commit_restored_cloud_parent(Record restored, const Record &original)
{
    const std::optional<Record> stored = state_store->transfer_queue_record(restored.queue_id);
    if (!stored)
        return;
    // The same key and transfer id show that this is still the download the restore worked on and
    // not a newer one under the same queue id.
    const bool same_binding = !queue_finished(stored->state) && !stored->user_paused
        && stored->secret_ref == original.secret_ref && stored->transfer_id == original.transfer_id;
    // A stored payload equal to the restored one is the restore's own earlier save and no foreign
    // change, so that case takes neither branch and the restored row stands.
    if (!same_binding) {
        restored = *stored;
    } else if (stored->payload_json != original.payload_json && stored->payload_json != restored.payload_json) {
        // Changed during the restore: the stored row wins, only a pause the restore found stays.
        const bool paused = restored.state == QueueState::paused;
        const QString message = restored.safe_error_message;
        restored = *stored;
        if (paused) {
            restored.state = QueueState::paused;
            restored.safe_error_message = message;
        }
    }
    QString error;
    // Compared with the row read a moment ago, which leaves a small gap for another writer; a
    // change within it makes the save fail.
    if (state_store->compare_and_save_transfer_queue_records({*stored}, {restored}, &error)) {
        upsert_relay_queue_record(restored, false, false);
        return;
    }
    // The race was lost, so memory takes the row that won and the restore's result is dropped. If
    // the row is gone, nothing is put into memory.
    if (const auto again = state_store->transfer_queue_record(restored.queue_id))
        upsert_relay_queue_record(*again, false, false);
}

} // namespace vorlen::desktop::agent_detail
