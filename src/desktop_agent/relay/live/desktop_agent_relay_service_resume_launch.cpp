/*
 * Takes a queued relay transfer that was interrupted and puts it back to work from its saved
 * resume record. launch_relay_resume_from_queue loads the record, checks it, gathers keys and
 * tokens from secure storage, and then splits: a receive continues from its partial file, a send
 * first makes sure its session token is fresh. Both paths end by restoring the transfer in the
 * relay client and marking the queue record as running. Trouble goes through one of two helpers: a
 * pause keeps the record for another try, a failure tells the user to start again.
 */
#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/relay/desktop_agent_relay_worker_service.h"
#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"
#include "desktop_client/relay/relay_base64url.h"
#include "desktop_client/relay/relay_endpoint_rule.h"
#include "desktop_client/relay/relay_http_client.h"
#include "desktop_client/relay/relay_links.h"
#include "desktop_client/relay/relay_path_utilities.h"
#include "desktop_client/relay/relay_transfer.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/state/desktop_relay_resume_record.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/transfers/desktop_transfer_queue_transitions.h"

#include <QFileInfo>
#include <QUrlQuery>

namespace vorlen::desktop::agent_detail {

namespace {

using QueueState = DesktopTransferQueueState;
using Direction = relay::RelayTransferDirection;

// Used for a send when neither the resume metadata nor the queue payload gives a chunk size of at
// least 1 byte.
constexpr qint64 kDefaultChunkSize = 1048576;
// A token this close to its expiry is renewed before the transfer goes on.
constexpr qint64 kTokenRefreshMarginSeconds = 300;

// Invalid characters are skipped here instead of reported, so callers have to check the length of
// the result to notice a damaged key.
QByteArray decode_base64url_text(const QString &text)
{
    return QByteArray::fromBase64(text.toUtf8(), QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// An encrypted transfer can go on only with format v2, profile fixed-v1, an attempt ID and a
// checkpoint tag. A send asks for the profile tag too, a receive does not.
bool fixed_v1_ready(const relay::RelayResumeMetadata &metadata, bool needs_profile_tag)
{
    return metadata.client_encryption_format == QLatin1String("v2")
        && metadata.encryption_profile == QLatin1String("fixed-v1") && !metadata.encryption_attempt_id.isEmpty()
        && !metadata.checkpoint_tag.isEmpty() && (!needs_profile_tag || !metadata.profile_tag.isEmpty());
}

} // namespace

// Puts the key into the URL fragment, which HTTP clients do not send to the server. Old k and enc
// entries are dropped first so that they cannot appear twice. With key "abc" and no attempt ID,
// "#k=old&x=1" becomes "#x=1&enc=v2&k=abc"; an attempt ID "t1" adds "&rp=fixed1&a=t1". An invalid
// URL or a blank key returns the URL unchanged.
QUrl relay_share_url_with_encryption_key(QUrl url, const QString &key, const QString &attempt_id)
{
    if (!url.isValid() || key.trimmed().isEmpty())
        return url;
    QUrlQuery query(url.fragment(QUrl::FullyEncoded));
    query.removeAllQueryItems(QStringLiteral("k"));
    query.removeAllQueryItems(QStringLiteral("enc"));
    query.addQueryItem(QStringLiteral("enc"), QStringLiteral("v2"));
    query.addQueryItem(QStringLiteral("k"), key.trimmed());
    // Without an attempt ID, rp and a entries already in the fragment stay as they are.
    if (!attempt_id.trimmed().isEmpty()) {
        query.removeAllQueryItems(QStringLiteral("rp"));
        query.removeAllQueryItems(QStringLiteral("a"));
        query.addQueryItem(QStringLiteral("rp"), QStringLiteral("fixed1"));
        query.addQueryItem(QStringLiteral("a"), attempt_id.trimmed());
    }
    url.setFragment(query.query(QUrl::FullyEncoded), QUrl::StrictMode);
    return url;
}

// Ends the resume for good. It returns false so that the launch code can report and leave in one
// statement. The record is taken by value, so the caller's copy does not change.
bool AgentRelayRuntimeService::Impl::fail_relay_resume_queue_record(Record record, const QString &message)
{
    QString text = message.trimmed();
    if (text.isEmpty())
        text = QStringLiteral("Zazuv resume data is unavailable. Start this transfer again.");
    (record.direction == DesktopTransferQueueDirection::receive ? state.receive_error : state.error) = text;
    // Only a failure queues this release; a paused transfer may still go on, so the pause helper
    // leaves it out.
    enqueue_pending_dero_zaru_release(record);
    upsert_relay_queue_record(desktop_relay_resume_queue_record_for_manual_failure(record, text, now_seconds()), true, false);
    return false;
}

// Keeps the transfer for a later try, with the reason shown in the state and on the record.
// Returns false like the failure helper.
bool AgentRelayRuntimeService::Impl::pause_relay_resume_queue_record(Record record, const QString &message)
{
    QString text = message.trimmed();
    if (text.isEmpty())
        text = QStringLiteral("Zazuv resume is paused until the app is ready.");
    (record.direction == DesktopTransferQueueDirection::receive ? state.receive_error : state.error) = text;
    // Only the ID of the live transfer is cleared. resume_id stays, because the next launch finds
    // the saved state by it.
    record.transfer_id.clear();
    record.state = QueueState::paused;
    record.safe_error_message = text;
    // A paused transfer is not finished, so it must not carry a completion time.
    record.completed_at = 0;
    upsert_relay_queue_record(std::move(record), true, false);
    return false;
}

// Checks the saved record before its URL or keys are used. An empty encryption profile passes
// here, since plain transfers have none; an encrypted transfer without one is turned away later by
// fixed_v1_ready.
bool AgentRelayRuntimeService::Impl::validate_relay_resume_metadata(
    const relay::RelayResumeMetadata &metadata, const relay::RelayClientConfig &config, QString *error) const
{
    const auto fail = [error](const char *text) {
        if (error != nullptr)
            *error = QString::fromLatin1(text);
        return false;
    };
    if (metadata.transfer_id.trimmed().isEmpty())
        return fail("Zazuv resume transfer ID is missing.");
    // Once this flag is saved as false, as the retirement of an older format does, later launches
    // stop here.
    if (!metadata.resume_eligible)
        return fail("This Zazuv transfer can no longer be resumed.");
    // A stored address is outside input: it is used only where the relay rule allows it.
    if (metadata.transfer_url.isEmpty() || !metadata.transfer_url.isValid()
        || !relay::relay_endpoint_allowed(metadata.transfer_url, config))
        return fail("Zazuv resume endpoint is missing.");
    // A named profile must be fixed-v1 and complete: attempt ID, checkpoint tag and a frame index
    // of 0 or more. Index 0 is valid, index -1 is not.
    if (!metadata.encryption_profile.isEmpty()
        && (metadata.encryption_profile != QLatin1String("fixed-v1") || metadata.encryption_attempt_id.isEmpty()
            || metadata.encrypted_next_frame_index < 0 || metadata.checkpoint_tag.isEmpty()))
        return fail("Encrypted Zazuv resume state is invalid.");
    if (error != nullptr)
        error->clear();
    return true;
}

// Reads one secret and trims it. An empty reference is not an error: it returns true with an empty
// secret, so callers must test the text as well as the result. On other failures the secret is
// left empty and the error is set.
bool AgentRelayRuntimeService::Impl::relay_resume_read_secret(const QString &reference, QString *secret, QString *error)
{
    if (secret == nullptr)
        return false;
    secret->clear();
    const QString name = reference.trimmed();
    if (name.isEmpty())
        return true;
    const auto set_error = [error](const QString &text) {
        if (error != nullptr)
            *error = text;
    };
    if (secure_store == nullptr) {
        set_error(QStringLiteral("Secure storage is required to resume this Zazuv transfer."));
        return false;
    }
    QString store_error;
    const std::optional<QString> value = secure_store->read_text(name, &store_error);
    // A stored value that is only whitespace counts as missing.
    if (value && !value->trimmed().isEmpty()) {
        *secret = value->trimmed();
        set_error(QString());
        return true;
    }
    set_error(fallback_error(store_error, QStringLiteral("Zazuv resume secret is missing.")));
    return false;
}

// Returns nullopt when the record has no resume ID, which means that nothing was touched and this
// is not a resume. True means the transfer is running again; false means it was paused, failed or
// retired and the queue has been dealt with, so the caller need not report it again.
std::optional<bool> AgentRelayRuntimeService::Impl::launch_relay_resume_from_queue(Record record)
{
    const QString resume_id = record.resume_id.trimmed();
    if (resume_id.isEmpty())
        return std::nullopt;
    // The resume record lives in the state store, so without the store there is nothing to
    // continue from.
    if (!state_store_open())
        return fail_relay_resume_queue_record(record,
            fallback_error(session_state != nullptr ? session_state->state_store_error : QString(),
                QStringLiteral("Desktop state store is unavailable.")));
    const bool receive = record.direction == DesktopTransferQueueDirection::receive;
    const Direction direction = receive ? Direction::receive : Direction::send;
    QString error;
    // Records are looked up by direction and ID together, so a send and a receive are kept apart
    // even under the same ID.
    const std::optional<DesktopRelayResumeRecord> stored = state_store->relay_resume_record(direction, resume_id, &error);
    if (!stored)
        return fail_relay_resume_queue_record(
            record, error.trimmed().isEmpty() ? QStringLiteral("Zazuv resume state is missing.") : error);
    // Sends made with the legacy archive are not resumed; they go to their own retirement, ahead
    // of the metadata checks.
    if (!receive && stored->legacy_archive_enabled) {
        retire_legacy_relay_archive(record);
        return false;
    }
    // A working copy. The metadata reference below points into it, so changes made through
    // metadata are what the later saves of resume write.
    DesktopRelayResumeRecord resume = *stored;
    relay::RelayResumeMetadata &metadata = resume.metadata;
    const relay::RelayClientConfig config = receive ? relay_config_for_receive() : relay_config_for_send();
    if (!validate_relay_resume_metadata(metadata, config, &error))
        return fail_relay_resume_queue_record(record, error);

    // The key comes from the metadata if it is there, otherwise from secure storage. A failed read
    // ends a send, but a receive goes on, because it can still take the key from its stored
    // download link further down.
    QString key_text = metadata.local_encryption_key.trimmed();
    if (key_text.isEmpty() && !resume.local_encryption_key_ref.trimmed().isEmpty()) {
        if (!relay_resume_read_secret(resume.local_encryption_key_ref, &key_text, &error) && !receive)
            return fail_relay_resume_queue_record(record, error);
    }
    if (!key_text.isEmpty()) {
        metadata.local_encryption_key = key_text;
        metadata.share_url = relay_share_url_with_encryption_key(metadata.share_url, key_text, metadata.encryption_attempt_id);
    }

    const QJsonObject payload = json_object_from_compact(record.payload_json);
    const QString named_link_ref = payload.value(QStringLiteral("single_link_secret_ref")).toString().trimmed();
    // Only a receive falls back to the record's own secret_ref. That secret may hold an ordinary
    // download link instead of a single link, which is why a failed parse is an error only for the
    // explicitly named reference.
    const QString link_ref = !named_link_ref.isEmpty() ? named_link_ref : (receive ? record.secret_ref.trimmed() : QString());
    if (!link_ref.isEmpty()) {
        QString link_error;
        const std::optional<QString> link_text
            = secure_store != nullptr ? secure_store->read_text(link_ref, &link_error) : std::nullopt;
        const relay::RelaySingleLink link = relay::parse_relay_single_link(link_text.value_or(QString()));
        if (link.valid) {
            // A valid single link replaces the share URL built above and supplies route, locator
            // and key together, so that these parts come from the same link.
            metadata.share_url = QUrl(*link_text);
            metadata.relay_http_route = link.origin;
            metadata.single_link_locator = link.locator;
            metadata.single_link_key = relay::relay_base64url_encode(link.key);
            const QString single_id = payload.value(QStringLiteral("single_link_transfer_id")).toString();
            // Payloads without their own single-link transfer ID use the ID of the resumed
            // transfer.
            metadata.single_link_transfer_id = single_id.isEmpty() ? metadata.transfer_id : single_id;
            metadata.single_link_revision = payload.value(QStringLiteral("single_link_revision")).toVariant().toLongLong();
        } else if (!named_link_ref.isEmpty()) {
            return fail_relay_resume_queue_record(record, QStringLiteral("Zazuv single-file resume credentials are missing."));
        }
    }

    // Marks the saved record as not resumable before failing the queue record, so the stored state
    // and the queue agree. If the save fails, that is only logged and the queue record still
    // fails.
    const auto retire_older_format = [&]() {
        metadata.resume_eligible = false;
        metadata.last_error_category = relay::RelayErrorCategory::unsupported;
        QString save_error;
        if (!state_store->save_relay_resume_record(resume, &save_error))
            VF_LOG_WARNING("desktop_agent relay legacy_encryption_resume_persist_failed transfer_fp={} error={}",
                diagnostic_fingerprint(metadata.transfer_id), save_error);
        return fail_relay_resume_queue_record(
            record, QStringLiteral("This encrypted Zazuv transfer uses an older format and must be restarted."));
    };
    // Shared last step of both directions. It runs only after the client has accepted the resume,
    // so the queue does not show a running transfer that never started.
    const auto mark_running = [&](const std::shared_ptr<relay::RelayTransfer> &transfer, const QString &display_name) {
        // The two IDs differ in purpose: transfer_id names the live transfer in the client,
        // resume_id names the saved state. The latter is taken from the metadata because a token
        // refresh may have changed it.
        record.transfer_id = transfer->id();
        record.resume_id = metadata.transfer_id;
        record.state = QueueState::running;
        record.user_paused = false;
        record.safe_error_message.clear();
        if (record.display_name.trimmed().isEmpty())
            record.display_name = display_name;
        upsert_relay_queue_record(record, true, false);
        refresh_relay_state();
        // Starting an active timer would restart its interval, so it is started only when it is
        // idle.
        if (!schedule_timer.isActive())
            schedule_timer.start();
        return true;
    };

    if (receive) {
        // The runtime is checked before the files, so a client that is not ready pauses the
        // download instead of failing it.
        if (!ensure_relay_runtime(receive_runtime, config))
            return pause_relay_resume_queue_record(record, state.error);
        QString output_path = payload.value(QStringLiteral("output_path")).toString().trimmed();
        if (output_path.isEmpty())
            output_path = metadata.file.local_path.trimmed();
        if (output_path.isEmpty())
            return fail_relay_resume_queue_record(record, QStringLiteral("Zazuv download destination is missing."));
        const QString partial_root = payload.value(QStringLiteral("partial_root_dir")).toString().trimmed();
        // The saved path wins, then the one in the payload, and only then is a path derived from
        // the output path, the transfer ID and the partial root.
        QString partial_path = metadata.partial_path.trimmed();
        if (partial_path.isEmpty())
            partial_path = payload.value(QStringLiteral("partial_path")).toString();
        if (partial_path.isEmpty())
            partial_path = relay::relay_partial_download_path(output_path, metadata.transfer_id, partial_root);
        // exists() and isFile() follow symbolic links, so a link to a regular file would pass
        // both; the third test refuses it.
        const QFileInfo partial(partial_path);
        if (!partial.exists() || !partial.isFile() || partial.isSymLink())
            return fail_relay_resume_queue_record(
                record, QStringLiteral("Zazuv resume temporary file is missing. Start this download again."));
        // The partial file may not be larger than the known total. With a total of 1000 bytes, a
        // partial file of 1200 is refused; a total of 0 is taken as unknown and skips the test.
        const qint64 partial_size = std::max<qint64>(0, partial.size());
        if (metadata.file.size > 0 && metadata.file.size < partial_size)
            return fail_relay_resume_queue_record(
                record, QStringLiteral("Zazuv resume temporary file no longer matches the saved transfer state."));
        // For fixed-v1 the saved checkpoint decides where to continue, and the file may hold more
        // than that. With 5000 bytes on disk and a checkpoint of 4096, the offset stays 4096; a
        // checkpoint of 6000 fails. Without the profile the offset is simply the file size, here
        // 5000.
        if (metadata.encryption_profile == QLatin1String("fixed-v1")) {
            if (metadata.staked_offset < 0 || metadata.staked_offset > partial_size)
                return fail_relay_resume_queue_record(
                    record, QStringLiteral("Zazuv resume temporary file is shorter than its saved checkpoint."));
        } else {
            metadata.staked_offset = partial_size;
        }
        // Last source for the key: the download link stored for this record. A read or parse that
        // fails is not reported here; the transfer then goes on as one without a key.
        if (key_text.isEmpty() && secure_store != nullptr && !record.secret_ref.trimmed().isEmpty()) {
            QString ignored;
            const std::optional<QString> stored_link = secure_store->read_text(record.secret_ref, &ignored);
            const relay::RelayDownloadLink parsed = relay::parse_relay_download_link(stored_link.value_or(QString()));
            if (parsed.valid && parsed.encrypted)
                key_text = parsed.content_key_text;
        }
        // The link is rebuilt from the checked transfer URL and parsed again, so the same parser
        // that reads a fresh link decides whether this one is valid and encrypted.
        const QString link_text
            = relay::relay_download_link_for_resume(metadata.transfer_url, key_text, metadata.encryption_attempt_id);
        const relay::RelayDownloadLink link = relay::parse_relay_download_link(link_text);
        if (!link.valid)
            return fail_relay_resume_queue_record(
                record, fallback_error(link.error, QStringLiteral("Zazuv resume link is invalid.")));
        if (link.encrypted) {
            if (!fixed_v1_ready(metadata, false))
                return retire_older_format();
            metadata.local_encryption_key = link.content_key_text;
        }
        // The paths chosen above go into the record before the transfer is restored, so a later
        // resume starts from the same files. A failed save does not stop this one.
        metadata.partial_path = partial_path;
        metadata.file.local_path = output_path;
        QString ignored;
        (void)state_store->save_relay_resume_record(resume, &ignored);

        relay::StartRelayReceiveRequest request;
        request.download_link = link_text;
        request.output_path = output_path;
        request.partial_path = partial_path;
        request.partial_root_dir = partial_root;
        request.resumable_requested = true;
        // Resuming takes two steps: restore_receive builds the transfer from the metadata, then
        // resume_transfer sets it going. A missing client gives null and fails like a refused
        // restore.
        const std::shared_ptr<relay::RelayTransfer> transfer
            = receive_runtime.client ? receive_runtime.client->restore_receive(request, metadata) : nullptr;
        if (!transfer || !receive_runtime.client->resume_transfer(transfer->id()))
            return fail_relay_resume_queue_record(record, QStringLiteral("Could not resume the Zazuv download."));
        // Kept under the live transfer ID, not the resume ID.
        if (link.encrypted)
            state.pending_receive_keys.insert(transfer->id(), link.content_key_text);
        QString display = metadata.file.display_name.trimmed();
        if (display.isEmpty())
            display = QFileInfo(output_path).fileName();
        return mark_running(transfer, display);
    }

    // Comes before the token refresh and the send runtime. A missing session is something the user
    // can mend, so it pauses.
    if (!ensure_relay_session_cookie())
        return pause_relay_resume_queue_record(record, state.error);
    // The result of the read is not needed: an unreadable token stays empty, and an empty token
    // leads into the refresh below.
    QString token = metadata.relay_session_token.trimmed();
    if (token.isEmpty() && !metadata.relay_session_token_ref.trimmed().isEmpty()) {
        QString ignored;
        relay_resume_read_secret(metadata.relay_session_token_ref, &token, &ignored);
        metadata.relay_session_token = token;
    }
    // An empty token, an unknown expiry or too little time left calls for a refresh. With the
    // clock at 10000 and a margin of 300, an expiry of 10300 is renewed and 10301 is kept.
    if (token.isEmpty() || metadata.relay_token_expires_at < 1
        || metadata.relay_token_expires_at <= now_seconds() + kTokenRefreshMarginSeconds) {
        // The answer may bring a new transfer ID and thereby a new token reference. The old values
        // are kept to clean up after the change.
        const QString old_id = metadata.transfer_id;
        const QString old_token_ref = metadata.relay_session_token_ref;
        relay::RelayHttpClient http(relay_config_for_send());
        relay::RefreshRelaySessionRequest refresh;
        refresh.transfer_id = metadata.transfer_id;
        refresh.file_size = metadata.file.size > 0 ? metadata.file.size : 0;
        const relay::RefreshRelaySessionResult answer = http.refresh_transfer_session(refresh);
        if (!answer.ok) {
            VF_LOG_WARNING("desktop_agent relay resume_token_refresh_failed transfer_fp={} http_status={} error_code={} "
                           "category={}",
                diagnostic_fingerprint(metadata.transfer_id), answer.http_status, answer.error,
                relay::relay_error_category_to_string(answer.error_category));
            using Category = relay::RelayErrorCategory;
            // Sorts refusals by whether waiting or signing in can help. Expired sign-in, a
            // challenge, rate limiting and transient errors pause the record; other categories
            // mean the session is gone, and it fails.
            if (answer.error_category == Category::auth_expired)
                return pause_relay_resume_queue_record(record, QStringLiteral("Sign in before resuming this Zazuv transfer."));
            if (answer.error_category == Category::cloudflare_challenge || answer.error_category == Category::rate_limited)
                return pause_relay_resume_queue_record(record, relay::relay_safe_error_message(answer.error_category));
            if (relay::relay_error_category_is_transient(answer.error_category))
                return pause_relay_resume_queue_record(record, QStringLiteral("Could not refresh the Zazuv resume session."));
            return fail_relay_resume_queue_record(
                record, QStringLiteral("Zazuv resume session is unavailable. Start this transfer again."));
        }
        // Empty fields in the answer leave the saved values standing. The token is the exception:
        // it is replaced even by an empty one, and the launch then fails at the empty-token check
        // after the refresh.
        if (!answer.transfer_id.trimmed().isEmpty())
            metadata.transfer_id = answer.transfer_id.trimmed();
        token = answer.relay_session_token.trimmed();
        metadata.relay_session_token = token;
        if (answer.relay_token_expires_at > 0)
            metadata.relay_token_expires_at = answer.relay_token_expires_at;
        if (!answer.relay_vertical.trimmed().isEmpty())
            metadata.relay_vertical = answer.relay_vertical.trimmed();
        // A renewed address the relay rule refuses is not taken; the stored one stays.
        if (!answer.transfer_url.isEmpty() && answer.transfer_url.isValid()
            && relay::relay_endpoint_allowed(answer.transfer_url, config))
            metadata.transfer_url = answer.transfer_url;
        // The order of saving matters: first the secret, then the resume record that refers to it,
        // then the queue record that refers to the resume record. A stop in between thus leaves no
        // reference to something not yet written.
        if (!token.isEmpty()) {
            if (secure_store == nullptr)
                return pause_relay_resume_queue_record(
                    record, QStringLiteral("Secure storage is required to save the Zazuv resume session."));
            // The reference is built from the ID just received, so a changed transfer ID gives the
            // token a new place and does not overwrite the old one.
            const QString token_ref = relay_session_token_ref(Direction::send, metadata.transfer_id);
            QString write_error;
            saved_resume_secrets.remove(token_ref);
            if (!secure_store->write_text(token_ref, token, &write_error)) {
                VF_LOG_WARNING("desktop_agent relay resume_token_refresh_secure_store_failed transfer_fp={} error={}",
                    diagnostic_fingerprint(metadata.transfer_id), write_error);
                return pause_relay_resume_queue_record(record, QStringLiteral("Could not securely save the Zazuv resume session."));
            }
            agent_test_crash_point("relay.resume_token.secret_saved");
            metadata.relay_session_token_ref = token_ref;
            agent_test_crash_point("relay.resume_token.secret_saved");
        }
        QString save_error;
        if (!state_store->save_relay_resume_record(resume, &save_error)) {
            VF_LOG_WARNING("desktop_agent relay resume_token_refresh_persist_failed transfer_fp={} error={}",
                diagnostic_fingerprint(metadata.transfer_id), save_error);
            return pause_relay_resume_queue_record(record, QStringLiteral("Could not save the Zazuv resume session."));
        }
        // The relay gave the transfer a new ID. The old record is removed only after the queue
        // points to the new one; until then the queue still finds its state under the old ID.
        if (!old_id.isEmpty() && old_id != metadata.transfer_id) {
            // Worked on as a copy, so that a failed save pauses the record with its old binding.
            Record moved = record;
            QString move_error;
            if (!persist_relay_queue_resume_binding(&moved, metadata.transfer_id, &move_error)) {
                VF_LOG_WARNING("desktop_agent relay resume_token_refresh_queue_persist_failed old_transfer_fp={} "
                               "new_transfer_fp={} error={}",
                    diagnostic_fingerprint(old_id), diagnostic_fingerprint(metadata.transfer_id), move_error);
                return pause_relay_resume_queue_record(record, QStringLiteral("Could not save the Zazuv resume queue."));
            }
            record = moved;
            QString remove_error;
            // The old token is deleted only when the old record is really gone, since a record
            // that remains still refers to it. It is also kept when both references are the same.
            // A failed removal does not stop the resume.
            if (!state_store->remove_relay_resume_record(Direction::send, old_id, &remove_error)) {
                VF_LOG_WARNING("desktop_agent relay resume_token_refresh_old_record_remove_failed old_transfer_fp={} "
                               "new_transfer_fp={} error={}",
                    diagnostic_fingerprint(old_id), diagnostic_fingerprint(metadata.transfer_id), remove_error);
            } else if (!old_token_ref.trimmed().isEmpty() && old_token_ref != metadata.relay_session_token_ref) {
                clean_up_secrets({old_token_ref}, QStringLiteral("relay-resume-token-id-rotation"));
            }
        }
        VF_LOG_INFO("desktop_agent relay resume_token_refreshed transfer_fp={} expires_at={}",
            diagnostic_fingerprint(metadata.transfer_id), metadata.relay_token_expires_at);
    }
    // Reached with an empty token only if the refresh succeeded without bringing one.
    if (token.isEmpty())
        return fail_relay_resume_queue_record(record, QStringLiteral("Zazuv resume session is missing."));
    if (!ensure_relay_runtime(send_runtime, relay_config_for_send()))
        return pause_relay_resume_queue_record(record, state.error);

    relay::StartRelaySendRequest request;
    request.workspace_id = metadata.workspace_id.trimmed().isEmpty() ? record.workspace_id : metadata.workspace_id;
    request.history_file_name = metadata.history_file_name;
    request.resumable_requested = true;
    // The saved size comes first, since the transfer was begun with it, then the payload's, then
    // the default. With 0 in the metadata and 524288 in the payload, 524288 is used.
    const qint64 payload_chunk = payload.value(QStringLiteral("chunk_size")).toVariant().toLongLong();
    request.chunk_size = metadata.chunk_size >= 1 ? metadata.chunk_size : payload_chunk >= 1 ? payload_chunk : kDefaultChunkSize;
    request.relay_session_token = token;
    // An absent flag means an encrypted transfer, as everywhere else.
    const QJsonValue encryption_flag = payload.value(QStringLiteral("use_client_encryption"));
    // A key that was found outweighs a flag set to false. Only a false flag together with no key
    // gives a plain send.
    request.use_client_encryption = (encryption_flag.isBool() ? encryption_flag.toBool() : true) || !key_text.isEmpty();
    if (request.use_client_encryption) {
        if (!fixed_v1_ready(metadata, true))
            return retire_older_format();
        // The decoder does not report bad input, so the length is the test: the content key must
        // come to exactly 32 bytes, which are 43 base64url characters without padding.
        const QByteArray key = decode_base64url_text(key_text);
        if (key.size() != 32)
            return fail_relay_resume_queue_record(record, QStringLiteral("Zazuv encryption resume key is missing."));
        request.restore_content_key = key;
    }
    // The remaining bytes must come from the same file as those already sent. Without a recorded
    // source identity this cannot be shown, so the send fails, as it does when the saved offset
    // lies beyond the end of the file.
    if (metadata.file.source_identity_json.isEmpty() || !relay_source_file_matches(metadata.file, false)
        || metadata.staked_offset > metadata.file.size)
        return fail_relay_resume_queue_record(
            record, QStringLiteral("The source file changed or is missing. Start this transfer again."));
    request.files = {metadata.file};
    // Failing to load the code ends the resume, while an empty code is accepted and needs no
    // reservation. A code that is present must have a reservation ID to go with it.
    if (!load_dero_zaru_auth_code(record, payload, &request.fp_auth_code, &error))
        return fail_relay_resume_queue_record(record, error);
    request.dero_zaru_reservation_id = dero_zaru_reservation_id(record);
    if (!request.fp_auth_code.isEmpty() && request.dero_zaru_reservation_id.isEmpty())
        return fail_relay_resume_queue_record(
            record, QStringLiteral("Zazuv Dero Zaru reservation is missing. Start this transfer again."));
    // Same two steps as for a download: restore from the metadata, then set going.
    const std::shared_ptr<relay::RelayTransfer> transfer
        = send_runtime.client ? send_runtime.client->restore_send(request, metadata, {}) : nullptr;
    if (!transfer || !send_runtime.client->resume_transfer(transfer->id()))
        return fail_relay_resume_queue_record(record, QStringLiteral("Could not resume the Zazuv transfer."));
    return mark_running(transfer, metadata.file.display_name);
}

} // namespace vorlen::desktop::agent_detail
