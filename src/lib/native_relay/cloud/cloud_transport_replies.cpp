#include "native_relay/cloud/cloud_transport_replies.h"

#include "core/desktop_url_rule.h"
#include "native_relay/cloud/cloud_upload_staging.h"

#include <QJsonArray>

#include <cmath>

namespace vorlen::native::cloud_replies {

namespace {

constexpr double k_max_inventory_integer = 9007199254740991.0;
constexpr qint64 k_grant_margin_seconds = 9;
constexpr qsizetype k_etag_limit = 128;

const QString k_grant_invalid = QStringLiteral("Cloud upload grant is invalid.");
const QString k_descriptor_invalid = QStringLiteral("Cloud direct upload descriptor is invalid.");
const QString k_receipt_mismatch =
    QStringLiteral("Cloud confirmation does not match the prepared segment.");
const QString k_progress_unreadable = QStringLiteral("Could not reconcile cloud upload progress.");
const QString k_progress_identity = QStringLiteral("Cloud upload progress identity is invalid.");
const QString k_staging_unreadable =
    QStringLiteral("Cloud staging recovery storage could not be read safely.");

bool fail(Failure *failure, int status, const QString &message)
{
    if (failure != nullptr)
        *failure = Failure{status, message};
    return false;
}

bool loopback_host(const QString &host)
{
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("::1");
}

bool allowed_scheme(const QUrl &url, bool allow_loopback)
{
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("https"))
        return true;
    return allow_loopback && scheme == QLatin1String("http")
           && loopback_host(url.host(QUrl::FullyDecoded));
}

// Integers above 2^53 - 1 or below 0 read as -1, which no rule accepts.
qint64 integer_or_minus_one(const QJsonValue &value)
{
    return inventory_integer(value) ? qint64(value.toDouble()) : -1;
}

bool integer_equals(const QJsonValue &value, quint64 expected)
{
    return inventory_integer(value) && quint64(value.toDouble()) == expected;
}

const QStringList &segment_statuses()
{
    static const QStringList statuses = {
        QStringLiteral("queued"),    QStringLiteral("verifying"),    QStringLiteral("committing"),
        QStringLiteral("committed"), QStringLiteral("needs_upload"), QStringLiteral("failed"),
    };
    return statuses;
}

} // namespace

bool inventory_integer(const QJsonValue &value)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    return std::isfinite(number) && number >= 0.0 && number <= k_max_inventory_integer
           && std::floor(number) == number;
}

bool valid_origin(const QUrl &origin, bool allow_loopback)
{
    if (!origin.isValid() || origin.host().isEmpty())
        return false;
    if (!origin.userName().isEmpty() || !origin.password().isEmpty() || origin.hasQuery()
        || origin.hasFragment())
        return false;
    const QString path = origin.path();
    if (!path.isEmpty() && path != QLatin1String("/"))
        return false;
    return allowed_scheme(origin, allow_loopback)
           && desktop::desktop_url_is_allowed(origin, false);
}

bool check_upload_grant(const QJsonObject &reply, const QUrl &context_edge_origin,
                        bool allow_loopback, UploadGrant *grant, Failure *failure)
{
    UploadGrant result;
    if (reply.contains(QLatin1String("edge_origin"))) {
        const QJsonValue value = reply.value(QLatin1String("edge_origin"));
        if (!value.isString())
            return fail(failure, 400, k_grant_invalid);
        result.edge_origin = QUrl(value.toString(), QUrl::StrictMode);
    } else {
        result.edge_origin = context_edge_origin;
    }
    if (!valid_origin(result.edge_origin, allow_loopback))
        return fail(failure, 400, k_grant_invalid);
    result.grant_id = reply.value(QLatin1String("grant_id")).toString();
    result.grant_token = reply.value(QLatin1String("grant_token")).toString();
    if (result.grant_id.isEmpty() || result.grant_token.isEmpty())
        return fail(failure, 400, k_grant_invalid);
    result.upload = reply.value(QLatin1String("upload")).toObject();
    result.expires_at = reply.value(QLatin1String("expires_at"));
    if (grant != nullptr)
        *grant = std::move(result);
    return true;
}

