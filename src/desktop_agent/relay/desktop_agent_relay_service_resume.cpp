/*
 * Saves what a relay transfer needs to continue after a restart and checks that it was really
 * saved. A checkpoint flows from the relay client's transfer through a fingerprint check into the
 * secure store, then the resume record, then the queue row, and the fingerprint is remembered
 * last, so a failure on the way is tried again at the next checkpoint. Bundle children take
 * another path and keep their progress inside the parent's queue row. When the server id of a
 * transfer changes, the new record and binding are stored before the old ones are removed.
 * Cloud-backed transfers are left out of the ordinary path.
 */
#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "core/desktop_diagnostics.h"
#include "crypto_hash/digest.h"
#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/relay/desktop_agent_relay_queue_indexes.h"
#include "desktop_agent/relay/desktop_agent_relay_worker_service.h"
#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"
#include "desktop_client/relay/relay_base64url.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_links.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/state/desktop_relay_resume_record.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"

#include <QJsonDocument>
#include <QTimer>
#include <QUrlQuery>

namespace vorlen::desktop_agent {

// Reads before writing, so an unchanged secret costs no write. A failed or empty read falls
// through to the write, whose result and error text the caller then gets.
bool persist_relay_resume_secret(
    native::NativeSecureStore &store, const QString &name, const QString &value, QString *error)
{
    QString read_error;
    const auto current = store.read_text(name, &read_error);
    if (read_error.isEmpty() && current && *current == value) {
        if (error != nullptr)
            error->clear();
        return true;
    }
    return store.write_text(name, value, error);
}

} // namespace vorlen::desktop_agent

