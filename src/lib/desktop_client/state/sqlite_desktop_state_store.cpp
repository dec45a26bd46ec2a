#include "desktop_client/state/sqlite_desktop_state_store.h"

#include "core/desktop_diagnostics.h"
#include "core/private_paths.h"
#include "desktop_client/config/desktop_profile_id.h"
#include "desktop_client/state/sqlite_desktop_state_store_p.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStandardPaths>
#include <QThread>
#include <QUrl>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace vorlen::desktop {

namespace state_store {

namespace {
std::atomic<int> g_busy_timeout_ms { kBusyTimeoutMs };
std::atomic<int> g_migration_lock_refresh_ms { kMigrationLockRefreshMs };
std::atomic<int> g_abandoned_migration_lock_ms { kAbandonedMigrationLockMs };
std::function<void(const QString &)> g_migration_lock_hook;
// An open whose migration only failed because a reader held the WAL is tried this often.
constexpr int kOpenAttemptsWhenWalBlocked = 3;

// Keeps a held lock file's modification time current from a thread of its own, so that one
// long statement (a vacuum of a large file) cannot leave a live holder looking stale.
class LockFileRefresher
{
public:
    LockFileRefresher(const QString &path, int interval_ms)
        : path_(QFile::encodeName(path))
        , thread_([this, interval_ms] { run(interval_ms); })
    {
    }
    ~LockFileRefresher()
    {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    LockFileRefresher(const LockFileRefresher &) = delete;
    LockFileRefresher &operator=(const LockFileRefresher &) = delete;

private:
    void run(int interval_ms)
    {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(
            lock, std::chrono::milliseconds(std::max(interval_ms, 1)), [this] { return stop_; }))
            ::utimensat(AT_FDCWD, path_.constData(), nullptr, 0);
    }

