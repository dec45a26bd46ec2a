/*
 * Runs the store's vault upload checkpoint calls against a real SQLite database and checks what
 * each one leaves in the rows, in the receipt and in the error text. The store writes on one
 * connection while a second, raw connection arranges odd rows, holds locks and reads the result
 * back, so a claim of success or refusal is compared with the stored data. A checkpoint first
 * binds the caller's resume and queue records to the stored rows, then checks its input, and
 * commits only through a function handed to an authorization callback. A token reference must
 * already be in the clean-up table when its checkpoint runs; the commit takes it out and puts the
 * token it replaces in. Refusals are tested by comparing the whole state before and after.
 */
#include "desktop_client/secure_store/desktop_vault_transfer_sealing.h"
#include "desktop_client/secure_store/desktop_vault_upload_checkpoint.h"
#include "desktop_client/transfers/desktop_transfer_secret_ref.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/state/sqlite_desktop_state_store_p.h"
#include "lib/desktop_client/secure_store/vault_upload_checkpoint_test_support.h"

#include <QDateTime>
#include <QScopeGuard>

#include <thread>

namespace vorlen::desktop {
namespace {

using testing::checkpoint_queue_record;
using testing::checkpoint_snapshot;
using testing::checkpoint_state;
using testing::checkpoint_upload_record;
using testing::commit_now;
using testing::kChunk32MiB;
using testing::RawConnection;
using testing::upload_identity_json;
using Field = DesktopVaultUploadCheckpointField;

// The part before the colon matters: a token value without it, such as "raw-token", is refused as
// incomplete input. Two different references are needed to show one token replacing another.
const QString kToken1 = QStringLiteral("vf_vault_upload_token:11111111-1111-4111-8111-111111111111");
const QString kToken2 = QStringLiteral("vf_vault_upload_token:22222222-2222-4222-8222-222222222222");

// Both connections work on the same database file. Tests change rows through raw_ to reach states
// the store would not write for them, and read through it so that a check does not depend on the
// store's own readers.
class VaultUploadCheckpointStoreTest : public testing::StateStoreTest
{
protected:
    void SetUp() override
    {
        StateStoreTest::SetUp();
        // The store has to be open before seed runs, because the raw deletes there need its tables
        // to exist.
        store_ = open_store();
        raw_ = std::make_unique<RawConnection>(path());
        ASSERT_TRUE(raw_->opened());
        seed(checkpoint_upload_record(), checkpoint_queue_record());
    }

    // Puts the database back to one resume row, one queue row and an empty clean-up table, so
    // tests that loop over cases can call it again for each. The ASSERT macros return from this
    // helper only; a failure is recorded, but the calling test goes on.
    void seed(const DesktopVaultResumeRecord &record, const DesktopTransferQueueRecord &queue)
    {
        // The clean-up table is emptied last, so anything the two earlier deletes might queue
        // there goes as well. A leftover custody row would let a token commit succeed without
        // publish_custody.
        ASSERT_EQ(raw_->exec(QStringList { QStringLiteral("delete from transfer_queue"),
                      QStringLiteral("delete from vault_resume_transfers"),
                      QStringLiteral("delete from secure_store_cleanup") }),
            QString());
        QString error;
        ASSERT_TRUE(store_->save_vault_resume_record(record, &error)) << error.toStdString();
        ASSERT_TRUE(store_->save_transfer_queue_record(queue, &error)) << error.toStdString();
    }

    // Gives a token reference its custody row: until a checkpoint commits it into the resume row,
    // the clean-up table is what owns the secret.
    void publish_custody(const QString &ref)
    {
        QString error;
        ASSERT_TRUE(store_->enqueue_secure_store_cleanup(
            { ref }, QStringLiteral("vault-token-publication"), &error))
            << error.toStdString();
    }

    // Calls the store with the standard records unless a test passes its own. The queue record is
    // the same even when a test has seeded another queue state, so the state a checkpoint starts
    // from is the stored one, not the caller's.
    bool checkpoint(Field field, const QString &value,
        const SqliteDesktopStateStore::VaultCheckpointAuthorization &authorize,
        DesktopVaultUploadCheckpointReceipt *receipt, QString *error,
        const DesktopVaultResumeRecord &record = checkpoint_upload_record(),
        const vault::VaultTransferSnapshot &snapshot = checkpoint_snapshot())
    {
        return store_->save_vault_upload_checkpoint(record, checkpoint_queue_record(), snapshot,
            field, value, authorize, receipt, error);
    }

