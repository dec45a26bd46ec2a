#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

namespace vorlen::native {

// One active Dero Zaru of the account.
struct WorkspaceFilePass
{
    QString dero_zaru_id; // positive decimal, no leading zero
    QString tier; // "T1" to "T4"
    std::int64_t max_file_size = 0;
};

struct WorkspaceFilePassList
{
    bool loaded = false; // the reply was an array or an empty object
    bool valid = false; // every entry passed
    QList<WorkspaceFilePass> passes; // empty whenever valid is false
};

// One bad entry invalidates the whole list.
[[nodiscard]] WorkspaceFilePassList parse_workspace_dero_zarues(const QByteArray &body);

} // namespace vorlen::native
