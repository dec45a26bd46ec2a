/*
 * Supplies matching fixtures for checking how a vault upload's checkpoint is stored: a resume
 * record, its queue record, the worker's snapshot and a text dump of the saved state. The fixtures
 * are tied together by repeated literals such as transfer "t1", workspace "ws" and generation
 * "gen-1", so a change to one of these has to be made in each builder that uses it. The dump is
 * meant to be taken before and after an operation and compared as a string.
 */
#pragma once

#include "desktop_client/transfers/desktop_upload_source.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "lib/desktop_client/state/state_store_test_support.h"

#include <functional>

namespace vorlen::desktop::testing {

// 32 * 1024 * 1024 bytes.
inline constexpr std::int64_t kChunk32MiB = 33554432;

// Only the size and file id vary. Equal arguments therefore describe the same unchanged file, and
// a different value for either one describes another source.
inline QString upload_identity_json(std::int64_t size, const QString &file_id = QStringLiteral("f1"))
{
    DesktopUploadSourceIdentity identity;
    identity.device_id = QStringLiteral("d1");
    identity.file_id = file_id;
    identity.size = size;
    identity.last_write_stamp = 7;
    identity.change_stamp = 8;
    return desktop_upload_source_identity_to_json(identity);
}

// A fresh upload that has not been prepared yet.
inline DesktopVaultResumeRecord checkpoint_upload_record()
{
    // The object id, sizes and source identity stay at their defaults, since those first arrive
    // with the snapshot.
    DesktopVaultResumeRecord record;
    record.transfer_id = QStringLiteral("t1");
    record.workspace_id = QStringLiteral("ws");
    record.vault_id = QStringLiteral("vault");
    record.local_path = QStringLiteral("/tmp/file.bin");
    record.upload_file_key_ref = QStringLiteral("vf_vault_upload_key:t1");
    record.upload_format_version = 2;
    record.authorization_generation = QStringLiteral("gen-1");
    record.updated_at = 10;
    return record;
}

inline DesktopTransferQueueRecord checkpoint_queue_record()
{
    DesktopTransferQueueRecord queue;
    queue.queue_id = QStringLiteral("q1");
    queue.product = DesktopTransferQueueProduct::vault;
    queue.direction = DesktopTransferQueueDirection::upload;
    queue.state = DesktopTransferQueueState::running;
    queue.workspace_id = QStringLiteral("ws");
    queue.transfer_id = QStringLiteral("t1");
    // Has to equal the resume record's upload_file_key_ref, so that both rows refer to one stored
    // key.
    queue.secret_ref = QStringLiteral("vf_vault_upload_key:t1");
    queue.created_at = 50;
    queue.updated_at = 50;
    return queue;
}

// What the worker reports once the service has issued the object: a 100-byte file.
inline vault::VaultTransferSnapshot checkpoint_snapshot()
{
    vault::VaultTransferSnapshot snapshot;
    snapshot.transfer_id = QStringLiteral("t1");
    snapshot.direction = vault::VaultTransferDirection::upload;
    snapshot.workspace_id = QStringLiteral("ws");
    snapshot.vault_id = QStringLiteral("vault");
    snapshot.local_path = QStringLiteral("/tmp/file.bin");
    snapshot.object_id = QStringLiteral("obj-1");
    snapshot.authorization_generation = QStringLiteral("gen-1");
    // Total, chunk count and identity belong together: 100 bytes fit in one 32 MiB chunk, and the
    // identity is built with the same 100. Changing the size means changing all three.
    snapshot.bytes_total = 100;
    snapshot.file_last_modified_ms = 1234;
    snapshot.chunk_size = kChunk32MiB;
    snapshot.chunks_total = 1;
    snapshot.source_identity_json = upload_identity_json(100);
    return snapshot;
}

// Runs the commit on the calling thread and passes its result back, so the outcome is known on
// return. An empty function would throw std::bad_function_call.
inline bool commit_now(const std::function<bool()> &commit)
{
    return commit();
}

// The checkpoint columns of the row and its clean-up queue, to show that a refusal left both.
inline QString checkpoint_state(const RawConnection &raw)
{
    // Both queries are sorted, so equal contents give equal text whatever the row order in the
    // tables. The "--" line keeps the two parts apart: with no rows in either table only that
    // separator remains. A column not named here does not affect the text, so a new checkpoint
    // column has to be added to the list to be compared.
    return raw.rows(QStringLiteral(
                        "select object_id, prepared, upload_prepare_token_ref, "
                        "finalize_upload_request_json, file_size, bytes_total, chunk_size, "
                        "chunk_count, bytes_done, chunks_done, source_identity_json, "
                        "resume_eligible, auto_resume, last_error from vault_resume_transfers "
                        "order by transfer_id"))
               .join(QLatin1Char('\n'))
        + QStringLiteral("\n--\n") + raw.rows(QStringLiteral("select secret_ref, reason from "
                                                             "secure_store_cleanup order by "
                                                             "secret_ref"))
                                        .join(QLatin1Char('\n'));
}

} // namespace vorlen::desktop::testing
