/*
 * Drives SqliteDesktopStateStore against real SQLite files in a temporary folder, from path
 * selection through opening, migration and locking to writes from several threads. Most tests open
 * a store, look at or damage the same file through a separate RawConnection, and then check what
 * the next open or write does. Files in an older layout are built by the helpers at the top and
 * compared, after migration, with a file created by the current build. Timeouts, lock ages and
 * hooks are set through free functions in state_store rather than on one store, so a test that
 * changes them puts them back before it ends. Tests about waiting use promises and hooks to fix
 * the order of events between threads.
 */
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/state/sqlite_desktop_state_store_p.h"
#include "lib/desktop_client/state/state_store_test_support.h"
#include "support/qt_gtest_printers.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace sqlite_desktop_state_store_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::testing;

// VF_WRITE_GOLDEN=1 rewrites the golden file from the current build, for review in the diff.
QString read_golden(const QString &name, const QString &current)
{
    // The current text is used just for writing; the comparison is made with what is read back
    // from disk. A file that cannot be opened yields a placeholder naming it, so the caller's
    // EXPECT_EQ fails with the file's name in the message.
    QFile file(QStringLiteral(VF_TEST_SOURCE_DIR "/lib/desktop_client/state/golden/") + name);
    if (qEnvironmentVariableIsSet("VF_WRITE_GOLDEN") && file.open(QIODevice::WriteOnly))
        file.write(current.toUtf8());
    // The same QFile is opened again below, and Qt refuses to open one that is already open.
    // Closing also flushes the text just written, so the read sees all of it.
    file.close();
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("<missing golden file ") + name + QLatin1Char('>');
    return QString::fromUtf8(file.readAll());
}

// A missing or unreadable file gives an empty array, the same as an empty file. Checks that a -wal
// file lacks some bytes therefore also pass when there is no such file, while comparisons with
// known content still fail.
QByteArray file_bytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Restores the normal busy timeout when a test that shortened it ends.
struct ShortBusyTimeout
{
    // The timeout is set for the process, not for one store, so the object has to live around the
    // opens and writes that should give up early.
    explicit ShortBusyTimeout(int milliseconds)
    {
        state_store::set_busy_timeout_ms_for_testing(milliseconds);
    }
    // Goes back to the normal constant, not to the value found at construction. With two nested
    // instances, the end of the inner one would already bring the long timeout back for the rest
    // of the outer scope.
    ~ShortBusyTimeout()
    {
        state_store::set_busy_timeout_ms_for_testing(state_store::kBusyTimeoutMs);
    }
};

// Someone else holds the migration lock: the open waits a short busy timeout, then reports it
// without creating the file.
void expect_busy_open(const QString &path)
{
    // The caller must pass a path whose folder exists and where no database file exists yet, since
    // the last check takes a file there as proof that the open created one.
    const ShortBusyTimeout short_timeout(150);
    SqliteDesktopStateStore store(path);
    QString error;
    EXPECT_FALSE(store.open(&error));
    EXPECT_EQ(error, QStringLiteral("Desktop state database is busy"));
    EXPECT_FALSE(QFile::exists(path));
}

// Changes made by this connection since it opened; the migration of a current file makes none.
qint64 total_changes(const SqliteDesktopStateStore &store)
{
    // The false keeps Qt from opening the connection as a side effect of looking it up. The count
    // belongs to this one connection, so it must be asked through the store's own connection and
    // on the thread that owns it; a RawConnection would report its own changes. A failed query
    // gives -1, which cannot pass for "no changes".
    QSqlQuery query(QSqlDatabase::database(store.connection_name(), false));
    if (!query.exec(QStringLiteral("select total_changes()")) || !query.next())
        return -1;
    return query.value(0).toLongLong();
}

// Files written by older builds: keyed relay resume rows by transfer id, the Vault Intake
// columns under their former names, and tables from before later columns were added.
QStringList legacy_layout()
{
    // Tables whose layout has not changed are taken from the current schema, the others are
    // spelled out in their old form. If a column is later added to one of the tables in this list,
    // its old form has to be written out below, or the legacy file would already contain the new
    // column and the upgrade would go untested.
    QStringList statements;
    for (const char *table :
        { "settings", "vertical_endpoints", "account_home_cache", "workspace_contexts",
            "active_workspace", "vault_download_resume_checkpoints", "vault_upload_key_bundles",
            "vault_upload_key_bundle_entries", "vault_sync_conditions", "secure_store_cleanup" }) {
        statements << state_schema::create_table_sql(QLatin1String(table));
    }
    // Lacks auth_stale, remembered and session_expires_at. The migration has to add them with the
    // defaults 0, 1 and 0 that the legacy test reads back.
    statements << QStringLiteral(
        "create table active_session (session_id text primary key, home_vertical text, "
        "current_vertical text, app_base_url text, api_base_url text, secure_store_key text, "
        "global_account_guid text, updated_at integer not null)");
    // Lacks activity_cleared, which the migration adds with 0 for the rows already there.
    statements << QStringLiteral(
        "create table transfer_queue (queue_id text primary key, product text not null, "
        "direction text not null, state text not null, workspace_id text, transfer_id text, "
        "resume_id text, display_name text, batch_id text, secret_ref text, payload_json text, "
        "user_paused integer not null default 0, retry_count integer not null default 0, "
        "next_attempt_at integer not null default 0, safe_error_message text, created_at "
        "integer not null, updated_at integer not null, completed_at integer not null default "
        "0)");
    // The primary key here is transfer_id and there is no resume_key. SQLite cannot change a
    // primary key with alter table, so this table has to be rebuilt and its rows copied, unlike
    // those that just gain columns.
    statements << QStringLiteral(
        "create table relay_resume_transfers (transfer_id text primary key, direction text, "
        "workspace_id text, transfer_url text, share_url text, relay_session_token_ref text, "
        "relay_token_expires_at integer, relay_vertical text, chunk_size integer, "
        "staked_offset integer, encrypted_staked_chunk_index integer, resume_eligible integer "
        "not null default 0, last_error_category text, file_path text, file_display_name text, "
        "file_size integer, file_last_modified_ms integer, local_encryption_key_ref text, "
        "updated_at integer not null)");
    // Carries the names public_secure_inbox_upload, public_secure_inbox_url,
    // public_secure_inbox_api_base_url and secure_inbox_public_key_b64, which the migration
    // renames, and lacks object_version.
    statements << QStringLiteral(
        "create table vault_resume_transfers (transfer_id text primary key, direction text not "
        "null default 'upload', workspace_id text, vault_id text, parent_object_id text, "
        "search_scope_object_id text, scope_object_id text, object_id text, local_path text, "
        "display_name text, batch_id text, relative_path text, file_size integer, "
        "file_last_modified_ms integer, chunk_size integer, chunk_count integer, chunks_done "
        "integer, bytes_done integer, bytes_total integer, prepared integer not null default 0, "
        "resume_eligible integer not null default 1, auto_resume integer not null default 0, "
        "upload_file_key_ref text, public_secure_inbox_upload integer not null default 0, "
        "public_secure_inbox_url text, public_secure_inbox_api_base_url text, "
        "secure_inbox_public_key_b64 text, last_error text, updated_at integer not null)");
    // Lacks authentication_tags; a migrated segment row must come out with an empty value there
    // and its completed_bits untouched.
    statements << QStringLiteral(
        "create table vault_download_resume_segments (transfer_id text not null, segment_index "
        "integer not null, completed_bits blob not null, primary key(transfer_id, "
        "segment_index))");
    // Lacks paused, which the migrated row must show as 0.
    statements << QStringLiteral(
        "create table vault_sync_roots (sync_root_id text primary key, workspace_id text not "
        "null, vault_id text not null, scope_object_id text, local_path text not null, enabled "
        "integer not null default 1, read_only integer not null default 0, last_scan_at integer "
        "not null default 0, last_error text, updated_at integer not null)");
    statements << QStringLiteral(
        "create table vault_sync_items (sync_root_id text not null, relative_path text not "
        "null, object_id text, parent_object_id text, object_kind text, local_fingerprint text, "
        "local_size integer not null default 0, local_last_modified_ms integer not null default "
        "0, object_version integer not null default 1, metadata_generation integer not null "
        "default 1, deleted integer not null default 0, conflict integer not null default 0, "
        "updated_at integer not null, primary key(sync_root_id, relative_path), foreign "
        "key(sync_root_id) references vault_sync_roots(sync_root_id) on delete cascade)");
    statements << QStringLiteral(
        "create table vault_sync_mutation_intents (intent_id text primary key, sync_root_id "
        "text not null, mutation_kind text not null, mutation_state text not null, object_id "
        "text not null, source_relative_path text, source_local_relative_path text, "
        "destination_relative_path text, destination_local_relative_path text, "
        "destination_native_identity text, expected_parent_object_id text, "
        "expected_object_version integer not null default 1, expected_metadata_generation "
        "integer not null default 1, created_at integer not null, updated_at integer not null, "
        "foreign key(sync_root_id) references vault_sync_roots(sync_root_id) on delete "
        "cascade)");
    // A trigger under this name with a body that does nothing. The migrated file must no longer
    // contain it, which shows that leftover triggers are dropped and not just skipped.
    statements << QStringLiteral("create trigger secure_cleanup_transfer_queue_terminal after "
                                 "update of state on transfer_queue begin select 1; end");
    return statements;
}

