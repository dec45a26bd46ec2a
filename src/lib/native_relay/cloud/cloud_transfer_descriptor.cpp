#include "native_relay/cloud/cloud_transfer_protocol.h"

#include "client_side_crypto/crypto_labels.h"
#include "client_side_crypto/relay_link_cipher.h"
#include "desktop_client/relay/relay_bundle_manifest.h"
#include "native_relay/cloud/cloud_transfer_protocol_testing.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSet>

#include <cmath>
#include <limits>

namespace vorlen::native::cloud_transfer {

namespace {

using detail::label;

constexpr double kMaxGeneration = 9007199254740991.0;
constexpr qsizetype kMaxSizeCharacters = 19;
const QString kTransport = QStringLiteral("cloud_backed");

QString key(const char *name)
{
    return QString::fromLatin1(name);
}

bool valid_locator(const QString &locator)
{
    return locator.size() == kLocatorCharacters && detail::b64(locator).size() == kLocatorBytes;
}

// The integer a JSON number holds, when it holds exactly one.
std::optional<qint64> exact_integer(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    const qint64 integer = value.toInteger(std::numeric_limits<qint64>::min());
    if (integer == std::numeric_limits<qint64>::min() || double(integer) != number)
        return std::nullopt;
    return integer;
}

std::optional<quint64> segment_count_of(const QString &size_text, quint64 frames_per_segment)
{
    bool ok = false;
    const quint64 size = size_text.toULongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    const auto geometry = segment_geometry(size, frames_per_segment);
    if (!geometry)
        return std::nullopt;
    return geometry->segment_count;
}

// The final manifest of a canonical descriptor with every commitment at its initial value: the
// size of any final manifest the descriptor can have.
QJsonObject initial_manifest(const QJsonObject &canonical)
{
    const quint64 frames_per_segment = quint64(canonical.value(key("frames_per_segment")).toInteger());
    QJsonArray files;
    for (const QJsonValue &value : canonical.value(key("files")).toArray()) {
        const QJsonObject file = value.toObject();
        const auto count = segment_count_of(file.value(key("size")).toString(), frames_per_segment);
        files.append(QJsonObject{
            {key("file_id"), file.value(key("file_id"))},
            {key("segment_count"), QString::number(count.value_or(0))},
            {key("commitment"), QString(64, u'0')},
        });
    }
    QJsonObject manifest{
        {key("version"), canonical.value(key("version"))},
        {key("transport"), kTransport},
        {key("transfer_id"), canonical.value(key("transfer_id"))},
        {key("generation"), canonical.value(key("generation"))},
        {key("files"), files},
    };
    if (canonical.value(key("version")).toInteger() == 2)
        manifest.insert(key("directories"), canonical.value(key("directories")));
    return manifest;
}

QByteArray document_aad(std::string_view aad_label, const QString &locator)
{
    return label(aad_label) + locator.toUtf8();
}

QByteArray seal(std::string_view key_label, std::string_view aad_label, const QJsonObject &canonical,
                const QByteArray &job_key, const QString &locator, const QByteArray &nonce)
{
    if (nonce.size() != kSealNonceBytes || !valid_locator(locator) || !crypto::sodium_ready())
        return {};
    QByteArray document_key = detail::hkdf(job_key, label(key_label));
    if (document_key.size() != kJobKeyBytes)
        return {};
    QByteArray plain = detail::compact(canonical);
    const QByteArray sealed = crypto::xchacha20poly1305_seal(
        document_key, nonce, document_aad(aad_label, locator), plain);
    document_key.fill('\0');
    plain.fill('\0');
    if (sealed.isEmpty())
        return {};
    return nonce + sealed;
}

// The opened document as a non-empty JSON object, or nothing.
std::optional<QJsonObject> open(std::string_view key_label, std::string_view aad_label,
                                const QByteArray &sealed, const QByteArray &job_key,
                                const QString &locator)
{
    if (!crypto::sodium_ready() || !valid_locator(locator) || sealed.size() <= kSealOverheadBytes
        || sealed.size() > kMaxDocumentBytes + kSealOverheadBytes)
        return std::nullopt;
    QByteArray document_key = detail::hkdf(job_key, label(key_label));
    if (document_key.size() != kJobKeyBytes)
        return std::nullopt;
    std::optional<QByteArray> plain = crypto::xchacha20poly1305_open(
        document_key, QByteArrayView(sealed).first(kSealNonceBytes),
        document_aad(aad_label, locator), QByteArrayView(sealed).sliced(kSealNonceBytes));
    document_key.fill('\0');
    if (!plain)
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(*plain, &error);
    plain->fill('\0');
    if (error.error != QJsonParseError::NoError || !document.isObject()
        || document.object().isEmpty())
        return std::nullopt;
    return document.object();
}

} // namespace

std::optional<QJsonObject> validate_descriptor(const QJsonObject &descriptor)
{
    const auto version = exact_integer(descriptor.value(key("version")));
    if (!version || (*version != 1 && *version != 2))
        return std::nullopt;
    if (descriptor.value(key("transport")).toString() != kTransport)
        return std::nullopt;
    const QString transfer_id = descriptor.value(key("transfer_id")).toString();
    const QJsonValue generation_value = descriptor.value(key("generation"));
    const double generation = generation_value.toDouble();
    if (!detail::uuid(transfer_id) || !generation_value.isDouble()
        || generation != std::floor(generation) || generation < 1 || generation > kMaxGeneration)
        return std::nullopt;
    const auto frames_per_segment = exact_integer(descriptor.value(key("frames_per_segment")));
    if (!frames_per_segment || *frames_per_segment < 1
        || !detail::valid_frames_per_segment(quint64(*frames_per_segment)))
        return std::nullopt;
    const QJsonValue files_value = descriptor.value(key("files"));
    if (!files_value.isArray())
        return std::nullopt;
    const QJsonArray files = files_value.toArray();
    if ((*version == 1 && files.isEmpty()) || files.size() > kMaxDescriptorFiles)
        return std::nullopt;
    if (detail::compact(descriptor).size() > kMaxDocumentBytes)
        return std::nullopt;

    QJsonArray canonical_files;
    QSet<QString> file_ids;
    quint64 total = 0;
    for (const QJsonValue &element : files) {
        if (!element.isObject())
            return std::nullopt;
        const QJsonObject entry = element.toObject();
        const QString file_id = entry.value(key("file_id")).toString();
        if (!detail::uuid(file_id) || file_ids.contains(file_id))
            return std::nullopt;
        QString name = entry.value(key("name")).toString();
        if (*version == 1) {
            const auto safe = desktop::relay::relay_bundle_safe_flat_destination_name(name);
            if (!safe)
                return std::nullopt;
            name = *safe;
        }
        const QString size_text = entry.value(key("size")).toString();
        if (!detail::decimal_text(size_text, kMaxSizeCharacters))
            return std::nullopt;
        bool ok = false;
        const quint64 size = size_text.toULongLong(&ok, 10);
        if (!ok || size > kMaxFileBytes
            || size > quint64(std::numeric_limits<qint64>::max()) - total)
            return std::nullopt;
        total += size;
        file_ids.insert(file_id);
        QJsonObject canonical_entry{
            {key("file_id"), file_id},
            {key("name"), name},
            {key("size"), size_text},
        };
        if (*version == 2 && entry.contains(key("parent_id")))
            canonical_entry.insert(key("parent_id"), entry.value(key("parent_id")));
        canonical_files.append(canonical_entry);
    }

    QJsonObject canonical{
        {key("files"), canonical_files},
        {key("frames_per_segment"), *frames_per_segment},
        {key("generation"), qint64(generation)},
        {key("transfer_id"), transfer_id},
        {key("transport"), kTransport},
        {key("version"), *version},
    };
    if (*version == 2) {
        QJsonArray bundle_files;
        for (const QJsonValue &value : std::as_const(canonical_files)) {
            const QJsonObject file = value.toObject();
            QJsonObject bundle_file{
                {key("child_id"), file.value(key("file_id"))},
                {key("file_name"), file.value(key("name"))},
                {key("size"), file.value(key("size"))},
            };
            if (file.contains(key("parent_id")))
                bundle_file.insert(key("parent_id"), file.value(key("parent_id")));
            bundle_files.append(bundle_file);
        }
        const QJsonObject bundle{
            {key("version"), 2},
            {key("files"), bundle_files},
            {key("directories"), descriptor.value(key("directories"))},
        };
        const auto manifest = desktop::relay::relay_bundle_manifest_from_json(bundle);
        if (!manifest)
            return std::nullopt;
        canonical.insert(key("directories"),
                         desktop::relay::relay_bundle_manifest_to_json(*manifest)
                             .value(key("directories")));
    }
    if (detail::compact(initial_manifest(canonical)).size() > kMaxDocumentBytes)
        return std::nullopt;
    return canonical;
}

QByteArray encrypt_descriptor(const QJsonObject &descriptor, const QByteArray &job_key,
                              const QString &locator, const QByteArray &nonce)
{
    const auto canonical = validate_descriptor(descriptor);
    if (!canonical)
        return {};
    return seal(crypto::labels::kCloudDescriptorKey, crypto::labels::kCloudDescriptorAad,
                *canonical, job_key, locator, nonce);
}

std::optional<QJsonObject> decrypt_descriptor(const QByteArray &sealed, const QByteArray &job_key,
                                              const QString &locator, int highest_version)
{
    const auto opened = open(crypto::labels::kCloudDescriptorKey,
                             crypto::labels::kCloudDescriptorAad, sealed, job_key, locator);
    if (!opened)
        return std::nullopt;
    auto canonical = validate_descriptor(*opened);
    if (!canonical || canonical->value(key("version")).toInteger() > highest_version)
        return std::nullopt;
    return canonical;
}

std::optional<QJsonObject> decrypt_linked_descriptor(const QByteArray &sealed,
                                                     const CloudLink &link)
{
    if (!link.valid || (link.version != 1 && link.version != 2))
        return std::nullopt;
    auto canonical = decrypt_descriptor(sealed, link.job_key, link.locator, link.version);
    if (!canonical || canonical->value(key("version")).toInteger() != link.version)
        return std::nullopt;
    return canonical;
}

std::optional<QJsonObject> validate_final_manifest(const QJsonObject &manifest,
                                                   const QJsonObject &descriptor)
{
    const auto canonical = validate_descriptor(descriptor);
    if (!canonical)
        return std::nullopt;
    const qint64 version = canonical->value(key("version")).toInteger();
    const int expected_keys = version == 2 ? 6 : 5;
    if (manifest.size() != expected_keys)
        return std::nullopt;
    for (const char *name : {"version", "transport", "transfer_id", "generation", "files"}) {
        if (!manifest.contains(key(name)))
            return std::nullopt;
    }
    if (version == 2 && !manifest.contains(key("directories")))
        return std::nullopt;
    const QJsonValue manifest_version = manifest.value(key("version"));
    if (!manifest_version.isDouble() || manifest_version.toDouble() != double(version))
        return std::nullopt;
    if (version == 2
        && manifest.value(key("directories")) != canonical->value(key("directories")))
        return std::nullopt;
    const QJsonValue transport = manifest.value(key("transport"));
    const QJsonValue transfer_id = manifest.value(key("transfer_id"));
    const QJsonValue generation = manifest.value(key("generation"));
    if (!transport.isString() || transport.toString() != kTransport || !transfer_id.isString()
        || transfer_id.toString() != canonical->value(key("transfer_id")).toString()
        || !generation.isDouble()
        || generation.toDouble() != canonical->value(key("generation")).toDouble())
        return std::nullopt;
    const QJsonValue files_value = manifest.value(key("files"));
    if (!files_value.isArray() || detail::compact(manifest).size() > kMaxDocumentBytes)
        return std::nullopt;
    const QJsonArray files = files_value.toArray();
    const QJsonArray descriptor_files = canonical->value(key("files")).toArray();
    if (files.size() != descriptor_files.size())
        return std::nullopt;
    const quint64 frames_per_segment = quint64(canonical->value(key("frames_per_segment")).toInteger());
    const QString zero_commitment(64, u'0');
    QJsonArray canonical_files;
    for (qsizetype i = 0; i < files.size(); ++i) {
        if (!files.at(i).isObject())
            return std::nullopt;
        const QJsonObject entry = files.at(i).toObject();
        if (entry.size() != 3)
            return std::nullopt;
        const QJsonValue file_id = entry.value(key("file_id"));
        const QJsonValue count_value = entry.value(key("segment_count"));
        const QJsonValue commitment = entry.value(key("commitment"));
        if (!file_id.isString() || !count_value.isString() || !commitment.isString())
            return std::nullopt;
        const QString count_text = count_value.toString();
        bool ok = false;
        const quint64 count = count_text.toULongLong(&ok, 10);
        if (!ok || !detail::decimal_text(count_text, count_text.size()))
            return std::nullopt;
        const QJsonObject descriptor_entry = descriptor_files.at(i).toObject();
        const auto expected = segment_count_of(descriptor_entry.value(key("size")).toString(),
                                               frames_per_segment);
        if (!expected || file_id.toString() != descriptor_entry.value(key("file_id")).toString()
            || count != *expected || !detail::lower_hex(commitment.toString().toLatin1(), 64)
            || commitment.toString().size() != 64
            || (count == 0 && commitment.toString() != zero_commitment))
            return std::nullopt;
        canonical_files.append(QJsonObject{
            {key("file_id"), file_id},
            {key("segment_count"), count_text},
            {key("commitment"), commitment},
        });
    }
    QJsonObject result{
        {key("files"), canonical_files},
        {key("generation"), canonical->value(key("generation"))},
        {key("transfer_id"), canonical->value(key("transfer_id"))},
        {key("transport"), kTransport},
        {key("version"), canonical->value(key("version"))},
    };
    if (version == 2)
        result.insert(key("directories"), canonical->value(key("directories")));
    return result;
}

QByteArray encrypt_final_manifest(const QJsonObject &manifest, const QJsonObject &descriptor,
                                  const QByteArray &job_key, const QString &locator,
                                  const QByteArray &nonce)
{
    const auto canonical = validate_final_manifest(manifest, descriptor);
    if (!canonical)
        return {};
    return seal(crypto::labels::kCloudFinalManifestKey, crypto::labels::kCloudFinalManifestAad,
                *canonical, job_key, locator, nonce);
}

std::optional<QJsonObject> decrypt_final_manifest(const QByteArray &sealed,
                                                  const QJsonObject &descriptor,
                                                  const QByteArray &job_key,
                                                  const QString &locator)
{
    const auto opened = open(crypto::labels::kCloudFinalManifestKey,
                             crypto::labels::kCloudFinalManifestAad, sealed, job_key, locator);
    if (!opened)
        return std::nullopt;
    return validate_final_manifest(*opened, descriptor);
}

} // namespace vorlen::native::cloud_transfer
