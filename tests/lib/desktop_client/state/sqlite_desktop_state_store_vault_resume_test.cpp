/*
 * Exercises how the SQLite state store saves, reads and removes vault resume rows, together with
 * the transfer queue rows and upload key bundles that belong to them. Tests write through one or
 * more stores on the same database file and often check the outcome through a separate raw
 * connection, which sees only what has been committed. Removal is the central path: the store
 * consults the stored row, deletes it, drops its bundle entry and hands back the secret references
 * that are no longer needed. Output arguments are often filled with a stale value first, so that a
 * call which forgets to reset them is caught. Tests that need a lock conflict shorten the busy
 * timeout around a single open and restore it at once, so that stores opened later get the usual
 * value.
 */
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/state/sqlite_desktop_state_store_p.h"
#include "desktop_client/vault/vault_download_auth.h"
#include "lib/desktop_client/state/state_store_test_support.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <functional>
#include <thread>
#include <vector>

namespace vorlen::desktop {
namespace {

using testing::RawConnection;
using testing::StateStoreTest;

// Builds a minimal upload record from an id. The id is used exactly as given, blanks included,
// both as the transfer id and inside the key reference, so a test can pass " t1 " to see whether
// the store trims it. The local relative path is left unset, which lets the tests observe the
// fallback to the relative path.
DesktopVaultResumeRecord upload_record(const QString &id)
{
    DesktopVaultResumeRecord record;
    record.transfer_id = id;
    record.workspace_id = QStringLiteral("ws");
    record.vault_id = QStringLiteral("vault");
    record.local_path = QStringLiteral("/tmp/file.bin");
    record.relative_path = QStringLiteral("dir/file.bin");
    record.upload_file_key_ref = QStringLiteral("vf_vault_upload_key:") + id;
    // Must not be zero: the store replaces a zero time with the current one on save, and a test
    // relying on a known order or value would then depend on the clock.
    record.updated_at = 100;
    return record;
}

// Pads several fields with blanks to show which ones the store trims. Ids lose their blanks, while
// the local path keeps them because blanks are legal in file names and trimming would point at
// another file.
TEST_F(StateStoreTest, VaultResumeRecordRoundTripsAndNormalisesAsStored)
{
    auto store = open_store();
    DesktopVaultResumeRecord record = upload_record(QStringLiteral("  t1  "));
    record.direction = vault::VaultTransferDirection::download;
    record.workspace_id = QStringLiteral(" ws ");
    record.local_path = QStringLiteral(" /tmp/with blanks ");
    record.output_commit_policy = 1;
    record.public_vault_intake_url = QUrl(QStringLiteral("https://intake.example/x"));
    record.expected_file_format.format_id = QString::fromLatin1(vault::kVaultV1FormatId);
    record.expected_file_format.format_version = 1;
    record.expected_file_format.chunk_nonce_scheme
        = QString::fromLatin1(vault::kVaultV1ChunkNonceScheme);
    record.expected_file_format.manifest_auth_algorithm
        = QString::fromLatin1(vault::kVaultV1ManifestAuthAlgorithm);
    // The flag survives the save only because the format fields set above together describe the V1
    // format. The second record below asks for the same flag with version 2 and loses it.
    record.has_authenticated_format_expectation = true;
    record.resume_eligible = false;
    record.updated_at = 5;
    // A stale text goes in so that the check after the save proves success clears the error,
    // rather than merely leaving an empty one alone.
    QString error = QStringLiteral("stale");
    ASSERT_TRUE(store->save_vault_resume_record(record, &error)) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());

    // The lookup id is trimmed as well: "t1 " finds the row that was saved from "  t1  " and is
    // held as "t1".
    const auto read = store->vault_resume_record(QStringLiteral("t1 "), &error);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->transfer_id, QStringLiteral("t1"));
    EXPECT_EQ(read->direction, vault::VaultTransferDirection::download);
    EXPECT_EQ(read->workspace_id, QStringLiteral("ws"));
    EXPECT_EQ(read->local_path, QStringLiteral(" /tmp/with blanks "));
    // The record never set this field, so the value read is the relative path taken as a fallback.
    EXPECT_EQ(read->local_relative_path, QStringLiteral("dir/file.bin"));
    EXPECT_EQ(read->output_commit_policy, 1);
    EXPECT_EQ(read->public_vault_intake_url, record.public_vault_intake_url);
    EXPECT_TRUE(read->public_vault_intake_api_base_url.isEmpty());
    EXPECT_TRUE(read->has_authenticated_format_expectation);
    EXPECT_TRUE(vault::is_vault_v1_encrypted_file_format(read->expected_file_format));
    EXPECT_FALSE(read->resume_eligible);
    EXPECT_EQ(read->upload_format_version, 1);
    EXPECT_EQ(read->updated_at, 5);

    // A non-V1 expectation is never stored as authenticated; no expectation still writes
    // the five keys.
    DesktopVaultResumeRecord other = upload_record(QStringLiteral("t2"));
    other.expected_file_format.format_version = 2;
    other.has_authenticated_format_expectation = true;
    // Zero asks the store to fill in the current time. The bound taken just before the save is in
    // whole seconds, so the later check must allow equality as well as a greater value.
    other.updated_at = 0;
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    ASSERT_TRUE(store->save_vault_resume_record(other, &error));
    RawConnection raw(path());
    // Joins three columns into one text so a single comparison covers them. The version stays 2 in
    // the JSON although the flag falls to 0, and the texts that were never set appear as empty
    // strings rather than as missing keys.
    EXPECT_EQ(raw.scalar(QStringLiteral("select has_authenticated_format_expectation || '|' || "
                                        "expected_file_format_json || '|' || local_relative_path "
                                        "from vault_resume_transfers where transfer_id = 't2'")),
        QStringLiteral("0|{\"chunk_nonce_scheme\":\"\",\"format_id\":\"\",\"format_version\":2,"
                       "\"manifest_auth_algorithm\":\"\",\"manifest_auth_tag_b64\":\"\"}|"
                       "dir/file.bin"));
    EXPECT_GE(store->vault_resume_record(QStringLiteral("t2"))->updated_at, before);

    // Newest first, ineligible rows included.
    const auto all = store->all_vault_resume_records(&error);
    // The second record was stamped with the current time and the first with 5, so newest first
    // puts t2 ahead of t1 although t1 was saved earlier.
    ASSERT_EQ(all.size(), 2U);
    EXPECT_EQ(all[0].transfer_id, QStringLiteral("t2"));
    EXPECT_EQ(all[1].transfer_id, QStringLiteral("t1"));

    // No value together with an empty error means the row does not exist; callers can tell this
    // from a failed read by looking at the error.
    EXPECT_FALSE(store->vault_resume_record(QStringLiteral("missing"), &error));
    EXPECT_TRUE(error.isEmpty());
}