    std::unique_ptr<SqliteDesktopStateStore> store_;
    std::unique_ptr<RawConnection> raw_;
};

// Each case changes the caller's records, the stored rows or both, then expects the read, the
// policy save and the policy confirmation to agree on whether they still belong together.
TEST_F(VaultUploadCheckpointStoreTest, BindingRefusesRecordsThatNoLongerOwnTheRows)
{
    struct Case
    {
        const char *name;
        // An empty function leaves both records as seeded; the loop tests for that before calling
        // it, since calling an empty std::function throws.
        std::function<void(DesktopVaultResumeRecord &, DesktopTransferQueueRecord &)> caller;
        const char *stored_change; // SQL run on the seeded rows, or null
        const char *message; // null: binds
    };
    const char *changed = "Vault upload checkpoint ownership changed.";
    // Some pairs of cases fix a rule by its edge. A stored queue row with an empty transfer id
    // binds through resume id 't1', but with transfer id 't9' the same resume id does not help. A
    // caller's created_at of 0 skips that comparison, so a stored 51 passes. An object id or
    // source identity is compared only when the caller gives one, so stored 'o2' and 'junk' still
    // bind for a caller with neither. An empty file key is refused even though both sides match.
    const Case cases[] = {
        { "as seeded", {}, nullptr, nullptr },
        { "relay queue record",
            [](auto &, auto &q) { q.product = DesktopTransferQueueProduct::relay; }, nullptr,
            changed },
        { "download queue record",
            [](auto &, auto &q) { q.direction = DesktopTransferQueueDirection::download; },
            nullptr, changed },
        { "stored state retrying", {}, "update transfer_queue set state = 'retrying'", changed },
        { "stored state failed", {}, "update transfer_queue set state = 'failed'", changed },
        { "stored state completed", {}, "update transfer_queue set state = 'completed'",
            changed },
        { "stored state cancelled", {}, "update transfer_queue set state = 'cancelled'",
            changed },
        { "stored state paused", {}, "update transfer_queue set state = 'paused'", nullptr },
        { "queue bound by resume id only", {},
            "update transfer_queue set transfer_id = '', resume_id = 't1'", nullptr },
        { "queue bound to another live transfer", {},
            "update transfer_queue set transfer_id = 't9', resume_id = 't1'", changed },
        { "queue replaced (other created_at)", {}, "update transfer_queue set created_at = 51",
            changed },
        { "caller without created_at", [](auto &, auto &q) { q.created_at = 0; },
            "update transfer_queue set created_at = 51", nullptr },
        { "other queue secret", [](auto &, auto &q) { q.secret_ref = QStringLiteral("x"); },
            nullptr, changed },
        { "no upload file key", [](auto &r, auto &) { r.upload_file_key_ref.clear(); },
            "update vault_resume_transfers set upload_file_key_ref = ''", changed },
        { "other vault", [](auto &r, auto &) { r.vault_id = QStringLiteral("v2"); }, nullptr,
            changed },
        { "stale authorization generation",
            [](auto &r, auto &) { r.authorization_generation = QStringLiteral("gen-0"); },
            nullptr, changed },
        { "other metadata generation", [](auto &r, auto &) { r.metadata_generation = 2; },
            nullptr, changed },
        { "intake url differs",
            [](auto &r, auto &) {
                r.public_vault_intake_url = QUrl(QStringLiteral("https://intake.example/x"));
            },
            nullptr, changed },
        { "resume row gone", [](auto &r, auto &) { r.transfer_id = QStringLiteral("t2"); },
            nullptr, "Vault upload checkpoint ownership is unavailable." },
        { "queue row gone", [](auto &, auto &q) { q.queue_id = QStringLiteral("q2"); }, nullptr,
            "Vault upload checkpoint ownership is unavailable." },
        { "stored object differs", [](auto &r, auto &) { r.object_id = QStringLiteral("o1"); },
            "update vault_resume_transfers set object_id = 'o2'",
            "Vault upload checkpoint source binding changed." },
        { "stored source file differs",
            [](auto &r, auto &) { r.source_identity_json = upload_identity_json(100); },
            "update vault_resume_transfers set source_identity_json = "
            "'{\"version\":1,\"device_id\":\"d1\",\"file_id\":\"other\",\"size\":\"100\","
            "\"last_write_stamp\":\"7\",\"change_stamp\":\"8\"}'",
            "Vault upload checkpoint source binding changed." },
        { "neither side has object or source", {},
            "update vault_resume_transfers set object_id = 'o2', source_identity_json = "
            "'junk'",
            nullptr },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Seeding again for each case is needed because a case may alter the rows by SQL and a
        // case that binds saves a policy into them.
        seed(checkpoint_upload_record(), checkpoint_queue_record());
        if (c.stored_change) {
            ASSERT_EQ(raw_->exec(QString::fromLatin1(c.stored_change)), QString());
        }
        DesktopVaultResumeRecord record = checkpoint_upload_record();
        DesktopTransferQueueRecord queue = checkpoint_queue_record();
        if (c.caller)
            c.caller(record, queue);
        // Taken after the case's own SQL, so a refused save is measured against the altered rows
        // and not the seeded ones.
        const QString before = checkpoint_state(*raw_);

        DesktopVaultUploadCheckpointReceipt receipt;
        // The preset value shows that a refused read clears the receipt instead of leaving the
        // caller with data from an earlier call.
        receipt.object_id = QStringLiteral("stale");
        QString error;
        const bool read = store_->read_vault_upload_checkpoint(record, queue, &receipt, &error);
        EXPECT_EQ(read, c.message == nullptr);
        EXPECT_EQ(error, c.message ? QString::fromLatin1(c.message) : QString());
        if (!read) {
            EXPECT_TRUE(receipt.object_id.isEmpty());
        }

        // The two flags are given different values, false and true, so a save that swapped their
        // columns would show up in the checks below.
        const bool saved = store_->save_vault_upload_policy(
            record, queue, false, true, QStringLiteral("paused by test"), &receipt, &error);
        EXPECT_EQ(saved, c.message == nullptr);
        EXPECT_EQ(error, c.message ? QString::fromLatin1(c.message) : QString());
        if (saved) {
            EXPECT_FALSE(receipt.resume_eligible);
            EXPECT_TRUE(receipt.auto_resume);
            EXPECT_EQ(receipt.last_error, QStringLiteral("paused by test"));
            // SQLite's || joins integers as text, so eligible 0, automatic 1 and the message read
            // back as one string, "01paused by test".
            EXPECT_EQ(raw_->scalar(QStringLiteral(
                          "select resume_eligible || auto_resume || last_error from "
                          "vault_resume_transfers")),
                QStringLiteral("01paused by test"));
        } else {
            EXPECT_EQ(checkpoint_state(*raw_), before);
        }
        // The read-only confirmation binds exactly as the save does.
        const bool confirmed = store_->save_vault_upload_policy_if_changed(
            record, queue, false, true, QStringLiteral("paused by test"), &receipt, &error);
        // Where the case binds, the save just above has already stored this very policy, so the
        // confirmation has nothing to change. Where it does not bind, the same message must come
        // back even though no write would be needed.
        EXPECT_EQ(confirmed, c.message == nullptr);
        EXPECT_EQ(error, c.message ? QString::fromLatin1(c.message) : QString());
    }
}

// Follows custody through a token's life: refused without it, consumed by the first commit,
// restored when a replacement is refused, and passed to the old token when the replacement
// commits.
TEST_F(VaultUploadCheckpointStoreTest, TokenCommitNeedsCustodyAndHandsThePreviousTokenOver)
{
    DesktopVaultUploadCheckpointReceipt receipt;
    QString error;
    // The baseline has no custody row and no token, so the first refusal must leave exactly this.
    const QString fresh = checkpoint_state(*raw_);

    // Never queued for clean-up: the secret would have no owner if the commit failed later.
    EXPECT_FALSE(checkpoint(Field::UploadPrepareToken, kToken1, commit_now, &receipt, &error));
    EXPECT_EQ(error, QStringLiteral("Vault token publication requires durable cleanup custody."));
    EXPECT_EQ(checkpoint_state(*raw_), fresh);

    publish_custody(kToken1);
    ASSERT_TRUE(checkpoint(Field::UploadPrepareToken, kToken1, commit_now, &receipt, &error))
        << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(receipt.upload_prepare_token_ref, kToken1);
    // The object id, sizes, chunk layout and modification time in the receipt are the snapshot's
    // values as the commit stored them, which lets a caller update its record without another
    // read.
    EXPECT_EQ(receipt.object_id, QStringLiteral("obj-1"));
    EXPECT_TRUE(receipt.prepared);
    EXPECT_EQ(receipt.file_size, 100);
    EXPECT_EQ(receipt.bytes_total, 100);
    EXPECT_EQ(receipt.chunk_size, kChunk32MiB);
    EXPECT_EQ(receipt.chunk_count, 1);
    EXPECT_EQ(receipt.file_last_modified_ms, 1234);
    EXPECT_TRUE(receipt.resume_eligible);
    // The commit that stores the reference also removes its custody row. If the row stayed,
    // clean-up could delete a secret the upload still uses.
    EXPECT_EQ(raw_->scalar(QStringLiteral("select count(*) from secure_store_cleanup")),
        QStringLiteral("0"));
    const QString after_first = checkpoint_state(*raw_);

    // A refused hand-over restores the new token's custody row and queues nothing.
    DesktopVaultResumeRecord prepared = checkpoint_upload_record();
    // From here the caller names the object the first commit stored, so the object id comparison
    // takes part in the binding.
    prepared.object_id = QStringLiteral("obj-1");
    publish_custody(kToken2);
    const QString with_custody = checkpoint_state(*raw_);
    // Returns false without calling the commit function it is given, which is how an authorization
    // says no.
    const auto refuse = [](const std::function<bool()> &) { return false; };
    EXPECT_FALSE(
        checkpoint(Field::UploadPrepareToken, kToken2, refuse, &receipt, &error, prepared));
    EXPECT_EQ(error, QStringLiteral("Vault upload checkpoint authorization or commit failed."));
    EXPECT_TRUE(receipt.upload_prepare_token_ref.isEmpty());
    EXPECT_EQ(checkpoint_state(*raw_), with_custody);
    // Proves that the state text covers the clean-up table. Without this, the equality just above
    // would say nothing about the custody row being restored.
    EXPECT_NE(with_custody, after_first);

    ASSERT_TRUE(
        checkpoint(Field::UploadPrepareToken, kToken2, commit_now, &receipt, &error, prepared))
        << error.toStdString();
    EXPECT_EQ(receipt.upload_prepare_token_ref, kToken2);
    // The rotation reason, not the update trigger's generic one.
    EXPECT_EQ(raw_->rows(QStringLiteral("select secret_ref, reason from secure_store_cleanup")),
        QStringList { kToken1 + QStringLiteral("|vault-token-rotation") });

    // Republishing the held reference needs no custody and queues nothing more.
    ASSERT_TRUE(
        checkpoint(Field::UploadPrepareToken, kToken2, commit_now, &receipt, &error, prepared))
        << error.toStdString();
    // The one row is still the first token's. Had the repeat been treated as a rotation, the token
    // in use would have been queued for removal and the count would be 2.
    EXPECT_EQ(raw_->scalar(QStringLiteral("select count(*) from secure_store_cleanup")),
        QStringLiteral("1"));
}

// The prepare checkpoint starts its queued row in the same commit, so the runtime owes no commit
// for the start; a row paused meanwhile stays paused, and a refused commit starts nothing.
TEST_F(VaultUploadCheckpointStoreTest, TokenCommitStartsAQueuedRowInTheSameCommitOnly)
{
    struct Case
    {
        DesktopTransferQueueState seeded;
        bool commits;
        // The value expected in the stored queue row once the call has returned, whether it
        // committed or not.
        const char *state_after;
    };
    // The first and last cases differ only in the authorization, so together they show that the
    // move from queued to running belongs to the transaction. The middle one commits the token and
    // still leaves the pause alone.
    const Case cases[] = {
        { DesktopTransferQueueState::queued, true, "running" },
        { DesktopTransferQueueState::paused, true, "paused" },
        { DesktopTransferQueueState::queued, false, "queued" },
    };
    const auto refuse = [](const std::function<bool()> &) { return false; };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.state_after) + (c.commits ? " committed" : " refused"));
        DesktopTransferQueueRecord queue = checkpoint_queue_record();
        queue.state = c.seeded;
        // The queued or paused state exists only in the stored row; the checkpoint helper passes
        // its standard queue record in every case.
        seed(checkpoint_upload_record(), queue);
        publish_custody(kToken1);
        DesktopVaultUploadCheckpointReceipt receipt;
        QString error;
        // Wrapping both arms in the authorization type gives the conditional expression one type
        // to yield.
        EXPECT_EQ(checkpoint(Field::UploadPrepareToken, kToken1,
                      c.commits ? SqliteDesktopStateStore::VaultCheckpointAuthorization(commit_now)
                                : SqliteDesktopStateStore::VaultCheckpointAuthorization(refuse),
                      &receipt, &error),
            c.commits)
            << error.toStdString();
        EXPECT_EQ(raw_->scalar(QStringLiteral("select state from transfer_queue")),
            QString::fromLatin1(c.state_after));
    }
}

