/*
 * Turns finalization requests into compact JSON and back, and checks a replay's response against
 * the request that was saved. The intake form is the ordinary object with an optional
 * `encrypted_sender_note` added, so its writer and reader build on the ordinary ones. The readers
 * answer unusable text with `nullopt` and leave the next move to the caller, while a response that
 * doesn't match throws.
 */
#include "native_relay/vault/vault_upload_support.h"

#include "desktop_client/vault/vault_crypto.h"
#include "desktop_client/vault/vault_download_auth.h"
#include "desktop_client/vault/vault_encrypted_metadata.h"

#include <QJsonDocument>

#include <limits>
#include <stdexcept>

// The saved finalizations a later run replays: written and read here alone, so the readers of
// what comes back from disk can be exercised on their own.

namespace vorlen::desktop::vault {

namespace {

[[noreturn]] void records_fail(const QString &text)
{
    throw std::runtime_error(text.toStdString());
}

// A missing key and a value of another type both come back empty, so callers need to test only for
// emptiness.
QString trimmed_string(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString().trimmed() : QString();
}

} // namespace

QJsonObject vault_encrypted_file_format_to_json(const VaultEncryptedFileFormat &format)
{
    return encrypted_file_format_to_json(format);
}

QString serialize_finalization_request(const VaultFinalizeUploadRequest &request)
{
    const QJsonObject object {
        {QStringLiteral("object_id"), request.object_id},
        {QStringLiteral("expected_metadata_generation"), request.expected_metadata_generation},
        {QStringLiteral("encrypted_metadata"),
            vault_encrypted_metadata_to_json(request.encrypted_metadata)},
        {QStringLiteral("encrypted_file_format"),
            vault_encrypted_file_format_to_json(request.encrypted_file_format)},
    };
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

std::optional<VaultFinalizeUploadRequest> deserialize_finalization_request(
    const QString &json, const QString &expected_object_id)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    VaultFinalizeUploadRequest request;
    request.object_id = trimmed_string(object, "object_id");
    const QString expected = expected_object_id.trimmed();
    // An empty expected id accepts whichever object the text names; otherwise the two must be
    // equal once trimmed.
    if (request.object_id.isEmpty() || (!expected.isEmpty() && request.object_id != expected))
        return std::nullopt;
    const QJsonValue generation = object.value(QStringLiteral("expected_metadata_generation"));
    if (!generation.isDouble())
        return std::nullopt;
    const double number = generation.toDouble();
    // The range test has to come before the cast, because casting a double outside int's range is
    // undefined. The round trip then refuses fractions: 2.5 casts to 2, which differs from 2.5,
    // while 3.0 passes as 3. 0 fails the lower bound.
    if (!(number >= 1 && number <= std::numeric_limits<int>::max())
        || number != static_cast<double>(static_cast<int>(number)))
        return std::nullopt;
    request.expected_metadata_generation = static_cast<int>(number);
    // A missing or non-object value arrives here as an empty object, so the metadata parser alone
    // decides whether it will do.
    const auto metadata = vault_encrypted_metadata_from_json(
        object.value(QStringLiteral("encrypted_metadata")).toObject());
    if (!metadata)
        return std::nullopt;
    request.encrypted_metadata = *metadata;
    const QJsonObject format_object = object.value(QStringLiteral("encrypted_file_format")).toObject();
    VaultEncryptedFileFormat format;
    format.format_id = trimmed_string(format_object, "format_id");
    format.chunk_nonce_scheme = trimmed_string(format_object, "chunk_nonce_scheme");
    format.manifest_auth_algorithm = trimmed_string(format_object, "manifest_auth_algorithm");
    format.manifest_auth_tag_b64 = trimmed_string(format_object, "manifest_auth_tag_b64");
    const QJsonValue version = format_object.value(QStringLiteral("format_version"));
    // The -1 default is itself within int's range, so `isDouble` below is what tells a missing
    // version from a stored -1.
    const double v = version.toDouble(-1);
    // A bad version doesn't return here: it is recorded as invalid with version 0, and the V1
    // check below judges the format as a whole.
    format.format_version_valid = version.isDouble() && v >= std::numeric_limits<int>::min()
        && v <= std::numeric_limits<int>::max() && v == static_cast<double>(static_cast<int>(v));
    format.format_version = format.format_version_valid ? static_cast<int>(v) : 0;
    // The key's presence is what counts, so even a null value sets the flag.
    format.has_legacy_file_base_nonce
        = format_object.contains(QStringLiteral("legacy_file_base_nonce_b64"));
    if (!is_vault_v1_encrypted_file_format(format) || format.chunk_nonce_scheme.isEmpty()
        || format.manifest_auth_algorithm.isEmpty() || format.manifest_auth_tag_b64.isEmpty())
        return std::nullopt;
    request.encrypted_file_format = format;
    return request;
}

void validate_replayed_v1_finalization_response(
    const VaultFinalizeUploadRequest &request, const VaultFinalizeUploadResult &result)
{
    // Blank ids are refused before the comparison, since two blank ids would compare equal. Both
    // formats must be V1 as well as match, so two equal formats of another kind don't pass.
    if (!result.ok || result.object_id.trimmed().isEmpty()
        || result.object_id.trimmed() != request.object_id.trimmed()
        || !is_vault_v1_encrypted_file_format(request.encrypted_file_format)
        || !is_vault_v1_encrypted_file_format(result.encrypted_file_format)
        || !encrypted_file_format_matches(request.encrypted_file_format, result.encrypted_file_format))
        records_fail(QStringLiteral("Vault finalization replay response did not match the persisted V1 request."));
}

std::optional<VaultIntakeSenderNoteEnvelope> vault_intake_sender_note_from_json(
    const QJsonObject &object)
{
    return vault_intake_sender_note_envelope_from_json(object);
}

QString serialize_vault_intake_finalization_request(const VaultIntakeFinalizeUploadRequest &request)
{
    // Parses the ordinary text back into an object so that the shared fields have one writer and
    // can't drift between the two forms.
    QJsonObject object = QJsonDocument::fromJson(
        serialize_finalization_request(request.finalize).toUtf8())
                             .object();
    // Without a note the key is left out entirely, and the text holds just the ordinary fields.
    if (request.encrypted_sender_note)
        object.insert(QStringLiteral("encrypted_sender_note"),
            vault_intake_sender_note_envelope_to_json(*request.encrypted_sender_note));
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

std::optional<VaultIntakeFinalizeUploadRequest> deserialize_vault_intake_finalization_request(
    const QString &json, const QString &expected_object_id)
{
    // The ordinary reader looks up its own keys and ignores others, so the added note doesn't
    // disturb it, and the object id check applies here too.
    const auto ordinary = deserialize_finalization_request(json, expected_object_id);
    if (!ordinary)
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8());
    if (!document.isObject())
        return std::nullopt;
    VaultIntakeFinalizeUploadRequest request;
    request.finalize = *ordinary;
    const QJsonValue note = document.object().value(QStringLiteral("encrypted_sender_note"));
    // An absent or null note is a valid request without one. A note that is present but unreadable
    // refuses the whole request below, so a replay can't go out with its note silently dropped.
    if (note.isUndefined() || note.isNull())
        return request;
    if (!note.isObject())
        return std::nullopt;
    request.encrypted_sender_note = vault_intake_sender_note_from_json(note.toObject());
    if (!request.encrypted_sender_note)
        return std::nullopt;
    return request;
}

} // namespace vorlen::desktop::vault
