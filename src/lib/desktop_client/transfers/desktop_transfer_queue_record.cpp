/*
 * Defines how a queue row is written as text, identified, compared and shown to the window. The
 * ids and keys build on each other: a direction and resume id give the resume key, which feeds
 * both the canonical queue id and the logical key that de-duplication groups by. Details
 * particular to a product live in the row's JSON payload, which is parsed anew on each read
 * instead of being cached. The safe JSON writer at the end joins both sources, copying chosen
 * fields and a few payload values. Blank or unknown input mostly falls back to a default or an
 * empty result, and callers read an empty key as "no key".
 */
#include "desktop_client/transfers/desktop_transfer_queue_record.h"

#include "desktop_client/vault/vault_json_readers.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QUuid>

#include <algorithm>
#include <atomic>

namespace vorlen::desktop {

namespace {

// Relaxed ordering is enough because the number is a plain tally and guards no other data.
std::atomic<std::uint64_t> payload_parses{0};

bool is_relay(const DesktopTransferQueueRecord &record)
{
    return record.product == DesktopTransferQueueProduct::relay;
}

// Everything except receive maps to send, upload and download included, so the result only means
// something for relay rows.
relay::RelayTransferDirection relay_direction_of(const DesktopTransferQueueRecord &record)
{
    return record.direction == DesktopTransferQueueDirection::receive
        ? relay::RelayTransferDirection::receive
        : relay::RelayTransferDirection::send;
}

} // namespace

QString desktop_transfer_queue_product_to_string(DesktopTransferQueueProduct product)
{
    return product == DesktopTransferQueueProduct::relay ? QStringLiteral("relay")
                                                         : QStringLiteral("vault");
}

DesktopTransferQueueProduct desktop_transfer_queue_product_from_string(const QString &text)
{
    return text.trimmed().compare(QLatin1String("relay"), Qt::CaseInsensitive) == 0
        ? DesktopTransferQueueProduct::relay
        : DesktopTransferQueueProduct::vault;
}

QString desktop_transfer_queue_direction_to_string(DesktopTransferQueueDirection direction)
{
    switch (direction) {
    case DesktopTransferQueueDirection::send:
        return QStringLiteral("send");
    case DesktopTransferQueueDirection::receive:
        return QStringLiteral("receive");
    case DesktopTransferQueueDirection::download:
        return QStringLiteral("download");
    case DesktopTransferQueueDirection::upload:
        // Upload leaves the switch to share the final return with values outside the enumeration.
        break;
    }
    return QStringLiteral("upload");
}

// Reading ignores case and outer blanks, so " Receive " is receive; blank or unknown text becomes
// upload.
DesktopTransferQueueDirection desktop_transfer_queue_direction_from_string(const QString &text)
{
    const QString normalized = text.trimmed().toLower();
    if (normalized == QLatin1String("send"))
        return DesktopTransferQueueDirection::send;
    if (normalized == QLatin1String("receive"))
        return DesktopTransferQueueDirection::receive;
    if (normalized == QLatin1String("download"))
        return DesktopTransferQueueDirection::download;
    return DesktopTransferQueueDirection::upload;
}

QString desktop_transfer_queue_state_to_string(DesktopTransferQueueState state)
{
    switch (state) {
    case DesktopTransferQueueState::running:
        return QStringLiteral("running");
    case DesktopTransferQueueState::paused:
        return QStringLiteral("paused");
    case DesktopTransferQueueState::retrying:
        return QStringLiteral("retrying");
    case DesktopTransferQueueState::completed:
        return QStringLiteral("completed");
    case DesktopTransferQueueState::failed:
        return QStringLiteral("failed");
    case DesktopTransferQueueState::cancelled:
        return QStringLiteral("cancelled");
    case DesktopTransferQueueState::queued:
        break;
    }
    return QStringLiteral("queued");
}

DesktopTransferQueueState desktop_transfer_queue_state_from_string(const QString &text)
{
    const QString normalized = text.trimmed().toLower();
    // Each state is matched against the text its writer gives, so the two directions cannot drift
    // apart. A new state must join this list, or its text reads back as queued.
    for (auto state : { DesktopTransferQueueState::running, DesktopTransferQueueState::paused,
             DesktopTransferQueueState::retrying, DesktopTransferQueueState::completed,
             DesktopTransferQueueState::failed, DesktopTransferQueueState::cancelled }) {
        if (normalized == desktop_transfer_queue_state_to_string(state))
            return state;
    }
    return DesktopTransferQueueState::queued;
}

// Paused and retrying rows are not terminal: they still take part in grouping by destination.
bool desktop_transfer_queue_state_is_terminal(DesktopTransferQueueState state)
{
    return state == DesktopTransferQueueState::completed
        || state == DesktopTransferQueueState::failed
        || state == DesktopTransferQueueState::cancelled;
}

// Each call with non-blank text parses it again, so code that needs several values should keep the
// returned object.
QJsonObject desktop_transfer_queue_payload_object(const QString &payload_json)
{
    const QString trimmed = payload_json.trimmed();
    if (trimmed.isEmpty())
        return {};
    payload_parses.fetch_add(1, std::memory_order_relaxed);
    const QJsonDocument document = QJsonDocument::fromJson(trimmed.toUtf8());
    return document.isObject() ? document.object() : QJsonObject();
}

std::uint64_t desktop_transfer_queue_payload_parse_count()
{
    return payload_parses.load(std::memory_order_relaxed);
}

QString desktop_relay_transfer_queue_resume_key(
    relay::RelayTransferDirection direction, const QString &id)
{
    const QString trimmed = id.trimmed();
    if (trimmed.isEmpty())
        return {};
    // The direction is part of the key, so a send and a receive with the same id stay apart.
    return relay::relay_transfer_direction_to_string(direction) + QLatin1Char(':') + trimmed;
}

QString desktop_relay_transfer_queue_id_for_resume(
    relay::RelayTransferDirection direction, const QString &id)
{
    const QString key = desktop_relay_transfer_queue_resume_key(direction, id);
    return key.isEmpty() ? QString() : QStringLiteral("relay:%1").arg(key);
}

// The text must already be in the form Qt prints, lower case and without braces; an upper-case
// UUID parses but fails the comparison. "relay:send:abc" leaves "send:abc", which is no UUID, so
// ids built from a resume id are not admitted ones.
bool desktop_relay_transfer_queue_id_is_admitted(const QString &queue_id)
{
    static const QString prefix = QStringLiteral("relay:");
    if (!queue_id.startsWith(prefix))
        return false;
    const QString rest = queue_id.mid(prefix.size());
    const QUuid uuid = QUuid::fromString(rest);
    return !uuid.isNull() && uuid.toString(QUuid::WithoutBraces) == rest;
}

// A result equal to the row's own id means there is nothing to move. A receive stored as "row-7"
// with resume id "abc" gives "relay:receive:abc"; with a blank resume id it stays "row-7".
QString desktop_relay_transfer_queue_canonical_id(const DesktopTransferQueueRecord &record)
{
    if (!is_relay(record) || desktop_relay_transfer_queue_id_is_admitted(record.queue_id))
        return record.queue_id;
    const QString resumable = desktop_relay_transfer_queue_id_for_resume(relay_direction_of(record), record.resume_id);
    return resumable.isEmpty() ? record.queue_id : resumable;
}

QString desktop_relay_transfer_queue_receive_output_key(const DesktopTransferQueueRecord &record)
{
    if (!is_relay(record) || record.direction != DesktopTransferQueueDirection::receive)
        return {};
    const QString output_path = desktop_transfer_queue_payload_object(record.payload_json)
                                    .value(QStringLiteral("output_path"))
                                    .toString()
                                    .trimmed();
    if (output_path.isEmpty())
        return {};
    // Lexical only: the destination may not exist yet and links must not change the key.
    return QStringLiteral("receive-output:%1").arg(QDir::cleanPath(output_path));
}

// The resume id decides when there is one, and the payload is then not parsed at all. A receive
// without it falls back to its destination, while a send without it has no key. The differing
// prefixes keep both kinds of key from colliding in one map.
QString desktop_relay_transfer_queue_logical_key(const DesktopTransferQueueRecord &record)
{
    if (!is_relay(record))
        return {};
    const QString resume_key
        = desktop_relay_transfer_queue_resume_key(relay_direction_of(record), record.resume_id);
    if (!resume_key.isEmpty())
        return QStringLiteral("resume:%1").arg(resume_key);
    return desktop_relay_transfer_queue_receive_output_key(record);
}

// The fields are listed by hand, unlike in the defaulted operator==, so a new field of the record
// has to be added here or its changes go unnoticed.
bool desktop_transfer_queue_record_semantically_equal(
    const DesktopTransferQueueRecord &a, const DesktopTransferQueueRecord &b)
{
    return a.queue_id == b.queue_id && a.product == b.product && a.direction == b.direction
        && a.state == b.state && a.workspace_id == b.workspace_id && a.transfer_id == b.transfer_id
        && a.resume_id == b.resume_id && a.display_name == b.display_name
        && a.batch_id == b.batch_id && a.secret_ref == b.secret_ref
        && a.payload_json == b.payload_json && a.user_paused == b.user_paused
        && a.retry_count == b.retry_count && a.next_attempt_at == b.next_attempt_at
        && a.safe_error_message == b.safe_error_message && a.created_at == b.created_at
        && a.completed_at == b.completed_at && a.activity_cleared == b.activity_cleared;
}

// Compares what identifies an admission and leaves out what may change while the row lives, such
// as state, resume id, payload and times. Merging duplicates relies on it to decide whether a
// cleared flag carries over.
bool desktop_transfer_queue_records_same_admission(
    const DesktopTransferQueueRecord &a, const DesktopTransferQueueRecord &b)
{
    return a.queue_id == b.queue_id && a.product == b.product && a.direction == b.direction
        && a.workspace_id == b.workspace_id && a.transfer_id == b.transfer_id
        && a.batch_id == b.batch_id && a.secret_ref == b.secret_ref;
}

bool desktop_transfer_queue_is_vault_folder_admission_failure(
    const DesktopTransferQueueRecord &record)
{
    if (record.product != DesktopTransferQueueProduct::vault)
        return false;
    // The id prefix settles the question without parsing; only rows with another id need their
    // payload's "kind" read.
    if (record.queue_id.trimmed().startsWith(QLatin1String("vault:admission:")))
        return true;
    const QString payload = record.payload_json.trimmed();
    if (payload.isEmpty())
        return false;
    QJsonParseError parse_error;
    const QJsonDocument document = QJsonDocument::fromJson(payload.toUtf8(), &parse_error);
    return parse_error.error == QJsonParseError::NoError && document.isObject()
        && document.object().value(QStringLiteral("kind")).toString()
        == QLatin1String("vault_folder_admission_failure");
}

// Running rows do not count, as they are already under way. A retrying row counts even when its
// next attempt lies in the future, because the scheduled time is not looked at.
bool desktop_vault_transfer_queue_has_pending_work(
    const std::vector<DesktopTransferQueueRecord> &records)
{
    for (const DesktopTransferQueueRecord &record : records) {
        if (record.product == DesktopTransferQueueProduct::vault && !record.user_paused
            && (record.state == DesktopTransferQueueState::queued
                || record.state == DesktopTransferQueueState::retrying))
            return true;
    }
    return false;
}

// The size is kept as decimal text, since a JSON number read as a double loses exactness above
// 2^53. A blank payload with 1500 bytes becomes {"finished_bytes":"1500"}.
QString desktop_transfer_queue_payload_with_finished_bytes(const QString &payload_json, qint64 bytes)
{
    if (bytes < 1)
        return payload_json;
    QJsonObject payload = desktop_transfer_queue_payload_object(payload_json);
    const QString text = QString::number(bytes);
    // An equal size returns the original text untouched, so repeating the call does not alter the
    // row. A size stored as a JSON number reads as empty text here and is rewritten as a string.
    if (payload.value(QStringLiteral("finished_bytes")).toString() == text)
        return payload_json;
    payload.insert(QStringLiteral("finished_bytes"), text);
    return QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact));
}

