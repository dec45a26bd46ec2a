/*
 * Builds the final manifest of a cloud transfer, seals it into a request body and posts that body.
 * A prepare call checks transfer id and session cookie against the held sender, then derives the
 * manifest from committed checkpoints or, for background senders, from staging progress. An
 * earlier body is reused if it still matches that manifest; otherwise a new one is encrypted. The
 * result is kept in the sender's seal_body, and send_seal_body posts nothing that differs from it,
 * so preparing has to come first.
 */
#include "native_relay/cloud/cloud_transfer_coordinator.h"

#include "client_side_crypto/relay_link_cipher.h"
#include "crypto_hash/digest.h"
#include "native_relay/cloud/cloud_transfer_coordinator_p.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"

#include <QJsonArray>

namespace vorlen::native {

using namespace coordinator_detail;

namespace {

const QString kSealUnavailable = QStringLiteral("Cloud seal is unavailable.");
const QString kEnvelopeInconsistent
    = QStringLiteral("Cloud final manifest envelope is inconsistent.");

void seal_fail(QString *error, const QString &message)
{
    if (error)
        *error = message;
}

// Version, transfer id and generation are copied from the descriptor, so rebuilding from the same
// descriptor and files gives an equal object. envelope_matches depends on that, because it
// compares whole manifests.
QJsonObject manifest_of(const QJsonObject &descriptor, const QJsonArray &files)
{
    QJsonObject manifest { { QStringLiteral("version"),
                               descriptor.value(QStringLiteral("version")) },
        { QStringLiteral("transport"), QStringLiteral("cloud_backed") },
        { QStringLiteral("transfer_id"), descriptor.value(QStringLiteral("transfer_id")) },
        { QStringLiteral("generation"), descriptor.value(QStringLiteral("generation")) },
        { QStringLiteral("files"), files } };
    if (json_integer(descriptor.value(QStringLiteral("version"))) == 2)
        manifest.insert(
            QStringLiteral("directories"), descriptor.value(QStringLiteral("directories")));
    return manifest;
}

QJsonObject manifest_file(const QString &file_id, quint64 segments, const QString &commitment)
{
    // The count is written as a decimal string, 3 as "3", which keeps the full quint64 range
    // exact. Changing it to a JSON number would make earlier sealed manifests compare unequal.
    return QJsonObject { { QStringLiteral("file_id"), file_id },
        { QStringLiteral("segment_count"), QString::number(segments) },
        { QStringLiteral("commitment"), commitment } };
}

// A body handed out earlier is reused only while it still seals exactly this manifest.
bool envelope_matches(const QJsonObject &body, const CloudSenderAdmission &admission,
    const QJsonObject &descriptor, const QJsonObject &manifest)
{
    const std::optional<qint64> generation = json_integer(body.value(QStringLiteral("generation")));
    if (!generation || *generation != admission.generation)
        return false;
    const QJsonValue text = body.value(QStringLiteral("encrypted_final_manifest"));
    if (!text.isString())
        return false;
    // toLatin1 is lossy for characters outside Latin-1, so the text is converted back and compared
    // below.
    const QByteArray latin = text.toString().toLatin1();
    const auto decoded = QByteArray::fromBase64Encoding(
        latin, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    // Only the canonical unpadded spelling passes. "QQ" decodes to the byte 0x41 and encodes back
    // to "QQ", while "QQ==" and "QR" stand for the same byte but fail the round trip.
    if (!decoded || decoded.decoded.isEmpty()
        || decoded.decoded.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
            != latin
        || QString::fromLatin1(latin) != text.toString())
        return false;
    // The hash covers the decoded ciphertext, not its base64 text, and is compared as lower-case
    // hex.
    const QByteArray digest = crypto::sha256(decoded.decoded);
    if (digest.size() != crypto::kSha256Bytes
        || body.value(QStringLiteral("final_commitment_hash")).toString()
            != QString::fromLatin1(digest.toHex()))
        return false;
    // Ciphertext depends on the nonce it was sealed with, so the body is opened and its content
    // compared instead of encrypting the manifest again.
    const std::optional<QJsonObject> opened = cloud_transfer::decrypt_final_manifest(
        decoded.decoded, descriptor, admission.job_key, admission.locator);
    return opened && *opened == manifest;
}

} // namespace

// All or nothing: one file without a matching, complete checkpoint means no manifest. Entries
// follow the descriptor's file order, which matters because JSON arrays compare by position.
std::optional<QJsonObject> CloudTransferCoordinator::final_manifest(const QJsonObject &descriptor,
    const QHash<QString, CloudCheckpoint> &checkpoints, QString *error)
{
    const std::optional<QJsonObject> checked = cloud_transfer::validate_descriptor(descriptor);
    if (!checked) {
        seal_fail(error, QStringLiteral("Cloud descriptor is invalid."));
        return std::nullopt;
    }
    QJsonArray files;
    for (const QJsonValue &value : checked->value(QStringLiteral("files")).toArray()) {
        const QJsonObject entry = value.toObject();
        const QString file_id = entry.value(QStringLiteral("file_id")).toString();
        const auto found = checkpoints.constFind(file_id);
        if (found == checkpoints.constEnd())
            return std::nullopt;
        if (!checkpoint_matches_descriptor(*found, *checked, file_id, error))
            return std::nullopt;
        // Size arrives as a decimal string. If it doesn't parse, geometry stays empty and the file
        // counts as incomplete.
        bool size_ok = false;
        const quint64 size
            = entry.value(QStringLiteral("size")).toString().toULongLong(&size_ok, 10);
        const auto geometry = size_ok
            ? cloud_transfer::segment_geometry(size, found->frames_per_segment)
            : std::nullopt;
        // The next segment index must equal the segment count: with 3 segments, a checkpoint at 2
        // is refused and one at 3 passes. With no segments the chain must still be the initial
        // commitment; otherwise only its length of 64 is tested here.
        const bool complete = geometry && found->next_committed_segment == geometry->segment_count
            && (geometry->segment_count == 0 ? found->commitment_chain == initial_commitment()
                                             : found->commitment_chain.size() == 64);
        if (!complete) {
            seal_fail(error, QStringLiteral("Cloud file is not completely committed."));
            return std::nullopt;
        }
        files.append(manifest_file(file_id, geometry->segment_count, found->commitment_chain));
    }
    return manifest_of(*checked, files);
}

std::optional<QJsonObject> CloudTransferCoordinator::prepare_seal_body(const QString &transfer_id,
    const QString &session_cookie, const std::optional<QJsonObject> &stored_body, QString *error)
{
    // A fresh nonce is drawn on every call, but it goes unused when a stored or held body is
    // returned.
    return prepare_seal_body_with_nonce(transfer_id, session_cookie, stored_body,
        crypto::relay_random_bytes(cloud_transfer::kSealNonceBytes), error);
}

// A body is chosen in a fixed order: the caller's stored one, then the one held for the sender,
// then a newly encrypted one. The manifest is rebuilt first in all three cases, so reuse also
// requires complete files.
std::optional<QJsonObject> CloudTransferCoordinator::prepare_seal_body_with_nonce(
    const QString &transfer_id, const QString &session_cookie,
    const std::optional<QJsonObject> &stored_body, const QByteArray &nonce, QString *error)
{
    const auto held = senders.constFind(transfer_id);
    // An empty cookie is refused outright, even if the held cookie were empty too.
    if (held == senders.constEnd() || session_cookie.isEmpty() || session_cookie != held->cookie) {
        seal_fail(error, kSealUnavailable);
        return std::nullopt;
    }
    const CloudSenderAdmission admission = held->admission;
    const std::optional<QJsonObject> descriptor = open_admission_descriptor(admission);
    if (!descriptor)
        return std::nullopt;

    std::optional<QJsonObject> manifest;
    // Background senders are sealed from what has been staged. The checkpoint only supplies the
    // identity to compare with here; its committed position is not tested in this loop.
    if (background_sender(admission)) {
        QJsonArray files;
        for (const CloudSenderFile &file : admission.files) {
            const std::optional<CloudTransferContext> context
                = sender_context(transfer_id, file.file_id, session_cookie, error);
            const auto record = held->staging_progress.constFind(file.file_id);
            const auto geometry = cloud_transfer::segment_geometry(static_cast<quint64>(file.size),
                static_cast<quint64>(admission.frames_per_segment));
            // The order of the tests matters: context, checkpoint, record and geometry are each
            // checked before being dereferenced. A file of 5 segments needs next_staged_segment at
            // exactly 5.
            const bool staged = context && context->checkpoint
                && record != held->staging_progress.constEnd() && geometry
                && cloud_upload_staging_identity_matches(
                    record->identity, cloud_upload_staging_identity(*context->checkpoint))
                && record->next_staged_segment == geometry->segment_count
                && cloud_upload_staging_progress_is_valid(*record);
            if (!staged) {
                // Replaces any message sender_context may have left in error.
                seal_fail(error, QStringLiteral("Cloud file has not been completely staged."));
                return std::nullopt;
            }
            files.append(
                manifest_file(file.file_id, record->next_staged_segment, record->commitment_chain));
        }
        manifest = manifest_of(*descriptor, files);
    } else {
        manifest = final_manifest(*descriptor, held->checkpoints, error);
        if (!manifest)
            return std::nullopt;
    }

    // A mismatching stored body is an error and never falls through to new encryption. The held
    // seal_body stays as it was in that case.
    if (stored_body) {
        if (!envelope_matches(*stored_body, admission, *descriptor, *manifest)) {
            seal_fail(error, kEnvelopeInconsistent);
            return std::nullopt;
        }
        // This non-const access can detach the hash and invalidate iterators, so held must not be
        // read after it.
        senders[transfer_id].seal_body = *stored_body;
        return stored_body;
    }
    if (held->seal_body) {
        if (!envelope_matches(*held->seal_body, admission, *descriptor, *manifest)) {
            seal_fail(error, kEnvelopeInconsistent);
            return std::nullopt;
        }
        return held->seal_body;
    }
    const QByteArray sealed = cloud_transfer::encrypt_final_manifest(
        *manifest, *descriptor, admission.job_key, admission.locator, nonce);
    if (sealed.isEmpty()) {
        seal_fail(error, QStringLiteral("Cloud final manifest encryption failed."));
        return std::nullopt;
    }
    const QByteArray digest = crypto::sha256(sealed);
    if (digest.size() != crypto::kSha256Bytes) {
        seal_fail(error, QStringLiteral("Cloud final manifest hashing failed."));
        return std::nullopt;
    }
    // These three fields are the ones envelope_matches reads back, so both places have to change
    // together.
    const QJsonObject body { { QStringLiteral("generation"), admission.generation },
        { QStringLiteral("encrypted_final_manifest"),
            QString::fromLatin1(
                sealed.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) },
        { QStringLiteral("final_commitment_hash"), QString::fromLatin1(digest.toHex()) } };
    // Remembering the body lets send_seal_body accept it and makes a later prepare call return the
    // same ciphertext.
    senders[transfer_id].seal_body = body;
    return body;
}

std::optional<QJsonObject> CloudTransferCoordinator::prepare_staged_seal_body(
    const QString &transfer_id, const QString &session_cookie,
    const QList<CloudUploadStagingProgress> &progress,
    const std::optional<QJsonObject> &stored_body, QString *error)
{
    const auto held = senders.find(transfer_id);
    // The count check works with the duplicate check below. For files a and b, records a, a are
    // refused here, while a, c get through and fail later when b is looked up.
    if (held == senders.end() || !background_sender(held->admission) || session_cookie.isEmpty()
        || session_cookie != held->cookie || progress.size() != held->admission.files.size()) {
        seal_fail(error, QStringLiteral("Cloud staging manifest is unavailable."));
        return std::nullopt;
    }
    QHash<QString, CloudUploadStagingProgress> indexed;
    for (const CloudUploadStagingProgress &record : progress) {
        if (indexed.contains(record.identity.file_id)) {
            seal_fail(error, QStringLiteral("Cloud staging manifest repeats a file."));
            return std::nullopt;
        }
        indexed.insert(record.identity.file_id, record);
    }
    // Replaced only after the whole list has passed, so a repeated file leaves the previous
    // progress intact. If sealing then fails, the new progress remains.
    held->staging_progress = indexed;
    return prepare_seal_body(transfer_id, session_cookie, stored_body, error);
}

bool CloudTransferCoordinator::send_seal_body(const QString &transfer_id,
    const QString &session_cookie, const QJsonObject &body, QString *error, bool *gone)
{
    // Cleared before any early return, so gone is true only when this call received a 404.
    if (gone)
        *gone = false;
    const auto held = senders.constFind(transfer_id);
    // The body must equal the remembered one, which ties the request to a manifest that was
    // checked for this sender.
    if (held == senders.constEnd() || session_cookie.isEmpty() || session_cookie != held->cookie
        || !held->seal_body || *held->seal_body != body) {
        seal_fail(error, kSealUnavailable);
        return false;
    }
    const QString label = QStringLiteral("Cloud seal");
    const CloudControlResponse response
        = perform({ QStringLiteral("POST"),
                      kTransfersPath + QLatin1Char('/') + transfer_id + QStringLiteral("/seal"),
                      session_cookie, {}, body, {} },
            label, transfer_id);
    // Revoked or removed meanwhile: no seal of it can ever be accepted.
    if (gone)
        *gone = response.status == 404;
    return response_ok(response, error, label);
}

namespace detail {

std::optional<QJsonObject> cloud_seal_body_with_nonce(CloudTransferCoordinator &coordinator,
    const QString &transfer_id, const QString &session_cookie, const QByteArray &nonce,
    QString *error)
{
    // No stored body is passed, yet one already held for the sender still takes precedence, and
    // the given nonce is then ignored.
    return coordinator.prepare_seal_body_with_nonce(
        transfer_id, session_cookie, std::nullopt, nonce, error);
}

} // namespace detail

} // namespace vorlen::native
