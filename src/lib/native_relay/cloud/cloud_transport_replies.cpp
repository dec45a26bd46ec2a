/*
 * Checks the service's and the object store's answers for cloud uploads and downloads before
 * anything acts on them. For an upload, check_upload_grant extracts the grant, check_direct_upload
 * then examines the descriptor inside it, and the receipt and progress checks compare later
 * replies with the sender's identity. For a download, inventory pages are merged into a buffer, an
 * inventory item is matched against its download grant, and the object's answer is matched against
 * the granted tag and size. Results are written out only after a reply has passed in full.
 */
#include "native_relay/cloud/cloud_transport_replies.h"

#include "core/desktop_url_rule.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"
#include "native_relay/cloud/cloud_upload_staging.h"

#include <QJsonArray>
#include <QUrlQuery>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace vorlen::native::cloud_replies {

namespace {

// This is 2^53 - 1; up to here a double holds each integer exactly, so the casts to 64-bit types
// lose nothing.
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
const QString k_inventory_page_invalid = QStringLiteral("Cloud inventory page is invalid.");
const QString k_inventory_identity = QStringLiteral("Cloud inventory encryption identity is invalid.");
const QString k_inventory_changed = QStringLiteral("Cloud inventory segment changed.");
const QString k_inventory_cursor = QStringLiteral("Cloud inventory cursor is invalid.");
const QString k_download_descriptor = QStringLiteral("Cloud download descriptor is invalid.");
const QString k_segment_download = QStringLiteral("Cloud segment download failed.");
constexpr qint64 k_grant_lifetime_floor_seconds = 60;

// Returns false so that a check can record its reason and leave in one statement. A null failure
// is allowed and only loses the details.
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

// Plain http needs both the caller's permission and a literal loopback address; the name
// "localhost" does not qualify.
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
    // The range check runs first, because casting a negative or fractional double would give a
    // number that might match by accident.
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

bool lowercase_hex(const QString &text, qsizetype length)
{
    if (text.size() != length)
        return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f')))
            return false;
    }
    return true;
}

bool string_equals(const QJsonValue &value, const QString &expected)
{
    // The type is tested because toString turns any other type into an empty string, which would
    // equal an empty expected value.
    return value.isString() && value.toString() == expected;
}

// One inventory item, against the page so far and the job's file.
bool inventory_item_is_valid(const QJsonValue &value, const ReceiveIdentity &identity,
                             quint64 segment_count, qint64 previous_sequence, quint64 *index,
                             qint64 *sequence)
{
    if (!value.isObject())
        return false;
    const QJsonObject item = value.toObject();
    const QJsonValue segment = item.value(QLatin1String("segment_index"));
    const QJsonValue order = item.value(QLatin1String("sequence"));
    if (!inventory_integer(segment) || !inventory_integer(order))
        return false;
    const quint64 segment_index = quint64(segment.toDouble());
    const qint64 item_sequence = qint64(order.toDouble());
    // Sequences must rise strictly, so a repeated or reordered item is refused. For a page's first
    // item, previous_sequence is the cursor the page was asked for.
    if (segment_index >= segment_count || item_sequence <= previous_sequence)
        return false;
    // The ciphertext size is worked out from the file's own size and framing, and the item has to
    // agree with it. This also covers a shorter last segment.
    const auto layout = cloud_transfer::segment_layout(identity.logical_size,
                                                       identity.frames_per_segment, segment_index);
    if (!layout
        || !integer_equals(item.value(QLatin1String("generation")), identity.generation)
        || !integer_equals(item.value(QLatin1String("attempt")), identity.attempt)
        || !integer_equals(item.value(QLatin1String("expected_ciphertext_size")),
                           layout->ciphertext_size))
        return false;
    const QJsonValue sha512 = item.value(QLatin1String("sha512"));
    if (!sha512.isString() || !lowercase_hex(sha512.toString(), 128))
        return false;
    // The file id may be left out, but once the key is present it must match; a null value counts
    // as a mismatch.
    if (item.contains(QLatin1String("file_id"))
        && !string_equals(item.value(QLatin1String("file_id")), identity.file_id))
        return false;
    *index = segment_index;
    *sequence = item_sequence;
    return true;
}

