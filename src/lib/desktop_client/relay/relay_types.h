#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <optional>

namespace vorlen::relay {

enum class RelayClientKind : std::int32_t {
    browser = 0,
    desktop = 1,
    mobile = 2,
};

// "browser", "desktop", "mobile"; empty for any other value.
QString relay_client_kind_name(RelayClientKind kind);

} // namespace vorlen::relay

namespace vorlen::desktop::relay {

enum class RelayTransferDirection : std::int32_t {
    send = 0,
    receive = 1,
};

enum class RelayTransferState : std::int32_t {
    queued = 0,
    preparing = 1,
    waiting_for_receiver = 2,
    connecting = 3,
    transferring = 4,
    paused = 5,
    reconnecting = 6,
    completed = 7,
    failed = 8,
    cancelled = 9,
};

enum class RelayErrorCategory : std::int32_t {
    none = 0,
    unsupported = 1,
    auth_expired = 2,
    file_too_large = 3,
    quota_exceeded = 4,
    pass_required = 5,
    subscription_required = 6,
    server_error = 7,
    network_error = 8,
    resume_peer_pending = 9,
    local_file_in_use = 10,
    local_file_missing = 11,
    local_file_changed = 12,
    entitlement_unavailable = 13,
    retry_exhausted = 14,
    invalid_transition = 15,
    unknown = 16,
    cloudflare_challenge = 17,
    rate_limited = 18,
};

enum class RelayFileValidationStatus : std::int32_t {
    valid = 0,
    missing = 1,
    size_changed = 2,
    modified_time_changed = 3,
};

// One staged source file.
struct RelayFileSnapshot
{
    QString local_path;
    QString display_name;
    qint64 size = 0; // negative: unknown
    qint64 last_modified_ms = 0; // 0 or less: unknown
    QString source_identity_json;
    QString source_id;
};

// What a running transfer is waiting for; an empty phase means no activity.
struct RelayTransferActivity
{
    QString phase;
    qint64 elapsed_ms = 0;
    qint64 progress_idle_ms = 0;
    qint64 retry_after_ms = -1;
    QString reason;
    qint32 affected_files = 0;
    qint32 active_files = 0;
};

// The support view of one transfer. Leaves the agent only through to_redacted_json.
struct RelayDiagnosticsSnapshot
{
    RelayTransferDirection direction = RelayTransferDirection::send;
    QString transfer_id;
    RelayTransferState state = RelayTransferState::queued;
    qint64 bytes_sent = 0;
    qint64 bytes_total = 0;
    qint32 retry_count = 0;
    RelayErrorCategory last_error_category = RelayErrorCategory::none;
    QString safe_error_message;
    QString local_file_display_name;
    bool resume_eligible = false;
    RelayFileValidationStatus file_validation_status = RelayFileValidationStatus::valid;
    qint64 share_expires_at = 0;
    QUrl transfer_url;
    QString relay_vertical;
    QString local_path;
    bool client_encrypted = false;
    QString plan_entitlement;
    QString server_transfer_id;
    QString peer_client_kind;
    bool peer_durable_restart_resume = false;

