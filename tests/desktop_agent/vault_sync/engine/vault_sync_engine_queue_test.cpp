/*
 * Runs pass results through the engine's queueing step and compares what the database holds with
 * what the coordinator keeps in memory. The first tests follow accepted items into resume records,
 * queue rows and wrapped file keys; the next ones cover items that are deferred, skipped or queued
 * again under a new id. A parameterized suite then breaks one step at a time and expects no rows
 * to remain and a key already written to be handed to the removal hook. Each test gets its own
 * database and folder from the fixture, so counts start from nothing.
 */
#include "vault_sync_engine_queue_fixture.h"

#include "desktop_agent/vault_sync/pass/vault_sync_worker.h"
#include "desktop_client/secure_store/desktop_vault_upload_checkpoint.h"
#include "desktop_client/secure_store/desktop_vault_upload_key_bundle.h"
#include "desktop_client/vault/vault_crypto.h"

#include <QFileInfo>
#include <QUuid>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>

namespace vorlen::desktop::agent_detail::vault_sync_queue_testing {
namespace {

using vault_sync::VaultSyncDownloadQueueSpec;
using vault_sync::VaultSyncUploadQueueSpec;

// 32 MiB, the chunk size the saved upload records are expected to carry. File sizes at and just
// past it check how the chunk count is rounded.
constexpr qint64 kChunk = 33554432;

// A later record with the same path replaces an earlier one, so the size of the map is the number
// of distinct paths, not of records.
std::map<QString, DesktopVaultResumeRecord> by_relative_path(const std::vector<DesktopVaultResumeRecord> &records)
{
    std::map<QString, DesktopVaultResumeRecord> out;
    for (const DesktopVaultResumeRecord &record : records)
        out[record.relative_path] = record;
    return out;
}

// Another program's write lock on the file, as an editor saving it holds one.
class WriteLock
{
public:
    // A write lock needs a descriptor open for writing, hence O_RDWR. Without O_CREAT the file
    // must already exist, and a failed open leaves locked() false.
    explicit WriteLock(const QString &path)
        : fd_(::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC))
    {
        // Zeroed start and length, counted from SEEK_SET, cover the whole file however far it
        // grows. Open file description locks also require l_pid to be zero.
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // The lock belongs to this open file description, not to the process, so it conflicts with
        // a lock tried through another descriptor in the same test process. An ordinary F_SETLK
        // lock would not conflict with another one taken by the same process, and the engine runs
        // in this one.
        locked_ = fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &lock) == 0;
    }
    ~WriteLock()
    {
        // Closing the only descriptor of the description also releases the lock.
        if (fd_ >= 0)
            ::close(fd_);
    }
    [[nodiscard]] bool locked() const { return locked_; }

private:
    int fd_ = -1;
    bool locked_ = false;
};

