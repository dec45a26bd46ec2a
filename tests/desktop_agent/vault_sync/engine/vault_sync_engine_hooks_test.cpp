/*
 * Drives the sync engine's transfer hooks directly and checks what they leave behind in the store,
 * the in-memory sync state, the reconcile queue and the poll timer. Most tests queue uploads
 * through the coordinator or build a finished transfer by hand, pass it to the engine as the
 * coordinator would, then read the rows, conditions, intents and receipts back. The engine,
 * coordinator, store and sync root come from the base fixture, so a hook's effect on one of them
 * can be checked through another. Order matters in the re-planning tests: the engine hears of a
 * completion before the transfer's own queue row stops saying running. The last tests cover resume
 * permission and lost vault access.
 */
#include "vault_sync_engine_queue_fixture.h"

#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_coordinator_testing.h"
#include "desktop_agent/vault_sync/engine/reconcile/desktop_agent_vault_sync_reconcile_service.h"

#include "desktop_client/vault_sync/vault_sync_filesystem.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace vorlen::desktop::agent_detail::vault_sync_queue_testing {
namespace {

// Builders for the records the hooks take. Their sizes, versions and generations differ on
// purpose: a tracked row has size 10, version 2 and generation 2, a finished download size 77 and
// generation 4, so an assertion can tell which source a stored value came from.
class VaultSyncEngineHooksTest : public VaultSyncEngineQueueTest
{
public:
    // A completed upload's snapshot of a 4 KiB file read as `file_id`, its content `fill` x 64.
    static vault::VaultTransferSnapshot completed_upload(const QString &file_id, QChar fill)
    {
        DesktopUploadSourceIdentity read;
        read.device_id = QStringLiteral("2049");
        read.file_id = file_id;
        read.size = 4096;
        vault::VaultTransferSnapshot snapshot;
        // A SHA-256 digest in hex has 64 characters, so repeating one character gives a value of
        // the right length without hashing anything.
        snapshot.plaintext_sha256 = QString(64, fill);
        snapshot.source_identity_json = desktop_upload_source_identity_to_json(read);
        return snapshot;
    }

    // Queues the uploads of a pass and returns their resume records, in the order given.
    std::vector<DesktopVaultResumeRecord> queued_uploads(const QStringList &paths)
    {
        QList<vault_sync::VaultSyncUploadQueueSpec> specs;
        for (const QString &path : paths)
            specs.append(upload(path, 8));
        // A fatal assertion cannot be used in a function that returns a value, so a failure here
        // does not stop the test. Callers therefore assert the number of records they get back
        // before indexing into them.
        EXPECT_TRUE(queue(result_of(specs)).ok);
        std::vector<DesktopVaultResumeRecord> out;
        // The outer loop runs over the paths because the records are kept by id, and iterating
        // them would give the order of the ids. A path without a record adds nothing, which shows
        // up as a smaller result.
        for (const QString &path : paths) {
            for (const auto &[id, record] : state().resume_records.asKeyValueRange()) {
                if (record.relative_path == path)
                    out.push_back(record);
            }
        }
        return out;
    }

    // The coordinator's row of the transfer, failed for good with `message`.
    DesktopTransferQueueRecord fail(const DesktopVaultResumeRecord &resume, const QString &message)
    {
        // Queue rows are keyed by the transfer id with a "vault:" prefix. The row is a copy: the
        // coordinator still holds the old state until a test passes the changed one to
        // upsert_queue_record, or gives it straight to the engine.
        std::optional<DesktopTransferQueueRecord> row = coordinator->queue_record(QStringLiteral("vault:") + resume.transfer_id);
        EXPECT_TRUE(row);
        row->state = DesktopTransferQueueState::failed;
        row->safe_error_message = message;
        return *row;
    }

    std::vector<DesktopVaultSyncCondition> open_conditions()
    {
        // Conditions that have been resolved are no longer returned here, so an empty result means
        // nothing is open, not that nothing was ever recorded.
        return store->vault_sync_conditions(root.sync_root_id);
    }

    DesktopVaultSyncItem tracked(const QString &path, const QString &object_id)
    {
        DesktopVaultSyncItem item;
        item.sync_root_id = root.sync_root_id;
        item.relative_path = path;
        item.object_id = object_id;
        item.object_kind = QStringLiteral("file");
        // The fingerprint has the form size:modified-ms and agrees with the two fields below, 10
        // bytes at 1000 ms. Change them together, or the row contradicts itself.
        item.local_fingerprint = QStringLiteral("10:1000");
        item.local_native_identity = QStringLiteral("v1:1:0:42");
        item.local_size = 10;
        item.local_last_modified_ms = 1000;
        item.object_version = 2;
        item.metadata_generation = 2;
        item.updated_at = 100;
        return item;
    }

    DesktopVaultSyncMutationIntent replacement_intent(const QString &object_id, int expected_version)
    {
        DesktopVaultSyncMutationIntent intent;
        // The id depends on the root and the object but not on the expected version, so a test can
        // look the guard up again without knowing which version it was saved with.
        intent.intent_id = vault_sync::vault_sync_download_replacement_intent_id(root.sync_root_id, object_id);
        intent.sync_root_id = root.sync_root_id;
        intent.mutation_kind = QStringLiteral("download_replacement");
        intent.mutation_state = QStringLiteral("prepared");
        intent.object_id = object_id;
        intent.expected_object_version = expected_version;
        return intent;
    }

    // An intent of a kind other than a download replacement, used to show which intents a reset or
    // a loss of access removes. The object id is derived from the intent id, so two of them never
    // share an object.
    DesktopVaultSyncMutationIntent other_intent(const QString &id, const QString &kind)
    {
        DesktopVaultSyncMutationIntent intent;
        intent.intent_id = id;
        intent.sync_root_id = root.sync_root_id;
        intent.mutation_kind = kind;
        intent.mutation_state = QStringLiteral("prepared");
        intent.object_id = QStringLiteral("object-") + id;
        return intent;
    }

    DesktopVaultResumeRecord completed_download(const QString &path, const QString &object_id, int version)
    {
        DesktopVaultResumeRecord resume;
        resume.transfer_id = QStringLiteral("download-") + object_id;
        resume.direction = vault::VaultTransferDirection::download;
        // The hook ignores transfers of other batches, so the record must carry the batch id
        // derived from the root or no row would be written.
        resume.batch_id = vault_sync::batch_id(root.sync_root_id);
        resume.relative_path = path;
        resume.object_id = object_id;
        resume.parent_object_id = QStringLiteral("folder-1");
        resume.object_version = version;
        resume.metadata_generation = 4;
        resume.file_size = 77;
        // The path lies inside the root's folder, but nothing is created there. A test that needs
        // the downloaded file on disk calls file() with the same path and 77 bytes first.
        resume.local_path = QDir(root_path).filePath(path);
        return resume;
    }

    static vault::VaultTransferSnapshot completed(const DesktopVaultResumeRecord &resume)
    {
        // Only the id and the state are filled in, which is enough for downloads. Upload tests add
        // the object id, and the digest and source identity where they expect a receipt.
        vault::VaultTransferSnapshot snapshot;
        snapshot.transfer_id = resume.transfer_id;
        snapshot.state = vault::VaultTransferState::completed;
        return snapshot;
    }

