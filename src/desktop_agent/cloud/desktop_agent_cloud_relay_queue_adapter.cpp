/*
 * Translates cloud transfer records between the queue's JSON payload, a flat envelope and the
 * native layer's checkpoint, secret and transfer context. To resume, a payload is parsed and
 * checked into an envelope, the envelope is matched with its secret, and both become a context
 * around a validated checkpoint. On the way back, with_checkpoint moves an envelope forward and
 * public_payload writes it as JSON, with a reference to the secret but not the secret itself. A
 * second group of functions decides which queue records may be cleared, mostly by finding a
 * child's parent in the record list. These functions keep nothing between calls and report failure
 * by an empty or false result plus an optional error text.
 */
#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"

#include "native_client/native_secure_store.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"

#include <QJsonDocument>
#include <QJsonValue>

#include <limits>

namespace vorlen::desktop_agent {

namespace {

using native::CloudCheckpoint;
using native::CloudCheckpointDirection;
using Product = desktop::DesktopTransferQueueProduct;
using QueueDirection = desktop::DesktopTransferQueueDirection;
using QueueState = desktop::DesktopTransferQueueState;

// The result is false whatever the message, so callers can fail and return in one statement; a
// null `error` drops the text.
bool fail(QString *error, const char *message)
{
    if (error)
        *error = QString::fromLatin1(message);
    return false;
}

// Only a JSON number with no fraction counts; everything else reads as `fallback`.
qint64 whole_number(const QJsonValue &value, qint64 fallback)
{
    if (!value.isDouble())
        return fallback;
    return value.toInteger(fallback);
}

// An optional minus and at least one digit, nothing else: no blanks, signs, exponents.
std::optional<qint64> decimal_text(const QJsonValue &value)
{
    if (!value.isString())
        return std::nullopt;
    const QString text = value.toString();
    const qsizetype digits_from = text.startsWith(u'-') ? 1 : 0;
    // Catches both the empty string, 0 == 0, and a lone minus, 1 == 1.
    if (text.size() == digits_from)
        return std::nullopt;
    // Compares code points instead of asking QChar for a digit, which would also accept digits of
    // other scripts.
    for (qsizetype i = digits_from; i < text.size(); ++i) {
        if (text.at(i) < u'0' || text.at(i) > u'9')
            return std::nullopt;
    }
    bool ok = false;
    const qint64 parsed = text.toLongLong(&ok, 10);
    // Text of digits alone can still be out of range: 9223372036854775808 is one more than a
    // qint64 holds and gives nullopt.
    if (!ok)
        return std::nullopt;
    return parsed;
}

bool blank(const QString &text)
{
    return text.trimmed().isEmpty();
}

// Only a JSON true counts: a missing key, the number 1 and the string "true" all read as false.
bool flag(const QJsonObject &payload, const char *key)
{
    const QJsonValue value = payload.value(QLatin1String(key));
    return value.isBool() && value.toBool();
}

QJsonObject payload_of(const desktop::DesktopTransferQueueRecord &record)
{
    return desktop::desktop_transfer_queue_payload_object(record.payload_json);
}

bool relay_send(const desktop::DesktopTransferQueueRecord &record)
{
    return record.product == Product::relay && record.direction == QueueDirection::send;
}

bool relay_receive(const desktop::DesktopTransferQueueRecord &record)
{
    return record.product == Product::relay && record.direction == QueueDirection::receive;
}

// Either flag is enough. On a recipient parent they keep both the parent and its children in the
// queue, even after the parent has finished.
bool recipient_work_pending(const QJsonObject &payload)
{
    return flag(payload, "cloud_cleanup_pending") || flag(payload, "cloud_receive_release_pending");
}

// Paused and retrying count as active, since such a transfer can still go on; completed, failed
// and cancelled do not.
bool active(QueueState state)
{
    return state == QueueState::queued || state == QueueState::running
        || state == QueueState::paused || state == QueueState::retrying;
}

} // namespace

// The match is exact and case-sensitive; a missing or non-string mode means that the record is not
// cloud backed.
bool CloudRelayQueueAdapter::is_cloud_backed(const QJsonObject &payload)
{
    return payload.value(QStringLiteral("transport_mode")).toString() == QLatin1String("cloud_backed");
}

// An aggregate parent stands for a whole transfer, on the sending or the receiving side, and its
// children name it by cloud_parent_transfer_id.
bool CloudRelayQueueAdapter::is_cloud_aggregate_parent(const QJsonObject &payload)
{
    return payload.value(QStringLiteral("cloud_parent_draft")).toBool()
        || payload.value(QStringLiteral("cloud_recipient_parent")).toBool();
}

bool CloudRelayQueueAdapter::valid_origin(const QUrl &url, bool allow_local_http)
{
    // The checkpoint validator is the one origin rule; without the local switch only https.
    if (!native::cloud_checkpoint_origin_is_valid(url))
        return false;
    return allow_local_http || url.scheme() == QLatin1String("https");
}

// The accepted values depend on the direction: "free_account" is valid for a send but not for a
// receive, and "recipient" the other way round.
bool CloudRelayQueueAdapter::valid_funding(const QString &funding,
                                           CloudCheckpointDirection direction)
{
    if (direction == CloudCheckpointDirection::receive)
        return funding == QLatin1String("recipient");
    return funding == QLatin1String("dero_zaru") || funding == QLatin1String("free_account")
        || funding == QLatin1String("relay_subscription");
}

std::optional<CloudRelayQueueEnvelope>
CloudRelayQueueAdapter::envelope_from_payload(const QJsonObject &payload,
                                              CloudCheckpointDirection direction, QString *error,
                                              bool allow_local_http)
{
    // Leaves `error` untouched, so a caller can tell a record that is not cloud backed from one
    // that is damaged.
    if (!is_cloud_backed(payload))
        return std::nullopt;
    // A missing or mistyped object becomes an empty one; its fields then read as empty or 0 and
    // the completeness check below turns it down.
    const QJsonObject cloud = payload.value(QStringLiteral("cloud")).toObject();
    const auto text = [&cloud](const char *key) {
        return cloud.value(QLatin1String(key)).toString();
    };
    // A missing number reads as 0. For generation and attempt the check below rejects that; for
    // the file ordinal and the next segment 0 passes as a starting value.
    const auto number = [&cloud](const char *key) {
        return whole_number(cloud.value(QLatin1String(key)), 0);
    };

    // A missing version means 5, in line with public_payload, which leaves 5 out. Version 6 exists
    // for sends only; context turns it into a background upload.
    const qint64 version = whole_number(cloud.value(QStringLiteral("checkpoint_version")), 5);
    if ((version != 5 && version != 6)
        || (version == 6 && direction != CloudCheckpointDirection::send)) {
        fail(error, "Cloud queue processing mode is unsupported.");
        return std::nullopt;
    }

    CloudRelayQueueEnvelope e;
    e.checkpoint_version = qint32(version);
    e.transfer_id = text("transfer_id");
    e.file_id = text("file_id");
    e.owner_identity = text("owner_identity");
    e.funding = payload.value(QStringLiteral("funding")).toString();
    e.secret_ref = text("secret_ref");
    e.source_identity = text("source_identity");
    e.partial_path = text("partial_path");
    e.output_path = text("output_path");
    // Must be decimal text, as public_payload writes it; a JSON number is not accepted. Absent or
    // malformed text becomes -1, while "-3" parses but fails the range check below.
    const std::optional<qint64> size = decimal_text(cloud.value(QStringLiteral("logical_size")));
    e.logical_size = size.value_or(-1);
    e.generation = number("generation");
    e.attempt = number("attempt");
    e.frames_per_segment = number("frames_per_segment");
    e.file_ordinal = number("file_ordinal");
    e.next_committed_segment = number("next_committed_segment");
    // Read from text or from a JSON number: "12" and 12 both give 12. A malformed cursor such as
    // "12x" falls back to 0 instead of rejecting the whole payload.
    const QJsonValue cursor = cloud.value(QStringLiteral("server_availability_cursor"));
    e.server_availability_cursor = cursor.isString() ? decimal_text(cursor).value_or(0)
                                                     : whole_number(cursor, 0);
    e.commitment_chain = text("commitment_chain");
    e.recipient_prefix_sha512 = text("recipient_prefix_sha512");
    e.recipient_destination_identity = text("recipient_destination_identity");
    e.direction = direction;
    e.api_origin = QUrl(text("api_origin"), QUrl::TolerantMode);
    e.edge_origin = QUrl(text("edge_origin"), QUrl::TolerantMode);

    const bool receiving = direction == CloudCheckpointDirection::receive;
    // The order matters for the geometry call: size and frame count are checked for negative
    // values first, because the cast to quint64 would turn -1 into 18446744073709551615. A receive
    // needs two different paths, each already in canonical form, so that a path is not silently
    // rewritten here; a send needs the identity of its source instead. Commitment chain, prefix
    // hash and segment position are not judged here but when checkpoint builds and validates its
    // result.
    const bool complete =
        native::cloud_checkpoint_canonical_uuid(e.transfer_id)
        && native::cloud_checkpoint_canonical_uuid(e.file_id) && !blank(e.owner_identity)
        && !blank(e.secret_ref) && size && e.logical_size >= 0 && e.generation != 0
        && e.attempt != 0 && e.frames_per_segment >= 0
        && native::cloud_transfer::segment_geometry(quint64(e.logical_size), quint64(e.frames_per_segment))
        && valid_origin(e.api_origin, allow_local_http)
        && valid_origin(e.edge_origin, allow_local_http) && valid_funding(e.funding, direction)
        && (!receiving
            || (!blank(e.partial_path) && !e.output_path.isEmpty()
                && e.output_path != e.partial_path
                && native::cloud_checkpoint_canonical_path(e.partial_path) == e.partial_path
                && native::cloud_checkpoint_canonical_path(e.output_path) == e.output_path))
        && (receiving || !blank(e.source_identity));
    if (!complete) {
        fail(error, "Cloud queue metadata is incomplete.");
        return std::nullopt;
    }
    return e;
}

// The inverse of envelope_from_payload: a field added to one must be added to the other or it is
// lost on the next round trip. The result holds only the keys written here, so other keys of an
// existing payload, such as the parent flags, have to be carried over by the caller.
QJsonObject CloudRelayQueueAdapter::public_payload(const CloudRelayQueueEnvelope &e)
{
    QJsonObject cloud;
    // Version 5 is the reader's default and is left out, so only version 6 appears in the payload.
    if (e.checkpoint_version != 5)
        cloud.insert(QStringLiteral("checkpoint_version"), e.checkpoint_version);
    cloud.insert(QStringLiteral("transfer_id"), e.transfer_id);
    cloud.insert(QStringLiteral("file_id"), e.file_id);
    cloud.insert(QStringLiteral("owner_identity"), e.owner_identity);
    cloud.insert(QStringLiteral("secret_ref"), e.secret_ref);
    cloud.insert(QStringLiteral("source_identity"), e.source_identity);
    cloud.insert(QStringLiteral("partial_path"), e.partial_path);
    cloud.insert(QStringLiteral("output_path"), e.output_path);
    // Written as text because the reader takes the size in no other form.
    cloud.insert(QStringLiteral("logical_size"), QString::number(e.logical_size));
    cloud.insert(QStringLiteral("generation"), e.generation);
    cloud.insert(QStringLiteral("attempt"), e.attempt);
    cloud.insert(QStringLiteral("frames_per_segment"), e.frames_per_segment);
    cloud.insert(QStringLiteral("file_ordinal"), e.file_ordinal);
    cloud.insert(QStringLiteral("next_committed_segment"), e.next_committed_segment);
    cloud.insert(QStringLiteral("server_availability_cursor"),
                 QString::number(e.server_availability_cursor));
    cloud.insert(QStringLiteral("commitment_chain"), e.commitment_chain);
    cloud.insert(QStringLiteral("recipient_prefix_sha512"), e.recipient_prefix_sha512);
    cloud.insert(QStringLiteral("recipient_destination_identity"),
                 e.recipient_destination_identity);
    cloud.insert(QStringLiteral("api_origin"), e.api_origin.toString(QUrl::FullyEncoded));
    cloud.insert(QStringLiteral("edge_origin"), e.edge_origin.toString(QUrl::FullyEncoded));

    QJsonObject payload;
    payload.insert(QStringLiteral("transport_mode"), QStringLiteral("cloud_backed"));
    payload.insert(QStringLiteral("funding"), e.funding);
    payload.insert(QStringLiteral("cloud"), cloud);
    return payload;
}

// Copies the envelope field by field and returns the result only if the native validator accepts
// it; otherwise `error` is handed to the validator for the reason.
std::optional<CloudCheckpoint> CloudRelayQueueAdapter::checkpoint(const CloudRelayQueueEnvelope &e,
                                                                  QString *error)
{
    CloudCheckpoint c;
    c.checkpoint_version = e.checkpoint_version;
    c.direction = e.direction;
    c.transfer_id = e.transfer_id;
    c.file_id = e.file_id;
    c.owner_identity = e.owner_identity;
    c.source_identity = e.source_identity;
    c.partial_path = e.partial_path;
    c.output_path = e.output_path;
    c.secret_ref = e.secret_ref;
    c.generation = quint64(e.generation);
    c.attempt = quint64(e.attempt);
    c.frames_per_segment = quint64(e.frames_per_segment);
    c.file_ordinal = quint64(e.file_ordinal);
    c.next_committed_segment = quint64(e.next_committed_segment);
    c.logical_size = e.logical_size;
    c.server_availability_cursor = e.server_availability_cursor;
    c.api_origin = e.api_origin;
    c.edge_origin = e.edge_origin;
    // An empty chain stands for a transfer without a recorded commitment. The first value is
    // computed from `c` itself, so the fields above must be filled in before this; moved further
    // up, it would work on a half-filled checkpoint.
    c.commitment_chain = e.commitment_chain.isEmpty()
                             ? native::cloud_checkpoint_initial_commitment(c)
                             : e.commitment_chain;
    c.recipient_prefix_sha512 = e.recipient_prefix_sha512;
    c.recipient_destination_identity = e.recipient_destination_identity;
    if (!native::cloud_checkpoint_is_valid(c, error))
        return std::nullopt;
    return c;
}

// Takes over the progress of a newer checkpoint, but only for the same file, attempt and
// addresses. The envelope is a copy, so the caller's own stays unchanged when the result is empty.
// Progress itself is not compared, so the caller must pass the later checkpoint.
std::optional<CloudRelayQueueEnvelope>
CloudRelayQueueAdapter::with_checkpoint(CloudRelayQueueEnvelope envelope,
                                        const CloudCheckpoint &newer, QString *error)
{
    // Built without an error text, so an envelope that is itself invalid is reported below as a
    // mismatch.
    const std::optional<CloudCheckpoint> own = checkpoint(envelope, nullptr);
    // The test of `own` must come first, since the comparisons after it dereference it. Fields
    // that advance, namely the next segment, the cursor, the commitment chain and the prefix hash,
    // are left out on purpose. The recipient destination may be filled in once: an empty one
    // accepts a new value, but a value already set must stay the same.
    const bool same_file =
        own && newer.checkpoint_version == own->checkpoint_version
        && newer.direction == own->direction && newer.transfer_id == own->transfer_id
        && newer.file_id == own->file_id && newer.owner_identity == own->owner_identity
        && newer.secret_ref == own->secret_ref && newer.generation == own->generation
        && newer.attempt == own->attempt && newer.frames_per_segment == own->frames_per_segment
        && newer.file_ordinal == own->file_ordinal && newer.logical_size == own->logical_size
        && newer.source_identity == own->source_identity
        && newer.partial_path == own->partial_path && newer.output_path == own->output_path
        && newer.api_origin == own->api_origin && newer.edge_origin == own->edge_origin
        && (envelope.recipient_destination_identity.isEmpty()
            || envelope.recipient_destination_identity == newer.recipient_destination_identity)
        && native::cloud_checkpoint_is_valid(newer, nullptr);
    if (!same_file) {
        fail(error, "Cloud checkpoint does not match its queue record.");
        return std::nullopt;
    }
    envelope.source_identity = newer.source_identity;
    envelope.partial_path = newer.partial_path;
    envelope.next_committed_segment = qint64(newer.next_committed_segment);
    envelope.server_availability_cursor = newer.server_availability_cursor;
    envelope.commitment_chain = newer.commitment_chain;
    envelope.recipient_prefix_sha512 = newer.recipient_prefix_sha512;
    envelope.recipient_destination_identity = newer.recipient_destination_identity;
    return envelope;
}

// Ties a secret to one envelope by version, transfer, file and owner, so a key stored for another
// file is not used with this one. The job key must be exactly 32 bytes long, and a receive also
// needs its session bearer. `error` gets one common text that does not tell which part differed.
bool CloudRelayQueueAdapter::secret_matches(const CloudRelayQueueEnvelope &envelope,
                                            const native::CloudCheckpointSecret &secret,
                                            QString *error)
{
    const bool matches =
        secret.version == envelope.checkpoint_version && secret.transfer_id == envelope.transfer_id
        && secret.file_id == envelope.file_id && secret.owner_identity == envelope.owner_identity
        && secret.job_key.size() == 32 && !blank(secret.link)
        && (envelope.direction != CloudCheckpointDirection::receive
            || !secret.receiving_session_bearer.isEmpty());
    if (!matches)
        return fail(error, "Cloud queue credentials do not match the queue record.");
    return true;
}

// Assembles what the native layer needs to run or resume the transfer. The checks go from the
// secret to the sign-in to the checkpoint, and the first that fails decides the error text.
std::optional<native::CloudTransferContext>
CloudRelayQueueAdapter::context(const CloudRelayQueueEnvelope &envelope,
                                const native::CloudCheckpointSecret &secret,
                                QString session_cookie, QString *error)
{
    if (!secret_matches(envelope, secret, error))
        return std::nullopt;
    const bool sending = envelope.direction == CloudCheckpointDirection::send;
    // Only a send needs the account's cookie. A receive goes by the bearer token that
    // secret_matches has just required, so it can resume with a blank cookie.
    if (sending && blank(session_cookie)) {
        fail(error, "Sign in before resuming this cloud transfer.");
        return std::nullopt;
    }
    std::optional<CloudCheckpoint> built = checkpoint(envelope, error);
    if (!built)
        return std::nullopt;

    native::CloudTransferContext context;
    context.direction = sending ? desktop::relay::RelayTransferDirection::send
                                : desktop::relay::RelayTransferDirection::receive;
    context.background_upload = envelope.checkpoint_version == 6;
    context.transfer_id = envelope.transfer_id;
    context.file_id = envelope.file_id;
    context.generation = quint64(envelope.generation);
    context.attempt = quint64(envelope.attempt);
    context.frames_per_segment = quint64(envelope.frames_per_segment);
    context.file_ordinal = quint64(envelope.file_ordinal);
    context.logical_size = envelope.logical_size;
    context.api_origin = envelope.api_origin;
    context.edge_origin = envelope.edge_origin;
    context.job_key = secret.job_key;
    context.owner_identity = envelope.owner_identity;
    // Moved only now, because the blank check above still had to read it.
    context.session_cookie = std::move(session_cookie);
    context.receive_session_token = secret.receiving_session_bearer;
    context.checkpoint = std::move(built);
    return context;
}

// Secret and checkpoint are both checked before the store is set up, so a mismatch saves nothing
// and does not reach `publish`. The callback is not called here but passed on to the store's save,
// whose result is returned as it is.
bool CloudRelayQueueAdapter::persist_initial(native::NativeSecureStore &secure_store,
                                             const CloudRelayQueueEnvelope &envelope,
                                             const native::CloudCheckpointSecret &secret,
                                             const Publish &publish, QString *error)
{
    if (!secret_matches(envelope, secret, error))
        return false;
    const std::optional<CloudCheckpoint> built = checkpoint(envelope, error);
    if (!built)
        return false;
    native::CloudCheckpointStore store(secure_store);
    return store.save(*built, secret, publish, error);
}

// Tells whether the transfer still needs this record, so that clearing must not remove it. A
// parent is needed while its own flags show pending work; a cloud child is needed until its parent
// is found and known to be finished.
bool CloudRelayQueueAdapter::requires_protocol_state(const Record &record,
                                                     const QList<Record> &records)
{
    const QJsonObject payload = payload_of(record);
    if (relay_send(record) && flag(payload, "cloud_parent_draft")
        && flag(payload, "cloud_revoke_pending"))
        return true;
    if (relay_receive(record) && flag(payload, "cloud_recipient_parent")
        && recipient_work_pending(payload))
        return true;
    // Reached by a parent without pending work and by records that are not cloud backed: neither
    // is needed.
    if (!is_cloud_backed(payload) || is_cloud_aggregate_parent(payload))
        return false;

    // Every doubt about the parent keeps the child.
    const QString parent_id = payload.value(QStringLiteral("cloud_parent_transfer_id")).toString();
    // The parent is named twice, in the payload and as the batch id, and the two must agree before
    // the lookup is relied on.
    if (record.product != Product::relay || parent_id.isEmpty() || parent_id != record.batch_id)
        return true;
    const bool receive_child = record.direction == QueueDirection::receive;
    // Parents have a queue id derived from direction and transfer id: for parent id p7 a receiving
    // child looks for "relay:cloud-receive-parent:p7", a sending child for
    // "relay:cloud-parent:p7".
    const QString parent_queue_id =
        (receive_child ? QStringLiteral("relay:cloud-receive-parent:%1")
                       : QStringLiteral("relay:cloud-parent:%1"))
            .arg(parent_id);
    const Record *parent = nullptr;
    for (const Record &candidate : records) {
        if (candidate.queue_id == parent_queue_id) {
            parent = &candidate;
            break;
        }
    }
    // A matching queue id is not enough: product, direction and both ids of the found record must
    // agree too, and the flag checked next must mark it as a parent of the right side.
    if (!parent || parent->product != record.product || parent->direction != record.direction
        || parent->transfer_id != parent_id || parent->batch_id != parent_id)
        return true;
    const QJsonObject parent_payload = payload_of(*parent);
    if (!flag(parent_payload, receive_child ? "cloud_recipient_parent" : "cloud_parent_draft"))
        return true;
    // Comes before the state check, so a completed or cancelled parent still holds its children
    // while cleanup or release is pending.
    if (receive_child && recipient_work_pending(parent_payload))
        return true;
    // Only completed and cancelled let the child go. A failed parent still keeps its children, as
    // does a paused one.
    return parent->state != QueueState::completed && parent->state != QueueState::cancelled;
}

// Gives the reduced record to keep when a sent transfer is cleared, or nullopt when there is no
// history to keep. Only a sender's parent qualifies, and only once it was admitted and has a
// secret reference on the record itself; children are not kept this way.
std::optional<CloudRelayQueueAdapter::Record>
CloudRelayQueueAdapter::retained_link_history(const Record &record, const QList<Record> &)
{
    QJsonObject payload = payload_of(record);
    if (!relay_send(record) || !flag(payload, "cloud_parent_draft")
        || !flag(payload, "cloud_admitted") || record.secret_ref.isEmpty())
        return std::nullopt;
    payload.insert(QStringLiteral("history_only"), true);
    // Works on a copy and changes the payload alone, so state, ids and secret reference are those
    // of the given record.
    Record kept = record;
    kept.payload_json = QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact));
    return kept;
}

