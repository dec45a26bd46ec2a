/*
 * Carries out the recipient's last step: it proves that all files of a transfer are placed and
 * match the service's final manifest, then reports the transfer as saved.
 * restore_recipient_session fills the session's checkpoints, mark_sink_placed ticks off each file,
 * prepare_saved_inventory checks the whole, and send_saved_inventory posts the result, following
 * the transfer if it has moved to another origin. All of them work on the session held under the
 * transfer id. Since a cancel may run during a request, the retired tokens and the receive
 * generation are compared again after it, before its result is used.
 */
#include "native_relay/cloud/cloud_transfer_coordinator.h"

#include "crypto_hash/digest.h"
#include "native_client/native_secure_store.h"
#include "native_relay/cloud/cloud_transfer_coordinator_p.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"

#include <QJsonArray>
#include <QSet>

namespace vorlen::native {

using namespace coordinator_detail;

namespace {

const QString kSavedLabel = QStringLiteral("Cloud saved confirmation");
const QString kNotCurrent = QStringLiteral("Cloud saved confirmation is no longer current.");
const QString kRouteUnavailable = QStringLiteral("Cloud saved confirmation route is unavailable.");

void receipt_fail(QString *error, const QString &message)
{
    if (error)
        *error = message;
}

// Statuses that may mean the transfer now lives at another origin. They are not final by
// themselves: send_saved_inventory asks the bootstrap route before it gives up.
bool moved(qint32 status)
{
    return status == 403 || status == 404 || status == 410;
}

bool success(qint32 status)
{
    return status >= 200 && status <= 299;
}

} // namespace

// Needs a session already filled by restore_recipient_session: the checkpoint given must agree
// with the one restored there. Several refusals leave `error` untouched, so the return value alone
// tells the outcome.
bool CloudTransferCoordinator::mark_sink_placed(const CloudRecipientPreview &preview,
    const QString &file_id, const CloudCheckpoint &checkpoint, QString *error)
{
    const auto held = recipient_sessions.find(preview.transfer_id);
    if (held == recipient_sessions.end() || held->preview.locator != preview.locator
        || held->preview.job_key != preview.job_key
        || checkpoint.direction != CloudCheckpointDirection::receive)
        return false;
    if (!checkpoint_matches_descriptor(checkpoint, held->preview.descriptor, file_id, error))
        return false;
    // The size is tested first because a negative one would turn into a huge unsigned value in the
    // cast.
    const auto geometry = checkpoint.logical_size < 0
        ? std::nullopt
        : cloud_transfer::segment_geometry(
            static_cast<quint64>(checkpoint.logical_size), checkpoint.frames_per_segment);
    // next_committed_segment is the index still to come, so it equals the count only once the file
    // is complete: with 5 segments (0 to 4), 5 passes and 4 does not.
    if (!geometry || checkpoint.next_committed_segment != geometry->segment_count)
        return false;
    const auto restored = held->checkpoints.constFind(file_id);
    // Equal to what the caller saved and restored: the final checkpoint is durable.
    if (restored == held->checkpoints.constEnd()
        || restored->next_committed_segment != checkpoint.next_committed_segment
        || restored->commitment_chain != checkpoint.commitment_chain
        || restored->recipient_prefix_sha512 != checkpoint.recipient_prefix_sha512
        || restored->recipient_destination_identity != checkpoint.recipient_destination_identity
        || restored->file_ordinal != checkpoint.file_ordinal) {
        receipt_fail(error, QStringLiteral("Cloud receiver checkpoint was not durably accepted."));
        return false;
    }
    // restore_recipient_session sets this to false for each file; prepare_saved_inventory refuses
    // until all files of the descriptor have true here.
    held->placed.insert(file_id, true);
    return true;
}

// Two proofs in order: the sealed bytes must hash to the stated commitment, and the manifest
// opened from them must equal the one built from the recipient's own checkpoints.
bool CloudTransferCoordinator::verify_final_inventory(const CloudRecipientPreview &preview,
    const QJsonObject &inventory, const QHash<QString, CloudCheckpoint> &checkpoints,
    QString *error)
{
    const QJsonValue text = inventory.value(QStringLiteral("encrypted_final_manifest"));
    const std::optional<QByteArray> sealed
        = text.isString() ? from_base64url(text.toString()) : std::nullopt;
    // The hash covers the decoded sealed bytes, not their base64url text, and is compared as
    // lowercase hex, so an uppercase digest in the reply fails.
    const QByteArray digest = sealed ? crypto::sha256(*sealed) : QByteArray();
    if (!sealed || sealed->isEmpty() || digest.size() != crypto::kSha256Bytes
        || inventory.value(QStringLiteral("final_commitment_hash")).toString()
            != QString::fromLatin1(digest.toHex())) {
        receipt_fail(error, QStringLiteral("Cloud final commitment verification failed."));
        return false;
    }
    const std::optional<QJsonObject> opened = cloud_transfer::decrypt_final_manifest(
        *sealed, preview.descriptor, preview.job_key, preview.locator);
    // Built from local progress alone, without the service's reply. A manifest that decrypts well
    // but differs in one file therefore still fails in the comparison below.
    const std::optional<QJsonObject> expected
        = final_manifest(preview.descriptor, checkpoints, nullptr);
    if (!opened || !expected || *opened != *expected) {
        receipt_fail(error, QStringLiteral("Cloud final manifest verification failed."));
        return false;
    }
    return true;
}

// Fetches the inventory, or takes the one given without any request, and puts both through the
// same checks. Just the two fields needed later are returned, so the result can be stored and
// handed back as `inventory`.
std::optional<QJsonObject> CloudTransferCoordinator::prepare_saved_inventory(
    const CloudRecipientPreview &preview, const QString &token,
    const std::optional<QJsonObject> &inventory, QString *error, bool *gone)
{
    if (gone)
        *gone = false;
    // Noted before any request, to be compared after it. A transfer that was never invalidated has
    // no entry and reads as 0 both times.
    const quint64 generation = receive_generations.value(preview.transfer_id, 0);
    {
        // This scope ends the iterator's life before perform, during which other calls may change
        // the table and leave the iterator invalid.
        const auto held = recipient_sessions.constFind(preview.transfer_id);
        if (held == recipient_sessions.constEnd() || token.isEmpty() || token != held->session_token
            || retired_receive_tokens.contains(token)
            || !same_recipient_descriptor(held->preview, preview)) {
            receipt_fail(error, QStringLiteral("Cloud saved confirmation is unavailable."));
            return std::nullopt;
        }
        for (const QJsonValue &file : preview.descriptor.value(QStringLiteral("files")).toArray()) {
            // A file without an entry reads as false, so one that was never restored stops the
            // confirmation just like one not yet placed.
            if (!held->placed.value(file.toObject().value(QStringLiteral("file_id")).toString())) {
                receipt_fail(error, QStringLiteral("Cloud receiver sink is not durably placed."));
                return std::nullopt;
            }
        }
    }
    QJsonObject answer;
    if (inventory) {
        answer = *inventory;
    } else {
        const QString label = QStringLiteral("Cloud final inventory");
        const CloudControlResponse response
            = perform({ QStringLiteral("GET"),
                          kTransfersPath + QLatin1Char('/') + preview.transfer_id
                              + QStringLiteral("/inventory"),
                          {}, token, {},
                          preview.api_origin.isEmpty() ? default_api_origin : preview.api_origin },
                label, preview.transfer_id);
        // Not found may still be a move: only the link's own bootstrap saying revoked ends it.
        if (gone && response.status == 404) {
            // This second request only settles `gone`. The 404 itself is still reported as the
            // failure by response_ok below.
            const QString hash = locator_hash(preview.locator, nullptr);
            const CloudControlResponse bootstrap = hash.isEmpty()
                ? CloudControlResponse()
                : perform({ QStringLiteral("GET"),
                              kTransfersPath + QLatin1Char('/') + hash + QStringLiteral("/bootstrap"),
                              {}, {}, {},
                              preview.api_origin.isEmpty() ? default_api_origin : preview.api_origin },
                    QStringLiteral("Cloud bootstrap"), preview.transfer_id);
            *gone = bootstrap.status == 200
                && bootstrap.body.value(QStringLiteral("transfer_id")).toString() == preview.transfer_id
                && bootstrap.body.value(QStringLiteral("status")).toInteger() == 3;
        }
        if (!response_ok(response, error, label))
            return std::nullopt;
        answer = response.body;
    }
    // Looked up again: a cancel or release may have run while the inventory was fetched.
    const auto held = recipient_sessions.constFind(preview.transfer_id);
    if (held == recipient_sessions.constEnd() || held->session_token != token
        || retired_receive_tokens.contains(token)
        || receive_generations.value(preview.transfer_id, 0) != generation
        || !same_recipient_descriptor(held->preview, preview))
        return std::nullopt;
    // No request runs between the lookup above and this use, so the session's checkpoints can be
    // read in place.
    if (!verify_final_inventory(preview, answer, held->checkpoints, error))
        return std::nullopt;
    return QJsonObject { { QStringLiteral("encrypted_final_manifest"),
                             answer.value(QStringLiteral("encrypted_final_manifest")) },
        { QStringLiteral("final_commitment_hash"),
            answer.value(QStringLiteral("final_commitment_hash")) } };
}

// The token alone would not show every cancel: invalidate_recipient_session raises the generation
// but leaves the session and its token where they are.
bool CloudTransferCoordinator::saved_confirmation_current(
    const CloudRecipientPreview &preview, const QString &token, quint64 generation) const
{
    const auto held = recipient_sessions.constFind(preview.transfer_id);
    return !retired_receive_tokens.contains(token)
        && receive_generations.value(preview.transfer_id, 0) == generation
        && held != recipient_sessions.constEnd() && held->session_token == token
        && same_recipient_descriptor(held->preview, preview);
}

// Sends to the known origin first. On 403, 404 or 410 it asks that origin's bootstrap route for
// the next one and sends again there, renewing the session if the new origin answers 409.
bool CloudTransferCoordinator::send_saved_inventory(const CloudRecipientPreview &preview,
    const QString &token, const QJsonObject &prepared, QString *error, bool *gone)
{
    if (gone)
        *gone = false;
    const quint64 generation = receive_generations.value(preview.transfer_id, 0);
    // The stored answer is verified again against the session as it is now. Since `prepared` is
    // passed in, this makes no request.
    const std::optional<QJsonObject> inventory
        = prepare_saved_inventory(preview, token, prepared, error, gone);
    if (!inventory)
        return false;
    const QJsonObject body { { QStringLiteral("final_commitment_hash"),
                                 inventory->value(QStringLiteral("final_commitment_hash")) },
        { QStringLiteral("verified"), true }, { QStringLiteral("saved"), true } };
    // The send lambda captures this by reference, so assigning a new origin in the loop redirects
    // the next send.
    QUrl origin = preview.api_origin.isEmpty() ? default_api_origin : preview.api_origin;
    const QString saved_path
        = kTransfersPath + QLatin1Char('/') + preview.transfer_id + QStringLiteral("/saved");
    const auto send = [&] {
        return perform({ QStringLiteral("POST"), saved_path, {}, token, body, origin }, kSavedLabel,
            preview.transfer_id);
    };
    // Confirmed: the bearer has no further use, so neither record may keep it.
    const auto forget_token = [&] {
        // Both the current and the legacy record go. A failed removal is ignored, because the
        // service has already confirmed.
        for (const QString &key : recipient_token_refs(preview))
            secure_store.remove(key, nullptr);
    };
    const auto current = [&] {
        if (saved_confirmation_current(preview, token, generation))
            return true;
        receipt_fail(error, kNotCurrent);
        return false;
    };

    CloudControlResponse response = send();
    // Comes before the status is looked at: if a cancel ran meanwhile, even a 2xx answer counts as
    // failure and the stored token is left alone here.
    if (!current())
        return false;
    if (success(response.status)) {
        forget_token();
        return true;
    }
    // Other refusals end here. That includes a 409 from the first origin, since a session is
    // renewed only after a move.
    if (!moved(response.status))
        return response_ok(response, error, kSavedLabel);

    const QString hash = locator_hash(preview.locator, error);
    if (hash.isEmpty())
        return false;
    // The first origin counts as visited, so a bootstrap reply that points back to it ends the
    // search.
    QSet<QString> visited { origin.toString(QUrl::FullyEncoded) };
    // Each round moves one origin on. If A refuses, A's bootstrap names B; if B refuses as moved,
    // B's names C, then C's names D. A move reported by D ends below the loop.
    for (int hop = 1; hop <= 3; ++hop) {
        const CloudControlResponse bootstrap
            = perform({ QStringLiteral("GET"),
                          kTransfersPath + QLatin1Char('/') + hash + QStringLiteral("/bootstrap"),
                          {}, {}, {}, origin },
                QStringLiteral("Cloud bootstrap"), preview.transfer_id);
        if (!current())
            return false;
        // The refusal was no move: the transfer was revoked, and no route will take it again.
        if (bootstrap.status == 200
            && bootstrap.body.value(QStringLiteral("transfer_id")).toString() == preview.transfer_id
            && bootstrap.body.value(QStringLiteral("status")).toInteger() == 3) {
            if (gone)
                *gone = true;
            receipt_fail(error, QStringLiteral("This Cloud transfer is no longer available."));
            return false;
        }
        const QUrl next(
            bootstrap.body.value(QStringLiteral("api_origin")).toString(), QUrl::StrictMode);
        // The next send carries the bearer token to this origin, so the transfer id, the form of
        // the origin and its novelty are all checked before that.
        if (bootstrap.status != 200
            || bootstrap.body.value(QStringLiteral("transfer_id")).toString() != preview.transfer_id
            || !valid_control_origin(next, allow_loopback_http_)
            || visited.contains(next.toString(QUrl::FullyEncoded))) {
            receipt_fail(error, kRouteUnavailable);
            return false;
        }
        visited.insert(next.toString(QUrl::FullyEncoded));
        origin = next;
        response = send();
        if (!current())
            return false;
        if (success(response.status)) {
            forget_token();
            return true;
        }
        if (moved(response.status))
            continue;
        if (response.status != 409)
            return response_ok(response, error, kSavedLabel);

        // The new home does not know the session yet: renew it there under the same token.
        QJsonObject renewal = recipient_proof(hash, preview, preview.password);
        // Offering the token already held keeps the stored record and the local session valid; a
        // reply that names another token is refused below.
        renewal.insert(QStringLiteral("session_token"), token);
        const QString renewal_label = QStringLiteral("Cloud receipt session renewal");
        const CloudControlResponse renewed
            = perform({ QStringLiteral("POST"),
                          kTransfersPath + QLatin1Char('/') + preview.transfer_id
                              + QStringLiteral("/receive"),
                          {}, {}, renewal, origin },
                renewal_label, preview.transfer_id);
        if (!current())
            return false;
        if (!response_ok(renewed, nullptr, renewal_label)
            || renewed.body.value(QStringLiteral("transfer_id")).toString() != preview.transfer_id
            || renewed.body.value(QStringLiteral("session_token")).toString() != token) {
            receipt_fail(error, QStringLiteral("Cloud receipt session renewal failed."));
            return false;
        }
        // The one retry after a renewal. Its answer is final: a further 403, 404 or 410 is not
        // followed.
        response = send();
        if (!current())
            return false;
        if (!response_ok(response, error, kSavedLabel))
            return false;
        forget_token();
        return true;
    }
    // Reached only when three new origins in turn answered that the transfer had moved.
    receipt_fail(error, QStringLiteral("Cloud saved confirmation route exceeds its limit."));
    return false;
}

} // namespace vorlen::native