// Each row stands for one migration case, and the expected results are spelled out in the legacy
// migration test, so a change here has to be matched there. The inserts without a column list
// depend on the column order in legacy_layout().
QStringList legacy_rows()
{
    // For example, the relay row ' abc ' with direction 'Send' and an empty workspace becomes
    // send:abc in workspace private, and a null direction becomes send. The id made of three
    // spaces disappears. In the queue, q1 holds a share key to remove, q2 has nothing to remove
    // but is oddly spaced, and q3 looks like it holds a key but belongs to another product.
    return {
        QStringLiteral("insert into settings values('ui.theme', 'dark', 100)"),
        QStringLiteral("insert into active_session values('active', 'EU1', 'EU1', "
                       "'https://app.example', 'https://api.example', 'mobile.session.EU1', "
                       "'guid-1', 100)"),
        QStringLiteral("insert into transfer_queue(queue_id, product, direction, state, "
                       "payload_json, created_at, updated_at) values('q1', 'relay', 'send', "
                       "'queued', '{\"share_url\":\"https://x.example/s/abc#k=SEEDEDKEY&n=1\","
                       "\"name\":\"a\"}', 100, 100)"),
        QStringLiteral("insert into transfer_queue(queue_id, product, direction, state, "
                       "payload_json, created_at, updated_at) values('q2', 'Relay', 'send', "
                       "'queued', '{ \"name\" : \"b\" }', 100, 100)"),
        QStringLiteral("insert into transfer_queue(queue_id, product, direction, state, "
                       "payload_json, created_at, updated_at) values('q3', 'vault', 'upload', "
                       "'queued', '{\"note\":\"#k=not-a-relay-row\"}', 100, 100)"),
        QStringLiteral("insert into relay_resume_transfers(transfer_id, direction, workspace_id, "
                       "share_url, relay_session_token_ref, updated_at) values(' abc ', 'Send', "
                       "'', 'https://x.example/s/abc#k=SEEDEDKEY2', 'vf_relay_session:abc', 100)"),
        QStringLiteral("insert into relay_resume_transfers(transfer_id, direction, workspace_id, "
                       "updated_at) values('   ', 'send', 'w', 100)"),
        QStringLiteral("insert into relay_resume_transfers(transfer_id, direction, workspace_id, "
                       "share_url, updated_at) values('def', 'receive', 'team-1', "
                       "'https://x.example/s/def?x=1&k=QUERYKEY', 100)"),
        QStringLiteral("insert into relay_resume_transfers(transfer_id, direction, workspace_id, "
                       "share_url, updated_at) values('ghi', null, 'w2', "
                       "'https://x.example/s/ghi', 100)"),
        QStringLiteral("insert into vault_resume_transfers(transfer_id, upload_file_key_ref, "
                       "public_secure_inbox_upload, public_secure_inbox_url, "
                       "public_secure_inbox_api_base_url, secure_inbox_public_key_b64, "
                       "updated_at) values('t1', 'vf_vault_upload_key:t1', 1, "
                       "'https://app.example/vault-secure-inbox/abc', "
                       "'https://api.example/api/v1/vault-secure-inbox/', 'pk', 100)"),
        QStringLiteral("insert into vault_download_resume_segments values('t1', 0, X'01')"),
        QStringLiteral("insert into vault_sync_roots(sync_root_id, workspace_id, vault_id, "
                       "local_path, updated_at) values('r1', 'w', 'v', '/tmp/r', 100)"),
    };
}

// An ASSERT in a helper leaves the helper but not the test that called it, so callers wrap the
// call in ASSERT_NO_FATAL_FAILURE. Otherwise they would go on with a half-filled file.
void seed_legacy_file(const QString &path)
{
    // SQLite creates a missing file but not a missing folder, and no store has been opened yet
    // that could have made it.
    QDir().mkpath(QFileInfo(path).absolutePath());
    RawConnection raw(path);
    ASSERT_EQ(raw.exec(legacy_layout()), QString());
    ASSERT_EQ(raw.exec(legacy_rows()), QString());
}

// An empty, blank or "default" profile uses the base folder itself; another name is trimmed and
// gets its own folder under profiles. With an empty base the result is a relative path without a
// leading slash.
TEST(DesktopStatePath, ProfileSelectsTheFolder)
{
    struct Case
    {
        const char *base;
        const char *profile;
        const char *expected;
    };
    const Case cases[] = {
        { "/data", "", "/data/vorlenfile-desktop.sqlite" },
        { "/data", "   ", "/data/vorlenfile-desktop.sqlite" },
        { "/data", "default", "/data/vorlenfile-desktop.sqlite" },
        { "/data", " work ", "/data/profiles/work/vorlenfile-desktop.sqlite" },
        { "", "work", "profiles/work/vorlenfile-desktop.sqlite" },
        { "", "", "vorlenfile-desktop.sqlite" },
    };
    for (const Case &c : cases) {
        // Starts with text so that the check below proves that success clears an old error, rather
        // than merely not setting a new one.
        QString error = QStringLiteral("stale");
        EXPECT_EQ(desktop_state_path_in(QLatin1String(c.base), QLatin1String(c.profile), &error),
            QLatin1String(c.expected))
            << c.profile;
        EXPECT_TRUE(error.isEmpty());
    }
}

// A refusal is an empty path together with an error text. Both kinds of slash are refused, and so
// is a space inside the name, whereas spaces around a name are trimmed as in the test above.
TEST(DesktopStatePath, ProfileThatLeavesTheDataFolderIsRefused)
{
    for (const char *profile : { "..", ".", "../other", "a/b", "a\\b", "work space" }) {
        QString error;
        EXPECT_TRUE(desktop_state_path_in(QStringLiteral("/data"), QLatin1String(profile), &error)
                        .isEmpty())
            << profile;
        EXPECT_FALSE(error.isEmpty()) << profile;
    }
}

TEST(DesktopStatePath, DefaultPathIsInTheApplicationDataLocation)
{
    // The expected base is asked from Qt and not written out, because it depends on the platform,
    // the user and the application name of the test program.
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    EXPECT_EQ(desktop_state_default_path(QStringLiteral("work")),
        base + QStringLiteral("/profiles/work/vorlenfile-desktop.sqlite"));
}

