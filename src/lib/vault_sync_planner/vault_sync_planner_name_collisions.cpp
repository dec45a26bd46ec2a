#include "vault_sync_planner/vault_sync_planner.h"

#include "desktop_client/vault/vault_crypto.h"
#include "vault_sync_planner/vault_sync_planner_p.h"

#include <QDir>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

namespace vorlen::desktop::vault_sync {

namespace planner {

namespace {

bool is_lookup_separator(char16_t c)
{
    switch (c) {
    case u' ': case u'\t': case u'\n': case u'\v': case u'\f': case u'\r':
    case u'.': case u'_': case u'-': case u'(': case u')': case u'[': case u']':
    case u'{': case u'}': case u'\\': case u'/':
        return true;
    default:
        return false;
    }
}

QString parent_of(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash < 0 ? QString() : path.left(slash);
}

struct Entry
{
    const LocalNode *node = nullptr;
    bool directory = false;
    // Position in its input list.
    qsizetype position = 0;
};

constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

std::uint64_t mix(std::uint64_t hash, char16_t unit)
{
    return (hash ^ unit) * kFnvPrime;
}

// The entry's name as its folder lists it: nearly always its path's tail, read in place.
QStringView name_view(const LocalNode &node, QString *held)
{
    const QString &path = node.relative_path();
    if (node.holds_name_text()) {
        *held = node.name();
        return *held;
    }
    return QStringView(path).mid(path.lastIndexOf(u'/') + 1);
}

// Folder, kind and lookup name as one text; two entries collide when theirs are equal.
QString lookup_key(const QString &path, const QString &name, bool directory)
{
    QString key = parent_of(path);
    key.append(directory ? u'\x1e' : u'\x1f');
    key.append(vault_name_lookup_key(name));
    return key;
}
QString lookup_key(const LocalNode &node, bool directory)
{
    return lookup_key(node.relative_path(), node.name(), directory);
}

// A hash of `lookup_key`, equal for equal keys.
std::uint64_t lookup_key_hash(const QString &path, QStringView name, bool directory)
{
    std::uint64_t hash = kFnvOffset;
    const qsizetype slash = path.lastIndexOf(u'/');
    for (qsizetype i = 0; i < slash; ++i)
        hash = mix(hash, path.at(i).unicode());
    hash = mix(hash, directory ? u'\x1e' : u'\x1f');
    bool ascii = true;
    for (const QChar c : name)
        ascii = ascii && c.unicode() < 0x80;
    if (!ascii) {
        for (const QChar c : vault::normalize_vault_search_text(name.toString()))
            hash = mix(hash, c.unicode());
        return hash;
    }
    // As vault_name_lookup_key does it for an ASCII name.
    bool pending_space = false;
    bool any = false;
    for (const QChar c : name) {
        if (is_lookup_separator(c.unicode())) {
            pending_space = any;
            continue;
        }
        if (pending_space)
            hash = mix(hash, u' ');
        pending_space = false;
        any = true;
        hash = mix(hash, c.toLower().unicode());
    }
    return hash;
}
std::uint64_t lookup_key_hash(const LocalNode &node, bool directory)
{
    QString held;
    return lookup_key_hash(node.relative_path(), name_view(node, &held), directory);
}

} // namespace

QString vault_name_lookup_key(const QString &name)
{
    // Most names are ASCII, for which normalisation changes nothing and the separator rule
    // is a plain split: the regular expressions are left to the rest.
    for (const QChar c : name) {
        if (c.unicode() >= 0x80)
            return vault::normalize_vault_search_text(name);
    }
    QString key;
    key.reserve(name.size());
    bool pending_space = false;
    for (const QChar c : name) {
        if (is_lookup_separator(c.unicode())) {
            pending_space = !key.isEmpty();
            continue;
        }
        if (pending_space)
            key.append(u' ');
        pending_space = false;
        key.append(c.toLower());
    }
    return key;
}

std::optional<PlanInput> without_vault_name_collisions(const PlanInput &input, QList<Action> *skips)
{
    // The vault keeps one item per name lookup token in a folder, per kind: of local names that
    // share one, only one can go up, and the others would fail against it for ever.
    // A pass over a large folder pays for this on every pass: each entry's key is hashed as it
    // is read, allocating nothing for an ASCII name, and only entries whose hashes meet are keyed.
    std::vector<Entry> entries;
    entries.reserve(std::size_t(input.local_directories.size() + input.local_files.size()));
    std::vector<std::pair<std::uint64_t, qsizetype>> hashes;
    hashes.reserve(entries.capacity());
    const auto add = [&](const QList<LocalNode> &list, bool directory) {
        for (qsizetype i = 0; i < list.size(); ++i)
            entries.push_back(Entry{&list.at(i), directory, i});
    };
    add(input.local_directories, true);
    add(input.local_files, false);
    hashes.resize(entries.size());
    for_each_slice(qsizetype(entries.size()), [&](qsizetype begin, qsizetype end) {
        for (qsizetype i = begin; i < end; ++i) {
            const Entry &entry = entries[std::size_t(i)];
            hashes[std::size_t(i)] = {lookup_key_hash(*entry.node, entry.directory), i};
        }
    });
    std::sort(hashes.begin(), hashes.end());
    // Groups by their first entry in scan order: directories, then files.
    std::map<qsizetype, std::vector<qsizetype>> groups;
    for (std::size_t run = 0; run < hashes.size();) {
        std::size_t end = run + 1;
        while (end < hashes.size() && hashes[end].first == hashes[run].first)
            ++end;
        if (end - run > 1) {
            QHash<QString, std::vector<qsizetype>> by_key;
            for (std::size_t i = run; i < end; ++i) {
                const Entry &entry = entries[std::size_t(hashes[i].second)];
                by_key[lookup_key(*entry.node, entry.directory)].push_back(hashes[i].second);
            }
            for (const std::vector<qsizetype> &group : std::as_const(by_key)) {
                if (group.size() > 1)
                    groups.emplace(group.front(), group);
            }
        }
        run = end;
    }
    // A vault item not synced here whose name a new local entry's meets at another path: it
    // downloads beside that entry, which would fail against it on its way up.
    struct VaultHeld
    {
        qsizetype entry = 0;
        const RemoteNode *remote = nullptr;
        QString remote_path;
    };
    // Each vault item is looked up side by side; what each slice finds joins the list in the
    // tree's order.
    std::vector<RemoteNodeTable::const_iterator> remotes;
    remotes.reserve(std::size_t(input.remote_nodes.size()));
    for (auto it = input.remote_nodes.cbegin(); it != input.remote_nodes.cend(); ++it)
        remotes.push_back(it);
    std::mutex found_mutex;
    std::map<qsizetype, std::vector<VaultHeld>> found_by_slice;
    for_each_slice(qsizetype(remotes.size()), [&](qsizetype begin, qsizetype end) {
        std::vector<VaultHeld> found;
        for (qsizetype at = begin; at < end; ++at) {
            const auto &it = remotes[std::size_t(at)];
            const RemoteNode &remote = it.value();
            const bool directory = item_is_folder(remote.item);
            const std::uint64_t hash = lookup_key_hash(it.key(), remote.name, directory);
            auto hit = std::lower_bound(hashes.cbegin(), hashes.cend(), std::pair<std::uint64_t, qsizetype>(hash, 0));
            for (; hit != hashes.cend() && hit->first == hash; ++hit) {
                const Entry &entry = entries[std::size_t(hit->second)];
                const QString &path = entry.node->relative_path();
                // The same path as this volume compares them is that entry's item, matched as such.
                if (entry.directory != directory || local_paths_equal(path, it.key(), input.case_insensitive)
                    || (!remote.local_relative_path.isEmpty()
                        && local_paths_equal(path, remote.local_relative_path, input.case_insensitive))
                    || input.remote_nodes.contains(path)
                    || lookup_key(*entry.node, entry.directory) != lookup_key(it.key(), remote.name, directory))
                    continue;
                found.push_back(VaultHeld{hit->second, &remote, it.key()});
            }
        }
        if (found.empty())
            return;
        const std::lock_guard lock(found_mutex);
        found_by_slice.emplace(begin, std::move(found));
    });
    remotes = {};
    std::vector<VaultHeld> vault_held;
    for (auto &[begin, found] : found_by_slice)
        vault_held.insert(vault_held.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    if (groups.empty() && vault_held.empty())
        return std::nullopt;

    QSet<QString> tracked;
    QSet<QString> tracked_ids;
    for (const VaultSyncTrackedRow &row : input.tracked_items) {
        if (row.deleted)
            continue;
        tracked.insert(tracked_local_relative_path(row));
        if (!vault_held.empty())
            tracked_ids.insert(row.object_id);
    }
    QSet<qsizetype> skipped_files;
    QSet<qsizetype> skipped_directories;
    QStringList skipped_folder_paths;
    for (const auto &[first, members] : groups) {
        std::vector<qsizetype> group = members;
        const auto path_of = [&](qsizetype at) { return entries[std::size_t(at)].node->relative_path(); };
        // The tracked name is the vault's already; else one the vault holds by that name; else
        // the first in byte order.
        const auto holds_tracked = [&](qsizetype at) {
            const Entry &entry = entries[std::size_t(at)];
            const QString path = entry.node->relative_path();
            if (tracked.contains(path))
                return true;
            const QString below = path + u'/';
            return entry.directory
                && std::any_of(tracked.cbegin(), tracked.cend(), [&](const QString &t) { return t.startsWith(below); });
        };
        const auto rank = [&](qsizetype at) {
            return holds_tracked(at) ? 0 : input.remote_nodes.contains(path_of(at)) ? 1 : 2;
        };
        std::sort(group.begin(), group.end(), [&](qsizetype a, qsizetype b) {
            const int ra = rank(a);
            const int rb = rank(b);
            if (ra != rb)
                return ra < rb;
            return entries[std::size_t(a)].node->name().toUtf8() < entries[std::size_t(b)].node->name().toUtf8();
        });
        for (std::size_t i = 1; i < group.size(); ++i) {
            const Entry &entry = entries[std::size_t(group[i])];
            const QString path = entry.node->relative_path();
            // A tracked entry is never held back: its row would read as a local deletion. Nor is
            // one the vault tree holds at its path, which a download would then take for free.
            if (holds_tracked(group[i]) || input.remote_nodes.contains(path))
                continue;
            if (entry.directory) {
                skipped_directories.insert(entry.position);
                skipped_folder_paths.append(path + u'/');
            } else {
                skipped_files.insert(entry.position);
            }
            Action skip = skip_action(path, QStringLiteral("vault-name-collision"));
            skip.local_relative_path = path;
            skip.local_path = QDir(input.local_root_path).filePath(path);
            skip.name = entry.node->name();
            skip.is_folder = entry.directory;
            // The entry the vault keeps the name for, so the condition can say which.
            skip.source_local_relative_path = entries[std::size_t(group.front())].node->relative_path();
            skips->append(skip);
        }
    }
    for (const VaultHeld &held : vault_held) {
        const Entry &entry = entries[std::size_t(held.entry)];
        const QString path = entry.node->relative_path();
        const QString below = path + u'/';
        // A tracked entry is the vault's already; a vault item tracked here is met by its row.
        if (tracked.contains(path) || tracked_ids.contains(held.remote->item->object_id)
            || (entry.directory
                && std::any_of(tracked.cbegin(), tracked.cend(), [&](const QString &t) { return t.startsWith(below); })))
            continue;
        QSet<qsizetype> &skipped = entry.directory ? skipped_directories : skipped_files;
        if (skipped.contains(entry.position))
            continue;
        skipped.insert(entry.position);
        if (entry.directory)
            skipped_folder_paths.append(below);
        Action skip = skip_action(path, QStringLiteral("vault-name-collision"));
        skip.local_relative_path = path;
        skip.local_path = QDir(input.local_root_path).filePath(path);
        skip.name = entry.node->name();
        skip.is_folder = entry.directory;
        skip.source_local_relative_path
            = held.remote->local_relative_path.isEmpty() ? held.remote_path : held.remote->local_relative_path;
        skips->append(skip);
    }
    if (skips->isEmpty())
        return std::nullopt;
    const auto below_skipped = [&](const QString &path) {
        return std::any_of(skipped_folder_paths.cbegin(), skipped_folder_paths.cend(),
            [&](const QString &folder) { return path.startsWith(folder); });
    };
    PlanInput filtered = input;
    const auto keep = [&](const QList<LocalNode> &list, const QSet<qsizetype> &skipped) {
        QList<LocalNode> kept_nodes;
        kept_nodes.reserve(list.size());
        for (qsizetype i = 0; i < list.size(); ++i) {
            if (!skipped.contains(i) && !below_skipped(list.at(i).relative_path()))
                kept_nodes.append(list.at(i));
        }
        return kept_nodes;
    };
    filtered.local_directories = keep(input.local_directories, skipped_directories);
    filtered.local_files = keep(input.local_files, skipped_files);
    return filtered;
}

} // namespace planner

} // namespace vorlen::desktop::vault_sync
