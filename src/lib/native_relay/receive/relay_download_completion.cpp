/*
 * Takes a received file from its last written byte to a placed, acknowledged and closed transfer,
 * and keeps the saved resume checkpoint in step with the bytes on disk along the way. Data passes
 * through write_or_compare_download_bytes into a partial file, checkpoints are saved as resume
 * metadata, and maybe_complete_download finishes the job once the whole length is durable. A
 * receive with a commit id also leaves a marker and a content proof beside the file, so a later
 * run can recognise a file already in place. Nearly all state lives in the shared Download
 * context, and the long steps return early and are entered again from timers or pumps. Calls that
 * can run foreign code are followed by checks that the transport still exists and that the control
 * generation has not moved.
 */
#include "native_relay/transport/relay_transport.h"

#include "core/desktop_diagnostics.h"
#include "core/fmt_qt.h"
#include "desktop_client/relay/relay_bundle_commit_marker.h"
#include "desktop_client/relay/relay_file_placement.h"
#include "desktop_client/relay/relay_links.h"
#include "desktop_client/relay/relay_protocol.h"
#include "desktop_client/relay/relay_transfer.h"
#include "native_relay/files/relay_commit_proof.h"
#include "native_relay/files/relay_file_sync.h"

#include <QFileInfo>
#include <QWebSocket>

#include <sys/stat.h>

namespace vorlen::desktop::relay {

namespace {

using namespace detail;

// 8 MiB, used both as the distance between plain flushes and as the distance between saved resume
// checkpoints. A larger value means fewer disk syncs but more bytes to receive again after a
// restart.
constexpr qint64 kCheckpointBytes = 8388608;

RelayTransportEvent done_event_of(RelayTransportEventType type)
{
    RelayTransportEvent event;
    event.type = type;
    return event;
}

QString done_control_text(const QJsonObject &object)
{
    return QString::fromUtf8(relay_control_message_text(object));
}

// Picks the id that marker and proof are bound to: the child id inside a bundle, the request's own
// commit id otherwise. The result may be blank, which the callers take as a receive without marker
// and proof.
QString commit_id_of(const StartRelayReceiveRequest &request)
{
    return request.bundle_id.trimmed().isEmpty() ? request.commit_id : request.bundle_child_id;
}

// A small record we wrote ourselves, read back only while it is still a plain file of at most
// 4096 bytes.
QByteArray read_private_record(const QString &path)
{
    if (path.isEmpty())
        return {};
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link fails the regular file test instead of
    // being followed. An empty result stands for a missing, oversized or unreadable record alike;
    // callers cannot tell these apart.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode)
        || info.st_size > 4096)
        return {};
    QFile file;
    if (!relay_open_regular_file_no_follow(&file, path, RelayNoFollowFileOpenMode::OpenExistingReadOnly))
        return {};
    // One byte more than the limit is asked for, so a file that grew after the lstat is noticed:
    // 4096 bytes read are returned, 4097 are turned into an empty result rather than a cut record.
    const QByteArray bytes = file.read(4097);
    return bytes.size() > 4096 ? QByteArray() : bytes;
}

// Writes `bytes` to `path` through a temporary file, syncs it and its folder.
bool save_private_record(const QString &path, const QByteArray &bytes)
{
    // Empty content is refused because read_private_record reports every failure as empty, so an
    // empty record could not be told from a missing one.
    return !bytes.isEmpty() && relay_replace_private_file(path, bytes, true);
}

// A symbolic link to a file of the right size does not count, since lstat describes the link and
// not its target.
bool regular_file_of_size(const QString &path, qint64 size)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode)
        && info.st_size == size;
}

} // namespace

// Brings written bytes out of the process, and with `durable` onto the disk. True also covers the
// cases with nothing to do: no open file, or a committed file that is only being compared. On
// false the download has already been failed here, so callers just return.
bool QWebSocketRelayTransport::flush_download_file(const Download &context, bool durable, const QString &text)
{
    if (!context || !context->output_file || !context->output_file->isOpen() || context->committed_recovery)
        return true;
    // The lane syncs every write it confirms.
    if (context->file_lane && context->file_lane->durable_offset() >= context->durable_offset) {
        // The mark still has to follow the lane's progress, because the plain flush below measures
        // its distance from it.
        context->last_flush_offset = context->durable_offset;
        return true;
    }
    QString failure;
    if (!durable) {
        // A mark of zero means nothing has been flushed yet, so the first call goes through
        // whatever the distance. After that, with the mark at 8388608, a durable offset of
        // 16000000 is 7611392 bytes on and is skipped, while 16777216 is flushed.
        if (context->last_flush_offset > 0 && context->durable_offset - context->last_flush_offset < kCheckpointBytes)
            return true;
        if (context->output_file->flush()) {
            context->last_flush_offset = context->durable_offset;
            return true;
        }
        failure = download_write_error(context, text);
    } else if (!context->output_file->flush()) {
        failure = download_write_error(context, text);
    } else if (!relay_sync_file_data(context->output_file.get())) {
        failure = QStringLiteral("Could not durably save the Zazuv download.");
    } else {
        context->last_flush_offset = context->durable_offset;
        return true;
    }
    fail_download(context, RelayErrorCategory::local_file_changed, failure);
    return false;
}

namespace {

// Every member a receive's resume write fills in.
bool same_download_resume_state(const RelayResumeMetadata &a, const RelayResumeMetadata &b)
{
    // This list has to match the members set in persist_download_resume_metadata. A member filled
    // in there but left out here would let a change in it alone pass as already saved, and the new
    // value would not reach the disk.
    return a.transfer_id == b.transfer_id && a.transfer_url == b.transfer_url
        && a.peer_client_kind == b.peer_client_kind && a.peer_durable_restart_resume == b.peer_durable_restart_resume
        && a.staked_offset == b.staked_offset && a.encrypted_staked_chunk_index == b.encrypted_staked_chunk_index
        && a.encryption_profile == b.encryption_profile && a.encryption_attempt_id == b.encryption_attempt_id
        && a.encrypted_next_frame_index == b.encrypted_next_frame_index && a.checkpoint_tag == b.checkpoint_tag
        && a.client_encryption_format == b.client_encryption_format
        && a.local_encryption_key == b.local_encryption_key && a.resume_eligible == b.resume_eligible
        && a.file.local_path == b.file.local_path && a.file.display_name == b.file.display_name
        && a.file.size == b.file.size && a.partial_path == b.partial_path
        && a.single_link_locator == b.single_link_locator && a.single_link_key == b.single_link_key
        && a.single_link_transfer_id == b.single_link_transfer_id && a.relay_http_route == b.relay_http_route
        && a.share_url == b.share_url;
}

} // namespace