// A page cache's first page took a block for twenty, on every connection and on every temporary
// table a statement made: once skipped before the first connection, no allocation of a store's
// open and writes is as large as twenty pages.
TEST_F(StateStoreTest, PageCacheBlocksSkippedBeforeTheFirstConnectionLeaveOnlySmallAllocations)
{
    // The threadsafe style runs the test program afresh for the child instead of continuing a
    // fork. The child therefore starts with a SQLite that has not been initialised, even if
    // earlier tests in this process have used it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // All conditions are folded into the exit status: 0 needs the skip to be accepted, fifty
    // writes to succeed and the largest allocation to lie between 1 and 81919 bytes, since 20 *
    // 4096 is 81920. Starting largest at -1 makes a status call that fills in nothing count as a
    // failure. The child leaves through _Exit, so no destructors run after the measurement.
    EXPECT_EXIT(
        {
            const bool skipped = desktop_state_store_skip_page_cache_blocks();
            SqliteDesktopStateStore store(path());
            bool written = store.open();
            for (int i = 0; written && i < 50; ++i)
                written = store.set_setting(QStringLiteral("k%1").arg(i), QString(512, QLatin1Char('v')));
            sqlite3_int64 current = -1;
            sqlite3_int64 largest = -1;
            sqlite3_status64(SQLITE_STATUS_MALLOC_SIZE, &current, &largest, 0);
            // Twenty of the database's 4 KiB pages, without the header each cache line adds.
            std::_Exit(skipped && written && largest > 0 && largest < 20 * 4096 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    auto store = open_store();
    // SQLite is already running in this process because of the store opened just before. Its
    // global configuration can no longer be changed then, and the function has to report that by
    // returning false.
    EXPECT_FALSE(desktop_state_store_skip_page_cache_blocks());
}

// Every SQLite allocation of every connection took one process-wide lock to keep a count no
// one reads; the agent turns the count off before its first connection, in a process of its own.
TEST_F(StateStoreTest, MemoryAccountingSkippedBeforeTheFirstConnectionCountsNothing)
{
    // As above, the setting must be made before SQLite starts, so the check needs a freshly
    // started child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both counters begin at -1, so a status call that leaves them alone is not mistaken for a
    // count of zero. The 512-character value makes sure that SQLite had memory to allocate while
    // nothing was being counted.
    EXPECT_EXIT(
        {
            const bool skipped = desktop_state_store_skip_memory_accounting();
            SqliteDesktopStateStore store(path());
            const bool written = store.open() && store.set_setting(QStringLiteral("k"), QString(512, QLatin1Char('v')));
            sqlite3_int64 current = -1;
            sqlite3_int64 highest = -1;
            sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &current, &highest, 0);
            std::_Exit(skipped && written && current == 0 && highest == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Too late once SQLite runs: nothing changes, and the count goes on.
    auto store = open_store();
    EXPECT_FALSE(desktop_state_store_skip_memory_accounting());
    sqlite3_int64 current = 0;
    sqlite3_int64 highest = 0;
    ASSERT_EQ(sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &current, &highest, 0), SQLITE_OK);
    EXPECT_GT(current, 0);
}

// The golden text pins the schema in detail, and the counts repeat part of it on purpose:
// rewriting the golden file does not change them, so a table, index or trigger added by mistake
// still fails here.
TEST_F(StateStoreTest, FreshFileHasExactlyTheSchemaAndBothVersions)
{
    auto store = open_store();
    RawConnection raw(path());
    ASSERT_TRUE(raw.opened());
    // The dump is both the value under test and the text written out in golden mode, so in that
    // mode the comparison passes once the file has been written.
    const QString dump = schema_dump(raw, false);
    EXPECT_EQ(dump, read_golden(QStringLiteral("desktop_state_schema.txt"), dump));
    EXPECT_EQ(
        raw.rows(QStringLiteral("select name from sqlite_master where type = 'table'")).size(), 20);
    // Indexes that SQLite makes by itself for primary keys and unique constraints have no SQL text
    // in sqlite_master. The filter leaves them out, so the 6 counts the ones created by a
    // statement.
    EXPECT_EQ(raw.rows(QStringLiteral("select name from sqlite_master where type = 'index' and "
                                      "sql is not null"))
                  .size(),
        6);
    EXPECT_EQ(
        raw.rows(QStringLiteral("select name from sqlite_master where type = 'trigger'")).size(),
        19);
    EXPECT_EQ(raw.rows(QStringLiteral("select version from schema_migrations order by version")),
        QStringList({ QStringLiteral("1"), QStringLiteral("2") }));
    // WAL mode is stored in the database file, so a plain second connection sees it without
    // setting it.
    EXPECT_EQ(raw.scalar(QStringLiteral("pragma journal_mode")), QStringLiteral("wal"));
}

// Uses two measures because neither is enough alone: total_changes() counts inserted, updated and
// deleted rows but not schema changes, and the dumps would not show a row rewritten with the same
// content.
TEST_F(StateStoreTest, OpeningACurrentFileChangesNothing)
{
    {
        // The inner scope ends the first store before the dump is taken, so what is compared is
        // the file as a finished run leaves it.
        auto first = open_store();
    }
    QString before;
    {
        RawConnection raw(path());
        before = data_dump(raw) + schema_dump(raw, false);
    }
    auto store = open_store();
    EXPECT_EQ(total_changes(*store), 0);
    RawConnection raw(path());
    EXPECT_EQ(data_dump(raw) + schema_dump(raw, false), before);
    EXPECT_EQ(raw.rows(QStringLiteral("select count(*) from schema_migrations")),
        QStringList { QStringLiteral("2") });
}

// A file this process migrated opens again without the migration lock (a synced lock file and
// some seventy checks per open); any change the migration would undo sends the open back to it.
TEST_F(StateStoreTest, AFileMigratedHereReopensWithoutTheMigrationUntilItNeedsOneAgain)
{
    int migrations = 0;
    // Counts how often an open takes the migration lock. The test reasons with differences in this
    // count: a shortcut open adds 0, a full migration adds 1.
    state_store::set_migration_lock_hook_for_testing([&](const QString &) { ++migrations; });
    struct Reset
    {
        // The hook holds a reference to a local counter. Clearing it in a destructor covers an
        // ASSERT that returns early too; otherwise a later test's migration would call into a
        // variable that is gone.
        ~Reset() { state_store::set_migration_lock_hook_for_testing({}); }
    } reset;
    {
        auto first = open_store();
    }
    ASSERT_EQ(migrations, 1);
    {
        auto again = open_store();
        EXPECT_EQ(migrations, 1) << "a current file took the migration lock";
        EXPECT_EQ(total_changes(*again), 0);
        // The connection is set up as a migrated one is, and usable.
        QSqlQuery pragma(QSqlDatabase::database(again->connection_name(), false));
        // foreign_keys belongs to the connection, not to the file, and a new SQLite connection
        // normally has it off. The path that skips the migration must therefore still set it, or
        // cascading deletes would silently stop working on reopened files.
        ASSERT_TRUE(pragma.exec(QStringLiteral("pragma foreign_keys")) && pragma.next());
        EXPECT_EQ(pragma.value(0).toInt(), 1);
        pragma.finish();
        ASSERT_TRUE(again->set_setting(QStringLiteral("k"), QStringLiteral("v")));
    }
    struct Case
    {
        const char *change;
        const char *check;
        const char *expected;
    };
    const Case cases[] = {
        { "delete from schema_migrations where version = 2",
            "select count(*) from schema_migrations", "2" },
        { "drop index idx_vault_sync_roots_workspace",
            "select count(*) from sqlite_master where name = 'idx_vault_sync_roots_workspace'", "1" },
        { "insert into vault_resume_transfers(transfer_id, public_vault_intake_url, updated_at) "
          "values('old', 'https://a/vault-secure-inbox/x', 1)",
            "select public_vault_intake_url from vault_resume_transfers where transfer_id = 'old'",
            "https://a/vault-intake/x" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.change);
        {
            RawConnection raw(path());
            ASSERT_EQ(raw.exec(QString::fromUtf8(c.change)), QString());
        }
        const int before = migrations;
        {
            auto reopened = open_store();
        }
        // Exactly one migration repairs the file. The open after it must take the short path
        // again, which shows that the repaired file is remembered as current.
        EXPECT_EQ(migrations, before + 1);
        RawConnection raw(path());
        EXPECT_EQ(raw.scalar(QString::fromUtf8(c.check)), QString::fromUtf8(c.expected));
        {
            auto current = open_store();
        }
        EXPECT_EQ(migrations, before + 1) << "the migrated file took the lock once more";
    }
    // The value was written before the three repairs, so reading it here shows that they kept
    // ordinary rows.
    EXPECT_EQ(open_store()->setting(QStringLiteral("k")), QStringLiteral("v"));

    // A held lock file (a migration elsewhere) still holds even a current file's open back.
    QLockFile elsewhere(path() + QStringLiteral(".migration-lock"));
    // A wait of 0 takes the lock at once or fails; nothing else should be holding it at this
    // point.
    ASSERT_TRUE(elsewhere.tryLock(0));
    {
        // The steps are written out instead of calling expect_busy_open() because the database
        // file exists here, and that helper expects it not to.
        const ShortBusyTimeout short_timeout(150);
        SqliteDesktopStateStore held(path());
        QString error;
        EXPECT_FALSE(held.open(&error));
        EXPECT_EQ(error, QStringLiteral("Desktop state database is busy"));
    }
    elsewhere.unlock();
    EXPECT_TRUE(open_store()->open());
}

// Each checkpoint opens its own connection: an unchanged file verified once is not compared
// schema by schema again, but a file put in its place is, even with the same cookie and rows.
TEST_F(StateStoreTest, AnUnchangedFileIsVerifiedOnceAndAReplacedOneAgain)
{
    // The two counters follow different things: migrations counts opens that took the lock,
    // verifications counts comparisons of the whole schema. As the test goes on they read 1 and 0
    // after the first open and the checkpoints, 2 and 1 after the dropped index, 3 and 2 after the
    // old URL row, and 4 and 3 after the file is replaced.
    int migrations = 0;
    int verifications = 0;
    state_store::set_migration_lock_hook_for_testing([&](const QString &) { ++migrations; });
    state_store::set_schema_verification_hook_for_testing([&](const QString &) { ++verifications; });
    struct Reset
    {
        // Both hooks refer to local counters, so both have to be gone before this test function is
        // left, on whatever path.
        ~Reset()
        {
            state_store::set_migration_lock_hook_for_testing({});
            state_store::set_schema_verification_hook_for_testing({});
        }
    } reset;
    const QString index = QStringLiteral("idx_vault_sync_roots_workspace");
    const QString has_index
        = QStringLiteral("select count(*) from sqlite_master where name = '%1'").arg(index);
    {
        // The agent's own connection keeps the file's journal, as while transfers run.
        auto kept = open_store();
        ASSERT_EQ(migrations, 1);
        // Each round opens a new store on the same file and writes. The writes change rows but not
        // the schema, so no new verification may follow. The last round leaves "2" under k, which
        // is read again at the end.
        for (int i = 0; i < 3; ++i) {
            auto checkpoint = open_store();
            ASSERT_TRUE(checkpoint->set_setting(QStringLiteral("k"), QString::number(i)));
        }
        EXPECT_EQ(verifications, 0) << "an unchanged file was verified again";
        EXPECT_EQ(migrations, 1);
        // A schema change by another connection moves the cookie while the file stays put.
        {
            RawConnection raw(path());
            // Dropping an index raises SQLite's schema cookie, so the next open sees a number
            // other than the one it remembers and has to compare the schema again.
            ASSERT_EQ(raw.exec(QStringLiteral("drop index %1").arg(index)), QString());
        }
        auto changed = open_store();
        EXPECT_EQ(verifications, 1) << "a changed schema was not verified again";
        EXPECT_EQ(migrations, 2);
        RawConnection raw(path());
        EXPECT_EQ(raw.scalar(has_index), QStringLiteral("1"));
        // So does a row the migration rewrites, which leaves the cookie where it was.
        ASSERT_EQ(raw.exec(QStringLiteral(
                      "insert into vault_resume_transfers(transfer_id, public_vault_intake_url, "
                      "updated_at) values('old', 'https://a/vault-secure-inbox/x', 1)")),
            QString());
        // The insert changed no schema, so the cookie alone would let this open pass. It is the
        // old text in the row that has to send it back to the migration.
        auto rewritten = open_store();
        EXPECT_EQ(verifications, 2) << "a row to rewrite was not verified again";
        EXPECT_EQ(migrations, 3);
        EXPECT_EQ(raw.scalar(QStringLiteral(
                      "select public_vault_intake_url from vault_resume_transfers where transfer_id = 'old'")),
            QStringLiteral("https://a/vault-intake/x"));
    }

    // A copy missing one index, given the same cookie, rows and journal, renamed into place.
    const QString copy = dir_.filePath(QStringLiteral("state/copy.sqlite"));
    {
        RawConnection raw(path());
        const QString cookie = raw.scalar(QStringLiteral("pragma schema_version"));
        // vacuum into writes a complete copy that includes rows still in the write-ahead log,
        // which copying the main file alone would miss.
        ASSERT_EQ(raw.exec(QStringLiteral("vacuum into '%1'").arg(copy)), QString());
        RawConnection forged(copy);
        // The cookie has to be set last, because dropping the index changes it. The journal mode
        // is set by hand so that the copy matches the original in this respect too and differs
        // just in the missing index.
        ASSERT_EQ(forged.exec({ QStringLiteral("pragma journal_mode = wal"),
                      QStringLiteral("drop index %1").arg(index),
                      QStringLiteral("pragma schema_version = %1").arg(cookie) }),
            QString());
        ASSERT_EQ(forged.scalar(QStringLiteral("pragma schema_version")), cookie);
    }
    // Uses the system call because QFile::rename() does not replace an existing file. The
    // connections were used in scopes that have ended, so no store is working on the old file when
    // the new one takes its name.
    ASSERT_EQ(::rename(QFile::encodeName(copy).constData(), QFile::encodeName(path()).constData()), 0);
    {
        auto kept = open_store();
        EXPECT_EQ(verifications, 3) << "a replaced file was taken for the verified one";
        EXPECT_EQ(migrations, 4);
        RawConnection raw(path());
        EXPECT_EQ(raw.scalar(has_index), QStringLiteral("1"));
        // The value from the last loop round came along in the copy, so the open repaired the
        // replaced file and did not start an empty one.
        EXPECT_EQ(raw.scalar(QStringLiteral("select value from settings where key = 'k'")),
            QStringLiteral("2"));
        // Once the replaced file has been verified it counts as known, and a further open adds to
        // neither counter.
        auto checkpoint = open_store();
        EXPECT_EQ(verifications, 3);
        EXPECT_EQ(migrations, 4);
    }
}

// A second open() on an open object succeeds, clears the old error text and keeps the connection
// usable, so callers need not check first whether the store is open.
TEST_F(StateStoreTest, OpenOnAnOpenObjectReturnsAtOnce)
{
    auto store = open_store();
    ASSERT_TRUE(store->set_setting(QStringLiteral("k"), QStringLiteral("v")));
    QString error = QStringLiteral("stale");
    EXPECT_TRUE(store->open(&error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(store->setting(QStringLiteral("k")), QStringLiteral("v"));
}

// Qt keeps its connections in a registry by name, and a second one under the same name would
// replace the first. Two stores on one file therefore need different names, and still see each
// other's committed writes.
TEST_F(StateStoreTest, TwoObjectsOnOnePathUseTheirOwnConnections)
{
    auto first = open_store();
    auto second = open_store();
    EXPECT_NE(first->connection_name(), second->connection_name());
    EXPECT_TRUE(first->connection_name().startsWith(QLatin1String("vorlenfile-desktop-state-")));
    // The prefix "vorlenfile-desktop-state-" has 25 characters, and a further 32 follow it.
    EXPECT_EQ(first->connection_name().size(), 25 + 32);
    ASSERT_TRUE(first->set_setting(QStringLiteral("shared"), QStringLiteral("1")));
    EXPECT_EQ(second->setting(QStringLiteral("shared")), QStringLiteral("1"));
}

// The marker moves with another connection's commits and with nothing else: not with this
// connection's own writes, nor with reads or another connection's rolled-back transaction.
TEST_F(StateStoreTest, TheOthersCommitMarkerMovesOnlyWithAnotherConnectionsCommit)
{
    auto mine = open_store();
    auto other = open_store();
    // The cases run in this order on the same two stores and build on each other: the read and the
    // removal both need the setting a that the second case writes.
    const struct
    {
        const char *name;
        std::function<bool()> act;
        bool moves;
    } cases[] = {
        {"nothing", [] { return true; }, false},
        {"a write of its own", [&] { return mine->set_setting(QStringLiteral("a"), QStringLiteral("1")); }, false},
        {"another's read", [&] { return other->setting(QStringLiteral("a")).has_value(); }, false},
        {"another's write", [&] { return other->set_setting(QStringLiteral("b"), QStringLiteral("2")); }, true},
        {"another's rolled-back write", [&] {
             // The write inside the transaction succeeds and is then undone. The marker must not
             // move for it, since nothing that another connection could see has changed.
             return other->exec_sql(QStringLiteral("begin immediate transaction"))
                 && other->set_setting(QStringLiteral("c"), QStringLiteral("3"))
                 && other->exec_sql(QStringLiteral("rollback"));
         }, false},
        {"another's removal", [&] { return other->remove_setting(QStringLiteral("a")); }, true},
    };
    for (const auto &c : cases) {
        // Both readings go through the first store, since the marker describes what others have
        // committed as seen from that connection. An empty optional means that there is no marker
        // and has to be ruled out before the values are compared.
        const std::optional<std::int64_t> before = mine->others_commit_marker();
        ASSERT_TRUE(before) << c.name;
        ASSERT_TRUE(c.act()) << c.name;
        const std::optional<std::int64_t> after = mine->others_commit_marker();
        ASSERT_TRUE(after) << c.name;
        EXPECT_EQ(*after != *before, c.moves) << c.name;
    }
}

// Two agents of one profile started together (or an agent and a worker's own connection) may
// both find a new or older file and migrate it at the same moment; both opens must succeed.
TEST_F(StateStoreTest, ConcurrentFirstOpensOfOneFileAllSucceed)
{
    // Whether openers collide depends on timing, so one round proves little. Twenty rounds with a
    // new file name each give four openers twenty chances to meet on a file that does not exist
    // yet.
    constexpr int kRounds = 20;
    constexpr int kOpeners = 4;
    for (int round = 0; round < kRounds; ++round) {
        const QString file = path() + QString::number(round);
        std::vector<std::future<QString>> opens;
        // The threads are started first and then released together through this shared future.
        // Without the gate the first opener could be finished before the last thread exists.
        std::promise<void> go;
        std::shared_future<void> start = go.get_future().share();
        for (int i = 0; i < kOpeners; ++i) {
            // The async policy forces a real thread for each opener; the default could postpone
            // the work until get(), one after the other. Each store is created, used and destroyed
            // on its own thread, as Qt's SQL connections require.
            opens.push_back(std::async(std::launch::async, [file, start] {
                start.wait();
                SqliteDesktopStateStore store(file);
                QString error;
                // A failure without an error text is turned into "failed", so it cannot pass for
                // the empty string that means success.
                if (!store.open(&error))
                    return error.isEmpty() ? QStringLiteral("failed") : error;
                return QString();
            }));
        }
        go.set_value();
        for (auto &open : opens)
            EXPECT_EQ(open.get().toStdString(), "") << "round " << round;
    }
}

// Another process migrating the file holds its lock file: the open waits for the busy timeout,
// then reports it without touching the file, and succeeds once the lock is gone.
TEST_F(StateStoreTest, AMigrationInAnotherProcessHoldsTheOpenBack)
{
    // The lock file lies next to the database, and no store has created that folder yet.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path()).absolutePath()));
    QLockFile other(path() + QStringLiteral(".migration-lock"));
    ASSERT_TRUE(other.tryLock(0));
    expect_busy_open(path());
    other.unlock();
    SqliteDesktopStateStore store(path());
    EXPECT_TRUE(store.open());
    // A finished migration has to remove its lock file, or the next process would have to work out
    // whether its holder is still alive.
    EXPECT_FALSE(QFile::exists(path() + QStringLiteral(".migration-lock")));
}

// A migration elsewhere that has run past Qt's default 30 s still holds its lock: a lock file
// that old whose holder is alive is not taken over as stale. The holder's file is written by
// hand (this live process, as QLockFile writes it) without the native lock that would hide the
// stale-time rule on a local file system.
TEST_F(StateStoreTest, ALongMigrationElsewhereIsNotTakenOverAsStale)
{
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path()).absolutePath()));
    const QString lock_path = path() + QStringLiteral(".migration-lock");
    QByteArray holder;
    {
        QLockFile probe(lock_path);
        ASSERT_TRUE(probe.tryLock(0));
        // Reads the lock file while it is held, to get the exact content QLockFile writes for this
        // process. The probe is destroyed at the end of the block, which releases the lock and
        // removes the file.
        holder = file_bytes(lock_path);
    }
    // The holder's process id comes first in the content. It has to be this running process, or
    // the file could rightly be taken over because its holder is dead, and the test would no
    // longer be about age.
    ASSERT_TRUE(holder.startsWith(QByteArray::number(QCoreApplication::applicationPid())));
    // 300 seconds is ten times the 30 second default, so age alone would make the file stale under
    // that default.
    const QDateTime five_minutes_ago = QDateTime::currentDateTimeUtc().addSecs(-300);
    {
        QFile file(lock_path);
        // NewOnly fails if the file is already there, which also confirms that the probe removed
        // its own.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::NewOnly));
        ASSERT_EQ(file.write(holder), holder.size());
        // The content has to reach the file before its time is set back. A later write would move
        // the modification time to now and make the file look fresh.
        ASSERT_TRUE(file.flush());
        ASSERT_TRUE(file.setFileTime(five_minutes_ago, QFileDevice::FileModificationTime));
    }
    expect_busy_open(path());
    // The same bytes as before show that the waiting store neither replaced the lock file nor
    // wrote its own id into it.
    EXPECT_EQ(file_bytes(lock_path), holder);
    // No QLockFile object owns this file, so nothing removes it by itself. With it gone, the open
    // has to succeed.
    ASSERT_TRUE(QFile::remove(lock_path));
    SqliteDesktopStateStore store(path());
    EXPECT_TRUE(store.open());
}

// A migration killed between making its lock file and writing its id into it leaves a file
// QLockFile would only take as stale after a quarter of an hour; a restart must not wait that
// long. A file that may still be its live creator's (just made, or natively locked) is kept.
TEST_F(StateStoreTest, ALockFileLeftWithoutItsHoldersIdDoesNotHoldTheRestartBack)
{
    struct Case
    {
        const char *name;
        QByteArray content;
        qint64 age_s;
        bool held_natively;
        bool opens;
    };
    // Without a complete id, the file's age and a native lock decide. A file 60 seconds old that
    // nobody has locked is abandoned, whether it is empty or holds part of an id. One that is new,
    // or old but natively locked, may belong to a live process and must hold the open back.
    const std::vector<Case> cases = {
        { "killed before writing its id", {}, 60, false, true },
        { "killed in the middle of its id", "4194", 60, false, true },
        { "just made by a live creator", {}, 0, false, false },
        { "natively locked by a live creator", {}, 60, true, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a database path of its own, made from its name with dashes for spaces, so
        // a file created by one case cannot affect the next.
        const QString file = path() + QString::fromLatin1(c.name).replace(u' ', u'-');
        const QString lock_path = file + QStringLiteral(".migration-lock");
        ASSERT_TRUE(QDir().mkpath(QFileInfo(file).absolutePath()));
        {
            QFile lock(lock_path);
            ASSERT_TRUE(lock.open(QIODevice::WriteOnly | QIODevice::NewOnly));
            ASSERT_EQ(lock.write(c.content), c.content.size());
            ASSERT_TRUE(lock.flush());
            ASSERT_TRUE(lock.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-c.age_s),
                QFileDevice::FileModificationTime));
        }
        // "Just made" stays young for the whole open however slowly this machine runs.
        state_store::set_abandoned_migration_lock_ms_for_testing(
            c.age_s == 0 ? 3600 * 1000 : state_store::kAbandonedMigrationLockMs);
        // A flock lock belongs to the open file description, so holding it through a separate
        // descriptor blocks other openers even in this same process. That lets the test play the
        // part of another live process.
        const int holder = c.held_natively
            ? ::open(QFile::encodeName(lock_path).constData(), O_RDONLY | O_CLOEXEC)
            : -1;
        if (c.held_natively) {
            ASSERT_GE(holder, 0);
            ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
        }
        if (c.opens) {
            SqliteDesktopStateStore store(file);
            QString error;
            EXPECT_TRUE(store.open(&error)) << error.toStdString();
            EXPECT_TRUE(store.set_setting(QStringLiteral("k"), QStringLiteral("v")));
            EXPECT_FALSE(QFile::exists(lock_path));
        } else {
            expect_busy_open(file);
            // The lock file of a possibly live creator must be left exactly as it was, including
            // when that means empty.
            EXPECT_EQ(file_bytes(lock_path), c.content);
        }
        // Closing the descriptor gives up the native lock, so it has to stay open until the checks
        // above are done.
        if (holder >= 0)
            ::close(holder);
        // The age limit applies to the whole process, so it goes back to its normal value after
        // each case.
        state_store::set_abandoned_migration_lock_ms_for_testing(
            state_store::kAbandonedMigrationLockMs);
    }
}

// While this process migrates, the lock file's time keeps moving, so no one else ever finds it
// stale however long the migration takes.
TEST_F(StateStoreTest, TheMigratingHolderKeepsItsLockFileFresh)
{
    // A refresh every 5 ms lets the test see one quickly instead of waiting for the normal
    // interval.
    state_store::set_migration_lock_refresh_ms_for_testing(5);
    bool refreshed = false;
    QString held_path;
    // The hook runs inside the migration while the lock is held. It sets the file's time back by
    // an hour and then keeps the migration waiting until the refresher has moved it on, so the
    // check does not depend on how long a real migration takes.
    state_store::set_migration_lock_hook_for_testing([&](const QString &lock_path) {
        held_path = lock_path;
        const QDateTime an_hour_ago = QDateTime::currentDateTimeUtc().addSecs(-3600);
        {
            QFile file(lock_path);
            if (!file.open(QIODevice::ReadOnly)
                || !file.setFileTime(an_hour_ago, QFileDevice::FileModificationTime))
                return;
        }
        // The refresher's own thread moves the time on; wait for that, not for a clock.
        const QDeadlineTimer deadline(10000);
        while (!refreshed && !deadline.hasExpired()) {
            // The refresh should bring the time to about now, an hour later than the value set.
            // Asking for more than 60 seconds beyond the old value leaves room for coarse file
            // times without accepting the old time itself.
            refreshed = QFileInfo(lock_path).lastModified().toUTC() > an_hour_ago.addSecs(60);
            std::this_thread::yield();
        }
    });
    SqliteDesktopStateStore store(path());
    EXPECT_TRUE(store.open());
    // The hook refers to local variables of this test, so it is removed as soon as the open has
    // returned.
    state_store::set_migration_lock_hook_for_testing({});
    state_store::set_migration_lock_refresh_ms_for_testing(state_store::kMigrationLockRefreshMs);
    EXPECT_EQ(held_path, path() + QStringLiteral(".migration-lock"));
    EXPECT_TRUE(refreshed);
    EXPECT_FALSE(QFile::exists(held_path));
}

// The connection is registered by opening, not by constructing. Without an open, moving to the
// current thread succeeds with nothing to move, there is no owner thread, the cleanup count is -1
// with an error, and the destructor must not touch Qt's list of connections.
TEST_F(StateStoreTest, ObjectThatNeverOpenedLeavesTheRegistryAlone)
{
    const QStringList before = QSqlDatabase::connectionNames();
    {
        SqliteDesktopStateStore store(path());
        QString error = QStringLiteral("stale");
        EXPECT_TRUE(store.move_to_thread(QThread::currentThread(), &error));
        EXPECT_TRUE(error.isEmpty());
        EXPECT_EQ(store.owner_thread(), nullptr);
        EXPECT_EQ(store.secure_store_cleanup_count(&error), -1);
        EXPECT_EQ(error, QStringLiteral("Secure-store cleanup database is unavailable."));
    }
    EXPECT_EQ(QSqlDatabase::connectionNames(), before);
}

// Compares the migrated file with one the current build creates from nothing, so the expected
// schema need not be written down twice. The rows are then checked table by table, with the
// results that legacy_rows() was built to produce.
TEST_F(StateStoreTest, LegacyFileMigratesToTheCurrentSchemaWithItsRows)
{
    ASSERT_NO_FATAL_FAILURE(seed_legacy_file(path()));
    QTemporaryDir fresh_dir;
    QString fresh_schema;
    {
        const QString fresh_path = fresh_dir.filePath(QStringLiteral("fresh.sqlite"));
        // The fresh store is closed again at the end of this block, and just the text of its
        // schema is kept for the comparison.
        SqliteDesktopStateStore fresh(fresh_path);
        ASSERT_TRUE(fresh.open());
        RawConnection raw(fresh_path);
        fresh_schema = schema_dump(raw, true);
    }

    auto store = open_store();
    RawConnection raw(path());
    EXPECT_EQ(schema_dump(raw, true), fresh_schema);
    EXPECT_EQ(raw.rows(QStringLiteral("select version from schema_migrations order by version")),
        QStringList({ QStringLiteral("1"), QStringLiteral("2") }));

    // Zazuv resume rows: keyed by direction and trimmed id; a blank id is dropped; share
    // keys in a fragment are removed, a key outside it clears the URL.
    EXPECT_EQ(raw.rows(QStringLiteral(
                  "select resume_key, transfer_id, direction, workspace_id, share_url, "
                  "relay_session_token_ref from relay_resume_transfers order by resume_key")),
        QStringList({
            QStringLiteral("receive:def|def|receive|team-1|<null>|<null>"),
            QStringLiteral("send:abc|abc|send|private|https://x.example/s/abc|"
                           "vf_relay_session:abc"),
            QStringLiteral("send:ghi|ghi|send|w2|https://x.example/s/ghi|<null>"),
        }));
    // In q1 the fragment #k=SEEDEDKEY&n=1 becomes #n=1, and name now comes before share_url
    // because the object was written out anew. The odd spaces in q2 survive, which shows that a
    // row without a key is not rewritten. q3 is not a relay row, so its "#k=" text stays.
    EXPECT_EQ(raw.rows(QStringLiteral(
                  "select queue_id, payload_json, activity_cleared from transfer_queue order by "
                  "queue_id")),
        QStringList({
            QStringLiteral("q1|{\"name\":\"a\",\"share_url\":\"https://x.example/s/"
                           "abc#n=1\"}|0"),
            QStringLiteral("q2|{ \"name\" : \"b\" }|0"),
            QStringLiteral("q3|{\"note\":\"#k=not-a-relay-row\"}|0"),
        }));
    // The flag, the public key and the upload key reference move over unchanged under the new
    // column names, while /vault-secure-inbox/ becomes /vault-intake/ in both URLs. The added
    // object_version starts at 1.
    EXPECT_EQ(
        raw.rows(QStringLiteral("select public_vault_intake_upload, public_vault_intake_url, "
                                "public_vault_intake_api_base_url, vault_intake_public_key_b64, "
                                "upload_file_key_ref, object_version from vault_resume_transfers")),
        QStringList {
            QStringLiteral("1|https://app.example/vault-intake/abc|https://api.example/api/v1/"
                           "vault-intake/|pk|vf_vault_upload_key:t1|1") });
    EXPECT_EQ(raw.rows(QStringLiteral("select hex(completed_bits), hex(authentication_tags) "
                                      "from vault_download_resume_segments")),
        QStringList { QStringLiteral("01|") });
    EXPECT_EQ(raw.rows(QStringLiteral("select key, value from settings")),
        QStringList { QStringLiteral("ui.theme|dark") });
    // The three added columns take their defaults for a session that existed before them: not
    // stale, remembered, and 0 as the expiry.
    EXPECT_EQ(raw.rows(QStringLiteral("select secure_store_key, auth_stale, remembered, "
                                      "session_expires_at from active_session")),
        QStringList { QStringLiteral("mobile.session.EU1|0|1|0") });
    EXPECT_EQ(raw.rows(QStringLiteral("select sync_root_id, paused from vault_sync_roots")),
        QStringList { QStringLiteral("r1|0") });
    EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from sqlite_master where name = "
                                        "'secure_cleanup_transfer_queue_terminal'")),
        QStringLiteral("0"));
    // Moving rows and rewriting URLs retired no secret.
    EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from secure_store_cleanup")),
        QStringLiteral("0"));
}