    std::optional<DesktopVaultSyncItem> item_at(const QString &path)
    {
        for (const DesktopVaultSyncItem &item : store->vault_sync_items(root.sync_root_id)) {
            if (item.relative_path == path)
                return item;
        }
        return std::nullopt;
    }
};

TEST_F(VaultSyncEngineHooksTest, AFailedTransferRaisesOneConditionHoweverOftenItIsReported)
{
    // Selecting the root makes the in-memory sync state mirror its conditions, which the checks on
    // sync().conditions further down rely on.
    sync().root = root;
    const std::vector<DesktopVaultResumeRecord> resumes = queued_uploads({QStringLiteral("docs/report.txt")});
    ASSERT_EQ(resumes.size(), 1u);
    // Reported the way the coordinator reports it: through the engine it was given at start.
    const DesktopTransferQueueRecord failed = fail(resumes.front(), QStringLiteral("The service refused the file."));
    // This already raises the condition through the coordinator's callback. The two direct calls
    // after it report the same failure without and with its resume record, and both must find the
    // open condition instead of adding a second and a third.
    coordinator->upsert_queue_record(failed, true, true);
    engine->upsert_failed_queue_condition(failed, nullptr);
    engine->upsert_failed_queue_condition(failed, &resumes.front());
    const std::vector<DesktopVaultSyncCondition> open = open_conditions();
    ASSERT_EQ(open.size(), 1u);
    const DesktopVaultSyncCondition &c = open.front();
    EXPECT_EQ(c.severity, QStringLiteral("failure"));
    EXPECT_EQ(c.category, QStringLiteral("transfer"));
    EXPECT_EQ(c.reason, QStringLiteral("transfer-failed"));
    // Queue id and transfer id are both stored, since a later report or a resolve may have to find
    // the condition by either of them.
    EXPECT_EQ(c.queue_id, failed.queue_id);
    EXPECT_EQ(c.transfer_id, resumes.front().transfer_id);
    EXPECT_EQ(c.relative_path, QStringLiteral("docs/report.txt"));
    EXPECT_EQ(c.message, QStringLiteral("The service refused the file."));
    // The selected root shows it.
    ASSERT_EQ(sync().conditions.size(), 1u);
    EXPECT_EQ(sync().conditions.front().condition_id, c.condition_id);

    // Its transfer no longer failing resolves it; the row stays, resolved.
    engine->resolve_queue_conditions(failed);
    // The condition has to leave the store's open list and the in-memory copy together, or the
    // selected root would go on showing a failure that is over.
    EXPECT_TRUE(open_conditions().empty());
    EXPECT_TRUE(sync().conditions.empty());
}

// A 409 meant the vault moved under the upload; its failure row kept the edit from the vault
// for good while the review showed a failure. The first one is no failure at all; a repeat
// says that the vault keeps changing and when the file goes again.
TEST_F(VaultSyncEngineHooksTest, AnUploadAnswered409IsNoFailureAndARepeatSaysItIsOfferedLater)
{
    sync().root = root;
    const std::vector<DesktopVaultResumeRecord> resumes = queued_uploads({QStringLiteral("c1.txt")});
    ASSERT_EQ(resumes.size(), 1u);
    const DesktopTransferQueueRecord failed = fail(resumes.front(), QStringLiteral("Could not prepare Vault upload."));
    // Raises the ordinary failure condition first, so the check after the 409 shows that it is
    // taken away again and not merely that none was added.
    coordinator->upsert_queue_record(failed, true, true);
    engine->upsert_failed_queue_condition(failed, &resumes.front());
    ASSERT_EQ(open_conditions().size(), 1u);

    // First 409 for this path: the open condition is resolved, the queue row's message is replaced
    // by the vault-changed text, and the root is put in line for another pass.
    engine->upload_met_vault_change(root.sync_root_id, resumes.front().transfer_id);
    EXPECT_TRUE(open_conditions().empty());
    EXPECT_TRUE(sync().conditions.empty());
    // The row says so where it is kept, so the next start does not take it for a refusal.
    EXPECT_EQ(store->transfer_queue_record(failed.queue_id)->safe_error_message,
        AgentVaultSyncReconcileService::vault_changed_upload_text());
    EXPECT_EQ(impl().reconcile->pending_root_ids().value(0), root.sync_root_id);

    // Second round for the same path. The failure is reported again and meets another vault
    // change, so this time one condition stays open, with the text about a later offer in place of
    // the service's message.
    engine->upsert_failed_queue_condition(failed, &resumes.front());
    engine->upload_met_vault_change(root.sync_root_id, resumes.front().transfer_id);
    const std::vector<DesktopVaultSyncCondition> open = open_conditions();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open.front().relative_path, QStringLiteral("c1.txt"));
    EXPECT_EQ(open.front().message,
        QStringLiteral("The vault changed again while this file was uploaded; Vault Sync offers it again later."));
    // The held uploads are keyed by relative path, not by transfer id, so the count can carry over
    // to a later transfer of the same file.
    EXPECT_EQ(impl().reconcile->uploads_held_after_vault_change(root.sync_root_id).keys(),
        QStringList{QStringLiteral("c1.txt")});

    // Its next upload completing ends the count.
    DesktopVaultResumeRecord done = resumes.front();
    // The helper copies just the id and the completed state, so it serves an upload too once the
    // object id is set.
    vault::VaultTransferSnapshot snapshot = completed(done);
    snapshot.object_id = QStringLiteral("object-c1");
    engine->update_completed_transfer(snapshot, done);
    EXPECT_TRUE(impl().reconcile->uploads_held_after_vault_change(root.sync_root_id).isEmpty());
}

// A pass may already have raised a more precise condition for a transfer. The failure hook must
// recognise it by any id the two share and leave it alone, so one problem is not shown twice.
TEST_F(VaultSyncEngineHooksTest, AFailureAlreadyNamedByAnotherConditionAddsNone)
{
    const std::vector<DesktopVaultResumeRecord> resumes = queued_uploads({QStringLiteral("a.txt")});
    ASSERT_EQ(resumes.size(), 1u);
    const DesktopTransferQueueRecord failed = fail(resumes.front(), QStringLiteral("no"));
    struct Case
    {
        const char *name;
        // The three ids given to the failed record. An empty value stands for a record that lacks
        // that id, so the match has to be made through another one.
        QString queue_id;
        QString transfer_id;
        QString resume_id;
        // Which of the record's ids the pass's own condition carries.
        QString pass_queue_id;
        QString pass_transfer_id;
    };
    const QString transfer = resumes.front().transfer_id;
    // In the second case the transfer ids differ and just the queue id agrees. In the third the
    // record has neither a queue id nor a transfer id, so the match must come from its resume id
    // or from the resume record passed beside it.
    const Case cases[] = {
        {"same transfer id", failed.queue_id, transfer, transfer, QString(), transfer},
        {"same queue id", failed.queue_id, transfer, transfer, failed.queue_id, QStringLiteral("other")},
        {"only a resume id on the record", QString(), QString(), transfer, QString(), transfer},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left open. Otherwise the second case would start with one
        // condition and end with two, whatever the hook did.
        ASSERT_TRUE(store->resolve_vault_sync_conditions_for_root(root.sync_root_id, 0));
        DesktopVaultSyncCondition pass;
        pass.sync_root_id = root.sync_root_id;
        pass.severity = QStringLiteral("warning");
        pass.category = QStringLiteral("transfer");
        pass.reason = QStringLiteral("upload-stalled");
        pass.queue_id = c.pass_queue_id;
        pass.transfer_id = c.pass_transfer_id;
        ASSERT_TRUE(impl().upsert_condition(pass));
        DesktopTransferQueueRecord record = failed;
        record.queue_id = c.queue_id;
        record.transfer_id = c.transfer_id;
        record.resume_id = c.resume_id;
        engine->upsert_failed_queue_condition(record, &resumes.front());
        const std::vector<DesktopVaultSyncCondition> open = open_conditions();
        ASSERT_EQ(open.size(), 1u);
        // The reason shows that the surviving condition is the pass's own and was not overwritten
        // with transfer-failed.
        EXPECT_EQ(open.front().reason, QStringLiteral("upload-stalled"));
    }
}