// Saves the current position as resume metadata and returns what was saved, or nothing if it could
// not be. The order matters: file data first, then the folder entry, then the transfer's own copy,
// then the stored record, so that a stored offset does not claim bytes the disk may lack.
std::optional<RelayResumeMetadata> QWebSocketRelayTransport::persist_download_resume_metadata(const Download &context)
{
    if (!context || !context->transfer || context->server_transfer_id.isEmpty())
        return std::nullopt;
    const QPointer<QWebSocketRelayTransport> self(this);
    const auto transfer = context->transfer;
    // Taken once at the start and handed to the later steps, so that a pause, cancel or restart
    // that moves the generation in between makes them drop out instead of acting on the newer run.
    const quint64 g = transfer->control_generation();
    if (!download_control_is_current(context, g))
        return std::nullopt;
    const RelayTransferSnapshot snapshot = transfer->snapshot();
    RelayResumeMetadata m;
    m.transfer_id = context->server_transfer_id;
    m.transfer_url = context->transfer_url;
    m.peer_client_kind = snapshot.peer_client_kind;
    m.peer_durable_restart_resume = snapshot.peer_durable_restart_resume;
    m.staked_offset = context->durable_offset;
    // The index of the last finished frame, one below the next one: a next frame of 5 gives 4. The
    // inner maximum keeps a next frame of 0 from giving -1, and an unencrypted or still empty
    // download records 0.
    m.encrypted_staked_chunk_index = context->link.encrypted && context->durable_offset > 0
        ? std::max<qint64>(context->next_frame_index, 1) - 1
        : 0;
    if (context->link.resume_profile == QLatin1String(kRelayFixedProfileName)) {
        // The tag is computed from the content key, the attempt id, the offset and the next frame
        // together, so changing any of these needs a new tag. A result that is not 32 bytes long
        // means it could not be made, and no checkpoint is written without it.
        const QByteArray tag = relay_fixed_checkpoint_tag(context->link.content_key,
            context->link.encryption_attempt_id, context->durable_offset, context->next_frame_index);
        if (tag.size() != 32) {
            fail_download(context, RelayErrorCategory::unknown,
                QStringLiteral("Could not authenticate Zazuv resume state."), g);
            return std::nullopt;
        }
        m.encryption_profile = context->link.resume_profile;
        m.encryption_attempt_id = context->link.encryption_attempt_id;
        m.encrypted_next_frame_index = context->next_frame_index;
        m.checkpoint_tag = base64url_encode(tag);
    }
    if (context->link.encrypted) {
        m.client_encryption_format = QStringLiteral("v2");
        // The key text is kept exactly as it was given when there is one; only a key known just as
        // bytes is encoded here.
        m.local_encryption_key = context->link.content_key_text.isEmpty()
            ? base64url_encode(context->link.content_key)
            : context->link.content_key_text;
    }
    m.resume_eligible = true;
    m.file.local_path = context->request.output_path;
    m.file.display_name = context->file_name;
    m.file.size = context->file_size;
    m.partial_path = ensure_download_partial_path(context);
    m.single_link_locator = context->single_link_locator;
    m.single_link_key = context->single_link_key.isEmpty() ? QString() : base64url_encode(context->single_link_key);
    m.single_link_transfer_id = context->single_link_transfer_id;
    // Only a link that parses as a single link adds the route and the share address; for other
    // links both members keep their default values.
    const RelaySingleLink single = parse_relay_single_link(context->request.download_link);
    if (single.valid) {
        m.relay_http_route = single.origin;
        m.share_url = QUrl(context->request.download_link);
    }
    // The finalisation asks again on every turn while a commit digest runs: what is already
    // durable is not flushed or written again.
    if (context->persisted_resume_metadata && same_download_resume_state(*context->persisted_resume_metadata, m))
        return m;
    // Must come before the metadata is applied or stored. If the record were saved first and the
    // machine stopped, the next run would resume behind bytes that were still in a cache.
    if (!flush_download_file(context, true, QStringLiteral("Could not durably save the Zazuv download.")))
        return std::nullopt;
    // Syncing the file's data does not by itself make its name in the folder durable, so the
    // folder is synced as well. With a file lane, or with a committed file open for comparison,
    // this step is left out.
    if (!context->file_lane && !context->committed_recovery && context->output_file && context->output_file->isOpen()
        && !relay_sync_parent_directory(ensure_download_partial_path(context))) {
        fail_download(context, RelayErrorCategory::local_file_changed,
            QStringLiteral("Could not durably save the Zazuv download directory."));
        return std::nullopt;
    }
    // Kept so the transfer can be put back to its earlier metadata if the store refuses the new
    // one.
    const std::optional<RelayResumeMetadata> previous = transfer->resume_metadata();
    RelayTransportEvent event = done_event_of(RelayTransportEventType::resume_metadata_updated);
    event.resume_metadata = m;
    // An empty answer counts as a refusal. Applying the event may run listeners that delete this
    // transport, hence the look at `self` before any further member is used.
    if (!transfer->apply_transport_event_if_current(event, g).value_or(false) || !self)
        return std::nullopt;
    const bool committed = commit_resume_metadata(transfer->id(), m);
    if (!self)
        return std::nullopt;
    if (committed) {
        // Moved only after the store has accepted the record. These two members are what the due
        // check and the repeat check above compare against, so setting them earlier would suppress
        // the retry of a failed save.
        context->persisted_resume_offset = m.staked_offset;
        context->persisted_resume_metadata = m;
        return m;
    }
    // The transfer must not keep metadata that never became durable.
    if (previous) {
        RelayTransportEvent back = done_event_of(RelayTransportEventType::resume_metadata_updated);
        back.resume_metadata = previous;
        transfer->apply_transport_event_if_current(back, g);
    }
    if (self && download_control_is_current(context, g))
        fail_download(context, RelayErrorCategory::unknown, QStringLiteral("Could not save Zazuv resume state."), g);
    return std::nullopt;
}

// Rewrites the saved checkpoint to a smaller offset and leaves the file and durable_offset alone.
// True also means nothing had to change: no checkpoint saved, another profile, a committed file,
// or a saved offset not above the wanted one. With 16777216 saved and 8388608 wanted the record is
// rewritten; with 8388608 saved it is left as it is.
bool QWebSocketRelayTransport::lower_saved_download_checkpoint(const Download &context, qint64 offset, qint64 frame)
{
    if (!context || !context->transfer || !context->persisted_resume_metadata
        || context->persisted_resume_offset <= offset || context->committed_recovery
        || context->persisted_resume_metadata->encryption_profile != QLatin1String(kRelayFixedProfileName))
        return true;
    const quint64 g = context->transfer->control_generation();
    const QByteArray tag = relay_fixed_checkpoint_tag(
        context->link.content_key, context->link.encryption_attempt_id, offset, frame);
    if (tag.size() != 32) {
        fail_download(context, RelayErrorCategory::unknown, QStringLiteral("Could not authenticate Zazuv resume state."), g);
        return false;
    }
    // Starts from the saved record so that all members not tied to the position stay as they are.
    // Offset, next frame, chunk index and tag have to change together, as the tag is computed over
    // the offset and the frame.
    RelayResumeMetadata lowered = *context->persisted_resume_metadata;
    lowered.staked_offset = offset;
    lowered.encrypted_next_frame_index = frame;
    lowered.encrypted_staked_chunk_index = offset > 0 ? std::max<qint64>(frame, 1) - 1 : 0;
    lowered.checkpoint_tag = base64url_encode(tag);
    const QPointer<QWebSocketRelayTransport> self(this);
    const auto transfer = context->transfer;
    RelayTransportEvent event = done_event_of(RelayTransportEventType::resume_metadata_updated);
    event.resume_metadata = lowered;
    if (!transfer->apply_transport_event_if_current(event, g).value_or(false) || !self)
        return false;
    if (!commit_resume_metadata(transfer->id(), lowered)) {
        if (self && download_control_is_current(context, g))
            fail_download(context, RelayErrorCategory::unknown, QStringLiteral("Could not save Zazuv resume state."), g);
        return false;
    }
    if (!self)
        return false;
    // Only reached when the lowered record was stored; after a failure the context goes on
    // describing the record it had before.
    context->persisted_resume_offset = offset;
    context->persisted_resume_metadata = lowered;
    return true;
}

