// The three-way sync planner on consistent inputs built from bytes: a small vocabulary of paths
// (case and composition variants, a control-folder and an ignored name, a ".." path), each entry
// with a tracking row, a vault item and a local entry that may differ in kind, path, size, time,
// version, digest and identity, plus tombstones, pending deletions, active transfers, intents,
// content comparison sets and the pass's flags. Whatever the input, the plan never loses a
// local entry: nothing is replaced or removed except into this pass's sync trash batch or beside
// it as a conflict copy; a vault deletion trashes only a file still as its row saw it; a file
// whose vault item moved on unseen is never uploaded over it; a vault item is never sent to the
// trash while its local entry is there. Besides: every path stays in the root (trash only in
// the batch, nothing else in the control folder), no local path is moved or replaced twice,
// every saved row names the trimmed root, the budget holds and the plan is the same when the
// input is planned again from containers built in another order.
//
// Input: byte 0 flags (read-only, case-insensitive, restore local deletes, no remote delete
// reconcile, busy queue, padded root id, Windows naming), byte 1 the mutation protocol (b % 3),
// the tombstone protocol (bit 2) and the budget (bits 3-5, 7 = no limit), byte 2 the entry count
// (b % 10), then 8 bytes per entry (see `Entry`). Missing bytes read as 0.

#include "fuzz_byte_reader.h"
#include "vault_sync_planner/vault_sync_planner.h"

#include <QSet>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

using namespace vorlen::desktop;
using namespace vorlen::desktop::vault_sync;

const QString kRoot = QStringLiteral("/sync/root");
const QString kStamp = QStringLiteral("20261228-010203");
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kNowMs = kNow * 1000;

const QStringList &vocabulary()
{
    static const QStringList paths{
        QStringLiteral("a.txt"),
        QStringLiteral("A.txt"),
        QStringLiteral("b.txt"),
        QStringLiteral("d"),
        QStringLiteral("D"),
        QStringLiteral("d/a.txt"),
        QStringLiteral("d/A.txt"),
        QStringLiteral("D/a.txt"),
        QStringLiteral("d/b.txt"),
        QStringLiteral("e"),
        QStringLiteral("e/d"),
        QStringLiteral("e/d/a.txt"),
        QString::fromUtf8("\xc3\xa9.txt"),   // precomposed
        QString::fromUtf8("e\xcc\x81.txt"),  // decomposed
        QStringLiteral("report.txt"),
        QStringLiteral("Report.txt"),
        QStringLiteral("d/e"),
        QStringLiteral("d/e/b.txt"),
        QStringLiteral("d/bc"),
        QStringLiteral(".vorlenfile-sync/a.txt"),
        QStringLiteral("d/.DS_Store"),
        QStringLiteral("../a.txt"),
        QString::fromUtf8("d/\xc3\xa9"),
        QString::fromUtf8("d/e\xcc\x81/a.txt"),
    };
    return paths;
}

// What the failing input was, printed with the broken invariant.
QString g_described_input;

[[noreturn]] void fail(const char *what, const QString &detail)
{
    std::fprintf(stderr, "vault_sync_planner invariant broken: %s:\n%s\ninput:\n%s\n", what,
                 qPrintable(detail), qPrintable(g_described_input));
    __builtin_trap();
}