TEST_F(VaultSyncEngineQueueTest, ThreeUploadsAndTwoDownloadsAreSavedTogetherUnderOneBundleKey)
{
    const auto result = result_of({upload(QStringLiteral("empty.txt"), 0), upload(QStringLiteral("a/exact.bin"), kChunk),
                                   upload(QStringLiteral("a/over.bin"), kChunk + 1)},
                                  {download(QStringLiteral("docs/one.pdf"), QStringLiteral("object-1")),
                                   download(QStringLiteral("docs/two.pdf"), QStringLiteral("object-2"))});
    const Queued q = queue(result);
    ASSERT_TRUE(q.ok) << q.error.toStdString();
    EXPECT_TRUE(q.error.isEmpty());
    EXPECT_EQ(q.uploads, 3);
    EXPECT_EQ(q.downloads, 2);
    EXPECT_EQ(q.skipped, 0);
    EXPECT_EQ(q.deferred, 0);
    // Five items, one call: scheduling is asked for once per pass, not once per item.
    EXPECT_EQ(schedules, 1);
    EXPECT_TRUE(secure_removes.isEmpty());

    // One secret for the whole pass; each upload has its own entry wrapped under it.
    const QStringList keys = bundle_keys();
    ASSERT_EQ(keys.size(), 1);
    const auto records = by_relative_path(stored_resumes());
    // The map is keyed by path, so five entries also prove that no two records share one.
    ASSERT_EQ(records.size(), 5u);
    DesktopVaultUploadKeyBundleKeyCache key_cache;
    DesktopVaultUploadKeyBundleFailureCache failures;
    QString error;
    // Read back from the secure store as a later upload would need it, then used below to open
    // every wrapped entry.
    const std::optional<vorlen::vault::Key32> bundle_key =
        load_desktop_vault_upload_key_bundle_key(*secrets, keys.front(), key_cache, failures, &error);
    ASSERT_TRUE(bundle_key) << error.toStdString();
    QSet<QString> transfer_ids;
    // An empty file still takes one chunk, 33554432 bytes fit exactly into one, and 33554433 bytes
    // need a second chunk for the last byte.
    const struct
    {
        const char *path;
        qint64 size;
        int chunks;
    } uploads[] = {{"empty.txt", 0, 1}, {"a/exact.bin", kChunk, 1}, {"a/over.bin", kChunk + 1, 2}};
    for (const auto &u : uploads) {
        SCOPED_TRACE(u.path);
        const DesktopVaultResumeRecord &r = records.at(QString::fromLatin1(u.path));
        EXPECT_EQ(r.direction, vault::VaultTransferDirection::upload);
        // Parsing and printing the id again gives the same text only if it is a valid UUID in
        // lower case without braces. A malformed id would parse to the null UUID and compare
        // unequal.
        EXPECT_EQ(QUuid::fromString(r.transfer_id).toString(QUuid::WithoutBraces), r.transfer_id);
        transfer_ids.insert(r.transfer_id);
        EXPECT_EQ(r.workspace_id, root.workspace_id);
        EXPECT_EQ(r.vault_id, root.vault_id);
        EXPECT_EQ(r.parent_object_id, QStringLiteral("folder-1"));
        EXPECT_EQ(r.search_scope_object_id, QStringLiteral("vault-root"));
        EXPECT_EQ(r.local_path, QDir(root_path).filePath(QString::fromLatin1(u.path)));
        EXPECT_EQ(r.display_name, QFileInfo(r.local_path).fileName());
        // The batch id is built from the sync root's id, which ties all items of one root
        // together. The queue rows below must carry the same value.
        EXPECT_EQ(r.batch_id, QStringLiteral("vault-sync:root-1"));
        EXPECT_EQ(r.local_relative_path, r.relative_path);
        EXPECT_EQ(r.file_size, u.size);
        EXPECT_EQ(r.bytes_total, u.size);
        EXPECT_EQ(r.file_last_modified_ms, QFileInfo(r.local_path).lastModified().toMSecsSinceEpoch());
        EXPECT_FALSE(r.source_identity_json.isEmpty());
        EXPECT_EQ(r.chunk_size, kChunk);
        EXPECT_EQ(r.chunk_count, u.chunks);
        EXPECT_TRUE(r.resume_eligible);
        EXPECT_TRUE(r.auto_resume);
        EXPECT_EQ(r.authorization_generation, QStringLiteral("7"));
        // The record holds no key, only a reference made of a bundle id and a transfer id. The
        // secret's name rebuilt from that bundle id must be the single secret found above, or the
        // upload could not find its key.
        const std::optional<DesktopVaultUploadKeyBundleRef> ref = desktop_vault_upload_key_bundle_ref(r.upload_file_key_ref);
        ASSERT_TRUE(ref);
        EXPECT_EQ(desktop_vault_upload_key_bundle_secret_ref(ref->bundle_id), keys.front());
        EXPECT_EQ(ref->transfer_id, r.transfer_id);
        const std::optional<DesktopVaultUploadKeyBundleEntry> entry =
            store->vault_upload_key_bundle_entry(ref->bundle_id, r.transfer_id);
        ASSERT_TRUE(entry);
        // The presence of the entry would not show that it is usable. Unwrapping it with the key
        // read back from the secure store does.
        EXPECT_NO_THROW((void)vault::unwrap_vault_file_key(*bundle_key, entry->wrapped_file_key_b64));
    }
    const struct
    {
        const char *path;
        const char *object;
    } downloads[] = {{"docs/one.pdf", "object-1"}, {"docs/two.pdf", "object-2"}};
    for (const auto &d : downloads) {
        SCOPED_TRACE(d.path);
        const DesktopVaultResumeRecord &r = records.at(QString::fromLatin1(d.path));
        transfer_ids.insert(r.transfer_id);
        EXPECT_EQ(r.direction, vault::VaultTransferDirection::download);
        EXPECT_EQ(r.object_id, QString::fromLatin1(d.object));
        EXPECT_EQ(r.object_version, 3);
        EXPECT_EQ(r.metadata_generation, 2);
        EXPECT_EQ(r.scope_object_id, root.scope_object_id);
        EXPECT_EQ(r.local_path, QDir(root_path).filePath(QString::fromLatin1(d.path)));
        EXPECT_EQ(r.destination_root, root_path);
        EXPECT_EQ(r.output_commit_policy, 1);
        EXPECT_EQ(r.display_name, QFileInfo(r.local_path).fileName());
        EXPECT_EQ(r.file_size, 1234);
        EXPECT_EQ(r.bytes_total, 1234);
        EXPECT_TRUE(r.has_authenticated_format_expectation);
        EXPECT_EQ(r.expected_file_format.format_id, QString::fromLatin1(vault::kVaultV1FormatId));
        // These specs do not replace a local file, so no condition is put on the target path. The
        // replacement test further down covers the opposite case.
        EXPECT_FALSE(r.require_output_path_absent);
        EXPECT_TRUE(r.upload_file_key_ref.isEmpty());
    }
    // The set drops repeats, so five ids prove that uploads and downloads never share one.
    EXPECT_EQ(transfer_ids.size(), 5);

    // Every row queued, and the coordinator holds what the database holds.
    const auto rows = stored_queue();
    ASSERT_EQ(rows.size(), 5u);
    for (const DesktopTransferQueueRecord &row : rows) {
        EXPECT_EQ(row.state, DesktopTransferQueueState::queued);
        EXPECT_TRUE(transfer_ids.contains(row.transfer_id));
        // The queue id is the transfer id behind a "vault:" prefix, which is how a row can be
        // looked up when only the transfer id is known.
        EXPECT_EQ(row.queue_id, QStringLiteral("vault:") + row.transfer_id);
        EXPECT_EQ(row.batch_id, QStringLiteral("vault-sync:root-1"));
    }
    EXPECT_EQ(state().resume_records.size(), 5);
    EXPECT_EQ(state().vault_records.size(), 5u);
    // Paths are compared in normalized form and belong to one sync root: the five show up under
    // this root, and another root's id gives an empty set.
    const QSet<QString> active = coordinator->active_sync_paths(root.sync_root_id);
    EXPECT_EQ(active.size(), 5);
    for (const auto &[path, record] : records)
        EXPECT_TRUE(active.contains(vault_sync::normalize_relative_path(path))) << path.toStdString();
    EXPECT_TRUE(coordinator->active_sync_paths(QStringLiteral("another-root")).isEmpty());
}

