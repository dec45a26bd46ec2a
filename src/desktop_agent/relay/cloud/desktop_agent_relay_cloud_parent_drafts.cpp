/*
 * Turns a stored cloud parent row back into the admission or preview that the coordinator works
 * with, and reads the staged refs of a rebind. Both rebuilds open the safe state from the payload
 * and the local state with the given secret, check marker, direction and id, and only then use the
 * key, versions, limits and origins found there. The first failed check ends the rebuild with no
 * value and, if the caller passed an error pointer, a short message. On the sending side the files
 * are matched by position across the safe state, the stored lists and the descriptor, so these
 * have to keep the same order.
 */
#include "desktop_agent/relay/cloud/desktop_agent_relay_cloud_parent_drafts.h"

#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_client/relay/relay_base64url.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_path_utilities.h"
#include "desktop_client/relay/relay_types.h"
#include "native_relay/cloud/cloud_transfer_policy.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"

#include <QJsonArray>
#include <QJsonValue>

#include <cmath>

namespace vorlen::desktop::agent_detail {

namespace {

// Only a JSON true counts. A missing key, the number 1 and the text "true" read as false.
bool payload_flag(const QJsonObject &payload, const char *key)
{
    const QJsonValue value = payload.value(QLatin1String(key));
    return value.isBool() && value.toBool();
}

// Padding optional, anything else that is not base64url gives nothing.
std::optional<QByteArray> base64url_decoded(const QString &text)
{
    // Without the abort flag Qt skips characters outside the alphabet, and damaged text would
    // decode to other bytes instead of failing.
    const auto decoded = QByteArray::fromBase64Encoding(
        text.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    // Empty text decodes to an empty array, not to nothing, so callers test the length as well.
    return *decoded;
}

// A bare path such as "/dl" is a valid, non-empty URL to Qt, so the host is asked for too.
bool origin_is_valid(const QUrl &url)
{
    return url.isValid() && !url.isEmpty() && !url.host().isEmpty();
}

// The file is still there with the size and identity it was staged with.
bool source_still_matches(const relay::RelayFileSnapshot &file, bool allow_empty)
{
    // The check may refresh the snapshot it is given. Working on a copy leaves the caller with the
    // values stored at staging.
    relay::RelayFileSnapshot copy = file;
    QString error;
    return relay::validate_and_refresh_relay_file_metadata(&copy, allow_empty, &error);
}

} // namespace

std::optional<native::CloudSenderAdmission> cloud_sender_admission_from_parent_draft(
    const DesktopTransferQueueRecord &record, const QString &draft_secret, const QString &owner_identity,
    QString *error, bool verify_sources)
{
    const auto fail = [error](const char *message) -> std::optional<native::CloudSenderAdmission> {
        if (error)
            *error = QString::fromLatin1(message);
        return std::nullopt;
    };
    const QJsonObject payload = json_object_from_compact(record.payload_json);
    const auto safe_state = relay::relay_bundle_safe_state_from_json(
        payload.value(QStringLiteral("bundle_safe_state")).toObject());
    const auto local_state = bundle_local_state_from_record(record, draft_secret);
    // A missing or non-text owner reads as empty text, which would equal an empty owner_identity.
    // The last condition therefore asks for a real string.
    if (!safe_state || !local_state || !payload_flag(payload, "cloud_parent_draft")
        || safe_state->direction != relay::RelayTransferDirection::send || safe_state->bundle_id != record.transfer_id
        || local_state->value(QStringLiteral("owner_identity")).toString() != owner_identity
        || !local_state->value(QStringLiteral("owner_identity")).isString())
        return fail("Cloud transfer draft is invalid or belongs to another account.");

    const std::optional<QByteArray> job_key
        = base64url_decoded(local_state->value(QStringLiteral("job_key")).toString());
    const QString locator = local_state->value(QStringLiteral("locator")).toString();
    const QJsonObject create_body = local_state->value(QStringLiteral("cloud_create_body")).toObject();
    const QJsonArray sources = local_state->value(QStringLiteral("sources")).toArray();
    const QJsonArray file_list = local_state->value(QStringLiteral("files")).toArray();
    const std::optional<QByteArray> sealed
        = base64url_decoded(create_body.value(QStringLiteral("encrypted_descriptor")).toString());
    // Stays empty when the key is not 32 bytes, the sealed text is damaged or empty, or decryption
    // fails. All these cases end in the same message below.
    std::optional<QJsonObject> descriptor;
    if (job_key && job_key->size() == 32 && sealed && !sealed->isEmpty())
        descriptor = native::cloud_transfer::decrypt_descriptor(*sealed, *job_key, locator, 2);
    // A descriptor whose version is missing or no whole number counts as version 1. Without a
    // descriptor the value is 0 and is not used further.
    const qint64 version = descriptor ? descriptor->value(QStringLiteral("version")).toInteger(1) : 0;
    // The loop below reads three lists with one index, so sources and files must be exactly as
    // long as the safe state's children.
    const qsizetype children = safe_state->children.size();
    if (!descriptor || descriptor->value(QStringLiteral("transfer_id")).toString() != record.transfer_id
        || version != safe_state->schema_version || sources.size() != children || file_list.size() != children)
        return fail("Cloud transfer draft encryption is invalid.");

    native::CloudSenderAdmission admission;
    admission.owner_identity = owner_identity;
    admission.transfer_id = record.transfer_id;
    admission.locator = locator;
    admission.job_key = *job_key;
    admission.generation = 1;
    admission.attempt = 1;
    admission.frames_per_segment = descriptor->value(QStringLiteral("frames_per_segment")).toInteger(0);
    admission.api_origin = QUrl(payload.value(QStringLiteral("cloud_api_origin")).toString(), QUrl::TolerantMode);
    admission.edge_origin = QUrl(payload.value(QStringLiteral("cloud_edge_origin")).toString(), QUrl::TolerantMode);
    admission.create_body = create_body;
    admission.version = static_cast<qint32>(version);
    admission.directories = descriptor->value(QStringLiteral("directories")).toArray();
    // Text or a missing value gives a limit of 0. Whether that is acceptable depends on the
    // admitted flag, tested next.
    const QJsonValue streams = local_state->value(QStringLiteral("max_concurrent_relay_streams"));
    admission.max_concurrent_relay_streams = streams.isDouble() ? streams.toInt(0) : 0;
    admission.relay_admission_mode = local_state->value(QStringLiteral("relay_admission_mode")).toString();

    // An admitted parent must hold a limit and mode that form a valid policy, and its limit must
    // equal the one in the safe state. A draft not yet admitted may lack them and goes on with 0
    // streams.
    if (payload_flag(payload, "cloud_admitted")) {
        const auto policy = cloud_transfer::file_concurrency_policy(QJsonObject{
            {QStringLiteral("max_concurrent_relay_streams"), streams},
            {QStringLiteral("relay_admission_mode"), local_state->value(QStringLiteral("relay_admission_mode"))},
        });
        if (!policy || policy->max_concurrent_relay_streams != safe_state->max_concurrent_relay_streams)
            return fail("Cloud transfer concurrency is invalid.");
    }
    if (!admission.api_origin.isValid() || admission.api_origin.isEmpty())
        return fail("Cloud transfer draft origin is invalid.");
    // A transfer made of directories alone is complete at this point: its directories are already
    // set and its file list stays empty.
    if (children == 0)
        return admission;

    // With this mode the loop does not look at the local files, even when verify_sources is set.
    const bool background = create_body.value(QStringLiteral("upload_processing_mode")).toString()
        == QLatin1String("background_v1");
    const QJsonArray described = descriptor->value(QStringLiteral("files")).toArray();
    for (qsizetype i = 0; i < children; ++i) {
        const relay::RelayBundleChildSafeState &child = safe_state->children.at(i);
        const relay::RelayFileSnapshot source = relay::relay_file_snapshot_from_json(sources.at(i).toObject());
        const QJsonObject entry = file_list.at(i).toObject();
        // This compares stored values with each other only: id, size and source identity must
        // agree between safe state, source snapshot and file list. The disk is looked at in the
        // next step.
        bool matches = entry.value(QStringLiteral("file_id")).toString() == child.child_id
            && child.size == source.size
            && entry.value(QStringLiteral("source_identity")).toString() == source.source_identity_json;
        // A completed child is exempt, so a file that was edited or deleted after its upload does
        // not block the parent. Version 2 allows empty files, version 1 does not.
        if (matches && verify_sources && !background && child.state != relay::RelayTransferState::completed)
            matches = source_still_matches(source, version == 2);
        if (!matches)
            return fail("A cloud transfer source changed or is missing.");
        // The length of this list was not compared above. A missing entry reads as an empty
        // object, and its empty size text cannot equal a number, so a short list fails here.
        const QJsonObject file = described.at(i).toObject();
        // For version 1 the descriptor is expected to hold the composed form: a name staged as "e"
        // plus a combining accent is compared as the single letter "é". Version 2 compares the
        // name unchanged.
        const QString expected_name
            = version == 2 ? source.display_name : source.display_name.normalized(QString::NormalizationForm_C);
        // The size is kept as decimal text, so 1024 must appear as "1024". A JSON number would
        // read as empty text and be refused.
        if (file.value(QStringLiteral("file_id")).toString() != child.child_id
            || file.value(QStringLiteral("name")).toString() != expected_name
            || file.value(QStringLiteral("size")).toString() != QString::number(source.size))
            return fail("Cloud transfer draft file identity changed.");
        native::CloudSenderFile sender_file;
        sender_file.file_id = child.child_id;
        // The name as staged goes into the admission, even where the comparison used its composed
        // form.
        sender_file.name = source.display_name;
        sender_file.path = source.local_path;
        sender_file.source_identity = source.source_identity_json;
        sender_file.size = source.size;
        sender_file.ordinal = i;
        sender_file.parent_id = file.value(QStringLiteral("parent_id")).toString();
        admission.files.append(sender_file);
    }
    return admission;
}

// Takes no owner and reads no file on disk, unlike the sender's rebuild. The descriptor is read
// from the local state as an object, so no decryption step is needed for it here.
std::optional<native::CloudRecipientPreview> cloud_recipient_preview_from_parent_draft(
    const DesktopTransferQueueRecord &record, const QString &key_text, QString *error)
{
    const auto fail = [error](const char *message) -> std::optional<native::CloudRecipientPreview> {
        if (error)
            *error = QString::fromLatin1(message);
        return std::nullopt;
    };
    const QJsonObject payload = json_object_from_compact(record.payload_json);
    const auto safe_state = relay::relay_bundle_safe_state_from_json(
        payload.value(QStringLiteral("bundle_safe_state")).toObject());
    const auto local_state = bundle_local_state_from_record(record, key_text);
    if (!safe_state || !local_state || !payload_flag(payload, "cloud_recipient_parent")
        || safe_state->direction != relay::RelayTransferDirection::receive || safe_state->bundle_id != record.transfer_id)
        return fail("Cloud download draft is invalid.");

    native::CloudRecipientPreview preview;
    preview.transfer_id = record.transfer_id;
    preview.locator = local_state->value(QStringLiteral("locator")).toString();
    preview.password = local_state->value(QStringLiteral("password")).toString();
    preview.descriptor = local_state->value(QStringLiteral("descriptor")).toObject();
    preview.api_origin = QUrl(local_state->value(QStringLiteral("api_origin")).toString(), QUrl::TolerantMode);
    preview.edge_origin = QUrl(local_state->value(QStringLiteral("edge_origin")).toString(), QUrl::TolerantMode);
    preview.job_key = relay::relay_base64url_decode_strict(local_state->value(QStringLiteral("job_key")).toString());
    // Derived from the key before the key's length has been tested. The credentials check below
    // asks for 32 bytes of both, so no preview leaves with either one malformed.
    preview.recipient_capability = native::cloud_transfer::recipient_capability(preview.job_key, preview.transfer_id);

    // A stream limit is a whole number: 4.5 or the text "4" never stands for 4.
    const QJsonValue streams = local_state->value(QStringLiteral("max_concurrent_relay_streams"));
    const double limit = streams.toDouble(0);
    preview.max_concurrent_relay_streams = streams.isDouble() ? streams.toInt(0) : 0;
    // Limits from 1 to 10 pass, and only if the safe state holds the same number: 4 against 4 is
    // accepted, 4 against 3 is not. The range is tested before the cast, so a number too large for
    // an int is never converted.
    if (!streams.isDouble() || limit != std::floor(limit) || limit < 1 || limit > 10
        || static_cast<int>(limit) != safe_state->max_concurrent_relay_streams)
        return fail("Cloud download concurrency is invalid.");
    preview.max_concurrent_relay_streams = static_cast<int>(limit);

    const QJsonValue stored_version = local_state->value(QStringLiteral("link_version"));
    // A local state without a link version takes the one from the safe state. A stored value that
    // is no whole number becomes -1 rather than falling back in the same way.
    const qint64 link_version
        = stored_version.isUndefined() ? safe_state->schema_version : stored_version.toInteger(-1);
    const QJsonValue described_version = preview.descriptor.value(QStringLiteral("version"));
    // A missing version reads as 0 here, not as 1 as it does for a sender, so it cannot pass for a
    // version 1 link.
    const qint64 descriptor_version = described_version.isUndefined() ? 0 : described_version.toInteger(-1);
    // Three versions have to agree: link, safe state and descriptor. With a version 2 link, a
    // descriptor that says 1 fails even if it is valid by itself.
    if (preview.job_key.size() != 32 || preview.locator.isEmpty() || preview.recipient_capability.size() != 32
        || !native::cloud_transfer::validate_descriptor(preview.descriptor)
        || preview.descriptor.value(QStringLiteral("transfer_id")).toString() != record.transfer_id
        || link_version != safe_state->schema_version || descriptor_version != link_version
        || !origin_is_valid(preview.api_origin) || !origin_is_valid(preview.edge_origin))
        return fail("Cloud download credentials are invalid.");
    return preview;
}

QHash<QString, QString> cloud_rebind_staged_refs(const QJsonObject &pending)
{
    QHash<QString, QString> refs;
    for (const QJsonValue &entry : pending.value(QStringLiteral("refs")).toArray()) {
        const QString file_id = entry.toObject().value(QStringLiteral("file_id")).toString();
        const QString ref = entry.toObject().value(QStringLiteral("ref")).toString();
        // Refs gathered so far are dropped too: two good entries followed by a repeat of the first
        // give an empty result, not two refs.
        if (file_id.isEmpty() || ref.isEmpty() || refs.contains(file_id))
            return {};
        refs.insert(file_id, ref);
    }
    // A list without entries also ends here as an empty hash, so the caller cannot tell it from a
    // damaged one.
    return refs;
}

} // namespace vorlen::desktop::agent_detail