    const QByteArray path_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_; // last: it starts once everything it uses exists
};

// QLockFile writes its holder's process id on the first line.
bool names_a_holder(const QByteArray &head)
{
    const qsizetype end = head.indexOf('\n');
    if (end <= 0)
        return false;
    bool ok = false;
    const qlonglong pid = head.left(end).toLongLong(&ok);
    return ok && pid > 0;
}

// The lock file at `path` when it names no holder and no one holds its native lock, opened
// read-only; -1 otherwise. A live QLockFile holder takes that lock the moment the file exists.
int open_unclaimed_lock_file(const QByteArray &path, struct stat *info)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    char head[64] = {};
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    if (::fstat(fd, info) != 0 || !S_ISREG(info->st_mode) || got < 0
        || names_a_holder(QByteArray(head, int(got))) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A migration killed between creating its lock file and writing its id leaves a file QLockFile
// can only age out after kMigrationLockStaleMs, and every open until then would fail as busy.
// Such a file, older than a creator needs to lock it, is removed; true when it was.
bool remove_abandoned_lock_file(const QString &lock_path)
{
    const QByteArray path = QFile::encodeName(lock_path);
    struct stat held {};
    const int fd = open_unclaimed_lock_file(path, &held);
    if (fd < 0)
        return false;
    const qint64 now_ms = QDateTime::currentMSecsSinceEpoch();
    const qint64 made_ms = qint64(held.st_mtim.tv_sec) * 1000 + held.st_mtim.tv_nsec / 1000000;
    // Unlinked under our native lock and only if the path still names this file, so two
    // removers cannot take away a lock file made in between.
    struct stat current {};
    const bool removed = std::abs(now_ms - made_ms) >= g_abandoned_migration_lock_ms.load()
        && ::stat(path.constData(), &current) == 0 && current.st_ino == held.st_ino
        && current.st_dev == held.st_dev && ::unlink(path.constData()) == 0;
    ::close(fd);
    return removed;
}

// Adds every row of `sql` to `hash`; false when the statement fails.
bool hash_rows(const QSqlDatabase &database, QCryptographicHash &hash, const QString &sql)
{
    QSqlQuery query(database);
    if (!query.exec(sql))
        return false;
    const int columns = query.record().count();
    while (query.next()) {
        for (int column = 0; column < columns; ++column) {
            hash.addData(query.value(column).toString().toUtf8());
            hash.addData(QByteArrayView("\x1f", 1));
        }
        hash.addData(QByteArrayView("\x1e", 1));
    }
    hash.addData(QByteArrayView("\x1d", 1));
    return !query.lastError().isValid();
}

// What the migration looks at besides the schema objects: the journal mode, the applied
// versions and whether any row still needs its rewrite. Cheap enough for every open.
bool hash_migration_rows(const QSqlDatabase &database, QCryptographicHash &hash)
{
    return hash_rows(database, hash, QStringLiteral("pragma journal_mode"))
        && hash_rows(database, hash, QStringLiteral("select version from schema_migrations order by version"))
        // The one rewrite of rows the migration makes on every open: Vault Intake addresses
        // written by older builds.
        && hash_rows(database, hash,
            QStringLiteral("select exists(select 1 from vault_resume_transfers where "
                           "instr(public_vault_intake_url, '/vault-secure-inbox/') > 0 or "
                           "instr(public_vault_intake_api_base_url, "
                           "'/api/v1/vault-secure-inbox/') > 0)"));
}

// Everything the migration looks at: the rows above and every schema object's definition.
// Two files alike in all of it get the same steps from `migrate`.
std::optional<QByteArray> schema_fingerprint(const QSqlDatabase &database)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash_migration_rows(database, hash)
        || !hash_rows(database, hash,
            QStringLiteral("select type, name, tbl_name, coalesce(sql, '') from sqlite_master "
                           "order by type, name"))) {
        return std::nullopt;
    }
    return hash.result();
}

// Which file a path names and whether it may have been rewritten under us: the birth time
// tells a new file on a reused inode apart, the size and modification time an overwrite.
struct FileIdentity
{
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t born_ns = 0;
    std::int64_t modified_ns = 0;
    std::int64_t size = 0;
    bool operator==(const FileIdentity &) const = default;
};

std::optional<FileIdentity> file_identity(const QString &path)
{
    struct statx info {};
    const QByteArray name = QFile::encodeName(path);
    if (::statx(AT_FDCWD, name.constData(), 0, STATX_BASIC_STATS | STATX_BTIME, &info) != 0
        || !S_ISREG(info.stx_mode))
        return std::nullopt;
    const auto ns = [](const struct statx_timestamp &t) {
        return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
    };
    FileIdentity identity;
    identity.device = makedev(info.stx_dev_major, info.stx_dev_minor);
    identity.inode = info.stx_ino;
    // Without a birth time the change time stands in: it moves more often, never less.
    identity.born_ns = (info.stx_mask & STATX_BTIME) ? ns(info.stx_btime) : ns(info.stx_ctime);
    identity.modified_ns = ns(info.stx_mtime);
    identity.size = std::int64_t(info.stx_size);
    return identity;
}

std::optional<std::int64_t> schema_cookie(const QSqlDatabase &database)
{
    QSqlQuery query(database);
    if (!query.exec(QStringLiteral("pragma schema_version")) || !query.next())
        return std::nullopt;
    bool ok = false;
    const std::int64_t cookie = query.value(0).toLongLong(&ok);
    return ok ? std::optional<std::int64_t>(cookie) : std::nullopt;
}

// A file found current, as its open saw it. SQLite moves the schema cookie on every schema
// change, so the same file with the same cookie still has the schema that was verified.
struct VerifiedFile
{
    FileIdentity identity;
    std::int64_t cookie = 0;
    QByteArray rows;
};

// Fingerprints of files this process has just migrated: migrating such a file again would
// change nothing, so its later opens skip the migration lock and the migration's checks.
// Files verified against them are remembered by path, so that each checkpoint's open of an
// unchanged file compares a cookie and a few rows instead of every schema definition.
std::mutex g_current_schemas_mutex;
QSet<QByteArray> g_current_schemas;
QHash<QString, VerifiedFile> g_verified_files;
std::function<void(const QString &)> g_schema_verification_hook;

std::optional<VerifiedFile> verified_file_state(const QString &path, const QSqlDatabase &database)
{
    const std::optional<FileIdentity> identity = file_identity(path);
    const std::optional<std::int64_t> cookie = identity ? schema_cookie(database) : std::nullopt;
    QCryptographicHash rows(QCryptographicHash::Sha256);
    if (!cookie || !hash_migration_rows(database, rows))
        return std::nullopt;
    return VerifiedFile { *identity, *cookie, rows.result() };
}

// `opened` is the file's identity taken before the connection opened: a file changed or
// replaced in between is verified in full and not remembered.
bool schema_known_current(const QString &path, const QSqlDatabase &database,
    const std::optional<FileIdentity> &opened)
{
    {
        const std::lock_guard lock(g_current_schemas_mutex);
        if (g_current_schemas.isEmpty())
            return false;
    }
    const std::optional<VerifiedFile> seen = verified_file_state(path, database);
    const bool stable = seen && opened && seen->identity == *opened;
    if (stable) {
        const std::lock_guard lock(g_current_schemas_mutex);
        const auto known = g_verified_files.constFind(path);
        if (known != g_verified_files.cend() && known->identity == seen->identity
            && known->cookie == seen->cookie && known->rows == seen->rows)
            return true;
    }
    if (g_schema_verification_hook)
        g_schema_verification_hook(path);
    const std::optional<QByteArray> print = schema_fingerprint(database);
    const std::lock_guard lock(g_current_schemas_mutex);
    if (!print || !g_current_schemas.contains(*print))
        return false;
    if (stable)
        g_verified_files.insert(path, *seen);
    return true;
}

void remember_current_schema(const QString &path, const QSqlDatabase &database)
{
    const std::optional<QByteArray> print = schema_fingerprint(database);
    const std::optional<VerifiedFile> seen = verified_file_state(path, database);
    const std::lock_guard lock(g_current_schemas_mutex);
    if (print)
        g_current_schemas.insert(*print);
    if (print && seen)
        g_verified_files.insert(path, *seen);
    else
        g_verified_files.remove(path);
}

// QLockFile::tryLock(timeout_ms), but an abandoned lock file does not hold it back.
bool take_migration_lock(QLockFile &lock, const QString &lock_path, int timeout_ms)
{
    const QDeadlineTimer deadline(std::max(timeout_ms, 0));
    int pause_ms = 20;
    for (;;) {
        if (lock.tryLock(0))
            return true;
        if (lock.error() != QLockFile::LockFailedError)
            return false;
        if (remove_abandoned_lock_file(lock_path))
            continue;
        const qint64 left_ms = deadline.remainingTime();
        if (left_ms <= 0)
            return false;
        QThread::msleep(std::min<qint64>(pause_ms, left_ms));
        pause_ms = std::min(pause_ms * 2, 500);
    }
}
// With debug logging on, each connection reports a write lock it held for 500 ms or more and a
// begin that waited a second or more for one, with its thread and the statement's kind only
// (never its values): who keeps the other writers waiting.
struct WriteLockProbe
{
    std::int64_t write_start_ns = 0;
    std::string first_statement;
};

std::int64_t probe_now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// "insert into transfer_queue", "begin immediate transaction", "COMMIT": the words before any
// column list, condition or value.
std::string probe_statement_kind(sqlite3_stmt *statement)
{
    const char *sql = statement ? sqlite3_sql(statement) : nullptr;
    std::string text = sql ? std::string(sql).substr(0, 64) : std::string();
    for (const char *end : { "(", " where ", " values", " set ", " select ", "\n", "=", ":", "'" }) {
        const std::size_t at = text.find(end);
        if (at != std::string::npos)
            text.resize(at);
    }
    return text;
}

void probe_report(const char *what, std::int64_t elapsed_ms, const std::string &first, const std::string &last)
{
    char thread[32] = {};
    pthread_getname_np(pthread_self(), thread, sizeof thread);
    VF_LOG_DEBUG("statestore {} elapsed_ms={} thread={} first={} last={}", what, elapsed_ms, thread, first, last);
}

int probe_trace(unsigned type, void *context, void *p, void *x)
{
    auto *probe = static_cast<WriteLockProbe *>(context);
    if (type == SQLITE_TRACE_CLOSE) {
        delete probe;
        return 0;
    }
    auto *statement = static_cast<sqlite3_stmt *>(p);
    const std::int64_t ns = *static_cast<sqlite3_int64 *>(x);
    const std::int64_t now = probe_now_ns();
    const bool writing = sqlite3_txn_state(sqlite3_db_handle(statement), nullptr) == SQLITE_TXN_WRITE;
    if (writing && probe->write_start_ns == 0) {
        probe->write_start_ns = now;
        probe->first_statement = probe_statement_kind(statement);
        if (ns >= 1000000000)
            probe_report("lock_wait", ns / 1000000, probe->first_statement, probe->first_statement);
    } else if (!writing && probe->write_start_ns != 0) {
        const std::int64_t held_ms = (now - probe->write_start_ns) / 1000000;
        if (held_ms >= 500)
            probe_report("write_lock_held", held_ms, probe->first_statement, probe_statement_kind(statement));
        probe->write_start_ns = 0;
    } else if (!writing && !sqlite3_stmt_readonly(statement) && ns >= 500000000) {
        // One statement in its own transaction: its time includes its wait for the lock.
        const std::string kind = probe_statement_kind(statement);
        probe_report("autocommit_write_slow", ns / 1000000, kind, kind);
    }
    return 0;
}

// SQLite's own busy handler sleeps 1, 2, 5, 10, 15 ms and longer between its tries, so a writer
// that finds another connection of this process inside a commit of a millisecond or two sleeps
// well past its end. This one waits for the end of any write transaction of this process's
// connections (their commit and roll-back hooks say when), at most 50 microseconds doubling up
// to a millisecond for writers it cannot hear (another process), and gives up after the same
// busy timeout.
std::atomic_bool g_busy_wait_hook_set {false};
std::function<void(int)> g_busy_wait_hook;
std::atomic_bool g_write_commit_hook_set {false};
std::function<void(const QString &)> g_write_commit_hook;
std::function<bool(QString *)> g_write_group_commit_hook;
std::atomic<std::int64_t> g_busy_step_us_for_testing {0};

struct WriteEnds
{
    std::mutex mutex;
    std::condition_variable ended;
    std::uint64_t count = 0;
    // While the runtime's connection waits for the write lock, the others let it go first:
    // until this time, refreshed at each of its tries and cleared as its transaction ends.
    std::chrono::steady_clock::time_point priority_until {};
};

// How long one try of the priority connection holds the others back.
constexpr std::int64_t kPriorityHoldUs = 5000;
std::atomic<std::int64_t> g_priority_hold_us {kPriorityHoldUs};

WriteEnds &write_ends()
{
    static WriteEnds ends;
    return ends;
}

std::uint64_t write_ends_seen()
{
    WriteEnds &ends = write_ends();
    const std::lock_guard lock(ends.mutex);
    return ends.count;
}

void note_write_end(const SqliteDesktopStateStorePrivate &d)
{
    WriteEnds &ends = write_ends();
    {
        const std::lock_guard lock(ends.mutex);
        ++ends.count;
        if (d.write_priority)
            ends.priority_until = {};
    }
    ends.ended.notify_all();
}

// Called once a commit has taken place and its write lock is released; it replaces SQLite's
// own automatic checkpoint hook, so it checkpoints as that one would.
int write_committed(void *context, sqlite3 *db, const char *name, int frames)
{
    const auto &d = *static_cast<const SqliteDesktopStateStorePrivate *>(context);
    note_write_end(d);
    if (g_write_commit_hook_set.load())
        g_write_commit_hook(d.connection_name);
    if (d.autocheckpoint_pages > 0 && frames >= d.autocheckpoint_pages)
        (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
}

void write_rolled_back(void *context)
{
    note_write_end(*static_cast<const SqliteDesktopStateStorePrivate *>(context));
}

int retry_while_busy(void *context, int count)
{
    using Clock = std::chrono::steady_clock;
    auto &d = *static_cast<SqliteDesktopStateStorePrivate *>(context);
    const auto now = Clock::now();
    if (count == 0) {
        d.busy_began = now;
        d.busy_ends_seen = write_ends_seen();
    }
    const auto deadline = d.busy_began + std::chrono::milliseconds(d.busy_timeout_ms);
    WriteEnds &ends = write_ends();
    std::unique_lock lock(ends.mutex);
    const bool giving_up = now >= deadline;
    if (d.write_priority)
        ends.priority_until = giving_up ? Clock::time_point {}
                                        : now + std::chrono::microseconds(g_priority_hold_us.load());
    // After the priority mark: a test told of this wait may count on the others yielding to it.
    if (g_busy_wait_hook_set.load()) {
        lock.unlock();
        g_busy_wait_hook(count);
        lock.lock();
    }
    if (giving_up)
        return 0;
    const std::int64_t forced = g_busy_step_us_for_testing.load();
    const auto step = std::chrono::microseconds(
        forced > 0 ? forced : std::min<std::int64_t>(1000, std::int64_t {50} << std::min(count, 5)));
    const auto step_end = std::min<Clock::time_point>(now + step, deadline);
    // An end since the last try (counted from the first) frees the lock: try again at once,
    // unless the priority connection is waiting for it too.
    for (;;) {
        const auto at = Clock::now();
        const bool yielding = !d.write_priority && ends.priority_until > at;
        if (at >= deadline || (!yielding && (ends.count != d.busy_ends_seen || at >= step_end)))
            break;
        ends.ended.wait_until(lock, yielding ? std::min(ends.priority_until, deadline) : step_end);
    }
    d.busy_ends_seen = ends.count;
    return 1;
}

// Replaces the handler the connection options (and the migration's pragma) installed.
void install_busy_wait(const QSqlDatabase &database, SqliteDesktopStateStorePrivate &d)
{
    const QVariant handle = database.driver() ? database.driver()->handle() : QVariant();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return;
    sqlite3 *db = *static_cast<sqlite3 *const *>(handle.data());
    if (!db)
        return;
    d.busy_timeout_ms = std::max(0, g_busy_timeout_ms.load());
    sqlite3_busy_handler(db, &retry_while_busy, &d);
    // Asked before the hook replaces the automatic checkpoint it reports.
    int pages = 0;
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, "pragma wal_autocheckpoint", -1, &statement, nullptr) == SQLITE_OK
        && sqlite3_step(statement) == SQLITE_ROW)
        pages = sqlite3_column_int(statement, 0);
    sqlite3_finalize(statement);
    d.autocheckpoint_pages = pages;
    sqlite3_wal_hook(db, &write_committed, &d);
    sqlite3_rollback_hook(db, &write_rolled_back, &d);
}