// A negative saved offset makes a checkpoint due at once. Otherwise a full 8388608 bytes must have
// become durable since the saved one: from 1000, that is at offset 8389608.
bool QWebSocketRelayTransport::download_checkpoint_due(const DownloadContext &context)
{
    return context.persisted_resume_offset < 0
        || context.durable_offset - context.persisted_resume_offset >= kCheckpointBytes;
}

// Saves a checkpoint when one is due, or in any case with `force`, and then tells the other side.
// The point is sent only after the save succeeded, so the peer does not hear of a position that a
// restart here could not resume from.
void QWebSocketRelayTransport::emit_download_resume_metadata(const Download &context, bool force)
{
    if (!context || !context->transfer)
        return;
    if (!force && !download_checkpoint_due(*context))
        return;
    const quint64 g = context->transfer->control_generation();
    // Remembered to compare after the save, which can run other code. A staking point belongs to
    // the connection it was made for and is dropped if the socket was replaced meanwhile.
    QWebSocket *live = live_download_socket(*context);
    const QPointer<QWebSocketRelayTransport> self(this);
    const std::optional<RelayResumeMetadata> m = persist_download_resume_metadata(context);
    if (!m || !self || !download_control_is_current(context, g) || live_download_socket(*context) != live)
        return;
    if (!background_work_allowed()) {
        // The checkpoint is saved: its staking point goes out with the deferred pump, even when
        // no further byte arrives to ask for it again.
        context->staking_point_owed = true;
        schedule_deferred_download_pump(context);
        return;
    }
    context->staking_point_owed = false;
    send_download_staking_point(context, *m);
}

// Without a connected socket nothing is sent and nothing fails; the checkpoint itself is already
// saved. A committed file is the exception to the rule below: its position is staked even when it
// covers the whole file.
void QWebSocketRelayTransport::send_download_staking_point(const Download &context, const RelayResumeMetadata &m)
{
    QWebSocket *live = live_download_socket(*context);
    // A whole durable file is not staked: the end-of-file acknowledgement follows instead.
    if ((context->durable_offset != context->file_size || context->committed_recovery) && live
        && live->state() == QAbstractSocket::ConnectedState)
        live->sendTextMessage(done_control_text(relay_download_staking_point_payload(m.staked_offset,
            m.encrypted_staked_chunk_index, m.encryption_profile, m.encryption_attempt_id,
            m.encrypted_next_frame_index, m.checkpoint_tag)));
}

// Sets file, digest and durable offset back to `offset`. False has two meanings: the download was
// failed, or the work is merely not finished, as one slice was read or a phase was reported. In
// the second case a further call with the same offset carries on where this one stopped.
bool QWebSocketRelayTransport::position_download_checkpoint(const Download &context, qint64 offset)
{
    // The position can stay or move back, not forward past what is durable. durable_offset itself
    // is changed only at the very end, so repeated calls during a long rebuild still pass this
    // test.
    if (offset < 0 || offset > context->durable_offset || offset > context->file_size) {
        fail_download(context, RelayErrorCategory::invalid_transition,
            QStringLiteral("The Zazuv resume checkpoint is invalid."));
        return false;
    }
    if (!context->committed_recovery) {
        // A digest taken over the partial file would no longer describe it once the file is cut
        // back and written again.
        discard_download_commit_digest(context);
        if (offset > 0) {
            // The saved data must be a plain file holding at least `offset` bytes. A longer one is
            // fine, since the surplus is cut off below; a shorter one cannot be resumed from this
            // point.
            struct stat info {};
            const QString partial = ensure_download_partial_path(context);
            if (::lstat(QFile::encodeName(partial).constData(), &info) != 0 || !S_ISREG(info.st_mode)
                || info.st_size < offset) {
                fail_download(context, RelayErrorCategory::local_file_changed,
                    QStringLiteral("The saved Zazuv download data is incomplete."));
                return false;
            }
        }
    }
    if (!context->output_file || !context->output_file->isOpen()) {
        if (!open_download_partial_file(context, false, nullptr)) {
            fail_download(context, RelayErrorCategory::local_file_changed,
                QStringLiteral("Could not open the saved Zazuv download."));
            return false;
        }
    }
    // A committed file is left at its full length and is only checked for being unchanged. A
    // partial file loses what lies behind the checkpoint: at 10000000 bytes and offset 8388608 the
    // last 1611392 go. It is not lengthened here, as that would put zeros in place of received
    // data.
    bool ok = true;
    if (context->committed_recovery)
        ok = context->commit_digest && context->commit_digest->unchanged();
    else if (context->output_file->size() > offset)
        ok = context->output_file->resize(offset);
    if (!ok || !context->output_file->seek(offset)) {
        fail_download(context, RelayErrorCategory::local_file_changed,
            QStringLiteral("Could not restore the Zazuv download checkpoint."));
        return false;
    }
    const auto changed = [this, context] {
        fail_download(context, RelayErrorCategory::local_file_changed,
            QStringLiteral("The saved Zazuv prefix changed while it was checked."));
        return false;
    };
    if (!context->committed_recovery && context->request.commit_mode == 1 && !context->file_lane) {
        // The running digest is rebuilt from the saved prefix, one slice per call, with the
        // file held to the identity it had when the rebuild began.
        if (context->compat_checkpoint_offset != offset) {
            // A different target offset starts the rebuild from byte zero with a new digest. The
            // same offset keeps what earlier calls have read.
            context->compat_digest = std::make_unique<crypto::Digest>(crypto::HashAlgorithm::Sha256);
            context->compat_digest_bytes = 0;
            context->compat_checkpoint_offset = offset;
            context->compat_carry = QByteArray();
            context->checkpoint_identity.reset();
        }
        if (context->compat_digest_bytes < offset) {
            // Checked before each slice against the identity of the first one. Slices are spread
            // over separate calls, and a file altered in between would give a digest of mixed
            // contents.
            const auto identity = native::relay_commit_open_file_identity(*context->output_file);
            if (!identity || (context->checkpoint_identity && *context->checkpoint_identity != *identity))
                return changed();
            context->checkpoint_identity = identity;
            if (!context->output_file->seek(context->compat_digest_bytes)) {
                fail_download(context, RelayErrorCategory::local_file_changed,
                    QStringLiteral("Could not read the saved Zazuv prefix."));
                return false;
            }
            // At most 1 MiB per call, so that a large prefix does not block the thread. An offset
            // of 2621440 takes slices of 1048576, 1048576 and 524288 bytes.
            const qint64 slice = std::min<qint64>(offset - context->compat_digest_bytes, 1048576);
            const QByteArray bytes = context->output_file->read(slice);
            // The final seek puts the position back to the checkpoint, where the next received
            // bytes have to go. A short read counts as a failure, since the length was checked
            // beforehand.
            const bool read_back = bytes.size() == slice && context->compat_digest->update(bytes)
                && context->output_file->seek(offset);
            // The second look catches a change made while the slice was being read, which the
            // check before it could not see.
            const auto after = native::relay_commit_open_file_identity(*context->output_file);
            if (!read_back || !after || *after != *context->checkpoint_identity) {
                fail_download(context, RelayErrorCategory::local_file_changed,
                    QStringLiteral("Could not reconstruct the Zazuv content fingerprint."));
                return false;
            }
            context->compat_digest_bytes += slice;
            // Reports are held to one per 100 ms. The method returns right after the callback
            // without using the context again, even if this was the last slice; the next call then
            // finds the digest complete and goes on.
            if (config.report_receive_phase
                && (!context->phase_report_clock.isValid() || context->phase_report_clock.elapsed() >= 100)) {
                context->phase_report_clock.restart();
                context->checking_saved_reported = true;
                config.report_receive_phase(context->transfer->id(), QStringLiteral("checking_saved"),
                    context->compat_digest_bytes, offset);
                return false;
            }
            if (context->compat_digest_bytes < offset)
                return false;
        }
    }
    // One last comparison once the whole prefix is in the digest, as time may have passed since
    // the final slice. The identity is then dropped, because new writes are about to change the
    // file.
    if (context->checkpoint_identity) {
        const auto identity = native::relay_commit_open_file_identity(*context->output_file);
        if (!identity || *identity != *context->checkpoint_identity)
            return changed();
        context->checkpoint_identity.reset();
    }
    // The flag is cleared before the callback, so the closing report goes out once. This call
    // still returns false, and the next one passes through here to the end.
    if (context->checking_saved_reported) {
        context->checking_saved_reported = false;
        if (config.report_receive_phase) {
            config.report_receive_phase(context->transfer->id(), QStringLiteral("checking_saved_finished"), 0, 0);
            return false;
        }
    }
    // Cleared so that a later return to this same offset rebuilds the digest instead of trusting
    // one that has since taken in more bytes. Only now does the durable offset take its new value.
    context->compat_checkpoint_offset.reset();
    context->durable_offset = offset;
    return true;
}