// Writes rows by raw SQL, past the store's own save, so the reader meets values that were never
// normalised. The read must still yield a record each time, falling back field by field instead of
// failing.
TEST_F(StateStoreTest, VaultResumeReadToleratesOddColumns)
{
    auto store = open_store();
    RawConnection raw(path());
    struct Case
    {
        const char *direction;
        const char *format_json;
        int policy;
        bool download;
        int version;
        // Tells a version that was really read from the 0 that stands in when the JSON has none or
        // an unusable one.
        bool version_valid;
        // Whether the legacy nonce counts as present in the JSON, which is not the same as its
        // having a usable text.
        bool legacy;
    };
    // Direction is matched without regard to case or outer blanks, and an unknown word such as
    // "sideways" does not read as a download. A version must be a whole number that fits: 1.5 and
    // 3000000000, which is above the signed 32-bit limit of 2147483647, both give 0 and invalid,
    // as does text that is not JSON. A legacy nonce of null counts as present, while an empty
    // string counts as absent.
    const Case cases[] = {
        { " DOWNLOAD ", "", 7, true, 0, false, false },
        { "Download", "not json", 0, true, 0, false, false },
        { "sideways", R"({"format_version":1.5})", 1, false, 0, false, false },
        { "upload", R"({"format_version":3000000000})", 0, false, 0, false, false },
        { "upload", R"({"format_version":3,"legacy_file_base_nonce_b64":null})", 0, false, 3,
            true, true },
        { "upload", R"({"format_version":3,"legacy_file_base_nonce_b64":""})", 0, false, 3, true,
            false },
    };
    for (const Case &c : cases) {
        QSqlQuery query(raw.database());
        // Every case reuses the id 'odd', so the insert replaces the row left by the case before.
        // The local relative path is two blanks, which must be treated as unset and read back as
        // the relative path 'r'.
        query.prepare(QStringLiteral(
            "insert or replace into vault_resume_transfers(transfer_id, direction, "
            "expected_file_format_json, output_commit_policy, relative_path, "
            "local_relative_path, updated_at) values('odd', :direction, :json, :policy, 'r', "
            "'  ', 1)"));
        query.bindValue(QStringLiteral(":direction"), QString::fromUtf8(c.direction));
        query.bindValue(QStringLiteral(":json"), QString::fromUtf8(c.format_json));
        query.bindValue(QStringLiteral(":policy"), c.policy);
        ASSERT_TRUE(query.exec()) << query.lastError().text().toStdString();
        const auto read = store->vault_resume_record(QStringLiteral("odd"));
        ASSERT_TRUE(read);
        EXPECT_EQ(read->direction == vault::VaultTransferDirection::download, c.download)
            << c.direction;
        // Only 1 is kept as a policy; the 7 in the first case reads back as 0, so an unknown
        // stored number cannot reach callers as a policy.
        EXPECT_EQ(read->output_commit_policy, c.policy == 1 ? 1 : 0);
        EXPECT_EQ(read->expected_file_format.format_version, c.version) << c.format_json;
        EXPECT_EQ(read->expected_file_format.format_version_valid, c.version_valid)
            << c.format_json;
        EXPECT_EQ(read->expected_file_format.has_legacy_file_base_nonce, c.legacy);
        EXPECT_EQ(read->local_relative_path, QStringLiteral("r"));
    }
}

// The id is judged after trimming, so two blanks count as no id at all. The save fails with a
// fixed message and leaves the table empty.
TEST_F(StateStoreTest, VaultResumeSaveRefusesABlankTransferId)
{
    auto store = open_store();
    QString error;
    EXPECT_FALSE(store->save_vault_resume_record(upload_record(QStringLiteral("  ")), &error));
    EXPECT_EQ(error, QStringLiteral("Transfer ID is required"));
    EXPECT_TRUE(store->all_vault_resume_records().empty());
}

// Adds direct seeding of the bundle tables, so a test can set up bundles that have no resume rows
// behind them, including a bundle without any entries.
class VaultBundleTest : public StateStoreTest
{
protected:
    // Inserts one bundle and an entry for each transfer; for b1 and t1 the entry holds the wrapped
    // key 'wrapped-t1'. The inserts name no columns, so the values must follow the tables' column
    // order. A failed ASSERT here leaves only this helper and the calling test carries on, though
    // it is still marked as failed.
    void seed_bundle(RawConnection &raw, const QString &bundle, const QStringList &transfers)
    {
        ASSERT_EQ(raw.exec(QStringLiteral("insert into vault_upload_key_bundles values('%1', "
                                          "'vf_vault_upload_bundle_key:%1', 1, 1)")
                               .arg(bundle)),
            QString());
        for (const QString &transfer : transfers)
            ASSERT_EQ(raw.exec(QStringLiteral("insert into vault_upload_key_bundle_entries "
                                              "values('%1', '%2', 'wrapped-%1', 3)")
                                   .arg(transfer, bundle)),
                QString());
    }
};

// Follows one bundle from two entries down to none. The store's answer has to name just the
// secrets that may now be let go: the bundle's key is shared, so it can appear only once no entry
// needs it.
TEST_F(VaultBundleTest, BatchRemovalReportsEachReferenceOnceAndTheLastBundleKey)
{
    auto store = open_store();
    RawConnection raw(path());
    seed_bundle(raw, QStringLiteral("b1"), { QStringLiteral("t1"), QStringLiteral("t2") });
    for (const QString &id : { QStringLiteral("t1"), QStringLiteral("t2") }) {
        DesktopVaultResumeRecord record = upload_record(id);
        // A reference of this form, bundle id then transfer id, points at an entry in a bundle and
        // not at a secret of its own. Removing the row therefore drops the entry, and this
        // reference itself is not among those reported.
        record.upload_file_key_ref = QStringLiteral("vf_vault_upload_bundle:b1:") + id;
        record.upload_prepare_token_ref = QStringLiteral("vf_vault_upload_token:shared");
        ASSERT_TRUE(store->save_vault_resume_record(record));
    }
    // A third row with a key of its own, outside any bundle, so that a later call mixes both kinds
    // of reference.
    ASSERT_TRUE(store->save_vault_resume_record(upload_record(QStringLiteral("t3"))));

    const auto entry = store->vault_upload_key_bundle_entry(QStringLiteral(" b1 "),
        QStringLiteral(" t1"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->secret_ref, QStringLiteral("vf_vault_upload_bundle_key:b1"));
    EXPECT_EQ(entry->wrapped_file_key_b64, QStringLiteral("wrapped-t1"));

    // Removing one of two entries keeps the bundle and reports the token only.
    DesktopVaultResumeRecord stale = upload_record(QStringLiteral("t1"));
    // The caller's token differs from the stored one on purpose. Reporting this copy would name
    // the wrong secret and lose track of the stored one.
    stale.upload_prepare_token_ref = QStringLiteral("vf_vault_upload_token:callers-copy");
    std::vector<DesktopVaultResumeRecord> removed;
    QStringList refs;
    QString error;
    // Three requests lead to one removal: the second is t1 again once trimmed, and the third is
    // blank and is skipped without an error. The bundle stays because t2 still has an entry in it.
    ASSERT_TRUE(store->remove_vault_resume_records_and_upload_key_bundle_entries(
        { stale, upload_record(QStringLiteral(" t1 ")), upload_record(QStringLiteral(" ")) },
        &removed, &refs, &error))
        << error.toStdString();
    ASSERT_EQ(removed.size(), 1U);
    EXPECT_EQ(refs, QStringList { QStringLiteral("vf_vault_upload_token:shared") });
    EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from vault_upload_key_bundles")),
        QStringLiteral("1"));

    // The last entry takes the bundle with it and reports the bundle's key.
    ASSERT_TRUE(store->remove_vault_resume_records_and_upload_key_bundle_entries(
        { upload_record(QStringLiteral("t2")), upload_record(QStringLiteral("t3")) }, &removed,
        &refs, &error));
    // References come in the order of the records, and for t2 the bundle key comes before the
    // token. The shared token is reported again although the previous call already named it:
    // duplicates are dropped within one call, not across calls.
    EXPECT_EQ(refs,
        (QStringList { QStringLiteral("vf_vault_upload_bundle_key:b1"),
            QStringLiteral("vf_vault_upload_token:shared"),
            QStringLiteral("vf_vault_upload_key:t3") }));
    EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from vault_upload_key_bundles")),
        QStringLiteral("0"));
    EXPECT_TRUE(store->all_vault_resume_records().empty());
    EXPECT_FALSE(store->vault_upload_key_bundle_entry(QStringLiteral("b1"), QStringLiteral("t2")));
}