bool cursor_equals(const QJsonValue &cursor, qint64 expected)
{
    // The cursor may come as text or as a number. Text must be the plain decimal form, so "17"
    // matches 17 while "017" does not.
    if (cursor.isString())
        return cursor.toString() == QString::number(expected);
    return inventory_integer(cursor) && qint64(cursor.toDouble()) == expected;
}

bool canonical_uuid(const QJsonValue &value)
{
    if (!value.isString())
        return false;
    const QString text = value.toString();
    const QUuid uuid(text);
    // QUuid also parses braces and capitals, so the text has to survive the round trip unchanged.
    return !uuid.isNull() && uuid.toString(QUuid::WithoutBraces) == text;
}

bool etag_is_valid(const QJsonValue &value)
{
    if (!value.isString())
        return false;
    const QString etag = value.toString();
    if (etag.isEmpty() || etag.size() > k_etag_limit)
        return false;
    for (const QChar c : etag) {
        const char16_t u = c.unicode();
        // Quotes and backslashes are refused along with spaces, control characters and non-ASCII
        // text, because check_download_grant puts the tag between quotes in a header value.
        if (u < 0x21 || u > 0x7e || u == '"' || u == '\\')
            return false;
    }
    return true;
}

bool integer_value(const QJsonValue &value, qint64 *out)
{
    if (!inventory_integer(value))
        return false;
    *out = qint64(value.toDouble());
    return true;
}

} // namespace

// Gate for numbers in these replies: callers cast to an integer type only after it has passed.
// Zero is accepted, so a field that must be positive needs its own test.
bool inventory_integer(const QJsonValue &value)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    return std::isfinite(number) && number >= 0.0 && number <= k_max_inventory_integer
           && std::floor(number) == number;
}

// Accepts a bare origin only: scheme, host and optional port. A lone "/" counts as no path, while
// credentials, a query, a fragment or any longer path is refused.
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
    // Testing for the key separates a missing origin, which falls back to the context's, from a
    // null or mistyped one, which is refused.
    if (reply.contains(QLatin1String("edge_origin"))) {
        const QJsonValue value = reply.value(QLatin1String("edge_origin"));
        if (!value.isString())
            return fail(failure, 400, k_grant_invalid);
        result.edge_origin = QUrl(value.toString(), QUrl::StrictMode);
    } else {
        result.edge_origin = context_edge_origin;
    }
    // The fallback origin goes through the same check as one from the reply.
    if (!valid_origin(result.edge_origin, allow_loopback))
        return fail(failure, 400, k_grant_invalid);
    // toString yields an empty string for a missing or mistyped value, so the emptiness test below
    // covers those cases too.
    result.grant_id = reply.value(QLatin1String("grant_id")).toString();
    result.grant_token = reply.value(QLatin1String("grant_token")).toString();
    if (result.grant_id.isEmpty() || result.grant_token.isEmpty())
        return fail(failure, 400, k_grant_invalid);
    // Taken over without a look inside: a missing descriptor becomes an empty object here, which
    // check_direct_upload refuses for its lack of a url.
    result.upload = reply.value(QLatin1String("upload")).toObject();
    result.expires_at = reply.value(QLatin1String("expires_at"));
    if (grant != nullptr)
        *grant = std::move(result);
    return true;
}

