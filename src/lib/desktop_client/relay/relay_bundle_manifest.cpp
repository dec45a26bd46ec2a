#include "desktop_client/relay/relay_bundle_manifest.h"

#include "client_side_crypto/crypto_labels.h"
#include "client_side_crypto/relay_link_cipher.h"
#include "crypto_hash/digest.h"
#include "desktop_client/relay/relay_base64url.h"
#include "desktop_client/relay/relay_bundle_identifiers.h"
#include "desktop_client/relay/relay_links.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <limits>

namespace vorlen::desktop::relay {

namespace {

constexpr int kManifestKeyBytes = 32;
constexpr int kLocatorBytes = 16;
constexpr qsizetype kManifestSealOverhead = crypto::kXChaChaNonceBytes + crypto::kXChaChaTagBytes;

QByteArray label(std::string_view text)
{
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

bool manifest_valid_locator(const QString &locator)
{
    return relay_base64url_decode_strict(locator).size() == kLocatorBytes;
}

bool well_formed_utf16(const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate()) {
            if (i + 1 >= text.size() || !text.at(i + 1).isLowSurrogate())
                return false;
            ++i;
        } else if (c.isLowSurrogate()) {
            return false;
        }
    }
    return true;
}

RelayBundleLink refused_link(const char *message)
{
    RelayBundleLink link;
    link.error = QString::fromUtf8(message);
    return link;
}

std::optional<RelayBundleManifest> read_directories(const QJsonObject &object, RelayBundleManifest manifest)
{
    const QJsonValue value = object.value(QStringLiteral("directories"));
    if (!value.isArray())
        return std::nullopt;
    QHash<QString, QString> parents;
    for (const QJsonValue &element : value.toArray()) {
        const QJsonObject o = element.toObject();
        RelayBundleManifestDirectory directory;
        directory.directory_id = o.value(QStringLiteral("directory_id")).toString();
        if (!relay_bundle_valid_id(directory.directory_id) || parents.contains(directory.directory_id))
            return std::nullopt;
        const QJsonValue parent = o.value(QStringLiteral("parent_id"));
        if (!parent.isString())
            return std::nullopt;
        directory.parent_id = parent.toString();
        directory.name = o.value(QStringLiteral("name")).toString();
        if (!relay_bundle_valid_segment(directory.name))
            return std::nullopt;
        parents.insert(directory.directory_id, directory.parent_id);
        manifest.directories.append(directory);
    }
    for (const RelayBundleManifestDirectory &directory : std::as_const(manifest.directories)) {
        QSet<QString> seen;
        QString id = directory.directory_id;
        while (!id.isEmpty()) {
            if (!parents.contains(id) || seen.contains(id) || seen.size() >= kRelayBundleMaxDirectoryDepth)
                return std::nullopt;
            seen.insert(id);
            id = parents.value(id);
        }
    }
    return manifest;
}

} // namespace