// Runs the same removal in both read-back modes. The reported references must be identical, since
// they decide which secrets are let go; only the other fields of the returned record may differ
// between the modes.
TEST_F(VaultBundleTest, RemovalLetsGoOfTheStoredReferencesWhicheverWayItReadsBack)
{
    using ReadBack = SqliteDesktopStateStore::ResumeReadBack;
    struct Case
    {
        ReadBack read_back;
        // The one field that reveals the mode: it holds either the stored path or the path from
        // the caller's copy.
        const char *removed_relative_path;
    };
    // Read whole, the removed record is the stored row; read for its references only, it is the
    // caller's copy carrying the stored references.
    const Case cases[] = {
        { ReadBack::whole_row, "stored/file.bin" },
        { ReadBack::references, "callers/file.bin" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.removed_relative_path);
        auto store = open_store();
        RawConnection raw(path());
        // Both cases use the same database file, so the bundle tables are emptied to give each
        // case the same starting rows.
        ASSERT_EQ(raw.exec(QStringLiteral("delete from vault_upload_key_bundle_entries")), QString());
        ASSERT_EQ(raw.exec(QStringLiteral("delete from vault_upload_key_bundles")), QString());
        seed_bundle(raw, QStringLiteral("b1"), { QStringLiteral("t1") });
        DesktopVaultResumeRecord stored = upload_record(QStringLiteral("t1"));
        stored.relative_path = QStringLiteral("stored/file.bin");
        stored.upload_file_key_ref = QStringLiteral("vf_vault_upload_bundle:b1:t1");
        stored.upload_prepare_token_ref = QStringLiteral("vf_vault_upload_token:stored");
        stored.sender_note_ref = QStringLiteral("vf_vault_public_sender_note:stored");
        stored.access_code_ref = QStringLiteral("vf_vault_public_access_code:stored");
        ASSERT_TRUE(store->save_vault_resume_record(stored));

        // This copy disagrees with the stored row in its path, token and sender note, has a plain
        // file key reference instead of the bundle one, and carries no access code at all. The
        // stored access code must still be reported, so the caller's record cannot be the source.
        DesktopVaultResumeRecord callers = upload_record(QStringLiteral("t1"));
        callers.relative_path = QStringLiteral("callers/file.bin");
        callers.upload_prepare_token_ref = QStringLiteral("vf_vault_upload_token:callers");
        callers.sender_note_ref = QStringLiteral("vf_vault_public_sender_note:callers");
        std::vector<DesktopVaultResumeRecord> removed;
        QStringList refs;
        QString error;
        // A row that is not stored is no error and lets nothing go.
        ASSERT_TRUE(store->remove_vault_resume_records_and_upload_key_bundle_entries(
            { upload_record(QStringLiteral("absent")) }, &removed, &refs, &error, c.read_back))
            << error.toStdString();
        // With no stored row to consult, the reference reported is the one in the caller's own
        // record, here the file key reference built from the id.
        EXPECT_EQ(refs, QStringList { QStringLiteral("vf_vault_upload_key:absent") });

        ASSERT_TRUE(store->remove_vault_resume_records_and_upload_key_bundle_entries(
            { callers }, &removed, &refs, &error, c.read_back))
            << error.toStdString();
        EXPECT_EQ(refs,
            (QStringList { QStringLiteral("vf_vault_upload_bundle_key:b1"),
                QStringLiteral("vf_vault_upload_token:stored"),
                QStringLiteral("vf_vault_public_sender_note:stored"),
                QStringLiteral("vf_vault_public_access_code:stored") }));
        // The earlier call for the absent row used the same output list; a size of 1 shows the
        // list holds the result of this call alone.
        ASSERT_EQ(removed.size(), 1U);
        EXPECT_EQ(removed.front().upload_prepare_token_ref, QStringLiteral("vf_vault_upload_token:stored"));
        EXPECT_EQ(removed.front().access_code_ref, QStringLiteral("vf_vault_public_access_code:stored"));
        EXPECT_EQ(removed.front().relative_path, QString::fromUtf8(c.removed_relative_path));
        EXPECT_TRUE(store->all_vault_resume_records().empty());
        EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from vault_upload_key_bundles")),
            QStringLiteral("0"));
    }
}

// Calls the entry removal directly on the store's connection, without the resume rows around it,
// to pin down what happens when the bundle, the entry or the transfer id is missing.
TEST_F(VaultBundleTest, EntryRemovalEdgeCases)
{
    auto store = open_store();
    RawConnection raw(path());
    seed_bundle(raw, QStringLiteral("empty"), {});
    seed_bundle(raw, QStringLiteral("two"), { QStringLiteral("a"), QStringLiteral("b") });
    // An entry whose bundle has no row. Its removal has no bundle key to report.
    ASSERT_EQ(raw.exec(QStringLiteral(
                  "insert into vault_upload_key_bundle_entries values('orphan', 'gone', 'w', 1)")),
        QString());
    // Looks up the connection the store already holds by its name; it is borrowed, so the store
    // has to stay open while the cases run.
    QSqlDatabase database = QSqlDatabase::database(store->connection_name());
    struct Case
    {
        const char *bundle;
        const char *transfer;
        const char *reported;
        const char *bundles_left;
    };
    // The cases build on each other, so their order matters. A missing transfer leaves "two" alone
    // because entries remain; the same request on "empty" finds none and drops the bundle,
    // reporting its key, so the later cases list only "two". The orphan entry goes without a key
    // to report, and a blank transfer id changes nothing.
    const Case cases[] = {
        { "two", "missing", "", "empty,two" },
        { "empty", "missing", "vf_vault_upload_bundle_key:empty", "two" },
        { "gone", "orphan", "", "two" },
        { "two", "", "", "two" },
    };
    for (const Case &c : cases) {
        // Has to come back empty when no key was released; a caller would otherwise take an old
        // value for a secret to let go.
        QString reported = QStringLiteral("stale");
        QString error;
        ASSERT_TRUE(state_store::remove_vault_upload_key_bundle_entry_in_transaction(database,
            QString::fromUtf8(c.bundle), QString::fromUtf8(c.transfer), &reported, &error));
        EXPECT_EQ(reported, QString::fromUtf8(c.reported)) << c.bundle << "/" << c.transfer;
        EXPECT_EQ(raw.rows(QStringLiteral("select bundle_id from vault_upload_key_bundles order "
                                          "by bundle_id"))
                      .join(QLatin1Char(',')),
            QString::fromUtf8(c.bundles_left));
    }
    // Three entries were seeded and only the orphan was removed, so a and b must remain.
    EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from vault_upload_key_bundle_entries")),
        QStringLiteral("2"));
}