// Takes the grant filled in by check_upload_grant. An expired grant is still a success here,
// reported through the expired flag, so the caller must look at that flag before using the upload.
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
    // Unlike an origin, this address may carry a path and a query; only credentials and a fragment
    // are ruled out.
    if (!result.url.isValid() || result.url.host().isEmpty() || !result.url.userInfo().isEmpty()
        || result.url.hasFragment() || !allowed_scheme(result.url, allow_loopback)
        || !desktop::desktop_url_is_allowed(result.url, false))
        return fail(failure, 400, k_descriptor_invalid);

    // Comparing whole JSON values covers the type as well: a missing method is undefined and never
    // equals the text.
    if (descriptor.value(QLatin1String("method")) != QJsonValue(QStringLiteral("PUT")))
        return fail(failure, 400, k_descriptor_invalid);

    const QJsonValue upload_expiry = descriptor.value(QLatin1String("expires_at"));
    // Both expiries have to be present and positive, even though only one of them decides expiry
    // below.
    if (!inventory_integer(upload_expiry) || upload_expiry.toDouble() <= 0.0
        || !inventory_integer(grant.expires_at) || grant.expires_at.toDouble() <= 0.0)
        return fail(failure, 400, k_descriptor_invalid);
    result.upload_expires_at = qint64(upload_expiry.toDouble());
    result.grant_expires_at = qint64(grant.expires_at.toDouble());

    const QJsonValue size = descriptor.value(QLatin1String("expected_ciphertext_size"));
    // The sign is tested before the cast, which would turn -1 into a huge unsigned number.
    if (ciphertext_size < 0 || !integer_equals(size, quint64(ciphertext_size)))
        return fail(failure, 400, k_descriptor_invalid);

    const QJsonValue headers_value = descriptor.value(QLatin1String("required_headers"));
    if (!headers_value.isObject())
        return fail(failure, 400, k_descriptor_invalid);
    const QJsonObject headers = headers_value.toObject();
    // With the size fixed at two, the two comparisons account for the whole set, so a reply cannot
    // add a header of its own to the request.
    if (headers.size() != 2
        || headers.value(QLatin1String("content-type"))
               != QJsonValue(QStringLiteral("application/octet-stream"))
        || headers.value(QLatin1String("if-none-match")) != QJsonValue(QStringLiteral("*")))
        return fail(failure, 400, k_descriptor_invalid);
    for (auto it = headers.begin(); it != headers.end(); ++it)
        result.headers.append({it.key().toLatin1(), it.value().toString().toLatin1()});

    // Before the payload is sent, the upload address must still be usable; afterwards only the
    // grant matters.
    const qint64 expiry = payload_uploaded ? result.grant_expires_at : result.upload_expires_at;
    // Expiry is called early by the margin. With an expiry of 1000, a clock at 990 leaves 10
    // seconds and passes, while 991 leaves 9 and counts as expired.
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
    // A segment committed earlier is as good as one committed now, so repeating a confirmation
    // succeeds as long as the rest matches.
    if (status != QLatin1String("committed") && status != QLatin1String("already_committed"))
        return fail(failure, 400, k_receipt_mismatch);
    const QJsonValue transfer_id = reply.value(QLatin1String("transfer_id"));
    const QJsonValue file_id = reply.value(QLatin1String("file_id"));
    const QJsonValue sha512 = reply.value(QLatin1String("sha512"));
    // The caller's own digest must not be empty, or an empty one in the reply would match it.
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
    // The timing is optional, but a present value that is not a whole number in range spoils the
    // receipt.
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