void install_write_lock_probe(const QSqlDatabase &database)
{
    if (!desktop_debug_logging_enabled())
        return;
    const QVariant handle = database.driver() ? database.driver()->handle() : QVariant();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return;
    sqlite3 *db = *static_cast<sqlite3 *const *>(handle.data());
    if (db)
        sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE | SQLITE_TRACE_CLOSE, probe_trace, new WriteLockProbe);
}

} // namespace

int busy_timeout_ms()
{
    return g_busy_timeout_ms.load();
}

void set_busy_wait_hook_for_testing(std::function<void(int count)> hook)
{
    g_busy_wait_hook_set.store(false);
    g_busy_wait_hook = std::move(hook);
    g_busy_wait_hook_set.store(static_cast<bool>(g_busy_wait_hook));
}

void set_write_commit_hook_for_testing(std::function<void(const QString &connection_name)> hook)
{
    g_write_commit_hook_set.store(false);
    g_write_commit_hook = std::move(hook);
    g_write_commit_hook_set.store(static_cast<bool>(g_write_commit_hook));
}

void set_write_group_commit_hook_for_testing(std::function<bool(QString *error)> hook)
{
    g_write_group_commit_hook = std::move(hook);
}

bool run_write_group_commit_hook(QString *error)
{
    return !g_write_group_commit_hook || g_write_group_commit_hook(error);
}

