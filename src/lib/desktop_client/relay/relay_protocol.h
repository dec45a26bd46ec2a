#pragma once

#include "desktop_client/relay/relay_types.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>

// The JSON control objects beside the data frames of a relay WebSocket: what the client sends,
// what it reads from the service, and the redirect a close reason may carry. Pure functions:
// they never fail, throw or log.
namespace vorlen::desktop::relay {

struct RelayUploadInitOptions
{
    bool using_client_encryption = false;
    QString encryption_profile;
    QString encryption_attempt_id;
    qint64 encrypted_next_frame_index = 0;
    qint64 staking_point = 0;
    QString checkpoint_tag;
    QString bundle_id;
    QString bundle_child_id;
    QByteArray bundle_uploader_grant;
    vorlen::relay::RelayClientKind client_kind = vorlen::relay::RelayClientKind::browser;
    bool durable_restart_resume = false;
};

struct RelayDownloadInitOptions
{
    QString bundle_id;
    QString bundle_child_id;
    QByteArray bundle_receiver_capability;
    QString encryption_profile;
    QString encryption_attempt_id;
    qint64 encrypted_next_frame_index = 0;
    qint64 staking_point = 0;
    QString checkpoint_tag;
    vorlen::relay::RelayClientKind client_kind = vorlen::relay::RelayClientKind::browser;
    bool durable_restart_resume = false;
};

enum class RelayUploadServerMessageKind : std::int32_t {
    Ok = 0,
    Start = 1,
    FcGrant = 2,
    PendingClose = 3,
    Close = 4,
    ResumeMeta = 5,
    Ping = 6,
    Other = 7,
};

struct RelayUploadServerMessage
{
    RelayUploadServerMessageKind kind = RelayUploadServerMessageKind::Other;
    qint64 grant_bytes = 0;
    qint64 fc_grant = 0;
    QString direct_url;
    QUrl transfer_url;
    qint64 expires_at = 0;
    bool dl_is_resume_capable = false;
    QString transfer_id;
    qint64 staked_offset = 0;
    qint64 encrypted_staked_chunk_index = 0;
    QString encryption_profile;
    QString encryption_attempt_id;
    qint64 encrypted_next_frame_index = 0;
    QString checkpoint_tag;
    QString profile_tag;
    QString relay_session_token; // secret
    qint64 relay_token_expires_at = 0;
    QString relay_vertical;
    QString peer_client_kind;
    bool peer_durable_restart_resume = false;
    QString unrecognised_status; // diagnostic only, never user text
};

enum class RelayDownloadServerMessageKind : std::int32_t {
    Ok = 0,
    Ready = 1,
    Eof = 2,
    ResumeMeta = 3,
    Ping = 4,
    Other = 5,
};

struct RelayDownloadServerMessage
{
    RelayDownloadServerMessageKind kind = RelayDownloadServerMessageKind::Other;
    QString file_name;
    qint64 file_size = 0;
    QString transfer_id;
    QUrl transfer_url;
    QString plan_entitlement;
    qint64 staked_offset = 0;
    qint64 encrypted_staked_chunk_index = 0;
    QString encryption_profile;
    QString encryption_attempt_id;
    qint64 encrypted_next_frame_index = 0;
    QString checkpoint_tag;
    QString peer_client_kind;
    bool peer_durable_restart_resume = false;
    QString unrecognised_status; // diagnostic only, never user text
};

struct RelayUploadServerMessageParseResult
{
    bool ok = false;
    RelayUploadServerMessage message;
    QString error; // diagnostic only, never user text
};

struct RelayDownloadServerMessageParseResult
{
    bool ok = false;
    RelayDownloadServerMessage message;
    QString error; // diagnostic only, never user text
};

QJsonObject relay_upload_init_payload(const RelayFileSnapshot &file,
    const QString &relay_session_token, const QString &transfer_id, const QString &fp_auth_code,
    const RelayUploadInitOptions &options, const QString &fp_reservation_id);
QJsonObject relay_upload_resume_payload(const RelayFileSnapshot &file,
    const QString &relay_session_token, const QString &transfer_id, const QString &fp_auth_code,
    const RelayUploadInitOptions &options, const QString &fp_reservation_id);
QJsonObject relay_download_init_payload(const QString &token, bool file_meta_only,
    bool use_router, const RelayDownloadInitOptions &options);
QJsonObject relay_download_ready_payload(const QString &token, const RelayDownloadInitOptions &options);
QJsonObject relay_download_resume_payload(const QString &transfer_id, qint64 staking_point,
    qint64 encrypted_staked_chunk_index, const QString &encryption_profile,
    const QString &encryption_attempt_id, qint64 encrypted_next_frame_index,
    const QString &checkpoint_tag, const RelayDownloadInitOptions &options);
QJsonObject relay_download_eof_payload();
QJsonObject relay_download_staking_point_payload(qint64 staking_point,
    qint64 encrypted_staked_chunk_index, const QString &encryption_profile,
    const QString &encryption_attempt_id, qint64 encrypted_next_frame_index,
    const QString &checkpoint_tag);
QJsonObject relay_pong_payload();

// The text message that carries a control object: its compact JSON in UTF-8.
QByteArray relay_control_message_text(const QJsonObject &object);

RelayUploadServerMessageParseResult parse_relay_upload_server_message(const QString &text);
RelayDownloadServerMessageParseResult parse_relay_download_server_message(const QString &text);

// The "connect_to" address of a JSON close reason, unrestricted: whoever follows it checks it
// with relay_endpoint_allowed first.
std::optional<QUrl> relay_redirect_url_from_close_reason(const QString &reason);

} // namespace vorlen::desktop::relay