// SQLite column names ignore letter case: a column an older build added in other letters is
// the column the upgrade list names, and adding it again would fail the open.
TEST_F(StateStoreTest, ColumnUpgradesMatchNamesWhateverTheirCase)
{
    ASSERT_NO_FATAL_FAILURE(seed_legacy_file(path()));
    {
        RawConnection raw(path());
        // The defaults given here are the opposite of the upgrade's own: 1 instead of 0 for
        // activity_cleared and 0 instead of 1 for remembered. The values read back therefore tell
        // whether the existing column was kept or a new one took its place.
        ASSERT_EQ(raw.exec({ QStringLiteral("alter table transfer_queue add column "
                                            "ACTIVITY_CLEARED integer not null default 1"),
                      QStringLiteral("alter table active_session add column Remembered integer "
                                     "not null default 0") }),
            QString());
    }
    SqliteDesktopStateStore store(path());
    QString error;
    ASSERT_TRUE(store.open(&error)) << error.toStdString();
    RawConnection raw(path());
    EXPECT_EQ(raw.rows(QStringLiteral("select queue_id, activity_cleared from transfer_queue "
                                      "order by queue_id")),
        QStringList({ QStringLiteral("q1|1"), QStringLiteral("q2|1"), QStringLiteral("q3|1") }));
    // remembered keeps the 0 of the older column, while auth_stale, which really was missing, is
    // added with its default 0.
    EXPECT_EQ(raw.rows(QStringLiteral("select remembered, auth_stale from active_session")),
        QStringList { QStringLiteral("0|0") });
}