TEST_F(VaultBundleTest, RemovalWaitsOutAnotherWriterAndFailsWholeWhenLocked)
{
    auto store = open_store();
    auto second = open_store();
    ASSERT_TRUE(store->save_vault_resume_record(upload_record(QStringLiteral("t1"))));
    // A row saved on one connection is removed through another.
    std::vector<DesktopVaultResumeRecord> removed;
    QStringList refs;
    QString error;
    ASSERT_TRUE(second->save_vault_resume_record(upload_record(QStringLiteral("t2"))));
    ASSERT_EQ(store->all_vault_resume_records().size(), 2U);

    // The short timeout applies to the one store opened between these two calls, which lets the
    // lock conflict below end after about 50 ms instead of the usual wait.
    state_store::set_busy_timeout_ms_for_testing(50);
    auto busy = open_store();
    state_store::set_busy_timeout_ms_for_testing(state_store::kBusyTimeoutMs);
    RawConnection raw(path());
    // Takes the write lock at once without changing anything, so the other connections can still
    // read but no other one can write until the rollback.
    ASSERT_EQ(raw.exec(QStringLiteral("begin immediate")), QString());
    // The failed call must clear this list: references left in it would look like secrets to let
    // go while their rows are still stored.
    refs = QStringList { QStringLiteral("stale") };
    EXPECT_FALSE(busy->remove_vault_resume_records_and_upload_key_bundle_entries(
        { upload_record(QStringLiteral("t1")), upload_record(QStringLiteral("t2")) }, &removed,
        &refs, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(removed.empty());
    EXPECT_TRUE(refs.isEmpty());
    ASSERT_EQ(raw.exec(QStringLiteral("rollback")), QString());

    // Neither row is missing after the failure, which shows that the removal did not get part of
    // the way before it gave up.
    EXPECT_EQ(store->all_vault_resume_records().size(), 2U);
    ASSERT_TRUE(second->remove_vault_resume_records_and_upload_key_bundle_entries(
        { upload_record(QStringLiteral("t1")), upload_record(QStringLiteral("t2")) }, &removed,
        &refs, &error));
    EXPECT_EQ(removed.size(), 2U);
    EXPECT_TRUE(store->all_vault_resume_records().empty());
    // The deleted rows handed their prefixed references to the clean-up queue.
    EXPECT_EQ(raw.rows(QStringLiteral("select secret_ref from secure_store_cleanup order by 1")),
        (QStringList { QStringLiteral("vf_vault_upload_key:t1"),
            QStringLiteral("vf_vault_upload_key:t2") }));
}

// A clean-up reads the row's references before it deletes; a write committed by another
// connection in between must not fail it as locked: it holds the write lock from its start,
// so the other writer waits (here: gives up after its short busy timeout) instead.
TEST_F(VaultBundleTest, RemovalHoldsTheWriteLockFromItsFirstRead)
{
    auto store = open_store();
    // The hook below makes this store write on the same thread while the removal holds the lock.
    // The removal cannot go on until the hook returns, so with the usual timeout the test would
    // stall for all of it.
    state_store::set_busy_timeout_ms_for_testing(50);
    auto other = open_store();
    state_store::set_busy_timeout_ms_for_testing(state_store::kBusyTimeoutMs);
    DesktopVaultResumeRecord record = upload_record(QStringLiteral("t1"));
    record.upload_prepare_token_ref = QStringLiteral("vf_vault_upload_token:t1");
    ASSERT_TRUE(store->save_vault_resume_record(record));
    // Left without a value until the hook runs, so that a hook that was never called can be told
    // from a save that was refused.
    std::optional<bool> other_saved;
    state_store::set_vault_resume_cleanup_hook_for_testing(
        [&] { other_saved = other->save_vault_resume_record(upload_record(QStringLiteral("t2"))); });
    std::vector<DesktopVaultResumeRecord> removed;
    QStringList refs;
    QString error;
    // The result is kept rather than asserted on the spot, so that a failure cannot leave the test
    // before the hook is cleared. The hook refers to local variables and must not outlive them.
    const bool ok = store->remove_vault_resume_records_and_upload_key_bundle_entries(
        { upload_record(QStringLiteral("t1")) }, &removed, &refs, &error);
    state_store::set_vault_resume_cleanup_hook_for_testing({});
    ASSERT_TRUE(ok) << error.toStdString();
    EXPECT_EQ(refs,
        (QStringList { QStringLiteral("vf_vault_upload_key:t1"),
            QStringLiteral("vf_vault_upload_token:t1") }));
    ASSERT_TRUE(other_saved.has_value());
    EXPECT_FALSE(*other_saved) << "the other writer got in between the read and the delete";
    // The other writer's row goes in once the clean-up has committed.
    EXPECT_TRUE(other->save_vault_resume_record(upload_record(QStringLiteral("t2"))));
    ASSERT_EQ(store->all_vault_resume_records().size(), 1U);
    EXPECT_EQ(store->all_vault_resume_records().front().transfer_id, QStringLiteral("t2"));
}
} // namespace
} // namespace vorlen::desktop

namespace vorlen::desktop {
namespace {

// Builds a queue row whose queue id equals its transfer id, so it pairs by name with the resume
// record made from the same id. The fixed time lets a test make a row differ from its stored form
// by changing one number.
DesktopTransferQueueRecord queue_row(const QString &id)
{
    DesktopTransferQueueRecord record;
    record.queue_id = id;
    record.product = DesktopTransferQueueProduct::vault;
    record.direction = DesktopTransferQueueDirection::upload;
    record.transfer_id = id;
    record.created_at = 10;
    record.updated_at = 10;
    return record;
}

// Pads the wrapped key so a test can see it trimmed on save. The bundle id may be a null string,
// in which case the entry takes the bundle named in the save call.
DesktopVaultUploadKeyBundleEntry entry(const QString &bundle, const QString &transfer)
{
    DesktopVaultUploadKeyBundleEntry e;
    e.bundle_id = bundle;
    e.transfer_id = transfer;
    e.wrapped_file_key_b64 = QStringLiteral(" wrapped ");
    return e;
}

// Each rejected save mixes valid records with one bad argument. The whole database is dumped
// before and after, so a single valid row slipping in would show up.
TEST_F(StateStoreTest, CombinedSavesAreAllOrNothing)
{
    auto store = open_store();
    RawConnection raw(path());
    const QString empty_before = testing::data_dump(raw);
    QString error;
    // Nothing to save counts as success and not as an error.
    EXPECT_TRUE(store->save_vault_resume_and_transfer_queue_records({}, {}, &error));
    // The bad row comes after a valid queue row and a valid resume row, which must not be kept
    // when it is refused.
    DesktopTransferQueueRecord bad = queue_row(QStringLiteral(" "));
    EXPECT_FALSE(store->save_vault_resume_and_transfer_queue_records(
        { upload_record(QStringLiteral("t1")) }, { queue_row(QStringLiteral("t1")), bad },
        &error));
    EXPECT_EQ(error, QStringLiteral("Queue ID is required"));
    // Once there are entries, the bundle needs a usable key reference, and one that is blank after
    // trimming counts as missing.
    EXPECT_FALSE(store->save_vault_resume_transfer_queue_and_upload_key_bundle_records(
        { upload_record(QStringLiteral("t1")) }, {}, QStringLiteral("b1"), QStringLiteral(" "),
        { entry(QString(), QStringLiteral("t1")) }, &error));
    EXPECT_EQ(error, QStringLiteral("Vault upload key bundle metadata is required"));
    // The first entry names no bundle and would be accepted; the second names b2 in a save meant
    // for b1, and that conflict rejects the whole call.
    EXPECT_FALSE(store->save_vault_resume_transfer_queue_and_upload_key_bundle_records(
        { upload_record(QStringLiteral("t1")) }, {}, QStringLiteral("b1"),
        QStringLiteral("vf_vault_upload_bundle_key:b1"),
        { entry(QString(), QStringLiteral("t1")), entry(QStringLiteral("b2"), QStringLiteral("t2")) },
        &error));
    EXPECT_EQ(error, QStringLiteral("Vault upload key bundle entry is invalid"));
    EXPECT_EQ(testing::data_dump(raw), empty_before);

    // Without entries the bundle arguments are ignored, even blank ones.
    ASSERT_TRUE(store->save_vault_resume_transfer_queue_and_upload_key_bundle_records(
        { upload_record(QStringLiteral("t0")) }, { queue_row(QStringLiteral("t0")) }, QString(),
        QString(), {}, &error))
        << error.toStdString();

    // The bundle id and the first entry's transfer id are padded, and that entry has no bundle id
    // of its own. The lookup by plain "b1" and "t1" below succeeds only if all of this was
    // normalised before the insert.
    ASSERT_TRUE(store->save_vault_resume_transfer_queue_and_upload_key_bundle_records(
        { upload_record(QStringLiteral("t1")), upload_record(QStringLiteral("t2")) },
        { queue_row(QStringLiteral("t1")), queue_row(QStringLiteral("t2")) },
        QStringLiteral(" b1 "), QStringLiteral("vf_vault_upload_bundle_key:b1"),
        { entry(QString(), QStringLiteral(" t1 ")), entry(QStringLiteral("b1"), QStringLiteral("t2")) },
        &error))
        << error.toStdString();
    const auto stored = store->vault_upload_key_bundle_entry(QStringLiteral("b1"), QStringLiteral("t1"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->wrapped_file_key_b64, QStringLiteral("wrapped"));
    // Counts t0 from the save without a bundle plus t1 and t2 from this one.
    EXPECT_EQ(store->all_vault_resume_records().size(), 3U);
    EXPECT_EQ(store->transfer_queue_records().size(), 3U);

    // Saving the bundle again with a new key keeps created_at and queues the old key.
    ASSERT_EQ(raw.exec(QStringLiteral("update vault_upload_key_bundles set created_at = 7")),
        QString());
    ASSERT_TRUE(store->save_vault_resume_transfer_queue_and_upload_key_bundle_records({}, {},
        QStringLiteral("b1"), QStringLiteral("vf_vault_upload_bundle_key:b1-new"),
        { entry(QString(), QStringLiteral("t1")) }, &error));
    // The 7 was written by hand just before, so it can only be there if the second save updated
    // the row in place; a replaced row would carry a fresh time.
    EXPECT_EQ(raw.scalar(QStringLiteral("select created_at || '|' || secret_ref from "
                                        "vault_upload_key_bundles")),
        QStringLiteral("7|vf_vault_upload_bundle_key:b1-new"));
    EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from secure_store_cleanup where "
                                        "secret_ref = 'vf_vault_upload_bundle_key:b1'")),
        QStringLiteral("1"));
}