namespace detail {

QByteArray domain_key(const QByteArray &input_key, const QByteArray &info)
{
    if (input_key.size() != kManifestKeyBytes)
        return {};
    return crypto::hkdf_sha256_32(input_key, info);
}

bool reserved_windows_name(const QString &name)
{
    const QString stem = name.section(QLatin1Char('.'), 0, 0).trimmed().toUpper();
    static const QSet<QString> fixed = {QStringLiteral("CON"), QStringLiteral("PRN"),
        QStringLiteral("AUX"), QStringLiteral("NUL"), QStringLiteral("CONIN$"), QStringLiteral("CONOUT$")};
    if (fixed.contains(stem))
        return true;
    if (stem.size() != 4 || !(stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT"))))
        return false;
    const char16_t digit = stem.at(3).unicode();
    return (digit >= u'1' && digit <= u'9') || digit == u'\u00b9' || digit == u'\u00b2' || digit == u'\u00b3';
}

QByteArray manifest_aad(const QString &locator)
{
    QByteArray aad = label(crypto::labels::kRelayBundleManifest);
    aad.append('\0');
    aad.append(locator.toUtf8());
    return aad;
}

QByteArray seal_manifest_with_nonce(const RelayBundleManifest &manifest, const QByteArray &job_key,
    const QString &locator, const QByteArray &nonce)
{
    if (!crypto::sodium_ready() || !manifest_valid_locator(locator) || nonce.size() != crypto::kXChaChaNonceBytes)
        return {};
    const auto checked = relay_bundle_manifest_from_json(relay_bundle_manifest_to_json(manifest));
    if (!checked)
        return {};
    const QByteArray plain = QJsonDocument(relay_bundle_manifest_to_json(*checked)).toJson(QJsonDocument::Compact);
    if (plain.isEmpty() || plain.size() > kRelayBundleMaxManifestBytes)
        return {};
    QByteArray key = domain_key(job_key, label(crypto::labels::kRelayBundleManifest));
    if (key.size() != kManifestKeyBytes)
        return {};
    QByteArray sealed = crypto::xchacha20poly1305_seal(key, nonce, manifest_aad(locator), plain);
    key.fill('\0');
    if (sealed.size() != plain.size() + crypto::kXChaChaTagBytes) {
        sealed.fill('\0');
        return {};
    }
    return nonce + sealed;
}

} // namespace detail

QByteArray relay_bundle_generate_job_key()
{
    return crypto::relay_random_bytes(kManifestKeyBytes);
}

QByteArray relay_bundle_generate_local_state_key()
{
    return crypto::relay_random_bytes(kManifestKeyBytes);
}

QByteArray relay_bundle_generate_capability()
{
    return crypto::relay_random_bytes(kManifestKeyBytes);
}

QString relay_bundle_generate_locator()
{
    const QByteArray bytes = crypto::relay_random_bytes(kLocatorBytes);
    return bytes.size() == kLocatorBytes ? relay_base64url_encode(bytes) : QString();
}

QByteArray relay_bundle_finalize_capability(const QByteArray &job_key)
{
    return detail::domain_key(job_key, label(crypto::labels::kRelayBundleFinalizeCapability));
}

QByteArray relay_bundle_cancel_capability(const QByteArray &job_key)
{
    return detail::domain_key(job_key, label(crypto::labels::kRelayBundleCancelCapability));
}

QByteArray relay_bundle_child_receiver_capability(const QByteArray &job_key, const QString &child_id)
{
    if (!relay_bundle_valid_id(child_id))
        return {};
    QByteArray info = label(crypto::labels::kRelayBundleChildReceiverCapability);
    info.append('\0');
    info.append(child_id.toUtf8());
    return detail::domain_key(job_key, info);
}

QByteArray relay_bundle_child_content_key(
    const QByteArray &job_key, const QString &child_id, const QString &binding)
{
    if (!relay_bundle_valid_id(child_id) || binding.trimmed().isEmpty())
        return {};
    QByteArray info = label(crypto::labels::kRelayBundleChildContent);
    info.append('\0');
    info.append(child_id.toUtf8());
    info.append('\0');
    info.append(binding.toUtf8());
    return detail::domain_key(job_key, info);
}

QJsonObject relay_bundle_manifest_to_json(const RelayBundleManifest &manifest)
{
    QJsonObject object;
    object.insert(QStringLiteral("version"), manifest.version);
    QJsonArray files;
    for (const RelayBundleManifestFile &file : manifest.files) {
        QJsonObject o;
        o.insert(QStringLiteral("child_id"), file.child_id);
        o.insert(QStringLiteral("size"), QString::number(file.size));
        o.insert(QStringLiteral("file_name"), file.file_name);
        if (manifest.version == 2)
            o.insert(QStringLiteral("parent_id"), file.parent_id);
        files.append(o);
    }
    object.insert(QStringLiteral("files"), files);
    if (manifest.version == 2) {
        QJsonArray directories;
        for (const RelayBundleManifestDirectory &directory : manifest.directories) {
            QJsonObject o;
            o.insert(QStringLiteral("directory_id"), directory.directory_id);
            o.insert(QStringLiteral("parent_id"), directory.parent_id);
            o.insert(QStringLiteral("name"), directory.name);
            directories.append(o);
        }
        object.insert(QStringLiteral("directories"), directories);
    }
    return object;
}

std::optional<RelayBundleManifest> relay_bundle_manifest_from_json(const QJsonObject &object)
{
    const QJsonValue version = object.value(QStringLiteral("version"));
    if (!version.isDouble() || (version.toDouble() != 1.0 && version.toDouble() != 2.0))
        return std::nullopt;
    const QJsonValue files = object.value(QStringLiteral("files"));
    if (!files.isArray()
        || QJsonDocument(object).toJson(QJsonDocument::Compact).size() > kRelayBundleMaxManifestBytes) {
        return std::nullopt;
    }
    RelayBundleManifest manifest;
    manifest.version = version.toDouble() == 2.0 ? 2 : 1;
    const QJsonArray file_array = files.toArray();
    if (manifest.version == 1 && file_array.isEmpty())
        return std::nullopt;
    QSet<QString> directory_ids;
    if (manifest.version == 2) {
        auto with_directories = read_directories(object, manifest);
        if (!with_directories || (file_array.isEmpty() && with_directories->directories.isEmpty()))
            return std::nullopt;
        manifest = *with_directories;
        for (const RelayBundleManifestDirectory &directory : std::as_const(manifest.directories))
            directory_ids.insert(directory.directory_id);
    }
    QSet<QString> child_ids;
    qint64 total = 0;
    for (const QJsonValue &element : file_array) {
        if (!element.isObject())
            return std::nullopt;
        const QJsonObject o = element.toObject();
        RelayBundleManifestFile file;
        file.child_id = o.value(QStringLiteral("child_id")).toString();
        if (!relay_bundle_valid_id(file.child_id) || child_ids.contains(file.child_id)
            || directory_ids.contains(file.child_id)) {
            return std::nullopt;
        }
        const auto size = relay_bundle_i64_from_json(o.value(QStringLiteral("size")));
        if (!size || *size < 0 || *size > std::numeric_limits<qint64>::max() - total)
            return std::nullopt;
        file.size = *size;
        file.file_name = o.value(QStringLiteral("file_name")).toString();
        if (manifest.version == 1) {
            if (!relay_bundle_safe_flat_destination_name(file.file_name))
                return std::nullopt;
        } else {
            const QJsonValue parent = o.value(QStringLiteral("parent_id"));
            if (!relay_bundle_valid_segment(file.file_name) || !parent.isString()
                || (!parent.toString().isEmpty() && !directory_ids.contains(parent.toString()))) {
                return std::nullopt;
            }
            file.parent_id = parent.toString();
        }
        total += file.size;
        child_ids.insert(file.child_id);
        manifest.files.append(file);
    }
    return manifest;
}

bool relay_bundle_valid_segment(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0)) && well_formed_utf16(name);
}