// A caller that does not know whether its finalization was saved can send it again, but a
// different request must not replace one that may already have been acted on.
TEST_F(VaultUploadCheckpointStoreTest, FinalizeRequestIsWrittenOnceAndMayBeRepeated)
{
    const QString request = QStringLiteral(R"({"object_id":"obj-1","chunks":1})");
    DesktopVaultUploadCheckpointReceipt receipt;
    QString error;
    ASSERT_TRUE(checkpoint(Field::FinalizeUploadRequest, request, commit_now, &receipt, &error))
        << error.toStdString();
    EXPECT_EQ(receipt.finalize_upload_request_json, request);
    // The same text succeeds a second time, so a repeat is judged by the stored content and not by
    // whether something is stored.
    ASSERT_TRUE(checkpoint(Field::FinalizeUploadRequest, request, commit_now, &receipt, &error));
    const QString stored = checkpoint_state(*raw_);

    // Authorization would be granted here, so the refusal comes from the comparison with the
    // stored request.
    EXPECT_FALSE(checkpoint(Field::FinalizeUploadRequest, QStringLiteral(R"({"other":1})"),
        commit_now, &receipt, &error));
    EXPECT_EQ(
        error, QStringLiteral("Vault finalization checkpoint already owns a different request."));
    EXPECT_EQ(checkpoint_state(*raw_), stored);
}