// The queue rows guard the removal: it goes ahead only if the stored rows still equal the ones the
// caller last saw. Otherwise the call changes nothing, and a decision based on old state cannot
// delete a resume row that is still wanted.
TEST_F(StateStoreTest, CompareAndSaveRemovesVaultRowsOnlyWhenTheQueueIsUnchanged)
{
    auto store = open_store();
    auto other = open_store();
    QString error;
    ASSERT_TRUE(store->save_vault_resume_and_transfer_queue_records(
        { upload_record(QStringLiteral("t1")) }, { queue_row(QStringLiteral("t1")) }, &error));
    // Read back instead of built by hand, so the comparison starts from exactly what is stored.
    // The dereference relies on the save just above having succeeded.
    const DesktopTransferQueueRecord expected = *store->transfer_queue_record(QStringLiteral("t1"));
    DesktopTransferQueueRecord replacement = expected;
    replacement.state = DesktopTransferQueueState::cancelled;
    replacement.updated_at = 20;

    // Another connection changes the queue row first: nothing is removed.
    DesktopTransferQueueRecord moved = expected;
    // Moving the time from 10 to 11 is the only difference, and it is enough for the stored row to
    // count as changed.
    moved.updated_at = 11;
    ASSERT_TRUE(other->save_transfer_queue_record(moved));
    std::vector<DesktopVaultResumeRecord> removed { upload_record(QStringLiteral("stale")) };
    QStringList refs { QStringLiteral("stale") };
    EXPECT_FALSE(store->compare_and_save_transfer_queue_records_and_remove_vault_resume_records(
        { expected }, { replacement }, { upload_record(QStringLiteral("t1")) }, &removed, &error,
        &refs));
    EXPECT_EQ(error, QStringLiteral("Transfer queue changed while applying batch control"));
    EXPECT_TRUE(removed.empty());
    EXPECT_TRUE(refs.isEmpty());
    EXPECT_TRUE(other->vault_resume_record(QStringLiteral("t1")));

    // The expected row is now the one the other connection wrote, so the comparison holds. t1 is
    // listed twice for removal but is removed and reported once.
    ASSERT_TRUE(store->compare_and_save_transfer_queue_records_and_remove_vault_resume_records(
        { moved }, { replacement },
        { upload_record(QStringLiteral("t1")), upload_record(QStringLiteral("t1")) }, &removed,
        &error, &refs))
        << error.toStdString();
    ASSERT_EQ(removed.size(), 1U);
    EXPECT_EQ(refs, QStringList { QStringLiteral("vf_vault_upload_key:t1") });
    EXPECT_FALSE(other->vault_resume_record(QStringLiteral("t1")));
    EXPECT_EQ(other->transfer_queue_record(QStringLiteral("t1"))->state,
        DesktopTransferQueueState::cancelled);
}

// A completed transfer's rows go in one commit: before it another connection sees none of them,
// a roll-back keeps none, and the resume removal inside the group does not end it early.
TEST_F(StateStoreTest, WriteGroupMakesItsWritesDurableTogetherOrNotAtAll)
{
    auto store = open_store();
    RawConnection raw(path());
    ASSERT_TRUE(store->save_vault_resume_record(upload_record(QStringLiteral("t1"))));
    ASSERT_TRUE(store->save_transfer_queue_record(queue_row(QStringLiteral("t1"))));
    // Sums up the committed state as seen from outside, resume row count first and then the queue
    // ids: "1/t1" means one resume row and a queue holding only t1.
    const auto stored = [&] {
        return raw.scalar(QStringLiteral("select count(*) from vault_resume_transfers")) + QLatin1Char('/')
            + raw.scalar(QStringLiteral("select group_concat(queue_id) from transfer_queue"));
    };
    // The roll-back has to come first, since it leaves the starting rows in place for the second
    // pass. The other way round, t1 would already be gone when the roll-back pass began.
    for (const bool commit : { false, true }) {
        SCOPED_TRACE(commit ? "committed" : "rolled back");
        QString error;
        ASSERT_TRUE(store->begin_write_group(&error)) << error.toStdString();
        // Groups do not nest. The refused second begin must also leave the first group open,
        // because the writes that follow still belong to it.
        EXPECT_FALSE(store->begin_write_group(&error));
        ASSERT_TRUE(store->save_transfer_queue_record(queue_row(QStringLiteral("t2")), &error));
        std::vector<DesktopVaultResumeRecord> removed;
        QStringList refs;
        ASSERT_TRUE(store->remove_vault_resume_records_and_upload_key_bundle_entries(
            { upload_record(QStringLiteral("t1")) }, &removed, &refs, &error))
            << error.toStdString();
        EXPECT_EQ(removed.size(), 1U);
        ASSERT_TRUE(store->remove_transfer_queue_record(QStringLiteral("t1"), &error));
        // The resume removal is a transaction of its own when called alone; here it has to join
        // the open group, or its delete would already be visible to the raw connection in the next
        // check.
        ASSERT_TRUE(store->in_write_group());
        EXPECT_EQ(stored(), QStringLiteral("1/t1"));
        if (commit) {
            ASSERT_TRUE(store->commit_write_group(&error)) << error.toStdString();
            EXPECT_EQ(stored(), QStringLiteral("0/t2"));
        } else {
            store->roll_back_write_group();
            EXPECT_EQ(stored(), QStringLiteral("1/t1"));
        }
        EXPECT_FALSE(store->in_write_group());
    }
}

