#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <map>
#include <optional>
#include <utility>

namespace vorlen::native {
struct CloudUploadStagingIdentity;
struct CloudUploadStagingSegment;
} // namespace vorlen::native

// The checks of the cloud data plane's replies on the sending side. Each is pure: the reply's
// JSON, what the job knows, the loopback allowance and "now" in, pass or the failure out.
namespace vorlen::native::cloud_replies {

// A JSON number that is finite, integral, not negative (-0 is 0) and at most 2^53 - 1.
[[nodiscard]] bool inventory_integer(const QJsonValue &value);

// An origin: https, or http on 127.0.0.1 or [::1] when loopback is allowed; a host, no user,
// query or fragment, path empty or "/". It also passes desktop_url_is_allowed.
[[nodiscard]] bool valid_origin(const QUrl &origin, bool allow_loopback);

// The identity a reply must echo.
struct SendIdentity
{
    QString transfer_id;
    QString file_id;
    quint64 generation = 0;
    quint64 attempt = 0;
    quint64 file_ordinal = 0;
};

// A failed check: the status Job::fail takes and the fixed text shown to the user.
struct Failure
{
    int status = 0;
    QString message;
};

struct UploadGrant
{
    QUrl edge_origin;
    QString grant_id;
    QString grant_token;
    QJsonObject upload;
    QJsonValue expires_at;
};

// The authorization reply. A missing edge_origin falls back to the context's, which must be
// valid too.
[[nodiscard]] bool check_upload_grant(const QJsonObject &reply, const QUrl &context_edge_origin,
                                      bool allow_loopback, UploadGrant *grant, Failure *failure);

struct DirectUpload
{
    QUrl url;
    QList<std::pair<QByteArray, QByteArray>> headers;
    qint64 upload_expires_at = 0;
    qint64 grant_expires_at = 0;
    // True when the relevant expiry is 9 seconds or less away: retried as an expired grant.
    bool expired = false;
};

// The grant's direct upload descriptor and both expiries. With the payload already stored the
// grant's own expiry bounds what follows, else the upload's.
[[nodiscard]] bool check_direct_upload(const UploadGrant &grant, qint64 ciphertext_size,
                                       bool payload_uploaded, bool allow_loopback,
                                       qint64 now_seconds, DirectUpload *upload, Failure *failure);

struct CommitReceipt
{
    qint64 integrity_ms = 0;
};

// The edge's confirmation of one stored segment.
[[nodiscard]] bool check_commit_receipt(const QJsonObject &reply, const SendIdentity &identity,
                                        quint64 segment_index, qint64 ciphertext_size,
                                        const QByteArray &sha512_hex, CommitReceipt *receipt,
                                        Failure *failure);

// The "uploaded" report's answer: staged, or nothing.
[[nodiscard]] bool upload_was_staged(const QJsonObject &reply);

constexpr qsizetype k_upload_progress_page_limit = 128;
constexpr quint64 k_window_end_unbounded = ~quint64(0);

struct UploadProgressPage
{
    std::map<quint64, QString> statuses; // the job's own file only
    quint64 window_begin = 0;
    quint64 window_end = 0; // exclusive; the maximum stands for every later segment
    bool parallel_authorizations = false;
};

// A 2xx upload-progress page read for segment `segment_index` of the job's file. A page that
// breaks its own rules fails with `http_status`; a page naming segments it may not fails 400.
[[nodiscard]] bool check_upload_progress_page(const QJsonObject &reply,
                                              const SendIdentity &identity,
                                              quint64 segment_index, int http_status,
                                              UploadProgressPage *page, Failure *failure);

// The query of an upload-progress request: the position just before the wanted segment.
[[nodiscard]] QString upload_progress_query(quint64 file_ordinal, quint64 segment_index);

// The durable staging record of a segment the service already holds, as the staging callback
// read it (`load_error` empty when the read worked). No record is no digest to reuse; a record
// must be this job's, of this segment, with a digest of 128 lowercase hex characters.
[[nodiscard]] bool check_staged_segment(const std::optional<CloudUploadStagingSegment> &record,
                                        const QString &load_error,
                                        const CloudUploadStagingIdentity &identity,
                                        quint64 segment_index, QByteArray *sha512_hex,
                                        Failure *failure);

} // namespace vorlen::native::cloud_replies