// The last block of an upload has no progress checkpoint of its own: a row whose
// finalization is saved must still read as fully sent, or a resume would count it short.
TEST_F(VaultUploadCheckpointStoreTest, ASavedFinalizationRecordsEveryBlockAsDone)
{
    DesktopVaultUploadCheckpointReceipt receipt;
    QString error;
    ASSERT_TRUE(checkpoint(Field::FinalizeUploadRequest, QStringLiteral(R"({"object_id":"obj-1"})"),
        commit_now, &receipt, &error))
        << error.toStdString();
    // These are the snapshot's totals, 100 bytes and 1 chunk, written as the done counts by the
    // finalization itself; no progress call has been made in this test.
    EXPECT_EQ(receipt.bytes_done, 100);
    EXPECT_EQ(receipt.chunks_done, 1);
    // A second, fresh receipt filled by a read shows that the counts are in the row and not only
    // in the answer of the save.
    DesktopVaultUploadCheckpointReceipt stored;
    ASSERT_TRUE(store_->read_vault_upload_checkpoint(
        checkpoint_upload_record(), checkpoint_queue_record(), &stored, &error))
        << error.toStdString();
    EXPECT_EQ(stored.bytes_done, 100);
    EXPECT_EQ(stored.chunks_done, 1);
}

// Every finished upload saves its policy; one that ends as it began must not pay a commit.
TEST_F(VaultUploadCheckpointStoreTest, AnUnchangedPolicyWritesNothingAndAChangedOneIsSaved)
{
    DesktopVaultUploadCheckpointReceipt receipt;
    QString error;
    const auto save = [&](bool eligible, const QString &text) {
        return store_->save_vault_upload_policy(checkpoint_upload_record(), checkpoint_queue_record(),
            eligible, true, text, &receipt, &error);
    };
    // The row's timestamp serves as the write detector, since a save that rewrote the same values
    // would leave the policy columns looking equal.
    const QString stamp = QStringLiteral("select updated_at from vault_resume_transfers");
    ASSERT_TRUE(save(false, QStringLiteral("paused"))) << error.toStdString();
    // Any write of the row would stamp it with the time again.
    ASSERT_EQ(raw_->exec(QStringLiteral("update vault_resume_transfers set updated_at = 1")), QString());
    ASSERT_TRUE(save(false, QStringLiteral("paused"))) << error.toStdString();
    // Still 1, so the repeated save succeeded and filled the receipt without touching the row.
    EXPECT_EQ(raw_->scalar(stamp), QStringLiteral("1"));
    EXPECT_FALSE(receipt.resume_eligible);
    EXPECT_EQ(receipt.last_error, QStringLiteral("paused"));
    ASSERT_TRUE(save(true, QString())) << error.toStdString();
    EXPECT_NE(raw_->scalar(stamp), QStringLiteral("1"));
    // In SQLite joining with null gives null, so coalesce is needed in case the empty message is
    // stored as null. Eligible 1, automatic 1 and no text then read as "11".
    EXPECT_EQ(raw_->scalar(QStringLiteral(
                  "select resume_eligible || auto_resume || coalesce(last_error, '') from "
                  "vault_resume_transfers")),
        QStringLiteral("11"));
}

// A finished upload whose row already holds its policy must not wait for the write lock behind
// the other writers; a changed policy still takes it, and the locked save still proves the
// database takes writes.
TEST_F(VaultUploadCheckpointStoreTest, AnUnchangedPolicyIsConfirmedWithoutTheWriteLockAndAChangeStillTakesIt)
{
    // A blocked write now gives up after 100 ms, so the calls below that are meant to fail against
    // the held lock do so quickly.
    state_store::set_busy_timeout_ms_for_testing(100);
    // The guard puts the normal timeout back even when an ASSERT leaves the test early; otherwise
    // later tests in the same process would run with the short one.
    const auto restore = qScopeGuard([] { state_store::set_busy_timeout_ms_for_testing(state_store::kBusyTimeoutMs); });
    // Opened again after the timeout was changed, so the connection under test starts with the
    // short value in force.
    store_ = open_store();
    DesktopVaultUploadCheckpointReceipt receipt;
    QString error;
    const auto save_if_changed = [&](bool eligible, const QString &text) {
        return store_->save_vault_upload_policy_if_changed(checkpoint_upload_record(), checkpoint_queue_record(),
            eligible, true, text, &receipt, &error);
    };
    // This first call is a real change and is written, which sets up the unchanged policy that the
    // locked part of the test repeats.
    ASSERT_TRUE(save_if_changed(false, QStringLiteral("paused"))) << error.toStdString();
    const QString policy = QStringLiteral(
        "select resume_eligible || auto_resume || coalesce(last_error, '') from vault_resume_transfers");
    ASSERT_EQ(raw_->scalar(policy), QStringLiteral("01paused"));

    // "begin immediate" takes SQLite's single write lock at once, without waiting for a first
    // write, while other connections can still read. Until the rollback, the store's connection
    // can read the row but not write it.
    ASSERT_EQ(raw_->exec(QStringLiteral("begin immediate")), QString());
    // Succeeds although the lock is held elsewhere, which is possible only if the unchanged policy
    // is confirmed by reading.
    EXPECT_TRUE(save_if_changed(false, QStringLiteral("paused"))) << error.toStdString();
    EXPECT_FALSE(receipt.resume_eligible);
    EXPECT_EQ(receipt.last_error, QStringLiteral("paused"));
    // The same unchanged values through the plain save must fail. This also proves that the raw
    // connection really holds the lock, without which the success above would mean nothing.
    EXPECT_FALSE(store_->save_vault_upload_policy(checkpoint_upload_record(), checkpoint_queue_record(), false,
        true, QStringLiteral("paused"), &receipt, &error))
        << "the locked save no longer needs the write lock";
    EXPECT_FALSE(save_if_changed(true, QString())) << "a change was written while another writer held the lock";
    // The failed change must not leave the receipt of the earlier success behind, or the caller
    // could take it for the result of this call.
    EXPECT_TRUE(receipt.object_id.isEmpty() && !receipt.resume_eligible);
    ASSERT_EQ(raw_->exec(QStringLiteral("rollback")), QString());
    EXPECT_EQ(raw_->scalar(policy), QStringLiteral("01paused"));

    // The very call that failed under the lock succeeds once it is released, so the lock was the
    // only obstacle.
    ASSERT_TRUE(save_if_changed(true, QString())) << error.toStdString();
    EXPECT_TRUE(receipt.resume_eligible);
    EXPECT_EQ(raw_->scalar(policy), QStringLiteral("11"));
}

