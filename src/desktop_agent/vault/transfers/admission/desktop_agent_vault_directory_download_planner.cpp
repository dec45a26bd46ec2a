#include "desktop_agent/vault/transfers/admission/desktop_agent_vault_directory_download_planner.h"

#include "core/desktop_diagnostics.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <functional>

namespace vorlen::desktop::agent_detail {

namespace {

using vault_sync::LocalPathPolicy;

constexpr int kCandidates = 1024;
constexpr qsizetype kMaxSegmentBytes = 255;
constexpr qsizetype kMaxKeptSuffixBytes = 16;

const QString kRootUnavailable = QStringLiteral("Destination root is unavailable.");
const QString kSelectionInvalid = QStringLiteral("Selected object metadata is invalid.");
const QString kTreeInvalid = QStringLiteral("Directory tree metadata is invalid.");
const QString kNoUniquePath = QStringLiteral("Could not choose a unique destination path.");

qsizetype utf8_size(const QString &text)
{
    return text.toUtf8().size();
}

// The longest start of `text` that fits `bytes` in UTF-8 without splitting a character.
QString cut_to_bytes(const QString &text, qsizetype bytes)
{
    QString out;
    qsizetype used = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const qsizetype width = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        const QString part = text.mid(i, width);
        const qsizetype size = utf8_size(part);
        if (used + size > bytes)
            break;
        out += part;
        used += size;
        i += width - 1;
    }
    return out;
}

// A name longer than a file system can hold could never be created: cut the stem, keeping a
// short suffix so the type of the file survives.
QString fit_segment(const QString &segment)
{
    if (utf8_size(segment) <= kMaxSegmentBytes)
        return segment;
    const QString suffix = QFileInfo(segment).suffix();
    const QString tail = suffix.isEmpty() ? QString() : QStringLiteral(".") + suffix;
    if (!tail.isEmpty() && tail.size() < segment.size() && utf8_size(tail) <= kMaxKeptSuffixBytes)
        return cut_to_bytes(segment.left(segment.size() - tail.size()), kMaxSegmentBytes - utf8_size(tail)) + tail;
    return cut_to_bytes(segment, kMaxSegmentBytes);
}

QString unique_suffix(const QString &token)
{
    return diagnostic_fingerprint(token, 12).left(8);
}

struct Planner
{
    QString root;
    QHash<QString, AgentVaultDirectoryDownloadPlannerNode> nodes;
    LocalPathPolicy policy;
    QSet<QString> planned;
    QSet<QString> reserved_paths;
    AgentVaultDirectoryDownloadPlannerResult result;

    QString key_of(const QString &path) const
    {
        const QString normalized = vault_sync::normalize_relative_path(path);
        return policy.case_insensitive ? normalized.toCaseFolded() : normalized;
    }

    QString candidate(const QString &base, const QString &object_id, int n) const
    {
        if (n == 0)
            return base;
        const QString parent = vault_sync::parent_relative_path(base);
        const QString last = vault_sync::file_name(base);
        const QString hash = unique_suffix(n == 1 ? object_id : QStringLiteral("%1-%2").arg(object_id).arg(n));
        const QFileInfo info(last);
        // A suffix is kept after the hash only when it is short, as `fit_segment` keeps one: a
        // long one would leave no room for the stem, or push the name past what a volume holds.
        const QString suffix = info.suffix();
        const bool keep_suffix = !suffix.isEmpty() && utf8_size(QStringLiteral(".") + suffix) <= kMaxKeptSuffixBytes;
        const QString stem = !keep_suffix ? info.fileName()
            : info.completeBaseName().isEmpty() ? info.fileName()
                                                : info.completeBaseName();
        const QString tail = keep_suffix ? QStringLiteral(" (%1).%2").arg(hash, suffix) : QStringLiteral(" (%1)").arg(hash);
        // The added text must not push a long name past what the volume holds.
        const QString segment = cut_to_bytes(stem, kMaxSegmentBytes - utf8_size(tail)) + tail;
        return parent.isEmpty() ? segment : parent + QLatin1Char('/') + segment;
    }

    bool free(const QString &candidate) const
    {
        const QFileInfo absolute(QDir(root).filePath(candidate));
        if (absolute.exists() || absolute.isSymLink())
            return false;
        if (policy.case_insensitive) {
            const QFileInfo parent(absolute.absolutePath());
            if (parent.isDir()) {
                const QString wanted = key_of(vault_sync::file_name(candidate));
                const QStringList names = QDir(parent.absoluteFilePath())
                                              .entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                             | QDir::NoDotAndDotDot,
                                                         QDir::Unsorted);
                for (const QString &name : names) {
                    if (key_of(name) == wanted)
                        return false;
                }
            }
        }
        return !reserved_paths.contains(key_of(candidate));
    }

    bool fail(const QString &text)
    {
        result.error = text;
        return false;
    }