bool check_direct_upload(const UploadGrant &grant, qint64 ciphertext_size, bool payload_uploaded,
                         bool allow_loopback, qint64 now_seconds, DirectUpload *upload,
                         Failure *failure)
{
    const QJsonObject &descriptor = grant.upload;
    DirectUpload result;

    const QJsonValue url = descriptor.value(QLatin1String("url"));
    if (!url.isString())
        return fail(failure, 400, k_descriptor_invalid);
    result.url = QUrl(url.toString(), QUrl::StrictMode);
    if (!result.url.isValid() || result.url.host().isEmpty() || !result.url.userInfo().isEmpty()
        || result.url.hasFragment() || !allowed_scheme(result.url, allow_loopback)
        || !desktop::desktop_url_is_allowed(result.url, false))
        return fail(failure, 400, k_descriptor_invalid);

    if (descriptor.value(QLatin1String("method")) != QJsonValue(QStringLiteral("PUT")))
        return fail(failure, 400, k_descriptor_invalid);

    const QJsonValue upload_expiry = descriptor.value(QLatin1String("expires_at"));
    if (!inventory_integer(upload_expiry) || upload_expiry.toDouble() <= 0.0
        || !inventory_integer(grant.expires_at) || grant.expires_at.toDouble() <= 0.0)
        return fail(failure, 400, k_descriptor_invalid);
    result.upload_expires_at = qint64(upload_expiry.toDouble());
    result.grant_expires_at = qint64(grant.expires_at.toDouble());

    const QJsonValue size = descriptor.value(QLatin1String("expected_ciphertext_size"));
    if (ciphertext_size < 0 || !integer_equals(size, quint64(ciphertext_size)))
        return fail(failure, 400, k_descriptor_invalid);

    const QJsonValue headers_value = descriptor.value(QLatin1String("required_headers"));
    if (!headers_value.isObject())
        return fail(failure, 400, k_descriptor_invalid);
    const QJsonObject headers = headers_value.toObject();
    if (headers.size() != 2
        || headers.value(QLatin1String("content-type"))
               != QJsonValue(QStringLiteral("application/octet-stream"))
        || headers.value(QLatin1String("if-none-match")) != QJsonValue(QStringLiteral("*")))
        return fail(failure, 400, k_descriptor_invalid);
    for (auto it = headers.begin(); it != headers.end(); ++it)
        result.headers.append({it.key().toLatin1(), it.value().toString().toLatin1()});

    const qint64 expiry = payload_uploaded ? result.grant_expires_at : result.upload_expires_at;
    result.expired = expiry - now_seconds <= k_grant_margin_seconds;
    if (upload != nullptr)
        *upload = std::move(result);
    return true;
}

bool check_commit_receipt(const QJsonObject &reply, const SendIdentity &identity,
                          quint64 segment_index, qint64 ciphertext_size,
                          const QByteArray &sha512_hex, CommitReceipt *receipt, Failure *failure)
{
    const QString status = reply.value(QLatin1String("status")).toString();
    if (status != QLatin1String("committed") && status != QLatin1String("already_committed"))
        return fail(failure, 400, k_receipt_mismatch);
    const QJsonValue transfer_id = reply.value(QLatin1String("transfer_id"));
    const QJsonValue file_id = reply.value(QLatin1String("file_id"));
    const QJsonValue sha512 = reply.value(QLatin1String("sha512"));
    if (!transfer_id.isString() || transfer_id.toString() != identity.transfer_id
        || !file_id.isString() || file_id.toString() != identity.file_id || !sha512.isString()
        || sha512_hex.isEmpty() || sha512.toString() != QString::fromLatin1(sha512_hex))
        return fail(failure, 400, k_receipt_mismatch);
    if (!integer_equals(reply.value(QLatin1String("generation")), identity.generation)
        || !integer_equals(reply.value(QLatin1String("attempt")), identity.attempt)
        || !integer_equals(reply.value(QLatin1String("segment_index")), segment_index)
        || ciphertext_size < 0
        || !integer_equals(reply.value(QLatin1String("ciphertext_size")), quint64(ciphertext_size)))
        return fail(failure, 400, k_receipt_mismatch);
    const QJsonValue etag = reply.value(QLatin1String("object_etag"));
    if (!etag.isString() || etag.toString().isEmpty() || etag.toString().size() > k_etag_limit)
        return fail(failure, 400, k_receipt_mismatch);
    CommitReceipt result;
    if (reply.contains(QLatin1String("integrity_ms"))) {
        const QJsonValue integrity = reply.value(QLatin1String("integrity_ms"));
        if (!inventory_integer(integrity))
            return fail(failure, 400, k_receipt_mismatch);
        result.integrity_ms = qint64(integrity.toDouble());
    }
    if (receipt != nullptr)
        *receipt = result;
    return true;
}