QString parent_of(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

QString name_of(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// The absolute path of the folder that lists the entry at `path`.
QString folder_of(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? kRoot : kRoot + QLatin1Char('/') + path.left(slash);
}

struct Built
{
    PlanInput input;
    QSet<QString> local_paths; // as scanned, every entry
};

QString sha(char c)
{
    return QString(64, QLatin1Char(c));
}

// One entry: e0 the path; e1 kind and sides (bit 0 folder, 1 tracked, 2 in the vault, 3 local,
// 4 local of the other kind, 5 vault item of the other kind, 6 row deleted, 7 row in conflict);
// e2 the vault item (bits 0-1 version step, 2-3 size, 4 digest, 5-7 path offset); e3 the local
// entry (bits 0-1 size, 2-3 time, 4-6 path offset, 7 row's identity); e4 the row (bits 0-1
// version, 2 missing long, 3 missing just now, 4 updated just now, 5 ..., 6 identity, 7 the
// previous entry's object id); e5 sets (bit 0 content matches, 1 differs, 2 compare failed,
// 3 transfer active, 4 intent pending, 5 pending deletion, 6 tombstone, 7 tombstone unreadable);
// e6 the local digest (bit 0 the vault's, 1 failed, 2 another); e7 unused.
Built build(const std::uint8_t *data, std::size_t size)
{
    FuzzByteReader in(data, size);
    Built built;
    PlanInput &input = built.input;
    const std::uint8_t flags = in.next();
    const std::uint8_t protocol = in.next();
    const int entries = in.next() % 10;
    input.read_only = flags & 1;
    input.case_insensitive = flags & 2;
    input.restore_local_deletes = flags & 4;
    input.remote_delete_reconcile = !(flags & 8);
    input.transfer_queue_idle = !(flags & 16);
    input.sync_root_id = (flags & 32) ? QStringLiteral("  root-1 ") : QStringLiteral("root-1");
    input.path_platform = (flags & 64) ? LocalPathPlatform::Windows : LocalPathPlatform::Posix;
    input.local_root_path = kRoot;
    input.remote_root_object_id = QStringLiteral("root-folder");
    input.batch_stamp = kStamp;
    input.now_seconds = kNow;
    input.now_ms = kNowMs;
    input.mutation_protocol_version = protocol % 3;
    input.tombstone_protocol_version = (protocol >> 2) & 1;
    const int budget = (protocol >> 3) & 7;
    input.action_budget = budget == 7 ? -1 : budget;

    const QStringList &paths = vocabulary();
    const int count = static_cast<int>(paths.size());
    QHash<QString, RemoteNode> remote;
    QHash<QString, LocalNode> local;
    // A case-insensitive volume holds one spelling of a name: the first one scanned.
    QHash<QString, QString> spellings;
    const auto volume_spelling = [&](const QString &path) {
        if (!input.case_insensitive)
            return path;
        QString spelled;
        for (const QString &segment : path.split(QLatin1Char('/'))) {
            const QString candidate = spelled.isEmpty() ? segment : spelled + QLatin1Char('/') + segment;
            const QString folded = candidate.normalized(QString::NormalizationForm_C).toCaseFolded();
            spelled = spellings.value(folded, candidate);
            spellings.insert(folded, spelled);
        }
        return spelled;
    };
    QSet<QString> row_paths;
    QSet<QString> remote_ids;
    QString previous_id;
    for (int index = 0; index < entries; ++index) {
        std::uint8_t e[8];
        for (std::uint8_t &byte : e)
            byte = in.next();
        const int path_index = e[0] % count;
        const QString path = paths[path_index];
        const bool folder = e[1] & 1;
        const QString id = (e[4] & 128) && !previous_id.isEmpty()
            ? previous_id
            : QStringLiteral("o%1").arg(index);
        previous_id = id;
        const int row_version = e[4] & 3;
        const std::int64_t row_size = folder ? 0 : 10;
        const std::int64_t row_time = folder ? 0 : 1000;
        const QString identity = (e[4] & 64) ? QStringLiteral("1:%1").arg(index) : QString();

        // The store keeps one row a path.
        if ((e[1] & 2) && !row_paths.contains(path)) {
            row_paths.insert(path);
            DesktopVaultSyncItem row;
            row.sync_root_id = QStringLiteral("root-1");
            row.relative_path = path;
            row.local_relative_path = path;
            row.object_id = id;
            row.parent_object_id = parent_of(path).isEmpty() ? QStringLiteral("root-folder")
                                                             : QStringLiteral("id:") + parent_of(path);
            row.object_kind = folder ? QStringLiteral("folder") : QStringLiteral("file");
            row.local_fingerprint = folder ? QStringLiteral("dir") : local_fingerprint(row_size, row_time);
            row.local_native_identity = identity;
            row.local_size = row_size;
            row.local_last_modified_ms = row_time;
            // Rows of the former format kept no change time.
            row.local_change_stamp = folder || (e[6] & 8) ? 0 : 500;
            row.object_version = row_version;
            row.deleted = e[1] & 64;
            row.conflict = e[1] & 128;
            if (e[4] & 4)
                row.local_missing_since_ms = kNowMs - 5000;
            else if (e[4] & 8)
                row.local_missing_since_ms = kNowMs - 100;
            row.updated_at = (e[4] & 16) ? kNow - 10 : kNow - 3600;
            input.tracked_items.append(row);
        }
        const bool in_vault = e[1] & 4;
        if (in_vault) {
            const QString at = paths[(path_index + (e[2] >> 5)) % count];
            const bool remote_folder = folder != bool(e[1] & 32);
            static const int steps[4] = {0, 1, 2, -1};
            static const std::int64_t sizes[4] = {10, 12, 10, 0};
            RemoteNode node;
            // The pass refuses a snapshot that holds one object id twice; rows may share one.
            node.item.edit().object_id = remote_ids.contains(id) ? QStringLiteral("o%1").arg(index) : id;
            remote_ids.insert(node.item->object_id);
            node.item.edit().object_kind = remote_folder ? QStringLiteral("folder") : QStringLiteral("file");
            node.item.edit().plain_byte_size = remote_folder ? 0 : sizes[(e[2] >> 2) & 3];
            node.item.edit().object_version = std::max(0, row_version + steps[e[2] & 3]);
            node.item.edit().is_current_version = true;
            node.item.edit().is_pending_delete = e[5] & 32;
            node.name = name_of(at);
            node.relative_path = at;
            if (!remote_folder && (e[2] & 16))
                node.content_sha256 = sha('a');
            if (!remote.contains(at))
                remote.insert(at, node);
            if (e[5] & 32) {
                input.pending_delete_roots.append(PendingDeleteRoot{node.item->object_id, at, at});
                input.pending_delete_root_ids.insert(node.item->object_id);
            }
        } else if (e[5] & 64) {
            RemoteTombstone entry;
            entry.tombstone.object_id = id;
            entry.tombstone.parent_object_id = QStringLiteral("root-folder");
            entry.tombstone.object_kind = (e[5] & 128) ? QStringLiteral("symlink")
                                          : folder     ? QStringLiteral("folder")
                                                       : QStringLiteral("file");
            if (!(e[5] & 128)) {
                entry.name = name_of(path);
                entry.relative_path = path;
                entry.local_relative_path = path;
            }
            input.tombstones.append(entry);
        }
        if (e[1] & 8) {
            const QString at = volume_spelling(paths[(path_index + ((e[3] >> 4) & 7)) % count]);
            const bool local_folder = folder != bool(e[1] & 16);
            static const std::int64_t sizes[4] = {10, 11, -1, 10};
            static const std::int64_t times[4] = {1000, 2000, 1000, 3000};
            LocalNode node;
            node.set_folder_path(folder_of(at));
            node.set_relative_path(at);
            node.set_name(name_of(at));
            node.is_directory = local_folder;
            node.size = local_folder ? 0 : sizes[e[3] & 3];
            node.last_modified_ms = local_folder ? 0 : times[(e[3] >> 2) & 3];
            node.change_stamp = local_folder ? 0 : ((e[6] & 16) ? 700 : 500);
            node.set_fingerprint_from_numbers();
            node.set_native_identity((e[3] & 128) && !identity.isEmpty() ? identity : QStringLiteral("2:%1").arg(index));
            if (!local_folder) {
                if (e[6] & 1)
                    node.set_content_sha256(sha('a'));
                else if (e[6] & 4)
                    node.set_content_sha256(sha('b'));
                node.content_hash_failed = (e[6] & 2) && node.content_sha256().isEmpty();
            }
            if (!local.contains(at))
                local.insert(at, node);
        }
        if (e[5] & 1)
            input.content_matches.insert(path);
        else if (e[5] & 2)
            input.content_differs.insert(path);
        else if (e[5] & 4)
            input.content_compare_failures.insert(path);
        if (e[5] & 8)
            input.active_transfer_paths.insert(path);
        if (e[5] & 16)
            input.pending_intent_object_ids.insert(id);
    }

    // A tree has its parents, and nothing lies below a file.
    const auto complete = [](auto &nodes, const auto &make_folder, const auto &is_folder) {
        QStringList keys = nodes.keys();
        std::sort(keys.begin(), keys.end());
        for (const QString &key : keys) {
            for (QString parent = parent_of(key); !parent.isEmpty(); parent = parent_of(parent)) {
                if (!nodes.contains(parent))
                    nodes.insert(parent, make_folder(parent));
            }
        }
        for (const QString &key : nodes.keys()) {
            for (QString parent = parent_of(key); !parent.isEmpty(); parent = parent_of(parent)) {
                if (!is_folder(nodes.value(parent))) {
                    nodes.remove(key);
                    break;
                }
            }
        }
    };
    complete(
        remote,
        [](const QString &path) {
            RemoteNode node;
            node.item.edit().object_id = QStringLiteral("id:") + path;
            node.item.edit().object_kind = QStringLiteral("folder");
            node.item.edit().object_version = 1;
            node.item.edit().is_current_version = true;
            node.name = name_of(path);
            node.relative_path = path;
            return node;
        },
        [](const RemoteNode &node) { return node.item->object_kind == QLatin1String("folder"); });
    complete(
        local,
        [](const QString &path) {
            LocalNode node;
            node.set_folder_path(folder_of(path));
            node.set_relative_path(path);
            node.set_name(name_of(path));
            node.is_directory = true;
            node.set_fingerprint_from_numbers();
            node.set_native_identity(QStringLiteral("3:") + path);
            return node;
        },
        [](const LocalNode &node) { return node.is_directory; });

    input.remote_folder_ids.insert(QString(), input.remote_root_object_id);
    for (auto it = remote.begin(); it != remote.end(); ++it) {
        if (it->item->object_kind == QLatin1String("folder"))
            input.remote_folder_ids.insert(it.key(), it->item->object_id);
    }
    for (auto it = remote.begin(); it != remote.end(); ++it) {
        const QString parent = parent_of(it.key());
        it->item.edit().parent_object_id = input.remote_folder_ids.value(parent);
    }
    // The pass gives every vault item a local path of its own, one key per volume rule, below
    // its parent's: folded names on a case-insensitive volume get the unique form.
    {
        const LocalPathPolicy policy{input.path_platform, input.case_insensitive};
        QStringList keys = remote.keys();
        std::sort(keys.begin(), keys.end(), [](const QString &a, const QString &b) {
            const auto depth = [](const QString &p) { return p.count(QLatin1Char('/')); };
            return depth(a) != depth(b) ? depth(a) < depth(b) : a < b;
        });
        QSet<QString> used;
        QHash<QString, QString> local_of;
        for (const QString &key : keys) {
            RemoteNode &node = remote[key];
            const QString parent = parent_of(key);
            const QString wanted = parent.isEmpty() ? key : local_of.value(parent, parent) + QLatin1Char('/') + name_of(key);
            const QString local = materialize_unique_relative_path(wanted, node.item->object_id, used, policy);
            used.insert(materialized_relative_path_key(local, policy));
            local_of.insert(key, local);
            node.local_relative_path = local;
        }
    }
    input.remote_nodes = remote;
    // A snapshot never holds a tombstone of an item still in its tree.
    QSet<QString> live_ids;
    for (const RemoteNode &node : remote)
        live_ids.insert(node.item->object_id);
    input.tombstones.removeIf([&](const RemoteTombstone &entry) { return live_ids.contains(entry.tombstone.object_id); });
    // The pass hashes the tracked copy of a file the vault moved or renamed, so the planner can
    // prove a local move: an unchanged copy has the content the vault file had when synced.
    {
        QHash<QString, const RemoteNode *> by_id;
        for (const RemoteNode &node : input.remote_nodes)
            by_id.insert(node.item->object_id, &node);
        for (const VaultSyncTrackedRow &tracked : input.tracked_items) {
            const DesktopVaultSyncItem row = tracked.item();
            const RemoteNode *node = by_id.value(row.object_id);
            if (row.deleted || row.object_kind != QLatin1String("file") || node == nullptr
                || node->item->object_kind != QLatin1String("file") || node->item->is_pending_delete
                || (node->relative_path == row.relative_path
                    && materialized_relative_path_key(node->local_relative_path,
                                                      LocalPathPolicy{input.path_platform, input.case_insensitive})
                        == materialized_relative_path_key(row.local_relative_path,
                                                          LocalPathPolicy{input.path_platform, input.case_insensitive})))
                continue;
            const auto file = local.find(row.local_relative_path);
            if (file == local.end() || file->is_directory)
                continue;
            if (node->content_sha256.isEmpty()) {
                file->set_content_sha256(QString());
                file->content_hash_failed = true;
            } else {
                const bool unchanged = file->fingerprint_equals(row.local_fingerprint)
                    && node->item->object_version == row.object_version;
                file->set_content_sha256(unchanged ? node->content_sha256.text() : sha('b'));
                file->content_hash_failed = false;
            }
        }
    }
    QStringList keys = local.keys();
    std::sort(keys.begin(), keys.end());
    for (const QString &key : keys) {
        const LocalNode &node = local[key];
        (node.is_directory ? input.local_directories : input.local_files).append(node);
        built.local_paths.insert(key);
    }
    return built;
}

// The same input with its hashes filled in another order (the lists keep theirs: they are input).
PlanInput reordered(const PlanInput &input)
{
    PlanInput copy = input;
    QHash<QString, RemoteNode> nodes;
    nodes.reserve(64);
    const QStringList keys = input.remote_nodes.keys();
    for (auto it = keys.crbegin(); it != keys.crend(); ++it)
        nodes.insert(*it, input.remote_nodes.value(*it));
    copy.remote_nodes = nodes;
    return copy;
}

QString row_text(const DesktopVaultSyncItem &row)
{
    return QStringList{row.sync_root_id, row.relative_path, row.local_relative_path, row.object_id,
                       row.parent_object_id, row.object_kind, row.local_fingerprint,
                       row.local_native_identity, QString::number(row.local_size),
                       QString::number(row.local_last_modified_ms),
                       QString::number(row.local_missing_since_ms), QString::number(row.local_change_stamp),
                       QString::number(row.object_version),
                       QString::number(row.metadata_generation), QString::number(row.deleted),
                       QString::number(row.conflict), QString::number(row.updated_at)}
        .join(QLatin1Char('|'));
}

QString plan_text(const Plan &plan)
{
    QStringList lines{QStringLiteral("%1 %2 %3")
                          .arg(plan.deferred_uploads)
                          .arg(plan.deferred_downloads)
                          .arg(plan.follow_up_requested)};
    for (const Action &a : plan.actions) {
        QStringList hashes;
        for (auto it = a.folder_content_hashes.cbegin(); it != a.folder_content_hashes.cend(); ++it)
            hashes.append(it.key() + QLatin1Char('=') + it.value());
        std::sort(hashes.begin(), hashes.end());
        QStringList manifest;
        for (const RemoteRelocationManifestEntry &m : a.relocation_manifest)
            manifest.append(QStringList{m.source_relative_path, m.source_local_relative_path,
                                        m.destination_relative_path, m.destination_local_relative_path,
                                        m.local_native_identity, m.content_sha256,
                                        QString::number(m.is_folder), m.remote_item.object_id,
                                        row_text(m.tracking_item)}
                                .join(QLatin1Char(',')));
        lines.append(QStringList{QString::number(static_cast<int>(a.kind)), a.relative_path,
                                 a.local_relative_path, a.source_relative_path,
                                 a.source_local_relative_path, a.local_path, a.target_local_path,
                                 a.trash_path, a.name, a.parent_relative_path, a.parent_object_id,
                                 a.object_id, a.delete_local_relative_path, a.content_sha256,
                                 a.destination_native_identity, a.source_replacement_native_identity,
                                 hashes.join(QLatin1Char(';')), manifest.join(QLatin1Char(';')),
                                 QString::number(a.is_folder), QString::number(a.remote_authoritative),
                                 a.reason, a.remote_item.object_id,
                                 QString::number(a.remote_item.object_version), row_text(a.tracking_item)}
                         .join(QLatin1Char('|')));
    }
    return lines.join(QLatin1Char('\n'));
}

QString describe(const PlanInput &in)
{
    QStringList lines{QStringLiteral("flags ro=%1 ci=%2 restore=%3 reconcile=%4 idle=%5 mut=%6 tomb=%7 budget=%8")
                          .arg(in.read_only).arg(in.case_insensitive).arg(in.restore_local_deletes)
                          .arg(in.remote_delete_reconcile).arg(in.transfer_queue_idle)
                          .arg(in.mutation_protocol_version).arg(in.tombstone_protocol_version)
                          .arg(in.action_budget)};
    for (const LocalNode &n : in.local_directories)
        lines.append(QStringLiteral("local dir %1 id=%2").arg(n.relative_path(), n.native_identity()));
    for (const LocalNode &n : in.local_files)
        lines.append(QStringLiteral("local file %1 fp=%2 id=%3 sha=%4 failed=%5")
                         .arg(n.relative_path(), n.fingerprint(), n.native_identity(), n.content_sha256().left(2))
                         .arg(n.content_hash_failed));
    QStringList keys = in.remote_nodes.keys();
    std::sort(keys.begin(), keys.end());
    for (const QString &k : keys) {
        const RemoteNode &n = in.remote_nodes[k];
        lines.append(QStringLiteral("remote %1 %2 id=%3 v=%4 size=%5 sha=%6 pending=%7")
                         .arg(k, n.item->object_kind, n.item->object_id)
                         .arg(n.item->object_version)
                         .arg(n.item->plain_byte_size)
                         .arg(n.content_sha256.text().left(2))
                         .arg(n.item->is_pending_delete));
    }
    for (const VaultSyncTrackedRow &r : in.tracked_items)
        lines.append(QStringLiteral("row ") + row_text(r.item()));
    for (const RemoteTombstone &t : in.tombstones)
        lines.append(QStringLiteral("tombstone %1 %2 %3").arg(t.tombstone.object_id, t.tombstone.object_kind, t.relative_path));
    for (const PendingDeleteRoot &p : in.pending_delete_roots)
        lines.append(QStringLiteral("pending delete %1 %2").arg(p.object_id, p.relative_path));
    const auto set_line = [&](const char *name, const QSet<QString> &set) {
        if (set.isEmpty())
            return;
        QStringList items(set.begin(), set.end());
        std::sort(items.begin(), items.end());
        lines.append(QString::fromLatin1(name) + QLatin1Char(' ') + items.join(QLatin1Char(',')));
    };
    set_line("matches", in.content_matches);
    set_line("differs", in.content_differs);
    set_line("compare failed", in.content_compare_failures);
    set_line("active", in.active_transfer_paths);
    set_line("intents", in.pending_intent_object_ids);
    return lines.join(QLatin1Char('\n'));
}

class Checker
{
public:
    Checker(const Built &built, const Plan &plan) : input_(built.input), plan_(plan)
    {
        for (const QString &path : built.local_paths)
            scanned_.insert(key(path));
        present_ = scanned_;
        for (const LocalNode &node : input_.local_files)
            files_.insert(key(node.relative_path()), node);
    }

    void run()
    {
        QSet<QString> touched;
        std::int32_t budgeted = 0;
        const QString trash_root = kRoot + QStringLiteral("/.vorlenfile-sync/trash/") + kStamp + QLatin1Char('/');
        for (const Action &a : plan_.actions) {
            const QString line = plan_text(Plan{.actions = {a}});
            if (!a.trash_path.isEmpty() && (!a.trash_path.startsWith(trash_root) || a.trash_path.contains(QStringLiteral("/../"))))
                fail("trash path outside this pass's batch", line);
            for (const QString &path : {a.local_path, a.target_local_path}) {
                if (!path.isEmpty() && relative(path).isNull())
                    fail("local path outside the root or in the control folder", line);
            }
            if (a.kind == ActionKind::Upload || a.kind == ActionKind::Download)
                ++budgeted;
            if (a.kind == ActionKind::SaveTracking && a.tracking_item.sync_root_id != input_.sync_root_id.trimmed())
                fail("saved row without the trimmed root id", line);

            switch (a.kind) {
            case ActionKind::TrashLocalFile:
            case ActionKind::TrashLocalTree: {
                if (a.trash_path.isEmpty())
                    fail("trash without a trash path", line);
                const QString from = relative(a.local_path);
                // A trash move of an entry that is not there moves nothing and replaces nothing.
                if (present_.contains(key(from)))
                    claim(touched, from, line);
                if (a.kind == ActionKind::TrashLocalFile
                    && a.reason != QLatin1String("remote-relocation-local-replacement"))
                    check_unchanged_for_deletion(from, line);
                remove_tree(from);
                break;
            }
            case ActionKind::RelocateLocal: {
                const QString from = relative(a.local_path);
                const QString to = relative(a.target_local_path);
                claim(touched, from, line);
                if (key(from) != key(to)) {
                    claim(touched, to, line);
                    if (present_.contains(key(to)))
                        fail("relocation onto an existing local entry", line);
                }
                move_tree(from, to);
                break;
            }
            case ActionKind::Download: {
                const QString to = relative(a.target_local_path);
                claim(touched, to, line);
                if (present_.contains(key(to))) {
                    if (!a.remote_authoritative || a.trash_path.isEmpty())
                        fail("download replaces a local entry without keeping it in the sync trash", line);
                    remove_tree(to);
                } else if (a.remote_authoritative && !scanned_.contains(key(to))) {
                    // Nothing to keep aside: harmless, but the flag says otherwise.
                }
                present_.insert(key(to));
                break;
            }
            case ActionKind::CreateLocalDirectory: {
                const QString at = relative(a.local_path);
                if (present_.contains(key(at)) && files_.contains(key(at)))
                    fail("local folder created over a local file", line);
                present_.insert(key(at));
                break;
            }
            case ActionKind::Upload:
                check_upload(a, line);
                break;
            case ActionKind::DeleteRemote:
                check_remote_delete(a, line);
                break;
            default:
                break;
            }
        }
        if (input_.action_budget >= 0 && budgeted > input_.action_budget)
            fail("budget exceeded", QString::number(budgeted));
        if (plan_.deferred_uploads < 0 || plan_.deferred_downloads < 0)
            fail("negative deferral count", QString());
    }

private:
    QString key(const QString &path) const
    {
        return input_.case_insensitive ? path.normalized(QString::NormalizationForm_C).toCaseFolded() : path;
    }

    // The root-relative path of an absolute one; null when outside the root or in the control
    // folder (the trash path is checked on its own).
    QString relative(const QString &absolute) const
    {
        if (!absolute.startsWith(kRoot + QLatin1Char('/')))
            return QString();
        const QString rest = absolute.mid(kRoot.size() + 1);
        if (rest.isEmpty() || normalize_relative_path(rest) != rest)
            return QString();
        for (const QString &segment : rest.split(QLatin1Char('/'))) {
            if (segment.isEmpty() || segment == QLatin1String("..") || segment == QLatin1String("."))
                return QString();
        }
        if (key(rest.section(QLatin1Char('/'), 0, 0)) == key(QStringLiteral(".vorlenfile-sync"))
            || rest.section(QLatin1Char('/'), 0, 0).compare(QLatin1String(".vorlenfile-sync"), Qt::CaseInsensitive) == 0)
            return QString();
        return rest;
    }

    void claim(QSet<QString> &touched, const QString &path, const QString &line) const
    {
        if (touched.contains(key(path)))
            fail("two actions move or replace one local path", line);
        touched.insert(key(path));
    }

    void remove_tree(const QString &path)
    {
        const QString base = key(path);
        for (auto it = present_.begin(); it != present_.end();) {
            if (*it == base || it->startsWith(base + QLatin1Char('/')))
                it = present_.erase(it);
            else
                ++it;
        }
    }

    void move_tree(const QString &from, const QString &to)
    {
        const QString base = key(from);
        QSet<QString> moved;
        for (auto it = present_.begin(); it != present_.end();) {
            if (*it == base || it->startsWith(base + QLatin1Char('/'))) {
                moved.insert(key(to) + it->mid(base.size()));
                it = present_.erase(it);
            } else {
                ++it;
            }
        }
        present_.unite(moved);
    }

    QList<DesktopVaultSyncItem> rows_at(const QString &local_path) const
    {
        QList<DesktopVaultSyncItem> rows;
        for (const VaultSyncTrackedRow &tracked : input_.tracked_items) {
            const DesktopVaultSyncItem row = tracked.item();
            const QString at = row.local_relative_path.isEmpty() ? row.relative_path : row.local_relative_path;
            if (key(at) == key(local_path))
                rows.append(row);
        }
        return rows;
    }

    // A file trashed because its vault file went away is one its row saw last.
    void check_unchanged_for_deletion(const QString &path, const QString &line) const
    {
        const auto file = files_.constFind(key(path));
        if (file == files_.cend())
            return;
        bool unchanged = false;
        for (const DesktopVaultSyncItem &row : rows_at(path))
            unchanged = unchanged || (!row.local_fingerprint.isEmpty() && file->fingerprint_equals(row.local_fingerprint));
        if (!unchanged)
            fail("a vault deletion trashes a local file its row did not see", line);
    }

    void check_upload(const Action &a, const QString &line) const
    {
        // An upload writes a revision of the vault file at its vault path, over what the row of
        // that path saw; where the row's item moved elsewhere in the vault, or became a folder,
        // the upload makes a new file and replaces no revision. Only a file row can have seen a
        // revision.
        const auto node = input_.remote_nodes.constFind(a.relative_path);
        if (node == input_.remote_nodes.cend() || node->item->object_kind != QLatin1String("file"))
            return;
        for (const VaultSyncTrackedRow &tracked : input_.tracked_items) {
            const DesktopVaultSyncItem row = tracked.item();
            if (row.relative_path != a.relative_path || row.deleted || row.object_version < 1
                || row.object_kind != QLatin1String("file"))
                continue;
            if (node->item->object_id.trimmed() == row.object_id.trimmed()
                && node->item->object_version != row.object_version)
                fail("upload over a vault revision this device has not seen", line);
        }
    }

    void check_remote_delete(const Action &a, const QString &line) const
    {
        const QString id = a.object_id.trimmed();
        // Entries at ignored paths are not the item's: the planner never maps a vault item there.
        // Nor is an entry of the other kind: a file turned into a folder, or a folder into a
        // file, is a new item, and the old one goes to the Vault Trash before it. An item of no
        // known kind counts every entry as its own.
        const auto exists = [&](const QString &path, const QString &object_kind) {
            if (path.isEmpty() || path_is_ignored(path) || !scanned_.contains(key(path)))
                return false;
            const QString kind = object_kind.trimmed().toLower();
            const bool file = files_.contains(key(path));
            if (kind == QLatin1String("file"))
                return file;
            if (kind == QLatin1String("folder"))
                return !file;
            return true;
        };
        for (const VaultSyncTrackedRow &tracked : input_.tracked_items) {
            const DesktopVaultSyncItem row = tracked.item();
            if (row.object_id.trimmed() != id)
                continue;
            if (exists(row.local_relative_path.isEmpty() ? row.relative_path : row.local_relative_path,
                    row.object_kind))
                fail("vault deletion of an item whose local entry is at its tracked path", line);
        }
        for (auto it = input_.remote_nodes.cbegin(); it != input_.remote_nodes.cend(); ++it) {
            if (it->item->object_id.trimmed() == id
                && exists(materialize_relative_path(it.key(), name_of(it.key()), input_.path_platform),
                    it->item->object_kind))
                fail("vault deletion of an item whose local entry is at its mapped path", line);
        }
        if (exists(a.delete_local_relative_path, a.remote_item.object_kind))
            fail("vault deletion of an item whose local entry is at its current path", line);
    }

    const PlanInput &input_;
    const Plan &plan_;
    QSet<QString> scanned_;
    QSet<QString> present_;
    QHash<QString, LocalNode> files_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size > 4096)
        return 0;
    const Built built = build(data, size);
    const Plan plan = plan_sync(built.input);
    g_described_input = describe(built.input) + QStringLiteral("\nplan:\n") + plan_text(plan);
    Checker(built, plan).run();
    const QString first = plan_text(plan);
    if (plan_text(plan_sync(built.input)) != first)
        fail("the same input planned twice gave two plans", first);
    if (plan_text(plan_sync(reordered(built.input))) != first)
        fail("the same input in other container order gave another plan", first);
    return 0;
}
