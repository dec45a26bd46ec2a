#pragma once

#include "desktop_client/transfers/desktop_transfer_queue_record.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"

#include <QHash>
#include <QString>

#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

namespace vorlen::desktop::agent_detail {

// The queued, running and retrying vault rows of each sync root, kept as the rows change: every
// completion asks how many its root has left, and walking the rows for it made each one cost as
// much as the rows kept. The rows stay the truth: a row count it did not follow (rows added or
// erased behind its back) makes it count them again before it answers.
class AgentVaultUnfinishedRows
{
public:
    using Record = DesktopTransferQueueRecord;

    [[nodiscard]] static bool unfinished(const Record &record)
    {
        return record.product == DesktopTransferQueueProduct::vault
            && (record.state == DesktopTransferQueueState::queued || record.state == DesktopTransferQueueState::running
                || record.state == DesktopTransferQueueState::retrying);
    }

    // The caller replaced `before` by `after` in place.
    void replaced(const std::vector<Record> &rows, const Record &before, const Record &after)
    {
        if (m_counted != rows.size())
            return invalidate();
        add(before, -1);
        add(after, 1);
    }

    // The caller appended `record` at the end of rows.
    void appended(const std::vector<Record> &rows, const Record &record)
    {
        if (m_counted == kUncounted || m_counted + 1 != rows.size())
            return invalidate();
        m_counted = rows.size();
        add(record, 1);
    }

    // The caller erased `record` from rows.
    void erased(const std::vector<Record> &rows, const Record &record)
    {
        if (m_counted == kUncounted || m_counted != rows.size() + 1)
            return invalidate();
        m_counted = rows.size();
        add(record, -1);
    }

    // The caller erased `records` from rows at once.
    void erased(const std::vector<Record> &rows, const std::vector<Record> &records)
    {
        if (m_counted == kUncounted || m_counted != rows.size() + records.size())
            return invalidate();
        m_counted = rows.size();
        for (const Record &record : records)
            add(record, -1);
    }

    [[nodiscard]] int count(const std::vector<Record> &rows, const QString &sync_root_id)
    {
        if (m_counted != rows.size())
            recount(rows);
        return m_by_root.value(sync_root_id, 0);
    }

    void invalidate() { m_counted = kUncounted; }
    // Rows read by recounts: a completion that reads none costs the same whatever the rows kept.
    [[nodiscard]] qint64 rows_walked() const { return m_rows_walked; }

private:
    static constexpr std::size_t kUncounted = std::numeric_limits<std::size_t>::max();

    void add(const Record &record, int delta)
    {
        if (!unfinished(record))
            return;
        const std::optional<QString> root = vault_sync::sync_root_id_from_batch_id(record.batch_id);
        if (!root)
            return;
        int &n = m_by_root[*root];
        n += delta;
        if (n <= 0)
            m_by_root.remove(*root);
    }

    void recount(const std::vector<Record> &rows)
    {
        m_by_root.clear();
        m_counted = rows.size();
        m_rows_walked += static_cast<qint64>(rows.size());
        for (const Record &record : rows)
            add(record, 1);
    }

    QHash<QString, int> m_by_root;
    std::size_t m_counted = kUncounted;
    qint64 m_rows_walked = 0;
};

} // namespace vorlen::desktop::agent_detail