namespace {
std::function<void()> g_yield_hook;
}

void set_yield_hook_for_testing(std::function<void()> hook)
{
    g_yield_hook = std::move(hook);
}

void yield_to_priority_writer(int timeout_ms)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0, timeout_ms));
    WriteEnds &ends = write_ends();
    std::unique_lock lock(ends.mutex);
    if (ends.priority_until > Clock::now() && g_yield_hook)
        g_yield_hook();
    while (ends.priority_until > Clock::now() && Clock::now() < deadline)
        ends.ended.wait_until(lock, std::min(ends.priority_until, deadline));
}

void set_priority_hold_us_for_testing(std::int64_t microseconds)
{
    g_priority_hold_us.store(microseconds > 0 ? microseconds : kPriorityHoldUs);
}

void set_busy_fallback_step_us_for_testing(std::int64_t microseconds)
{
    g_busy_step_us_for_testing.store(std::max<std::int64_t>(0, microseconds));
}

void set_busy_timeout_ms_for_testing(int milliseconds)
{
    g_busy_timeout_ms.store(milliseconds);
}

namespace {
std::mutex g_compare_and_save_hook_mutex;
CompareAndSaveHook g_compare_and_save_hook;
} // namespace

void set_compare_and_save_hook_for_testing(CompareAndSaveHook hook)
{
    std::lock_guard lock(g_compare_and_save_hook_mutex);
    g_compare_and_save_hook = std::move(hook);
}

CompareAndSaveHook compare_and_save_hook()
{
    std::lock_guard lock(g_compare_and_save_hook_mutex);
    return g_compare_and_save_hook;
}

