/*
 * Gives each thread one cached database connection, held in a thread-local struct beside its path
 * and the file's device and inode numbers. A request reuses it while path and file still match.
 * Otherwise the old connection is closed before a new one is opened.
 */
#include "desktop_agent/vault/transfers/desktop_agent_vault_lane_state_store.h"

#include "desktop_client/state/sqlite_desktop_state_store.h"

#include <QFile>

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <utility>

namespace vorlen::desktop::agent_detail {

namespace {

std::optional<std::pair<dev_t, ino_t>> identity_of(const QString &path)
{
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return std::nullopt;
    return std::make_pair(status.st_dev, status.st_ino);
}

struct LaneConnection
{
    QString path;
    std::optional<std::pair<dev_t, ino_t>> identity;
    std::unique_ptr<SqliteDesktopStateStore> store;
};

thread_local LaneConnection held;

} // namespace

void release_lane_state_store()
{
    held.store.reset();
    held.identity.reset();
    held.path.clear();
}

SqliteDesktopStateStore *lane_state_store(const QString &path, QString *error)
{
    // A missing file has no identity, so the comparison fails even when the path is the same.
    if (held.store && held.path == path && held.identity && identity_of(path) == held.identity)
        return held.store.get();
    held.store.reset();
    auto store = std::make_unique<SqliteDesktopStateStore>(path);
    QString open_error;
    if (!store->open(&open_error)) {
        if (error)
            *error = open_error;
        return nullptr;
    }
    // Recorded only after a successful open; after a failure the store stays null and the next
    // request tries again.
    held.path = path;
    held.identity = identity_of(path);
    held.store = std::move(store);
    return held.store.get();
}

} // namespace vorlen::desktop::agent_detail