// Starts from an old file, where the first open has rows to move and columns to add. If a step
// still found work the second time, it would show up as a changed row or as a different dump.
TEST_F(StateStoreTest, MigratingTwiceChangesNothing)
{
    ASSERT_NO_FATAL_FAILURE(seed_legacy_file(path()));
    {
        auto first = open_store();
    }
    QString before;
    {
        RawConnection raw(path());
        before = data_dump(raw) + schema_dump(raw, false);
    }
    auto second = open_store();
    EXPECT_EQ(total_changes(*second), 0);
    RawConnection raw(path());
    EXPECT_EQ(data_dump(raw) + schema_dump(raw, false), before);
}

// With both names present, the migration cannot tell which column holds the right value, so it
// must refuse rather than pick one.
TEST_F(StateStoreTest, BothVaultIntakeColumnNamesStopEveryOpen)
{
    {
        QDir().mkpath(QFileInfo(path()).absolutePath());
        RawConnection raw(path());
        ASSERT_EQ(raw.exec({ QStringLiteral("create table vault_resume_transfers (transfer_id text "
                                            "primary key, public_secure_inbox_url text, "
                                            "public_vault_intake_url text, updated_at integer "
                                            "not null)"),
                      QStringLiteral("insert into vault_resume_transfers values('t', "
                                     "'a', 'b', 1)") }),
            QString());
    }
    // The second attempt shows that the first one left nothing behind that would let a later open
    // slip past the conflict.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SqliteDesktopStateStore store(path());
        QString error;
        EXPECT_FALSE(store.open(&error));
        EXPECT_EQ(error,
            QStringLiteral("Cannot migrate Vault Intake state: both "
                           "public_secure_inbox_url and public_vault_intake_url "
                           "exist."));
    }
    RawConnection raw(path());
    // The select of all columns also shows that no column was added and that both values are still
    // there.
    EXPECT_EQ(raw.rows(QStringLiteral("select * from vault_resume_transfers")),
        QStringList { QStringLiteral("t|a|b|1") });
}