void set_migration_lock_refresh_ms_for_testing(int milliseconds)
{
    g_migration_lock_refresh_ms.store(milliseconds);
}

void set_abandoned_migration_lock_ms_for_testing(int milliseconds)
{
    g_abandoned_migration_lock_ms.store(milliseconds);
}

void set_migration_lock_hook_for_testing(std::function<void(const QString &lock_path)> hook)
{
    g_migration_lock_hook = std::move(hook);
}

void set_schema_verification_hook_for_testing(std::function<void(const QString &database_path)> hook)
{
    g_schema_verification_hook = std::move(hook);
}

QString sql_error_text(const QSqlQuery &query)
{
    const QString text = query.lastError().text().trimmed();
    return text.isEmpty() ? QStringLiteral("SQLite query failed") : text;
}

QString sql_error_text(const QSqlDatabase &database)
{
    const QString text = database.lastError().text().trimmed();
    return text.isEmpty() ? QStringLiteral("SQLite database error") : text;
}

std::int64_t now_seconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

std::int64_t stamp_or_now(std::int64_t seconds)
{
    return seconds >= 1 ? seconds : now_seconds();
}

QVariant null_text()
{
    return QVariant(QMetaType::fromType<QString>());
}

QVariant url_or_null(const QUrl &url)
{
    return url.isEmpty() ? null_text() : QVariant(url.toString());
}

QString empty_if_null(const QString &text)
{
    return text.isNull() ? QStringLiteral("") : text;
}

QString url_text_or_null(const QUrl &url)
{
    return url.isEmpty() ? QString() : url.toString();
}

QUrl url_from_text(const QString &text)
{
    return text.isNull() ? QUrl() : QUrl(text, QUrl::TolerantMode);
}

QUrl url_from_column(const QVariant &value)
{
    return value.isNull() ? QUrl() : url_from_text(value.toString());
}

QString canonical_vertical_code(const QString &code)
{
    return code.trimmed().toUpper();
}

bool sql_error_is_busy(const QSqlQuery &query)
{
    // SQLITE_BUSY (5) and SQLITE_LOCKED (6), with or without an extended code.
    bool ok = false;
    const int code = query.lastError().nativeErrorCode().toInt(&ok);
    return ok && ((code & 0xff) == 5 || (code & 0xff) == 6);
}

sqlite3 *sqlite_handle(const QSqlDatabase &database)
{
    const QVariant handle = database.driver() ? database.driver()->handle() : QVariant();
    if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0)
        return *static_cast<sqlite3 *const *>(handle.data());
    return nullptr;
}

QString sql_json_text_array(const QStringList &texts)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(texts)).toJson(QJsonDocument::Compact));
}

bool exec_query(QSqlQuery &query, QString *error)
{
    if (!query.exec()) {
        set_error(error, sql_error_text(query));
        return false;
    }
    clear_error(error);
    return true;
}

bool exec_query(QSqlQuery &query, const QString &sql, QString *error)
{
    if (!query.exec(sql)) {
        set_error(error, sql_error_text(query));
        return false;
    }
    clear_error(error);
    return true;
}

bool commit_or_rollback(QSqlDatabase &database, QString *error)
{
    if (database.commit()) {
        clear_error(error);
        return true;
    }
    set_error(error, sql_error_text(database));
    database.rollback();
    return false;
}

} // namespace state_store

using namespace state_store;

QString desktop_state_path_in(const QString &base, const QString &profile_id, QString *error)
{
    const std::optional<QString> profile = canonical_desktop_profile_id(profile_id, error);
    if (!profile)
        return QString();
    clear_error(error);
    const QString file = QLatin1String(kDesktopStateDatabaseFileName);
    if (profile->isEmpty())
        return base.isEmpty() ? file : base + QLatin1Char('/') + file;
    const QString relative = QStringLiteral("profiles/") + *profile + QLatin1Char('/') + file;
    return base.isEmpty() ? relative : base + QLatin1Char('/') + relative;
}

bool desktop_state_store_skip_memory_accounting()
{
    return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
}

bool desktop_state_store_skip_page_cache_blocks()
{
    return sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0) == SQLITE_OK;
}

QString desktop_state_default_path(const QString &profile_id, QString *error)
{
    return desktop_state_path_in(
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation), profile_id, error);
}

QSqlDatabase SqliteDesktopStateStorePrivate::connection() const
{
    return QSqlDatabase::database(connection_name, false);
}

void SqliteDesktopStateStorePrivate::drop_prepared_statements()
{
    secure_cleanup.reset();
    vault_checkpoint.reset();
    // One still lent out finishes with its user, who holds a share of it.
    kept_by_text.clear();
    kept_sqlite.clear();
}

bool SqliteDesktopStateStorePrivate::connection_usable_here() const
{
    return (!owner_thread || QThread::currentThread() == owner_thread)
        && QSqlDatabase::contains(connection_name) && connection().isOpen();
}

void finish_cached_query(QSqlQuery &query)
{
    const qsizetype count = query.boundValues().size();
    for (qsizetype i = 0; i < count; ++i)
        query.bindValue(static_cast<int>(i), QVariant());
    query.finish();
}

namespace {

// Which store owns a connection name, so that helpers handed only the connection find its kept
// statements.
std::mutex g_stores_mutex;
QHash<QString, SqliteDesktopStateStorePrivate *> &stores_by_connection()
{
    static QHash<QString, SqliteDesktopStateStorePrivate *> stores;
    return stores;
}

SqliteDesktopStateStorePrivate *store_of(const QSqlDatabase &database)
{
    std::lock_guard lock(g_stores_mutex);
    return stores_by_connection().value(database.connectionName());
}

} // namespace

