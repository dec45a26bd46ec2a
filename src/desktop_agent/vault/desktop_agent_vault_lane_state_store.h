#pragma once

#include <QString>

namespace vorlen::desktop {
class SqliteDesktopStateStore;
}

namespace vorlen::desktop::agent_detail {

// The state database connection a vault transfer lane keeps between a download's checkpoints,
// so each block's checkpoint costs its commit and not a connection of its own. One per thread:
// it is opened, used and closed on the thread that asks (a lane's, for the life of the lane).
// A database file that is not the one it opened (removed, or replaced by another) is opened
// anew. Null with `error` set when the database cannot be opened.
SqliteDesktopStateStore *lane_state_store(const QString &path, QString *error);

} // namespace vorlen::desktop::agent_detail
