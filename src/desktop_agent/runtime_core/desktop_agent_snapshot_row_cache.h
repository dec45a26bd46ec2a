#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <vector>

namespace vorlen::desktop::agent_detail {

// Turns a list of rows into the JSON array of a snapshot, converting only the rows that differ
// from the ones it converted last time. With thousands of queue rows and a snapshot built
// several times a second, converting every row each time was most of the runtime thread's work.
// A row is reused only when it compares equal to the one its JSON was made from, so the array
// is always what a fresh conversion gives. Runtime thread only, like the builder that owns it.
template <typename Row> class AgentSnapshotRowCache
{
public:
    // `key_of(row)` names a row; `to_json(row)` converts one. Rows sharing a key stay correct,
    // they are just converted again.
    // `rows` holds rows or references to them.
    template <typename Rows, typename KeyOf, typename ToJson>
    QJsonArray to_json(const Rows &rows, KeyOf &&key_of, ToJson &&to_json)
    {
        ++pass_;
        bool same_as_last = static_cast<qsizetype>(rows.size()) == last_.size();
        // Each row's own JSON: rows sharing a key must not take each other's.
        std::vector<QJsonObject> converted;
        converted.reserve(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Row &row = rows[i];
            const QString key = key_of(row);
            auto found = entries_.find(key);
            if (found == entries_.end()) {
                found = entries_.insert(key, Entry { row, compacted(to_json(row)), 0, -1 });
                same_as_last = false;
            } else if (!(found->row == row)) {
                found->row = row;
                found->json = compacted(to_json(row));
                same_as_last = false;
            }
            if (found->position != static_cast<qsizetype>(i))
                same_as_last = false;
            found->pass = pass_;
            found->position = static_cast<qsizetype>(i);
            converted.push_back(found->json);
        }
        if (!same_as_last) {
            QJsonArray array;
            for (const QJsonObject &json : converted)
                array.append(json);
            last_ = array;
        }
        // Rows that went away take their JSON with them.
        if (entries_.size() > static_cast<qsizetype>(rows.size())) {
            for (auto it = entries_.begin(); it != entries_.end();) {
                if (it->pass != pass_)
                    it = entries_.erase(it);
                else
                    ++it;
            }
        }
        return last_;
    }

private:
    // An object made field by field holds the room its container grew to on the way, a third or
    // more of a transfer row's; a detached copy holds what it uses, and the cache keeps a
    // thousand rows a list until each changes.
    static QJsonObject compacted(const QJsonObject &made)
    {
        QJsonObject compact = made;
        (void)compact.begin();
        return compact;
    }

    struct Entry
    {
        Row row;
        QJsonObject json;
        std::uint64_t pass = 0;
        qsizetype position = -1;
    };

    QHash<QString, Entry> entries_;
    QJsonArray last_;
    std::uint64_t pass_ = 0;
};

} // namespace vorlen::desktop::agent_detail