// An upload's checkpoints prove the row they write to by its creation time: the row the
// coordinator keeps must be the one saved, however late the hand-over comes on its clock.
TEST_F(VaultSyncEngineQueueTest, TheCoordinatorKeepsTheRowsAsTheyWereSavedSoCheckpointsProveThem)
{
    // A gap of 1000 seconds makes a restamped row unmistakable. With the normal clock, saving and
    // handing over could fall in the same second and a changed created_at would go unnoticed.
    coordinator_clock = [] { return QDateTime::currentSecsSinceEpoch() + 1000; };
    const Queued q = queue(result_of({upload(QStringLiteral("a.txt"), 10)}));
    ASSERT_TRUE(q.ok) << q.error.toStdString();
    const std::vector<DesktopVaultResumeRecord> resumes = stored_resumes();
    ASSERT_EQ(resumes.size(), 1u);
    const auto kept = std::find_if(state().vault_records.begin(), state().vault_records.end(),
                                   [&](const DesktopTransferQueueRecord &r) { return r.transfer_id == resumes.front().transfer_id; });
    ASSERT_NE(kept, state().vault_records.end());
    // Fetched from the database by queue id, to be compared with the row the coordinator holds in
    // memory.
    const std::optional<DesktopTransferQueueRecord> saved = store->transfer_queue_record(kept->queue_id, nullptr);
    ASSERT_TRUE(saved);
    EXPECT_EQ(kept->created_at, saved->created_at);
    DesktopVaultUploadCheckpointReceipt receipt;
    QString error;
    // Passes the coordinator's in-memory record and row, not the stored copies, so the read
    // succeeds only if the store accepts them as matching what it saved.
    EXPECT_TRUE(store->read_vault_upload_checkpoint(state().resume_records.value(resumes.front().transfer_id), *kept,
                                                    &receipt, &error))
        << error.toStdString();
}

