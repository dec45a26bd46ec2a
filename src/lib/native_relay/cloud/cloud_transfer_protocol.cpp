/*
 * Checks a cloud link against the service's base address, takes the locator and job key out of it,
 * and derives keyed values with HKDF and HMAC. Segment keys and the recipient capability both pass
 * through detail::hkdf, each under its own label, so one job key yields unrelated results for each
 * use. The commitment chain is built by feeding each step's result back in as the next step's
 * previous value. Segment geometry needs no key and depends only on the file size and the frames
 * per segment.
 */
#include "native_relay/cloud/cloud_transfer_protocol.h"

#include "client_side_crypto/crypto_labels.h"
#include "crypto_hash/digest.h"
#include "desktop_client/relay/relay_base64url.h"
#include "desktop_client/relay/relay_links.h"
#include "native_relay/cloud/cloud_transfer_protocol_testing.h"

#include <QJsonDocument>
#include <QRegularExpression>

namespace vorlen::native::cloud_transfer {

namespace detail {

QByteArray b64(const QString &text)
{
    return desktop::relay::relay_base64url_decode_strict(text);
}

bool uuid(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral(
        "^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    // "$" also matches before a final line feed; the length rules that out.
    return text.size() == 36 && pattern.match(text).hasMatch();
}

QByteArray hkdf(const QByteArray &input_key, QByteArrayView info)
{
    if (input_key.size() != kJobKeyBytes)
        return {};
    QByteArray key = crypto::hkdf_sha256_32(input_key, info);
    if (key.size() != kJobKeyBytes)
        return {};
    return key;
}

QByteArray label(std::string_view text)
{
    // The length comes from the view, so a zero byte inside a label is copied and does not end it.
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

bool valid_frames_per_segment(quint64 frames_per_segment)
{
    // 2 is not in the set, although the other powers of two up to 32 are.
    return frames_per_segment == 1 || frames_per_segment == 4 || frames_per_segment == 8
           || frames_per_segment == 16 || frames_per_segment == 32;
}

bool decimal_text(const QString &text, qsizetype max_characters)
{
    if (text.isEmpty() || text.size() > max_characters)
        return false;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return false;
    }
    return text.size() == 1 || text.at(0) != u'0';
}

bool lower_hex(QByteArrayView text, qsizetype length)
{
    if (text.size() != length)
        return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

QByteArray compact(const QJsonObject &object)
{
    // QJsonObject keeps its keys sorted, so equal objects give the same bytes whatever order they
    // were filled in.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace detail

namespace {

constexpr quint64 kHttpsPort = 443;
constexpr quint64 kHttpPort = 80;

bool loopback_literal(const QUrl &url)
{
    // QUrl::host returns an IPv6 address without its brackets, hence the bare "::1" below.
    const QString host = url.host(QUrl::FullyDecoded);
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("::1");
}

int default_port(const QUrl &url)
{
    // Filling in the scheme's port lets a link with ":443" match an https base that names no port.
    return url.scheme() == QLatin1String("http") ? int(kHttpPort) : int(kHttpsPort);
}

QByteArray decimal(quint64 value)
{
    return QByteArray::number(value);
}

} // namespace

CloudLink parse_cloud_link(const QUrl &link, const QUrl &base, int highest_version,
                           bool allow_loopback_http)
{
    const QString scheme = link.scheme();
    const bool https = scheme == QLatin1String("https");
    const bool local_http = allow_loopback_http && scheme == QLatin1String("http")
                            && loopback_literal(link);
    if (!link.isValid() || !(https || local_http))
        return {};
    if (!link.userName(QUrl::FullyDecoded).isEmpty() || !link.password(QUrl::FullyDecoded).isEmpty()
        || !link.query().isEmpty())
        return {};
    // Scheme, host, port and path must all equal the base's, so a link to another server or page
    // is refused before its key is decoded.
    if (scheme != base.scheme() || link.host(QUrl::FullyDecoded) != base.host(QUrl::FullyDecoded)
        || link.port(default_port(link)) != base.port(default_port(base))
        || link.path(QUrl::FullyDecoded) != base.path(QUrl::FullyDecoded))
        return {};
    const auto items = desktop::relay::detail::relay_link_access_items(link,
                                                                      QStringLiteral("cloud"));
    if (!items
        || !(items->version == QLatin1String("v1")
             || (items->version == QLatin1String("v2") && highest_version >= 2)))
        return {};
    const QByteArray key = detail::b64(items->key);
    // 16 bytes take 22 unpadded base64url characters. The decoded sizes are checked too, since
    // text that does not decode comes back empty.
    if (items->locator.size() != kLocatorCharacters
        || detail::b64(items->locator).size() != kLocatorBytes || key.size() != kJobKeyBytes)
        return {};
    CloudLink result;
    result.valid = true;
    result.version = items->version == QLatin1String("v2") ? 2 : 1;
    result.locator = items->locator;
    result.job_key = key;
    return result;
}

QByteArray sha512_digest(QByteArrayView bytes)
{
    return crypto::sha512(bytes);
}

std::optional<SegmentGeometry> segment_geometry(quint64 size, quint64 frames_per_segment)
{
    if (!detail::valid_frames_per_segment(frames_per_segment))
        return std::nullopt;
    SegmentGeometry geometry;
    geometry.frames_per_segment = frames_per_segment;
    // An empty file is valid and has no frames and no segments.
    if (size == 0)
        return geometry;
    // Subtracting first admits a file of exactly kMaxFileBytes; size is not 0 here, so it cannot
    // wrap.
    if (size - 1 >= kMaxFileBytes)
        return std::nullopt;
    // Counting from the last byte's frame avoids a rounding-up sum. With 5242880 bytes and 4
    // frames per segment, last_frame is 4, giving 5 frames and 4 / 4 + 1 = 2 segments.
    const quint64 last_frame = (size - 1) / kFrameBytes;
    geometry.frame_count = last_frame + 1;
    geometry.segment_count = last_frame / frames_per_segment + 1;
    return geometry;
}

QByteArray derive_segment_key(const QByteArray &job_key, const SegmentIdentity &identity)
{
    if (!detail::uuid(identity.transfer_id) || !detail::uuid(identity.file_id)
        || identity.generation < 1 || identity.generation > kMaxCounter
        || identity.segment_index > kMaxCounter || identity.attempt < 1
        || identity.attempt > kMaxCounter)
        return {};
    // Zero bytes keep the fields apart: generation 1 with segment 12 and generation 11 with
    // segment 2 would otherwise both read "112". As the attempt is part of the text, a repeated
    // upload of a segment gets a different key.
    QByteArray info = detail::label(crypto::labels::kCloudSegmentKey);
    info += identity.transfer_id.toUtf8();
    info += '\0';
    info += identity.file_id.toUtf8();
    info += '\0';
    info += decimal(identity.generation);
    info += '\0';
    info += decimal(identity.segment_index);
    info += '\0';
    info += decimal(identity.attempt);
    return detail::hkdf(job_key, info);
}

QByteArray recipient_capability(const QByteArray &job_key, const QString &transfer_id)
{
    if (!detail::uuid(transfer_id))
        return {};
    return detail::hkdf(job_key,
                        detail::label(crypto::labels::kCloudRecipientProof) + transfer_id.toUtf8());
}

QByteArray commitment_step(const QByteArray &key, const QByteArray &previous, quint64 file_ordinal,
                           quint64 segment_index, const QByteArray &segment_sha512_hex)
{
    if (key.size() != kJobKeyBytes || !detail::lower_hex(segment_sha512_hex, 128))
        return {};
    // The first step of a chain has no predecessor; any later one must pass the 32 bytes returned
    // before. Since a refusal is also empty, a caller must stop on it, or the next step would
    // start a new chain.
    const QByteArray before = previous.isEmpty() ? QByteArray(32, '\0') : previous;
    if (before.size() != 32)
        return {};
    // The ordinal and the index are part of the message, so equal segments at different places
    // give different results.
    QByteArray message = detail::label(crypto::labels::kCloudCommitmentChain);
    message += decimal(file_ordinal);
    message += '\0';
    message += decimal(segment_index);
    message += '\0';
    message += segment_sha512_hex;
    message += '\0';
    message += before.toHex();
    const QByteArray mac = crypto::hmac_sha256(key, message);
    return mac.size() == 32 ? mac : QByteArray();
}

} // namespace vorlen::native::cloud_transfer
