#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/state/sqlite_desktop_state_store_p.h"

#include <QDir>
#include <QFileInfo>

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace vorlen::desktop {

using namespace state_store;

// One caller's grouped write and what became of it; it lives on the caller's stack, which
// waits until `done`.
struct GroupedMember
{
    const SqliteDesktopStateStore::GroupedWrite *write = nullptr;
    bool claimed = false;
    bool done = false;
    bool ok = false;
    QString error;
};

struct GroupedWriters
{
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<GroupedMember *> queued;
    // A connection is taking the write lock to commit the queued writes.
    bool leading = false;
};

namespace {

std::function<void(std::size_t)> g_grouped_write_queued_hook;

const QString kGroupedWriteLost
    = QStringLiteral("The grouped write's transaction ended before it could run.");
const QString kGroupedWriteFailed = QStringLiteral("The grouped write failed.");

GroupedWriters &grouped_writers_of_file(const QString &database_path);

GroupedWriters &grouped_writers_of(SqliteDesktopStateStorePrivate &d)
{
    if (!d.grouped_writers)
        d.grouped_writers = &grouped_writers_of_file(d.database_path);
    return *d.grouped_writers;
}

// A statement that ends a member's savepoint may fail, and some failures end the whole
// transaction: the members after it would then commit one by one, unseen by the group.
bool transaction_open(const QSqlDatabase &database)
{
    sqlite3 *db = sqlite_handle(database);
    return db && sqlite3_get_autocommit(db) == 0;
}

void run_member(SqliteDesktopStateStore &store, const QSqlDatabase &database, GroupedMember &member)
{
    QString error;
    bool ok = transaction_open(database)
        && exec_kept_statement(database, QStringLiteral("savepoint grouped_write"), &error);
    if (!ok) {
        member.ok = false;
        member.error = error.isEmpty() ? kGroupedWriteLost : error;
        return;
    }
    ok = (*member.write)(store, &error)
        && exec_kept_statement(database, QStringLiteral("release grouped_write"), &error);
    if (!ok) {
        QString ignored;
        (void)exec_kept_statement(database, QStringLiteral("rollback to grouped_write"), &ignored);
        (void)exec_kept_statement(database, QStringLiteral("release grouped_write"), &ignored);
    }
    member.ok = ok;
    member.error = ok ? QString() : (error.isEmpty() ? kGroupedWriteFailed : error);
}

// Takes the queued writes into the transaction open on `store`, round after round while more
// arrive, up to the bound.
void absorb_grouped_writes(SqliteDesktopStateStore &store, const QSqlDatabase &database,
    GroupedWriters &writers, std::vector<GroupedMember *> &claimed)
{
    for (;;) {
        std::vector<GroupedMember *> round;
        {
            const std::lock_guard lock(writers.mutex);
            while (!writers.queued.empty() && claimed.size() + round.size() < kMaxGroupedWrites) {
                GroupedMember *member = writers.queued.front();
                writers.queued.pop_front();
                member->claimed = true;
                round.push_back(member);
            }
        }
        if (round.empty())
            return;
        for (GroupedMember *member : round) {
            run_member(store, database, *member);
            claimed.push_back(member);
        }
    }
}

void publish_grouped_writes(GroupedWriters &writers, const std::vector<GroupedMember *> &claimed,
    bool committed, const QString &commit_error)
{
    if (claimed.empty())
        return;
    {
        const std::lock_guard lock(writers.mutex);
        for (GroupedMember *member : claimed) {
            if (!committed && member->ok) {
                member->ok = false;
                member->error = commit_error.isEmpty() ? kGroupedWriteFailed : commit_error;
            }
            member->done = true;
        }
    }
    writers.changed.notify_all();
}

} // namespace

bool exec_kept_statement(const QSqlDatabase &database, const QString &sql, QString *error)
{
    KeptStatement statement(database, sql);
    if (!statement.ready(error))
        return false;
    return exec_query(*statement, error);
}

namespace state_store {

void set_grouped_write_queued_hook_for_testing(std::function<void(std::size_t queued)> hook)
{
    g_grouped_write_queued_hook = std::move(hook);
}

} // namespace state_store

bool SqliteDesktopStateStore::begin_write_group(QString *error)
{
    if (d->write_group_open) {
        set_error(error, QStringLiteral("A write group is already open on this connection"));
        return false;
    }
    if (!d->connection_usable_here()) {
        set_error(error, QStringLiteral("Desktop state database connection is unavailable on this thread"));
        return false;
    }
    QSqlDatabase database = d->connection();
    QSqlQuery begin(database);
    if (!exec_query(begin, QStringLiteral("begin immediate transaction"), error))
        return false;
    d->write_group_open = true;
    return true;
}

bool SqliteDesktopStateStore::commit_write_group(QString *error)
{
    if (!d->write_group_open) {
        set_error(error, QStringLiteral("No write group is open on this connection"));
        return false;
    }
    QSqlDatabase database = d->connection();
    // Writes of other connections waiting now share this commit instead of one each.
    GroupedWriters &writers = grouped_writers_of(*d);
    std::vector<GroupedMember *> claimed;
    absorb_grouped_writes(*this, database, writers, claimed);
    d->write_group_open = false;
    QString commit_error;
    bool committed = false;
    if (!state_store::run_write_group_commit_hook(&commit_error))
        database.rollback();
    else
        committed = commit_or_rollback(database, &commit_error);
    publish_grouped_writes(writers, claimed, committed, commit_error);
    if (committed)
        clear_error(error);
    else
        set_error(error, commit_error);
    return committed;
}

void SqliteDesktopStateStore::roll_back_write_group()
{
    if (!d->write_group_open)
        return;
    d->write_group_open = false;
    d->connection().rollback();
}

namespace {

GroupedWriters &grouped_writers_of_file(const QString &database_path)
{
    static std::mutex mutex;
    // One entry per database file this process writes, kept for the life of the process.
    static std::map<QString, std::unique_ptr<GroupedWriters>> by_file;
    const QString key = QDir::cleanPath(QFileInfo(database_path).absoluteFilePath());
    const std::lock_guard lock(mutex);
    std::unique_ptr<GroupedWriters> &entry = by_file[key];
    if (!entry)
        entry = std::make_unique<GroupedWriters>();
    return *entry;
}

// Queues `own` with the other writes waiting on `writers` and returns once a commit has taken
// it. When no one leads, this caller does: `lead` begins a transaction on some connection and
// commits it, which takes every write queued by then (this one first), and says whether it began.
template<typename Lead>
bool queue_grouped_write(GroupedWriters &writers, GroupedMember &own, QString *error, const Lead &lead)
{
    std::unique_lock lock(writers.mutex);
    writers.queued.push_back(&own);
    if (g_grouped_write_queued_hook) {
        const std::size_t queued = writers.queued.size();
        lock.unlock();
        g_grouped_write_queued_hook(queued);
        lock.lock();
    }
    while (!own.done) {
        // A write taken by another group waits for that group's commit.
        if (writers.leading || own.claimed) {
            writers.changed.wait(lock);
            continue;
        }
        writers.leading = true;
        lock.unlock();
        QString begin_error;
        const bool begun = lead(&begin_error);
        lock.lock();
        writers.leading = false;
        if (!begun && !own.claimed) {
            writers.queued.erase(std::find(writers.queued.begin(), writers.queued.end(), &own));
            own.ok = false;
            own.error = begin_error.isEmpty() ? kGroupedWriteFailed : begin_error;
            own.done = true;
        }
        writers.changed.notify_all();
    }
    const bool ok = own.ok;
    const QString own_error = own.error;
    lock.unlock();
    if (!ok)
        set_error(error, own_error);
    return ok;
}

} // namespace

bool SqliteDesktopStateStore::lead_write_group(int begin_attempts, QString *begin_error)
{
    bool begun = false;
    // The lock passes from writer to writer under load, and a begin polling for it can lose
    // the race past one busy timeout without anyone holding it that long: it waits again.
    for (int attempt = 1;; ++attempt) {
        yield_to_priority_writer(busy_timeout_ms());
        QSqlQuery begin(d->connection());
        begun = exec_query(begin, QStringLiteral("begin immediate transaction"), begin_error);
        if (begun || !sql_error_is_busy(begin))
            break;
        run_vault_checkpoint_busy_hook(attempt);
        if (attempt >= begin_attempts)
            break;
    }
    if (begun) {
        QString ignored;
        d->write_group_open = true;
        (void)commit_write_group(&ignored);
    }
    return begun;
}

bool SqliteDesktopStateStore::write_grouped(const GroupedWrite &write, QString *error, int begin_attempts)
{
    clear_error(error);
    if (!write) {
        set_error(error, kGroupedWriteFailed);
        return false;
    }
    if (!d->connection_usable_here()) {
        set_error(error, QStringLiteral("Desktop state database connection is unavailable on this thread"));
        return false;
    }
    GroupedMember own;
    own.write = &write;
    if (d->write_group_open) {
        run_member(*this, d->connection(), own);
        if (!own.ok)
            set_error(error, own.error);
        return own.ok;
    }
    return queue_grouped_write(grouped_writers_of(*d), own, error,
        [&](QString *begin_error) { return lead_write_group(begin_attempts, begin_error); });
}

bool SqliteDesktopStateStore::write_grouped_leading_on(const QString &database_path,
    const LeadingConnection &lead_on, const GroupedWrite &write, QString *error, int begin_attempts)
{
    clear_error(error);
    if (!write || !lead_on) {
        set_error(error, kGroupedWriteFailed);
        return false;
    }
    GroupedMember own;
    own.write = &write;
    return queue_grouped_write(grouped_writers_of_file(database_path), own, error, [&](QString *begin_error) {
        const std::shared_ptr<SqliteDesktopStateStore> leader = lead_on(begin_error);
        if (!leader)
            return false;
        if (!leader->d->connection_usable_here() || leader->d->write_group_open) {
            set_error(begin_error, QStringLiteral("Desktop state database connection is unavailable on this thread"));
            return false;
        }
        return leader->lead_write_group(begin_attempts, begin_error);
    });
}

} // namespace vorlen::desktop
