#include "desktop_client/relay/relay_protocol.h"

#include "desktop_client/relay/relay_path_utilities.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

namespace vorlen::desktop::relay {

namespace {

QString base64url(const QByteArray &bytes)
{
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString client_kind_name(vorlen::relay::RelayClientKind kind)
{
    return vorlen::relay::relay_client_kind_name(kind);
}

QJsonObject upload_payload(const QString &action, const RelayFileSnapshot &file,
    const QString &relay_session_token, const QString &transfer_id, const QString &fp_auth_code,
    const RelayUploadInitOptions &options, const QString &fp_reservation_id)
{
    QJsonObject object;
    object.insert(QStringLiteral("action"), action);
    object.insert(QStringLiteral("role"), QStringLiteral("upload"));
    object.insert(QStringLiteral("file_name"),
        relay_display_name_for_path(file.display_name.isEmpty() ? file.local_path : file.display_name));
    object.insert(QStringLiteral("file_size"), file.size);
    object.insert(QStringLiteral("durable_restart_resume"), options.durable_restart_resume);
    object.insert(QStringLiteral("client_kind"), client_kind_name(options.client_kind));
    if (options.using_client_encryption) {
        object.insert(QStringLiteral("using_client_encryption"), true);
        object.insert(QStringLiteral("encryption_size_offset"), 28);
        if (!options.encryption_profile.isEmpty()) {
            object.insert(QStringLiteral("encryption_profile"), options.encryption_profile);
            object.insert(QStringLiteral("encryption_attempt_id"), options.encryption_attempt_id);
            object.insert(QStringLiteral("encrypted_next_frame_index"),
                options.encrypted_next_frame_index);
            object.insert(QStringLiteral("staking_point"), options.staking_point);
            object.insert(QStringLiteral("checkpoint_tag"), options.checkpoint_tag);
        }
    }
    if (!fp_auth_code.isEmpty())
        object.insert(QStringLiteral("fp_auth_code"), fp_auth_code);
    if (const QString reservation = fp_reservation_id.trimmed(); !reservation.isEmpty())
        object.insert(QStringLiteral("fp_reservation_id"), reservation);
    if (!relay_session_token.isEmpty())
        object.insert(QStringLiteral("relay_session_token"), relay_session_token);
    if (!transfer_id.isEmpty())
        object.insert(QStringLiteral("transfer_id"), transfer_id);
    if (!options.bundle_id.isEmpty()) {
        // A bundle child is known to the service by its child id; its name stays sealed in
        // the manifest.
        object.remove(QStringLiteral("file_name"));
        object.insert(QStringLiteral("bundle_id"), options.bundle_id);
        object.insert(QStringLiteral("bundle_child_id"), options.bundle_child_id);
        object.insert(QStringLiteral("transfer_id"), options.bundle_child_id);
        object.insert(
            QStringLiteral("bundle_uploader_grant"), base64url(options.bundle_uploader_grant));
    }
    return object;
}

void insert_download_bundle_block(QJsonObject &object, const RelayDownloadInitOptions &options)
{
    if (options.bundle_id.isEmpty())
        return;
    object.insert(QStringLiteral("bundle_id"), options.bundle_id);
    object.insert(QStringLiteral("bundle_child_id"), options.bundle_child_id);
    object.insert(QStringLiteral("transfer_id"), options.bundle_child_id);
    object.insert(QStringLiteral("bundle_receiver_capability"),
        base64url(options.bundle_receiver_capability));
    object.insert(QStringLiteral("encryption_profile"), options.encryption_profile);
    object.insert(QStringLiteral("encryption_attempt_id"), options.encryption_attempt_id);
    object.insert(
        QStringLiteral("encrypted_next_frame_index"), options.encrypted_next_frame_index);
    object.insert(QStringLiteral("staking_point"), options.staking_point);
    object.insert(QStringLiteral("checkpoint_tag"), options.checkpoint_tag);
}

QJsonObject download_base(const QString &action, const RelayDownloadInitOptions &options)
{
    QJsonObject object;
    object.insert(QStringLiteral("action"), action);
    object.insert(QStringLiteral("role"), QStringLiteral("download"));
    object.insert(QStringLiteral("client_kind"), client_kind_name(options.client_kind));
    object.insert(QStringLiteral("durable_restart_resume"), options.durable_restart_resume);
    return object;
}

// Reading rules shared by both parsers: a member of the wrong type reads as its default.
QString protocol_text_of(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

QString protocol_text_of(const QJsonObject &object, const char *key, const char *alternative)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : protocol_text_of(object, alternative);
}

qint64 integer_of(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isDouble() ? value.toInteger(0) : 0;
}

bool flag_of(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isBool() && value.toBool();
}

QUrl url_of(const QJsonObject &object, const char *key)
{
    const QString text = protocol_text_of(object, key);
    return text.isEmpty() ? QUrl() : QUrl(text, QUrl::TolerantMode);
}

// The object of a message, or the parser's description of why there is none.
std::optional<QJsonObject> message_object(const QString &text, QString *error)
{
    QJsonParseError parse_error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parse_error);
    if (parse_error.error != QJsonParseError::NoError || !document.isObject()) {
        *error = parse_error.errorString();
        return std::nullopt;
    }
    return document.object();
}

template <typename Message>
void read_peer(const QJsonObject &o, Message &m)
{
    m.peer_client_kind = protocol_text_of(o, "peer_client_kind");
    m.peer_durable_restart_resume = flag_of(o, "peer_durable_restart_resume");
}

// The resume cursor both sides read from a "resume_meta" message.
template <typename Message>
void read_resume_cursor(const QJsonObject &o, Message &m)
{
    m.transfer_id = protocol_text_of(o, "transfer_id");
    m.transfer_url = url_of(o, "transfer_url");
    m.staked_offset = integer_of(o, "staked_offset");
    m.encrypted_staked_chunk_index = integer_of(o, "encrypted_staked_chunk_index");
    m.encryption_profile = protocol_text_of(o, "encryption_profile", "client_encryption_profile");
    m.encryption_attempt_id = protocol_text_of(o, "encryption_attempt_id");
    m.encrypted_next_frame_index = integer_of(o, "encrypted_next_frame_index");
    m.checkpoint_tag = protocol_text_of(o, "checkpoint_tag", "encrypted_checkpoint_tag");
    read_peer(o, m);
}

bool is_ping(const QJsonObject &object)
{
    const QJsonValue code = object.value(QLatin1String("vfws_opt_code"));
    return code.isString() && code.toString() == QLatin1String("__vf_ping__");
}

} // namespace

QJsonObject relay_upload_init_payload(const RelayFileSnapshot &file,
    const QString &relay_session_token, const QString &transfer_id, const QString &fp_auth_code,
    const RelayUploadInitOptions &options, const QString &fp_reservation_id)
{
    return upload_payload(QStringLiteral("init"), file, relay_session_token, transfer_id,
        fp_auth_code, options, fp_reservation_id);
}

QJsonObject relay_upload_resume_payload(const RelayFileSnapshot &file,
    const QString &relay_session_token, const QString &transfer_id, const QString &fp_auth_code,
    const RelayUploadInitOptions &options, const QString &fp_reservation_id)
{
    return upload_payload(QStringLiteral("resume"), file, relay_session_token, transfer_id,
        fp_auth_code, options, fp_reservation_id);
}

QJsonObject relay_download_init_payload(const QString &token, bool file_meta_only,
    bool use_router, const RelayDownloadInitOptions &options)
{
    QJsonObject object = download_base(QStringLiteral("init"), options);
    object.insert(QStringLiteral("token"), token);
    if (file_meta_only)
        object.insert(QStringLiteral("file_meta_only"), true);
    if (use_router)
        object.insert(QStringLiteral("use_router"), true);
    insert_download_bundle_block(object, options);
    return object;
}

QJsonObject relay_download_ready_payload(const QString &token, const RelayDownloadInitOptions &options)
{
    QJsonObject object = download_base(QStringLiteral("init"), options);
    object.insert(QStringLiteral("token"), token);
    object.insert(QStringLiteral("download_ready"), true);
    insert_download_bundle_block(object, options);
    return object;
}

QJsonObject relay_download_resume_payload(const QString &transfer_id, qint64 staking_point,
    qint64 encrypted_staked_chunk_index, const QString &encryption_profile,
    const QString &encryption_attempt_id, qint64 encrypted_next_frame_index,
    const QString &checkpoint_tag, const RelayDownloadInitOptions &options)
{
    QJsonObject object = download_base(QStringLiteral("resume"), options);
    object.insert(QStringLiteral("transfer_id"), transfer_id);
    object.insert(QStringLiteral("staking_point"), staking_point);
    object.insert(QStringLiteral("encrypted_staked_chunk_index"), encrypted_staked_chunk_index);
    if (!encryption_profile.isEmpty()) {
        object.insert(QStringLiteral("encryption_profile"), encryption_profile);
        object.insert(QStringLiteral("encryption_attempt_id"), encryption_attempt_id);
        object.insert(QStringLiteral("encrypted_next_frame_index"), encrypted_next_frame_index);
        object.insert(QStringLiteral("checkpoint_tag"), checkpoint_tag);
    }
    if (!options.bundle_id.isEmpty()) {
        object.insert(QStringLiteral("bundle_id"), options.bundle_id);
        object.insert(QStringLiteral("bundle_child_id"), options.bundle_child_id);
        object.insert(QStringLiteral("bundle_receiver_capability"),
            base64url(options.bundle_receiver_capability));
    }
    return object;
}

QJsonObject relay_download_eof_payload()
{
    return QJsonObject { { QStringLiteral("action"), QStringLiteral("dl_EOF") },
        { QStringLiteral("role"), QStringLiteral("download") } };
}

QJsonObject relay_download_staking_point_payload(qint64 staking_point,
    qint64 encrypted_staked_chunk_index, const QString &encryption_profile,
    const QString &encryption_attempt_id, qint64 encrypted_next_frame_index,
    const QString &checkpoint_tag)
{
    QJsonObject meta;
    meta.insert(QStringLiteral("staking_point"), staking_point);
    meta.insert(QStringLiteral("encrypted_staked_chunk_index"), encrypted_staked_chunk_index);
    if (!encryption_profile.isEmpty()) {
        meta.insert(QStringLiteral("encryption_profile"), encryption_profile);
        meta.insert(QStringLiteral("encryption_attempt_id"), encryption_attempt_id);
        meta.insert(QStringLiteral("encrypted_next_frame_index"), encrypted_next_frame_index);
        meta.insert(QStringLiteral("checkpoint_tag"), checkpoint_tag);
    }
    return QJsonObject { { QStringLiteral("vfws_set_resume_meta"), meta } };
}

QJsonObject relay_pong_payload()
{
    return QJsonObject { { QStringLiteral("vfws_opt_code"), QStringLiteral("__vf_pong__") } };
}

QByteArray relay_control_message_text(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

RelayUploadServerMessageParseResult parse_relay_upload_server_message(const QString &text)
{
    RelayUploadServerMessageParseResult result;
    const std::optional<QJsonObject> parsed = message_object(text, &result.error);
    if (!parsed)
        return result;
    result.ok = true;
    const QJsonObject &o = *parsed;
    RelayUploadServerMessage &m = result.message;
    using Kind = RelayUploadServerMessageKind;
    if (is_ping(o)) {
        m.kind = Kind::Ping;
        return result;
    }
    const QString status = protocol_text_of(o, "status");
    const auto session = [&] {
        m.relay_session_token = protocol_text_of(o, "relay_session_token");
        m.relay_token_expires_at = integer_of(o, "relay_token_expires_at");
        m.relay_vertical = protocol_text_of(o, "relay_vertical");
    };
    if (status == QLatin1String("ok")) {
        m.kind = Kind::Ok;
        m.direct_url = protocol_text_of(o, "direct_url");
        m.transfer_url = url_of(o, "transfer_url");
        m.fc_grant = integer_of(o, "fc_grant");
        m.expires_at = integer_of(o, "expires_at");
        session();
        read_peer(o, m);
    } else if (status == QLatin1String("start")) {
        m.kind = Kind::Start;
        m.dl_is_resume_capable = flag_of(o, "dl_is_resume_capable");
        read_peer(o, m);
    } else if (status == QLatin1String("fc_grant")) {
        m.kind = Kind::FcGrant;
        m.grant_bytes = integer_of(o, "bytes");
    } else if (status == QLatin1String("resume_meta")) {
        m.kind = Kind::ResumeMeta;
        m.direct_url = protocol_text_of(o, "direct_url");
        m.fc_grant = integer_of(o, "fc_grant");
        read_resume_cursor(o, m);
        m.profile_tag = protocol_text_of(o, "profile_tag", "encrypted_profile_tag");
        session();
    } else if (status == QLatin1String("pending_close")) {
        m.kind = Kind::PendingClose;
    } else if (status == QLatin1String("close")) {
        m.kind = Kind::Close;
    } else {
        m.unrecognised_status = status;
    }
    return result;
}

RelayDownloadServerMessageParseResult parse_relay_download_server_message(const QString &text)
{
    RelayDownloadServerMessageParseResult result;
    const std::optional<QJsonObject> parsed = message_object(text, &result.error);
    if (!parsed)
        return result;
    result.ok = true;
    const QJsonObject &o = *parsed;
    RelayDownloadServerMessage &m = result.message;
    using Kind = RelayDownloadServerMessageKind;
    if (is_ping(o)) {
        m.kind = Kind::Ping;
        return result;
    }
    const QString status = protocol_text_of(o, "status");
    if (status == QLatin1String("ok")) {
        m.kind = Kind::Ok;
        m.file_name = protocol_text_of(o, "file_name");
        m.file_size = integer_of(o, "file_size");
    } else if (status == QLatin1String("ready")) {
        m.kind = Kind::Ready;
        m.file_name = protocol_text_of(o, "file_name");
        m.file_size = integer_of(o, "file_size");
        m.transfer_id = protocol_text_of(o, "transfer_id");
        m.transfer_url = url_of(o, "transfer_url");
        m.plan_entitlement = protocol_text_of(o, "plan_entitlement");
        read_peer(o, m);
    } else if (status == QLatin1String("EOF")) {
        m.kind = Kind::Eof;
    } else if (status == QLatin1String("resume_meta")) {
        m.kind = Kind::ResumeMeta;
        read_resume_cursor(o, m);
    } else {
        m.unrecognised_status = status;
    }
    return result;
}

std::optional<QUrl> relay_redirect_url_from_close_reason(const QString &reason)
{
    const QJsonDocument document = QJsonDocument::fromJson(reason.toUtf8());
    if (!document.isObject())
        return std::nullopt;
    const QJsonValue target = document.object().value(QLatin1String("connect_to"));
    if (!target.isString())
        return std::nullopt;
    const QUrl url(target.toString(), QUrl::TolerantMode);
    if (!url.isValid() || url.isEmpty())
        return std::nullopt;
    return url;
}

} // namespace vorlen::desktop::relay
