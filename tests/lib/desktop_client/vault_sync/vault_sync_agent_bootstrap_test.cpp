#include "desktop_client/vault_sync/vault_sync_agent_bootstrap.h"

#include <gtest/gtest.h>

namespace vault_sync_agent_bootstrap_test {

using namespace vorlen::desktop;

DesktopTransferQueueRecord sync_record(const QString &queue_id, const QString &batch,
                                       DesktopTransferQueueState state)
{
    DesktopTransferQueueRecord record;
    record.queue_id = queue_id;
    record.product = DesktopTransferQueueProduct::vault;
    record.direction = DesktopTransferQueueDirection::upload;
    record.state = state;
    record.transfer_id = queue_id.mid(6);
    record.resume_id = record.transfer_id;
    record.batch_id = batch;
    return record;
}

DesktopVaultResumeRecord sync_resume(const QString &transfer_id, const QString &batch,
                                     const QString &relative_path)
{
    DesktopVaultResumeRecord resume;
    resume.transfer_id = transfer_id;
    resume.batch_id = batch;
    resume.relative_path = relative_path;
    return resume;
}

TEST(VaultSyncAgentRestoredQueueDecision, FollowsTheFlagsForSyncRowsOnly)
{
    using Action = VaultSyncAgentRestoredQueueAction;
    struct Case
    {
        const char *name;
        const char *batch;
        DesktopTransferQueueState state;
        bool user_paused;
        bool relay;
        bool blank_ids;
        bool keep_allowed;
        bool resume_paused;
        Action action;
        const char *root;
    };
    const auto paused = DesktopTransferQueueState::paused;
    const auto running = DesktopTransferQueueState::running;
    const Case cases[] = {
        {"paused sync row may resume", " vault-sync: r1 ", paused, false, false, false, true, true,
         Action::resume, "r1"},
        {"paused without resume of paused rows", "vault-sync:r1", paused, false, false, false, true,
         false, Action::keep, "r1"},
        {"running row kept", "vault-sync:r1", running, false, false, false, true, true, Action::keep,
         "r1"},
        {"no resume record", "vault-sync:r1", paused, false, false, false, false, true,
         Action::discard, "r1"},
        {"no resume record, running", "vault-sync:r1", running, false, false, false, false, false,
         Action::discard, "r1"},
        {"no transfer id", "vault-sync:r1", paused, false, false, true, true, true, Action::discard,
         "r1"},
        {"user paused always kept", "vault-sync:r1", paused, true, false, false, false, true,
         Action::keep, ""},
        {"not a sync batch", "vault-download:b", paused, false, false, false, false, true,
         Action::keep, ""},
        {"capital prefix is no sync batch", "VAULT-SYNC:r1", paused, false, false, false, false,
         true, Action::keep, ""},
        {"relay row", "vault-sync:r1", paused, false, true, false, false, true, Action::keep, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DesktopTransferQueueRecord record = sync_record(QStringLiteral("vault:t1"),
                                                        QString::fromUtf8(c.batch), c.state);
        record.user_paused = c.user_paused;
        if (c.relay)
            record.product = DesktopTransferQueueProduct::relay;
        if (c.blank_ids) {
            record.transfer_id = QStringLiteral("  ");
            record.resume_id.clear();
        }
        const VaultSyncAgentRestoredQueueDecision decision =
            vault_sync_agent_restored_queue_decision(record, c.keep_allowed, c.resume_paused);
        EXPECT_EQ(decision.action, c.action);
        EXPECT_EQ(decision.sync_root_id, QString::fromUtf8(c.root));
    }
}

TEST(VaultSyncAgentStaleUploadResumeDecision, DiscardsUnpausedSyncUploadsOnly)
{
    DesktopTransferQueueRecord record =
        sync_record(QStringLiteral("vault:t1"), QStringLiteral("vault-sync:r1"),
                    DesktopTransferQueueState::queued);
    VaultSyncAgentStaleUploadResumeDecision decision = vault_sync_agent_stale_upload_resume_decision(record);
    EXPECT_EQ(decision.action, VaultSyncAgentStaleUploadAction::discard_and_replan);
    EXPECT_EQ(decision.sync_root_id, QStringLiteral("r1"));

    DesktopTransferQueueRecord download = record;
    download.direction = DesktopTransferQueueDirection::download;
    DesktopTransferQueueRecord user_paused = record;
    user_paused.user_paused = true;
    DesktopTransferQueueRecord plain = record;
    plain.batch_id = QStringLiteral("b-1");
    for (const DesktopTransferQueueRecord &other : {download, user_paused, plain}) {
        decision = vault_sync_agent_stale_upload_resume_decision(other);
        EXPECT_EQ(decision.action, VaultSyncAgentStaleUploadAction::none);
        EXPECT_TRUE(decision.sync_root_id.isEmpty());
    }
}

TEST(VaultSyncAgentTransferSupersessionKey, NamesRootDirectionAndFoldedLocalPath)
{
    const QChar us(0x1F);
    DesktopVaultResumeRecord resume =
        sync_resume(QStringLiteral("t1"), QStringLiteral("vault-sync:r1"), QStringLiteral("./Docs//A.txt"));
    EXPECT_EQ(vault_sync_agent_transfer_supersession_key(resume),
              QStringLiteral("r1") + us + QStringLiteral("upload") + us + QStringLiteral("docs/a.txt"));
    resume.direction = vault::VaultTransferDirection::download;
    resume.local_relative_path = QStringLiteral("Local/B.txt");
    EXPECT_EQ(vault_sync_agent_transfer_supersession_key(resume),
              QStringLiteral("r1") + us + QStringLiteral("download") + us + QStringLiteral("local/b.txt"));

    DesktopVaultResumeRecord no_path = resume;
    no_path.local_relative_path = QStringLiteral("  ");
    no_path.relative_path = QStringLiteral(".");
    DesktopVaultResumeRecord no_root = resume;
    no_root.batch_id = QStringLiteral("vault-sync:  ");
    EXPECT_TRUE(vault_sync_agent_transfer_supersession_key(no_path).isEmpty());
    EXPECT_TRUE(vault_sync_agent_transfer_supersession_key(no_root).isEmpty());
}

TEST(VaultSyncAgentDedupeFailedQueueRecords, KeepsTheNewestRowOfEachLocalItem)
{
    const QString batch = QStringLiteral("vault-sync:r1");
    const auto failed = DesktopTransferQueueState::failed;
    // Same item: a and b tie on both times, so the greater queue id stays; c is older.
    DesktopTransferQueueRecord a = sync_record(QStringLiteral("vault:a"), batch, failed);
    DesktopTransferQueueRecord b = sync_record(QStringLiteral("vault:b"), batch, failed);
    DesktopTransferQueueRecord c = sync_record(QStringLiteral("vault:c"), batch, failed);
    a.updated_at = b.updated_at = 20;
    a.created_at = b.created_at = 10;
    c.updated_at = 19;
    c.created_at = 30;
    // Another item, alone.
    DesktopTransferQueueRecord d = sync_record(QStringLiteral("vault:d"), batch, failed);
    // Rows that never take part: user paused, not failed, no resume row, batch differs from
    // the resume row's.
    DesktopTransferQueueRecord paused = sync_record(QStringLiteral("vault:e"), batch, failed);
    paused.user_paused = true;
    paused.updated_at = 99;
    DesktopTransferQueueRecord queued = sync_record(QStringLiteral("vault:f"), batch,
                                                    DesktopTransferQueueState::queued);
    queued.updated_at = 99;
    DesktopTransferQueueRecord orphan = sync_record(QStringLiteral("vault:g"), batch, failed);
    DesktopTransferQueueRecord other_batch = sync_record(QStringLiteral("vault:h"), batch, failed);
    other_batch.updated_at = 99;

    const std::vector<DesktopVaultResumeRecord> resumes = {
        sync_resume(QStringLiteral("a"), batch, QStringLiteral("x/Item.txt")),
        sync_resume(QStringLiteral("b"), batch, QStringLiteral("x/item.txt")),
        sync_resume(QStringLiteral("c"), batch, QStringLiteral("./x/item.txt")),
        sync_resume(QStringLiteral("d"), batch, QStringLiteral("y.txt")),
        sync_resume(QStringLiteral("e"), batch, QStringLiteral("x/item.txt")),
        sync_resume(QStringLiteral("f"), batch, QStringLiteral("x/item.txt")),
        sync_resume(QStringLiteral("h"), QStringLiteral("vault-sync:r2"), QStringLiteral("x/item.txt")),
    };
    const VaultSyncAgentFailedQueueDedupeResult result = vault_sync_agent_dedupe_failed_queue_records(
        {c, a, b, d, paused, queued, orphan, other_batch}, resumes);
    EXPECT_EQ(result.kept_queue_ids, QStringList({QStringLiteral("vault:b"), QStringLiteral("vault:d")}));
    EXPECT_EQ(result.superseded_queue_ids,
              QStringList({QStringLiteral("vault:a"), QStringLiteral("vault:c")}));
}

} // namespace vault_sync_agent_bootstrap_test