KeptStatement::KeptStatement(const QSqlDatabase &database, const QString &sql)
{
    SqliteDesktopStateStorePrivate *store = store_of(database);
    if (store && store->connection_usable_here()) {
        auto &slot = store->kept_by_text[sql];
        if (!slot) {
            auto kept = std::make_shared<SqliteDesktopStateStorePrivate::KeptByText>();
            kept->query = QSqlQuery(database);
            if (kept->query.prepare(sql))
                slot = std::move(kept);
        }
        if (slot && !slot->in_use) {
            kept_ = slot;
            kept_->in_use = true;
            query_ = &kept_->query;
            ready_ = true;
            return;
        }
        if (!slot)
            store->kept_by_text.remove(sql);
    }
    own_ = QSqlQuery(database);
    ready_ = own_.prepare(sql);
}

KeptStatement::~KeptStatement()
{
    finish_cached_query(*query_);
    if (kept_)
        kept_->in_use = false;
}

bool KeptStatement::ready(QString *error) const
{
    if (!ready_)
        set_error(error, sql_error_text(*query_));
    return ready_;
}

RawSqliteStatement::~RawSqliteStatement()
{
    reset();
}

void RawSqliteStatement::reset()
{
    sqlite3_finalize(statement_);
    statement_ = nullptr;
}

KeptSqliteStatement::KeptSqliteStatement(SqliteDesktopStateStorePrivate *store, const char *sql)
{
    prepare(store, store ? store->connection() : QSqlDatabase(), sql);
}

KeptSqliteStatement::KeptSqliteStatement(const QSqlDatabase &database, const char *sql)
{
    SqliteDesktopStateStorePrivate *store = store_of(database);
    prepare(store, database, sql);
}

void KeptSqliteStatement::prepare(
    SqliteDesktopStateStorePrivate *store, const QSqlDatabase &database, const char *sql)
{
    if (store && store->owner_thread && QThread::currentThread() != store->owner_thread) {
        error_ = QStringLiteral("The state database is used off its owning thread.");
        return;
    }
    db_ = database.isOpen() ? sqlite_handle(database) : nullptr;
    if (!db_) {
        error_ = QStringLiteral("The state database is not open.");
        return;
    }
    if (store && store->connection_name == database.connectionName()) {
        std::shared_ptr<SqliteDesktopStateStorePrivate::KeptSqlite> &slot = store->kept_sqlite[sql];
        if (!slot) {
            auto kept = std::make_shared<SqliteDesktopStateStorePrivate::KeptSqlite>();
            if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, kept->statement.out(), nullptr)
                != SQLITE_OK) {
                error_ = QString::fromUtf8(sqlite3_errmsg(db_));
                store->kept_sqlite.erase(sql);
                return;
            }
            slot = std::move(kept);
        }
        if (!slot->in_use) {
            kept_ = slot;
            kept_->in_use = true;
            statement_ = kept_->statement.get();
            return;
        }
    }
    if (sqlite3_prepare_v2(db_, sql, -1, own_.out(), nullptr) != SQLITE_OK) {
        error_ = QString::fromUtf8(sqlite3_errmsg(db_));
        own_.reset();
        return;
    }
    statement_ = own_.get();
}