// The migration does not run as one single transaction: steps finished before a failure stay in
// the file. Each step must therefore cope with finding its work already done, and the versions are
// recorded only when the steps have succeeded.
TEST_F(StateStoreTest, HalfMigratedFileIsFinishedByTheNextOpen)
{
    ASSERT_NO_FATAL_FAILURE(seed_legacy_file(path()));
    {
        RawConnection raw(path());
        // Both names of a rename pair stop the chain half way.
        ASSERT_EQ(raw.exec(QStringLiteral("alter table vault_resume_transfers add column "
                                          "public_vault_intake_url text")),
            QString());
    }
    SqliteDesktopStateStore store(path());
    QString error;
    ASSERT_FALSE(store.open(&error));
    {
        RawConnection raw(path());
        // The steps before the failure stay: the relay rows are already rebuilt.
        EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from relay_resume_transfers where "
                                            "resume_key = 'send:abc'")),
            QStringLiteral("1"));
        // No version row exists although some steps have been carried out, so the next open knows
        // that it has to go through the migration again.
        EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from schema_migrations")),
            QStringLiteral("0"));
        ASSERT_EQ(raw.exec(QStringLiteral("alter table vault_resume_transfers drop column "
                                          "public_vault_intake_url")),
            QString());
    }
    // The same object is used again after its failed open, so a failure must leave it in a state
    // from which it can open normally.
    ASSERT_TRUE(store.open(&error)) << error.toStdString();

    QTemporaryDir fresh_dir;
    const QString fresh_path = fresh_dir.filePath(QStringLiteral("fresh.sqlite"));
    SqliteDesktopStateStore fresh(fresh_path);
    ASSERT_TRUE(fresh.open());
    RawConnection fresh_raw(fresh_path);
    RawConnection raw(path());
    // A file finished in two attempts must end with the same schema as one created in a single
    // pass.
    EXPECT_EQ(schema_dump(raw, true), schema_dump(fresh_raw, true));
    EXPECT_EQ(raw.scalar(QStringLiteral("select public_vault_intake_url from "
                                        "vault_resume_transfers")),
        QStringLiteral("https://app.example/vault-intake/abc"));
    EXPECT_EQ(
        raw.scalar(QStringLiteral("select count(*) from schema_migrations")), QStringLiteral("2"));
}

// Looks at the raw bytes and not just at the rows, because SQLite can leave old content in free
// pages and in the write-ahead log after a row has been changed.
TEST_F(StateStoreTest, VersionTwoScrubLeavesNoKeyInTheDatabaseOrWalBytes)
{
    const QByteArray key = "SEEDEDSHAREKEY0123456789";
    {
        auto first = open_store();
    }
    {
        RawConnection raw(path());
        // Removing version 2 makes the next open run that step again on an otherwise current file.
        // The key is placed in a nested list in the queue payload and behind another parameter in
        // the resume URL, so both places have to be searched.
        ASSERT_EQ(raw.exec({
                      QStringLiteral("delete from schema_migrations where version = 2"),
                      QStringLiteral("insert into transfer_queue(queue_id, product, direction, "
                                     "state, payload_json, created_at, updated_at) values('q', "
                                     "'relay', 'send', 'queued', '{\"links\":[\"https://x.example/"
                                     "s/1#k=%1\"]}', 1, 1)")
                          .arg(QLatin1String(key)),
                      QStringLiteral("insert into relay_resume_transfers(resume_key, transfer_id, "
                                     "share_url, updated_at) values('send:t', 't', "
                                     "'https://x.example/s/1#x=2&k=%1', 1)")
                          .arg(QLatin1String(key)),
                  }),
            QString());
    }
    // Makes sure that the key can be found in the files at all before the scrub; without this, the
    // checks below would prove nothing. It may be in either file, depending on whether the log has
    // been copied back yet.
    ASSERT_TRUE(file_bytes(path()).contains(key) || file_bytes(path() + "-wal").contains(key));

    auto store = open_store();
    // The store is still open here, so this is what the disk holds while the program runs, not
    // just after a clean close.
    EXPECT_FALSE(file_bytes(path()).contains(key));
    EXPECT_FALSE(file_bytes(path() + "-wal").contains(key));
    RawConnection raw(path());
    // When k was the whole fragment, the # goes with it: s/1#k=... becomes s/1. In the other URL
    // x=2 remains, so #x=2&k=... becomes #x=2.
    EXPECT_EQ(raw.scalar(QStringLiteral("select payload_json from transfer_queue")),
        QStringLiteral("{\"links\":[\"https://x.example/s/1\"]}"));
    EXPECT_EQ(raw.scalar(QStringLiteral("select share_url from relay_resume_transfers")),
        QStringLiteral("https://x.example/s/1#x=2"));
    EXPECT_EQ(
        raw.scalar(QStringLiteral("select count(*) from schema_migrations")), QStringLiteral("2"));
}

// A write-ahead log cannot be truncated while a reader still depends on it. The open then has to
// fail instead of reporting success with old content still in the log, and it must work once the
// reader has finished.
TEST_F(StateStoreTest, ReaderThatBlocksTheWalTruncationFailsTheOpenUntilItLetsGo)
{
    {
        auto first = open_store();
    }
    RawConnection writer(path());
    ASSERT_EQ(
        writer.exec(QStringLiteral("delete from schema_migrations where version = 2")), QString());
    RawConnection reader(path());
    ASSERT_TRUE(reader.database().transaction());
    // A plain SQLite transaction takes its snapshot at the first read, not at begin. Without this
    // select the reader would hold nothing back.
    ASSERT_FALSE(reader.rows(QStringLiteral("select count(*) from settings")).isEmpty());

    ShortBusyTimeout short_timeout(50);
    {
        SqliteDesktopStateStore store(path());
        QString error;
        EXPECT_FALSE(store.open(&error));
        EXPECT_EQ(error, QStringLiteral("Could not truncate the desktop state WAL"));
    }
    // Ends the reader's snapshot, after which the log can be truncated and the missing version 2
    // recorded again.
    ASSERT_TRUE(reader.database().rollback());
    auto store = open_store();
    EXPECT_EQ(writer.scalar(QStringLiteral("select count(*) from schema_migrations")),
        QStringLiteral("2"));
}