// Each file's rows cost a prepare per statement, triggers included, more than the statement's
// own run: the per-file statements stay prepared on the store's connection from call to call.
TEST_F(StateStoreTest, PerFileStatementsStayPreparedFromCallToCall)
{
    auto store = open_store();
    // Pairs the beginning of a statement's text, used to find its run count, with a store call
    // that runs it for the i-th id.
    struct Case
    {
        const char *sql_start;
        std::function<bool(int i)> call;
    };
    const auto id = [](int i) { return QStringLiteral("t%1").arg(i); };
    // The order is needed: the reads and deletes work on rows that the earlier inserts left. Each
    // statement must also run for the first time in its own case; one earlier run would give
    // counts such as 2, 3, 4 where 2, 4, 6 is expected.
    const std::vector<Case> cases {
        {"insert into vault_resume_transfers(", [&](int i) { return store->save_vault_resume_record(upload_record(id(i))); }},
        {"select transfer_id, direction", [&](int i) { return store->vault_resume_record(id(i)).has_value(); }},
        {"delete from vault_resume_transfers where", [&](int i) {
             std::vector<DesktopVaultResumeRecord> removed;
             QStringList refs;
             return store->remove_vault_resume_records_and_upload_key_bundle_entries({upload_record(id(i))}, &removed,
                        &refs, nullptr)
                 && removed.size() == 1;
         }},
        {"insert into transfer_queue(", [&](int i) {
             return store->save_transfer_queue_record(queue_row(id(i)));
         }},
        {"insert into vault_upload_key_bundle_entries(", [&](int i) {
             return store->save_vault_resume_transfer_queue_and_upload_key_bundle_records({}, {},
                 QStringLiteral("b1"), QStringLiteral("vf_vault_upload_bundle_key:b1"),
                 {entry(QStringLiteral("b1"), id(i))});
         }},
        {"delete from transfer_queue where", [&](int i) { return store->remove_transfer_queue_record(id(i)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql_start);
        std::vector<int> runs;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(c.call(i));
            runs.push_back(testing::statement_runs(*store, c.sql_start));
        }
        // Without this check a statement that was never found would pass, because 0, 0, 0 also
        // fits the pattern below.
        ASSERT_GT(runs[0], 0);
        // The count must grow by the same step on every call, for example 1, 2, 3. A count that
        // started over with a newly prepared statement would stay at 1.
        EXPECT_EQ(runs, (std::vector<int> {runs[0], 2 * runs[0], 3 * runs[0]}));
    }
    EXPECT_FALSE(store->vault_resume_record(id(0)).has_value());
}

// Each file's rows are saved through SQLite's own API: what they read back and how SQLite holds
// each column (NULL, empty text, a number) stay as the QtSql binding wrote them, on the insert
// and on the update of the row already there.
TEST_F(StateStoreTest, ASavedResumeRowReadsBackEveryFieldAndKeepsNullApartFromEmpty)
{
    auto store = open_store();
    RawConnection raw(path());
    DesktopVaultResumeRecord all;
    all.transfer_id = QStringLiteral(" t1 ");
    all.direction = vault::VaultTransferDirection::download;
    all.workspace_id = QStringLiteral(" ws ");
    all.vault_id = QStringLiteral("vault");
    all.parent_object_id = QStringLiteral("parent");
    all.search_scope_object_id = QStringLiteral("search");
    all.scope_object_id = QStringLiteral("scope");
    all.object_id = QStringLiteral("obj");
    all.object_version = 3;
    all.metadata_generation = 4;
    all.local_path = QStringLiteral(" /tmp/all.bin ");
    all.destination_root = QStringLiteral("/tmp/dest");
    all.output_commit_policy = 1;
    all.display_name = QStringLiteral("all.bin");
    all.batch_id = QStringLiteral("batch");
    all.relative_path = QStringLiteral("dir/all.bin");
    all.local_relative_path = QStringLiteral("local/all.bin");
    // Larger than 32 bits can hold, so a column bound or read as a narrower number would come back
    // changed. The total further down is one higher, which shows up any swap of the two columns.
    all.file_size = 5000000001;
    all.file_last_modified_ms = 1700000000123;
    all.source_identity_json = QStringLiteral(R"({"size":5000000001})");
    all.expected_file_format.format_id = QString::fromLatin1(vault::kVaultV1FormatId);
    all.expected_file_format.format_version = 1;
    all.expected_file_format.chunk_nonce_scheme
        = QString::fromLatin1(vault::kVaultV1ChunkNonceScheme);
    all.expected_file_format.manifest_auth_algorithm
        = QString::fromLatin1(vault::kVaultV1ManifestAuthAlgorithm);
    all.expected_file_format.manifest_auth_tag_b64 = QStringLiteral("dGFn");
    all.has_authenticated_format_expectation = true;
    all.require_output_path_absent = true;
    // The progress numbers agree with each other: 150 chunks of 33554432 bytes are just enough for
    // 5000000001 bytes, as 149 would fall short, and 7 finished chunks make 234881024 bytes.
    all.chunk_size = 33554432;
    all.chunk_count = 150;
    all.chunks_done = 7;
    all.bytes_done = 234881024;
    all.bytes_total = 5000000002;
    all.prepared = true;
    all.resume_eligible = false;
    all.auto_resume = true;
    all.upload_file_key_ref = QStringLiteral("vf_vault_upload_key:t1");
    all.public_vault_intake_upload = true;
    all.public_vault_intake_url = QUrl(QStringLiteral("https://intake.example/x"));
    all.public_vault_intake_api_base_url = QUrl(QStringLiteral("https://api.example/v1"));
    all.vault_intake_public_key_b64 = QStringLiteral("cHVi");
    all.upload_prepare_token_ref = QStringLiteral("vf_vault_upload_token:t1");
    all.sender_note_ref = QStringLiteral("vf_note:t1");
    all.access_code_ref = QStringLiteral("vf_code:t1");
    all.require_human_verification = true;
    all.upload_format_version = 2;
    all.finalize_upload_request_json = QStringLiteral(R"({"object_id":"obj"})");
    all.authorization_generation = QStringLiteral("gen-9");
    all.last_error = QStringLiteral("Try again.");
    all.updated_at = 77;
    // What should be read back differs from what was saved only in the trimmed ids; the blanks
    // around the local path stay.
    DesktopVaultResumeRecord stored_all = all;
    stored_all.transfer_id = QStringLiteral("t1");
    stored_all.workspace_id = QStringLiteral("ws");

    // Only the id: every text unset (a null text), every number its default.
    DesktopVaultResumeRecord unset;
    unset.transfer_id = QStringLiteral("t1");
    unset.updated_at = 78;

    // Every text set but empty; an empty URL is stored as NULL all the same.
    DesktopVaultResumeRecord empty = unset;
    for (QString *text : { &empty.workspace_id, &empty.vault_id, &empty.parent_object_id,
             &empty.search_scope_object_id, &empty.scope_object_id, &empty.object_id,
             &empty.local_path, &empty.destination_root, &empty.display_name, &empty.batch_id,
             &empty.relative_path, &empty.local_relative_path, &empty.source_identity_json,
             &empty.upload_file_key_ref, &empty.vault_intake_public_key_b64,
             &empty.upload_prepare_token_ref, &empty.sender_note_ref, &empty.access_code_ref,
             &empty.finalize_upload_request_json, &empty.authorization_generation,
             &empty.last_error })
        *text = QStringLiteral("");
    empty.updated_at = 79;

    // These names are compared as whole lists, so they must stand in the order in which
    // columns_stored_as returns them. A new column has to be added at its matching place here, or
    // in the list of nulls.
    const QStringList numbers = QString::fromLatin1(
        "object_version metadata_generation output_commit_policy file_size file_last_modified_ms "
        "has_authenticated_format_expectation require_output_path_absent chunk_size chunk_count "
        "chunks_done bytes_done bytes_total prepared resume_eligible auto_resume "
        "public_vault_intake_upload require_human_verification upload_format_version updated_at")
                                    .split(QLatin1Char(' '));
    const QStringList unset_nulls = QString::fromLatin1(
        "workspace_id vault_id parent_object_id search_scope_object_id scope_object_id object_id "
        "local_path destination_root display_name batch_id relative_path local_relative_path "
        "source_identity_json upload_file_key_ref public_vault_intake_url "
        "public_vault_intake_api_base_url vault_intake_public_key_b64 upload_prepare_token_ref "
        "sender_note_ref access_code_ref finalize_upload_request_json last_error "
        "authorization_generation")
                                        .split(QLatin1Char(' '));
    const QStringList url_nulls { QStringLiteral("public_vault_intake_url"),
        QStringLiteral("public_vault_intake_api_base_url") };

    // Holds references, so the records and lists must outlive the cases. Where a case passes empty
    // braces for the nulls, the temporary list lives as long as the case only because this is
    // brace initialisation of an aggregate; filling a vector of cases would leave it dangling.
    struct Case
    {
        const char *name;
        const DesktopVaultResumeRecord &saved;
        const DesktopVaultResumeRecord &read;
        const QStringList &nulls;
    };
    // Each saves over the row the one before it left.
    const Case cases[] = {
        { "every column set", all, stored_all, {} },
        { "every text unset", unset, unset, unset_nulls },
        { "every text empty", empty, empty, url_nulls },
        { "every column set again", all, stored_all, {} },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        ASSERT_TRUE(store->save_vault_resume_record(c.saved, &error)) << error.toStdString();
        const auto read = store->vault_resume_record(QStringLiteral("t1"), &error);
        ASSERT_TRUE(read) << error.toStdString();
        testing::expect_same_vault_resume_record(*read, c.read);
        const QString table = QStringLiteral("vault_resume_transfers");
        const QString row = QStringLiteral("transfer_id = 't1'");
        EXPECT_EQ(testing::columns_stored_as(raw, table, row, "null"), c.nulls);
        // Holds for all four records alike: flags and zeros are stored as integers too, never as
        // NULL or text.
        EXPECT_EQ(testing::columns_stored_as(raw, table, row, "integer"), numbers);
        EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from vault_resume_transfers")),
            QStringLiteral("1"));
    }
}

