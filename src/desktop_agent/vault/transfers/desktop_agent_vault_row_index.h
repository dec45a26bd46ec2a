#pragma once

#include <QHash>
#include <QStringList>
#include <QString>
#include <QStringView>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

namespace vorlen::desktop::agent_detail {

// Finds the first row of a vector with a given key without scanning the vector: with thousands of
// ended transfer rows kept, a scan per look-up made every transfer's bookkeeping cost grow with the
// rows before it. The vector stays the truth: a hit is checked against its row, and a row count the
// index did not see (a row appended or erased behind its back) rebuilds it before it answers.
// A row whose key changes in place is found again only under its old key's check: the coordinator
// replaces a row only by one of the same key; anything else calls invalidate().
class AgentVaultRowIndex
{
public:
    template <typename Row, typename KeyOf>
    [[nodiscard]] std::optional<std::size_t> find(const std::vector<Row> &rows, const QString &key, KeyOf key_of)
    {
        ++m_lookups;
        if (key.isEmpty())
            return std::nullopt;
        if (m_indexed_count == rows.size()) {
            const auto hit = m_rows.constFind(key);
            if (hit == m_rows.constEnd())
                return std::nullopt;
            if (*hit < rows.size() && QStringView(key_of(rows[*hit])) == key)
                return *hit;
        }
        rebuild(rows, key_of);
        const auto hit = m_rows.constFind(key);
        if (hit == m_rows.constEnd())
            return std::nullopt;
        return *hit;
    }

    // The caller appended one row with this key at the end of rows.
    template <typename Row>
    void appended(const std::vector<Row> &rows, const QString &key)
    {
        if (rows.empty() || m_indexed_count + 1 != rows.size()) {
            invalidate();
            return;
        }
        if (!key.isEmpty()) {
            if (m_rows.contains(key))
                m_shadowed = true;
            else
                m_rows.insert(key, rows.size() - 1);
        }
        m_indexed_count = rows.size();
    }

    // The caller erased the row at `position`, keyed `key`, from rows. The rows after it move up
    // one: their entries follow without hashing every key again, as a rebuild would. A key held
    // by two rows leaves the second unindexed, so with one around the index is rebuilt instead.
    template <typename Row>
    void erased(const std::vector<Row> &rows, std::size_t position, const QString &key)
    {
        const auto hit = m_rows.find(key);
        if (m_shadowed || m_indexed_count != rows.size() + 1 || hit == m_rows.end() || *hit != position) {
            invalidate();
            return;
        }
        m_rows.erase(hit);
        for (auto it = m_rows.begin(); it != m_rows.end(); ++it) {
            if (*it > position)
                --*it;
        }
        m_indexed_count = rows.size();
    }

    // The caller erased the rows at `positions` (ascending, distinct), keyed `keys` in the same
    // order, in one pass: each entry after them moves up by the erased rows before it.
    template <typename Row>
    void erased(const std::vector<Row> &rows, const std::vector<std::size_t> &positions, const QStringList &keys)
    {
        if (positions.empty())
            return;
        if (m_shadowed || m_indexed_count != rows.size() + positions.size()
            || positions.size() != static_cast<std::size_t>(keys.size())) {
            invalidate();
            return;
        }
        for (qsizetype i = 0; i < keys.size(); ++i) {
            const auto hit = m_rows.find(keys.at(i));
            if (hit == m_rows.end() || *hit != positions[static_cast<std::size_t>(i)]) {
                invalidate();
                return;
            }
            m_rows.erase(hit);
        }
        for (auto it = m_rows.begin(); it != m_rows.end(); ++it) {
            if (*it > positions.front())
                *it -= static_cast<std::size_t>(std::lower_bound(positions.begin(), positions.end(), *it) - positions.begin());
        }
        m_indexed_count = rows.size();
    }

    void invalidate() { m_indexed_count = std::numeric_limits<std::size_t>::max(); }
    [[nodiscard]] int rebuild_count() const { return m_rebuilds; }
    [[nodiscard]] qint64 lookup_count() const { return m_lookups; }

private:
    template <typename Row, typename KeyOf>
    void rebuild(const std::vector<Row> &rows, KeyOf key_of)
    {
        ++m_rebuilds;
        m_rows.clear();
        m_shadowed = false;
        m_rows.reserve(static_cast<qsizetype>(rows.size()));
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const QStringView row_key(key_of(rows[i]));
            if (row_key.isEmpty())
                continue;
            if (m_rows.contains(row_key.toString()))
                m_shadowed = true;
            else
                m_rows.insert(row_key.toString(), i);
        }
        m_indexed_count = rows.size();
    }

    QHash<QString, std::size_t> m_rows;
    std::size_t m_indexed_count = std::numeric_limits<std::size_t>::max();
    // Some key is held by more than one row.
    bool m_shadowed = false;
    int m_rebuilds = 0;
    qint64 m_lookups = 0;
};

} // namespace vorlen::desktop::agent_detail