bool upload_was_staged(const QJsonObject &reply)
{
    return reply.value(QLatin1String("status")) == QJsonValue(QStringLiteral("staged"));
}

bool check_upload_progress_page(const QJsonObject &reply, const SendIdentity &identity,
                                quint64 segment_index, int http_status,
                                UploadProgressPage *page, Failure *failure)
{
    const QJsonValue segments_value = reply.value(QLatin1String("segments"));
    const QJsonValue has_more_value = reply.value(QLatin1String("has_more"));
    const QJsonValue status = reply.value(QLatin1String("status"));
    if (!integer_equals(reply.value(QLatin1String("generation")), identity.generation)
        || reply.value(QLatin1String("upload_processing_mode"))
               != QJsonValue(QStringLiteral("background_v1"))
        || !status.isString() || status.toString() == QLatin1String("unavailable")
        || !segments_value.isArray() || !has_more_value.isBool())
        return fail(failure, http_status, k_progress_unreadable);
    const QJsonArray segments = segments_value.toArray();
    if (segments.size() > k_upload_progress_page_limit)
        return fail(failure, http_status, k_progress_unreadable);
    const bool has_more = has_more_value.toBool();

    const qint64 own_file = qint64(identity.file_ordinal);
    const qint64 wanted = qint64(segment_index);
    qint64 last_file = -1;
    qint64 last_segment = -1;
    std::map<quint64, QString> statuses;
    for (const QJsonValue &entry_value : segments) {
        const QJsonObject entry = entry_value.toObject();
        const qint64 file = integer_or_minus_one(entry.value(QLatin1String("file_ordinal")));
        const qint64 segment = integer_or_minus_one(entry.value(QLatin1String("segment_index")));
        const QString text = entry.value(QLatin1String("status")).toString();
        const bool own = file == own_file;
        if (segment < 0 || file < own_file || file < last_file || (own && segment < wanted)
            || (file == last_file && segment <= last_segment)
            || !integer_equals(entry.value(QLatin1String("generation")), identity.generation)
            || !integer_equals(entry.value(QLatin1String("attempt")), identity.attempt)
            || !entry.value(QLatin1String("status")).isString() || !segment_statuses().contains(text))
            return fail(failure, 400, k_progress_identity);
        if (own) {
            const QJsonValue file_id = entry.value(QLatin1String("file_id"));
            if (!file_id.isString() || file_id.toString() != identity.file_id)
                return fail(failure, 400, k_progress_identity);
            statuses[quint64(segment)] = text;
        }
        last_file = file;
        last_segment = segment;
    }
    if (has_more && segments.isEmpty())
        return fail(failure, 400, k_progress_identity);
    quint64 end = k_window_end_unbounded;
    if (has_more && last_file == own_file)
        end = quint64(last_segment) + 1;
    if (end <= segment_index)
        return fail(failure, 400, k_progress_identity);

    if (page != nullptr) {
        page->statuses = std::move(statuses);
        page->window_begin = segment_index;
        page->window_end = end;
        page->parallel_authorizations = reply.value(QLatin1String("upload_authorization_mode"))
                                        == QJsonValue(QStringLiteral("parallel_stable_cookie_v1"));
    }
    return true;
}

QString upload_progress_query(quint64 file_ordinal, quint64 segment_index)
{
    if (segment_index > 0)
        return QStringLiteral("after_file=%1&after_segment=%2").arg(file_ordinal).arg(segment_index - 1);
    if (file_ordinal > 0)
        return QStringLiteral("after_file=%1&after_segment=4294967295").arg(file_ordinal - 1);
    return {};
}

bool check_staged_segment(const std::optional<CloudUploadStagingSegment> &record,
                          const QString &load_error, const CloudUploadStagingIdentity &identity,
                          quint64 segment_index, QByteArray *sha512_hex, Failure *failure)
{
    if (!load_error.isEmpty())
        return fail(failure, 500, k_staging_unreadable);
    QByteArray digest;
    if (record) {
        digest = record->sha512;
        // Only a digest that decodes and re-encodes unchanged is ours: no capitals, no gaps.
        if (!cloud_upload_staging_identity_matches(identity, record->identity)
            || record->segment != segment_index || digest.size() != 128
            || QByteArray::fromHex(digest).toHex() != digest)
            return fail(failure, 500, k_staging_unreadable);
    }
    if (sha512_hex != nullptr)
        *sha512_hex = digest;
    return true;
}

} // namespace vorlen::native::cloud_replies
