/*
 * Rebuilds vault transfer snapshots from their JSON form, one object or a whole array at a time.
 * The array reader hands its object elements to the single reader, which rejects a record just for
 * lacking a transfer id; the other fields fall back to a default. State and failure reason are
 * found by running the enum's own to-string function over its values, so no second table of names
 * has to be kept in step. The finalize request and the plaintext hash are not read, so they stay
 * empty in a decoded snapshot.
 */
#include "desktop_client/vault/vault_transfer_snapshot_decoder.h"

#include "desktop_client/transfers/agent_record_json_readers.h"

namespace vorlen::desktop::vault {

namespace json = agent_json;

namespace {

// The keys are plain ASCII literals, which Latin-1 converts without loss.
QString decoder_key(const char *name)
{
    return QString::fromLatin1(name);
}

} // namespace

VaultTransferState vault_transfer_state_from_string(const QString &text)
{
    // The text is lower-cased before the comparison, so the to-string function must give
    // lower-case names for a match. " Paused " becomes "paused" here.
    const QString t = text.trimmed().toLower();
    // The loop starts at paused because queued is the fallback below. It relies on the values
    // running without gaps up to cancelled: a state added after cancelled would decode as queued
    // until this bound is moved.
    for (int value = static_cast<int>(VaultTransferState::paused);
         value <= static_cast<int>(VaultTransferState::cancelled); ++value) {
        const auto state = static_cast<VaultTransferState>(value);
        if (t == vault_transfer_state_to_string(state))
            return state;
    }
    return VaultTransferState::queued;
}

VaultTransferFailureReason vault_transfer_failure_reason_from_string(const QString &text)
{
    const QString t = text.trimmed().toLower();
    // The same scheme as for states: none is left out as the fallback, and the last reason is the
    // bound to move when one is added.
    for (int value = static_cast<int>(VaultTransferFailureReason::upload_source_in_use);
         value <= static_cast<int>(VaultTransferFailureReason::download_output_changed);
         ++value) {
        const auto reason = static_cast<VaultTransferFailureReason>(value);
        if (t == vault_transfer_failure_reason_to_string(reason))
            return reason;
    }
    return VaultTransferFailureReason::none;
}

std::optional<VaultTransferSnapshot> vault_transfer_snapshot_from_json(const QJsonObject &object)
{
    VaultTransferSnapshot s;
    // Checked first, since a transfer without an id could not be told from others. Ids are
    // trimmed, so one made of spaces counts as missing.
    s.transfer_id = json::trimmed(object, decoder_key("transfer_id"));
    if (s.transfer_id.isEmpty())
        return std::nullopt;
    // Just "download", in either case, selects a download; a missing or unknown direction reads as
    // an upload.
    s.direction = json::trimmed(object, decoder_key("direction"))
                              .compare(QLatin1String("download"), Qt::CaseInsensitive)
                          == 0
                      ? VaultTransferDirection::download
                      : VaultTransferDirection::upload;
    s.state = vault_transfer_state_from_string(json::text(object, decoder_key("state")));
    s.waiting_for_transfer_memory = json::flag(object, decoder_key("waiting_for_transfer_memory"), false);
    // Names and paths are read with text and ids with trimmed: a space at either end can belong to
    // a file name, but not to an id.
    s.file_name = json::text(object, decoder_key("file_name"));
    s.local_path = json::text(object, decoder_key("local_path"));
    s.vault_id = json::trimmed(object, decoder_key("vault_id"));
    s.object_id = json::trimmed(object, decoder_key("object_id"));
    s.workspace_id = json::trimmed(object, decoder_key("workspace_id"));
    s.parent_object_id = json::trimmed(object, decoder_key("parent_object_id"));
    s.search_scope_object_id = json::trimmed(object, decoder_key("search_scope_object_id"));
    s.scope_object_id = json::trimmed(object, decoder_key("scope_object_id"));
    s.batch_id = json::text(object, decoder_key("batch_id"));
    s.relative_path = json::text(object, decoder_key("relative_path"));
    s.bytes_done = json::i64_vault_strict(object.value(decoder_key("bytes_done")), 0);
    s.bytes_total = json::i64_vault_strict(object.value(decoder_key("bytes_total")), 0);
    s.file_last_modified_ms = json::i64_vault_strict(object.value(decoder_key("file_last_modified_ms")), 0);
    s.chunk_size = json::i64_vault_strict(object.value(decoder_key("chunk_size")), 0);
    s.chunks_done = json::int32(object, decoder_key("chunks_done"), 0);
    s.chunks_total = json::int32(object, decoder_key("chunks_total"), 0);
    // The fallback is -1 and not 0, because 0 is the index of a real first block.
    s.current_block_index = json::int32(object, decoder_key("current_block_index"), -1);
    s.retry_count = json::int32(object, decoder_key("retry_count"), 0);
    s.resume_eligible = json::flag(object, decoder_key("resume_eligible"), false);
    s.can_resume = json::flag(object, decoder_key("can_resume"), false);
    s.auto_resume = json::flag(object, decoder_key("auto_resume"), false);
    s.restored = json::flag(object, decoder_key("restored"), false);
    s.failure_reason =
        vault_transfer_failure_reason_from_string(json::text(object, decoder_key("failure_reason")));
    s.source_identity_json = json::text(object, decoder_key("source_identity_json"));
    s.safe_error_message = json::text(object, decoder_key("safe_error_message"));
    s.http_status = json::int32(object, decoder_key("http_status"), 0);
    s.error_code = json::trimmed(object, decoder_key("error_code"));
    s.error_category = json::trimmed(object, decoder_key("error_category"));
    // A generation that fails the check is dropped and the field stays empty; the rest of the
    // snapshot is still returned.
    const QString generation = json::text(object, decoder_key("authorization_generation"));
    if (json::valid_authorization_generation(generation))
        s.authorization_generation = generation;
    return s;
}

std::vector<VaultTransferSnapshot> vault_transfer_snapshots_from_json(const QJsonArray &array)
{
    std::vector<VaultTransferSnapshot> snapshots;
    // An upper bound, since elements may be skipped below. An array of one full object, one string
    // and one object without an id gives a single snapshot.
    snapshots.reserve(static_cast<std::size_t>(array.size()));
    for (const QJsonValue &element : array) {
        if (!element.isObject())
            continue;
        // One bad element does not fail the list. The order is kept, and two elements with the
        // same transfer id both stay.
        if (auto snapshot = vault_transfer_snapshot_from_json(element.toObject()))
            snapshots.push_back(std::move(*snapshot));
    }
    return snapshots;
}

} // namespace vorlen::desktop::vault
