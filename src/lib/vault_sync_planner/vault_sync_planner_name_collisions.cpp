#include "vault_sync_planner/vault_sync_planner.h"

#include "desktop_client/vault/vault_crypto.h"
#include "vault_sync_planner/vault_sync_planner_p.h"

#include <QDir>
#include <QHash>
#include <QSet>

#include <algorithm>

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
    QHash<QString, qsizetype> first_of_key;
    first_of_key.reserve(input.local_directories.size() + input.local_files.size());
    std::vector<Entry> entries;
    entries.reserve(std::size_t(input.local_directories.size() + input.local_files.size()));
    QHash<qsizetype, std::vector<qsizetype>> groups;
    const auto add = [&](const QList<LocalNode> &list, bool directory) {
        for (qsizetype i = 0; i < list.size(); ++i) {
            const LocalNode &node = list.at(i);
            const QString path = node.relative_path();
            QString key = parent_of(path);
            key.append(directory ? u'\x1e' : u'\x1f');
            key.append(vault_name_lookup_key(node.name()));
            const qsizetype at = qsizetype(entries.size());
            entries.push_back(Entry{&node, directory, i});
            const auto found = first_of_key.constFind(key);
            if (found == first_of_key.constEnd()) {
                first_of_key.insert(key, at);
            } else {
                std::vector<qsizetype> &group = groups[*found];
                if (group.empty())
                    group.push_back(*found);
                group.push_back(at);
            }
        }
    };
    add(input.local_directories, true);
    add(input.local_files, false);
    if (groups.isEmpty())
        return std::nullopt;

    QSet<QString> tracked;
    for (const VaultSyncTrackedRow &row : input.tracked_items) {
        if (!row.deleted)
            tracked.insert(tracked_local_relative_path(row));
    }
    QSet<qsizetype> skipped_files;
    QSet<qsizetype> skipped_directories;
    QStringList skipped_folder_paths;
    std::vector<qsizetype> firsts;
    firsts.reserve(std::size_t(groups.size()));
    for (auto it = groups.cbegin(); it != groups.cend(); ++it)
        firsts.push_back(it.key());
    std::sort(firsts.begin(), firsts.end());
    for (const qsizetype first : firsts) {
        std::vector<qsizetype> group = groups.value(first);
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
            // A tracked entry is never held back: its row would read as a local deletion.
            if (holds_tracked(group[i]))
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
