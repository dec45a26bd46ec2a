#pragma once

#include "desktop_client/state/sqlite_desktop_state_store.h"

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