// A replacement guard is dropped once the version it waits for is in place on disk. Each case
// downloads version 3 and varies what the guard expects and whether the file is still there.
TEST_F(VaultSyncEngineHooksTest, ACompletedDownloadWritesItsRowAndRetiresTheGuardOfItsVersion)
{
    struct Case
    {
        const char *name;
        bool file_present;
        // Object version the guard waits for. The download brings version 3, so a guard expecting
        // 3 is met, while one expecting 4 has to stay for the newer revision.
        int intent_expects;
        bool intent_kept;
    };
    const Case cases[] = {
        {"version reached", true, 3, false},
        {"an older version than the guard wants", true, 4, true},
        {"the file went before the hook ran", false, 3, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The path comes from the case name, for example "version reached" becomes
        // version-reached.txt. Each case thus has its own row, object and guard, and nothing an
        // earlier case stored can satisfy it.
        const QString path = QStringLiteral("%1.txt").arg(QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('-')));
        const QString object_id = QStringLiteral("object-") + path;
        if (c.file_present)
            file(path, 77);
        // The guard is saved before the hook runs, as it exists while a download is under way.
        // Whether the completion removes it is checked at the end of the case.
        ASSERT_TRUE(store->save_vault_sync_mutation_intent(replacement_intent(object_id, c.intent_expects)));
        const DesktopVaultResumeRecord resume = completed_download(path, object_id, 3);
        engine->update_completed_transfer(completed(resume), resume);
        const std::optional<DesktopVaultSyncItem> row = item_at(path);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->object_id, object_id);
        EXPECT_EQ(row->parent_object_id, QStringLiteral("folder-1"));
        EXPECT_EQ(row->object_kind, QStringLiteral("file"));
        EXPECT_EQ(row->object_version, 3);
        EXPECT_EQ(row->metadata_generation, 4);
        EXPECT_EQ(row->local_relative_path, path);
        EXPECT_FALSE(row->conflict);
        if (c.file_present) {
            // The expected time is read back from the disk, because the resume record holds none.
            // Row and fingerprint must describe the file as it is now.
            const QFileInfo info(resume.local_path);
            EXPECT_EQ(row->local_size, 77);
            EXPECT_EQ(row->local_last_modified_ms, info.lastModified().toMSecsSinceEpoch());
            EXPECT_EQ(row->local_fingerprint,
                      vault_sync::local_fingerprint(77, info.lastModified().toMSecsSinceEpoch()));
        } else {
            // With the file gone the row is still written, with its vault version but no
            // fingerprint and size 0. No local content is claimed that was not seen, and the guard
            // is kept although version 3 was reached.
            EXPECT_TRUE(row->local_fingerprint.isEmpty());
            EXPECT_EQ(row->local_size, 0);
        }
        const auto intent = store->vault_sync_mutation_intent(
            vault_sync::vault_sync_download_replacement_intent_id(root.sync_root_id, object_id));
        EXPECT_EQ(intent.has_value(), c.intent_kept);
    }
}

// A transfer's end writes a row only for the folder the root is bound to now: the rows of a
// folder the root has left, or is leaving, would read as deletions to send to Vault Trash.
TEST_F(VaultSyncEngineHooksTest, AnEndedTransferOfALeftFolderWritesNoRow)
{
    struct Case
    {
        const char *name;
        bool enabled;
        // The download always lands under the root's usual folder. This field moves the stored
        // binding instead, so the finished file can end up outside the folder the root is bound
        // to.
        const char *bound_folder; // below the test's folder
        // Whether a control action is running. The target's two flags count just while this is
        // true, which is why the leftover target with both flags set still gets its row.
        bool busy;
        bool stops;
        // Whether the control action gives the folder up. A pause stops the root but keeps its
        // folder, so a transfer that ends meanwhile is still recorded; a disable releases it, so
        // its rows must not come back.
        bool releases;
        bool tracked;
    };
    // The last case guards the path comparison: "roo" is a textual prefix of "root", so a check
    // that compares the start of the string without a separator would take the file for one inside
    // the bound folder.
    const Case cases[] = {
        { "the folder it is bound to", true, "root", false, false, false, true },
        { "a pause being saved", true, "root", true, true, false, true },
        { "a disable being saved", true, "root", true, true, true, false },
        { "a target left over from an ended control", true, "root", false, true, true, true },
        { "a disable saved", false, "root", false, false, false, false },
        { "another folder bound", true, "elsewhere", false, false, false, false },
        { "a folder beside it with the same start", true, "roo", false, false, false, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = QStringLiteral("%1.txt").arg(
            QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('-')));
        const QString object_id = QStringLiteral("object-") + path;
        file(path, 77);
        // Starts from the fixture's root in each case, so a disabled flag or a foreign folder does
        // not carry over to the next one.
        DesktopVaultSyncRoot bound = root;
        bound.enabled = c.enabled;
        bound.local_path = dir.filePath(QString::fromLatin1(c.bound_folder));
        // The change is made in the store alone. The hook has to consult the stored binding, not a
        // copy from when the transfer was queued.
        ASSERT_TRUE(store->save_vault_sync_root(bound));
        *impl().resources().control_busy = c.busy;
        // Names the root the control action is about, together with its two flags. It is set in
        // each case, also where nothing is busy, so a stale target is part of what is tested.
        impl().control_target = { root.sync_root_id, c.stops, c.releases };
        const DesktopVaultResumeRecord resume = completed_download(path, object_id, 3);
        engine->update_completed_transfer(completed(resume), resume);
        EXPECT_EQ(item_at(path).has_value(), c.tracked);
        // The file itself is never touched.
        EXPECT_TRUE(QFileInfo::exists(resume.local_path));
    }
    *impl().resources().control_busy = false;
    // The last case left the root bound to another folder; the fixture's binding is put back along
    // with the busy flag.
    ASSERT_TRUE(store->save_vault_sync_root(root));
}

// The completions one commit writes read their root once; the next group reads it again, so a
// disable saved between two groups leaves the later group's transfers without a row.
TEST_F(VaultSyncEngineHooksTest, EachCompletionGroupReadsItsRootAgain)
{
    // Runs one completion inside its own group and tells whether a row was written. The file
    // exists each time, so a missing row can be explained by the root's state and not by a missing
    // file.
    const auto complete_in_group = [&](const QString &path) {
        file(path, 77);
        const DesktopVaultResumeRecord resume = completed_download(path, QStringLiteral("object-") + path, 3);
        // The begin and end calls bracket the time for which a root that was read may be reused.
        // Keeping it past the end would let the second call below write a row for a disabled root.
        engine->completion_group_begins();
        engine->update_completed_transfer(completed(resume), resume);
        engine->completion_group_ends();
        return item_at(path).has_value();
    };
    EXPECT_TRUE(complete_in_group(QStringLiteral("first.txt")));
    DesktopVaultSyncRoot disabled = root;
    disabled.enabled = false;
    ASSERT_TRUE(store->save_vault_sync_root(disabled));
    EXPECT_FALSE(complete_in_group(QStringLiteral("after-the-disable.txt")));
    // Enabling the root again shows that a negative answer is not remembered across groups either.
    ASSERT_TRUE(store->save_vault_sync_root(root));
    EXPECT_TRUE(complete_in_group(QStringLiteral("enabled-again.txt")));
}