// Covers an impossible folder, an empty path and a file that is not a database, each with the
// error text a caller would see.
TEST_F(StateStoreTest, UnusableLocationsGiveTheirErrors)
{
    // A file where the folder should be.
    QFile blocker(dir_.filePath(QStringLiteral("not-a-folder")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    // The file stays on disk after closing, so a folder of the same name cannot be created below.
    blocker.close();
    {
        SqliteDesktopStateStore store(blocker.fileName() + QStringLiteral("/sub/state.sqlite"));
        QString error;
        EXPECT_FALSE(store.open(&error));
        EXPECT_EQ(error, QStringLiteral("Could not create desktop state directory"));
    }
    {
        SqliteDesktopStateStore store(QString {});
        QString error;
        EXPECT_FALSE(store.open(&error));
        EXPECT_EQ(error, QStringLiteral("Desktop state database path is unavailable"));
    }
    // Not a database: the open fails and the file is left as it was.
    const QString corrupt = dir_.filePath(QStringLiteral("corrupt.sqlite"));
    // 8192 bytes of x do not begin with SQLite's file header, so SQLite rejects them. The file
    // must come out unchanged, since it might be something the user still needs.
    const QByteArray garbage(8192, 'x');
    {
        QFile file(corrupt);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(garbage);
    }
    {
        SqliteDesktopStateStore store(corrupt);
        QString error;
        EXPECT_FALSE(store.open(&error));
        EXPECT_TRUE(error.contains(QLatin1String("not a database"))) << error.toStdString();
    }
    EXPECT_EQ(file_bytes(corrupt), garbage);
}

TEST_F(StateStoreTest, ReadOnlyFolderFailsTheOpen)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root ignores folder permissions";
    const QString folder = dir_.filePath(QStringLiteral("locked"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // Read and execute permission lets the folder be listed and entered, but nothing can be
    // created in it, neither the lock file nor the database.
    ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    SqliteDesktopStateStore store(folder + QStringLiteral("/state.sqlite"));
    QString error;
    EXPECT_FALSE(store.open(&error));
    EXPECT_FALSE(error.isEmpty());
    // Gives the write permission back so that the temporary folder can be cleared away afterwards.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// A Qt SQL connection may be used just by the thread that owns it, and that thread has to be the
// one to hand it over. The test follows one full trip, from the main thread to the worker and
// back, and checks at each stage who is refused.
TEST_F(StateStoreTest, MovedConnectionServesOnlyItsNewThread)
{
    auto store = open_store();
    QThread *const main_thread = QThread::currentThread();
    EXPECT_EQ(store->owner_thread(), main_thread);

    QString error;
    EXPECT_FALSE(store->move_to_thread(nullptr, &error));
    EXPECT_EQ(error, QStringLiteral("Desktop state database target thread is unavailable"));
    // Moving to the thread that already owns the connection is accepted as nothing to do, and
    // clears the error left by the refused null target.
    EXPECT_TRUE(store->move_to_thread(main_thread, &error));
    EXPECT_TRUE(error.isEmpty());

    bool worker_wrote = false;
    bool moved_back = false;
    QString worker_error;
    // The body runs after start(), by which time the connection already belongs to this worker. It
    // writes first and then hands the connection back, because the main thread could not fetch it
    // by itself.
    std::unique_ptr<QThread> worker(QThread::create([&] {
        worker_wrote
            = store->set_setting(QStringLiteral("k"), QStringLiteral("worker"), &worker_error);
        moved_back = store->move_to_thread(main_thread, &worker_error);
    }));
    // The connection is handed over before the worker starts, so the checks that follow see a
    // foreign owner while nothing else is running.
    ASSERT_TRUE(store->move_to_thread(worker.get(), &error)) << error.toStdString();
    EXPECT_EQ(store->owner_thread(), worker.get());

    // The old thread can no longer reach the connection, and writes nothing.
    EXPECT_FALSE(store->set_setting(QStringLiteral("k"), QStringLiteral("main"), &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(store->secure_store_cleanup_count(&error), -1);
    EXPECT_EQ(error, QStringLiteral("Secure-store cleanup requires its database's owning thread."));
    // The former owner cannot take the connection back either; a move has to come from the current
    // owner.
    EXPECT_FALSE(store->move_to_thread(main_thread, &error));
    EXPECT_EQ(error, QStringLiteral("Desktop state database connection is invalid"));

    // Started only after the refusals have been checked, since the worker gives the connection
    // back and they would no longer hold.
    worker->start();
    // Waiting for the thread to end also makes the plain variables it wrote readable here without
    // a lock.
    ASSERT_TRUE(worker->wait(10000));
    EXPECT_TRUE(worker_wrote) << worker_error.toStdString();
    EXPECT_TRUE(moved_back) << worker_error.toStdString();
    EXPECT_EQ(store->owner_thread(), main_thread);
    EXPECT_EQ(store->setting(QStringLiteral("k")), QStringLiteral("worker"));
    EXPECT_EQ(store->secure_store_cleanup_count(&error), 0);
}

// Two threads each read a counter, add one and write it back, forty times. An update lost between
// the read and the write would leave the total below 80.
TEST_F(StateStoreTest, ImmediateTransactionsOnTwoThreadsSerialise)
{
    {
        // Creates and migrates the file beforehand, so that the two threads compete for write
        // transactions and not for the migration.
        auto first = open_store();
    }
    constexpr int kIterations = 40;
    const auto increment = [&](QString *failure) {
        SqliteDesktopStateStore store(path());
        if (!store.open(failure))
            return;
        for (int i = 0; i < kIterations; ++i) {
            QString error;
            // An immediate transaction takes the write lock before the read. With a plain begin
            // both threads could read, say, 5 and both try to write 6.
            if (!store.exec_sql(QStringLiteral("begin immediate transaction"), &error)) {
                *failure = error;
                return;
            }
            // The setting does not exist in the very first round, so it counts from 0.
            const int value = store.setting(QStringLiteral("counter")).value_or("0").toInt();
            if (!store.set_setting(QStringLiteral("counter"), QString::number(value + 1), &error)
                || !store.exec_sql(QStringLiteral("commit"), &error)) {
                *failure = error;
                return;
            }
        }
    };
    QString first_failure;
    QString second_failure;
    std::thread first(increment, &first_failure);
    std::thread second(increment, &second_failure);
    first.join();
    second.join();
    EXPECT_TRUE(first_failure.isEmpty()) << first_failure.toStdString();
    EXPECT_TRUE(second_failure.isEmpty()) << second_failure.toStdString();
    auto store = open_store();
    // Just as many increments as were made, 2 * 40 = 80, and both threads finished without a lock
    // error within the busy timeout.
    EXPECT_EQ(store->setting(QStringLiteral("counter")), QString::number(2 * kIterations));
}

// A writer that finds another connection's transaction waits for it within the busy timeout and
// then writes; here the holder commits only once the writer is seen waiting.
TEST_F(StateStoreTest, AWriterWaitsOutAnotherConnectionsTransaction)
{
    auto holder = open_store();
    ASSERT_TRUE(holder->set_setting(QStringLiteral("k"), QStringLiteral("before")));
    std::promise<bool> opened;
    std::promise<void> go;
    std::promise<void> waiting;
    // The hook can be called many times during one wait, but a promise can be set only once; a
    // second set_value() would throw. The exchange lets just the first call through.
    std::atomic_bool told {false};
    std::atomic_int waits {0};
    struct ClearHook
    {
        ~ClearHook() { state_store::set_busy_wait_hook_for_testing({}); }
    } clear_hook;
    state_store::set_busy_wait_hook_for_testing([&](int) {
        ++waits;
        if (!told.exchange(true))
            waiting.set_value();
    });
    QString write_error;
    bool wrote = false;
    // The other store opens before the holder begins its transaction and then waits for go, so it
    // is the write, not the open, that meets the lock.
    std::thread other_thread([&] {
        SqliteDesktopStateStore other(path());
        opened.set_value(other.open());
        go.get_future().wait();
        wrote = other.set_setting(QStringLiteral("k"), QStringLiteral("other"), &write_error);
    });
    ASSERT_TRUE(opened.get_future().get());
    ASSERT_TRUE(holder->exec_sql(QStringLiteral("begin immediate transaction")));
    ASSERT_TRUE(holder->set_setting(QStringLiteral("k"), QStringLiteral("holder")));
    go.set_value();
    // Bounded only so that a wait that never shows fails rather than hangs.
    const bool seen_waiting
        = waiting.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(holder->exec_sql(QStringLiteral("commit")));
    other_thread.join();
    EXPECT_TRUE(seen_waiting);
    EXPECT_TRUE(wrote) << write_error.toStdString();
    EXPECT_GE(waits.load(), 1);
    // The waiting writer comes second, so its value has to be the last one in the file.
    EXPECT_EQ(holder->setting(QStringLiteral("k")), QStringLiteral("other"));
}

// A writer waiting for another connection of this process tries again as that one's commit
// ends, not when its own wait runs out: here each wait would outlast the busy timeout.
TEST_F(StateStoreTest, AWriterWaitingForThisProcesssCommitTriesAgainAsItEnds)
{
    ShortBusyTimeout timeout(20000);
    // 60 seconds for a single wait against a busy timeout of 20 seconds: a writer that just slept
    // would run out of time, so success can come only from being woken by the commit.
    state_store::set_busy_fallback_step_us_for_testing(std::int64_t {60} * 1000 * 1000);
    std::promise<void> waiting;
    std::atomic_bool told {false};
    struct Restore
    {
        ~Restore()
        {
            state_store::set_busy_wait_hook_for_testing({});
            state_store::set_busy_fallback_step_us_for_testing(0);
        }
    } restore;
    state_store::set_busy_wait_hook_for_testing([&](int) {
        if (!told.exchange(true))
            waiting.set_value();
    });
    auto holder = open_store();
    ASSERT_TRUE(holder->set_setting(QStringLiteral("k"), QStringLiteral("before")));
    std::promise<bool> opened;
    std::promise<void> go;
    // A promise instead of a plain flag, so that the main thread can wait for the write with a
    // time limit and tell "late" from "never".
    std::promise<bool> wrote;
    std::thread other_thread([&] {
        SqliteDesktopStateStore other(path());
        opened.set_value(other.open());
        go.get_future().wait();
        wrote.set_value(other.set_setting(QStringLiteral("k"), QStringLiteral("other")));
    });
    ASSERT_TRUE(opened.get_future().get());
    ASSERT_TRUE(holder->exec_sql(QStringLiteral("begin immediate transaction")));
    ASSERT_TRUE(holder->set_setting(QStringLiteral("k"), QStringLiteral("holder")));
    go.set_value();
    // The commit below must come after the writer has begun to wait; otherwise the write could
    // succeed without the wake-up being tried.
    const bool seen_waiting = waiting.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(holder->exec_sql(QStringLiteral("commit")));
    std::future<bool> written = wrote.get_future();
    // Far inside the busy timeout; a writer that slept its step out would still be waiting.
    const bool in_time = written.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
    other_thread.join();
    EXPECT_TRUE(seen_waiting);
    EXPECT_TRUE(in_time) << "the writer slept past the commit it waited for";
    EXPECT_TRUE(written.get());
    EXPECT_EQ(holder->setting(QStringLiteral("k")), QStringLiteral("other"));
}

// The commit hook that wakes busy waits replaces SQLite's automatic checkpoint: it must still
// checkpoint, or the write-ahead log grows with every commit for as long as the agent runs.
TEST_F(StateStoreTest, ManyCommitsKeepTheWriteAheadLogCheckpointed)
{
    auto store = open_store();
    RawConnection raw(path());
    const qint64 page = raw.scalar(QStringLiteral("pragma page_size")).toLongLong();
    ASSERT_GT(page, 0);
    // With 4096-byte pages a log frame takes 4096 + 24 = 4120 bytes. 1500 commits without a
    // checkpoint would need at least 6,180,000 bytes, while the limit of 1100 frames is 4,532,000.
    // Using seven keys in turn keeps the table small, so it is the log that grows and not the
    // data.
    for (int i = 0; i < 1500; ++i)
        ASSERT_TRUE(store->set_setting(QStringLiteral("k%1").arg(i % 7), QString::number(i)));
    // A log checkpointed at a thousand pages starts again from its beginning and never holds
    // many more; without a checkpoint it holds a frame or more for each of the commits.
    EXPECT_LE(QFileInfo(path() + QStringLiteral("-wal")).size(), 1100 * (page + 24));
}

// The runtime's connection writes every transfer's end, and each lane's next upload waits for
// it: while it waits for the write lock, a lane's checkpoint lets it go first, and goes on as
// soon as its transaction has ended.
TEST_F(StateStoreTest, ALaneYieldsTheWriteLockToThePriorityConnectionWhileItWaits)
{
    ShortBusyTimeout timeout(20000);
    // The hold is set to 60 seconds so that it cannot run out during the test and let the lane go
    // on for the wrong reason.
    state_store::set_priority_hold_us_for_testing(std::int64_t {60} * 1000 * 1000);
    std::promise<void> waiting;
    std::atomic_bool told {false};
    struct Restore
    {
        ~Restore()
        {
            state_store::set_busy_wait_hook_for_testing({});
            state_store::set_yield_hook_for_testing({});
            state_store::set_priority_hold_us_for_testing(0);
        }
    } restore;
    auto holder = open_store();
    ASSERT_TRUE(holder->set_setting(QStringLiteral("k"), QStringLiteral("before")));
    std::promise<bool> opened;
    std::promise<void> go;
    std::promise<bool> wrote;
    std::thread priority_thread([&] {
        SqliteDesktopStateStore runtime(path());
        // The priority is set before the open, so the connection has it from its first write on.
        runtime.set_write_priority(true);
        opened.set_value(runtime.open());
        go.get_future().wait();
        wrote.set_value(runtime.set_setting(QStringLiteral("k"), QStringLiteral("runtime")));
    });
    ASSERT_TRUE(opened.get_future().get());
    // Installed only after the priority store has opened, so that a wait during its open is not
    // mistaken for the wait on the holder's transaction.
    state_store::set_busy_wait_hook_for_testing([&](int) {
        if (!told.exchange(true))
            waiting.set_value();
    });
    ASSERT_TRUE(holder->exec_sql(QStringLiteral("begin immediate transaction")));
    ASSERT_TRUE(holder->set_setting(QStringLiteral("k"), QStringLiteral("holder")));
    std::future<bool> written = wrote.get_future();
    go.set_value();
    // The lane may start only once the priority connection is really waiting; with no one waiting
    // there would be nothing to yield to.
    EXPECT_EQ(waiting.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::promise<QString> seen;
    std::promise<void> yielding;
    state_store::set_yield_hook_for_testing([&] { yielding.set_value(); });
    // The lane reads right after its yield returns. If it reads "runtime", the priority write was
    // already committed by then; "holder" or "before" would mean that it went ahead too soon.
    std::thread lane_thread([&] {
        SqliteDesktopStateStore lane(path());
        const bool lane_open = lane.open();
        state_store::yield_to_priority_writer(20000);
        seen.set_value(lane_open ? lane.setting(QStringLiteral("k")).value_or(QString()) : QStringLiteral("<not open>"));
    });
    std::future<QString> after_yield = seen.get_future();
    std::future<void> yielded = yielding.get_future();
    // Either the lane yields, or (wrongly) it reads at once: only then may the holder commit.
    while (after_yield.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready
           && yielded.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    }
    // Frees the write lock: the waiting priority connection writes next, and the end of its
    // transaction lets the lane go on.
    EXPECT_TRUE(holder->exec_sql(QStringLiteral("commit")));
    EXPECT_EQ(after_yield.get(), QStringLiteral("runtime")) << "the lane did not wait for the priority connection";
    EXPECT_TRUE(written.get());
    priority_thread.join();
    lane_thread.join();
}

// The holder keeps its transaction open until the other thread has given up, so both attempts have
// to end with a lock error after the short timeout, and the holder's own write must still commit.
TEST_F(StateStoreTest, BusyDatabaseGivesTheLockErrorAndLosesNothing)
{
    auto holder = open_store();
    ASSERT_TRUE(holder->set_setting(QStringLiteral("k"), QStringLiteral("before")));
    ShortBusyTimeout short_timeout(50);

    std::promise<bool> opened;
    std::promise<void> go;
    QString begin_error;
    QString write_error;
    // Starts as true so that the later check proves that the write was tried and refused, not just
    // that the variable was never set.
    bool wrote = true;
    std::thread other_thread([&] {
        SqliteDesktopStateStore other(path());
        opened.set_value(other.open());
        go.get_future().wait();
        // The begin fails, so the write after it runs outside a transaction of its own and has to
        // wait for the lock and fail by itself.
        other.exec_sql(QStringLiteral("begin immediate transaction"), &begin_error);
        wrote = other.set_setting(QStringLiteral("k"), QStringLiteral("other"), &write_error);
    });
    ASSERT_TRUE(opened.get_future().get());
    EXPECT_TRUE(holder->exec_sql(QStringLiteral("begin immediate transaction")));
    EXPECT_TRUE(holder->set_setting(QStringLiteral("k"), QStringLiteral("holder")));
    go.set_value();
    other_thread.join();
    EXPECT_TRUE(begin_error.contains(QLatin1String("locked"))) << begin_error.toStdString();
    EXPECT_FALSE(wrote);
    EXPECT_TRUE(write_error.contains(QLatin1String("locked"))) << write_error.toStdString();

    ASSERT_TRUE(holder->exec_sql(QStringLiteral("commit")));
    EXPECT_EQ(holder->setting(QStringLiteral("k")), QStringLiteral("holder"));
    RawConnection raw(path());
    // Checks the whole file for damage after the refused writes.
    EXPECT_EQ(raw.scalar(QStringLiteral("pragma integrity_check")), QStringLiteral("ok"));
}

// Runs each statement through the store's own connection, where foreign keys are switched on, so
// both check constraints and references take effect.
TEST_F(StateStoreTest, SchemaConstraintsHold)
{
    auto store = open_store();
    struct Case
    {
        const char *sql;
        bool accepted;
    };
    // The order matters: the queue row q has to exist before the staging rows, and the root r
    // before the rows that refer to it. The limits are tested from both sides: -1 is accepted and
    // -2 refused, 32768 characters are accepted and 32769 refused. A null upload_init_accepted
    // passes where 2 does not.
    const Case cases[] = {
        { "insert into vault_sync_items(sync_root_id, relative_path, updated_at) values('none', "
          "'a', 1)",
            false },
        { "insert into transfer_queue(queue_id, product, direction, state, created_at, "
          "updated_at) values('q', 'relay', 'send', 'queued', 1, 1)",
            true },
        { "insert into cloud_upload_staging values('q', -1, 'v')", true },
        { "insert into cloud_upload_staging values('q', -2, 'v')", false },
        { "insert into cloud_upload_staging values('q', 1, printf('%.*c', 32768, 'x'))", true },
        { "insert into cloud_upload_staging values('q', 2, printf('%.*c', 32769, 'x'))", false },
        { "insert into relay_resume_transfers(resume_key, transfer_id, upload_init_accepted, "
          "updated_at) values('send:a', 'a', 2, 1)",
            false },
        { "insert into relay_resume_transfers(resume_key, transfer_id, upload_init_accepted, "
          "updated_at) values('send:b', 'b', null, 1)",
            true },
        { "insert into vault_sync_roots(sync_root_id, workspace_id, vault_id, local_path, "
          "updated_at) values('r', 'w', 'v', '/tmp/r', 1)",
            true },
        { "insert into vault_sync_items(sync_root_id, relative_path, updated_at) values('r', 'a', "
          "1)",
            true },
        { "insert into vault_sync_conditions(condition_id, sync_root_id, severity, category, "
          "created_at, updated_at) values('c', 'r', 'error', 'x', 1, 1)",
            true },
        { "insert into vault_sync_mutation_intents(intent_id, sync_root_id, mutation_kind, "
          "mutation_state, object_id, created_at, updated_at) values('i', 'r', 'move', 'begun', "
          "'o', 1, 1)",
            true },
        { "insert into schema_migrations values(7, 1)", true },
    };
    for (const Case &c : cases) {
        QString error;
        EXPECT_EQ(store->exec_sql(QLatin1String(c.sql), &error), c.accepted)
            << c.sql << " " << error.toStdString();
        // The error text must be empty exactly when the statement was accepted, so callers can
        // rely on either signal.
        EXPECT_EQ(error.isEmpty(), c.accepted) << c.sql;
    }
    // Deleting the parents has to take the dependent rows along: items, conditions and intents
    // with the root, staging rows with the queue entry. None of the rows named a secret, so
    // secure_store_cleanup must stay empty too.
    ASSERT_TRUE(store->exec_sql(QStringLiteral("delete from vault_sync_roots")));
    ASSERT_TRUE(store->exec_sql(QStringLiteral("delete from transfer_queue")));
    RawConnection raw(path());
    for (const char *table : { "vault_sync_items", "vault_sync_conditions",
             "vault_sync_mutation_intents", "cloud_upload_staging", "secure_store_cleanup" }) {
        EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from %1").arg(QLatin1String(table))),
            QStringLiteral("0"))
            << table;
    }
    // A version above the ones this build knows does not stop the next open.
    SqliteDesktopStateStore again(path());
    EXPECT_TRUE(again.open());
}

// The error argument is optional. The failing statement matters most here, since that is the case
// with a message to store and nowhere to put it.
TEST_F(StateStoreTest, NullErrorPointerStillRuns)
{
    auto store = open_store();
    EXPECT_TRUE(store->set_setting(QStringLiteral("k"), QStringLiteral("v"), nullptr));
    EXPECT_FALSE(store->exec_sql(QStringLiteral("not sql"), nullptr));
    EXPECT_EQ(store->setting(QStringLiteral("k"), nullptr), QStringLiteral("v"));
}

} // namespace sqlite_desktop_state_store_test
