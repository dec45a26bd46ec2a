/*
 * Turns relay snapshot JSON, as written by relay_transfer_snapshot_to_json, back into structs. The
 * top level is decoded first and the nested diagnostics last, because diagnostics_of uses the
 * finished top-level values as its fallbacks. A snapshot without a transfer id is rejected, and
 * the array reader skips it. Other missing or unreadable fields do not reject a snapshot; they
 * take a fallback. No state is kept between calls.
 */
#include "desktop_client/relay/relay_transfer_snapshot_decoder.h"

#include "desktop_client/transfers/agent_record_json_readers.h"

namespace vorlen::desktop::relay {

namespace json = agent_json;

namespace {

QString key(const char *name)
{
    return QString::fromLatin1(name);
}

// Reads the counters and expiry times that the writer emits as decimal strings. The fallback is a
// parameter so that diagnostics can inherit the top-level number where the top level itself falls
// back to 0.
std::int64_t i64(const QJsonObject &object, const char *name, std::int64_t fallback)
{
    return json::i64_relay_truncated(object.value(key(name)), fallback);
}

// Whatever is not "receive" after trimming counts as send, including empty text: " Receive " gives
// receive, "recv" gives send.
RelayTransferDirection direction_of(const QString &text)
{
    return text.trimmed().compare(QLatin1String("receive"), Qt::CaseInsensitive) == 0
               ? RelayTransferDirection::receive
               : RelayTransferDirection::send;
}

// A missing diagnostics key mirrors the top level of the same snapshot.
RelayDiagnosticsSnapshot diagnostics_of(const QJsonObject &object,
                                        const RelayTransferSnapshot &top)
{
    // Enum fallbacks are turned into their text form first, so present and missing keys go through
    // the same parser. This relies on each name parsing back to its own value: top.state paused
    // becomes "paused" and then paused again.
    RelayDiagnosticsSnapshot d;
    d.direction = direction_of(json::text_or(
        object, key("direction"),
        top.direction == RelayTransferDirection::receive ? QStringLiteral("receive")
                                                         : QStringLiteral("send")));
    d.transfer_id = json::text_or(object, key("transfer_id"), top.transfer_id).trimmed();
    d.state = relay_transfer_state_from_string(
        json::text_or(object, key("state"), relay_transfer_state_to_string(top.state)));
    d.bytes_sent = i64(object, "bytes_sent", top.bytes_sent);
    d.bytes_total = i64(object, "bytes_total", top.bytes_total);
    d.retry_count = json::int32(object, key("retry_count"), top.retry_count);
    d.last_error_category = relay_error_category_from_server_code(
        json::text_or(object, key("last_error_category"),
                      relay_error_category_to_string(top.last_error_category)));
    d.safe_error_message = json::text_or(object, key("safe_error_message"), top.safe_error_message);
    d.local_file_display_name = json::text(object, key("local_file_display_name"));
    d.resume_eligible = json::flag(object, key("resume_eligible"), top.resume_eligible);
    d.file_validation_status = RelayFileValidationStatus::valid;
    d.share_expires_at = i64(object, "share_expires_at", top.share_expires_at);
    // FullyEncoded keeps percent escapes in the fallback text, so parsing it again does not change
    // the URL.
    d.transfer_url = QUrl(json::text_or(object, key("transfer_url"),
                                        top.transfer_url.toString(QUrl::FullyEncoded)),
                          QUrl::TolerantMode);
    d.relay_vertical = json::text_or(object, key("relay_vertical"), top.relay_vertical);
    d.local_path = json::text_or(object, key("local_path"), top.local_path);
    d.client_encrypted = json::flag(object, key("client_encrypted"), top.client_encrypted);
    d.plan_entitlement = json::text_or(object, key("plan_entitlement"), top.plan_entitlement);
    d.server_transfer_id =
        json::text_or(object, key("server_transfer_id"), top.server_transfer_id);
    return d;
}

} // namespace

std::optional<RelayTransferSnapshot> relay_transfer_snapshot_from_json(const QJsonObject &object)
{
    RelayTransferSnapshot s;
    s.queue_id = json::text(object, key("queue_id"));
    s.transport_mode = json::text_or(object, key("transport_mode"), QStringLiteral("live"));
    s.workspace_id = json::text(object, key("workspace_id"));
    s.finalizing = json::flag(object, key("finalizing"), false);
    s.background_upload = json::flag(object, key("background_upload"), false);
    bool uploaded_ok = false;
    // Parsing fails on empty, non-numeric or overflowing text, and the field is then 0: "12x"
    // gives 0, not 12. A negative number parses and is kept.
    s.uploaded_bytes = json::text(object, key("uploaded_bytes")).toLongLong(&uploaded_ok, 10);
    if (!uploaded_ok)
        s.uploaded_bytes = 0;
    s.cloud_safe_to_close = json::flag(object, key("cloud_safe_to_close"), false);
    s.cloud_accounting_pending = json::flag(object, key("cloud_accounting_pending"), false);
    s.cloud_upload_needs_attention = json::flag(object, key("cloud_upload_needs_attention"), false);
    // A missing or non-object value becomes an empty object, which has no known phase and so
    // yields a default activity.
    s.activity = relay_transfer_activity_from_json(object.value(key("activity")).toObject());
    // The fallback of -1 keeps an absent speed or estimate distinct from a real 0.
    s.speed_bytes_per_second = json::real(object, key("speed_bytes_per_second"), -1);
    s.eta_seconds = json::real(object, key("eta_seconds"), -1);
    s.direction = direction_of(json::text(object, key("direction")));
    s.transfer_id = json::trimmed(object, key("transfer_id"));
    // The id is tested after trimming, so one made of spaces also rejects the snapshot.
    if (s.transfer_id.isEmpty())
        return std::nullopt;
    s.state = relay_transfer_state_from_string(json::text(object, key("state")));
    s.bytes_sent = i64(object, "bytes_sent", 0);
    s.bytes_total = i64(object, "bytes_total", 0);
    s.retry_count = json::int32(object, key("retry_count"), 0);
    s.resume_eligible = json::flag(object, key("resume_eligible"), false);
    s.last_error_category =
        relay_error_category_from_server_code(json::text(object, key("last_error_category")));
    s.safe_error_message = json::text(object, key("safe_error_message"));
    s.share_url = QUrl(json::text(object, key("share_url")), QUrl::TolerantMode);
    s.share_expires_at = i64(object, "share_expires_at", 0);
    s.transfer_url = QUrl(json::text(object, key("transfer_url")), QUrl::TolerantMode);
    s.relay_vertical = json::text(object, key("relay_vertical"));
    s.local_path = json::text(object, key("local_path"));
    s.client_encrypted = json::flag(object, key("client_encrypted"), false);
    s.plan_entitlement = json::text(object, key("plan_entitlement"));
    s.server_transfer_id = json::text(object, key("server_transfer_id"));
    s.bundle_child_details = object.value(key("bundle_child_details")).toArray();
    s.cloud_job_can_cancel = json::flag(object, key("cloud_job_can_cancel"), false);
    // Must stay after the assignments to s above: a field set later would reach the diagnostics
    // fallback with its default value.
    s.diagnostics = diagnostics_of(object.value(key("diagnostics")).toObject(), s);
    return s;
}

std::vector<RelayTransferSnapshot> relay_transfer_snapshots_from_json(const QJsonArray &array)
{
    std::vector<RelayTransferSnapshot> snapshots;
    snapshots.reserve(static_cast<std::size_t>(array.size()));
    // An element that is not an object decodes as an empty one and is skipped for lack of an id.
    // The result can therefore be shorter than the array, and positions in the two need not match.
    for (const QJsonValue &element : array) {
        if (auto snapshot = relay_transfer_snapshot_from_json(element.toObject()))
            snapshots.push_back(std::move(*snapshot));
    }
    return snapshots;
}

bool relay_transfer_activity_delayed(const RelayTransferActivity &activity)
{
    // The limit is inclusive: 9999 ms is not delayed, 10000 ms is. An unrecognised phase was
    // already emptied by relay_transfer_activity_from_json, so it does not count as delayed.
    return !activity.phase.isEmpty() && activity.progress_idle_ms >= 10000;
}

QJsonArray relay_file_snapshots_to_json(const QList<RelayFileSnapshot> &files)
{
    // Writes each file without filtering, whereas relay_file_snapshots_from_json drops entries
    // that have no path, name or source id.
    QJsonArray array;
    for (const RelayFileSnapshot &file : files)
        array.append(relay_file_snapshot_to_json(file));
    return array;
}

} // namespace vorlen::desktop::relay