// Takes the next received bytes, either writing them or, for a file already committed, comparing
// them with what is there. It does not advance durable_offset; that is left to the code that
// confirms the bytes.
bool QWebSocketRelayTransport::write_or_compare_download_bytes(const Download &context, const QByteArray &bytes)
{
    // Written as a subtraction so that no sum can overflow. With a size of 100 and 90 bytes
    // durable, 10 more are accepted and 11 are refused before anything is written.
    if (context->durable_offset < 0 || context->durable_offset > context->file_size
        || context->file_size - context->durable_offset < bytes.size()) {
        fail_download(context, RelayErrorCategory::invalid_transition,
            QStringLiteral("Zazuv download exceeded its declared size."));
        return false;
    }
    if (context->committed_recovery) {
        QFile *file = context->output_file.get();
        // The comparison reads from the file's current position, so it relies on the position set
        // for the checkpoint. The file must be open for reading only, its digest must be done, and
        // the unchanged test on both sides of the read covers the moment of reading.
        const bool same = context->commit_digest_ready && context->commit_digest
            && context->commit_digest->unchanged() && file && file->isReadable() && !file->isWritable()
            && file->read(bytes.size()) == bytes && context->commit_digest->unchanged();
        if (!same)
            fail_download(context, RelayErrorCategory::local_file_changed,
                QStringLiteral("Replayed Zazuv bytes do not match the committed file."));
        return same;
    }
    if (!context->output_file || context->output_file->write(bytes) != bytes.size()) {
        fail_download(context, RelayErrorCategory::local_file_changed,
            download_write_error(context, QStringLiteral("Could not write the download file.")));
        return false;
    }
    // In the other modes no running digest is kept; the file is read through in full before it is
    // placed.
    if (context->request.commit_mode != 1)
        return true;
    // A verified receive keeps its digest as it writes, so the commit need not read the file.
    if (context->compat_digest_bytes != context->durable_offset) {
        // The digest must cover exactly the bytes before this write. A gap or an overlap would
        // give a fingerprint that matches no file, and it would show up only at the end of the
        // transfer.
        fail_download(context, RelayErrorCategory::invalid_transition, QStringLiteral("The Zazuv content cursor is invalid."));
        return false;
    }
    if (!context->compat_digest)
        context->compat_digest = std::make_unique<crypto::Digest>(crypto::HashAlgorithm::Sha256);
    if (!context->compat_digest->update(bytes)) {
        fail_download(context, RelayErrorCategory::unknown, QStringLiteral("Could not retain the Zazuv content fingerprint."));
        return false;
    }
    context->compat_digest_bytes += bytes.size();
    return true;
}

// Decides whether the destination already holds this file from an earlier run. True means either
// that there is nothing to recover and the download goes on normally, or that recovery is set up;
// false means the download was failed. A file found at the destination is not overwritten or taken
// over without its proof.
bool QWebSocketRelayTransport::prepare_committed_download_recovery(const Download &context)
{
    if (!context)
        return true;
    const QString commit_id = commit_id_of(context->request);
    if (commit_id.trimmed().isEmpty())
        return true;
    const QString partial = ensure_download_partial_path(context);
    const QString destination = context->request.output_path;
    const bool destination_exists = relay_filesystem_entry_exists(destination);
    const QByteArray marker = read_private_record(context->request.commit_marker_path);
    const auto marker_state = relay_bundle_commit_marker_state(marker, commit_id, context->file_size);
    // A missing destination is a fresh start only while the marker does not say committed. If it
    // does, the file was placed once and has gone, which must not pass as an ordinary new
    // download.
    if (!destination_exists && marker_state != RelayBundleCommitMarkerState::committed)
        return true;
    const bool destination_valid = regular_file_of_size(destination, context->file_size);
    const auto recovery = relay_bundle_commit_recovery_state(marker, commit_id, context->file_size,
        destination_valid, destination_exists, relay_filesystem_entry_exists(partial));
    const auto proof = native::parse_relay_commit_proof(
        read_private_record(native::relay_commit_proof_path(context->request.commit_marker_path)), commit_id,
        context->file_size);
    // Marker state, parsed proof and size must all agree. A negative expected size means the
    // request named none, and that comparison is then left out.
    if ((recovery != RelayBundleCommitRecoveryState::prepared_complete
            && recovery != RelayBundleCommitRecoveryState::committed)
        || !proof || (context->request.expected_size >= 0 && context->request.expected_size != context->file_size)) {
        fail_download(context, RelayErrorCategory::local_file_changed,
            QStringLiteral("The committed Zazuv file has no matching verified receipt."));
        return false;
    }
    // From here on received bytes are compared instead of written. The proof's hash is only a
    // claim so far: the new digest still has to read the destination and arrive at the same value.
    context->committed_recovery = true;
    context->commit_sha256 = *proof;
    context->commit_digest = std::make_unique<native::RelayCommitFileDigest>(destination, context->file_size);
    return true;
}