// Each case spoils one argument of an otherwise valid token checkpoint and expects the same
// message.
TEST_F(VaultUploadCheckpointStoreTest, IncompleteInputIsRefusedBeforeTheDatabase)
{
    struct Case
    {
        const char *name;
        // The arguments are passed by reference so that a case can change any one of them, the
        // field, the value and the callback included.
        std::function<void(DesktopVaultResumeRecord &, DesktopTransferQueueRecord &, Field &,
            QString &, SqliteDesktopStateStore::VaultCheckpointAuthorization &)>
            change;
    };
    // A value of spaces counts as blank, and a field number outside the enum's known values is
    // rejected instead of being mapped to some column.
    const Case cases[] = {
        { "no transfer id", [](auto &r, auto &, auto &, auto &, auto &) { r.transfer_id.clear(); } },
        { "no queue id", [](auto &, auto &q, auto &, auto &, auto &) { q.queue_id.clear(); } },
        { "blank value",
            [](auto &, auto &, auto &, auto &v, auto &) { v = QStringLiteral("  "); } },
        { "unknown field",
            [](auto &, auto &, auto &f, auto &, auto &) { f = static_cast<Field>(7); } },
        { "no callback", [](auto &, auto &, auto &, auto &, auto &a) { a = nullptr; } },
        { "token value without the reference prefix",
            [](auto &, auto &, auto &, auto &v, auto &) { v = QStringLiteral("raw-token"); } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DesktopVaultResumeRecord record = checkpoint_upload_record();
        DesktopTransferQueueRecord queue = checkpoint_queue_record();
        Field field = Field::UploadPrepareToken;
        QString value = kToken1;
        SqliteDesktopStateStore::VaultCheckpointAuthorization authorize = commit_now;
        c.change(record, queue, field, value, authorize);
        QString error;
        // The token has no custody row in this test, yet the message is the one about input and
        // not the one about custody, so the input check comes first. The null receipt shows that a
        // caller may decline one.
        EXPECT_FALSE(store_->save_vault_upload_checkpoint(
            record, queue, checkpoint_snapshot(), field, value, authorize, nullptr, &error));
        EXPECT_EQ(error, QStringLiteral("Vault upload checkpoint input is incomplete."));
    }
}

// The snapshot supplies the values a checkpoint writes into the row, so it must agree with the
// resume record and with itself before anything is stored.
TEST_F(VaultUploadCheckpointStoreTest, SnapshotMustDescribeTheSameFileAndGeometry)
{
    struct Case
    {
        const char *name;
        std::function<void(vault::VaultTransferSnapshot &)> change;
    };
    const Case cases[] = {
        { "no object id", [](auto &s) { s.object_id.clear(); } },
        { "empty file with no chunk",
            [](auto &s) {
                // The byte count and the identity's size are both 0 here, so they agree, unlike
                // the next case where 99 bytes meet a different size. What remains is a chunk
                // count of 0, which is not accepted even for an empty file.
                s.bytes_total = 0;
                s.source_identity_json = upload_identity_json(0);
                s.chunks_total = 0;
            } },
        { "size differs from the identity", [](auto &s) { s.bytes_total = 99; } },
        { "no identity", [](auto &s) { s.source_identity_json.clear(); } },
        { "other local path", [](auto &s) { s.local_path = QStringLiteral("/tmp/other"); } },
        { "other authorization generation",
            [](auto &s) { s.authorization_generation = QStringLiteral("gen-2"); } },
        { "download", [](auto &s) { s.direction = vault::VaultTransferDirection::download; } },
    };
    // With custody in place a token commit would be allowed, so each refusal below is due to the
    // snapshot.
    publish_custody(kToken1);
    const QString before = checkpoint_state(*raw_);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vault::VaultTransferSnapshot snapshot = checkpoint_snapshot();
        c.change(snapshot);
        QString error;
        EXPECT_FALSE(checkpoint(Field::UploadPrepareToken, kToken1, commit_now, nullptr, &error,
            checkpoint_upload_record(), snapshot));
        EXPECT_EQ(error, QStringLiteral("Vault upload checkpoint identity or geometry changed."));
        // The state includes the custody row, so a refused snapshot must not use it up; the later
        // cases rely on it still being there.
        EXPECT_EQ(checkpoint_state(*raw_), before);
    }
}

// An upload recorded with 1 MiB blocks may take on the larger block size as long as nothing has
// been sent. After one block, the done count would mean a different amount of data under the new
// layout.
TEST_F(VaultUploadCheckpointStoreTest, LegacyGeometryMovesToTheCurrentBlockSizeOnlyBeforeAnyBlock)
{
    // 100 MiB is 104857600 bytes. In 1 MiB blocks that makes 100 chunks; in 32 MiB blocks it makes
    // 4, three full ones for 96 MiB and a last one of 4 MiB.
    constexpr std::int64_t kSize = 100 * 1048576LL;
    DesktopVaultResumeRecord legacy = checkpoint_upload_record();
    legacy.upload_format_version = 1;
    legacy.file_size = kSize;
    legacy.bytes_total = kSize;
    legacy.chunk_size = 1048576;
    legacy.chunk_count = 100;
    legacy.source_identity_json = upload_identity_json(kSize);
    vault::VaultTransferSnapshot snapshot = checkpoint_snapshot();
    snapshot.bytes_total = kSize;
    snapshot.source_identity_json = upload_identity_json(kSize);
    snapshot.chunk_size = kChunk32MiB;
    snapshot.chunks_total = 4;
    snapshot.file_last_modified_ms = 0;

    // The finalization field is used because it needs no custody row, which keeps the test to
    // geometry alone.
    const QString request = QStringLiteral("{}");
    for (const int chunks_done : { 1, 0 }) {
        SCOPED_TRACE(chunks_done);
        DesktopVaultResumeRecord record = legacy;
        record.chunks_done = chunks_done;
        // Byte and chunk counts are kept in step, 1048576 bytes for one block, so the refused case
        // is a consistent record and fails only because a block is done.
        record.bytes_done = chunks_done * 1048576LL;
        seed(record, checkpoint_queue_record());
        DesktopVaultUploadCheckpointReceipt receipt;
        QString error;
        const bool saved = checkpoint(
            Field::FinalizeUploadRequest, request, commit_now, &receipt, &error, record, snapshot);
        if (chunks_done != 0) {
            EXPECT_FALSE(saved);
            EXPECT_EQ(
                error, QStringLiteral("Vault upload checkpoint identity or geometry changed."));
        } else {
            // The receipt must show the new layout, since the caller goes on to cut the file by
            // these numbers.
            ASSERT_TRUE(saved) << error.toStdString();
            EXPECT_EQ(receipt.chunk_size, kChunk32MiB);
            EXPECT_EQ(receipt.chunk_count, 4);
        }
    }
}

