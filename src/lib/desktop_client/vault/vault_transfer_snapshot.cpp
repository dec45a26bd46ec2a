/*
 * Turns transfer snapshots into JSON and answers questions about transfer states and authorization
 * failures. Enum values become fixed text first, and the snapshot encoder builds its object from
 * those strings; the list encoder hands that same encoder to a shared helper. The failure checks
 * work on trimmed server fields, and one constant holds the stale-generation code for both the
 * context test and the classifier. The functions keep no state between calls, so they can be
 * called in any order.
 */
#include "desktop_client/vault/vault_transfer_snapshot.h"
#include "desktop_client/transfers/json_list.h"

#include <array>

namespace vorlen::desktop::vault {

namespace {

// Indexed by the numeric value of VaultTransferState, so the order here must match the
// enumerators. Value 4 gives "uploading"; inserting or moving a state in only one of the two
// places shifts the names after it.
constexpr std::array<const char *, 11> kStateNames = {
    "queued",
    "paused",
    "preparing",
    "encrypting",
    "uploading",
    "downloading",
    "decrypting",
    "finalizing",
    "completed",
    "failed",
    "cancelled",
};

const QString kStaleGenerationCode = QStringLiteral("vault_authorization_generation_stale");

} // namespace

// A two-way choice: a value other than download comes out as "upload".
QString vault_transfer_direction_to_string(VaultTransferDirection direction)
{
    return direction == VaultTransferDirection::download ? QStringLiteral("download")
                                                         : QStringLiteral("upload");
}

QString vault_transfer_state_to_string(VaultTransferState state)
{
    const auto index = static_cast<std::int32_t>(state);
    // Guards the array read against values cast from outside the enum. With 11 names, 10 gives
    // "cancelled", while 11 or -1 gives "unknown".
    if (index < 0 || index >= static_cast<std::int32_t>(kStateNames.size()))
        return QStringLiteral("unknown");
    return QString::fromLatin1(kStateNames[static_cast<std::size_t>(index)]);
}

QString vault_transfer_failure_reason_to_string(VaultTransferFailureReason reason)
{
    switch (reason) {
    case VaultTransferFailureReason::upload_source_in_use:
        return QStringLiteral("upload_source_in_use");
    case VaultTransferFailureReason::upload_source_changed:
        return QStringLiteral("upload_source_changed");
    case VaultTransferFailureReason::download_output_changed:
        return QStringLiteral("download_output_changed");
    case VaultTransferFailureReason::none:
        break;
    }
    // Reached for none and also for a value outside the enum, so the result is never empty.
    return QStringLiteral("none");
}

// Not the opposite of the active check: queued and paused are neither terminal nor active.
bool vault_transfer_is_terminal_state(VaultTransferState state)
{
    return state == VaultTransferState::completed || state == VaultTransferState::failed
        || state == VaultTransferState::cancelled;
}

bool vault_transfer_is_active_state(VaultTransferState state)
{
    switch (state) {
    case VaultTransferState::preparing:
    case VaultTransferState::encrypting:
    case VaultTransferState::uploading:
    case VaultTransferState::downloading:
    case VaultTransferState::decrypting:
    case VaultTransferState::finalizing:
        return true;
    // Queued, paused and the terminal states land here, and so does a state added later until it
    // is listed above.
    default:
        return false;
    }
}

// Both parts must hold: a generation that is not blank and the exact, case-sensitive stale code. A
// generation of spaces counts as absent.
bool vault_error_has_authorization_generation_failure_context(
    const QString &authorization_generation, const QString &error_code)
{
    return !authorization_generation.trimmed().isEmpty()
        && error_code.trimmed() == kStaleGenerationCode;
}

bool vault_transfer_has_authorization_generation_failure_context(
    const VaultTransferSnapshot &snapshot)
{
    return vault_error_has_authorization_generation_failure_context(
        snapshot.authorization_generation, snapshot.error_code);
}

// A category that is not blank decides alone, and the error code is then ignored. The code is
// consulted only when the category is blank.
VaultAuthorizationFailureKind classify_vault_authorization_failure(int http_status,
    const QString &error_code, const QString &error_category, bool generation_failure_context)
{
    const QString category = error_category.trimmed();
    if (!category.isEmpty()) {
        if (http_status == 403 && category == QLatin1String("authentication_failed"))
            return VaultAuthorizationFailureKind::revoked;
        // The category alone doesn't say that the generation is at fault, so the caller's context
        // flag must confirm it. 409 with "resume_state_invalid" gives stale_generation when the
        // flag is true and none when it is false.
        if (http_status == 409 && generation_failure_context
            && category == QLatin1String("resume_state_invalid"))
            return VaultAuthorizationFailureKind::stale_generation;
        // Returning here keeps the code from overruling the category: 403 with another category
        // stays none even if the code is "vault_authorization_revoked".
        return VaultAuthorizationFailureKind::none;
    }
    const QString code = error_code.trimmed();
    // No context flag is needed on this path, since the code itself names the generation. The
    // status must still match: the same code with 403 gives none.
    if (http_status == 409 && code == kStaleGenerationCode)
        return VaultAuthorizationFailureKind::stale_generation;
    if (http_status == 403 && code == QLatin1String("vault_authorization_revoked"))
        return VaultAuthorizationFailureKind::revoked;
    return VaultAuthorizationFailureKind::none;
}

QJsonObject vault_transfer_snapshot_to_json(const VaultTransferSnapshot &snapshot)
{
    // 64-bit values travel as decimal strings so the window loses no precision.
    QJsonObject object;
    object.insert(QStringLiteral("transfer_id"), snapshot.transfer_id);
    object.insert(
        QStringLiteral("direction"), vault_transfer_direction_to_string(snapshot.direction));
    object.insert(QStringLiteral("state"), vault_transfer_state_to_string(snapshot.state));
    object.insert(QStringLiteral("file_name"), snapshot.file_name);
    object.insert(QStringLiteral("local_path"), snapshot.local_path);
    object.insert(QStringLiteral("vault_id"), snapshot.vault_id);
    object.insert(QStringLiteral("object_id"), snapshot.object_id);
    object.insert(QStringLiteral("workspace_id"), snapshot.workspace_id);
    object.insert(QStringLiteral("parent_object_id"), snapshot.parent_object_id);
    object.insert(QStringLiteral("search_scope_object_id"), snapshot.search_scope_object_id);
    object.insert(QStringLiteral("scope_object_id"), snapshot.scope_object_id);
    object.insert(QStringLiteral("batch_id"), snapshot.batch_id);
    object.insert(QStringLiteral("relative_path"), snapshot.relative_path);
    // A reader that holds numbers as doubles is exact only up to 2^53: 9007199254740993 would turn
    // into 9007199254740992.
    object.insert(QStringLiteral("bytes_done"), QString::number(snapshot.bytes_done));
    object.insert(QStringLiteral("bytes_total"), QString::number(snapshot.bytes_total));
    object.insert(
        QStringLiteral("file_last_modified_ms"), QString::number(snapshot.file_last_modified_ms));
    object.insert(QStringLiteral("chunk_size"), QString::number(snapshot.chunk_size));
    // The counters from here on are inserted directly, not as strings like the byte sizes, so a
    // reader must treat the two groups differently.
    object.insert(QStringLiteral("chunks_done"), snapshot.chunks_done);
    object.insert(QStringLiteral("chunks_total"), snapshot.chunks_total);
    object.insert(QStringLiteral("current_block_index"), snapshot.current_block_index);
    object.insert(QStringLiteral("retry_count"), snapshot.retry_count);
    object.insert(QStringLiteral("resume_eligible"), snapshot.resume_eligible);
    object.insert(QStringLiteral("can_resume"), snapshot.can_resume);
    object.insert(QStringLiteral("auto_resume"), snapshot.auto_resume);
    object.insert(QStringLiteral("restored"), snapshot.restored);
    object.insert(
        QStringLiteral("waiting_for_transfer_memory"), snapshot.waiting_for_transfer_memory);
    object.insert(QStringLiteral("failure_reason"),
        vault_transfer_failure_reason_to_string(snapshot.failure_reason));
    object.insert(QStringLiteral("source_identity_json"), snapshot.source_identity_json);
    object.insert(QStringLiteral("safe_error_message"), snapshot.safe_error_message);
    object.insert(QStringLiteral("http_status"), snapshot.http_status);
    object.insert(QStringLiteral("error_code"), snapshot.error_code);
    object.insert(QStringLiteral("error_category"), snapshot.error_category);
    object.insert(QStringLiteral("authorization_generation"), snapshot.authorization_generation);
    return object;
}

QJsonArray vault_transfer_snapshots_to_json(const std::vector<VaultTransferSnapshot> &snapshots)
{
    // Reusing the single-snapshot encoder means a key added there reaches the list as well.
    return encode_json_list(snapshots, vault_transfer_snapshot_to_json);
}

} // namespace vorlen::desktop::vault
