#pragma once

#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "support/qt_gtest_printers.h"

#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QTemporaryDir>
#include <QUuid>
#include <QVariant>

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include <sqlite3.h>

namespace vorlen::desktop::testing {

// How many times the store's statement whose text starts with `sql_start` has run since it was
// prepared; -1 when its connection holds no such statement. Runs add up only while a statement
// is kept, so this tells a kept statement from one prepared anew for each use.
inline int statement_runs(const SqliteDesktopStateStore &store, const char *sql_start)
{
    const QVariant handle = QSqlDatabase::database(store.connection_name(), false).driver()->handle();
    sqlite3 *db = *static_cast<sqlite3 *const *>(handle.data());
    for (sqlite3_stmt *statement = sqlite3_next_stmt(db, nullptr); statement;
         statement = sqlite3_next_stmt(db, statement)) {
        if (std::string_view(sqlite3_sql(statement)).starts_with(sql_start))
            return sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_RUN, 0);
    }
    return -1;
}

// The text of the store's statement whose text starts with `sql_start`, with the values bound to
// it now in place (NULL where none is); a null text when its connection holds no such statement.
inline QString statement_with_bound_values(
    const SqliteDesktopStateStore &store, const char *sql_start)
{
    const QVariant handle
        = QSqlDatabase::database(store.connection_name(), false).driver()->handle();
    sqlite3 *db = *static_cast<sqlite3 *const *>(handle.data());
    for (sqlite3_stmt *statement = sqlite3_next_stmt(db, nullptr); statement;
         statement = sqlite3_next_stmt(db, statement)) {
        if (!std::string_view(sqlite3_sql(statement)).starts_with(sql_start))
            continue;
        char *expanded = sqlite3_expanded_sql(statement);
        const QString text = QString::fromUtf8(expanded ? expanded : "");
        sqlite3_free(expanded);
        return text;
    }
    return QString();
}

// A plain connection of the test's own on a state database file, to seed and inspect it
// beside the store under test.
class RawConnection
{
public:
    explicit RawConnection(const QString &path)
        : name_(QStringLiteral("test-raw-%1").arg(QUuid::createUuid().toString(QUuid::Id128)))
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
        database.setDatabaseName(path);
        database.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        opened_ = database.open();
    }
    ~RawConnection()
    {
        {
            QSqlDatabase database = QSqlDatabase::database(name_, false);
            database.close();
        }
        QSqlDatabase::removeDatabase(name_);
    }
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;

    bool opened() const { return opened_; }
    QSqlDatabase database() const { return QSqlDatabase::database(name_, false); }

    // Runs each statement; returns the first error text, or empty.
    QString exec(const QStringList &statements) const
    {
        for (const QString &sql : statements) {
            QSqlQuery query(database());
            if (!query.exec(sql))
                return query.lastError().text() + QStringLiteral(" in: ") + sql;
        }
        return QString();
    }
    QString exec(const QString &sql) const { return exec(QStringList { sql }); }

    // Every row as its values joined with "|"; NULL shows as "<null>".
    QStringList rows(const QString &sql) const
    {
        QStringList result;
        QSqlQuery query(database());
        if (!query.exec(sql)) {
            result << QStringLiteral("<error> ") + query.lastError().text();
            return result;
        }
        while (query.next()) {
            QStringList values;
            for (int i = 0; i < query.record().count(); ++i)
                values << (query.value(i).isNull() ? QStringLiteral("<null>")
                                                   : query.value(i).toString());
            result << values.join(QLatin1Char('|'));
        }
        return result;
    }
    QString scalar(const QString &sql) const
    {
        const QStringList all = rows(sql);
        return all.isEmpty() ? QString() : all.first();
    }

private:
    QString name_;
    bool opened_ = false;
};