// The authorization callback receives the commit as a function. A checkpoint succeeds when that
// function has committed and the callback also returns true; either one alone is not enough.
TEST_F(VaultUploadCheckpointStoreTest, CommitFunctionCommitsOnceAndOnlyWhenCalled)
{
    const QString fresh = checkpoint_state(*raw_);
    const QString request = QStringLiteral("{}");
    QString error;
    // Authorised without committing: rolled back, and the write lock is free again.
    EXPECT_FALSE(checkpoint(Field::FinalizeUploadRequest, request,
        [](const std::function<bool()> &) { return true; }, nullptr, &error));
    EXPECT_EQ(error, QStringLiteral("Vault upload checkpoint authorization or commit failed."));
    EXPECT_EQ(checkpoint_state(*raw_), fresh);
    // Setting a column to itself changes no data but needs the write lock, so an empty error shows
    // that the store's transaction has ended.
    EXPECT_EQ(raw_->exec(QStringLiteral("update settings set value = value")), QString());

    std::vector<bool> calls;
    // Keeps the commit function beyond the callback's lifetime, to show that calling it late is
    // harmless and commits nothing.
    std::function<bool()> kept;
    ASSERT_TRUE(checkpoint(Field::FinalizeUploadRequest, request,
        [&](const std::function<bool()> &commit) {
            calls.push_back(commit());
            calls.push_back(commit());
            kept = commit;
            return true;
        },
        nullptr, &error))
        << error.toStdString();
    // The first call commits and returns true. The second finds the commit already used and
    // returns false, without undoing the first or failing the checkpoint.
    EXPECT_EQ(calls, (std::vector<bool> { true, false }));
    // Called after the checkpoint has returned, so the function must not touch a transaction that
    // no longer exists.
    EXPECT_FALSE(kept());
    EXPECT_EQ(raw_->scalar(QStringLiteral(
                  "select finalize_upload_request_json from vault_resume_transfers")),
        request);
}

TEST_F(VaultUploadCheckpointStoreTest, ProgressAdvancesAPreparedUploadWithinItsGeometry)
{
    publish_custody(kToken1);
    DesktopVaultUploadCheckpointReceipt receipt;
    QString error;
    // The token commit comes first because it is what prepares the row and stores the object id
    // that progress builds on.
    ASSERT_TRUE(checkpoint(Field::UploadPrepareToken, kToken1, commit_now, &receipt, &error));
    DesktopVaultResumeRecord record = checkpoint_upload_record();
    // The progress calls pass this record, brought up to date from the token commit's receipt, as
    // a running upload would.
    adopt_desktop_vault_upload_checkpoint(record, receipt);

    vault::VaultTransferSnapshot snapshot = checkpoint_snapshot();
    // 60 of 100 bytes with a single chunk: progress inside a chunk is allowed and need not end on
    // a chunk boundary.
    snapshot.bytes_done = 60;
    ASSERT_TRUE(store_->save_vault_upload_progress(
        record, checkpoint_queue_record(), snapshot, commit_now, &receipt, &error))
        << error.toStdString();
    EXPECT_TRUE(receipt.prepared);
    EXPECT_EQ(receipt.object_id, QStringLiteral("obj-1"));
    EXPECT_EQ(receipt.bytes_done, 60);
    EXPECT_EQ(receipt.upload_prepare_token_ref, kToken1);
    // Read as prepared 1, object obj-1, 60 bytes done and a chunk count of 1, so progress moved
    // the bytes and left the preparation as it was.
    EXPECT_EQ(raw_->scalar(QStringLiteral("select prepared || '|' || object_id || '|' || "
                                          "bytes_done || '|' || chunk_count from "
                                          "vault_resume_transfers")),
        QStringLiteral("1|obj-1|60|1"));
    const QString advanced = checkpoint_state(*raw_);

    struct Case
    {
        const char *name;
        std::function<void(vault::VaultTransferSnapshot &)> change;
        SqliteDesktopStateStore::VaultCheckpointAuthorization authorize;
        const char *message;
    };
    // The limits are the file's own: 101 bytes exceed 100 and 2 chunks exceed 1. The refused case
    // asks for 100 bytes, which is valid, so only its callback stops it. A progress save without
    // an object id fails with the shared checkpoint message, not with the progress one.
    const Case cases[] = {
        { "more bytes than the file", [](auto &s) { s.bytes_done = 101; }, commit_now,
            "Vault upload progress ownership or geometry changed." },
        { "more chunks than the file", [](auto &s) { s.chunks_done = 2; }, commit_now,
            "Vault upload progress ownership or geometry changed." },
        { "no object id", [](auto &s) { s.object_id.clear(); }, commit_now,
            "Vault upload checkpoint identity or geometry changed." },
        { "no callback", [](auto &) {}, nullptr,
            "Vault progress commit authorization is unavailable." },
        { "refused", [](auto &s) { s.bytes_done = 100; },
            [](const std::function<bool()> &) { return false; },
            "Vault progress authorization or commit failed." },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vault::VaultTransferSnapshot changed = snapshot;
        c.change(changed);
        // A value no case would produce; reading 0 afterwards shows that the failed call cleared
        // the receipt and did not merely leave it unfilled.
        receipt.bytes_done = 9;
        EXPECT_FALSE(store_->save_vault_upload_progress(
            record, checkpoint_queue_record(), changed, c.authorize, &receipt, &error));
        EXPECT_EQ(error, QString::fromLatin1(c.message));
        EXPECT_EQ(receipt.bytes_done, 0);
        // Each case starts from the same advanced row because none of the earlier ones may have
        // changed it, so no new seeding is needed.
        EXPECT_EQ(checkpoint_state(*raw_), advanced);
    }
}