// Drives a finished receive to its end, and is meant to be entered many times. Each call passes
// over what the context records as done, does the next step, and returns when that step needs more
// time, a socket or permission to work. Early returns without a failure are therefore normal.
void QWebSocketRelayTransport::maybe_complete_download(const Download &context)
{
    if (!context || !context->transfer || context->finished
        || context->transfer->snapshot().state == RelayTransferState::paused)
        return;
    if (!background_work_allowed()) {
        schedule_deferred_download_pump(context);
        return;
    }
    // Records still in processing may hold bytes that are not written yet, so they are worked off
    // before the end is judged.
    if (context->receive_cpu && context->receive_cpu->record_count() > 0) {
        schedule_receive_cpu_pump(context, false);
        return;
    }
    if (!context->eof_received || context->file_size < 0 || context->durable_offset < context->file_size)
        return;
    // Reaching the declared length is not enough for an encrypted file: the final frame must have
    // been accepted as well, or a stream cut off at a frame border could pass as whole.
    if (context->durable_offset > context->file_size || (context->link.encrypted && !context->fully_received)) {
        fail_download(context, RelayErrorCategory::invalid_transition, QStringLiteral("Zazuv download completion is invalid."));
        return;
    }
    if (context->progress_watchdog)
        context->progress_watchdog->stop();
    // Pointer and both generations are taken before the save below, because saving, closing and
    // the preflight check can run code that cancels the transfer or deletes this transport.
    const QPointer<QWebSocketRelayTransport> self(this);
    const auto transfer = context->transfer;
    const quint64 g = transfer->control_generation();
    const quint64 c = context->cpu_generation;
    emit_download_resume_metadata(context, true);
    if (!self || context->finished || !download_control_is_current(context, g) || context->cpu_generation != c)
        return;
    if (!background_work_allowed()) {
        schedule_deferred_download_pump(context);
        return;
    }
    // The proof has to be fetched before close_receive_file asks the lane to close. On later
    // passes the lane is already closing, and the proof from the first pass is kept.
    if (context->file_lane && !context->file_lane->closing() && context->request.commit_mode == 1
        && !context->committed_recovery)
        context->lane_proof = context->file_lane->completion_proof(context->file_size);
    // Closing may take several turns. Until it is done the pump is scheduled, and this method
    // starts again from the top.
    if (!close_receive_file(context)) {
        if (self && !context->finished)
            schedule_receive_cpu_pump(context, false);
        return;
    }
    // The file is already in its final place, so the steps for the partial file must not run on
    // it; only certifying and acknowledging remain.
    if (context->committed_recovery) {
        acknowledge_committed_download(context);
        return;
    }
    const QString commit_id = commit_id_of(context->request);
    const bool has_commit = !commit_id.trimmed().isEmpty();
    if (context->output_file) {
        if (context->output_file->isOpen()) {
            if (!flush_download_file(context, true, QStringLiteral("Could not save the downloaded file.")))
                return;
            // Read after the sync, so it describes the final contents, and before the close,
            // because it needs the open file. It ties the digest kept while writing to this very
            // file.
            if (context->request.commit_mode == 1 && !config.transfer_resources)
                context->committed_identity = native::relay_commit_open_file_identity(*context->output_file);
            context->output_file->close();
            // A write error may come to light only when the last buffered bytes are handed over at
            // closing, so the state is looked at once more.
            if (context->output_file->error() != QFileDevice::NoError) {
                fail_download(context, RelayErrorCategory::local_file_changed,
                    download_write_error(context, QStringLiteral("Could not save the downloaded file.")));
                return;
            }
        }
    }
    const QString partial = ensure_download_partial_path(context);
    const QString destination = context->request.output_path.trimmed();
    if (partial.isEmpty() || destination.isEmpty() || !QFileInfo::exists(partial)) {
        fail_download(context, RelayErrorCategory::local_file_changed, QStringLiteral("Could not prepare the downloaded file."));
        return;
    }
    QString preflight_error;
    // A request without a check counts as passed. The check is foreign code, which is why the
    // generations are compared again before its answer is used.
    const bool preflight_ok = !context->request.preflight_check || context->request.preflight_check(&preflight_error);
    if (!self || !download_control_is_current(context, g) || context->cpu_generation != c)
        return;
    if (!preflight_ok) {
        fail_download(context, RelayErrorCategory::local_file_changed, preflight_error);
        return;
    }
    if (!relay_ensure_directory_no_follow(QFileInfo(relay_absolute_clean_path(destination)).absolutePath())) {
        fail_download(context, RelayErrorCategory::local_file_missing,
            QStringLiteral("Could not create the download destination folder."));
        return;
    }
    // Cleaned absolute forms are compared, so that two spellings of one path, such as a/./b and
    // a/b, count as equal.
    const QString p = relay_absolute_clean_path(partial);
    const QString d = relay_absolute_clean_path(destination);
    if (has_commit) {
        const QString marker_path = context->request.commit_marker_path;
        const QString r = relay_absolute_clean_path(native::relay_commit_proof_path(marker_path));
        const QString m = relay_absolute_clean_path(marker_path);
        // With a commit the partial file must differ from the destination, and neither record may
        // share a path with either of them. Otherwise writing the marker or the proof would
        // destroy the data they vouch for.
        if (marker_path.trimmed().isEmpty() || p == d || r == p || r == d || m == p || m == d) {
            fail_download(context, RelayErrorCategory::local_file_changed, QStringLiteral("The Zazuv commit paths are invalid."));
            return;
        }
        if (!context->commit_digest)
            context->commit_digest = std::make_unique<native::RelayCommitFileDigest>(partial, context->file_size);
        if (!context->commit_digest_ready) {
            if (context->request.commit_mode != 1) {
                // The digest runs in steps on a timer and calls this method again when it is done.
                // The empty address is what tells it to come back here rather than open a
                // connection.
                schedule_download_commit_digest(context, QUrl(), true);
                return;
            }
            if (context->file_lane) {
                // The lane has hashed the bytes as it wrote them, so its proof stands in for a
                // second read. A missing or rejected proof ends the download instead of falling
                // back to reading the file.
                if (!context->lane_proof || !context->commit_digest->adopt_streamed_completion(*context->lane_proof)) {
                    fail_download(context, RelayErrorCategory::local_file_changed,
                        QStringLiteral("The Zazuv stream completion proof is invalid."));
                    return;
                }
                context->commit_digest_ready = true;
            }
        }
        if (!context->commit_digest_ready) {
            // An empty file may arrive here without any digest having been started. A new one
            // finalised straight away gives the hash of zero bytes, and its count of 0 equals the
            // file size.
            if (!context->compat_digest)
                context->compat_digest = std::make_unique<crypto::Digest>(crypto::HashAlgorithm::Sha256);
            const std::optional<QByteArray> sha256 = context->compat_digest->finalize();
            context->compat_digest.reset();
            // The hash counts only if it covered the full length and belongs to the file whose
            // identity was taken before closing.
            const bool adopted = context->compat_digest_bytes == context->file_size && sha256
                && context->committed_identity
                && context->commit_digest->adopt_streamed_completion({ *context->committed_identity, *sha256 });
            if (!adopted) {
                fail_download(context, RelayErrorCategory::local_file_changed,
                    QStringLiteral("The Zazuv stream completion proof is invalid."));
                return;
            }
            context->commit_digest_ready = true;
        }
        // Time may have passed between the digest and this point, so the partial file is checked
        // again just before the records about it are written.
        if (!context->commit_digest->unchanged()) {
            fail_download(context, RelayErrorCategory::local_file_changed,
                QStringLiteral("The Zazuv partial file changed before placement."));
            return;
        }
        // The order is prepared marker, proof, rename, folder sync; the committed marker follows
        // in certify_committed_download. A stop after the rename leaves a file in place with
        // marker and proof beside it, which the next run can recognise and verify.
        const QByteArray prepared
            = relay_bundle_commit_marker(commit_id, context->file_size, RelayBundleCommitMarkerState::prepared);
        bool recorded = false;
        {
            QFile marker_file;
            if (relay_filesystem_entry_exists(marker_path)) {
                // An existing marker is accepted only if it is byte for byte the one that would be
                // written now. A retry after a stop passes; a marker of another commit, or one
                // already set to committed, does not.
                recorded = read_private_record(marker_path) == prepared;
            } else if (relay_open_regular_file_no_follow(&marker_file, marker_path, RelayNoFollowFileOpenMode::CreateExclusive)) {
                // Creating the file exclusively keeps a marker that appears at this moment from
                // being overwritten. File and folder are both synced, as the marker must outlast a
                // stop before the rename happens.
                recorded = marker_file.write(prepared) == prepared.size() && relay_sync_file_data(&marker_file)
                    && relay_sync_parent_directory(marker_path);
            }
        }
        if (!recorded) {
            fail_download(context, RelayErrorCategory::local_file_changed, QStringLiteral("Could not record the Zazuv file commit."));
            return;
        }
        const QByteArray proof
            = native::relay_commit_proof_bytes(commit_id, context->file_size, context->commit_digest->digest());
        // Saved before the rename, because a destination file without a matching proof is refused
        // on recovery.
        if (!save_private_record(native::relay_commit_proof_path(marker_path), proof)) {
            fail_download(context, RelayErrorCategory::local_file_changed, QStringLiteral("Could not save the Zazuv content proof."));
            return;
        }
        // This rename fails if the destination exists, so a file that turned up meanwhile is kept.
        // The path without a commit, further down, replaces an existing file instead.
        if (p != d && relay_atomic_no_replace_rename(partial, destination).status != RelayAtomicRenameStatus::Completed) {
            fail_download(context, RelayErrorCategory::local_file_changed, QStringLiteral("Could not atomically place the Zazuv file."));
            return;
        }
        // A rename changes two folder entries, so both folders are synced. The digest is then
        // bound to the new path, so that later unchanged checks look at the placed file.
        if (!relay_sync_parent_directory(partial) || !relay_sync_parent_directory(destination)
            || !context->commit_digest->rebind_path(destination)) {
            fail_download(context, RelayErrorCategory::local_file_changed,
                QStringLiteral("The placed Zazuv file does not match its content proof."));
            return;
        }
        // The same state that recovery sets up, so a freshly placed file and one found after a
        // restart take one common path through certifying and acknowledging.
        context->committed_recovery = true;
        context->commit_sha256 = context->commit_digest->digest();
        acknowledge_committed_download(context);
        return;
    }
    QWebSocket *live = live_download_socket(*context);
    bool connected = live && live->state() == QAbstractSocket::ConnectedState;
    // With a separate root for partial files the data is copied to its destination; without one a
    // rename is enough. A copy may go ahead without a socket, a rename waits for one.
    const bool copy = p != d && !context->request.partial_root_dir.trimmed().isEmpty();
    if (!connected && !copy) {
        // The end-of-file acknowledgement needs the socket: the close handling resumes and the
        // service repeats its end of file.
        context->completion_retry_pending = true;
        if (config.transfer_resources)
            schedule_receive_finalization(context);
        return;
    }
    if (copy && config.transfer_resources) {
        // The copy advances a part at a time and false means it is not done or has failed. The
        // socket is looked up again afterwards, because it may have closed or been replaced during
        // the copy.
        if (!advance_receive_staged_copy(context, partial, destination))
            return;
        live = live_download_socket(*context);
        connected = live && live->state() == QAbstractSocket::ConnectedState;
    } else if (copy) {
        QString error;
        if (!copy_file_contents(partial, destination, &error)) {
            fail_download(context, RelayErrorCategory::local_file_changed,
                error.isEmpty() ? QStringLiteral("Could not move the downloaded file into place.") : error);
            return;
        }
        // Removed only after the copy has succeeded, so a failed copy leaves the received data
        // where it was.
        QFile::remove(partial);
    } else if (p != d && !relay_atomic_replace_rename(partial, destination)) {
        fail_download(context, RelayErrorCategory::local_file_changed,
            QStringLiteral("Could not move the downloaded file into place."));
        return;
    }
    const bool sent = connected && live->sendTextMessage(done_control_text(relay_download_eof_payload())) > 0;
    if (sent)
        live->flush();
    // Set before the event goes out, because a listener may call back into this class, and a
    // second pass must stop at the first check.
    context->finished = true;
    transfer->apply_transport_event(done_event_of(RelayTransportEventType::completed));
    if (!self)
        return;
    if (live_download_socket(*context)) {
        if (sent) {
            close_download_socket_after_drain(context);
        } else {
            // No acknowledgement was queued, so there is nothing to wait for and the socket can be
            // closed at once.
            live_download_socket(*context)->close(QWebSocketProtocol::CloseCodeNormal, QString());
            finish_download_context(context);
        }
    } else {
        finish_download_context(context);
    }
}