KeptSqliteStatement::~KeptSqliteStatement()
{
    if (statement_) {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    if (kept_)
        kept_->in_use = false;
}

bool KeptSqliteStatement::ready(QString *error) const
{
    if (!statement_)
        set_error(error, error_);
    return statement_ != nullptr;
}

bool KeptSqliteStatement::step_failed(QString *error)
{
    failed_ = true;
    set_error(error, statement_ ? QString::fromUtf8(sqlite3_errmsg(db_)) : error_);
    return false;
}

void KeptSqliteStatement::bind(int index, const QString &text)
{
    if (!statement_)
        return;
    if (text.isNull())
        sqlite3_bind_null(statement_, index);
    else {
        const QByteArray utf8 = text.toUtf8();
        sqlite3_bind_text(statement_, index, utf8.constData(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT);
    }
}

void KeptSqliteStatement::bind(int index, std::int64_t value)
{
    if (statement_)
        sqlite3_bind_int64(statement_, index, value);
}

bool KeptSqliteStatement::next_row(QString *error)
{
    if (!statement_)
        return step_failed(error);
    const int status = sqlite3_step(statement_);
    if (status != SQLITE_ROW && status != SQLITE_DONE)
        return step_failed(error);
    clear_error(error);
    return status == SQLITE_ROW;
}

bool KeptSqliteStatement::run(QString *error)
{
    if (!statement_)
        return step_failed(error);
    int status = SQLITE_ROW;
    while (status == SQLITE_ROW)
        status = sqlite3_step(statement_);
    if (status != SQLITE_DONE)
        return step_failed(error);
    clear_error(error);
    return true;
}

QString KeptSqliteStatement::text(int column) const
{
    if (!statement_ || sqlite3_column_type(statement_, column) == SQLITE_NULL)
        return QString();
    const auto *bytes = reinterpret_cast<const char *>(sqlite3_column_text(statement_, column));
    return QString::fromUtf8(bytes, sqlite3_column_bytes(statement_, column));
}

bool KeptSqliteStatement::text_is(int column, QAnyStringView value) const
{
    if (!statement_ || sqlite3_column_type(statement_, column) == SQLITE_NULL)
        return value.isEmpty();
    const auto *bytes = reinterpret_cast<const char *>(sqlite3_column_text(statement_, column));
    return QAnyStringView::equal(QUtf8StringView(bytes, sqlite3_column_bytes(statement_, column)), value);
}

int KeptSqliteStatement::changes() const
{
    return statement_ ? sqlite3_changes(db_) : 0;
}

std::int64_t KeptSqliteStatement::integer(int column) const
{
    return statement_ ? sqlite3_column_int64(statement_, column) : 0;
}

bool KeptSqliteStatement::is_null(int column) const
{
    return !statement_ || sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

SqliteDesktopStateStore::SqliteDesktopStateStore(QString database_path)
    : d(std::make_unique<SqliteDesktopStateStorePrivate>())
{
    d->database_path = std::move(database_path);
    d->connection_name
        = QStringLiteral("vorlenfile-desktop-state-%1")
              .arg(QString::fromLatin1(QUuid::createUuid().toByteArray(QUuid::Id128)));
    std::lock_guard lock(g_stores_mutex);
    stores_by_connection().insert(d->connection_name, d.get());
}

SqliteDesktopStateStore::~SqliteDesktopStateStore()
{
    // A connection with no thread is closed by the thread that ends it.
    if (d->released_driver)
        (void)adopt_thread();
    d->drop_prepared_statements();
    {
        std::lock_guard lock(g_stores_mutex);
        stores_by_connection().remove(d->connection_name);
    }
    if (d->connection_name.isEmpty() || !QSqlDatabase::contains(d->connection_name))
        return;
    {
        QSqlDatabase database = d->connection();
        if (database.isValid())
            database.close();
    }
    QSqlDatabase::removeDatabase(d->connection_name);
}

const QString &SqliteDesktopStateStore::database_path() const
{
    return d->database_path;
}

const QString &SqliteDesktopStateStore::connection_name() const
{
    return d->connection_name;
}

QThread *SqliteDesktopStateStore::owner_thread() const
{
    return d->owner_thread;
}

void SqliteDesktopStateStore::set_write_priority(bool first)
{
    d->write_priority = first;
}

bool SqliteDesktopStateStore::in_write_group() const
{
    return d->write_group_open;
}

bool SqliteDesktopStateStore::open(QString *error)
{
    clear_error(error);
    if (QSqlDatabase::contains(d->connection_name) && d->connection().isOpen())
        return true;
    // An empty name would give SQLite's private temporary database: nothing would persist.
    if (d->database_path.trimmed().isEmpty()) {
        set_error(error, QStringLiteral("Desktop state database path is unavailable"));
        return false;
    }

    const QFileInfo file(d->database_path);
    const QDir directory = file.absoluteDir();
    if (make_private_directory(QFile::encodeName(directory.absolutePath()).toStdString())) {
        set_error(error, QStringLiteral("Could not create desktop state directory"));
        return false;
    }

    QSqlDatabase database = QSqlDatabase::contains(d->connection_name)
        ? d->connection()
        : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), d->connection_name);
    if (!database.isValid()) {
        set_error(error, QStringLiteral("Desktop state database connection is invalid"));
        return false;
    }
    database.setDatabaseName(d->database_path);
    database.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busy_timeout_ms()));

    // Most opens are of a file already migrated by this process (every checkpoint of a transfer
    // opens its own connection): the lock file alone costs a synced write, the checks many ms.
    // While someone holds the lock file (a migration elsewhere) the open still waits for it.
    const QString lock_path = d->database_path + QStringLiteral(".migration-lock");
    const std::optional<FileIdentity> opened = file_identity(d->database_path);
    if (opened && opened->size > 0 && !QFileInfo::exists(lock_path) && database.open()) {
        bool current = schema_known_current(d->database_path, database, opened);
        if (current) {
            QSqlQuery pragma(database);
            current = pragma.exec(QStringLiteral("pragma foreign_keys = on"));
        }
        if (current) {
            d->owner_thread = QThread::currentThread();
            d->wal_truncation_blocked = false;
            install_busy_wait(database, *d);
            install_write_lock_probe(database);
            return true;
        }
        database.close();
    }

    // Two agents of one profile started together, or a worker's own connection, may find the
    // same new or older file: one migration at a time, or their check-then-create steps collide
    // ("database is locked", duplicate version rows) and an open fails for nothing. Where no lock
    // file can be made (a read-only folder) the open goes on and fails or succeeds on its own.
    // Connections of this process queue on a mutex (the lock file's retry sleeps would make
    // them wait for 100 ms and more); the lock file is for other processes.
    static std::mutex in_process_migrations;
    const std::lock_guard in_process(in_process_migrations);
    QLockFile migration_lock(lock_path);
    // A holder that died is seen by its process id; a file not refreshed for the stale time is
    // stale whoever wrote it, so a reused process id cannot keep the lock for ever.
    migration_lock.setStaleLockTime(kMigrationLockStaleMs);
    if (!take_migration_lock(migration_lock, lock_path, busy_timeout_ms())
        && migration_lock.error() == QLockFile::LockFailedError) {
        set_error(error, QStringLiteral("Desktop state database is busy"));
        VF_LOG_WARNING("statestore open busy path_fp={}", diagnostic_fingerprint(d->database_path));
        return false;
    }
    // Destroyed before the lock file is removed.
    std::optional<LockFileRefresher> refresher;
    if (migration_lock.isLocked())
        refresher.emplace(lock_path, g_migration_lock_refresh_ms.load());
    if (g_migration_lock_hook)
        g_migration_lock_hook(lock_path);

    // SQLite gives a new database 0644 under the usual umask and its -wal and -shm files the
    // database's mode. Made only once the lock is ours, so a busy open creates nothing; a file
    // that cannot be made here fails in SQLite's own open below.
    make_private_file(QFile::encodeName(d->database_path).toStdString());
    for (const char *suffix : {"-wal", "-shm", "-journal"})
        restrict_private_file(QFile::encodeName(d->database_path + QLatin1String(suffix)).toStdString());

    for (int attempt = 1;; ++attempt) {
        if (!database.open()) {
            set_error(error, sql_error_text(database));
            VF_LOG_WARNING("statestore open failed path_fp={} error={}",
                diagnostic_fingerprint(d->database_path), sql_error_text(database));
            return false;
        }
        d->owner_thread = QThread::currentThread();
        d->wal_truncation_blocked = false;
        if (migrate(error)) {
            remember_current_schema(d->database_path, database);
            install_busy_wait(database, *d);
            install_write_lock_probe(database);
            return true;
        }
        d->drop_prepared_statements();
        database.close();
        if (!d->wal_truncation_blocked || attempt >= kOpenAttemptsWhenWalBlocked) {
            VF_LOG_WARNING("statestore migration failed path_fp={} attempt={} error={}",
                diagnostic_fingerprint(d->database_path), attempt, error ? *error : QString());
            return false;
        }
        VF_LOG_INFO("statestore wal busy, retrying open path_fp={} attempt={}",
            diagnostic_fingerprint(d->database_path), attempt);
    }
}