// Reads one page of segment states, starting at segment_index of the sender's file. The page may
// run on into later files, whose entries are checked for order, counters and status but not
// recorded.
bool check_upload_progress_page(const QJsonObject &reply, const SendIdentity &identity,
                                quint64 segment_index, int http_status,
                                UploadProgressPage *page, Failure *failure)
{
    const QJsonValue segments_value = reply.value(QLatin1String("segments"));
    const QJsonValue has_more_value = reply.value(QLatin1String("has_more"));
    const QJsonValue status = reply.value(QLatin1String("status"));
    // Failures here and for an oversized page carry the HTTP status of the answer, whereas wrong
    // entries further down are reported as 400.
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
    // Starting below zero lets file 0 and segment 0 pass the order test as a first entry.
    qint64 last_file = -1;
    qint64 last_segment = -1;
    std::map<quint64, QString> statuses;
    for (const QJsonValue &entry_value : segments) {
        const QJsonObject entry = entry_value.toObject();
        const qint64 file = integer_or_minus_one(entry.value(QLatin1String("file_ordinal")));
        const qint64 segment = integer_or_minus_one(entry.value(QLatin1String("segment_index")));
        const QString text = entry.value(QLatin1String("status")).toString();
        const bool own = file == own_file;
        // Entries must rise by file and then by segment, starting no earlier than the wanted
        // position. When asking for file 2 from segment 5, (2,5), (2,7), (3,0) passes; (2,4) is
        // too early, and a second (2,7) is a repeat. A malformed number arrives as -1 and fails
        // the same tests.
        if (segment < 0 || file < own_file || file < last_file || (own && segment < wanted)
            || (file == last_file && segment <= last_segment)
            || !integer_equals(entry.value(QLatin1String("generation")), identity.generation)
            || !integer_equals(entry.value(QLatin1String("attempt")), identity.attempt)
            || !entry.value(QLatin1String("status")).isString() || !segment_statuses().contains(text))
            return fail(failure, 400, k_progress_identity);
        // Only the sender's own file id is known here, so entries of later files are not compared
        // by id.
        if (own) {
            const QJsonValue file_id = entry.value(QLatin1String("file_id"));
            if (!file_id.isString() || file_id.toString() != identity.file_id)
                return fail(failure, 400, k_progress_identity);
            statuses[quint64(segment)] = text;
        }
        last_file = file;
        last_segment = segment;
    }
    // An empty page that promises more would give the caller no position to continue from.
    if (has_more && segments.isEmpty())
        return fail(failure, 400, k_progress_identity);
    // The window tells how far the page speaks for the file. If more follows and the last entry is
    // segment 9 of this file, it ends at 10. If the page reached a later file or nothing follows,
    // this file is covered to its end, so a segment without a status is truly unreported.
    quint64 end = k_window_end_unbounded;
    if (has_more && last_file == own_file)
        end = quint64(last_segment) + 1;
    if (end <= segment_index)
        return fail(failure, 400, k_progress_identity);

    if (page != nullptr) {
        page->statuses = std::move(statuses);
        page->window_begin = segment_index;
        page->window_end = end;
        // Any other value, or none, leaves parallel authorizations off without failing the page.
        page->parallel_authorizations = reply.value(QLatin1String("upload_authorization_mode"))
                                        == QJsonValue(QStringLiteral("parallel_stable_cookie_v1"));
    }
    return true;
}

// The service is asked for what comes after a position, so the query names the place just before
// the wanted segment. File 2, segment 7 gives after_file=2 and after_segment=6. File 2, segment 0
// steps back to file 1 with after_segment=4294967295. The very first segment needs no query at
// all.
QString upload_progress_query(quint64 file_ordinal, quint64 segment_index)
{
    if (segment_index > 0)
        return QStringLiteral("after_file=%1&after_segment=%2").arg(file_ordinal).arg(segment_index - 1);
    if (file_ordinal > 0)
        return QStringLiteral("after_file=%1&after_segment=4294967295").arg(file_ordinal - 1);
    return {};
}