// Decides what remains of a record when the user clears the activity. A record the protocol still
// needs is kept whole and merely marked as cleared; this test comes first, so such a record is not
// reduced to history. Otherwise a link history may remain, and nullopt means that nothing has to
// be kept.
std::optional<CloudRelayQueueAdapter::Record>
CloudRelayQueueAdapter::retained_cleared_activity(const Record &record,
                                                  const QList<Record> &records)
{
    if (requires_protocol_state(record, records)) {
        Record kept = record;
        kept.activity_cleared = true;
        return kept;
    }
    return retained_link_history(record, records);
}

// Works for a parent as well as for any of its children: both lead to the same parent, and the
// answer holds for the whole group. Receives are always refused.
bool CloudRelayQueueAdapter::can_clear_failed_sender_activity(const Record &record,
                                                              const QList<Record> &records)
{
    if (!relay_send(record))
        return false;
    const QJsonObject payload = payload_of(record);
    // A parent is identified by its own transfer id, a child by the parent id in its payload. A
    // record with neither gives an empty id.
    const QString parent_id =
        flag(payload, "cloud_parent_draft")
            ? record.transfer_id
            : payload.value(QStringLiteral("cloud_parent_transfer_id")).toString();
    const Record *parent = nullptr;
    for (const Record &candidate : records) {
        // The parent flag keeps a child with the same transfer id from being taken for the parent,
        // and the workspace check keeps groups of different workspaces apart.
        if (candidate.transfer_id == parent_id && candidate.direction == record.direction
            && candidate.workspace_id == record.workspace_id
            && flag(payload_of(candidate), "cloud_parent_draft")) {
            parent = &candidate;
            break;
        }
    }
    // The parent itself must have failed; a failed child under a running parent is not enough. For
    // a sending relay parent the second test comes down to a pending revoke, which still needs the
    // record.
    if (!parent || parent->state != QueueState::failed || requires_protocol_state(*parent, records))
        return false;
    // One active child blocks the whole group: with a failed parent, one failed child and one
    // paused child the answer is false, since paused counts as active.
    for (const Record &candidate : records) {
        if (candidate.direction == parent->direction
            && candidate.workspace_id == parent->workspace_id
            && payload_of(candidate).value(QStringLiteral("cloud_parent_transfer_id")).toString()
                   == parent_id
            && active(candidate.state))
            return false;
    }
    return true;
}

} // namespace vorlen::desktop_agent
