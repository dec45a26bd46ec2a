/*
 * Converts the relay enums and records to text and JSON, and several of them back. State and error
 * names come from tables indexed by the enum's numeric value, so table order is part of the
 * contract. Server codes take a separate path through a hash that folds many codes into one
 * category, from which the retry hint and the user message are looked up. The snapshot writer
 * nests the activity and diagnostics writers, and its output is what
 * relay_transfer_snapshot_from_json reads. Readers here replace bad input with defaults instead of
 * reporting an error.
 */
#include "desktop_client/relay/relay_types.h"

#include "desktop_client/relay/relay_path_utilities.h"
#include "desktop_client/vault/vault_json_readers.h"

#include <QHash>
#include <QUrlQuery>

#include <array>

namespace vorlen::relay {

// There is no default label, so a compiler can warn when a new kind is left out. A value outside
// the cases falls through to a null string.
QString relay_client_kind_name(RelayClientKind kind)
{
    switch (kind) {
    case RelayClientKind::browser:
        return QStringLiteral("browser");
    case RelayClientKind::desktop:
        return QStringLiteral("desktop");
    case RelayClientKind::mobile:
        return QStringLiteral("mobile");
    }
    return {};
}

} // namespace vorlen::relay

namespace vorlen::desktop::relay {

namespace {

// The position is the numeric value of RelayTransferState, and it is used in both directions:
// index 5 writes "paused", and reading "paused" casts 5 back to the enum. Inserting or reordering
// a name without the same change in the enum shifts the states after it. Names must be lowercase,
// since parsing lowercases its input before comparing.
constexpr std::array<const char *, 10> kStateNames = {
    "queued",
    "preparing",
    "waiting_for_receiver",
    "connecting",
    "transferring",
    "paused",
    "reconnecting",
    "completed",
    "failed",
    "cancelled",
};

struct CategoryInfo
{
    const char *name;
    // Returned by relay_error_category_is_transient; true marks failures that may pass without the
    // user changing anything, such as network_error.
    bool transient;
    const char *safe_message;
};

// Rows must follow the numeric order of RelayErrorCategory, because category_info indexes by value
// and does not compare names. Each name except "unknown" is also a key in server_code_table, and
// "unknown" is reached through that lookup's fallback, so a written category reads back as itself.
// A new category needs a row here and a key there, or its name will parse as unknown.
constexpr std::array<CategoryInfo, 19> kCategories = { {
    { "none", false, "" },
    { "unsupported", false, "This Zazuv operation is not supported by this app version." },
    { "auth_expired", false, "Sign in again to continue this transfer." },
    { "file_too_large", false, "This file is larger than the current Zazuv limit." },
    { "quota_exceeded", false, "Zazuv quota has been exceeded." },
    { "pass_required", false, "A Dero Zaru is required for this transfer." },
    { "subscription_required", false, "A subscription is required for this transfer." },
    { "server_error", true, "Zazuv service returned an error." },
    { "network_error", true, "The network connection was interrupted." },
    { "resume_peer_pending", true, "Waiting for the other side to reconnect." },
    { "local_file_in_use", false, "The selected local file is in use or being modified." },
    { "local_file_missing", false, "The selected local file is no longer available." },
    { "local_file_changed", false,
        "The selected local file changed and cannot be resumed safely." },
    { "entitlement_unavailable", false, "Zazuv entitlement information is unavailable." },
    { "retry_exhausted", false, "Automated retry attempts were exhausted." },
    { "invalid_transition", false, "The transfer entered an invalid state." },
    { "unknown", true, "Zazuv transfer failed." },
    { "cloudflare_challenge", true,
        "Cloudflare blocked the app request before VorlenFile could process it. Try again. If "
        "this continues, contact VorlenFile Support." },
    { "rate_limited", true, "Request was rate limited. Wait a moment and try again." },
} };

// Gives null for a value outside the table, so each caller must choose its own fallback. With 19
// rows, 0 to 18 are accepted, while -1 and 19 give null.
const CategoryInfo *category_info(RelayErrorCategory category)
{
    const auto index = static_cast<std::int32_t>(category);
    if (index < 0 || index >= static_cast<std::int32_t>(kCategories.size()))
        return nullptr;
    return &kCategories[static_cast<std::size_t>(index)];
}

// Maps server codes, and the category names themselves, to categories. Several codes may share a
// category: "timeout" and "network_error" both give network_error. Keys must be lowercase and
// without outer spaces, because the lookup normalises its input that way and a key in another form
// would not be found. The null QString key equals an empty string, so a missing or blank code
// means no error, not an unknown one.
const QHash<QString, RelayErrorCategory> &server_code_table()
{
    using C = RelayErrorCategory;
    // Built on the first call and constant afterwards, so later lookups share it without locking.
    static const QHash<QString, RelayErrorCategory> table = {
        { QString(), C::none },
        { QStringLiteral("none"), C::none },
        { QStringLiteral("unsupported"), C::unsupported },
        { QStringLiteral("unauthorized"), C::auth_expired },
        { QStringLiteral("auth_expired"), C::auth_expired },
        { QStringLiteral("email_verification_required"), C::auth_expired },
        { QStringLiteral("anonymous_verification_required"), C::auth_expired },
        { QStringLiteral("file_too_large"), C::file_too_large },
        { QStringLiteral("max_file_size_exceeded"), C::file_too_large },
        { QStringLiteral("quota_exceeded"), C::quota_exceeded },
        { QStringLiteral("usage_limit_exceeded"), C::quota_exceeded },
        { QStringLiteral("free_relay_link_limit_exceeded"), C::quota_exceeded },
        { QStringLiteral("free_relay_bytes_limit_exceeded"), C::quota_exceeded },
        { QStringLiteral("anonymous_identity_limit_exceeded"), C::quota_exceeded },
        { QStringLiteral("anonymous_relay_link_limit_exceeded"), C::quota_exceeded },
        { QStringLiteral("anonymous_relay_bytes_limit_exceeded"), C::quota_exceeded },
        { QStringLiteral("pass_required"), C::pass_required },
        { QStringLiteral("dero_zaru_required"), C::pass_required },
        { QStringLiteral("dero_zaru_unavailable"), C::pass_required },
        { QStringLiteral("subscription_required"), C::subscription_required },
        { QStringLiteral("upgrade_required"), C::subscription_required },
        { QStringLiteral("server_error"), C::server_error },
        { QStringLiteral("service_unavailable"), C::server_error },
        { QStringLiteral("network_error"), C::network_error },
        { QStringLiteral("timeout"), C::network_error },
        { QStringLiteral("resume_peer_pending"), C::resume_peer_pending },
        { QStringLiteral("local_file_in_use"), C::local_file_in_use },
        { QStringLiteral("local_file_missing"), C::local_file_missing },
        { QStringLiteral("local_file_changed"), C::local_file_changed },
        { QStringLiteral("relay_session_file_size_mismatch"), C::local_file_changed },
        { QStringLiteral("entitlement_unavailable"), C::entitlement_unavailable },
        { QStringLiteral("retry_exhausted"), C::retry_exhausted },
        { QStringLiteral("invalid_transition"), C::invalid_transition },
        { QStringLiteral("invalid_team"), C::invalid_transition },
        { QStringLiteral("team_access_denied"), C::invalid_transition },
        { QStringLiteral("relay_transfer_not_found"), C::invalid_transition },
        { QStringLiteral("relay_transfer_forbidden"), C::invalid_transition },
        { QStringLiteral("relay_resume_state_expired"), C::invalid_transition },
        { QStringLiteral("relay_transfer_not_resumable"), C::invalid_transition },
        { QStringLiteral("cloudflare_challenge"), C::cloudflare_challenge },
        { QStringLiteral("rate_limited"), C::rate_limited },
        { QStringLiteral("too_many_requests"), C::rate_limited },
    };
    return table;
}

// Writes 64-bit values as JSON strings. A reader that holds JSON numbers as doubles cannot
// represent each integer above 2^53: 9007199254740993 would turn into 9007199254740992.
QString decimal(qint64 value)
{
    return QString::number(value);
}

// Upper bound for durations read from JSON. It does not fit in 32 bits, so values compared with it
// must stay qint64.
constexpr qint64 kActivityMaxMs = 31536000000LL; // 365 days

// The match is exact, with no trimming or case folding, unlike the parsing of states and
// directions: "Uploading" is not known. A phase missing from this list loses its whole activity in
// relay_transfer_activity_from_json, so a new phase must be added here as well.
bool is_known_activity_phase(const QString &phase)
{
    static const QStringList phases = {
        QStringLiteral("queued"),
        QStringLiteral("preparing"),
        QStringLiteral("authorizing"),
        QStringLiteral("uploading"),
        QStringLiteral("verifying"),
        QStringLiteral("recording_progress"),
        QStringLiteral("downloading"),
        QStringLiteral("saving"),
        QStringLiteral("waiting_for_data"),
        QStringLiteral("waiting_for_transfer_memory"),
        QStringLiteral("finalizing_upload"),
        QStringLiteral("confirming_download"),
        QStringLiteral("renewing_upload_access"),
        QStringLiteral("renewing_download_access"),
        QStringLiteral("retry_wait"),
    };
    return phases.contains(phase);
}

} // namespace

QString relay_transfer_direction_to_string(RelayTransferDirection direction)
{
    return direction == RelayTransferDirection::receive ? QStringLiteral("receive")
                                                        : QStringLiteral("send");
}

// Does not report bad input: empty or unrecognised text gives send.
RelayTransferDirection relay_transfer_direction_from_string(const QString &text)
{
    return text.trimmed().compare(QLatin1String("receive"), Qt::CaseInsensitive) == 0
        ? RelayTransferDirection::receive
        : RelayTransferDirection::send;
}

// The range check guards the array against a value cast from outside the enum. The resulting
// "unknown" is not a state name, so parsing it back gives queued.
QString relay_transfer_state_to_string(RelayTransferState state)
{
    const auto index = static_cast<std::int32_t>(state);
    if (index < 0 || index >= static_cast<std::int32_t>(kStateNames.size()))
        return QStringLiteral("unknown");
    return QString::fromLatin1(kStateNames[static_cast<std::size_t>(index)]);
}

// Unrecognised text gives queued, the same result as a real "queued". A caller that must tell them
// apart has to ask relay_transfer_state_string_is_valid first.
RelayTransferState relay_transfer_state_from_string(const QString &text)
{
    const QString normalized = text.trimmed().toLower();
    // The matching index is itself the state: " Paused " is normalised to "paused", matches at 5
    // and is cast to paused.
    for (std::size_t i = 0; i < kStateNames.size(); ++i) {
        if (normalized == QLatin1String(kStateNames[i]))
            return static_cast<RelayTransferState>(i);
    }
    return RelayTransferState::queued;
}

// Uses the same trimming and lowercasing as relay_transfer_state_from_string, so the two agree on
// what counts as a state name. Change the normalisation in both together.
bool relay_transfer_state_string_is_valid(const QString &text)
{
    const QString normalized = text.trimmed().toLower();
    for (const char *name : kStateNames) {
        if (normalized == QLatin1String(name))
            return true;
    }
    return false;
}

// An out-of-range value gets the same text as the real unknown category, so the two cannot be told
// apart once written.
QString relay_error_category_to_string(RelayErrorCategory category)
{
    const CategoryInfo *info = category_info(category);
    return info ? QString::fromLatin1(info->name) : QStringLiteral("unknown");
}

// Trimmed, case-insensitive lookup: " TIMEOUT " gives network_error. A code that is not in the
// table gives unknown, whose row is marked transient, so a new server code counts as transient
// until it is given a key.
RelayErrorCategory relay_error_category_from_server_code(const QString &code)
{
    const auto &table = server_code_table();
    const auto found = table.constFind(code.trimmed().toLower());
    return found == table.constEnd() ? RelayErrorCategory::unknown : found.value();
}

// A value outside the table is not transient, whereas the unknown category inside it is.
bool relay_error_category_is_transient(RelayErrorCategory category)
{
    const CategoryInfo *info = category_info(category);
    return info && info->transient;
}

// The text depends on the category alone, so no server wording gets into it. A value outside the
// table gets the same sentence as unknown.
QString relay_safe_error_message(RelayErrorCategory category)
{
    const CategoryInfo *info = category_info(category);
    return QString::fromUtf8(info ? info->safe_message : "Zazuv transfer failed.");
}

// Paused and reconnecting are not terminal, since a transfer can still leave them. A new end state
// has to be added here by hand.
bool relay_is_terminal_state(RelayTransferState state)
{
    return state == RelayTransferState::completed || state == RelayTransferState::failed
        || state == RelayTransferState::cancelled;
}

// As there is no default label, a compiler can point out a status that was not handled; a value
// outside the enum becomes "unknown".
QString relay_file_validation_status_to_string(RelayFileValidationStatus status)
{
    switch (status) {
    case RelayFileValidationStatus::valid:
        return QStringLiteral("valid");
    case RelayFileValidationStatus::missing:
        return QStringLiteral("missing");
    case RelayFileValidationStatus::size_changed:
        return QStringLiteral("size_changed");
    case RelayFileValidationStatus::modified_time_changed:
        return QStringLiteral("modified_time_changed");
    }
    return QStringLiteral("unknown");
}

// Both the display name and local_path go through relay_display_name_for_path, so the object holds
// that function's result and not the stored text. Do not use it as the source for reopening a
// file. A newly added member that can hold a path needs the same treatment.
QJsonObject RelayDiagnosticsSnapshot::to_redacted_json() const
{
    QJsonObject object;
    object.insert(QStringLiteral("direction"), relay_transfer_direction_to_string(direction));
    object.insert(QStringLiteral("transfer_id"), transfer_id);
    object.insert(QStringLiteral("state"), relay_transfer_state_to_string(state));
    // Byte counts and the expiry are strings, while retry_count is a plain JSON number; readers
    // have to expect both forms.
    object.insert(QStringLiteral("bytes_sent"), decimal(bytes_sent));
    object.insert(QStringLiteral("bytes_total"), decimal(bytes_total));
    object.insert(QStringLiteral("retry_count"), retry_count);
    object.insert(
        QStringLiteral("last_error_category"), relay_error_category_to_string(last_error_category));
    object.insert(QStringLiteral("safe_error_message"), safe_error_message);
    object.insert(QStringLiteral("local_file_display_name"),
        relay_display_name_for_path(local_file_display_name));
    object.insert(QStringLiteral("resume_eligible"), resume_eligible);
    object.insert(QStringLiteral("file_validation_status"),
        relay_file_validation_status_to_string(file_validation_status));
    object.insert(QStringLiteral("share_expires_at"), decimal(share_expires_at));
    object.insert(QStringLiteral("transfer_url"), transfer_url.toString());
    object.insert(QStringLiteral("relay_vertical"), relay_vertical);
    object.insert(QStringLiteral("local_path"), relay_display_name_for_path(local_path));
    object.insert(QStringLiteral("client_encrypted"), client_encrypted);
    object.insert(QStringLiteral("plan_entitlement"), plan_entitlement);
    object.insert(QStringLiteral("server_transfer_id"), server_transfer_id);
    object.insert(QStringLiteral("peer_client_kind"), peer_client_kind);
    object.insert(QStringLiteral("peer_durable_restart_resume"), peer_durable_restart_resume);
    return object;
}

// Keeps the full local_path, unlike the diagnostics object. The size and time are decimal strings,
// which relay_file_snapshot_from_json reads back.
QJsonObject relay_file_snapshot_to_json(const RelayFileSnapshot &file)
{
    QJsonObject object;
    object.insert(QStringLiteral("local_path"), file.local_path);
    object.insert(QStringLiteral("display_name"), file.display_name);
    object.insert(QStringLiteral("size"), decimal(file.size));
    object.insert(QStringLiteral("last_modified_ms"), decimal(file.last_modified_ms));
    object.insert(QStringLiteral("source_identity_json"), file.source_identity_json);
    // Leaving the key out loses nothing, because reading a missing key also gives an empty
    // source_id.
    if (!file.source_id.isEmpty())
        object.insert(QStringLiteral("source_id"), file.source_id);
    return object;
}

// Does not fail: missing or wrongly typed text becomes empty, and the two numbers are given 0 as
// their fallback. Whether the entry is usable is decided by relay_file_snapshots_from_json.
RelayFileSnapshot relay_file_snapshot_from_json(const QJsonObject &object)
{
    RelayFileSnapshot file;
    file.local_path = object.value(QStringLiteral("local_path")).toString();
    file.display_name = object.value(QStringLiteral("display_name")).toString();
    file.size = vault::json_int64_or(object, QStringLiteral("size"), 0);
    file.last_modified_ms = vault::json_int64_or(object, QStringLiteral("last_modified_ms"), 0);
    file.source_identity_json = object.value(QStringLiteral("source_identity_json")).toString();
    file.source_id = object.value(QStringLiteral("source_id")).toString();
    return file;
}

QList<RelayFileSnapshot> relay_file_snapshots_from_json(const QJsonArray &array)
{
    QList<RelayFileSnapshot> files;
    for (const QJsonValue &value : array) {
        RelayFileSnapshot file = relay_file_snapshot_from_json(value.toObject());
        // One usable identifier is enough to keep an entry. Path and name count as blank when they
        // hold just spaces, but source_id is tested as it stands. An entry with nothing but a size
        // is dropped, as is an array element that is not an object.
        if (!file.local_path.trimmed().isEmpty() || !file.display_name.trimmed().isEmpty()
            || !file.source_id.isEmpty())
            files.append(std::move(file));
    }
    return files;
}

QJsonObject relay_transfer_activity_to_json(const RelayTransferActivity &activity)
{
    // An empty phase means there is no activity, so the other fields are left out. The reader
    // turns the empty object back into a default activity.
    if (activity.phase.isEmpty())
        return {};
    QJsonObject object;
    object.insert(QStringLiteral("phase"), activity.phase);
    // Durations are JSON numbers here, not decimal strings, because the reader calls toInteger,
    // which gives its default for a string. Values up to kActivityMaxMs are far below 2^53, so the
    // conversion to double is exact for them.
    object.insert(QStringLiteral("elapsed_ms"), static_cast<double>(activity.elapsed_ms));
    object.insert(
        QStringLiteral("progress_idle_ms"), static_cast<double>(activity.progress_idle_ms));
    object.insert(QStringLiteral("retry_after_ms"), static_cast<double>(activity.retry_after_ms));
    object.insert(QStringLiteral("reason"), activity.reason);
    object.insert(QStringLiteral("affected_files"), activity.affected_files);
    object.insert(QStringLiteral("active_files"), activity.active_files);
    return object;
}

RelayTransferActivity relay_transfer_activity_from_json(const QJsonObject &object)
{
    RelayTransferActivity activity;
    const QString phase = object.value(QStringLiteral("phase")).toString();
    // An unknown phase discards the entire activity, so timings are not shown under a phase this
    // code cannot name.
    if (!is_known_activity_phase(phase))
        return activity;
    // Limits a duration to 0 through kActivityMaxMs: -5 gives 0, 1500 stays 1500, and 40000000000
    // gives 31536000000. A missing, fractional or non-numeric value reads as 0.
    const auto duration = [&](const QString &key) {
        const qint64 value = object.value(key).toInteger(0);
        return value < 1 ? 0 : std::min(value, kActivityMaxMs);
    };
    activity.phase = phase;
    activity.elapsed_ms = duration(QStringLiteral("elapsed_ms"));
    activity.progress_idle_ms = duration(QStringLiteral("progress_idle_ms"));
    // Here -1 means that no retry time is given, so 0 must survive as a real value. A missing key
    // and any negative number both become -1, whereas the durations above fall back to 0.
    const qint64 retry_after = object.value(QStringLiteral("retry_after_ms")).toInteger(-1);
    activity.retry_after_ms = retry_after < 0 ? -1 : std::min(retry_after, kActivityMaxMs);
    activity.reason = object.value(QStringLiteral("reason")).toString();
    // File counts cannot be negative: -3 becomes 0, as does a value that is not a whole number.
    activity.affected_files = std::max(0, object.value(QStringLiteral("affected_files")).toInt(0));
    activity.active_files = std::max(0, object.value(QStringLiteral("active_files")).toInt(0));
    return activity;
}

// The key names are shared with relay_transfer_snapshot_from_json. A key renamed on one side
// raises no error there, because the reader takes its fallback; transfer_id is the exception, as
// without it the whole snapshot is rejected. 64-bit counts and the expiry are strings, while speed
// and estimate are plain numbers that may be -1.
QJsonObject relay_transfer_snapshot_to_json(const RelayTransferSnapshot &snapshot)
{
    QJsonObject object;
    object.insert(QStringLiteral("queue_id"), snapshot.queue_id);
    object.insert(QStringLiteral("transport_mode"), snapshot.transport_mode);
    object.insert(QStringLiteral("workspace_id"), snapshot.workspace_id);
    object.insert(QStringLiteral("finalizing"), snapshot.finalizing);
    object.insert(QStringLiteral("background_upload"), snapshot.background_upload);
    object.insert(QStringLiteral("uploaded_bytes"), decimal(snapshot.uploaded_bytes));
    object.insert(QStringLiteral("cloud_safe_to_close"), snapshot.cloud_safe_to_close);
    object.insert(QStringLiteral("cloud_accounting_pending"), snapshot.cloud_accounting_pending);
    object.insert(
        QStringLiteral("cloud_upload_needs_attention"), snapshot.cloud_upload_needs_attention);
    // The key is written even without a phase, in which case its value is an empty object.
    object.insert(QStringLiteral("activity"), relay_transfer_activity_to_json(snapshot.activity));
    object.insert(QStringLiteral("speed_bytes_per_second"), snapshot.speed_bytes_per_second);
    object.insert(QStringLiteral("eta_seconds"), snapshot.eta_seconds);
    object.insert(
        QStringLiteral("direction"), relay_transfer_direction_to_string(snapshot.direction));
    object.insert(QStringLiteral("transfer_id"), snapshot.transfer_id);
    object.insert(QStringLiteral("state"), relay_transfer_state_to_string(snapshot.state));
    object.insert(QStringLiteral("bytes_sent"), decimal(snapshot.bytes_sent));
    object.insert(QStringLiteral("bytes_total"), decimal(snapshot.bytes_total));
    object.insert(QStringLiteral("retry_count"), snapshot.retry_count);
    object.insert(QStringLiteral("resume_eligible"), snapshot.resume_eligible);
    object.insert(QStringLiteral("last_error_category"),
        relay_error_category_to_string(snapshot.last_error_category));
    object.insert(QStringLiteral("safe_error_message"), snapshot.safe_error_message);
    object.insert(QStringLiteral("share_url"), snapshot.share_url.toString());
    object.insert(QStringLiteral("share_expires_at"), decimal(snapshot.share_expires_at));
    object.insert(QStringLiteral("transfer_url"), snapshot.transfer_url.toString());
    object.insert(QStringLiteral("relay_vertical"), snapshot.relay_vertical);
    object.insert(QStringLiteral("local_path"), snapshot.local_path);
    object.insert(QStringLiteral("client_encrypted"), snapshot.client_encrypted);
    object.insert(QStringLiteral("plan_entitlement"), snapshot.plan_entitlement);
    object.insert(QStringLiteral("server_transfer_id"), snapshot.server_transfer_id);
    object.insert(QStringLiteral("bundle_child_details"), snapshot.bundle_child_details);
    object.insert(QStringLiteral("cloud_job_can_cancel"), snapshot.cloud_job_can_cancel);
    object.insert(QStringLiteral("diagnostics"), snapshot.diagnostics.to_redacted_json());
    return object;
}

// Keeps the list's order and writes one element per snapshot, including one with a blank transfer
// id, which relay_transfer_snapshots_from_json would skip.
QJsonArray relay_transfer_snapshots_to_json(const QList<RelayTransferSnapshot> &snapshots)
{
    QJsonArray array;
    for (const RelayTransferSnapshot &snapshot : snapshots)
        array.append(relay_transfer_snapshot_to_json(snapshot));
    return array;
}

// Produces the record needed to continue a transfer. It is not a complete copy: a blank workspace
// is replaced by a name, and some share links are left out.
QJsonObject relay_resume_metadata_to_json(const RelayResumeMetadata &metadata)
{
    const QString workspace = metadata.workspace_id.trimmed();
    // A single-file link carries its key material in the fragment.
    const bool single_link = QUrlQuery(metadata.share_url.fragment(QUrl::FullyEncoded))
                                 .hasQueryItem(QStringLiteral("single"));

    QJsonObject object;
    object.insert(QStringLiteral("schema_version"), metadata.schema_version);
    object.insert(QStringLiteral("transfer_id"), metadata.transfer_id);
    object.insert(QStringLiteral("workspace_id"),
        workspace.isEmpty() ? QStringLiteral("private") : workspace);
    object.insert(QStringLiteral("history_file_name"), metadata.history_file_name);
    object.insert(QStringLiteral("transfer_url"), metadata.transfer_url.toString());
    object.insert(QStringLiteral("relay_http_route"), metadata.relay_http_route.toString());
    // The fragment is parsed like a query string, and an item named "single" blanks the link
    // whatever its value. For example, "#single=1&x=2" stores an empty share_url, while "#x=2"
    // stores the full link. Code that reads this record must accept an empty share_url.
    object.insert(
        QStringLiteral("share_url"), single_link ? QString() : metadata.share_url.toString());
    object.insert(QStringLiteral("share_expires_at"), decimal(metadata.share_expires_at));
    object.insert(QStringLiteral("relay_session_token_ref"), metadata.relay_session_token_ref);
    object.insert(
        QStringLiteral("relay_token_expires_at"), decimal(metadata.relay_token_expires_at));
    object.insert(QStringLiteral("relay_vertical"), metadata.relay_vertical);
    object.insert(QStringLiteral("relay_admission_mode"), metadata.relay_admission_mode);
    object.insert(QStringLiteral("peer_client_kind"), metadata.peer_client_kind);
    object.insert(
        QStringLiteral("peer_durable_restart_resume"), metadata.peer_durable_restart_resume);
    object.insert(QStringLiteral("chunk_size"), decimal(metadata.chunk_size));
    // Offsets and chunk and frame indexes are decimal strings too, so positions in very large
    // files keep their exact value.
    object.insert(QStringLiteral("staked_offset"), decimal(metadata.staked_offset));
    object.insert(QStringLiteral("encrypted_staked_chunk_index"),
        decimal(metadata.encrypted_staked_chunk_index));
    object.insert(QStringLiteral("encryption_profile"), metadata.encryption_profile);
    object.insert(QStringLiteral("encryption_attempt_id"), metadata.encryption_attempt_id);
    object.insert(
        QStringLiteral("encrypted_next_frame_index"), decimal(metadata.encrypted_next_frame_index));
    object.insert(QStringLiteral("checkpoint_tag"), metadata.checkpoint_tag);
    object.insert(QStringLiteral("profile_tag"), metadata.profile_tag);
    object.insert(QStringLiteral("client_encryption_format"), metadata.client_encryption_format);
    object.insert(QStringLiteral("resume_eligible"), metadata.resume_eligible);
    object.insert(QStringLiteral("last_error_category"),
        relay_error_category_to_string(metadata.last_error_category));
    object.insert(QStringLiteral("file"), relay_file_snapshot_to_json(metadata.file));
    object.insert(QStringLiteral("partial_path"), metadata.partial_path);
    // Three states are kept: a missing key means not known, which differs from a stored false.
    // Writing false for an empty optional would merge the two.
    if (metadata.upload_init_accepted.has_value())
        object.insert(QStringLiteral("upload_init_accepted"), *metadata.upload_init_accepted);
    return object;
}

} // namespace vorlen::desktop::relay
