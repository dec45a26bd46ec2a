#pragma once

#include <QString>

namespace vorlen::desktop {
class SqliteDesktopStateStore;
}

namespace vorlen::desktop::agent_detail {

// The state database connection a vault transfer lane keeps between a download's checkpoints,
// so each block's checkpoint costs its commit and not a connection of its own. One per thread:
// it is opened, used and closed on the thread that asks (a lane's, until its pool has nothing
// to run or the lane ends).
// A database file that is not the one it opened (removed, or replaced by another) is opened
// anew. Null with `error` set when the database cannot be opened.
SqliteDesktopStateStore *lane_state_store(const QString &path, QString *error);

// Closes the calling thread's kept connection. A lane calls it when its pool goes idle, and as it
// finishes: the thread's own variables are destroyed after its QThread has said it ended, while
// the process goes on to free what that connection still uses.
void release_lane_state_store();

} // namespace vorlen::desktop::agent_detail