// True only when the end of file was received, every declared byte is durable, and no unprocessed
// remainder is left. Paused and ended transfers answer false, which is also what stops the
// repeating timer that relies on this.
bool QWebSocketRelayTransport::verified_receive_eof(const Download &context) const
{
    if (!context || context->finished || !context->transfer || context->server_transfer_id.isEmpty()
        || !context->ready_accepted || !context->eof_received || context->file_size < 0
        || context->file_size != context->durable_offset || !context->carry_bytes.isEmpty()
        || (context->link.encrypted && !context->fully_received))
        return false;
    const RelayTransferState state = context->transfer->snapshot().state;
    return state != RelayTransferState::paused && !relay_is_terminal_state(state);
}

void QWebSocketRelayTransport::schedule_receive_finalization(const Download &context)
{
    if (!verified_receive_eof(context))
        return;
    const quint64 g = context->transfer->control_generation();
    // One timer per control generation is enough. After a generation change a new one may be set
    // although the old one has not fired yet.
    if (context->finalization_scheduled && context->finalization_token == g)
        return;
    context->finalization_scheduled = true;
    context->finalization_token = g;
    const QPointer<QWebSocketRelayTransport> self(this);
    QTimer::singleShot(background_work_allowed() ? 1 : 10, Qt::PreciseTimer, this, [self, context, g] {
        // A timer from an older generation leaves here without clearing the flag, since the flag
        // now belongs to the newer timer.
        if (!self || context->finalization_token != g)
            return;
        // Cleared before the work, so that a step inside it can schedule the next turn.
        context->finalization_scheduled = false;
        if (!self->download_control_is_current(context, g) || !self->verified_receive_eof(context))
            return;
        {
            BusyScope busy(self.data());
            self->maybe_complete_download(context);
        }
        if (!self || context->finished || !self->download_control_is_current(context, g))
            return;
        QWebSocket *live = live_download_socket(*context);
        const bool connected = live && live->state() == QAbstractSocket::ConnectedState;
        if (context->completion_retry_pending || (context->committed_recovery && !connected)) {
            // The end of file still has to be acknowledged: a new socket in resume mode carries it.
            context->completion_retry_pending = true;
            self->handle_download_socket_closed(context);
            return;
        }
        // Keeps going, one step per turn, until the download is finished, the end of file no
        // longer verifies or the generation moves.
        self->schedule_receive_finalization(context);
    });
}