// An upload's row takes its local facts from the resume record and its metadata generation from
// the finalize request. No file is created on disk here, so size and time cannot come from
// anywhere else.
TEST_F(VaultSyncEngineHooksTest, ACompletedUploadClaimsNoRevisionAndTakesTheFinalGeneration)
{
    DesktopVaultResumeRecord resume;
    resume.transfer_id = QStringLiteral("upload-1");
    resume.direction = vault::VaultTransferDirection::upload;
    resume.batch_id = vault_sync::batch_id(root.sync_root_id);
    // The spaces, the leading "./" and the double slash must all be normalised away. The row is
    // looked up as notes/today.txt below, and an uncleaned path would be a second row for the same
    // file.
    resume.relative_path = QStringLiteral(" ./notes//today.txt ");
    resume.local_relative_path = QStringLiteral("notes/today.txt");
    resume.local_path = QDir(root_path).filePath(QStringLiteral("notes/today.txt"));
    resume.parent_object_id = QStringLiteral("folder-1");
    // The generation known when the upload began. The finalize request below carries 6, and the
    // row must take that one, as 1 would describe metadata the upload has since replaced.
    resume.metadata_generation = 1;
    resume.file_size = 12;
    resume.file_last_modified_ms = 1700000000123;
    const QJsonObject finalize{{QStringLiteral("object_id"), QStringLiteral("object-9")},
                               {QStringLiteral("encrypted_metadata"),
                                QJsonObject{{QStringLiteral("metadata_generation"), 6}}}};
    resume.finalize_upload_request_json = QString::fromUtf8(QJsonDocument(finalize).toJson(QJsonDocument::Compact));
    vault::VaultTransferSnapshot snapshot = completed(resume);
    // The surrounding spaces must be trimmed before the id is stored, or it would not compare
    // equal to the same object's id elsewhere.
    snapshot.object_id = QStringLiteral(" object-9 ");
    engine->update_completed_transfer(snapshot, resume);
    const std::optional<DesktopVaultSyncItem> row = item_at(QStringLiteral("notes/today.txt"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->object_id, QStringLiteral("object-9"));
    // Version 0 means that no revision is claimed: the row does not pretend to know which version
    // the vault gave the upload.
    EXPECT_EQ(row->object_version, 0);
    EXPECT_EQ(row->metadata_generation, 6);
    EXPECT_EQ(row->local_size, 12);
    // Built from the record's size and modification time, 12 bytes at 1700000000123 ms.
    EXPECT_EQ(row->local_fingerprint, QStringLiteral("12:1700000000123"));
    // Nor does it keep a receipt without the digest the upload took.
    AgentVaultSyncEngineService::Impl &impl = AgentVaultSyncEngineTesting::impl(*engine);
    EXPECT_TRUE(impl.take_upload_receipts(root.sync_root_id).isEmpty());

    // With the digest and the source it read, the next pass of the root gets a receipt, once.
    DesktopUploadSourceIdentity read;
    read.device_id = QStringLiteral("2049");
    read.file_id = QStringLiteral("77");
    read.size = 12;
    // The same moment as the record's modification time, in nanoseconds: 1700000000123 ms times
    // 1,000,000.
    read.last_write_stamp = 1700000000123000000;
    read.change_stamp = 1700000000123000000;
    // Upper case on purpose. The receipt must hold the digest in lower case, so that a plain
    // string comparison with a computed one works.
    snapshot.plaintext_sha256 = QString(64, QLatin1Char('A'));
    snapshot.source_identity_json = desktop_upload_source_identity_to_json(read);
    // Completes the same transfer a second time, now with digest and source identity. The row is
    // already there; what is new is the receipt.
    engine->update_completed_transfer(snapshot, resume);
    const vault_sync::VaultSyncUploadReceipts receipts = impl.take_upload_receipts(root.sync_root_id);
    ASSERT_EQ(receipts.size(), 1);
    const vault_sync::VaultSyncUploadReceipt receipt = receipts.value(QStringLiteral("notes/today.txt"));
    EXPECT_EQ(receipt.object_id, QStringLiteral("object-9"));
    EXPECT_EQ(receipt.sha256, QString(64, QLatin1Char('a')));
    EXPECT_TRUE(desktop_upload_source_identity_matches(receipt.identity, read));
    // Taking the receipts also empties them, so a second pass cannot rely on a receipt that an
    // earlier one has used up.
    EXPECT_TRUE(impl.take_upload_receipts(root.sync_root_id).isEmpty());
    snapshot.plaintext_sha256.clear();
    snapshot.source_identity_json.clear();

    // A cancelled transfer, or one of another batch, writes nothing.
    snapshot.state = vault::VaultTransferState::cancelled;
    // A new path for each ignored transfer, so a row written by mistake could be looked up and
    // would not hide behind the one for notes/today.txt.
    resume.relative_path = QStringLiteral("cancelled.txt");
    engine->update_completed_transfer(snapshot, resume);
    // The state is completed again, so in this half the foreign batch id alone has to keep the row
    // from being written.
    snapshot.state = vault::VaultTransferState::completed;
    resume.relative_path = QStringLiteral("browser.txt");
    resume.batch_id = QStringLiteral("browser-batch");
    engine->update_completed_transfer(snapshot, resume);
    EXPECT_FALSE(item_at(QStringLiteral("cancelled.txt")));
    EXPECT_FALSE(item_at(QStringLiteral("browser.txt")));
}

// Completed uploads keep a receipt each until the root's next pass takes them: a first sync of
// many files completes thousands of uploads, and what waits for that pass must stay bounded.
// A completion group reads its uploads' records before it takes the write lock; the row it
// writes is the one a record read under the lock gives, and a record changed since is read again.
TEST_F(VaultSyncEngineHooksTest, ACompletionGroupPreparedBeforeItsLockWritesTheRowsOfTheRecordsItHolds)
{
    // Builds an upload record that carries its generation in two places, the finalize request and
    // the source's change stamp. A row made from a mix of two records would show up as a mismatch
    // between them.
    const auto upload = [&](const QString &path, int generation) {
        DesktopVaultResumeRecord resume;
        resume.transfer_id = QStringLiteral("upload-") + path;
        resume.direction = vault::VaultTransferDirection::upload;
        resume.batch_id = vault_sync::batch_id(root.sync_root_id);
        resume.relative_path = path;
        resume.local_path = QDir(root_path).filePath(path);
        resume.metadata_generation = 1;
        resume.file_size = 12;
        resume.file_last_modified_ms = 1700000000123;
        DesktopUploadSourceIdentity read;
        read.device_id = QStringLiteral("2049");
        read.file_id = QStringLiteral("77");
        read.size = 12;
        read.last_write_stamp = 1700000000123000000;
        // The generation is added as the last digits, so generation 6 gives 1700000000456000006
        // and generation 7 gives 1700000000456000007.
        read.change_stamp = 1700000000456000000 + generation;
        resume.source_identity_json = desktop_upload_source_identity_to_json(read);
        const QJsonObject finalize{{QStringLiteral("object_id"), QStringLiteral("object-") + path},
                                   {QStringLiteral("encrypted_metadata"),
                                    QJsonObject{{QStringLiteral("metadata_generation"), generation}}}};
        resume.finalize_upload_request_json = QString::fromUtf8(QJsonDocument(finalize).toJson(QJsonDocument::Compact));
        return resume;
    };
    const DesktopVaultResumeRecord kept = upload(QStringLiteral("kept.txt"), 6);
    // Two records of one transfer: the first is what the group reads ahead of the lock, the second
    // what it finds under the lock. They share id and path and differ in generation and change
    // stamp.
    const DesktopVaultResumeRecord prepared_changed = upload(QStringLiteral("changed.txt"), 6);
    const DesktopVaultResumeRecord changed = upload(QStringLiteral("changed.txt"), 7);
    vault::VaultTransferSnapshot kept_snapshot = completed(kept);
    kept_snapshot.object_id = QStringLiteral("object-kept.txt");
    vault::VaultTransferSnapshot changed_snapshot = completed(changed);
    changed_snapshot.object_id = QStringLiteral("object-changed.txt");

    // The order is the contract: open the group, prepare from the early records, write each row
    // with the record now held, close the group. The prepared pointers refer to locals that
    // outlive the whole sequence.
    engine->completion_group_begins();
    engine->prepare_completed_transfers({{&kept_snapshot, &kept}, {&changed_snapshot, &prepared_changed}});
    engine->update_completed_transfer(kept_snapshot, kept);
    // Passes a record other than the prepared one. The engine has to notice the difference and
    // read this record again, or the row would get generation 6 from stale preparation.
    engine->update_completed_transfer(changed_snapshot, changed);
    engine->completion_group_ends();

    const std::optional<DesktopVaultSyncItem> kept_row = item_at(QStringLiteral("kept.txt"));
    ASSERT_TRUE(kept_row);
    // The unchanged record must give the same row as it would without preparation: generation 6
    // and the matching stamp.
    EXPECT_EQ(kept_row->metadata_generation, 6);
    EXPECT_EQ(kept_row->local_change_stamp, 1700000000456000006);
    const std::optional<DesktopVaultSyncItem> changed_row = item_at(QStringLiteral("changed.txt"));
    ASSERT_TRUE(changed_row);
    // Generation and change stamp must both come from the newer record; either one left at 6 would
    // mean that prepared data was used.
    EXPECT_EQ(changed_row->metadata_generation, 7);
    EXPECT_EQ(changed_row->local_change_stamp, 1700000000456000007);
}

// Receipts are held in memory until a pass collects them, so their number per root is limited. At
// the limit new paths are turned away and those already held are kept.
TEST_F(VaultSyncEngineHooksTest, UploadReceiptsWaitingForThePassStopAtTheirBound)
{
    AgentVaultSyncEngineService::Impl &impl = AgentVaultSyncEngineTesting::impl(*engine);
    constexpr int bound = AgentVaultSyncEngineService::Impl::kUploadReceiptsPerRoot;
    const vault::VaultTransferSnapshot snapshot
        = completed_upload(QStringLiteral("77"), QLatin1Char('b'));
    // An empty record is enough here, because digest and source identity are taken from the
    // snapshot.
    const DesktopVaultResumeRecord resume;
    // Maps a number to a distinct path, spread over 100 folders: 7 gives d7/f7.txt and 107 gives
    // d7/f107.txt.
    const auto path = [](int n) { return QStringLiteral("d%1/f%2.txt").arg(n % 100).arg(n); };
    const auto complete = [&](int n, const QString &root_id) {
        DesktopVaultSyncItem row;
        row.relative_path = path(n);
        row.object_id = QStringLiteral("object-%1").arg(n);
        impl.remember_upload_receipt(root_id, row, snapshot, resume);
    };
    // Goes 500 past the bound, so numbers from bound to bound + 499 arrive when there is no room
    // left. Number bound + 400, checked below, is one of them.
    for (int n = 0; n < bound + 500; ++n)
        complete(n, root.sync_root_id);
    // The same path again replaces its receipt, even at the bound.
    complete(7, root.sync_root_id);
    vault_sync::VaultSyncUploadReceipts receipts = impl.take_upload_receipts(root.sync_root_id);
    // Exactly the bound: the surplus was dropped, and replacing path 7 neither added an entry nor
    // removed its receipt.
    EXPECT_EQ(receipts.size(), bound);
    EXPECT_TRUE(receipts.contains(path(7)));
    EXPECT_FALSE(receipts.contains(path(bound + 400)));

    // Taken by the pass, the count starts again; another root keeps its own.
    complete(bound + 400, root.sync_root_id);
    complete(1, QStringLiteral("other-root"));
    // Room is counted per root and freed by taking. The path refused before is accepted now, and
    // the receipt of the other root is not handed out with this one's.
    receipts = impl.take_upload_receipts(root.sync_root_id);
    ASSERT_EQ(receipts.size(), 1);
    EXPECT_TRUE(receipts.contains(path(bound + 400)));
    EXPECT_TRUE(impl.take_upload_receipts(root.sync_root_id).isEmpty());
    EXPECT_EQ(impl.take_upload_receipts(QStringLiteral("other-root")).size(), 1);
}

// Between two passes of a first sync its held batches go out for a minute or more: with 8 lanes
// on a quick service that is some 10,000 uploads, and a receipt lost to the bound is a file the
// next pass reads again. A first sync of 100,000 files completed 42,566 between its last two
// passes; past a bound of 16,384 receipts that pass read and hashed 26,182 files again. With 32
// lanes the first pass holds back all but 500 and the next pass comes once all 99,500 are up:
// past a bound of 65,536 it hashed 34,464 files again, ten seconds and 30 MiB at its peak.
TEST_F(VaultSyncEngineHooksTest, TheUploadsBetweenTheLastTwoPassesOfALargeFirstSyncAllKeepTheirReceipts)
{
    AgentVaultSyncEngineService::Impl &impl = AgentVaultSyncEngineTesting::impl(*engine);
    const vault::VaultTransferSnapshot snapshot
        = completed_upload(QStringLiteral("79"), QLatin1Char('d'));
    const DesktopVaultResumeRecord resume;
    // The rounds share one root, and each ends by taking the receipts, so every round starts from
    // none and its count stands for a single gap between two passes.
    for (const int uploads : {10000, 42566, 99500}) {
        SCOPED_TRACE(uploads);
        for (int n = 0; n < uploads; ++n) {
            DesktopVaultSyncItem row;
            row.relative_path = QStringLiteral("folder-%1/file-%2.bin").arg(n % 100).arg(n);
            row.object_id = QStringLiteral("object-%1").arg(n);
            impl.remember_upload_receipt(root.sync_root_id, row, snapshot, resume);
        }
        const vault_sync::VaultSyncUploadReceipts receipts
            = impl.take_upload_receipts(root.sync_root_id);
        EXPECT_EQ(receipts.size(), uploads);
        // The upload most likely to be lost is the last one, since a full store refuses newcomers.
        // For 99,500 uploads it is number 99,499, at folder-99/file-99499.bin.
        const int last = uploads - 1;
        EXPECT_EQ(receipts.value(QStringLiteral("folder-%1/file-%2.bin").arg(last % 100).arg(last)).object_id,
            QStringLiteral("object-%1").arg(last));
    }
}

// When the local file was edited, the vault's revision is saved beside it under another name. The
// completion must then record that this revision was seen, without tracking the copy or forgetting
// that the original was edited.
TEST_F(VaultSyncEngineHooksTest, AConflictCopyMarksItsRowsRevisionSeenAndStaysAnOrdinaryFile)
{
    // The edited file keeps its row at its own path; the vault's revision came down beside it.
    DesktopVaultSyncItem edited = tracked(QStringLiteral("plan.txt"), QStringLiteral("object-1"));
    // This flag, together with the same object id at another path, is what marks the download as a
    // conflict copy. The moved.txt part below has the same shape without the flag and gets an
    // ordinary row.
    edited.conflict = true;
    ASSERT_TRUE(store->save_vault_sync_item(edited));
    ASSERT_TRUE(store->save_vault_sync_mutation_intent(replacement_intent(QStringLiteral("object-1"), 5)));
    const QString copy = QStringLiteral("plan (conflict 20260101-000000).txt");
    file(copy, 77);
    // Real content at the original path, so the end of the test can prove byte for byte that the
    // edit survived.
    const QByteArray edit = "my edit";
    QFile edited_file(QDir(root_path).filePath(QStringLiteral("plan.txt")));
    ASSERT_TRUE(edited_file.open(QIODevice::WriteOnly));
    edited_file.write(edit);
    // Closing flushes the text to disk before the engine runs; the later read would otherwise
    // depend on buffered data.
    edited_file.close();

    const DesktopVaultResumeRecord resume = completed_download(copy, QStringLiteral("object-1"), 5);
    engine->update_completed_transfer(completed(resume), resume);

    const std::optional<DesktopVaultSyncItem> row = item_at(QStringLiteral("plan.txt"));
    ASSERT_TRUE(row);
    // Version, generation and size now come from the download, 5, 4 and 77, although the row stays
    // at plan.txt. The next pass can then see that this vault revision has already come down.
    EXPECT_EQ(row->object_version, 5);
    EXPECT_EQ(row->metadata_generation, 4);
    EXPECT_EQ(row->local_size, 77);
    EXPECT_FALSE(row->conflict);
    // What the row knew of the local file stays, so the edit still reads as an edit.
    EXPECT_EQ(row->local_fingerprint, QStringLiteral("10:1000"));
    EXPECT_EQ(row->local_native_identity, QStringLiteral("v1:1:0:42"));
    // The copy gets no row of its own. Two rows for object-1 would claim that one vault object
    // lives at two paths, while an untracked file can be treated like any other new one.
    EXPECT_FALSE(item_at(copy));
    // The guard stays although version 5 was reached, unlike after a plain download: the revision
    // went to the copy, so the file at the original path was not replaced.
    EXPECT_TRUE(store->vault_sync_mutation_intent(replacement_intent(QStringLiteral("object-1"), 5).intent_id));
    // Nothing on disk was touched.
    QFile check(QDir(root_path).filePath(QStringLiteral("plan.txt")));
    ASSERT_TRUE(check.open(QIODevice::ReadOnly));
    EXPECT_EQ(check.readAll(), edit);
    EXPECT_TRUE(QFileInfo::exists(QDir(root_path).filePath(copy)));

    // A row of the same object at another path that is no conflict is a plain download.
    ASSERT_TRUE(store->save_vault_sync_item(tracked(QStringLiteral("moved.txt"), QStringLiteral("object-2"))));
    file(QStringLiteral("moved-again.txt"), 77);
    const DesktopVaultResumeRecord plain = completed_download(QStringLiteral("moved-again.txt"), QStringLiteral("object-2"), 3);
    engine->update_completed_transfer(completed(plain), plain);
    EXPECT_TRUE(item_at(QStringLiteral("moved-again.txt")));
    // The old row is left as it was, still at version 2; the completion writes the row of the path
    // it downloaded to and does not move or update the other.
    EXPECT_EQ(item_at(QStringLiteral("moved.txt"))->object_version, 2);

    // A download onto the marked row's own path replaced the file: the row takes the new file.
    DesktopVaultSyncItem marked = tracked(QStringLiteral("own.txt"), QStringLiteral("object-3"));
    // Marked as a conflict like plan.txt, but here the download goes to the row's own path. The
    // path, not the flag alone, decides whether the row keeps its old local facts.
    marked.conflict = true;
    ASSERT_TRUE(store->save_vault_sync_item(marked));
    const QString own = file(QStringLiteral("own.txt"), 77);
    const DesktopVaultResumeRecord onto = completed_download(QStringLiteral("own.txt"), QStringLiteral("object-3"), 6);
    engine->update_completed_transfer(completed(onto), onto);
    const std::optional<DesktopVaultSyncItem> replaced = item_at(QStringLiteral("own.txt"));
    ASSERT_TRUE(replaced);
    EXPECT_FALSE(replaced->conflict);
    EXPECT_EQ(replaced->object_version, 6);
    // The fingerprint now describes the 77 bytes on disk. Keeping 10:1000 would make the freshly
    // downloaded file read as a local edit.
    EXPECT_EQ(replaced->local_fingerprint,
              vault_sync::local_fingerprint(77, QFileInfo(own).lastModified().toMSecsSinceEpoch()));
}

// Re-planning is driven by how many of the root's transfers are unfinished. Of the three, one
// fails, one completes while another is running, and the last completion must ask for a pass.
TEST_F(VaultSyncEngineHooksTest, TheRootIsPlannedAgainWhenItsLastQueuedTransferCompletes)
{
    hold_key_material();
    sync().root = root;
    const std::vector<DesktopVaultResumeRecord> resumes =
        queued_uploads({QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("c.txt")});
    ASSERT_EQ(resumes.size(), 3u);
    // Queuing may have started the poll, so it is stopped here; from now on an active timer is the
    // work of the calls below.
    poll_timer()->stop();
    // Changes just the state of the transfer's queue row, which is what the coordinator does after
    // it has told the engine.
    const auto finish = [&](const DesktopVaultResumeRecord &resume, DesktopTransferQueueState state) {
        std::optional<DesktopTransferQueueRecord> row =
            coordinator->queue_record(QStringLiteral("vault:") + resume.transfer_id);
        ASSERT_TRUE(row);
        row->state = state;
        coordinator->upsert_queue_record(*row, true, false);
    };

    // A failed transfer waits for the user, a cancelled one ends nothing: neither plans again.
    finish(resumes[0], DesktopTransferQueueState::failed);
    vault::VaultTransferSnapshot cancelled = completed(resumes[1]);
    // The row of this transfer still counts as unfinished afterwards, so the same transfer can be
    // completed for real in the next step.
    cancelled.state = vault::VaultTransferState::cancelled;
    engine->update_completed_transfer(cancelled, resumes[1]);
    EXPECT_FALSE(poll_timer()->isActive());

    // The second completes while the third still runs: nothing yet.
    engine->update_completed_transfer(completed(resumes[1]), resumes[1]);
    EXPECT_FALSE(poll_timer()->isActive());
    // The row is closed after the engine call, not before, to keep the order in which the engine
    // hears of completions. Without this step it would still count as unfinished when the last
    // transfer ends.
    finish(resumes[1], DesktopTransferQueueState::completed);

    // The last one completes (its own row still says running): the root comes first, and at
    // once, as no pass of it ended within the passes' minimum.
    engine->update_completed_transfer(completed(resumes[2]), resumes[2]);
    EXPECT_TRUE(poll_timer()->isActive());
    EXPECT_EQ(poll_timer()->interval(), 0);
    ASSERT_FALSE(impl().reconcile->pending_root_ids().isEmpty());
    // The root must be first in line, not merely present, since the next poll starts from the
    // front.
    EXPECT_EQ(impl().reconcile->pending_root_ids().front(), root.sync_root_id);
}

// Waiting for the last transfer would leave the lanes idle while the next pass plans, so a pass is
// requested once 250 transfers are left.
TEST_F(VaultSyncEngineHooksTest, TheRootIsPlannedAgainOnceWhenItsQueuedTransfersFallToTheLowWaterMark)
{
    hold_key_material();
    sync().root = root;
    QStringList paths;
    // Two more than the mark of 250, so the first completion leaves 251 and does nothing, and the
    // second leaves 250 and asks for the pass.
    for (int i = 0; i < 252; ++i)
        paths << QStringLiteral("many/f%1.bin").arg(i);
    const std::vector<DesktopVaultResumeRecord> resumes = queued_uploads(paths);
    ASSERT_EQ(resumes.size(), 252u);
    poll_timer()->stop();
    // Reported as the coordinator reports it: the ended row still says running.
    const auto complete = [&](const DesktopVaultResumeRecord &resume) {
        // The engine is called while the row still says running, so it must leave this transfer
        // out of the count. Counting it would put the request one completion too late.
        engine->update_completed_transfer(completed(resume), resume);
        std::optional<DesktopTransferQueueRecord> row =
            coordinator->queue_record(QStringLiteral("vault:") + resume.transfer_id);
        ASSERT_TRUE(row);
        row->state = DesktopTransferQueueState::completed;
        coordinator->upsert_queue_record(*row, true, false);
    };

    // 251 left: the lanes have plenty.
    complete(resumes[0]);
    EXPECT_FALSE(poll_timer()->isActive());
    // 250 left: the next pass is asked for now, while they still run.
    complete(resumes[1]);
    EXPECT_TRUE(poll_timer()->isActive());
    // One second here, against no delay when nothing is left to transfer: the remaining uploads
    // keep the lanes busy, so the pass need not start at once.
    EXPECT_EQ(poll_timer()->interval(), 1000);
    ASSERT_FALSE(impl().reconcile->pending_root_ids().isEmpty());
    EXPECT_EQ(impl().reconcile->pending_root_ids().front(), root.sync_root_id);
    // Only once: the completions after it would keep pushing that pass away.
    poll_timer()->stop();
    complete(resumes[2]);
    complete(resumes[3]);
    EXPECT_FALSE(poll_timer()->isActive());
}

// Every completion asks how many of its root's transfers are left. Walking the queue rows for it
// made a completion cost as much as the rows a first sync keeps: it must read none of them.
TEST_F(VaultSyncEngineHooksTest, ACompletionReadsNoQueueRowsHoweverManyTheRootKeeps)
{
    hold_key_material();
    sync().root = root;
    poll_timer()->stop();
    // The coordinator's own counter of the rows it has walked. Comparing it before and after makes
    // the cost measurable without timing anything.
    const AgentVaultUnfinishedRows &counts = AgentVaultTransferCoordinatorTesting::impl(*coordinator).unfinished_rows;
    // Runs on across both sizes, because the rows of the first round stay queued: 300 less 20
    // leaves 280, then 3000 more make 3280, and 3260 remain at the end.
    int left = 0;
    for (const int rows : {300, 3000}) {
        SCOPED_TRACE(rows);
        // The slash at the end keeps the prefix match below apart: "n300/" does not match a path
        // in "n3000/".
        const QString folder = QStringLiteral("n%1/").arg(rows);
        QList<vault_sync::VaultSyncUploadQueueSpec> specs;
        for (int i = 0; i < rows; ++i)
            specs.append(upload(folder + QStringLiteral("f%1.bin").arg(i), 8));
        const Queued queued = queue(result_of(specs));
        ASSERT_TRUE(queued.ok);
        ASSERT_EQ(queued.uploads, rows);
        std::vector<DesktopVaultResumeRecord> resumes;
        // The records come in the order of the map, not of the file numbers. That does not matter,
        // as any 20 of them will do.
        for (const DesktopVaultResumeRecord &record : state().resume_records) {
            if (record.relative_path.startsWith(folder))
                resumes.push_back(record);
        }
        ASSERT_EQ(resumes.size(), static_cast<std::size_t>(rows));
        left += rows;
        // An empty transfer id leaves nothing out, so this is the full count. It also checks the
        // running total before the completions change it.
        ASSERT_EQ(coordinator->unfinished_sync_rows(root.sync_root_id, QString()), left);

        // Taken after queuing, so rows walked while building the queue are not charged to the
        // completions.
        const qint64 walked = counts.rows_walked();
        for (int i = 0; i < 20; ++i) {
            // As the coordinator reports it: the ended row still says running.
            engine->update_completed_transfer(completed(resumes[static_cast<std::size_t>(i)]),
                                              resumes[static_cast<std::size_t>(i)]);
            std::optional<DesktopTransferQueueRecord> row =
                coordinator->queue_record(QStringLiteral("vault:") + resumes[static_cast<std::size_t>(i)].transfer_id);
            ASSERT_TRUE(row);
            row->state = DesktopTransferQueueState::completed;
            coordinator->upsert_queue_record(*row, true, false);
            --left;
        }
        // Twenty completions must leave the counter where it was, with 300 rows as with 3280. The
        // count has to be maintained as rows change, not found by a scan.
        EXPECT_EQ(counts.rows_walked(), walked);
        EXPECT_EQ(coordinator->unfinished_sync_rows(root.sync_root_id, QString()), left);
        // Transfer 20 has not been completed, so leaving it out gives one less. This is the
        // question a completion asks about its siblings.
        EXPECT_EQ(coordinator->unfinished_sync_rows(root.sync_root_id, resumes[20].transfer_id), left - 1);
        // Far above the low-water mark: no pass is asked for.
        EXPECT_FALSE(poll_timer()->isActive());
    }
}

// When the service says that a parent folder is invalid, the stored folder map cannot be used any
// more. The reset drops the root's queue, rows, intents and conditions so the next pass rebuilds
// them, and does not touch the files on disk.
TEST_F(VaultSyncEngineHooksTest, InvalidParentFolderResetsTheRootOnceAndKeepsEveryLocalFile)
{
    hold_key_material();
    sync().root = root;
    const std::vector<DesktopVaultResumeRecord> resumes =
        queued_uploads({QStringLiteral("gone/a.txt"), QStringLiteral("gone/b.txt"), QStringLiteral("kept.txt")});
    ASSERT_EQ(resumes.size(), 3u);
    coordinator->upsert_queue_record(fail(resumes[0], QStringLiteral("Invalid parent folder")), true, false);
    // Different case and added spaces: the message must be recognised after trimming and without
    // regard to case.
    coordinator->upsert_queue_record(fail(resumes[1], QStringLiteral(" invalid PARENT folder ")), true, false);
    ASSERT_TRUE(store->save_vault_sync_item(tracked(QStringLiteral("gone"), QStringLiteral("folder-gone"))));
    // An intent, a warning and an old error text are planted next to the failures, so the checks
    // below show that the reset clears each kind of state and not the transfers alone.
    ASSERT_TRUE(store->save_vault_sync_mutation_intent(other_intent(QStringLiteral("i1"), QStringLiteral("remote_rename"))));
    DesktopVaultSyncCondition warning;
    warning.sync_root_id = root.sync_root_id;
    warning.severity = QStringLiteral("warning");
    warning.category = QStringLiteral("local");
    warning.reason = QStringLiteral("skipped");
    ASSERT_TRUE(impl().upsert_condition(warning));
    sync().error = QStringLiteral("old error");

    // Before a pass: one reset for the first such record; it takes every record of the root.
    EXPECT_EQ(impl().prune_invalid_parent_failures(root.sync_root_id, false), 3);
    EXPECT_TRUE(state().vault_records.empty());
    EXPECT_TRUE(stored_queue().empty());
    EXPECT_TRUE(store->vault_sync_items(root.sync_root_id).empty());
    EXPECT_TRUE(store->vault_sync_mutation_intents(root.sync_root_id).empty());
    EXPECT_TRUE(open_conditions().empty());
    EXPECT_TRUE(sync().error.isEmpty());
    EXPECT_EQ(sync().status_text, QStringLiteral("Vault Sync is rebuilding folder map"));
    EXPECT_FALSE(poll_timer()->isActive());
    // With the failed records gone there is nothing left to react to, so running it again resets
    // nothing and returns 0.
    EXPECT_EQ(impl().prune_invalid_parent_failures(root.sync_root_id, false), 0);
    for (const DesktopVaultResumeRecord &resume : resumes)
        EXPECT_TRUE(QFileInfo(resume.local_path).isFile()) << resume.local_path.toStdString();

    // From the coordinator, with a re-plan: the poll comes back in 1.5 s while key material is held.
    const std::vector<DesktopVaultResumeRecord> again = queued_uploads({QStringLiteral("gone/c.txt")});
    ASSERT_EQ(again.size(), 1u);
    // Here the caller names the failed transfer and asks for a re-plan. The return value counts
    // the records removed, one in this case.
    EXPECT_EQ(engine->reset_after_invalid_parent(root.sync_root_id, again.front().transfer_id, true), 1);
    EXPECT_TRUE(poll_timer()->isActive());
    EXPECT_EQ(poll_timer()->interval(), 1500);
    // Without the master key no pass can be planned, so the reset below must not leave a poll
    // running, though the one started above was active.
    state().user_master_key.reset();
    // An id that is blank after trimming names no root, so nothing is removed.
    EXPECT_EQ(engine->reset_after_invalid_parent(QStringLiteral("  "), QString(), true), 0);
    EXPECT_EQ(engine->reset_after_invalid_parent(root.sync_root_id, QString(), true), 0);
    EXPECT_FALSE(poll_timer()->isActive());
}

// For the selected root the in-memory state decides, for another root its stored row. An id that
// is blank or matches neither is refused.
TEST_F(VaultSyncEngineHooksTest, ResumeIsAllowedOnlyForAnEnabledRootThatIsNotPaused)
{
    DesktopVaultSyncRoot other = root;
    other.sync_root_id = QStringLiteral("root-2");
    other.workspace_id = QStringLiteral("workspace-2");
    struct Case
    {
        const char *name;
        // The root in the in-memory state, and beside it the row written to the store. Where both
        // describe root-1 they disagree, which shows which of the two is asked.
        std::optional<DesktopVaultSyncRoot> selected;
        std::optional<DesktopVaultSyncRoot> stored;
        QString asked;
        bool allowed;
    };
    DesktopVaultSyncRoot paused = root;
    paused.paused = true;
    DesktopVaultSyncRoot disabled = root;
    disabled.enabled = false;
    DesktopVaultSyncRoot other_paused = other;
    other_paused.paused = true;
    const Case cases[] = {
        {"the selected root", root, std::nullopt, QStringLiteral(" root-1 "), true},
        {"the selected root paused", paused, root, QStringLiteral("root-1"), false},
        // Answered from the state: the stored row says enabled, the state knows better.
        {"the selected root disabled", disabled, root, QStringLiteral("root-1"), false},
        {"another stored root", root, other, QStringLiteral("root-2"), true},
        {"another stored root paused", root, other_paused, QStringLiteral("root-2"), false},
        {"an unknown root", root, std::nullopt, QStringLiteral("root-3"), false},
        {"no id", root, root, QStringLiteral("  "), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sync().root = c.selected;
        // Rows saved here remain for the later cases, so an unset value means that nothing is
        // written, not that the store is empty. No case ever saves root-3.
        if (c.stored) {
            ASSERT_TRUE(store->save_vault_sync_root(*c.stored));
        }
        EXPECT_EQ(engine->root_allows_resume(c.asked), c.allowed);
    }
    session.state_store_open = false;
    EXPECT_FALSE(engine->root_allows_resume(QStringLiteral("root-2")));
}

// One answer of the service and what the engine should make of it. Plain C strings let the table
// be written as literals; the test converts them.
struct AuthorizationCase
{
    const char *name;
    int status;
    const char *code;
    // A category that is given decides by itself, and the code is looked at when it is empty. So
    // rate_limited together with a revoked code leads to no action.
    const char *category;
    // Tells that the request depended on an authorization generation. The category
    // resume_state_invalid counts as stale with it and is ignored without it, because the same
    // category can come from an unrelated resume problem.
    bool generation_context;
    // "", "revoked" or "stale".
    const char *outcome;
};

// Adds the parameter to the hooks fixture, so the cases can use the same helpers for intents and
// queued uploads.
class VaultSyncEngineAuthorizationTest : public VaultSyncEngineHooksTest,
                                         public ::testing::WithParamInterface<AuthorizationCase>
{
};

TEST_P(VaultSyncEngineAuthorizationTest, LostAccessWaitsOrRefreshesAndKeepsOnlyReplacementGuards)
{
    const AuthorizationCase &c = GetParam();
    const QString outcome = QString::fromLatin1(c.outcome);
    hold_key_material();
    DesktopVaultSyncRoot stored = root;
    // Paused and with an old error, so that both effects can be seen: the root is unpaused, and
    // the error is replaced or cleared. A root already in the target state would prove nothing.
    stored.paused = true;
    stored.last_error = QStringLiteral("earlier");
    ASSERT_TRUE(store->save_vault_sync_root(stored));
    sync().root = stored;
    sync().status_text = QStringLiteral("before");
    ASSERT_EQ(queued_uploads({QStringLiteral("a.txt"), QStringLiteral("b.txt")}).size(), 2u);
    // One replacement guard and two intents of other kinds. The guard protects a local file that
    // is being replaced, so it has to outlive the loss of access; the other two were planned under
    // the old access.
    ASSERT_TRUE(store->save_vault_sync_mutation_intent(replacement_intent(QStringLiteral("object-1"), 2)));
    ASSERT_TRUE(store->save_vault_sync_mutation_intent(other_intent(QStringLiteral("i1"), QStringLiteral("remote_rename"))));
    ASSERT_TRUE(store->save_vault_sync_mutation_intent(other_intent(QStringLiteral("i2"), QStringLiteral("remote_trash"))));
    const int broadcasts_before = broadcasts;

    // The root id has spaces around it and must be trimmed before the root is looked up.
    engine->handle_vault_authorization_failure(QStringLiteral(" root-1 "), c.status, QString::fromLatin1(c.code),
                                               QString::fromLatin1(c.category), c.generation_context);

    const std::optional<DesktopVaultSyncRoot> after = store->vault_sync_root(root.sync_root_id);
    ASSERT_TRUE(after);
    const std::vector<DesktopVaultSyncMutationIntent> intents = store->vault_sync_mutation_intents(root.sync_root_id);
    // An answer that is neither revoked nor stale must change nothing: the pause, the error, all
    // three intents, both queued uploads and the status text stay, and no state is broadcast.
    if (outcome.isEmpty()) {
        EXPECT_TRUE(after->paused);
        EXPECT_EQ(after->last_error, QStringLiteral("earlier"));
        EXPECT_EQ(intents.size(), 3u);
        EXPECT_EQ(state().vault_records.size(), 2u);
        EXPECT_EQ(sync().status_text, QStringLiteral("before"));
        EXPECT_EQ(broadcasts, broadcasts_before);
        return;
    }
    const bool revoked = outcome == QLatin1String("revoked");
    EXPECT_TRUE(after->enabled);
    EXPECT_FALSE(after->paused);
    // The marker is stored in the root's row, where it outlasts the in-memory status text. A stale
    // generation is no lasting trouble, so there the old error is cleared instead.
    EXPECT_EQ(after->last_error, revoked ? QStringLiteral("waiting_for_access") : QString());
    ASSERT_EQ(intents.size(), 1u);
    EXPECT_EQ(intents.front().mutation_kind, QStringLiteral("download_replacement"));
    EXPECT_TRUE(state().vault_records.empty());
    EXPECT_TRUE(stored_queue().empty());
    // The in-memory root has to follow the stored one, or the selected root would still appear
    // paused.
    ASSERT_TRUE(sync().root);
    EXPECT_FALSE(sync().root->paused);
    EXPECT_EQ(sync().status_text,
              revoked ? QStringLiteral("Waiting for Vault access") : QStringLiteral("Refreshing Vault access"));
    // Exactly one broadcast, although queue, intents, root and status all change: listeners get
    // the finished result and no half-way state.
    EXPECT_EQ(broadcasts, broadcasts_before + 1);
    // Revoked: polled until access returns. Stale: planned again at once.
    EXPECT_TRUE(poll_timer()->isActive());
    EXPECT_EQ(poll_timer()->interval(), revoked ? 60000 : 1000);
}

// The last argument makes the case name part of the test's name, so names must be unique and use
// just letters, digits and underscores, unlike the names with spaces in the tables above. The
// spaces around the first code check that it is trimmed.
INSTANTIATE_TEST_SUITE_P(
    Cases, VaultSyncEngineAuthorizationTest,
    ::testing::Values(AuthorizationCase{"revoked_by_code", 403, " vault_authorization_revoked ", "", false, "revoked"},
                      AuthorizationCase{"revoked_by_category", 403, "", "authentication_failed", false, "revoked"},
                      AuthorizationCase{"stale_by_code", 409, "vault_authorization_generation_stale", "", false,
                                        "stale"},
                      AuthorizationCase{"stale_by_category_with_context", 409, "", "resume_state_invalid", true,
                                        "stale"},
                      AuthorizationCase{"category_without_context", 409, "", "resume_state_invalid", false, ""},
                      AuthorizationCase{"other_category_wins_over_code", 403, "vault_authorization_revoked",
                                        "rate_limited", false, ""},
                      AuthorizationCase{"revoked_code_on_another_status", 401, "vault_authorization_revoked", "",
                                        false, ""}),
    [](const ::testing::TestParamInfo<AuthorizationCase> &info) { return std::string(info.param.name); });

} // namespace
} // namespace vorlen::desktop::agent_detail::vault_sync_queue_testing