TEST_F(VaultSyncEngineQueueTest, ALockedSourceWaitsForTheNextPassWhileTheRestIsQueued)
{
    const VaultSyncUploadQueueSpec busy = upload(QStringLiteral("open-in-editor.docx"), 10);
    const VaultSyncUploadQueueSpec free = upload(QStringLiteral("free.txt"), 10);
    // Taken after upload() has created the file and held until the test ends, so it is in place
    // while queue() inspects the source.
    const WriteLock lock(busy.local_path);
    ASSERT_TRUE(lock.locked());
    vault_sync::VaultSyncWorkerResult result = result_of({busy, free});
    // Stands for items the pass itself had already skipped. The engine must carry the 4 through
    // and count the locked file only as deferred, so the results are 4 and 1, not 5.
    result.skipped = 4;
    const Queued q = queue(result);
    ASSERT_TRUE(q.ok) << q.error.toStdString();
    EXPECT_EQ(q.uploads, 1);
    EXPECT_EQ(q.deferred, 1);
    EXPECT_EQ(q.skipped, 4);
    const auto records = stored_resumes();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.front().relative_path, QStringLiteral("free.txt"));
    // A deferred path must not count as active, or the next pass would skip it as already under
    // way.
    EXPECT_FALSE(coordinator->active_sync_paths(root.sync_root_id).contains(busy.relative_path));
}

TEST_F(VaultSyncEngineQueueTest, ItemsThatCannotBeQueuedAreSkippedAndNothingIsSavedForThem)
{
    // Queued once, so its path has a transfer under way.
    ASSERT_TRUE(queue(result_of({upload(QStringLiteral("running.txt"), 5)})).ok);
    const std::size_t before = stored_resumes().size();
    VaultSyncUploadQueueSpec vanished = upload(QStringLiteral("vanished.txt"), 5);
    // The helper created the file, so removing it leaves a spec whose source has disappeared since
    // the pass saw it.
    QFile::remove(vanished.local_path);
    VaultSyncUploadQueueSpec folder;
    // The path exists but is a directory, which is a different refusal from a missing file.
    folder.local_path = root_path;
    folder.relative_path = QStringLiteral("not-a-file");
    // Only spaces: the id counts as missing once trimmed. The blank local path below is the same
    // case for the target.
    VaultSyncDownloadQueueSpec no_object = download(QStringLiteral("no-object.txt"), QStringLiteral("  "));
    VaultSyncDownloadQueueSpec no_path = download(QStringLiteral("no-path.txt"), QStringLiteral("object-3"));
    no_path.local_path = QStringLiteral(" ");
    VaultSyncDownloadQueueSpec outside = download(QStringLiteral("outside.txt"), QStringLiteral("object-4"));
    // Inside the temporary folder but beside the sync root, so it shows that a target must lie
    // under the root itself.
    outside.local_path = dir.filePath(QStringLiteral("outside.txt"));
    // Lies under the root but in the engine's reserved folder. The last check of this test also
    // makes sure that the refusal did not create that folder.
    VaultSyncDownloadQueueSpec control = download(QStringLiteral(".vorlenfile-sync/x"), QStringLiteral("object-5"));
    VaultSyncDownloadQueueSpec unproven = download(QStringLiteral("unproven.txt"), QStringLiteral("object-6"));
    unproven.item.has_authenticated_format_expectation = false;
    // The transfer under way for this path is an upload, yet a download to it is refused too: the
    // path decides, not the direction.
    VaultSyncDownloadQueueSpec running = download(QStringLiteral("running.txt"), QStringLiteral("object-7"));
    const Queued q = queue(result_of({upload(QStringLiteral("running.txt"), 6), vanished, folder},
                                     {no_object, no_path, outside, control, unproven, running}));
    ASSERT_TRUE(q.ok) << q.error.toStdString();
    EXPECT_EQ(q.uploads, 0);
    EXPECT_EQ(q.downloads, 0);
    // Three uploads and six downloads, each refused for its own reason, and all of them counted as
    // skipped with none deferred.
    EXPECT_EQ(q.skipped, 9);
    EXPECT_EQ(q.deferred, 0);
    EXPECT_EQ(stored_resumes().size(), before);
    EXPECT_EQ(bundle_keys().size(), 1); // the first call's only
    EXPECT_FALSE(QFileInfo::exists(QDir(root_path).filePath(QStringLiteral(".vorlenfile-sync"))));
}