// Advances the content digest one step per timer turn. An empty `url` means the download is
// complete and waits for its hash; with an address the digest checks a committed file before a
// connection is opened to it.
void QWebSocketRelayTransport::schedule_download_commit_digest(const Download &context, const QUrl &url, bool resume)
{
    if (!context || context->finished || context->commit_digest_scheduled || !context->commit_digest)
        return;
    if (config.transfer_resources) {
        schedule_shared_download_commit_digest(context, url, resume);
        return;
    }
    context->commit_digest_scheduled = true;
    // Compared when the timer fires, so that a step queued for a digest since discarded does
    // nothing to its successor.
    const quint64 t = context->commit_digest_generation;
    const quint64 g = context->transfer->control_generation();
    QTimer::singleShot(background_work_allowed() ? 0 : 10, Qt::PreciseTimer, this, [this, context, url, resume, t, g] {
        if (context->finished || context->commit_digest_generation != t)
            return;
        context->commit_digest_scheduled = false;
        if (!download_control_is_current(context, g) || !context->commit_digest)
            return;
        const QPointer<QWebSocketRelayTransport> self(this);
        // Lets a running step stop early when background work is no longer allowed; the step then
        // reports an interruption and is scheduled again with its progress kept.
        const std::function<bool()> keep_going = [self] { return self && self->background_work_allowed(); };
        const int r = commit_digest_step_for_tests ? commit_digest_step_for_tests(*context->commit_digest, keep_going)
                                                   : context->commit_digest->advance(keep_going);
        using Digest = native::RelayCommitFileDigest;
        // Progress is reported about every 100 ms, but the finished state is reported whatever the
        // clock says, so that the display does not stop short of the full size.
        if ((r == Digest::More || r == Digest::Finished) && config.report_receive_phase) {
            if (!context->phase_report_clock.isValid() || context->phase_report_clock.elapsed() > 99
                || r == Digest::Finished) {
                context->phase_report_clock.restart();
                config.report_receive_phase(context->transfer->id(), QStringLiteral("verifying"),
                    context->commit_digest->bytes_read(), context->file_size);
            }
            if (!self || !download_control_is_current(context, g))
                return;
        }
        if (!download_control_is_current(context, g))
            return;
        if (r == Digest::More || r == Digest::Interrupted) {
            schedule_download_commit_digest(context, url, resume);
            return;
        }
        const QString failed = QStringLiteral("The committed Zazuv file failed its content check.");
        // For a recovered file, a digest that ran through is not enough: it must equal the hash in
        // the saved proof. A file of the right size with other contents is caught here.
        if (r == Digest::Failed
            || (context->committed_recovery && context->commit_digest->digest() != context->commit_sha256)) {
            fail_download(context, RelayErrorCategory::local_file_changed, failed);
            return;
        }
        context->commit_digest_ready = true;
        if (url.isEmpty()) {
            maybe_complete_download(context);
            return;
        }
        // No frames are decoded again for a file already in place, so the flag is derived from the
        // position: all bytes durable and at least one frame counted. The fixed profile also
        // demands the exact number of frames for this size.
        context->fully_received = context->link.encrypted && context->durable_offset == context->file_size
            && context->next_frame_index > 0
            && (context->link.resume_profile != QLatin1String(kRelayFixedProfileName)
                || context->next_frame_index == relay_fixed_frame_count(context->file_size));
        schedule_download_open(context, url, resume, 0, g, false);
    });
}

// Turns a placed file into a recorded commit. False means failed or not now, and the caller tells
// them apart by whether the download is finished or its generation has moved. Work already done is
// skipped on the next call.
bool QWebSocketRelayTransport::certify_committed_download(const Download &context)
{
    const quint64 g = context->transfer->control_generation();
    const QString commit_id = commit_id_of(context->request);
    const QString marker_path = context->request.commit_marker_path;
    const auto marker_state
        = relay_bundle_commit_marker_state(read_private_record(marker_path), commit_id, context->file_size);
    const auto proof = native::parse_relay_commit_proof(
        read_private_record(native::relay_commit_proof_path(marker_path)), commit_id, context->file_size);
    // Everything is checked again right before the commit is recorded. A partial file still lying
    // there means the placement is not what the records say, so it is refused as well.
    if (!context->commit_digest_ready || !context->commit_digest || !context->commit_digest->unchanged() || !proof
        || *proof != context->commit_digest->digest() || marker_state == RelayBundleCommitMarkerState::none
        || relay_filesystem_entry_exists(ensure_download_partial_path(context))) {
        fail_download(context, RelayErrorCategory::local_file_changed,
            QStringLiteral("The committed Zazuv file has no matching verified receipt."));
        return false;
    }
    if (!background_work_allowed()) {
        schedule_deferred_download_pump(context);
        return false;
    }
    // Only a prepared marker is raised to committed; one that already says so is not written
    // again.
    if (marker_state == RelayBundleCommitMarkerState::prepared
        && !save_private_record(marker_path,
            relay_bundle_commit_marker(commit_id, context->file_size, RelayBundleCommitMarkerState::committed))) {
        fail_download(context, RelayErrorCategory::local_file_changed, QStringLiteral("Could not record the Zazuv file commit."));
        return false;
    }
    if (!background_work_allowed()) {
        schedule_deferred_download_pump(context);
        return false;
    }
    // The flag keeps the receiver's own record from being made twice when a later pause or a lost
    // socket brings this method round again.
    if (!context->commit_certified && config.retain_received_file) {
        const QPointer<QWebSocketRelayTransport> self(this);
        const bool retained = config.retain_received_file(context->transfer->id(), context->request.output_path);
        if (!self || context->finished || !download_control_is_current(context, g))
            return false;
        if (!retained) {
            fail_download(context, RelayErrorCategory::local_file_changed,
                QStringLiteral("Could not durably retain the received Zazuv file."));
            if (QWebSocket *live = live_download_socket(*context))
                live->close(QWebSocketProtocol::CloseCodeNormal, QString());
            return false;
        }
    }
    // Set before the pause is looked at. A transfer paused at this point returns false but stays
    // certified, and goes straight on when resumed.
    context->commit_certified = true;
    return context->transfer->snapshot().state != RelayTransferState::paused && background_work_allowed();
}

// Certifies the file, saves the last checkpoint and only then sends the end of file
// acknowledgement. Sending earlier could let the service consider the file delivered while a stop
// here would still lose the record of it.
void QWebSocketRelayTransport::acknowledge_committed_download(const Download &context)
{
    const QPointer<QWebSocketRelayTransport> self(this);
    const quint64 g = context->transfer->control_generation();
    const quint64 c = context->cpu_generation;
    const bool ok = certify_committed_download(context);
    if (!self)
        return;
    if (!ok) {
        // Not a failure, just not possible at the moment, so another attempt is scheduled.
        if (!context->finished && download_control_is_current(context, g))
            schedule_deferred_download_pump(context);
        return;
    }
    if (!download_control_is_current(context, g) || context->cpu_generation != c)
        return;
    emit_download_resume_metadata(context, true);
    if (!self || context->finished || !download_control_is_current(context, g) || context->cpu_generation != c)
        return;
    if (!background_work_allowed()) {
        schedule_deferred_download_pump(context);
        return;
    }
    QWebSocket *live = live_download_socket(*context);
    if (!live || live->state() != QAbstractSocket::ConnectedState) {
        // The file is committed but the service does not know it yet. The flag asks for a new
        // connection to carry the acknowledgement.
        context->completion_retry_pending = true;
        return;
    }
    if (live->sendTextMessage(done_control_text(relay_download_eof_payload())) <= 0) {
        // The download stays unfinished on purpose: dropping the socket leads to another
        // connection, on which the acknowledgement can be sent again.
        live->abort();
        return;
    }
    live->flush();
    context->finished = true;
    context->transfer->apply_transport_event(done_event_of(RelayTransportEventType::completed));
    if (self)
        close_download_socket_after_drain(context);
}