qint64 desktop_transfer_queue_finished_bytes(const QJsonObject &payload)
{
    // A negative stored size reads as 0, the same as no size.
    return std::max<qint64>(0, vault::json_int64_or(payload, QStringLiteral("finished_bytes"), 0));
}

// Fields are published by name, one at a time, so a new field of the record stays private until it
// is added here. Anything inserted reaches the window, which is why the secret reference and the
// raw payload are absent.
QJsonObject desktop_transfer_queue_record_to_safe_json(const DesktopTransferQueueRecord &record)
{
    QJsonObject object;
    object.insert(QStringLiteral("queue_id"), record.queue_id);
    object.insert(
        QStringLiteral("product"), desktop_transfer_queue_product_to_string(record.product));
    object.insert(
        QStringLiteral("direction"), desktop_transfer_queue_direction_to_string(record.direction));
    object.insert(QStringLiteral("state"), desktop_transfer_queue_state_to_string(record.state));
    object.insert(QStringLiteral("workspace_id"), record.workspace_id);
    object.insert(QStringLiteral("transfer_id"), record.transfer_id);
    object.insert(QStringLiteral("resume_id"), record.resume_id);
    object.insert(QStringLiteral("display_name"), record.display_name);
    object.insert(QStringLiteral("batch_id"), record.batch_id);
    object.insert(QStringLiteral("user_paused"), record.user_paused);
    object.insert(QStringLiteral("retry_count"), record.retry_count);
    object.insert(QStringLiteral("next_attempt_at"), QString::number(record.next_attempt_at));
    object.insert(QStringLiteral("safe_error_message"), record.safe_error_message);
    object.insert(QStringLiteral("created_at"), QString::number(record.created_at));
    object.insert(QStringLiteral("updated_at"), QString::number(record.updated_at));
    object.insert(QStringLiteral("completed_at"), QString::number(record.completed_at));
    object.insert(QStringLiteral("activity_cleared"), record.activity_cleared);

    // Parsed once and shared by all payload reads below.
    const QJsonObject payload = desktop_transfer_queue_payload_object(record.payload_json);
    // The key is written only for a size above 0, so its absence means that no size was kept.
    if (const qint64 finished = desktop_transfer_queue_finished_bytes(payload); finished > 0)
        object.insert(QStringLiteral("finished_bytes"), QString::number(finished));
    // Vault rows leave here and carry none of the transport keys below. A directory download also
    // publishes its planned size, under a different name than in the payload.
    if (!is_relay(record)) {
        if (payload.value(QStringLiteral("kind")).toString()
            == QLatin1String("vault_directory_download")) {
            object.insert(QStringLiteral("batch_planned_bytes"),
                QString::number(vault::json_int64_or(payload, QStringLiteral("planned_bytes"), 0)));
        }
        return object;
    }

    // Either flag marks the row as an aggregate, and that outranks the stored mode: a parent draft
    // whose payload says "live" is still published as "cloud_backed".
    const bool cloud_aggregate = payload.value(QStringLiteral("cloud_parent_draft")).toBool(false)
        || payload.value(QStringLiteral("cloud_recipient_parent")).toBool(false);
    const QJsonValue transport_mode = payload.value(QStringLiteral("transport_mode"));
    // A missing mode, or one that is not a string, is published as "live"; any string goes out as
    // it stands.
    QString published_mode = QStringLiteral("live");
    if (cloud_aggregate)
        published_mode = QStringLiteral("cloud_backed");
    else if (transport_mode.isString())
        published_mode = transport_mode.toString();
    object.insert(QStringLiteral("transport_mode"), published_mode);
    object.insert(QStringLiteral("cloud_aggregate"), cloud_aggregate);
    const QString parent_key = QStringLiteral("cloud_parent_transfer_id");
    // Copied with its JSON type, and left out when the payload lacks it, so a reader can tell
    // absent from empty.
    if (payload.contains(parent_key))
        object.insert(parent_key, payload.value(parent_key));
    // Written for each relay row, as false when the payload has no boolean there.
    object.insert(QStringLiteral("history_only"),
        payload.value(QStringLiteral("history_only")).toBool(false));
    return object;
}

// Keeps the order of the rows, and no rows give an empty array.
QJsonArray desktop_transfer_queue_records_to_safe_json(
    const std::vector<DesktopTransferQueueRecord> &records)
{
    QJsonArray array;
    for (const DesktopTransferQueueRecord &record : records)
        array.append(desktop_transfer_queue_record_to_safe_json(record));
    return array;
}

} // namespace vorlen::desktop