TEST_F(VaultSyncEngineQueueTest, APassWithNothingToQueueStillTellsTheCoordinatorAndSchedules)
{
    const Queued q = queue(result_of({}));
    ASSERT_TRUE(q.ok);
    EXPECT_TRUE(q.error.isEmpty());
    EXPECT_EQ(q.uploads, 0);
    EXPECT_EQ(q.downloads, 0);
    // Scheduling is asked for even though the pass added nothing.
    EXPECT_EQ(schedules, 1);
    EXPECT_TRUE(stored_resumes().empty());
    // A bundle key is written only when there is an upload to wrap under it, so an empty pass
    // leaves the secure store alone.
    EXPECT_EQ(secrets->calls(vorlen::test::InMemorySecureStore::Operation::write), 0);
}

TEST_F(VaultSyncEngineQueueTest, DownloadsAloneWriteNoSecretAndOneReplacementAsksForAnEmptyTarget)
{
    VaultSyncDownloadQueueSpec replacing = download(QStringLiteral("edited.txt"), QStringLiteral("object-1"));
    // This flag becomes require_output_path_absent in the saved record, so the transfer demands
    // that nothing is at the target path when it delivers the file.
    replacing.replaces_local_file = true;
    replacing.display_name = QStringLiteral("  Shown name.txt ");
    const Queued q = queue(result_of({}, {replacing}));
    ASSERT_TRUE(q.ok) << q.error.toStdString();
    EXPECT_EQ(q.downloads, 1);
    EXPECT_EQ(secrets->calls(vorlen::test::InMemorySecureStore::Operation::write), 0);
    const auto records = stored_resumes();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records.front().require_output_path_absent);
    // A display name given by the spec is trimmed and used. Without one, the record takes the file
    // name from the local path, as the first test checks.
    EXPECT_EQ(records.front().display_name, QStringLiteral("Shown name.txt"));
}

TEST_F(VaultSyncEngineQueueTest, AFailedEarlierTransferOfThePathIsQueuedAgainUnderANewId)
{
    const VaultSyncUploadQueueSpec spec = upload(QStringLiteral("retry.txt"), 3);
    ASSERT_TRUE(queue(result_of({spec})).ok);
    const QString first = stored_resumes().front().transfer_id;
    std::optional<DesktopTransferQueueRecord> row = coordinator->queue_record(QStringLiteral("vault:") + first);
    ASSERT_TRUE(row);
    // As the coordinator leaves a transfer that failed for good: its row and its snapshot.
    row->state = DesktopTransferQueueState::failed;
    coordinator->upsert_queue_record(*row, true, false);
    for (vault::VaultTransferSnapshot &snapshot : state().transfers) {
        if (snapshot.transfer_id == first)
            snapshot.state = vault::VaultTransferState::failed;
    }
    // A precondition for the rest: while the path still counted as active, the second call would
    // skip the file and the test would show nothing about queueing again.
    ASSERT_FALSE(coordinator->active_sync_paths(root.sync_root_id).contains(spec.relative_path));
    const Queued again = queue(result_of({spec}));
    ASSERT_TRUE(again.ok) << again.error.toStdString();
    EXPECT_EQ(again.uploads, 1);
    // The first record may still be stored next to the new one, so the loop looks for any record
    // of this path with another id and does not rely on a count or an order.
    bool fresh = false;
    for (const DesktopVaultResumeRecord &record : stored_resumes())
        fresh = fresh || (record.relative_path == spec.relative_path && record.transfer_id != first);
    EXPECT_TRUE(fresh);
}

// One way to make queueing fail, with what the engine must report and hand back. The arrange step
// runs after SetUp and before the pass is queued.
struct SaveFailure
{
    // Becomes part of the test's name, so it must be unique in the suite and hold only letters,
    // digits and underscores.
    const char *name;
    std::function<void(VaultSyncEngineQueueTest &)> arrange;
    QString error;
    // The reason expected with the removal request. Empty means the removal hook must not be
    // called at all.
    QString cleanup;
    // Zero together with a cleanup reason means the hook is called with an empty list, because no
    // key had been stored by then.
    int keys_handed_back;
};

// The arrange functions are plain lambdas outside the class and can reach the fixture's fields
// only because it declares them public.
class VaultSyncEngineQueueFailureTest : public VaultSyncEngineQueueTest,
                                        public ::testing::WithParamInterface<SaveFailure>
{
};