std::optional<QString> relay_bundle_safe_flat_destination_name(const QString &name)
{
    const QString candidate = name.normalized(QString::NormalizationForm_C);
    if (candidate.isEmpty() || candidate.trimmed() != candidate || candidate == QLatin1String(".")
        || candidate == QLatin1String("..") || candidate.endsWith(QLatin1Char('.'))
        || candidate.endsWith(QLatin1Char(' '))) {
        return std::nullopt;
    }
    for (const QChar c : candidate) {
        const char16_t u = c.unicode();
        if (u <= 0x1f || u == 0x7f || QStringView(u"/\\<>:|?*\"").contains(c))
            return std::nullopt;
    }
    if (candidate.toUtf8().size() > 255 || detail::reserved_windows_name(candidate))
        return std::nullopt;
    return candidate;
}

QByteArray relay_bundle_encrypt_manifest(
    const RelayBundleManifest &manifest, const QByteArray &job_key, const QString &locator)
{
    const QByteArray nonce = crypto::relay_random_bytes(crypto::kXChaChaNonceBytes);
    if (nonce.size() != crypto::kXChaChaNonceBytes)
        return {};
    return detail::seal_manifest_with_nonce(manifest, job_key, locator, nonce);
}

std::optional<RelayBundleManifest> relay_bundle_decrypt_manifest(const QByteArray &sealed,
    const QByteArray &job_key, const QString &locator, qint32 max_version)
{
    if (!crypto::sodium_ready() || !manifest_valid_locator(locator) || sealed.size() < kManifestSealOverhead
        || sealed.size() > kRelayBundleMaxManifestBytes + kManifestSealOverhead) {
        return std::nullopt;
    }
    QByteArray key = detail::domain_key(job_key, label(crypto::labels::kRelayBundleManifest));
    if (key.size() != kManifestKeyBytes)
        return std::nullopt;
    std::optional<QByteArray> plain = crypto::xchacha20poly1305_open(key,
        QByteArrayView(sealed).first(crypto::kXChaChaNonceBytes), detail::manifest_aad(locator),
        QByteArrayView(sealed).sliced(crypto::kXChaChaNonceBytes));
    key.fill('\0');
    if (!plain || plain->size() != sealed.size() - kManifestSealOverhead)
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(*plain, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    auto manifest = relay_bundle_manifest_from_json(document.object());
    if (!manifest || manifest->version > max_version)
        return std::nullopt;
    return manifest;
}

std::optional<RelayBundleManifest> relay_bundle_decrypt_linked_manifest(
    const QByteArray &sealed, const RelayBundleLink &link)
{
    if (!link.valid || link.version < 1 || link.version > 2)
        return std::nullopt;
    auto manifest = relay_bundle_decrypt_manifest(sealed, link.job_key, link.job_locator, link.version);
    if (!manifest || manifest->version != link.version)
        return std::nullopt;
    return manifest;
}

QUrl relay_bundle_share_url(const QUrl &origin, const QString &locator, const QByteArray &job_key, qint32 version)
{
    if (origin.isEmpty() || !detail::relay_link_http_origin(origin) || !manifest_valid_locator(locator)
        || job_key.size() != kManifestKeyBytes || (version != 1 && version != 2)) {
        return {};
    }
    return detail::relay_link_share_url(origin,
        QStringLiteral("bundle=v%1&j=%2&k=%3")
            .arg(QString::number(version), locator, relay_base64url_encode(job_key)));
}

RelayBundleLink parse_relay_bundle_link(const QString &text, qint32 max_version)
{
    const QUrl url(text.trimmed(), QUrl::TolerantMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || url.fragment().isEmpty()
        || (scheme != QLatin1String("https") && scheme != QLatin1String("http")) || url.host().isEmpty()
        || !url.userInfo().isEmpty() || url.hasQuery()) {
        return refused_link("Bundle link is invalid.");
    }
    const auto items = detail::relay_link_access_items(url, QStringLiteral("bundle"));
    if (!items
        || !(items->version == QLatin1String("v1") || (items->version == QLatin1String("v2") && max_version >= 2))) {
        return refused_link("Bundle link uses an unsupported version.");
    }
    const QByteArray key = relay_base64url_decode_strict(items->key);
    if (!manifest_valid_locator(items->locator) || key.size() != kManifestKeyBytes)
        return refused_link("Bundle link has invalid access material.");
    RelayBundleLink link;
    link.valid = true;
    link.version = items->version == QLatin1String("v2") ? 2 : 1;
    link.origin = detail::relay_link_origin(url);
    link.job_locator = items->locator;
    link.job_key = key;
    return link;
}

} // namespace vorlen::desktop::relay