// Having no record is a success with an empty digest, so callers tell "nothing staged" from
// "unreadable" by the return value and not by the digest.
bool check_staged_segment(const std::optional<CloudUploadStagingSegment> &record,
                          const QString &load_error, const CloudUploadStagingIdentity &identity,
                          quint64 segment_index, QByteArray *sha512_hex, Failure *failure)
{
    if (!load_error.isEmpty())
        return fail(failure, 500, k_staging_unreadable);
    QByteArray digest;
    if (record) {
        // The record must belong to this upload and this segment; a mismatch is treated as damaged
        // storage and not as an absent record.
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

namespace vorlen::native::cloud_replies {

// Adds one page to the buffer of segments waiting to be fetched. The buffer is bounded: when it
// overflows, the entry with the highest index is dropped and rewind remembers where to read again
// to get it back.
bool merge_inventory_page(const QJsonObject &reply, const ReceiveIdentity &identity, qint64 after,
                          quint64 committed_segments, InventoryBuffer *buffer, InventoryPage *page,
                          Failure *failure)
{
    const QJsonValue items_value = reply.value(QLatin1String("items"));
    if (!items_value.isArray() || items_value.toArray().size() > k_inventory_page_limit)
        return fail(failure, 400, k_inventory_page_invalid);
    const auto geometry =
        cloud_transfer::segment_geometry(identity.logical_size, identity.frames_per_segment);
    if (!geometry)
        return fail(failure, 400, k_inventory_identity);

    // Merged into a copy, so that a page failing anywhere changes nothing.
    InventoryBuffer merged = buffer != nullptr ? *buffer : InventoryBuffer{};
    // Moves on with each valid item, including those skipped below, since the page's cursor counts
    // them too.
    qint64 last = after;
    const QJsonArray items = items_value.toArray();
    for (const QJsonValue &value : items) {
        quint64 index = 0;
        qint64 sequence = 0;
        if (!inventory_item_is_valid(value, identity, geometry->segment_count, last, &index,
                                     &sequence))
            return fail(failure, 400, k_inventory_identity);
        last = sequence;
        // Segments below this index are already done, so they are validated and then left out of
        // the buffer.
        if (index < committed_segments)
            continue;
        const QJsonObject item = value.toObject();
        const auto held = merged.items.find(index);
        // Seeing a segment again is normal after a rewind, but it must be identical to the entry
        // held.
        if (held != merged.items.end() && held->second != item)
            return fail(failure, 400, k_inventory_changed);
        merged.items[index] = item;
        // The dropped entry may be the one just added. Giving up the highest index keeps the
        // segments needed soonest.
        if (merged.items.size() > k_inventory_buffer_limit) {
            const auto highest = std::prev(merged.items.end());
            // Pages hold items after a cursor, so reading again from one below the dropped item's
            // sequence brings it back.
            const qint64 again =
                qint64(highest->second.value(QLatin1String("sequence")).toDouble()) - 1;
            // The earliest position wins: dropping sequence 40 and then 25 sets rewind to 39 and
            // then 24, from where both are read again.
            merged.rewind = merged.rewind ? std::min(*merged.rewind, again) : again;
            merged.items.erase(highest);
        }
    }
    // The cursor must be the last item's sequence. On an empty page it must equal the one asked
    // for.
    if (!cursor_equals(reply.value(QLatin1String("cursor")), last))
        return fail(failure, 400, k_inventory_cursor);

    if (buffer != nullptr)
        *buffer = std::move(merged);
    if (page != nullptr) {
        page->cursor = last;
        // Counts the items received, not those kept, so it can exceed what the buffer gained.
        page->item_count = items.size();
        page->terminal = reply.value(QLatin1String("terminal")).toBool(false);
    }
    return true;
}

QStringList signed_headers(const QUrl &url)
{
    // In a presigned address this parameter lists the headers its signature covers, so
    // "host;if-match" yields two names. An address without it yields an empty list.
    const QUrlQuery query(url);
    if (!query.hasQueryItem(QStringLiteral("X-Amz-SignedHeaders")))
        return {};
    return query.queryItemValue(QStringLiteral("X-Amz-SignedHeaders"), QUrl::FullyDecoded)
        .split(QLatin1Char(';'), Qt::KeepEmptyParts);
}

// Accepts a grant only if it describes the very object version the inventory item promised. As
// with uploads, an expired grant still returns true and sets its flag.
bool check_download_grant(const QJsonObject &reply, const ReceiveIdentity &identity,
                          quint64 segment_index, const QJsonObject &item, quint64 ciphertext_size,
                          bool allow_loopback, qint64 now_seconds, DownloadGrant *grant,
                          Failure *failure)
{
    DownloadGrant result;
    const QJsonValue url = reply.value(QLatin1String("url"));
    if (!url.isString())
        return fail(failure, 400, k_download_descriptor);
    result.url = QUrl(url.toString(), QUrl::StrictMode);
    // The signature has to cover if-match, which ties the address to requests that send that
    // header.
    if (!result.url.isValid() || result.url.isRelative() || result.url.host().isEmpty()
        || !result.url.userInfo().isEmpty() || result.url.hasFragment()
        || !allowed_scheme(result.url, allow_loopback)
        || !desktop::desktop_url_is_allowed(result.url, false)
        || !signed_headers(result.url).contains(QStringLiteral("if-match")))
        return fail(failure, 400, k_download_descriptor);

    if (reply.value(QLatin1String("method")) != QJsonValue(QStringLiteral("GET"))
        || !canonical_uuid(reply.value(QLatin1String("authorization_id"))))
        return fail(failure, 400, k_download_descriptor);

    const QJsonValue etag = reply.value(QLatin1String("object_etag"));
    if (!etag_is_valid(etag))
        return fail(failure, 400, k_download_descriptor);
    result.object_etag = etag.toString();
    // HTTP wants an entity tag in quotes: a tag of abc is sent as "abc", quotes included.
    result.if_match = '"' + result.object_etag.toLatin1() + '"';
    const QJsonValue headers = reply.value(QLatin1String("required_headers"));
    // Exactly one header may be required, and its value must be the quoted tag built above.
    if (!headers.isObject() || headers.toObject().size() != 1
        || headers.toObject().value(QLatin1String("if-match"))
               != QJsonValue(QString::fromLatin1(result.if_match)))
        return fail(failure, 400, k_download_descriptor);

    // The item's numbers are tested as integers before the comparison, because two missing values
    // are both undefined and would compare equal. The digest's type is tested for the same reason.
    const QJsonValue item_sha512 = item.value(QLatin1String("sha512"));
    if (!string_equals(reply.value(QLatin1String("transfer_id")), identity.transfer_id)
        || !string_equals(reply.value(QLatin1String("file_id")), identity.file_id)
        || !integer_equals(reply.value(QLatin1String("segment_index")), segment_index)
        || !inventory_integer(item.value(QLatin1String("generation")))
        || reply.value(QLatin1String("generation")) != item.value(QLatin1String("generation"))
        || !inventory_integer(item.value(QLatin1String("attempt")))
        || reply.value(QLatin1String("attempt")) != item.value(QLatin1String("attempt"))
        || !integer_equals(reply.value(QLatin1String("expected_ciphertext_size")),
                           ciphertext_size)
        || !item_sha512.isString() || !string_equals(reply.value(QLatin1String("sha512")),
                                                     item_sha512.toString()))
        return fail(failure, 400, k_download_descriptor);

    // A grant must last more than 60 seconds from its issue: issued at 1000, an expiry of 1060 is
    // refused and 1061 passes. Both numbers are at most 2^53 - 1, so the sum cannot overflow.
    if (!integer_value(reply.value(QLatin1String("issued_at")), &result.issued_at)
        || !integer_value(reply.value(QLatin1String("expires_at")), &result.expires_at)
        || result.issued_at + k_grant_lifetime_floor_seconds >= result.expires_at)
        return fail(failure, 400, k_download_descriptor);
    result.expired = result.expires_at - now_seconds <= k_grant_margin_seconds;
    if (grant != nullptr)
        *grant = std::move(result);
    return true;
}

// Sorts the answer to an object request into use it, ask for a new grant, or give up.
ObjectVerdict check_object_answer(const ObjectAnswer &answer, const QString &object_etag,
                                  quint64 ciphertext_size, qint64 expires_at, qint64 now_seconds,
                                  Failure *failure)
{
    // A refusal at or after the expiry is put down to the old grant, so a new one is worth asking
    // for. A 403 before that falls through and fails.
    if (answer.status == 403 && now_seconds >= expires_at) {
        if (failure != nullptr)
            *failure = Failure{403, QString()};
        return ObjectVerdict::renew;
    }
    const QByteArray quoted = '"' + object_etag.toLatin1() + '"';
    // Only a complete 200 answer will do, since a range would be just part of the segment. The
    // length is checked twice, as the header states it and as the body arrived, and the tag must
    // be the granted one in quotes. A negative body size is ruled out before the cast.
    const bool accepted = !answer.network_error && answer.complete && answer.status == 200
                          && !answer.content_range && !object_etag.isEmpty()
                          && answer.content_length == QByteArray::number(ciphertext_size)
                          && answer.etag == quoted && answer.body_size >= 0
                          && quint64(answer.body_size) == ciphertext_size;
    if (accepted)
        return ObjectVerdict::accepted;
    // Passes on the status of the answer, so the caller can still tell one HTTP error from
    // another.
    fail(failure, answer.status, k_segment_download);
    return ObjectVerdict::failed;
}

} // namespace vorlen::native::cloud_replies