// A kept statement lent out is not handed out again: a second use of the same text while the
// first still reads its rows gets a statement of its own, and neither disturbs the other.
TEST_F(StateStoreTest, AKeptStatementInUseIsNotSharedWithANestedUse)
{
    auto store = open_store();
    // The second argument keeps Qt from opening the connection; only a handle to the one the store
    // already opened is wanted.
    const QSqlDatabase database = QSqlDatabase::database(store->connection_name(), false);
    // Gives two rows from one bound value, so the outer statement is still partway through its
    // rows when the inner one starts with the same text.
    const QString sql = QStringLiteral("select :value union all select :value || '-again'");
    KeptStatement outer(database, sql);
    ASSERT_TRUE(outer.ready(nullptr));
    outer->bindValue(QStringLiteral(":value"), QStringLiteral("outer"));
    ASSERT_TRUE(outer->exec());
    ASSERT_TRUE(outer->next());
    {
        KeptStatement inner(database, sql);
        ASSERT_TRUE(inner.ready(nullptr));
        inner->bindValue(QStringLiteral(":value"), QStringLiteral("inner"));
        ASSERT_TRUE(inner->exec());
        ASSERT_TRUE(inner->next());
        EXPECT_EQ(inner->value(0).toString(), QStringLiteral("inner"));
    }
    // A shared statement would by now have been rebound and reset by the inner use, and this would
    // no longer read "outer".
    EXPECT_EQ(outer->value(0).toString(), QStringLiteral("outer"));
    ASSERT_TRUE(outer->next());
    EXPECT_EQ(outer->value(0).toString(), QStringLiteral("outer-again"));
    // A text that cannot be prepared says why and keeps nothing.
    KeptStatement broken(database, QStringLiteral("select from nowhere"));
    // The failure shows when ready is called, not in the constructor, so callers have to check
    // ready before they use the statement.
    QString error;
    EXPECT_FALSE(broken.ready(&error));
    EXPECT_FALSE(error.isEmpty());
}