namespace vorlen::desktop::agent_detail {

namespace {

using Direction = relay::RelayTransferDirection;
using Adapter = desktop_agent::CloudRelayQueueAdapter;

// With tag "dl" and server id "abc" the name is "vf_relay_dl_key:abc". The tag keeps a download
// and an upload with the same server id from sharing one key entry.
QString relay_local_encryption_key_ref(const QString &tag, const QString &server_id)
{
    return QStringLiteral("vf_relay_%1_key:%2").arg(tag, server_id);
}

QString key_tag(Direction direction)
{
    return direction == Direction::receive ? QStringLiteral("dl") : QStringLiteral("ul");
}

QJsonValue json_i64(qint64 value)
{
    return QJsonValue(value);
}

DesktopTransferQueueDirection queue_direction(Direction direction)
{
    return direction == Direction::receive ? DesktopTransferQueueDirection::receive
                                           : DesktopTransferQueueDirection::send;
}

} // namespace

// Built from the same resume key that the queue index uses, so cleanup can work out the name from
// direction and server id without a stored record.
QString relay_session_token_ref(Direction direction, const QString &server_id)
{
    return QStringLiteral("vf_relay_session:%1")
        .arg(desktop_relay_transfer_queue_resume_key(direction, server_id));
}

// Removes the "k" item from the fragment so that the key is not written into the resume record.
// For example, a fragment of "a=1&k=xyz" becomes "a=1". An invalid URL or one without a fragment
// comes back unchanged.
QUrl relay_share_url_without_encryption_key(const QUrl &url)
{
    if (!url.isValid() || url.fragment().isEmpty())
        return url;
    // The fragment is parsed as a query string in its encoded form, so that the remaining items go
    // back with their escapes intact.
    QUrlQuery query(url.fragment(QUrl::FullyEncoded));
    query.removeAllQueryItems(QStringLiteral("k"));
    QUrl stripped = url;
    stripped.setFragment(query.query(QUrl::FullyEncoded), QUrl::TolerantMode);
    return stripped;
}

// Hashes everything that would make a saved checkpoint out of date. The secrets and single-link
// fields are inserted by name so that a change in one of them alone changes the result. A hash is
// kept in memory instead of the values because the input contains the token and the key.
QString AgentRelayRuntimeService::Impl::relay_resume_persistence_fingerprint(
    const relay::RelayTransferSnapshot &snapshot, const relay::RelayResumeMetadata &metadata) const
{
    QJsonObject object = relay::relay_resume_metadata_to_json(metadata);
    object.insert(QStringLiteral("direction"), relay::relay_transfer_direction_to_string(snapshot.direction));
    object.insert(QStringLiteral("client_encrypted"), snapshot.client_encrypted);
    object.insert(QStringLiteral("relay_session_token"), metadata.relay_session_token);
    object.insert(QStringLiteral("local_encryption_key"), metadata.local_encryption_key);
    object.insert(QStringLiteral("single_link_locator"), metadata.single_link_locator);
    object.insert(QStringLiteral("single_link_key"), metadata.single_link_key);
    object.insert(QStringLiteral("single_link_transfer_id"), metadata.single_link_transfer_id);
    object.insert(QStringLiteral("single_link_revision"), json_i64(metadata.single_link_revision));
    // A receive key that is still pending takes part under its own name, so its arrival or removal
    // forces a new save even when the metadata is the same.
    const auto pending = state.pending_receive_keys.constFind(snapshot.transfer_id);
    if (pending != state.pending_receive_keys.constEnd())
        object.insert(QStringLiteral("pending_receive_key"), pending.value());
    const QByteArray digest
        = crypto::sha256(QJsonDocument(object).toJson(QJsonDocument::Compact));
    return QString::fromLatin1(digest.toHex());
}

// Takes the current snapshot and metadata from the client and saves them. Completed and cancelled
// transfers are skipped, as writing them would bring back a record that cleanup removed; a failed
// one is still saved because it can be resumed.
void AgentRelayRuntimeService::Impl::persist_relay_resume_state(Direction direction, const QString &id)
{
    const QString transfer_id = id.trimmed();
    if (transfer_id.isEmpty())
        return;
    relay::RelayClient *client = client_for(queue_direction(direction));
    if (client == nullptr)
        return;
    const auto transfer = client->transfer(transfer_id);
    if (!transfer)
        return;
    const relay::RelayTransferSnapshot snapshot = transfer->snapshot();
    if (snapshot.direction != direction || snapshot.state == relay::RelayTransferState::completed
        || snapshot.state == relay::RelayTransferState::cancelled)
        return;
    if (const auto metadata = transfer->resume_metadata())
        persist_relay_resume_persistence(snapshot, *metadata);
}

// Tells whether a cloud-backed queue row already names this server transfer. This is asked at each
// checkpoint, so the parsed id is cached per row position and the JSON is read again only when
// that row's text changed.
bool AgentRelayRuntimeService::Impl::cloud_record_names_transfer(const QString &server_id)
{
    const std::vector<Record> &records = state.relay_queue_records;
    auto &known = cloud_transfers_of_records;
    // The cache follows the records by index. When rows are inserted or erased, the entries behind
    // them no longer match their text and are simply parsed again.
    known.resize(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const QString &text = records[i].payload_json;
        CloudTransferOfRecord &entry = known[i];
        // The entry holds its text, so an unchanged data pointer means unchanged text: a string
        // that is written detaches, and a buffer still held cannot be reused for another.
        if (!entry.read || entry.payload_json.constData() != text.constData()
            || entry.payload_json.size() != text.size()) {
            const QJsonObject payload = json_object_from_compact(text);
            entry.payload_json = text;
            entry.cloud_transfer_id = Adapter::is_cloud_backed(payload)
                ? payload.value(QStringLiteral("cloud")).toObject().value(QStringLiteral("transfer_id")).toString()
                : QString();
            // Rows that are not cloud-backed are remembered too, with an empty id, so they are not
            // parsed at each call.
            entry.read = true;
        }
        if (!entry.cloud_transfer_id.isEmpty() && entry.cloud_transfer_id == server_id)
            return true;
    }
    return false;
}

// Stores one checkpoint. It returns without a result, so a caller that needs to know whether it
// worked compares the remembered fingerprint afterwards, as commit_worker_resume does.
void AgentRelayRuntimeService::Impl::persist_relay_resume_persistence(
    const relay::RelayTransferSnapshot &snapshot, const relay::RelayResumeMetadata &metadata)
{
    const QString server_id = metadata.transfer_id.trimmed();
    if (server_id.isEmpty())
        return;
    // Cloud transfers are caught in two ways: here by the server id that a cloud row names, and
    // below by the queue row that owns the local transfer.
    if (cloud_record_names_transfer(metadata.transfer_id))
        return;
    const QString local_id = snapshot.transfer_id;
    QString queue_id = relay_queue_id_for_transfer(local_id);
    if (const Record *owner = relay_queue_record_by_id(queue_id);
        owner != nullptr && Adapter::is_cloud_backed(json_object_from_compact(owner->payload_json)))
        return;

    // A bundle child has no resume record of its own. Its tuple is written into the parent's row
    // in the store, and the saved row is then copied to memory, so both show the same progress.
    if (const auto child = bundle_child_runtimes.constFind(local_id); child != bundle_child_runtimes.constEnd()) {
        QString error;
        const auto saved = state_store_open()
            ? AgentRelayWorkerService::persist_bundle_child_resume_tuple(
                  *state_store, child->first, child->second, metadata, &error)
            : std::nullopt;
        if (saved)
            upsert_relay_queue_record(*saved, false, false);
        else
            VF_LOG_WARNING("desktop_agent relay bundle_resume_persist_failed queue_fp={} child_fp={} error={}",
                diagnostic_fingerprint(child->first), diagnostic_fingerprint(child->second), error);
        return;
    }

    DesktopRelayResumeRecord row;
    row.direction = snapshot.direction;
    row.metadata = metadata;
    const QString fingerprint = relay_resume_persistence_fingerprint(snapshot, metadata);
    // Nothing changed since the last complete save, so the secure store and the database are left
    // alone.
    if (state.resume_fingerprints.value(local_id) == fingerprint)
        return;
    const QString previous = state.resume_transfer_ids.value(local_id).trimmed();
    // A rotation is a server id that differs from the last one saved for this local transfer. If
    // "s1" was saved and the metadata now says "s2", it is one; the first save of a transfer is
    // not.
    const bool rotation = !previous.isEmpty() && previous != metadata.transfer_id;

    // A transfer without a token has nothing to store, so it counts as persisted and does not hold
    // up a rotation. The key flag below follows the same rule for transfers that are not client
    // encrypted.
    bool session_persisted = metadata.relay_session_token.isEmpty();
    if (!session_persisted && secure_store != nullptr) {
        const QString name = relay_session_token_ref(snapshot.direction, metadata.transfer_id);
        QString error;
        if (save_relay_resume_secret(name, metadata.relay_session_token, &error)) {
            row.metadata.relay_session_token_ref = name;
            session_persisted = true;
        }
    }
    bool key_persisted = !snapshot.client_encrypted;
    if (snapshot.client_encrypted && secure_store != nullptr) {
        QString key;
        // For a download the pending key comes first and the metadata's key is used when none is
        // pending. Uploads always take theirs from the metadata.
        if (snapshot.direction == Direction::receive)
            key = state.pending_receive_keys.value(local_id, metadata.local_encryption_key);
        else
            key = metadata.local_encryption_key;
        if (!key.isEmpty()) {
            const QString name = relay_local_encryption_key_ref(key_tag(snapshot.direction), metadata.transfer_id);
            QString error;
            if (save_relay_resume_secret(name, key, &error)) {
                row.local_encryption_key_ref = name;
                key_persisted = true;
            }
        }
    }
    // During a rotation the old record is still complete, so it is kept until both secrets of the
    // new id are stored. Outside a rotation a missing secret does not stop the save; the record is
    // then written without that reference.
    if (rotation && !(session_persisted && key_persisted)) {
        VF_LOG_WARNING("desktop_agent relay resume_rotation_secret_persist_failed old_transfer_fp={} "
                       "new_transfer_fp={} session_secret_persisted={} encryption_secret_persisted={}",
            diagnostic_fingerprint(previous), diagnostic_fingerprint(metadata.transfer_id),
            session_persisted, key_persisted);
        return;
    }

    // A single link is dropped whole, since its secret form is kept in the secure store further
    // down. Other encrypted links lose just their key, and links of unencrypted transfers stay as
    // they are.
    if (relay::parse_relay_single_link(row.metadata.share_url.toString(QUrl::FullyEncoded)).valid)
        row.metadata.share_url = QUrl();
    else if (snapshot.client_encrypted)
        row.metadata.share_url = relay_share_url_without_encryption_key(row.metadata.share_url);

    if (!state_store_open())
        return;

    // After a restart the local id may not be mapped to a queue row yet, so the row is looked up
    // through the previous server id when one is known.
    if (queue_id.isEmpty() && !previous.isEmpty())
        queue_id = relay_queue_id_for_server_resume(snapshot.direction, previous);
    // Works on a copy, because the upserts and erasures further down change the container that the
    // found pointer refers to.
    std::optional<Record> queue_record;
    if (const Record *found = relay_queue_record_by_id(queue_id); found != nullptr && !queue_id.isEmpty())
        queue_record = *found;

    // The single-link data must be complete and its link stored before the resume record is
    // written. If the row, the key, the origin or the secure store is missing, the whole
    // checkpoint is given up and tried again next time.
    if (!metadata.single_link_locator.isEmpty()) {
        if (!queue_record || secure_store == nullptr || metadata.single_link_transfer_id.isEmpty())
            return;
        const QByteArray key = relay::relay_base64url_decode_strict(metadata.single_link_key);
        // The route recorded with the transfer is preferred over the current send configuration,
        // so that a link keeps pointing to the relay that holds it.
        const QUrl origin = metadata.relay_http_route.isEmpty() ? relay_config_for_send().relay_http_base_url
                                                                : metadata.relay_http_route;
        if (origin.isEmpty() || key.isEmpty())
            return;
        const QUrl link = relay::relay_single_link_share_url(origin, metadata.single_link_locator, key);
        if (!link.isValid() || link.isEmpty())
            return;
        QJsonObject payload = json_object_from_compact(queue_record->payload_json);
        // A name already in the payload is used again, so the link is overwritten in place rather
        // than leaving an older entry behind.
        QString name = payload.value(QStringLiteral("single_link_secret_ref")).toString().trimmed();
        if (name.isEmpty())
            name = QStringLiteral("vf_relay_single_link:%1").arg(queue_id);
        QString error;
        if (!save_relay_resume_secret(name, link.toString(QUrl::FullyEncoded), &error))
            return;
        payload.insert(QStringLiteral("single_link_secret_ref"), name);
        payload.insert(QStringLiteral("single_link_transfer_id"), metadata.single_link_transfer_id);
        payload.insert(QStringLiteral("single_link_revision"), json_i64(metadata.single_link_revision));
        // Changed only in the local copy so far; it reaches the store together with the resume
        // binding.
        queue_record->payload_json = compact_json(payload);
    }

    QString error;
    // The resume record goes in before the queue row is bound to it. Stopping between the two
    // leaves the row with its old resume id while the previous record still exists, as that one is
    // removed last.
    if (!state_store->save_relay_resume_record(row, &error)) {
        VF_LOG_WARNING("desktop_agent relay resume_save_failed transfer_fp={} server_transfer_fp={} error={}",
            diagnostic_fingerprint(local_id), diagnostic_fingerprint(metadata.transfer_id), error);
        return;
    }
    agent_test_crash_point("relay.resume.row_saved");
    if (queue_record) {
        queue_record->transfer_id = local_id;
        if (!persist_relay_queue_resume_binding(&*queue_record, metadata.transfer_id, &error)) {
            VF_LOG_WARNING("desktop_agent relay resume_rotation_queue_persist_failed old_transfer_fp={} "
                           "new_transfer_fp={} error={}",
                diagnostic_fingerprint(previous), diagnostic_fingerprint(metadata.transfer_id), error);
            return;
        }
    }
    // Remembered only after the record and the row binding are both stored. Setting this earlier
    // would make the next identical checkpoint skip a save that had failed.
    state.resume_fingerprints.insert(local_id, fingerprint);
    state.resume_transfer_ids.insert(local_id, metadata.transfer_id);

    if (!rotation)
        return;
    // If the old record cannot be removed, its secrets are kept as well, because that record still
    // refers to them.
    if (!state_store->remove_relay_resume_record(snapshot.direction, previous, &error)) {
        VF_LOG_WARNING("desktop_agent relay resume_rotation_old_record_remove_failed direction={} "
                       "old_transfer_fp={} new_transfer_fp={} error={}",
            relay::relay_transfer_direction_to_string(snapshot.direction),
            diagnostic_fingerprint(previous), diagnostic_fingerprint(metadata.transfer_id), error);
        return;
    }
    if (secure_store != nullptr)
        clean_up_secrets({relay_session_token_ref(snapshot.direction, previous),
                             relay_local_encryption_key_ref(key_tag(snapshot.direction), previous)},
            QStringLiteral("relay-resume-id-rotation"));
}

// Ties a queue row to a server id and, where needed, moves it to its canonical queue id. On
// success the caller's record holds the stored form. Pass a copy rather than a pointer into
// relay_queue_records: a move erases from that vector before the result is written back.
bool AgentRelayRuntimeService::Impl::persist_relay_queue_resume_binding(
    Record *record, const QString &server_id, QString *error)
{
    if (record == nullptr) {
        if (error != nullptr)
            *error = QStringLiteral("Zazuv resume queue record is missing.");
        return false;
    }
    Record copy = *record;
    const QString old_queue_id = copy.queue_id.trimmed();
    copy.queue_id = old_queue_id;
    copy.resume_id = server_id.trimmed();
    // A row keeps the id its admission answered; only rows stored under an older form move.
    copy.queue_id = desktop_relay_transfer_queue_canonical_id(copy);
    // For example, a row stored as "old" whose canonical id is "new" is moved; a row whose id is
    // already canonical is not, and neither is one with an empty id.
    const bool moved = !old_queue_id.isEmpty() && old_queue_id != copy.queue_id;
    // The row as stored where the runtime holds it, read once for both checks below.
    QString read_error;
    // For a row being moved the store still has it under the old id, so that is the id to read.
    const std::optional<Record> stored
        = state_store->transfer_queue_record(moved ? old_queue_id : copy.queue_id, &read_error);
    const bool readable = stored && read_error.isEmpty();
    // A checkpoint can come between a control's save and its completion here: the binding
    // lands on the paused or cancelled row instead of writing it back as active.
    if (readable && stored_row_holds_user_stop(*stored, copy)) {
        // All four fields are taken together, so that the stop keeps its own retry and completion
        // times and does not become a mix of two rows.
        copy.state = stored->state;
        copy.user_paused = stored->user_paused;
        copy.next_attempt_at = stored->next_attempt_at;
        copy.completed_at = stored->completed_at;
    }
    copy.updated_at = now_seconds();
    // A checkpoint every few MiB leaves the row as it is: it is not written again.
    if (!moved && readable && desktop_transfer_queue_record_semantically_equal(*stored, copy)) {
        // The stored time is put back because nothing was written; memory would otherwise show a
        // later update than the store. The upsert is still made, as the in-memory row can differ
        // from the stored one.
        copy.updated_at = stored->updated_at;
        *record = copy;
        upsert_relay_queue_record(copy, false, false);
        return true;
    }
    // One write: a stop between saving the new id and dropping the old would leave a row the
    // start-up restore launches a second time.
    if (!state_store->save_and_remove_transfer_queue_records(
            {copy}, moved ? QStringList{old_queue_id} : QStringList{}, error)) {
        if (moved)
            VF_LOG_WARNING("desktop_agent relay resume_queue_move_failed old_queue_fp={} new_queue_fp={}",
                diagnostic_fingerprint(old_queue_id), diagnostic_fingerprint(copy.queue_id));
        return false;
    }
    // Memory follows once the store has accepted the move. The old row leaves the list and the
    // send order, and the indexes are rebuilt because erasing shifts the positions of the rows
    // behind it.
    if (moved) {
        auto &records = state.relay_queue_records;
        records.erase(std::remove_if(records.begin(), records.end(),
                          [&old_queue_id](const Record &r) { return r.queue_id == old_queue_id; }),
            records.end());
        state.relay_send_order.removeAll(old_queue_id);
        rebuild_relay_queue_indexes(state);
    }
    *record = copy;
    upsert_relay_queue_record(copy, false, false);
    // The removal is reported after the row exists under its new id, so that whoever reacts to it
    // can already find the replacement.
    if (moved)
        on_relay_queue_removed(old_queue_id);
    return true;
}

// The live index comes first because a row may carry a queue id that does not follow from its
// server id. The derived id is the fallback and may belong to no row, so callers still have to
// look it up.
QString AgentRelayRuntimeService::Impl::relay_queue_id_for_server_resume(
    Direction direction, const QString &server_id) const
{
    const QString key = desktop_relay_transfer_queue_resume_key(direction, server_id);
    if (key.isEmpty())
        return {};
    const QString mapped = state.relay_queue_ids_by_resume_key.value(key);
    if (!mapped.isEmpty())
        return mapped;
    return desktop_relay_transfer_queue_id_for_resume(direction, server_id);
}

// Remembers a hash of the last value saved under each name, so repeated checkpoints do not reach
// the secure store at all. The hash avoids holding a second copy of the secret in memory.
bool AgentRelayRuntimeService::Impl::save_relay_resume_secret(
    const QString &name, const QString &value, QString *error)
{
    const QByteArray digest = crypto::sha256(value.toUtf8());
    if (saved_resume_secrets.value(name) == digest) {
        if (error != nullptr)
            error->clear();
        return true;
    }
    // Forgotten before the write, because after a failed write it is not known what the store
    // holds. The next call then tries again instead of trusting an old entry.
    saved_resume_secrets.remove(name);
    if (secure_store == nullptr || !desktop_agent::persist_relay_resume_secret(*secure_store, name, value, error))
        return false;
    saved_resume_secrets.insert(name, digest);
    return true;
}

// Saves a worker's checkpoint and reports whether it is stored. Unlike persist_relay_resume_state
// it also refuses a failed transfer, so a late checkpoint does not count as committed after the
// transfer has ended.
bool AgentRelayRuntimeService::Impl::commit_worker_resume(
    Direction direction, const QString &id, const relay::RelayResumeMetadata &metadata)
{
    relay::RelayClient *client = client_for(queue_direction(direction));
    if (client == nullptr || !state_store_open())
        return false;
    const auto transfer = client->transfer(id);
    if (!transfer)
        return false;
    const relay::RelayTransferSnapshot snapshot = transfer->snapshot();
    if (snapshot.state == relay::RelayTransferState::completed
        || snapshot.state == relay::RelayTransferState::failed
        || snapshot.state == relay::RelayTransferState::cancelled)
        return false;

    const auto child = bundle_child_runtimes.constFind(id);
    if (child == bundle_child_runtimes.constEnd()) {
        persist_relay_resume_persistence(snapshot, metadata);
        // The save returns nothing, but it remembers the fingerprint only at its end. An equal
        // value therefore proves that this checkpoint was stored, now or by an earlier identical
        // call.
        const QString fingerprint = relay_resume_persistence_fingerprint(snapshot, metadata);
        return !fingerprint.isEmpty() && state.resume_fingerprints.value(id) == fingerprint;
    }

    const QString bundle_queue_id = child->first;
    const QString child_id = child->second;
    QString error;
    const auto saved = AgentRelayWorkerService::persist_bundle_child_resume_tuple(
        *state_store, bundle_queue_id, child_id, metadata, &error);
    if (!saved)
        return false;
    Record latest = *saved;
    const QJsonObject payload = json_object_from_compact(saved->payload_json);
    const auto safe_state
        = relay::relay_bundle_safe_state_from_json(payload.value(QStringLiteral("bundle_safe_state")).toObject());
    bool marked = false;
    // The first upload of a bundle that really moves data marks the bundle as started for the
    // recipient. Only sends that are transferring and not yet marked are looked at.
    if (direction == Direction::send && safe_state && !bundle_recipient_started(payload)
        && snapshot.state == relay::RelayTransferState::transferring) {
        // Empty children are passed over because they carry no bytes. With sizes 0, 0, 5 and 8,
        // the third child is the one whose checkpoint sets the mark.
        const relay::RelayBundleChildSafeState *first_non_empty = nullptr;
        for (const auto &entry : safe_state->children) {
            if (entry.size > 0) {
                first_non_empty = &entry;
                break;
            }
        }
        if (first_non_empty != nullptr && first_non_empty->child_id == child_id) {
            constexpr int kAttempts = 3;
            for (int attempt = 0; attempt < kAttempts && !marked; ++attempt) {
                // The row is read anew for each attempt, so a change made by someone else is kept
                // and just the flag is added. A bundle whose work was stopped in the meantime ends
                // the commit with false.
                const auto row = state_store->transfer_queue_record(bundle_queue_id, &error);
                if (!row || !error.isEmpty() || AgentRelayWorkerService::bundle_work_stopped(*row))
                    return false;
                Record changed = *row;
                QJsonObject row_payload = json_object_from_compact(row->payload_json);
                row_payload.insert(QStringLiteral("bundle_recipient_started"), true);
                changed.payload_json = compact_json(row_payload);
                if (state_store->compare_and_save_transfer_queue_records({*row}, {changed}, &error)) {
                    latest = changed;
                    marked = true;
                }
            }
            // The child's tuple is already stored at this point, but the commit is refused because
            // the started mark could not be saved with it.
            if (!marked)
                return false;
        }
    }
    upsert_relay_queue_record(latest, false, false);
    if (marked) {
        const std::weak_ptr<Impl> weak = weak_from_this();
        // Scheduling waits for the next turn of the event loop, so it does not run inside this
        // commit. The weak pointer lets the service be destroyed before the timer fires.
        QTimer::singleShot(0, timer_context ? timer_context : &schedule_timer, [weak] {
            if (const auto self = weak.lock())
                self->schedule_relay_queue();
        });
    }
    return true;
}

// Saves the current state first and then reads it back, so the answer rests on what the store
// returns and not on the save having been called. Anything missing or unreadable counts as not
// durable.
bool AgentRelayRuntimeService::Impl::relay_send_checkpoint_is_durable(const QString &id)
{
    persist_relay_resume_state(Direction::send, id);
    if (!state_store_open() || !send_runtime.client)
        return false;
    const auto transfer = send_runtime.client->transfer(id);
    if (!transfer)
        return false;
    const auto metadata = transfer->resume_metadata();
    if (!metadata)
        return false;
    const QString fixed = QStringLiteral("fixed-v1");
    // Without the fixed profile, an attempt id and both tags there is nothing that could tie a
    // stored record to this exact checkpoint, so the answer is no.
    if (metadata->encryption_profile != fixed || metadata->encryption_attempt_id.isEmpty()
        || metadata->profile_tag.isEmpty() || metadata->checkpoint_tag.isEmpty())
        return false;
    if (bundle_child_runtimes.contains(id))
        return bundle_child_resume_checkpoint_is_durable(id, *metadata);
    QString error;
    const auto row = state_store->relay_resume_record(Direction::send, metadata->transfer_id, &error);
    // The stored record must have a key reference and agree on profile, attempt and both tags. A
    // record from an earlier checkpoint of the same transfer fails on its checkpoint tag.
    return row && error.isEmpty() && !row->local_encryption_key_ref.trimmed().isEmpty()
        && row->metadata.encryption_profile == fixed
        && row->metadata.encryption_attempt_id == metadata->encryption_attempt_id
        && row->metadata.profile_tag == metadata->profile_tag
        && row->metadata.checkpoint_tag == metadata->checkpoint_tag;
}

// A child's checkpoint is durable when the parent's stored row can be read, its secret opens the
// bundle's local state, and the child's entry equals the given metadata.
bool AgentRelayRuntimeService::Impl::bundle_child_resume_checkpoint_is_durable(
    const QString &id, const relay::RelayResumeMetadata &metadata) const
{
    if (!state_store_open())
        return false;
    const auto child = bundle_child_runtimes.constFind(id);
    if (child == bundle_child_runtimes.constEnd())
        return false;
    // The child may be known by its local, child or server id. A resume record under any of them
    // means its progress is also kept outside the parent's row, so the answer is no; blank ids are
    // removed first.
    QSet<QString> ids{id.trimmed(), child->second.trimmed(), metadata.transfer_id.trimmed()};
    ids.remove(QString());
    for (const QString &candidate : ids) {
        QString error;
        const auto row = state_store->relay_resume_record(Direction::send, candidate, &error);
        if (row || !error.isEmpty())
            return false;
    }
    QString error;
    const auto row = state_store->transfer_queue_record(child->first, &error);
    if (!row || !error.isEmpty())
        return false;
    const QString secret_ref = row->secret_ref.trimmed();
    if (secret_ref.isEmpty() || secure_store == nullptr)
        return false;
    // The secret is read and matched with the row, because progress numbers alone would not let
    // the bundle continue after a restart.
    const auto secret = secure_store->read_text(secret_ref, &error);
    if (!secret || !error.isEmpty())
        return false;
    if (!bundle_local_state_from_record(*row, *secret))
        return false;
    const QJsonObject payload = json_object_from_compact(row->payload_json);
    const auto safe_state
        = relay::relay_bundle_safe_state_from_json(payload.value(QStringLiteral("bundle_safe_state")).toObject());
    if (!safe_state)
        return false;
    for (const auto &entry : safe_state->children) {
        if (entry.child_id != child->second)
            continue;
        // Position counts as well as identity: the frame index, the staked chunk index and the
        // byte offset must be equal. If the store holds offset 4096 and the metadata says 8192,
        // the checkpoint is not durable yet.
        return entry.attempt_id == metadata.encryption_attempt_id
            && entry.profile_tag == metadata.profile_tag && entry.checkpoint_tag == metadata.checkpoint_tag
            && entry.encrypted_next_frame_index == metadata.encrypted_next_frame_index
            && entry.encrypted_staked_chunk_index == metadata.encrypted_staked_chunk_index
            && entry.bytes_transferred == metadata.staked_offset;
    }
    return false;
}

} // namespace vorlen::desktop::agent_detail