// Closes the socket once its queued bytes are out, so that the acknowledgement is not cut off. The
// context is finished afterwards, in a separate turn.
void QWebSocketRelayTransport::close_download_socket_after_drain(const Download &context)
{
    QWebSocket *live = live_download_socket(*context);
    if (!live || !context->transfer) {
        finish_download_context(context);
        return;
    }
    const QPointer<QWebSocketRelayTransport> self(this);
    const QPointer<QWebSocket> guarded(live);
    const auto state_record = context->socket.state;
    const QString id = context->transfer->id();
    // Shared by the bytes written signal, the disconnect and the time limit, so that whichever
    // comes first does the closing and the others find it done.
    auto done = std::make_shared<bool>(false);
    const auto check = [self, context, guarded, state_record, id, done](bool forced) {
        native::RelayReceiveSocketCallback in_use(state_record);
        // The lambda may outlive nearly everything it refers to. It stops if the socket was
        // released or replaced, or if another context now holds this transfer id.
        if (state_record->released.load() || !self || !guarded || live_download_socket(*context) != guarded.data()
            || self->download_contexts.value(id) != context || *done)
            return;
        if (!forced && guarded->state() == QAbstractSocket::ConnectedState && guarded->bytesToWrite() > 0)
            return;
        *done = true;
        if (guarded->state() == QAbstractSocket::ConnectedState)
            guarded->close(QWebSocketProtocol::CloseCodeNormal, QString());
        // Put off to the next turn because this may be running inside a signal of the very socket
        // that finish_download_context lets go.
        QTimer::singleShot(0, self.data(), [self, context, id] {
            if (self && self->download_contexts.value(id) == context)
                self->finish_download_context(context);
        });
    };
    if (live->state() == QAbstractSocket::ConnectedState && live->bytesToWrite() > 0) {
        connect(live, &QWebSocket::bytesWritten, this, [check] { check(false); });
        connect(live, &QWebSocket::disconnected, this, [check] { check(true); });
        // After one second the socket is closed even with bytes still queued, so a stalled peer
        // cannot hold the context for good.
        QTimer::singleShot(1000, Qt::PreciseTimer, this, [check] { check(true); });
    } else {
        check(true);
    }
}

// Releases all the context holds, and can be entered several times: while a staged copy or the
// file lane is still busy it schedules itself again and returns. The parts below those two checks
// run only when both have settled.
void QWebSocketRelayTransport::finish_download_context(const Download &context)
{
    if (!context || !context->transfer)
        return;
    stop_receive_staged_copy(context);
    stop_shared_download_commit_digest(context);
    stop_receive_cpu(context);
    if (context->staged_copy) {
        // The staged file is removed (or handed over) before the context goes.
        if (!context->staged_copy->cleanup_settled()) {
            schedule_receive_copy_pump(context);
            return;
        }
        report_receive_copy_cleanup(context);
        context->staged_copy.reset();
        context->copy_pump_scheduled = false;
        // Raised so that callbacks still queued for the old copy can notice that it is gone.
        ++context->staged_copy_generation;
    }
    if (context->file_lane) {
        context->file_lane->pump();
        if (!context->file_lane->settled()) {
            // The lane's last write may still run: the context stays until it has let go.
            if (!context->file_lane->closing())
                context->file_lane->request_close({});
            // At most one retry is pending, however often this method is called while the lane
            // finishes its last write.
            if (!context->finish_retry_scheduled) {
                context->finish_retry_scheduled = true;
                QTimer::singleShot(1, Qt::PreciseTimer, this, [this, context] {
                    context->finish_retry_scheduled = false;
                    finish_download_context(context);
                });
            }
            return;
        }
    }
    release_download_reconnect_admission(context);
    for (std::unique_ptr<QTimer> *timer : { &context->progress_watchdog, &context->handshake_watchdog }) {
        if (*timer) {
            (*timer)->stop();
            (*timer)->disconnect();
            // This may be running in the timer's own handler, so the timer is not deleted directly
            // but handed to the event loop.
            timer->release()->deleteLater();
        }
    }
    if (context->output_file && context->output_file->isOpen()) {
        if (context->output_file->isWritable())
            context->output_file->flush();
        context->output_file->close();
    }
    // Events still on their way from the old socket carry the earlier number and no longer match.
    ++context->socket_generation;
    context->deferred_pump_scheduled = false;
    context->staking_point_owed = false;
    context->deferred_events.clear();
    context->deferred_bytes = 0;
    context->carry_bytes.clear();
    context->socket.reset();
    // The log gets a shortened fingerprint instead of the transfer id itself.
    const QString transfer_fp = diagnostic_fingerprint(context->transfer->id(), 12);
    if (!context->ready_stats_logged && context->ready_requests > 0) {
        context->ready_stats_logged = true;
        VF_LOG_INFO("desktop_relay receive_ready_stats transfer_fp={} attempts={} requests={} ready_services={} "
                    "poll_services={} promotions={} early_observations={} cpu_during_io={} notified_io_polls={}",
            transfer_fp, context->socket_attempts, context->ready_requests, context->ready_services,
            context->ready_poll_services, context->ready_promotions, context->ready_early_observations,
            context->ready_cpu_during_io, context->ready_notified_io_polls);
        const std::pair<const char *, const native::RelayReceiveDelayStats *> stages[] = {
            { "cpu_work_to_observe", &context->delay_cpu_work_to_observe },
            { "cpu_work_to_delivery", &context->delay_cpu_work_to_delivery },
            { "cpu_delivery_to_observe", &context->delay_cpu_delivery_to_observe },
            { "io_work_to_delivery", &context->delay_io_work_to_delivery },
            { "io_delivery_to_reconcile", &context->delay_io_delivery_to_reconcile },
        };
        for (const auto &[stage, stats] : stages)
            VF_LOG_INFO("desktop_relay receive_ready_latency transfer_fp={} stage={} samples={} sum_ns={} "
                        "max_ns={} saturated={}",
                transfer_fp, stage, stats->samples, stats->sum_ns, stats->max_ns, stats->saturated);
    }
    if (!context->gather_stats_logged && context->gather_submissions > 0) {
        context->gather_stats_logged = true;
        // Times are kept in nanoseconds and divided down to whole milliseconds, so 1999999 ns is
        // logged as 1.
        VF_LOG_INFO("desktop_relay receive_gather_stats transfer_fp={} attempts={} submissions={} "
                    "durable_batches={} frames={} max_frames={} file_sync_operations={} parent_sync_operations={} write_ms={} file_sync_ms={} "
                    "parent_sync_ms={} in_flight_ms={} between_ms={}",
            transfer_fp, context->socket_attempts, context->gather_submissions, context->gather_durable_batches,
            context->gather_frames, context->gather_max_frames, context->gather_file_syncs,
            context->gather_parent_syncs, context->gather_write_ns / 1000000, context->gather_file_sync_ns / 1000000,
            context->gather_parent_sync_ns / 1000000, context->gather_in_flight_ns / 1000000,
            context->gather_between_ns / 1000000);
    }
    report_payload_timing(context->payload_timing, context->transfer->id(), QStringLiteral("receive"),
        context->socket_attempts, context->transfer->snapshot().state == RelayTransferState::completed);
    // A newer context may already be stored under the same id, and removing by id alone would drop
    // that one.
    if (download_contexts.value(context->transfer->id()) == context)
        download_contexts.remove(context->transfer->id());
}

} // namespace vorlen::desktop::relay