    bool plan_entry(const QString &object_id, const QString &parent_path)
    {
        if (planned.contains(object_id))
            return true;
        const auto it = nodes.constFind(object_id);
        if (it == nodes.constEnd())
            return fail(kTreeInvalid);
        const AgentVaultDirectoryDownloadPlannerNode &node = *it;
        const bool folder = node.type == QLatin1String("folder");
        if (!folder && node.type != QLatin1String("file"))
            return fail(kTreeInvalid);
        planned.insert(object_id);
        const QString segment = fit_segment(vault_sync::materialize_path_segment(
            node.name, folder ? QStringLiteral("Folder") : QStringLiteral("File"), policy.platform));
        const QString base = vault_sync::materialize_relative_path(parent_path + segment, object_id, policy.platform);
        if (base.isEmpty())
            return fail(kNoUniquePath);
        QString chosen;
        for (int n = 0; n < kCandidates && chosen.isEmpty(); ++n) {
            const QString path = candidate(base, object_id, n);
            if (free(path))
                chosen = path;
            reserved_paths.insert(key_of(path));
        }
        if (chosen.isEmpty())
            return fail(kNoUniquePath);
        if (!folder) {
            result.files.insert(object_id, chosen);
            return true;
        }
        result.directories.append(chosen);
        for (const QString &child : node.child_ids) {
            if (!plan_entry(child, chosen + QLatin1Char('/')))
                return false;
        }
        return true;
    }
};

bool blank_or_padded(const QString &id)
{
    return id.isEmpty() || id.trimmed() != id;
}

} // namespace

AgentVaultDirectoryDownloadPlannerResult agent_vault_directory_download_plan(
    const QString &destination, const QStringList &selected_object_ids,
    const QHash<QString, AgentVaultDirectoryDownloadPlannerNode> &nodes,
    const std::optional<vault_sync::LocalPathPolicy> &policy)
{
    Planner planner;
    AgentVaultDirectoryDownloadPlannerResult &result = planner.result;
    const QString canonical = QFileInfo(destination).canonicalFilePath();
    planner.root = canonical.isEmpty() ? QString() : QDir::cleanPath(canonical);
    if (planner.root.isEmpty()) {
        result.error = kRootUnavailable;
        return result;
    }

    QSet<QString> selected;
    for (const QString &raw : selected_object_ids) {
        const QString id = raw.trimmed();
        if (id.isEmpty() || selected.contains(id) || !nodes.contains(id)) {
            result.error = kSelectionInvalid;
            return result;
        }
        selected.insert(id);
    }

    QHash<QString, QString> parent_of;
    for (auto it = nodes.constBegin(); it != nodes.constEnd(); ++it) {
        const AgentVaultDirectoryDownloadPlannerNode &node = it.value();
        const bool folder = node.type == QLatin1String("folder");
        if (blank_or_padded(it.key()) || node.object_id.trimmed() != it.key()
            || !(folder || (node.type == QLatin1String("file") && node.child_ids.isEmpty()))) {
            result.error = kTreeInvalid;
            return result;
        }
        QSet<QString> seen;
        for (const QString &child : node.child_ids) {
            const auto found = nodes.constFind(child);
            if (blank_or_padded(child) || seen.contains(child) || found == nodes.constEnd()
                || found->parent_object_id.trimmed() != it.key() || parent_of.contains(child)) {
                result.error = kTreeInvalid;
                return result;
            }
            seen.insert(child);
            parent_of.insert(child, it.key());
        }
    }
    for (auto it = nodes.constBegin(); it != nodes.constEnd(); ++it) {
        const QString parent = it->parent_object_id.trimmed();
        if (nodes.contains(parent) && parent_of.value(it.key()) != parent) {
            result.error = kTreeInvalid;
            return result;
        }
    }

    // Visiting / done marks: meeting a node still being visited closes a cycle.
    QHash<QString, bool> done;
    std::function<bool(const QString &)> check_acyclic = [&](const QString &id) {
        const auto mark = done.constFind(id);
        if (mark != done.constEnd())
            return *mark;
        done.insert(id, false);
        for (const QString &child : nodes.value(id).child_ids) {
            if (!check_acyclic(child))
                return false;
        }
        done.insert(id, true);
        return true;
    };
    for (auto it = nodes.constBegin(); it != nodes.constEnd(); ++it) {
        if (!check_acyclic(it.key())) {
            result.error = kTreeInvalid;
            return result;
        }
    }

    QSet<QString> roots = selected;
    for (const QString &id : std::as_const(selected)) {
        QSet<QString> met{id};
        for (QString at = nodes.value(id).parent_object_id.trimmed(); !at.isEmpty() && nodes.contains(at) && !met.contains(at);
             at = nodes.value(at).parent_object_id.trimmed()) {
            met.insert(at);
            if (selected.contains(at)) {
                roots.remove(id);
                break;
            }
        }
    }

    planner.policy = policy ? *policy : vault_sync::local_path_policy_for_root(planner.root);
    planner.nodes = nodes;
    QStringList ordered = roots.values();
    std::sort(ordered.begin(), ordered.end());
    for (const QString &id : std::as_const(ordered)) {
        if (!planner.plan_entry(id, QString()))
            return result;
    }
    result.ok = true;
    return result;
}

} // namespace vorlen::desktop::agent_detail