TEST_P(VaultSyncEngineQueueFailureTest, NothingIsLeftBehindAndTheKeyIsHandedBack)
{
    const SaveFailure &c = GetParam();
    c.arrange(*this);
    const Queued q = queue(result_of({upload(QStringLiteral("a.txt"), 3), upload(QStringLiteral("b.txt"), 4)},
                                     {download(QStringLiteral("c.txt"), QStringLiteral("object-1"))}));
    EXPECT_FALSE(q.ok);
    // The store's own words may follow its message.
    EXPECT_TRUE(q.error.startsWith(c.error)) << q.error.toStdString();
    // The counts began at -1, so zeros show that the engine reports them on failure too, even
    // though some items may have been prepared before the step that failed.
    EXPECT_EQ(q.uploads, 0);
    EXPECT_EQ(q.downloads, 0);
    EXPECT_EQ(schedules, 0);
    EXPECT_TRUE(stored_resumes().empty());
    EXPECT_TRUE(stored_queue().empty());
    // An empty database is not enough: the coordinator must not have been given rows that were
    // never saved, or it would hold transfers with nothing behind them.
    EXPECT_TRUE(state().resume_records.isEmpty());
    EXPECT_TRUE(state().vault_records.empty());
    if (c.cleanup.isEmpty()) {
        EXPECT_TRUE(secure_removes.isEmpty());
        return;
    }
    ASSERT_EQ(secure_removes.size(), 1);
    EXPECT_EQ(secure_removes.front().second, c.cleanup);
    EXPECT_EQ(secure_removes.front().first.size(), c.keys_handed_back);
    // What is handed back is exactly the key that was written.
    EXPECT_EQ(secure_removes.front().first, bundle_keys());
}

// The expected cleanups follow the order of the steps. A missing workspace stops the pass before
// any key is attempted, so nothing is handed back. A failed key write asks for cleanup with no
// keys. The closed database and the refused transaction show up only after the key was written, so
// each hands back one.
INSTANTIATE_TEST_SUITE_P(
    Cases, VaultSyncEngineQueueFailureTest,
    ::testing::Values(
        SaveFailure{"no_workspace", [](VaultSyncEngineQueueTest &t) { t.state().workspaces.clear(); },
                    QStringLiteral("The matching Vault workspace is no longer available."), QString(), 0},
        SaveFailure{"no_secure_store",
                    [](VaultSyncEngineQueueTest &t) {
                        // The flag alone changes nothing, since the engine received its secure
                        // store pointer when it was built. Building it again passes a null one.
                        t.with_secure_store = false;
                        t.make_engine();
                    },
                    QStringLiteral("Could not save Vault Sync upload keys."),
                    QStringLiteral("vault-sync-queue-failed-write-cleanup"), 0},
        SaveFailure{"key_write_refused",
                    [](VaultSyncEngineQueueTest &t) {
                        // The store is present but refuses the write, and its own text is expected
                        // at the start of the error, unlike the general message given when there
                        // is no store.
                        t.secrets->fail(vorlen::test::InMemorySecureStore::Operation::write,
                                        QStringLiteral("keyring locked"));
                    },
                    QStringLiteral("keyring locked"), QStringLiteral("vault-sync-queue-failed-write-cleanup"), 0},
        SaveFailure{"no_state_database", [](VaultSyncEngineQueueTest &t) { t.session.state_store_open = false; },
                    QStringLiteral("Local state storage is required for Vault Sync transfer queue metadata."),
                    QStringLiteral("vault-sync-queue-missing-state-cleanup"), 1},
        SaveFailure{"transaction_refused",
                    [](VaultSyncEngineQueueTest &t) {
                        // The trigger sits on the key entries table alone, yet the test expects
                        // the resume and queue tables to be empty as well. That holds only while
                        // all of these rows are saved in one transaction.
                        t.fail_inserts_into(QStringLiteral("vault_upload_key_bundle_entries"));
                    },
                    QStringLiteral("the disk refused the row"),
                    QStringLiteral("vault-sync-queue-failed-persist-cleanup"), 1}),
    [](const ::testing::TestParamInfo<SaveFailure> &info) { return std::string(info.param.name); });

} // namespace
} // namespace vorlen::desktop::agent_detail::vault_sync_queue_testing
