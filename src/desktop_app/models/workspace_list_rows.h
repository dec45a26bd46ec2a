#pragma once

#include <QString>

#include <utility>
#include <vector>

// What the workspace list models share: the lookup by id and the move of the selected mark.

template <typename Row>
const Row *workspace_row_by_id(const std::vector<Row> &rows, const QString &id)
{
    const QString wanted = id.trimmed();
    for (const Row &row : rows) {
        if (row.workspace_id == wanted)
            return &row;
    }
    return nullptr;
}

// Sets selected to the trimmed id; true when that moved the mark.
inline bool move_selected_workspace_id(QString &selected, QString id)
{
    id = id.trimmed();
    if (id == selected)
        return false;
    selected = std::move(id);
    return true;
}