// Tables with their columns, indexes and triggers (with their stored text). Columns are
// sorted by name when `sort_columns`, since files brought up from older layouts hold added
// columns last.
inline QString schema_dump(const RawConnection &raw, bool sort_columns)
{
    QStringList out;
    for (const QString &table : raw.rows(
             QStringLiteral("select name from sqlite_master where type = 'table' order by name"))) {
        out << QStringLiteral("table ") + table;
        QStringList columns
            = raw.rows(QStringLiteral("select name, type, \"notnull\", dflt_value, pk from "
                                      "pragma_table_info('%1')")
                           .arg(table));
        if (sort_columns)
            std::sort(columns.begin(), columns.end());
        for (const QString &column : columns)
            out << QStringLiteral("  ") + column;
    }
    for (const QString &index : raw.rows(QStringLiteral(
             "select name || ' ' || sql from sqlite_master where type = 'index' and sql is not "
             "null order by name")))
        out << QStringLiteral("index ") + index;
    for (const QString &trigger : raw.rows(QStringLiteral(
             "select name, sql from sqlite_master where type = 'trigger' order by name")))
        out << QStringLiteral("trigger ") + trigger;
    return out.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

// Every row of every table, in a stable order.
inline QString data_dump(const RawConnection &raw)
{
    QStringList out;
    for (const QString &table : raw.rows(
             QStringLiteral("select name from sqlite_master where type = 'table' order by name"))) {
        QStringList rows = raw.rows(QStringLiteral("select * from %1").arg(table));
        std::sort(rows.begin(), rows.end());
        out << QStringLiteral("table ") + table;
        for (const QString &row : rows)
            out << QStringLiteral("  ") + row;
    }
    return out.join(QLatin1Char('\n'));
}

// The columns of the row `where` picks in `table` whose value SQLite holds as `type` ("null",
// "integer", "text"), in the table's order: this tells NULL from empty text and a number from
// its text, which the readers do not.
inline QStringList columns_stored_as(
    const RawConnection &raw, const QString &table, const QString &where, const char *type)
{
    QStringList columns;
    const QString names = QStringLiteral("select name from pragma_table_info('%1') order by cid");
    for (const QString &column : raw.rows(names.arg(table))) {
        const QString stored = QStringLiteral("select typeof(%1) from %2 where %3");
        if (raw.scalar(stored.arg(column, table, where)) == QLatin1String(type))
            columns << column;
    }
    return columns;
}

// Every field of two resume records.
inline void expect_same_vault_resume_record(
    const DesktopVaultResumeRecord &actual, const DesktopVaultResumeRecord &expected)
{
    EXPECT_EQ(actual.transfer_id, expected.transfer_id);
    EXPECT_EQ(actual.direction, expected.direction);
    EXPECT_EQ(actual.workspace_id, expected.workspace_id);
    EXPECT_EQ(actual.vault_id, expected.vault_id);
    EXPECT_EQ(actual.parent_object_id, expected.parent_object_id);
    EXPECT_EQ(actual.search_scope_object_id, expected.search_scope_object_id);
    EXPECT_EQ(actual.scope_object_id, expected.scope_object_id);
    EXPECT_EQ(actual.object_id, expected.object_id);
    EXPECT_EQ(actual.object_version, expected.object_version);
    EXPECT_EQ(actual.metadata_generation, expected.metadata_generation);
    EXPECT_EQ(actual.local_path, expected.local_path);
    EXPECT_EQ(actual.destination_root, expected.destination_root);
    EXPECT_EQ(actual.output_commit_policy, expected.output_commit_policy);
    EXPECT_EQ(actual.display_name, expected.display_name);
    EXPECT_EQ(actual.batch_id, expected.batch_id);
    EXPECT_EQ(actual.relative_path, expected.relative_path);
    EXPECT_EQ(actual.local_relative_path, expected.local_relative_path);
    EXPECT_EQ(actual.file_size, expected.file_size);
    EXPECT_EQ(actual.file_last_modified_ms, expected.file_last_modified_ms);
    EXPECT_EQ(actual.source_identity_json, expected.source_identity_json);
    EXPECT_TRUE(actual.expected_file_format == expected.expected_file_format);
    EXPECT_EQ(actual.has_authenticated_format_expectation,
        expected.has_authenticated_format_expectation);
    EXPECT_EQ(actual.require_output_path_absent, expected.require_output_path_absent);
    EXPECT_EQ(actual.chunk_size, expected.chunk_size);
    EXPECT_EQ(actual.chunk_count, expected.chunk_count);
    EXPECT_EQ(actual.chunks_done, expected.chunks_done);
    EXPECT_EQ(actual.bytes_done, expected.bytes_done);
    EXPECT_EQ(actual.bytes_total, expected.bytes_total);
    EXPECT_EQ(actual.prepared, expected.prepared);
    EXPECT_EQ(actual.resume_eligible, expected.resume_eligible);
    EXPECT_EQ(actual.auto_resume, expected.auto_resume);
    EXPECT_EQ(actual.upload_file_key_ref, expected.upload_file_key_ref);
    EXPECT_EQ(actual.public_vault_intake_upload, expected.public_vault_intake_upload);
    EXPECT_EQ(actual.public_vault_intake_url, expected.public_vault_intake_url);
    EXPECT_EQ(actual.public_vault_intake_api_base_url, expected.public_vault_intake_api_base_url);
    EXPECT_EQ(actual.vault_intake_public_key_b64, expected.vault_intake_public_key_b64);
    EXPECT_EQ(actual.upload_prepare_token_ref, expected.upload_prepare_token_ref);
    EXPECT_EQ(actual.sender_note_ref, expected.sender_note_ref);
    EXPECT_EQ(actual.access_code_ref, expected.access_code_ref);
    EXPECT_EQ(actual.require_human_verification, expected.require_human_verification);
    EXPECT_EQ(actual.upload_format_version, expected.upload_format_version);
    EXPECT_EQ(actual.finalize_upload_request_json, expected.finalize_upload_request_json);
    EXPECT_EQ(actual.authorization_generation, expected.authorization_generation);
    EXPECT_EQ(actual.last_error, expected.last_error);
    EXPECT_EQ(actual.updated_at, expected.updated_at);
}

class StateStoreTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    // Fresh files pay one sync per schema statement; a memory-backed folder, where there is
    // one, keeps the suite fast without changing what the files hold.
    static QString temporary_root()
    {
        const QFileInfo shm(QStringLiteral("/dev/shm"));
        return shm.isDir() && shm.isWritable()
            ? shm.absoluteFilePath() + QStringLiteral("/vf-state-XXXXXX")
            : QString();
    }

    QString path() const
    {
        return dir_.filePath(QStringLiteral("state/vorlenfile-desktop.sqlite"));
    }

    // A store opened on the test thread; fails the test when it cannot open.
    std::unique_ptr<SqliteDesktopStateStore> open_store()
    {
        auto store = std::make_unique<SqliteDesktopStateStore>(path());
        QString error;
        EXPECT_TRUE(store->open(&error)) << error.toStdString();
        return store;
    }

    QTemporaryDir dir_
        = temporary_root().isEmpty() ? QTemporaryDir() : QTemporaryDir(temporary_root());
};

} // namespace vorlen::desktop::testing