    // File names only: both path members are reduced to their last component.
    QJsonObject to_redacted_json() const;
};

// The published state of one relay transfer.
struct RelayTransferSnapshot
{
    QString queue_id;
    QString transport_mode = QStringLiteral("live");
    QString workspace_id;
    bool finalizing = false;
    bool background_upload = false;
    bool cloud_safe_to_close = false;
    bool cloud_accounting_pending = false;
    bool cloud_upload_needs_attention = false;
    qint64 uploaded_bytes = 0;
    double speed_bytes_per_second = -1;
    double eta_seconds = -1;
    RelayTransferDirection direction = RelayTransferDirection::send;
    QString transfer_id;
    RelayTransferState state = RelayTransferState::queued;
    qint64 bytes_sent = 0;
    qint64 bytes_total = 0;
    qint32 retry_count = 0;
    bool resume_eligible = false;
    bool cloud_job_can_cancel = false;
    RelayErrorCategory last_error_category = RelayErrorCategory::none;
    QString safe_error_message;
    QUrl share_url;
    qint64 share_expires_at = 0;
    QUrl transfer_url;
    QString relay_vertical;
    QString local_path;
    bool client_encrypted = false;
    QString plan_entitlement;
    QString server_transfer_id;
    QString peer_client_kind;
    bool peer_durable_restart_resume = false;
    QJsonArray bundle_child_details;
    RelayDiagnosticsSnapshot diagnostics;
    RelayTransferActivity activity;
};

// What a transport needs to resume one transfer. The secret members live in memory only:
// the runtime keeps them in the secure store and the JSON form never carries them.
struct RelayResumeMetadata
{
    qint32 schema_version = 1;
    QString transfer_id;
    QString workspace_id;
    QString history_file_name;
    QUrl transfer_url;
    QUrl relay_http_route;
    QUrl share_url;
    qint64 share_expires_at = 0;
    QString relay_session_token_ref;
    QString relay_session_token; // secret
    qint64 relay_token_expires_at = 0;
    QString relay_vertical;
    QString relay_admission_mode;
    QString peer_client_kind;
    bool peer_durable_restart_resume = false;
    qint64 chunk_size = 1048576;
    qint64 staked_offset = 0;
    qint64 encrypted_staked_chunk_index = 0;
    QString encryption_profile;
    QString encryption_attempt_id;
    qint64 encrypted_next_frame_index = 0;
    QString checkpoint_tag;
    QString profile_tag;
    QString client_encryption_format;
    bool resume_eligible = false;
    RelayErrorCategory last_error_category = RelayErrorCategory::none;
    RelayFileSnapshot file;
    QString partial_path;
    QString local_encryption_key; // secret
    QString single_link_locator; // secret
    QString single_link_key; // secret
    QString single_link_transfer_id;
    qint64 single_link_revision = 0;
    std::optional<bool> upload_init_accepted = false;
};

// The answer to a metadata-only link lookup.
struct RelayDownloadMetadata
{
    bool ok = false;
    QString file_name;
    qint64 file_size = 0;
    QString transfer_id;
    QUrl transfer_url;
    QString plan_entitlement;
    QString error;
};

struct StartRelayDownloadMetadataRequest
{
    QString download_link;
};

// The input of a send. Neither request has a JSON form and neither is ever logged: both carry
// secrets.
struct StartRelaySendRequest
{
    QString cloud_context_id;
    QList<RelayFileSnapshot> files;
    QJsonObject tree_manifest;
    QString workspace_id;
    QString history_file_name;
    QString fp_auth_code;
    QString dero_zaru_reservation_id; // sent as "fp_reservation_id"
    bool resumable_requested = true;
    // Encrypted unless a caller asks for a plain link on purpose.
    bool use_client_encryption = true;
    qint64 chunk_size = 1048576;
    QString existing_transfer_id; // the server transfer id of a session the caller already holds
    QString relay_session_token; // secret
    qint64 relay_token_expires_at = 0;
    QUrl transfer_url;
    bool bundle_child_awaits_receiver = false;
    qint64 bundle_expires_at = 0; // seconds since the epoch; 0 or less: no limit
    QString bundle_id;
    QString bundle_child_id;
    QByteArray bundle_uploader_grant;
    QByteArray content_key; // secret: 32 bytes or empty
    QByteArray restore_content_key; // secret
    QString encryption_attempt_id;
};

// The input of a receive.
struct StartRelayReceiveRequest
{
    QString cloud_context_id;
    QString download_link;
    QString output_path;
    QString partial_path;
    // Holds the partial file when it must not sit beside the destination.
    QString partial_root_dir;
    bool resumable_requested = true;
    QString bundle_id;
    QString bundle_child_id;
    QByteArray bundle_receiver_capability; // 32 bytes for a bundle child
    QByteArray bundle_content_key; // secret
    QString bundle_encryption_attempt_id; // the child's attempt id, else its child id
    qint64 expected_size = -1;
    QUrl bundle_transfer_url;
    QString commit_marker_path;
    QString commit_id;
    // Checked just before the destination is written; empty: no check.
    std::function<bool(QString *error)> preflight_check;
    qint32 commit_mode = 0; // 1: verified commit with a streamed digest (bundle children)
};

// String conversions; readers never fail.
QString relay_transfer_direction_to_string(RelayTransferDirection direction);
RelayTransferDirection relay_transfer_direction_from_string(const QString &text);
QString relay_transfer_state_to_string(RelayTransferState state);
RelayTransferState relay_transfer_state_from_string(const QString &text);
// True when the trimmed, lower-cased text is one of the ten state names.
bool relay_transfer_state_string_is_valid(const QString &text);
QString relay_error_category_to_string(RelayErrorCategory category);
RelayErrorCategory relay_error_category_from_server_code(const QString &code);
bool relay_error_category_is_transient(RelayErrorCategory category);
QString relay_safe_error_message(RelayErrorCategory category);
bool relay_is_terminal_state(RelayTransferState state);
QString relay_file_validation_status_to_string(RelayFileValidationStatus status);

// JSON forms.
QJsonObject relay_file_snapshot_to_json(const RelayFileSnapshot &file);
RelayFileSnapshot relay_file_snapshot_from_json(const QJsonObject &object);
QList<RelayFileSnapshot> relay_file_snapshots_from_json(const QJsonArray &array);
QJsonObject relay_transfer_activity_to_json(const RelayTransferActivity &activity);
RelayTransferActivity relay_transfer_activity_from_json(const QJsonObject &object);
QJsonObject relay_transfer_snapshot_to_json(const RelayTransferSnapshot &snapshot);
QJsonArray relay_transfer_snapshots_to_json(const QList<RelayTransferSnapshot> &snapshots);
QJsonObject relay_resume_metadata_to_json(const RelayResumeMetadata &metadata);

} // namespace vorlen::desktop::relay