bool SqliteDesktopStateStore::move_to_thread(QThread *target, QString *error)
{
    clear_error(error);
    if (!target) {
        set_error(error, QStringLiteral("Desktop state database target thread is unavailable"));
        return false;
    }
    if (!QSqlDatabase::contains(d->connection_name))
        return true;
    QSqlDatabase database = d->connection();
    if (!database.isValid() || !database.driver()) {
        set_error(error, QStringLiteral("Desktop state database connection is invalid"));
        return false;
    }
    if (database.driver()->thread() == target)
        return true;
    d->drop_prepared_statements();
    // Qt 6.4 has no QSqlDatabase::moveToThread; the driver's thread is what Qt checks when
    // it hands out a named connection.
    database.driver()->moveToThread(target);
    if (database.driver()->thread() != target) {
        set_error(
            error, QStringLiteral("Could not move desktop state database to its execution thread"));
        return false;
    }
    d->owner_thread = target;
    return true;
}

bool SqliteDesktopStateStore::release_thread(QString *error)
{
    clear_error(error);
    if (d->released_driver)
        return true;
    QSqlDatabase database = QSqlDatabase::contains(d->connection_name) ? d->connection() : QSqlDatabase();
    if (!database.isValid() || !database.driver() || !database.isOpen()) {
        set_error(error, QStringLiteral("Desktop state database connection is invalid"));
        return false;
    }
    QSqlDriver *driver = database.driver();
    // Only a connection between transactions is let go: a transaction is its thread's to end.
    const QVariant handle = driver->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0) {
        set_error(error, QStringLiteral("Desktop state database connection is invalid"));
        return false;
    }
    sqlite3 *db = *static_cast<sqlite3 *const *>(handle.data());
    if (!db || sqlite3_get_autocommit(db) == 0) {
        set_error(error, QStringLiteral("Desktop state database connection is inside a transaction"));
        return false;
    }
    database = QSqlDatabase();
    driver->moveToThread(nullptr);
    if (driver->thread() != nullptr) {
        set_error(error, QStringLiteral("Could not release desktop state database from its thread"));
        return false;
    }
    d->released_driver = driver;
    d->owner_thread = nullptr;
    return true;
}

bool SqliteDesktopStateStore::adopt_thread(QString *error)
{
    clear_error(error);
    QThread *current = QThread::currentThread();
    if (!d->released_driver) {
        if (d->owner_thread == current)
            return true;
        set_error(error, QStringLiteral("Desktop state database connection is not released"));
        return false;
    }
    // Qt lets a thread pull only an object that has no thread.
    d->released_driver->moveToThread(current);
    if (d->released_driver->thread() != current) {
        set_error(error, QStringLiteral("Could not move desktop state database to its execution thread"));
        return false;
    }
    d->released_driver = nullptr;
    d->owner_thread = current;
    return true;
}

bool SqliteDesktopStateStore::exec_sql(const QString &sql, QString *error) const
{
    QSqlQuery query(d->connection());
    return exec_query(query, sql, error);
}

std::optional<std::int64_t> SqliteDesktopStateStore::others_commit_marker() const
{
    QSqlQuery query(d->connection());
    if (!query.exec(QStringLiteral("pragma data_version")) || !query.next())
        return std::nullopt;
    bool ok = false;
    const std::int64_t marker = query.value(0).toLongLong(&ok);
    return ok ? std::optional<std::int64_t>(marker) : std::nullopt;
}

qint64 SqliteDesktopStateStore::cached_page_bytes() const
{
    sqlite3 *db = sqlite_handle(d->connection());
    int current = 0;
    int highest = 0;
    if (!db || sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0) != SQLITE_OK)
        return -1;
    return current;
}

void SqliteDesktopStateStore::release_cached_pages()
{
    if (sqlite3 *db = sqlite_handle(d->connection()))
        sqlite3_db_release_memory(db);
}

} // namespace vorlen::desktop