// Both checkpoints write each column they own from the snapshot and leave every other one as
// it was; the token's also starts its queued row and drops its retry time.
TEST_F(VaultUploadCheckpointStoreTest, ACheckpointWritesTheColumnsItOwnsAndNothingElse)
{
    const QString request = QStringLiteral(R"({"object_id":"obj-1","chunks":1})");
    for (const Field field : { Field::UploadPrepareToken, Field::FinalizeUploadRequest }) {
        const bool token = field == Field::UploadPrepareToken;
        SCOPED_TRACE(token ? "token" : "finalization");
        DesktopTransferQueueRecord queue = checkpoint_queue_record();
        queue.state = DesktopTransferQueueState::queued;
        // A retry time other than 0 is needed to tell the token checkpoint, which resets it, from
        // the finalization, which must keep it.
        queue.next_attempt_at = 999;
        seed(checkpoint_upload_record(), queue);
        if (token)
            publish_custody(kToken1);
        QString error;
        const auto before = store_->vault_resume_record(QStringLiteral("t1"), &error);
        const auto queue_before = store_->transfer_queue_record(QStringLiteral("q1"), &error);
        ASSERT_TRUE(before && queue_before) << error.toStdString();
        // Taken before the checkpoint, so the row's new timestamp can be checked as not older than
        // the call.
        const std::int64_t started = QDateTime::currentSecsSinceEpoch();

        DesktopVaultUploadCheckpointReceipt receipt;
        ASSERT_TRUE(checkpoint(field, token ? kToken1 : request, commit_now, &receipt, &error))
            << error.toStdString();

        const vault::VaultTransferSnapshot snapshot = checkpoint_snapshot();
        // The expectation starts from the row as it was read and overwrites just the columns a
        // checkpoint owns, so an unexpected change to another compared column makes the comparison
        // fail.
        DesktopVaultResumeRecord expected = *before;
        (token ? expected.upload_prepare_token_ref : expected.finalize_upload_request_json)
            = token ? kToken1 : request;
        expected.source_identity_json = snapshot.source_identity_json;
        expected.object_id = snapshot.object_id;
        expected.prepared = true;
        expected.file_size = snapshot.bytes_total;
        expected.bytes_total = snapshot.bytes_total;
        expected.file_last_modified_ms = snapshot.file_last_modified_ms;
        expected.chunk_size = snapshot.chunk_size;
        expected.chunk_count = snapshot.chunks_total;
        // A finalization also counts all of the file as sent, while a token commit must leave the
        // done counts alone.
        if (!token) {
            expected.bytes_done = snapshot.bytes_total;
            expected.chunks_done = snapshot.chunks_total;
        }
        const auto after = store_->vault_resume_record(QStringLiteral("t1"), &error);
        ASSERT_TRUE(after) << error.toStdString();
        EXPECT_GE(after->updated_at, started);
        // The exact second cannot be known in advance, so it is copied over once the lower bound
        // has been checked.
        expected.updated_at = after->updated_at;
        testing::expect_same_vault_resume_record(*after, expected);

        DesktopTransferQueueRecord queue_expected = *queue_before;
        const auto queue_after = store_->transfer_queue_record(QStringLiteral("q1"), &error);
        ASSERT_TRUE(queue_after) << error.toStdString();
        // For the finalization nothing is adjusted: the whole queue row, with its queued state,
        // its 999 and its timestamp, has to be as before.
        if (token) {
            queue_expected.state = DesktopTransferQueueState::running;
            queue_expected.next_attempt_at = 0;
            EXPECT_GE(queue_after->updated_at, started);
            queue_expected.updated_at = queue_after->updated_at;
        }
        EXPECT_EQ(*queue_after, queue_expected);
    }
}

// A one-block upload saves its session with its finalization: the row, its queue row and the
// clean-up queue end as the two checkpoints one after the other leave them, so a restart reads
// the row as it reads one of today, and a refused commit leaves the row as admitted.
TEST_F(VaultUploadCheckpointStoreTest, ASessionSavedWithItsFinalizationLeavesTheRowAsTheTwoCheckpointsDo)
{
    vorlen::vault::Key32 key {};
    key.fill(7);
    // Sealed once and used for both ways of saving, so the stored token text can be compared
    // directly. The binding ties the sealed value to transfer t1.
    const QString sealed = seal_desktop_vault_transfer_secret(
        key, desktop_vault_upload_prepare_token_binding(QStringLiteral("t1")), QStringLiteral("session-1"));
    ASSERT_TRUE(desktop_is_sealed_transfer_secret(sealed));
    const QString request = QStringLiteral(R"({"object_id":"obj-1","chunks":1})");
    const auto refuse = [](const std::function<bool()> &) { return false; };
    // Each way of saving starts from the same queued row and an empty clean-up table; otherwise
    // the end states could not be compared.
    const auto queued = [&] {
        DesktopTransferQueueRecord queue = checkpoint_queue_record();
        queue.state = DesktopTransferQueueState::queued;
        seed(checkpoint_upload_record(), queue);
    };
    // Adds the queue row's state and retry time to the usual state text, because starting the row
    // is part of what the combined save has to reproduce.
    const auto rows = [&] {
        return checkpoint_state(*raw_) + QStringLiteral("\n--\n")
            + raw_->rows(QStringLiteral("select state, next_attempt_at from transfer_queue")).join(u'\n');
    };

    queued();
    const QString admitted = rows();
    QString error;
    DesktopVaultUploadCheckpointReceipt two_step;
    // No custody is published for the sealed token and the commit is still accepted, unlike the
    // secure-store references used elsewhere in these tests.
    ASSERT_TRUE(checkpoint(Field::UploadPrepareToken, sealed, commit_now, &two_step, &error)) << error.toStdString();
    ASSERT_TRUE(checkpoint(Field::FinalizeUploadRequest, request, commit_now, &two_step, &error))
        << error.toStdString();
    const QString expected = rows();

    queued();
    DesktopVaultUploadCheckpointReceipt receipt;
    EXPECT_FALSE(store_->save_vault_upload_session_and_finalize(checkpoint_upload_record(), checkpoint_queue_record(),
        checkpoint_snapshot(), sealed, request, refuse, &receipt, &error));
    // The refusal has to undo all of it: no token, no finalization and a queue row that is still
    // queued, the same as before the call.
    EXPECT_EQ(rows(), admitted);
    ASSERT_TRUE(store_->save_vault_upload_session_and_finalize(checkpoint_upload_record(), checkpoint_queue_record(),
        checkpoint_snapshot(), sealed, request, commit_now, &receipt, &error))
        << error.toStdString();
    EXPECT_EQ(rows(), expected);
    EXPECT_EQ(receipt.upload_prepare_token_ref, two_step.upload_prepare_token_ref);
    EXPECT_EQ(receipt.finalize_upload_request_json, two_step.finalize_upload_request_json);
    EXPECT_EQ(receipt.object_id, two_step.object_id);
    EXPECT_TRUE(receipt.prepared);
    EXPECT_EQ(receipt.bytes_done, two_step.bytes_done);
    EXPECT_EQ(receipt.chunks_done, two_step.chunks_done);
    // Repeated, it changes nothing; another finalization is refused as the single checkpoint's is.
    ASSERT_TRUE(store_->save_vault_upload_session_and_finalize(checkpoint_upload_record(), checkpoint_queue_record(),
        checkpoint_snapshot(), sealed, request, commit_now, &receipt, &error));
    // The token is the one already stored and only the request differs, so the write-once rule for
    // finalizations holds in the combined save too.
    EXPECT_FALSE(store_->save_vault_upload_session_and_finalize(checkpoint_upload_record(), checkpoint_queue_record(),
        checkpoint_snapshot(), sealed, QStringLiteral(R"({"other":1})"), commit_now, &receipt, &error));
    EXPECT_EQ(rows(), expected);

    // Only a sealed token: a secure-store reference would owe its custody a step of its own.
    queued();
    // Custody is published on purpose: kToken1 would be accepted by the single token checkpoint
    // now, so its refusal here is about the kind of token.
    publish_custody(kToken1);
    const QString unsealed = rows();
    EXPECT_FALSE(store_->save_vault_upload_session_and_finalize(checkpoint_upload_record(), checkpoint_queue_record(),
        checkpoint_snapshot(), kToken1, request, commit_now, &receipt, &error));
    // A sealed token with an empty request is refused as well; this call does not fall back to
    // saving the session alone.
    EXPECT_FALSE(store_->save_vault_upload_session_and_finalize(checkpoint_upload_record(), checkpoint_queue_record(),
        checkpoint_snapshot(), sealed, QString(), commit_now, &receipt, &error));
    // The custody row must survive both refusals, because kToken1 still has no other owner.
    EXPECT_EQ(rows(), unsealed);
}

