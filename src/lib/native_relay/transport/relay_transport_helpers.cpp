#include "native_relay/transport/relay_transport_helpers.h"

#include "client_side_crypto/crypto_labels.h"
#include "client_side_crypto/ws_relay_encryption.h"
#include "core/desktop_diagnostics.h"
#include "crypto_hash/digest.h"
#include "desktop_client/relay/relay_base64url.h"
#include "desktop_client/relay/relay_file_placement.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QtEndian>

#include <algorithm>
#include <cmath>

namespace vorlen::desktop::relay::detail {

namespace {

QByteArray label_bytes(std::string_view label)
{
    return QByteArray(label.data(), static_cast<qsizetype>(label.size()));
}

void append_i64(QByteArray &out, qint64 value)
{
    char bytes[8];
    qToBigEndian(value, bytes);
    out.append(bytes, 8);
}

QByteArray tag_prefix(const QString &attempt_id)
{
    QByteArray message = attempt_id.toUtf8();
    message.append('\0');
    message.append(kRelayFixedProfileName);
    message.append('\0');
    return message;
}

QByteArray keyed_tag(const QByteArray &content_key, std::string_view label, const QByteArray &message)
{
    QByteArray key = relay_hkdf_sha256_32(content_key, label_bytes(label));
    if (key.size() != 32)
        return {};
    QByteArray tag = crypto::hmac_sha256(key, message);
    key.fill('\0');
    return tag;
}

} // namespace

QByteArray byte_array_from_u8(const std::vector<std::uint8_t> &bytes)
{
    if (bytes.empty())
        return {};
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

std::vector<std::uint8_t> u8_vector_from_byte_array(const QByteArray &bytes)
{
    return std::vector<std::uint8_t>(bytes.cbegin(), bytes.cend());
}

QString base64url_encode(const QByteArray &bytes)
{
    return relay_base64url_encode(bytes);
}

RelayDownloadInitOptions bundle_download_options(const StartRelayReceiveRequest &request)
{
    RelayDownloadInitOptions options;
    options.bundle_id = request.bundle_id;
    options.bundle_child_id = request.bundle_child_id;
    options.bundle_receiver_capability = request.bundle_receiver_capability;
    options.client_kind = vorlen::relay::RelayClientKind::desktop;
    options.durable_restart_resume = true;
    return options;
}

QByteArray relay_hkdf_sha256_32(const QByteArray &input_key, const QByteArray &info)
{
    return crypto::hkdf_sha256_32(input_key, info);
}

qint64 relay_fixed_frame_count(qint64 size)
{
    if (size < 0)
        return -1;
    if (size == 0)
        return 1;
    return (size - 1) / kRelayFixedFrameBytes + 1;
}

qint64 relay_fixed_frame_offset(qint64 size, qint64 index)
{
    const qint64 count = relay_fixed_frame_count(size);
    if (size < 0 || index < 0 || index > count)
        return -1;
    if (index == count)
        return size;
    return index * kRelayFixedFrameBytes;
}

qint64 relay_fixed_frame_length(qint64 size, qint64 index)
{
    const qint64 offset = relay_fixed_frame_offset(size, index);
    if (offset < 0 || index >= relay_fixed_frame_count(size))
        return -1;
    return std::min(kRelayFixedFrameBytes, size - offset);
}

QByteArray relay_fixed_profile_tag(const QByteArray &content_key, const QString &attempt_id,
    qint64 size, qint64 frame_count, const QString &source_identity_json)
{
    QByteArray message = tag_prefix(attempt_id);
    append_i64(message, size);
    append_i64(message, frame_count);
    message.append(source_identity_json.toUtf8());
    return keyed_tag(content_key, crypto::labels::kRelayFixedProfileTag, message);
}

QByteArray relay_fixed_checkpoint_tag(const QByteArray &content_key, const QString &attempt_id,
    qint64 offset, qint64 next_frame_index)
{
    QByteArray message = tag_prefix(attempt_id);
    append_i64(message, offset);
    append_i64(message, next_frame_index);
    return keyed_tag(content_key, crypto::labels::kRelayFixedCheckpointTag, message);
}

bool relay_fixed_tag_matches(const QString &text, const QByteArray &expected)
{
    const QByteArray decoded = crypto::decode_base64url(text.toLatin1());
    if (decoded.size() != 32 || expected.size() != 32)
        return false;
    unsigned char difference = 0;
    for (int i = 0; i < 32; ++i)
        difference |= static_cast<unsigned char>(decoded[i] ^ expected[i]);
    return difference == 0;
}

bool copy_file_contents(const QString &source, const QString &destination, QString *error)
{
    auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    QFile in;
    if (!relay_open_regular_file_no_follow(&in, source, RelayNoFollowFileOpenMode::OpenExistingReadOnly))
        return fail(QStringLiteral("Could not read the partial download file. %1").arg(in.errorString()));
    const QString folder = QFileInfo(relay_absolute_clean_path(destination)).path();
    if (!relay_ensure_directory_no_follow(folder))
        return fail(QStringLiteral("Could not create the download destination folder."));
    QFile out;
    if (!relay_open_regular_file_no_follow(&out, destination, RelayNoFollowFileOpenMode::CreateOrTruncate))
        return fail(QStringLiteral("Could not open the destination file. %1").arg(out.errorString()));
    QByteArray chunk;
    while (!in.atEnd()) {
        chunk = in.read(kRelayFixedFrameBytes);
        if (chunk.isEmpty() && in.error() != QFileDevice::NoError)
            return fail(QStringLiteral("Could not read the partial download file. %1").arg(in.errorString()));
        if (chunk.isEmpty())
            continue;
        if (out.write(chunk) != chunk.size())
            return fail(QStringLiteral("Could not write the destination file. %1").arg(out.errorString()));
    }
    if (in.error() != QFileDevice::NoError)
        return fail(QStringLiteral("Could not read the partial download file. %1").arg(in.errorString()));
    if (!out.flush())
        return fail(QStringLiteral("Could not save the downloaded file. %1").arg(out.errorString()));
    if (error)
        error->clear();
    return true;
}

bool relay_close_reason_is_resume_retryable(const QString &reason)
{
    return reason.contains(QLatin1String("Failed resume attempt, ok for retry"), Qt::CaseInsensitive);
}

bool relay_close_reason_is_resume_fatal(const QString &reason)
{
    return reason.contains(
        QLatin1String("Failed resume attempt, should not retry"), Qt::CaseInsensitive);
}

bool relay_close_reason_is_dero_zaru_authorization_failure(const QString &reason)
{
    return reason.contains(QLatin1String("Dero zaru is already in use"), Qt::CaseInsensitive)
        || reason.contains(QLatin1String("Invalid dero zaru authorization"), Qt::CaseInsensitive);
}

std::optional<RelayCoordinationClose> relay_coordination_close_from_reason(const QString &reason)
{
    static const QSet<QString> codes = {
        QStringLiteral("dero_zaru_claim_pending"),
        QStringLiteral("relay_resume_claim_pending"),
        QStringLiteral("relay_resume_claim_unavailable"),
    };
    const QString trimmed = reason.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(trimmed.toUtf8());
    const QJsonObject object = document.isObject() ? document.object() : QJsonObject();
    QString code = object.value(QStringLiteral("error")).toString().trimmed();
    if (code.isEmpty())
        code = object.value(QStringLiteral("code")).toString().trimmed();
    if (!codes.contains(code) && !(code.isEmpty() && codes.contains(trimmed)))
        return std::nullopt;

    RelayCoordinationClose close;
    const QJsonValue retry = object.value(QStringLiteral("retry_after_ms"));
    double delay = 1000;
    bool converted = false;
    if (retry.isDouble()) {
        delay = retry.toDouble();
        converted = std::isfinite(delay);
    } else if (retry.isString()) {
        delay = retry.toString().trimmed().toDouble(&converted);
        converted = converted && std::isfinite(delay);
    }
    close.retry_after_ms = converted ? static_cast<qint32>(std::clamp(delay, 100.0, 30000.0)) : 1000;
    const QUrl connect_to(object.value(QStringLiteral("connect_to")).toString(), QUrl::TolerantMode);
    if (connect_to.isValid() && !connect_to.isEmpty())
        close.connect_to = connect_to;
    return close;
}

bool relay_direct_owner_close_allows_stable_fallback(
    int close_code, const QString &reason, const std::optional<RelayCoordinationClose> &coordination)
{
    if (coordination)
        return true;
    if (reason.trimmed().isEmpty())
        return true;
    switch (close_code) {
    case 1000:
    case 1001:
    case 1005:
    case 1006:
    case 1015:
        return true;
    default:
        return false;
    }
}

bool relay_create_session_failure_retry_allowed(const CreateRelaySessionResult &result)
{
    if (result.http_status <= 0)
        return false;
    if (result.error_category == RelayErrorCategory::cloudflare_challenge)
        return true;
    return result.error_category == RelayErrorCategory::rate_limited && result.http_status == 429;
}

bool relay_source_matches_snapshot(
    const native::RelaySource &source, const RelayFileSnapshot &snapshot)
{
    native::RelaySourceIdentity identity = source.identity();
    if (snapshot.size > 0)
        identity.size = snapshot.size;
    if (snapshot.last_modified_ms > 0)
        identity.last_modified_ms = snapshot.last_modified_ms;
    if (!snapshot.source_identity_json.isEmpty())
        identity.source_identity_json = snapshot.source_identity_json;
    if (!snapshot.source_id.isEmpty())
        identity.source_key = snapshot.source_id;
    if (identity.source_key.isEmpty() || identity.size < 0
        || identity.source_identity_json.isEmpty())
        return false;
    return source.verify_identity(identity, nullptr);
}

} // namespace vorlen::desktop::relay::detail

namespace vorlen::native {

const char *RelayPayloadTiming::scope(const QString &direction)
{
    return direction.startsWith(QLatin1Char('s')) ? "first_payload_enqueue_to_last_socket_drain"
                                                  : "first_binary_fragment_to_last_ordered_write_receipt";
}

bool RelayPayloadTiming::report(const QString &transfer_id, const QString &direction,
    std::uint64_t attempt, bool payload_complete)
{
    if (reported || first_ns < 0)
        return false;
    reported = true;
    VF_LOG_INFO("desktop_relay payload_timing direction={} transfer_fp={} attempt={} "
                "payload_complete={} plain_bytes={} wire_bytes={} first_ns={} last_ns={} "
                "elapsed_ns={} scope={}",
        direction, desktop::diagnostic_fingerprint(transfer_id, 12), attempt, payload_complete,
        plain_bytes, wire_bytes, first_ns, last_ns, elapsed_ns(), scope(direction));
    return true;
}

} // namespace vorlen::native