// The same holds for a statement of SQLite's own API, which also reads NULL as a null text (as
// QtSql does, so callers telling "none" from "empty" see no change), reports a failed step apart
// from the end of the rows, and is never prepared off its connection's thread.
TEST_F(StateStoreTest, AKeptSqliteStatementReadsAsQtSqlDidAndIsNeverSharedOrUsedOffItsThread)
{
    auto store = open_store();
    const QSqlDatabase database = QSqlDatabase::database(store->connection_name(), false);
    // One query shows both cases: the second column is the bound NULL in the first row and an
    // empty text in the second.
    static constexpr char kSql[] = "select ?1, ?2 union all select ?1 || '-again', ''";
    KeptSqliteStatement outer(database, kSql);
    ASSERT_TRUE(outer.ready(nullptr));
    // Parameters are numbered from 1 but columns from 0, so the value bound at 2 is the one read
    // from column 1.
    outer.bind(1, QStringLiteral("outer"));
    outer.bind(2, QString());
    QString error = QStringLiteral("stale");
    ASSERT_TRUE(outer.next_row(&error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_TRUE(outer.is_null(1));
    EXPECT_TRUE(outer.text(1).isNull());
    {
        // Bound and stepped without a call to ready first, which is allowed; ready only serves
        // callers that want to learn of a failure early.
        KeptSqliteStatement inner(database, kSql);
        inner.bind(1, QStringLiteral("inner"));
        inner.bind(2, std::int64_t {42});
        ASSERT_TRUE(inner.next_row(nullptr));
        EXPECT_EQ(inner.text(0), QStringLiteral("inner"));
        EXPECT_EQ(inner.integer(1), 42);
        // The same column can be read as a number or as text, because SQLite converts the stored
        // integer when asked for text.
        EXPECT_EQ(inner.text(1), QStringLiteral("42"));
    }
    EXPECT_EQ(outer.text(0), QStringLiteral("outer"));
    ASSERT_TRUE(outer.next_row(nullptr));
    EXPECT_EQ(outer.text(0), QStringLiteral("outer-again"));
    EXPECT_FALSE(outer.text(1).isNull());
    EXPECT_TRUE(outer.text(1).isEmpty());
    // No further row is reported as false with failed() also false and the error empty. A caller
    // that looks only at the return value would take a broken read for a complete one.
    EXPECT_FALSE(outer.next_row(&error));
    EXPECT_FALSE(outer.failed());
    EXPECT_TRUE(error.isEmpty());

    // A write tells how many rows it changed, its triggers' rows not counted, so an update that
    // matched none is told from one that changed its row.
    ASSERT_TRUE(store->save_transfer_queue_record(queue_row(QStringLiteral("q1"))));
    ASSERT_TRUE(store->save_transfer_queue_record(queue_row(QStringLiteral("q2"))));
    static constexpr char kRetry[] = "update transfer_queue set state = 'cancelled', retry_count = "
                                     "?1 where queue_id like ?2";
    // "q%" matches both rows and gives 2. The second pass uses the same text again and must report
    // its own 0, not the 2 of the run before.
    for (const auto &[pattern, changed] : { std::pair { "q%", 2 }, std::pair { "none", 0 } }) {
        KeptSqliteStatement update(database, kRetry);
        update.bind(1, std::int64_t {3});
        update.bind(2, QString::fromLatin1(pattern));
        ASSERT_TRUE(update.run(&error)) << error.toStdString();
        EXPECT_EQ(update.changes(), changed) << pattern;
    }
    // The count alone could be right without the write being kept, so the row is read back through
    // the store.
    EXPECT_EQ(store->transfer_queue_record(QStringLiteral("q2"))->retry_count, 3);

    // A step the database refuses is a failure with its reason, not the end of the rows.
    KeptSqliteStatement refused(database, "insert into active_session(session_id) values(null)");
    EXPECT_FALSE(refused.run(&error));
    EXPECT_TRUE(refused.failed());
    EXPECT_FALSE(error.isEmpty());

    KeptSqliteStatement broken(database, "select from nowhere");
    EXPECT_FALSE(broken.ready(&error));
    // Stepping a statement that could not be prepared fails in the same way as a refused step, so
    // a caller that skips ready still sees failed() and a reason.
    EXPECT_FALSE(broken.next_row(&error));
    EXPECT_TRUE(broken.failed());
    EXPECT_FALSE(error.isEmpty());

    // Off the owning thread it is refused before SQLite sees the connection.
    bool off_thread_ready = true;
    QString off_thread_error;
    std::thread other([&] {
        KeptSqliteStatement off(database, kSql);
        off_thread_ready = off.ready(&off_thread_error);
    });
    other.join();
    EXPECT_FALSE(off_thread_ready);
    EXPECT_FALSE(off_thread_error.isEmpty());
}

// A completion group removes its rows with one statement per table, the ids bound as one value:
// no group size is too small or too large (past SQLite's 32766 bound variables), and inside a
// write group the removals are kept or dropped with the group, never in part.
TEST_F(StateStoreTest, GroupRemovalsTakeNoneOneOrManyRowsAndStandOrFallWithTheirGroup)
{
    using ReadBack = SqliteDesktopStateStore::ResumeReadBack;
    struct Case
    {
        int rows;
        bool commit;
    };
    // 33000 is above the limit of 32766, so a statement with one variable per id could not run at
    // that size. The last case rolls back instead of committing.
    const Case cases[] = {{0, true}, {1, true}, {33000, true}, {3, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rows << (c.commit ? " committed" : " rolled back"));
        // Each case gets a database of its own. The directory is declared before the store, so the
        // store is destroyed first and the files are not deleted under an open connection.
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString db_path = dir.filePath(QStringLiteral("state.sqlite"));
        SqliteDesktopStateStore store(db_path);
        ASSERT_TRUE(store.open());
        std::vector<DesktopVaultResumeRecord> records;
        SqliteDesktopStateStore::TransferQueueRows queue;
        std::vector<DesktopVaultUploadKeyBundleEntry> entries;
        QStringList ids;
        // "keep" shares the bundle and stays: the bundle must outlive the group.
        for (int i = 0; i <= c.rows; ++i) {
            const QString id = i == c.rows ? QStringLiteral("keep") : QStringLiteral("t%1").arg(i);
            DesktopVaultResumeRecord record = upload_record(id);
            record.upload_file_key_ref = QStringLiteral("vf_vault_upload_bundle:b1:") + id;
            records.push_back(record);
            queue.push_back(queue_row(id));
            entries.push_back(entry(QStringLiteral("b1"), id));
            if (i < c.rows)
                ids << id;
        }
        QString error;
        ASSERT_TRUE(store.save_vault_resume_transfer_queue_and_upload_key_bundle_records(records, queue,
            QStringLiteral("b1"), QStringLiteral("vf_vault_upload_bundle_key:b1"), entries, &error))
            << error.toStdString();
        // Drops "keep", which was added last, so the records now hold exactly the rows to remove;
        // with 0 rows the list is empty and the removal must still succeed.
        records.pop_back();

        ASSERT_TRUE(store.begin_write_group(&error)) << error.toStdString();
        std::vector<DesktopVaultResumeRecord> removed;
        QStringList refs;
        ASSERT_TRUE(store.remove_vault_resume_records_and_upload_key_bundle_entries(records, &removed, &refs,
            &error, ReadBack::references))
            << error.toStdString();
        ASSERT_TRUE(store.remove_transfer_queue_records(ids, &error)) << error.toStdString();
        EXPECT_EQ(removed.size(), static_cast<std::size_t>(c.rows));
        // Nothing may be let go yet: the removed rows pointed only at bundle entries, and the
        // bundle's key is still needed by "keep". The message is cut to 200 characters, as a
        // failure could otherwise print tens of thousands of ids.
        EXPECT_TRUE(refs.isEmpty()) << refs.join(QLatin1Char(',')).left(200).toStdString();
        if (c.commit)
            ASSERT_TRUE(store.commit_write_group(&error)) << error.toStdString();
        else
            store.roll_back_write_group();

        RawConnection raw(db_path);
        // After a commit only "keep" is left. After the roll-back all rows are back, which for 3
        // rows makes 4 with "keep", and the same number must be found in all three tables.
        const QString left = QString::number(c.commit ? 1 : c.rows + 1);
        EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from vault_resume_transfers")), left);
        EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from transfer_queue")), left);
        EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from vault_upload_key_bundle_entries")), left);
        EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from vault_upload_key_bundles")), QStringLiteral("1"));
        EXPECT_EQ(raw.scalar(QStringLiteral("select transfer_id from vault_resume_transfers where transfer_id = "
                                            "'keep'")),
            QStringLiteral("keep"));

        // The last row of the bundle takes the bundle with it, and its key is reported once.
        std::vector<DesktopVaultResumeRecord> last = {upload_record(QStringLiteral("keep"))};
        last.front().upload_file_key_ref = QStringLiteral("vf_vault_upload_bundle:b1:keep");
        // After the roll-back the three rows are stored again, so they have to go together with
        // "keep" to empty the bundle. Four removals from one bundle must still report its key
        // once.
        if (!c.commit)
            last.insert(last.end(), records.begin(), records.end());
        // No write group is open here, so the removal commits by itself and the raw connection
        // sees the empty tables straight away.
        ASSERT_TRUE(store.remove_vault_resume_records_and_upload_key_bundle_entries(last, &removed, &refs, &error,
            ReadBack::references))
            << error.toStdString();
        EXPECT_EQ(refs, QStringList{QStringLiteral("vf_vault_upload_bundle_key:b1")});
        EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from vault_upload_key_bundles")), QStringLiteral("0"));
        EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from vault_resume_transfers")), QStringLiteral("0"));
    }
}

// Removes queue rows by a list of ids that holds everything a caller might pass by mistake. Ids
// that match nothing are passed over, since the aim is only that the named rows are gone
// afterwards.
TEST_F(StateStoreTest, QueueRowGroupRemovalSkipsBlankAndUnknownIdsAndLeavesOthers)
{
    auto store = open_store();
    // The last id contains both kinds of quotes. The ids travel to the statement as one bound
    // value, so a quote must not end an id early or spoil the ids next to it.
    for (const QString &id : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"),
             QStringLiteral("it's \"quoted\"")})
        ASSERT_TRUE(store->save_transfer_queue_record(queue_row(id)));
    QString error;
    EXPECT_TRUE(store->remove_transfer_queue_records({}, &error));
    // A list with only blank ids is treated like an empty one: it succeeds and removes nothing.
    EXPECT_TRUE(store->remove_transfer_queue_records({QStringLiteral(" "), QString()}, &error));
    // " a " and "a" name the same row after trimming, and "missing" names none, so four ids remove
    // two rows.
    ASSERT_TRUE(store->remove_transfer_queue_records(
        {QStringLiteral(" a "), QStringLiteral("missing"), QStringLiteral("it's \"quoted\""), QStringLiteral("a")},
        &error))
        << error.toStdString();
    QStringList left;
    for (const DesktopTransferQueueRecord &record : store->transfer_queue_records())
        left << record.queue_id;
    // Sorted because the order in which the store returns queue rows is not what this test is
    // about.
    left.sort();
    EXPECT_EQ(left, (QStringList{QStringLiteral("b"), QStringLiteral("c")}));
}

} // namespace
} // namespace vorlen::desktop