// An update that changed no row (here a trigger skips it) is a failed checkpoint: nothing of it
// is committed and the queue row does not start.
TEST_F(VaultUploadCheckpointStoreTest, ACheckpointUpdateThatChangesNoRowFails)
{
    // raise(ignore) makes SQLite skip the row without reporting an error, so the update succeeds
    // and changes 0 rows. The store can notice this only from the number of changed rows. Seeding
    // still works because it deletes and inserts.
    ASSERT_EQ(raw_->exec(QStringLiteral("create trigger skip_resume_update before update on "
                                        "vault_resume_transfers begin select raise(ignore); end")),
        QString());
    for (const Field field : { Field::UploadPrepareToken, Field::FinalizeUploadRequest }) {
        const bool token = field == Field::UploadPrepareToken;
        SCOPED_TRACE(token ? "token" : "finalization");
        DesktopTransferQueueRecord queue = checkpoint_queue_record();
        queue.state = DesktopTransferQueueState::queued;
        seed(checkpoint_upload_record(), queue);
        if (token)
            publish_custody(kToken1);
        const QString stored = checkpoint_state(*raw_);
        DesktopVaultUploadCheckpointReceipt receipt;
        QString error;
        EXPECT_FALSE(checkpoint(field, token ? kToken1 : QStringLiteral(R"({"object_id":"obj-1"})"),
            commit_now, &receipt, &error));
        // Only the presence of a message is checked, since the point is that a silent skip must
        // not pass as success.
        EXPECT_FALSE(error.isEmpty());
        EXPECT_FALSE(receipt.prepared);
        // For the token case this includes the custody row: the secret was not stored in the
        // resume row, so its clean-up entry has to remain.
        EXPECT_EQ(checkpoint_state(*raw_), stored);
        EXPECT_EQ(raw_->scalar(QStringLiteral("select state from transfer_queue")),
            QStringLiteral("queued"));
    }
}

// The per-file statements stay prepared on the connection: once they have run, no secret
// reference, request or path stays bound to them.
TEST_F(VaultUploadCheckpointStoreTest, NoReferenceOrRequestStaysBoundAfterAPerFileStatement)
{
    const QString request = QStringLiteral(R"({"object_id":"obj-1","chunks":1})");
    publish_custody(kToken1);
    QString error;
    DesktopVaultUploadCheckpointReceipt receipt;
    ASSERT_TRUE(checkpoint(Field::UploadPrepareToken, kToken1, commit_now, &receipt, &error))
        << error.toStdString();
    DesktopVaultResumeRecord prepared = checkpoint_upload_record();
    prepared.object_id = QStringLiteral("obj-1");
    ASSERT_TRUE(
        checkpoint(Field::FinalizeUploadRequest, request, commit_now, &receipt, &error, prepared))
        << error.toStdString();
    ASSERT_TRUE(store_->read_vault_upload_checkpoint(
        prepared, checkpoint_queue_record(), &receipt, &error))
        << error.toStdString();

    // The starts of the statements to look up. The two inserts were run by the seeding in SetUp;
    // the others by the checkpoints and the read above.
    const char *const statements[] = {
        "insert into vault_resume_transfers(",
        "insert into transfer_queue(",
        "select\n  q.product",
        "select exists(select 1 from secure_store_cleanup where",
        "update vault_resume_transfers set upload_prepare_token_ref",
        "update vault_resume_transfers set finalize_upload_request_json",
        "update transfer_queue set state = 'running'",
    };
    // Covers the token, the request, the file key reference, the local path and the object id,
    // checked against every statement and not just the one that binds them.
    const QString secrets[] = { kToken1, request, QStringLiteral("vf_vault_upload_key:t1"),
        QStringLiteral("/tmp/file.bin"), QStringLiteral("obj-1") };
    for (const char *sql : statements) {
        SCOPED_TRACE(sql);
        const QString bound = testing::statement_with_bound_values(*store_, sql);
        // A statement that is not found gives nothing to search, and the checks below would then
        // pass without testing anything. A changed SQL text therefore fails here and its entry
        // needs updating.
        ASSERT_FALSE(bound.isEmpty());
        for (const QString &secret : secrets)
            EXPECT_FALSE(bound.contains(secret)) << bound.toStdString();
    }
}

// The store was opened on the test's thread, so a checkpoint call from another one must be refused
// with a message of its own.
TEST_F(VaultUploadCheckpointStoreTest, CheckpointsRequireTheOwningThread)
{
    QString error;
    std::thread other([&] {
        store_->read_vault_upload_checkpoint(
            checkpoint_upload_record(), checkpoint_queue_record(), nullptr, &error);
    });
    // The lambda writes error through a reference, so the join has to come before it is read; it
    // also keeps the thread from outliving the locals it uses.
    other.join();
    EXPECT_EQ(error, QStringLiteral("Vault checkpoints require their database's owning thread."));
}

} // namespace
} // namespace vorlen::desktop
