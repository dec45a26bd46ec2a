#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtGlobal>

#include <map>
#include <optional>
#include <vector>
#include <utility>

namespace vorlen::native {
struct CloudUploadStagingIdentity;
struct CloudUploadStagingSegment;
} // namespace vorlen::native

// The checks of the cloud data plane's replies, for both sides. Each is pure: the reply's JSON,
// what the job knows, the loopback allowance and "now" in, pass or the failure out.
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

// ---- Receiving side ----

constexpr qsizetype k_inventory_page_limit = 64;
constexpr std::size_t k_inventory_buffer_limit = 64;

// What a receiving job knows of its file; items and grants must agree with it.
struct ReceiveIdentity
{
    QString transfer_id;
    QString file_id;
    quint64 generation = 0;
    quint64 attempt = 0;
    quint64 logical_size = 0;
    quint64 frames_per_segment = 0;
};

// The inventory buffer of a receiving job: accepted items by segment index, and the lowest
// position to ask again from for items dropped because the buffer was full.
struct InventoryBuffer
{
    std::map<quint64, QJsonObject> items;
    std::optional<qint64> rewind;
};

struct InventoryPage
{
    qint64 cursor = 0;
    qsizetype item_count = 0;
    bool terminal = false;
};

// One inventory page answered to `after`, merged into `buffer`: items below
// `committed_segments` only move the cursor; at most 64 are kept, the highest index going first
// and lowering the rewind. On failure `buffer` is left as it was.
[[nodiscard]] bool merge_inventory_page(const QJsonObject &reply, const ReceiveIdentity &identity,
                                        qint64 after, quint64 committed_segments,
                                        InventoryBuffer *buffer, InventoryPage *page,
                                        Failure *failure);

struct DownloadGrant
{
    QUrl url;
    QString object_etag;
    // The exact If-Match value: the etag in double quotes.
    QByteArray if_match;
    qint64 issued_at = 0;
    qint64 expires_at = 0;
    // Valid for 9 seconds or less: renewed instead of used.
    bool expired = false;
};

// The download grant of segment `segment_index`, whose accepted inventory item is `item` and
// whose ciphertext is `ciphertext_size` bytes.
[[nodiscard]] bool check_download_grant(const QJsonObject &reply, const ReceiveIdentity &identity,
                                        quint64 segment_index, const QJsonObject &item,
                                        quint64 ciphertext_size, bool allow_loopback,
                                        qint64 now_seconds, DownloadGrant *grant,
                                        Failure *failure);

// The "X-Amz-SignedHeaders" query item of a URL, fully decoded and split at ";" with empty
// parts kept; empty when the URL has none.
[[nodiscard]] QStringList signed_headers(const QUrl &url);

// What the object store answered to a segment GET.
struct ObjectAnswer
{
    bool network_error = false;
    // The body was read whole and within its limit.
    bool complete = false;
    int status = 0;
    std::optional<QByteArray> content_length;
    std::optional<QByteArray> etag;
    bool content_range = false;
    qint64 body_size = 0;
};

enum class ObjectVerdict {
    accepted,
    // 403 once the grant has expired: renewed with that status.
    renew,
    failed,
};

[[nodiscard]] ObjectVerdict check_object_answer(const ObjectAnswer &answer,
                                                const QString &object_etag,
                                                quint64 ciphertext_size, qint64 expires_at,
                                                qint64 now_seconds, Failure *failure);

} // namespace vorlen::native::cloud_replies
