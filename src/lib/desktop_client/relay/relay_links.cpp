/*
 * Builds, parses and seals the links through which a recipient reaches a relay transfer. A
 * download link carries the endpoint, token and optional content key in its fragment; a single
 * link carries a locator and a key, and the transfer details sit in a descriptor sealed under a
 * key derived from that link key. Builders and parsers mirror each other, so a format change has
 * to be made on both sides. Refusals come back as a result with valid false and an error text, an
 * empty value or nullopt. The functions share no mutable state and can be called in any order.
 */
#include "desktop_client/relay/relay_links.h"

#include "client_side_crypto/crypto_labels.h"
#include "client_side_crypto/relay_link_cipher.h"
#include "client_side_crypto/ws_relay_encryption.h"
#include "crypto_hash/digest.h"
#include "desktop_client/relay/relay_base64url.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrlQuery>

namespace vorlen::desktop::relay {

namespace {

constexpr int kLinksLocatorBytes = 16;
constexpr int kKeyBytes = 32;
constexpr qsizetype kMaxDescriptorPlain = 16384;
// With a 24-byte nonce and a 16-byte tag the bounds are 41 and 16424 bytes: at least one byte of
// ciphertext, at most 16384. They are checked on the decoded bytes, not on the base64url text.
constexpr qsizetype kMinSealed = crypto::kXChaChaNonceBytes + crypto::kXChaChaTagBytes + 1;
constexpr qsizetype kMaxSealed = kMaxDescriptorPlain + crypto::kXChaChaNonceBytes + crypto::kXChaChaTagBytes;

QByteArray links_label(std::string_view text)
{
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// Used for download links, whose dp may also be a plain URL and whose key text comes from outside.
// Single links go through relay_base64url_decode_strict instead. Callers judge the outcome by its
// content or size.
QByteArray lenient_decode(const QString &text)
{
    return crypto::decode_base64url(text.toLatin1());
}

// The query text the fragment reader works on, and whether there is one at all.
std::optional<QString> fragment_query(const QString &link)
{
    // Accepts a whole URL, a fragment with or without its '#', or a bare token. The fragment is
    // taken fully encoded so that an escaped '&' or '=' inside a value is not read as a separator.
    // Text with neither separator gives nullopt, which download_fragment_value treats as a bare
    // token.
    const QString trimmed = link.trimmed();
    const QUrl url(trimmed, QUrl::TolerantMode);
    if (url.isValid() && !url.fragment().isEmpty())
        return url.fragment(QUrl::FullyEncoded);
    QString text = trimmed;
    if (text.startsWith(QLatin1Char('#')))
        text.remove(0, 1);
    if (text.contains(QLatin1Char('=')) || text.contains(QLatin1Char('&')))
        return text;
    return std::nullopt;
}

QString origin_text(const QUrl &origin)
{
    QString text = origin.toString(QUrl::PrettyDecoded);
    if (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

RelayDownloadLink refused(const char *message)
{
    RelayDownloadLink link;
    link.error = QString::fromUtf8(message);
    return link;
}

RelaySingleLink refused_single(const char *message)
{
    RelaySingleLink link;
    link.error = QString::fromUtf8(message);
    return link;
}

bool valid_locator(const QString &locator)
{
    // The locator travels as text, but its validity is judged by the decoded length, 16 bytes.
    return relay_base64url_decode_strict(locator).size() == kLinksLocatorBytes;
}

} // namespace

namespace detail {

bool relay_link_http_origin(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() && url.userInfo().isEmpty()
        && (scheme == QLatin1String("https") || scheme == QLatin1String("http"));
}

QUrl relay_link_share_url(const QUrl &origin, const QString &fragment)
{
    QUrl url = origin;
    url.setQuery(QString());
    QString path = url.path(QUrl::FullyDecoded);
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + QStringLiteral("/dl"), QUrl::DecodedMode);
    url.setFragment(fragment, QUrl::TolerantMode);
    return url;
}

QUrl relay_link_origin(const QUrl &link)
{
    QUrl origin = link;
    const QString path = origin.path(QUrl::FullyDecoded);
    // A path without the suffix is kept whole, so this does not prove that the link pointed at
    // "/dl"; callers get whatever base the link had.
    if (path.endsWith(QLatin1String("/dl")))
        origin.setPath(path.chopped(3), QUrl::DecodedMode);
    origin.setQuery(QString());
    origin.setFragment(QString());
    return origin;
}

std::optional<RelayLinkAccessItems> relay_link_access_items(const QUrl &link, const QString &version_key)
{
    // The fragment is split while still encoded and the items are decoded afterwards, so "%26" in
    // a value cannot create an extra item.
    const auto items = QUrlQuery(link.fragment(QUrl::FullyEncoded)).queryItems(QUrl::FullyDecoded);
    int versions = 0;
    int locators = 0;
    int keys = 0;
    RelayLinkAccessItems found;
    for (const auto &[name, value] : items) {
        if (name == version_key) {
            ++versions;
            found.version = value;
        } else if (name == QLatin1String("j")) {
            ++locators;
            found.locator = value;
        } else if (name == QLatin1String("k")) {
            ++keys;
            found.key = value;
        }
    }
    // The total and the single counts are both needed. A fragment with the version and two "j"
    // items has three items but no "k", and one with a fourth, unknown item has all counts at 1;
    // both are refused.
    if (items.size() != 3 || versions != 1 || locators != 1 || keys != 1)
        return std::nullopt;
    return found;
}

// Returns an empty string for a missing key as well as for a key without a value; use
// download_fragment_has_key where the difference matters.
QString download_fragment_value(const QString &link, const QString &key)
{
    const std::optional<QString> query = fragment_query(link);
    if (!query) {
        // A bare token is the "dp" value.
        return key == QLatin1String("dp") ? link.trimmed().remove(QRegularExpression(QStringLiteral("^#")))
                                          : QString();
    }
    return QUrlQuery(*query).queryItemValue(key, QUrl::PrettyDecoded);
}

// A bare token has no keys, so it cannot announce encryption. A key with an empty value, as in
// "enc=", still counts as present.
bool download_fragment_has_key(const QString &link, const QString &key)
{
    const std::optional<QString> query = fragment_query(link);
    return query && QUrlQuery(*query).hasQueryItem(key);
}

bool valid_transfer_id(const QString &transfer_id)
{
    // Lower-case hex in groups of 8-4-4-4-12; upper-case digits are refused, not converted, since
    // the id is compared as text and enters the authenticated data byte for byte.
    static const QRegularExpression pattern(QStringLiteral(
        "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    return pattern.match(transfer_id).hasMatch();
}

// The consistency rule applied both before sealing and after opening. "v2" needs a 32-byte content
// key, with resume profile and attempt id either both set or both empty; "none" needs all three
// empty. A token with surrounding whitespace is refused, not trimmed.
bool valid_descriptor(const RelaySingleLinkDescriptor &d)
{
    if (d.version != 1 || !valid_transfer_id(d.transfer_id) || d.direct_url_token.isEmpty()
        || d.direct_url_token != d.direct_url_token.trimmed()) {
        return false;
    }
    if (d.encryption == QLatin1String("v2")) {
        if (d.content_key.size() != kKeyBytes)
            return false;
        if (d.resume_profile.isEmpty())
            return d.encryption_attempt_id.isEmpty();
        return d.resume_profile == QLatin1String("fixed-v1") && !d.encryption_attempt_id.isEmpty();
    }
    return d.encryption == QLatin1String("none") && d.content_key.isEmpty()
        && d.resume_profile.isEmpty() && d.encryption_attempt_id.isEmpty();
}

// The link key is not used for the cipher directly; the label ties the derived key to this one
// purpose. A key of the wrong length gives an empty array, which callers must catch by size before
// using the cipher.
QByteArray descriptor_key(const QByteArray &link_key)
{
    if (link_key.size() != kKeyBytes)
        return {};
    return crypto::hkdf_sha256_32(link_key, links_label(crypto::labels::kRelaySingleLinkDescriptorKey));
}

// Joins label, locator and transfer id with zero bytes, so that no two different pairs of valid
// values give the same bytes. A descriptor moved to another locator or transfer id therefore fails
// to open. Any change here makes descriptors that are already sealed unreadable.
QByteArray descriptor_aad(const QString &locator, const QString &transfer_id)
{
    QByteArray aad = links_label(crypto::labels::kRelaySingleLinkDescriptorAad);
    aad.append('\0');
    aad.append(locator.toUtf8());
    aad.append('\0');
    aad.append(transfer_id.toUtf8());
    return aad;
}

// The caller owns the nonce and must not repeat it under the same link key;
// relay_single_link_encrypt_descriptor draws a random one for each call.
std::optional<QString> seal_descriptor_with_nonce(const RelaySingleLinkDescriptor &descriptor,
    const QString &locator, const QByteArray &link_key, const QByteArray &nonce)
{
    if (!crypto::sodium_ready() || !valid_locator(locator) || !valid_descriptor(descriptor)
        || nonce.size() != crypto::kXChaChaNonceBytes) {
        return std::nullopt;
    }
    // Seven members are written even when some are empty, because the opening side demands exactly
    // seven. An added member would make readers with that check refuse the descriptor.
    QJsonObject object;
    object.insert(QStringLiteral("version"), 1);
    object.insert(QStringLiteral("transfer_id"), descriptor.transfer_id);
    object.insert(QStringLiteral("direct_url_token"), descriptor.direct_url_token);
    object.insert(QStringLiteral("encryption"), descriptor.encryption);
    object.insert(QStringLiteral("content_key"),
        descriptor.content_key.isEmpty() ? QString() : relay_base64url_encode(descriptor.content_key));
    object.insert(QStringLiteral("resume_profile"), descriptor.resume_profile);
    object.insert(QStringLiteral("encryption_attempt_id"), descriptor.encryption_attempt_id);
    QByteArray plain = QJsonDocument(object).toJson(QJsonDocument::Compact);
    QByteArray key = descriptor_key(link_key);
    if (key.size() != kKeyBytes || plain.size() > kMaxDescriptorPlain)
        return std::nullopt;
    const QByteArray sealed = crypto::xchacha20poly1305_seal(
        key, nonce, descriptor_aad(locator, descriptor.transfer_id), plain);
    // fill overwrites the bytes but keeps the length, so plain.size() still serves the check
    // below, which catches a failed seal by its size.
    key.fill('\0');
    plain.fill('\0');
    if (sealed.size() != plain.size() + crypto::kXChaChaTagBytes)
        return std::nullopt;
    // The nonce goes in front, since the reader needs it before it can open the rest. A 300-byte
    // JSON text gives 24 + 300 + 16 = 340 bytes before encoding.
    return relay_base64url_encode(nonce + sealed);
}

} // namespace detail

// Reads the endpoint from dp first, then the encryption items around it. Each refusal returns a
// fresh result, so a caller never sees a half-filled link. A link without encryption items is
// valid with encrypted left false.
RelayDownloadLink parse_relay_download_link(const QString &link)
{
    using namespace detail;
    const QString dp = download_fragment_value(link, QStringLiteral("dp")).trimmed();
    if (dp.isEmpty())
        return refused("Download link is missing its Zazuv token.");
    // dp is normally the base64url form of the endpoint URL. If decoding leaves no text, dp itself
    // is tried as the URL.
    QString endpoint_text = QString::fromUtf8(lenient_decode(dp)).trimmed();
    if (endpoint_text.isEmpty())
        endpoint_text = dp;
    const QUrl url(endpoint_text, QUrl::TolerantMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return refused("Download link token is not a Zazuv endpoint.");
    // Web schemes are mapped to their socket counterparts, http to ws and https to wss; another
    // scheme is carried over as it is.
    QString scheme = url.scheme();
    if (scheme == QLatin1String("http"))
        scheme = QStringLiteral("ws");
    else if (scheme == QLatin1String("https"))
        scheme = QStringLiteral("wss");
    const QString token = QUrlQuery(url).queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded).trimmed();
    if (token.isEmpty())
        return refused("Download link token is missing its channel token.");
    QUrl endpoint;
    endpoint.setScheme(scheme);
    endpoint.setHost(url.host(QUrl::FullyDecoded), QUrl::DecodedMode);
    // QUrl reports -1 when the URL names no port; the endpoint then has none either.
    if (url.port() > 0)
        endpoint.setPort(url.port());
    if (!endpoint.isValid() || endpoint.host().isEmpty())
        return refused("Download link has an invalid Zazuv endpoint.");
    if (download_fragment_has_key(link, QStringLiteral("iv")))
        return refused("Zazuv download link uses an unsupported encryption version.");

    RelayDownloadLink result;
    result.endpoint = endpoint;
    result.token = token;
    // Presence is tested, not content: a link with a damaged or half-missing encryption part must
    // be refused, not taken for an unencrypted one.
    const bool has_enc = download_fragment_has_key(link, QStringLiteral("enc"));
    const bool has_k = download_fragment_has_key(link, QStringLiteral("k"));
    if (has_enc || has_k) {
        const QString enc = download_fragment_value(link, QStringLiteral("enc"));
        const QString k = download_fragment_value(link, QStringLiteral("k"));
        if (enc != QLatin1String("v2") || k.isEmpty())
            return refused("Zazuv encrypted download links require enc=v2 and a 32-byte key.");
        const QByteArray key = lenient_decode(k);
        if (key.size() != kKeyBytes)
            return refused("Download link has invalid encryption material.");
        const QString rp = download_fragment_value(link, QStringLiteral("rp"));
        const QString attempt = download_fragment_value(link, QStringLiteral("a"));
        // The link's short "fixed1" becomes "fixed-v1", the name descriptors use. Both items
        // present means a resumable stream, neither means an encrypted one without resume, and one
        // alone or another profile is refused.
        if (rp == QLatin1String("fixed1") && !attempt.isEmpty()) {
            result.resume_profile = QStringLiteral("fixed-v1");
            result.encryption_attempt_id = attempt;
        } else if (!rp.isEmpty() || !attempt.isEmpty()) {
            return refused("Zazuv encrypted download link has an invalid resume profile.");
        }
        result.encrypted = true;
        result.content_key = key;
        // The key is also kept as text, the form relay_download_link_for_resume takes.
        result.content_key_text = k;
    }
    result.valid = true;
    return result;
}

// The token is inserted as given and becomes the dp value, so it must already be in a form that
// can stand in a fragment.
QUrl relay_share_url(const QUrl &origin, const QString &direct_url_token)
{
    if (origin.isEmpty() || direct_url_token.isEmpty())
        return {};
    return QUrl(origin_text(origin) + QStringLiteral("/dl#dp=") + direct_url_token, QUrl::TolerantMode);
}

QUrl relay_encrypted_share_url(const QUrl &origin, const QString &direct_url_token,
    const QByteArray &content_key, const QString &encryption_attempt_id)
{
    if (origin.isEmpty() || direct_url_token.isEmpty() || content_key.size() != kKeyBytes)
        return {};
    QString text = origin_text(origin) + QStringLiteral("/dl#dp=") + direct_url_token
        + QStringLiteral("&enc=v2&k=") + relay_base64url_encode(content_key);
    // rp and a are written as a pair, since the parser refuses either without the other.
    if (!encryption_attempt_id.isEmpty())
        text += QStringLiteral("&rp=fixed1&a=") + encryption_attempt_id;
    return QUrl(text, QUrl::TolerantMode);
}

// Rebuilds a link that parse_relay_download_link accepts from saved parts. Blank key text gives an
// unencrypted link and the attempt id is ignored; key text that does not decode to 32 bytes gives
// an empty string, not a link without encryption.
QString relay_download_link_for_resume(
    const QUrl &endpoint, const QString &content_key_text, const QString &encryption_attempt_id)
{
    if (endpoint.isEmpty())
        return {};
    QUrl url = endpoint;
    QUrlQuery query(url);
    // The parser refuses an endpoint without a token, and the endpoints it returns carry none in
    // their query, so one is added here. An existing token is kept.
    if (!query.hasQueryItem(QStringLiteral("token"))) {
        query.addQueryItem(QStringLiteral("token"), QStringLiteral("resume"));
        url.setQuery(query);
    }
    const QString dp = relay_base64url_encode(url.toString(QUrl::FullyEncoded).toUtf8());
    QString link = QLatin1String(kRelayResumeLinkOrigin) + QStringLiteral("/dl#dp=") + dp;
    const QString key_text = content_key_text.trimmed();
    if (key_text.isEmpty())
        return link;
    if (lenient_decode(key_text).size() != kKeyBytes)
        return {};
    link += QStringLiteral("&enc=v2&k=") + key_text;
    const QString attempt = encryption_attempt_id.trimmed();
    if (!attempt.isEmpty())
        link += QStringLiteral("&rp=fixed1&a=") + attempt;
    return link;
}

QString relay_single_link_generate_locator()
{
    const QByteArray bytes = crypto::relay_random_bytes(kLinksLocatorBytes);
    // An empty string means the random source did not deliver enough bytes; valid_locator refuses
    // it later as well.
    return bytes.size() == kLinksLocatorBytes ? relay_base64url_encode(bytes) : QString();
}

QByteArray relay_single_link_generate_key()
{
    // The length is not checked here; the share URL and the key derivation both refuse a key that
    // is not 32 bytes.
    return crypto::relay_random_bytes(kKeyBytes);
}

QString relay_single_link_locator_hash(const QString &locator)
{
    if (!valid_locator(locator))
        return {};
    // The hash covers the locator's text, not its 16 decoded bytes; hashing the bytes would give a
    // different value. The result is 64 lower-case hex digits.
    return QString::fromLatin1(crypto::sha256(locator.toUtf8()).toHex());
}

QUrl relay_single_link_share_url(const QUrl &origin, const QString &locator, const QByteArray &key)
{
    if (!detail::relay_link_http_origin(origin) || !valid_locator(locator) || key.size() != kKeyBytes)
        return {};
    return detail::relay_link_share_url(origin,
        QStringLiteral("single=v1&j=") + locator + QStringLiteral("&k=") + relay_base64url_encode(key));
}

RelaySingleLink parse_relay_single_link(const QString &link)
{
    // Parsed strictly, unlike a download link: malformed text is refused instead of being
    // repaired, and a query or user information is not accepted.
    const QUrl url(link.trimmed(), QUrl::StrictMode);
    if (!detail::relay_link_http_origin(url) || url.hasQuery() || url.fragment().isEmpty())
        return refused_single("Single-file link is invalid.");
    const auto items = detail::relay_link_access_items(url, QStringLiteral("single"));
    if (!items || items->version != QLatin1String("v1"))
        return refused_single("Single-file link uses an unsupported version.");
    const QByteArray key = relay_base64url_decode_strict(items->key);
    if (!valid_locator(items->locator) || key.size() != kKeyBytes)
        return refused_single("Single-file link has invalid access material.");
    RelaySingleLink result;
    result.origin = detail::relay_link_origin(url);
    result.locator = items->locator;
    result.key = key;
    result.valid = true;
    return result;
}

std::optional<QString> relay_single_link_encrypt_descriptor(
    const RelaySingleLinkDescriptor &descriptor, const QString &locator, const QByteArray &link_key)
{
    // One link key can seal several descriptors, and each needs its own nonce. A short random
    // result ends the call before anything is sealed.
    const QByteArray nonce = crypto::relay_random_bytes(crypto::kXChaChaNonceBytes);
    if (nonce.size() != crypto::kXChaChaNonceBytes)
        return std::nullopt;
    return detail::seal_descriptor_with_nonce(descriptor, locator, link_key, nonce);
}

// The expected transfer id has to be known beforehand, because it is part of the authenticated
// data. Bad input, a wrong key and a malformed descriptor all give nullopt, so a caller cannot
// tell them apart.
std::optional<RelaySingleLinkDescriptor> relay_single_link_decrypt_descriptor(
    const QString &sealed, const QString &locator, const QByteArray &link_key,
    const QString &expected_transfer_id)
{
    using namespace detail;
    if (!crypto::sodium_ready() || !valid_locator(locator) || !valid_transfer_id(expected_transfer_id))
        return std::nullopt;
    const QByteArray bytes = relay_base64url_decode_strict(sealed);
    if (bytes.size() < kMinSealed || bytes.size() > kMaxSealed)
        return std::nullopt;
    QByteArray key = descriptor_key(link_key);
    if (key.size() != kKeyBytes)
        return std::nullopt;
    // The first 24 bytes are the nonce; the remainder is ciphertext with its tag.
    std::optional<QByteArray> plain = crypto::xchacha20poly1305_open(key,
        bytes.left(crypto::kXChaChaNonceBytes), descriptor_aad(locator, expected_transfer_id),
        QByteArrayView(bytes).sliced(crypto::kXChaChaNonceBytes));
    key.fill('\0');
    if (!plain || plain->size() != bytes.size() - crypto::kXChaChaNonceBytes - crypto::kXChaChaTagBytes)
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(*plain);
    plain->fill('\0');
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    static const char *const string_members[] = {"transfer_id", "direct_url_token", "encryption",
        "content_key", "resume_profile", "encryption_attempt_id"};
    // Exactly version and the six strings listed above. With the size fixed at seven and each of
    // them required, an unknown member cannot slip in. JSON numbers are doubles, hence the
    // comparison with 1.0.
    if (object.size() != 7 || !object.value(QStringLiteral("version")).isDouble()
        || object.value(QStringLiteral("version")).toDouble() != 1.0) {
        return std::nullopt;
    }
    for (const char *member : string_members) {
        if (!object.value(QLatin1String(member)).isString())
            return std::nullopt;
    }
    RelaySingleLinkDescriptor descriptor;
    descriptor.version = 1;
    descriptor.transfer_id = object.value(QStringLiteral("transfer_id")).toString();
    descriptor.direct_url_token = object.value(QStringLiteral("direct_url_token")).toString();
    descriptor.encryption = object.value(QStringLiteral("encryption")).toString();
    const QString key_text = object.value(QStringLiteral("content_key")).toString();
    // Tested on the text, before decoding: text that decodes to nothing would otherwise look like
    // the empty key that "none" requires.
    if (descriptor.encryption == QLatin1String("none") && !key_text.isEmpty())
        return std::nullopt;
    descriptor.content_key = relay_base64url_decode_strict(key_text);
    descriptor.resume_profile = object.value(QStringLiteral("resume_profile")).toString();
    descriptor.encryption_attempt_id = object.value(QStringLiteral("encryption_attempt_id")).toString();
    // The id inside the JSON is a separate copy from the authenticated one, so it is compared too.
    if (descriptor.transfer_id != expected_transfer_id || !valid_descriptor(descriptor))
        return std::nullopt;
    return descriptor;
}

} // namespace vorlen::desktop::relay
