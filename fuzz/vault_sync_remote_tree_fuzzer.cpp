// The sync pass's remote tree from snapshot items built from bytes: ids, parent links (the root,
// another item, the item itself, a missing parent: cycles and orphans), kinds, pending flags,
// names from a hostile vocabulary encrypted with a fixed test key (or unreadable), tombstones and
// tracking rows with hostile local paths. Whatever the input, the tree building never crashes,
// gives every vault and local path once, never a "." or ".." segment or an empty one, and never
// a local path that leaves the root.
//
// Input: byte 0 flags (case-insensitive, Windows naming), byte 1 the item count (b % 24), then
// 4 bytes per item: parent (0 the root, 255 a missing parent, else item (b - 1) % n), kind and
// flags (bit 0 folder, bit 1 pending deletion, bit 2 not the current version, bit 3 tracked,
// bit 4 tombstone instead of item, bit 5 unreadable metadata), name (b % names), tracked local
// path (b % names, under the item's parent's tracked path when bit 7 is set). Missing bytes read
// as 0.

#include "desktop_agent/vault_sync/pass/vault_sync_worker_p.h"
#include "fuzz_byte_reader.h"

#include <QDir>
#include <QSet>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace {

using namespace vorlen::desktop;
using namespace vorlen::desktop::vault_sync;

// Has no trailing slash and is already in clean form, because check_local compares the output of
// QDir::cleanPath with this text plus a slash.
const QString kRoot = QStringLiteral("/sync/root");
const QString kVault = QStringLiteral("0b6e9f52-3c1d-4a7e-9f10-2d3c4b5a6978");
// Serves as the sync scope, the workspace root and the snapshot root alike, and is the parent id
// given to items whose parent byte is 0.
const QString kRootObject = QStringLiteral("7f3e2d1c-0b9a-4876-9543-210fedcba987");

// Input bytes pick an entry by position modulo the list size, so inserting, removing or reordering
// entries changes what saved inputs mean. With these 20 entries, byte 23 gives index 3, the "..".
const QStringList &names()
{
    static const QStringList list{
        QStringLiteral("a.txt"),
        QStringLiteral("A.TXT"),
        QStringLiteral("docs"),
        QStringLiteral(".."),
        QStringLiteral("."),
        QStringLiteral("../../x"),
        QStringLiteral("a/b"),
        QStringLiteral("a\\b"),
        QStringLiteral(".vorlenfile-sync"),
        QStringLiteral("tab\there"),
        QString(QChar(0)) + QStringLiteral("nul"),
        QString(QChar(0xD800)) + QStringLiteral("half"),
        QString(300, QLatin1Char('n')),
        QStringLiteral("con"),
        QStringLiteral("trailing. "),
        QStringLiteral(" "),
        QStringLiteral("x (12345678).txt"),
        QStringLiteral("/abs"),
        QStringLiteral("a.txt "),
        QStringLiteral("~$lock"),
    };
    return list;
}

// Pads the index with zeros to 12 decimal digits, so 7 ends in 000000000007. Items use indexes 0
// to 22 at most, which leaves 999 free to stand for a parent that is in no snapshot.
QString object_id(int index)
{
    return QStringLiteral("00000000-0000-4000-8000-%1").arg(index, 12, 10, QLatin1Char('0'));
}

vault::Key32 test_key()
{
    vault::Key32 key{};
    // Gives 1, 8, 15 and so on; the key needs no randomness, only to be the same for sealing the
    // names and for the pass that reads them.
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return key;
}

// Readable form of the current input's items, kept global so that fail can print it from any check
// without it being passed along.
QString g_described;

// Prints first and traps last: the trap ends the process, and the fuzzer then reports the input as
// a crash.
[[noreturn]] void fail(const char *what, const QString &detail)
{
    std::fprintf(stderr, "vault_sync_remote_tree invariant broken: %s: %s\ninput:\n%s\n", what,
        qPrintable(detail), qPrintable(g_described));
    __builtin_trap();
}

void check_relative(const char *what, const QString &path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')))
        fail(what, path);
    // The split keeps empty parts, so "a//b" and "a/" are caught as well. A backslash does not
    // separate here: "a\b" counts as one segment.
    for (const QString &segment : path.split(QLatin1Char('/'))) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            fail(what, path);
    }
}

void check_local(const QString &path)
{
    check_relative("local path segment", path);
    // Resolving the joined path tests the result as a whole, not only its segments: "../../x"
    // would come out as "/x". The slash after the root in the comparison keeps a sibling such as
    // "/sync/rootx" from passing as inside.
    const QString joined = QDir::cleanPath(kRoot + QLatin1Char('/') + path);
    if (!joined.startsWith(kRoot + QLatin1Char('/')))
        fail("local path outside the root", path);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // At most 2 + 23 * 4 = 94 bytes are ever read, so longer inputs add nothing.
    if (size > 512)
        return 0;
    FuzzByteReader in(data, size);
    const std::uint8_t flags = in.next();
    // Ranges from 0 to 23. With 0 the item loop does not run and the tree is built from the root
    // alone; inside the loop count is at least 1, which the modulo for the parent index relies on.
    const int count = in.next() % 24;

    VaultSyncWorkerContext context;
    context.root.sync_root_id = QStringLiteral("root-1");
    context.root.vault_id = kVault;
    context.root.scope_object_id = kRootObject;
    context.root.local_path = kRoot;
    context.workspace.vault_id = kVault;
    context.workspace.root_object_id = kRootObject;
    context.metadata_key = test_key();
    // Flags 3, for example, selects Windows naming with case ignored; the uniqueness check at the
    // end uses the pass's own policy.
    context.local_path_policy_override = LocalPathPolicy{
        (flags & 2) ? LocalPathPlatform::Windows : LocalPathPlatform::Posix, (flags & 1) != 0};
    const VaultSyncProgressCallback no_progress;
    VaultSyncPass pass(context, no_progress);
    pass.snapshot.root.object_id = kRootObject;
    pass.snapshot.root.object_kind = QStringLiteral("folder");
    pass.snapshot.snapshot_at = 1'800'000'000;

    g_described.clear();
    // Local path by item index, filled only for tracked live items as the loop reaches them.
    QHash<int, QString> tracked_paths;
    for (int i = 0; i < count; ++i) {
        const std::uint8_t parent_byte = in.next();
        const std::uint8_t kind = in.next();
        const QString name = names().at(in.next() % names().size());
        // Read even when the item turns out untracked or a tombstone, so every item takes four
        // bytes and item i starts at offset 2 + 4 * i.
        const std::uint8_t local_byte = in.next();
        // With 5 items, byte 7 gives 6 % 5 = 1. The result may be the item itself, a later item, a
        // file or a tombstone, and -1 marks a parent that is no item.
        const int parent_index = parent_byte == 0 || parent_byte == 255 ? -1 : (parent_byte - 1) % count;
        const QString parent = parent_byte == 0 ? kRootObject
            : parent_byte == 255                ? object_id(999)
                                                : object_id(parent_index);
        const QString id = object_id(i);
        const QString object_kind = (kind & 1) ? QStringLiteral("folder") : QStringLiteral("file");
        vault::VaultEncryptedMetadata metadata;
        bool sealed = false;
        // A skipped or refused encryption ends the same way: sealed stays false and the item
        // enters the snapshot marked as having no metadata.
        if (!(kind & 32)) {
            const vault::VaultMetadataEncryptResult result = vault::encrypt_vault_object_metadata(
                context.metadata_key, vault::build_vault_metadata_payload(name, QStringLiteral("text/plain"), 0),
                kVault, parent, object_kind, vault::VaultMetadataGeneration(1),
                vault::VaultMetadataSchemaVersion(1), vault::VaultObjectUuid(id), vault::VaultMetadataAead::v2);
            sealed = result.ok;
            metadata = result.metadata;
        }
        // The name is cut to 20 characters to keep the 300-character entry short. No vocabulary
        // name holds a "%1"-style marker, which a later arg call would replace.
        g_described += QStringLiteral("%1 parent=%2 kind=%3 name=%4 local=%5\n")
                           .arg(i)
                           .arg(parent_byte)
                           .arg(kind)
                           .arg(name.left(20).toHtmlEscaped())
                           .arg(local_byte);
        if (kind & 16) {
            vault::VaultSyncTombstone tombstone;
            tombstone.object_id = id;
            tombstone.parent_object_id = parent;
            tombstone.object_kind = object_kind;
            // Bit 6 leaves the tombstone without a deletion time.
            tombstone.deleted_at_epoch = (kind & 64) ? 0 : 1'700'000'000;
            tombstone.encrypted_metadata = metadata;
            tombstone.has_encrypted_metadata = sealed;
            pass.snapshot.tombstones.push_back(tombstone);
            // A tombstone gets neither a live item nor a tracking row, so bit 3 has no effect on
            // it, though other items can still name its id as their parent.
            continue;
        }
        vault::VaultSyncItem item;
        item.object_id = id;
        item.parent_object_id = parent;
        item.object_kind = object_kind;
        item.is_pending_delete = (kind & 2) != 0;
        item.is_current_version = (kind & 4) == 0;
        item.encrypted_metadata = metadata;
        item.has_encrypted_metadata = sealed;
        pass.snapshot.items.push_back(item);
        if (kind & 8) {
            QString local = names().at(local_byte % names().size());
            // Only a parent with a lower index can be found here; otherwise the bare name stays.
            // Local byte 140 picks "a.txt" and has bit 7 set, so under a parent tracked at "docs"
            // the row says "docs/a.txt".
            if ((local_byte & 128) && parent_index >= 0 && tracked_paths.contains(parent_index))
                local = tracked_paths.value(parent_index) + QLatin1Char('/') + local;
            tracked_paths.insert(i, local);
            DesktopVaultSyncItem row;
            row.sync_root_id = context.root.sync_root_id;
            row.relative_path = local;
            row.local_relative_path = local;
            row.object_id = id;
            row.parent_object_id = parent;
            row.object_kind = object_kind;
            pass.tracked_items.push_back(row);
        }
    }

    // A true result means the pass was ended, which no input built here may cause.
    if (vault_sync_build_remote_tree(pass))
        fail("the tree building ended the pass", QString());

    QSet<QString> local_keys;
    for (auto it = pass.remote_nodes.cbegin(); it != pass.remote_nodes.cend(); ++it) {
        const RemoteNode &node = it.value();
        check_relative("vault path segment", it.key());
        if (!node.relative_path.isEmpty() && node.relative_path != it.key())
            fail("node path differs from its key", it.key());
        check_local(node.local_relative_path);
        // Compares keys made under the pass's policy instead of raw paths, so two spellings that
        // the policy treats as one count as a clash.
        const QString key = materialized_relative_path_key(node.local_relative_path, pass.policy);
        if (local_keys.contains(key))
            fail("two vault items at one local path", node.local_relative_path);
        local_keys.insert(key);
        if (node.item->is_pending_delete)
            fail("a pending deletion in the live tree", it.key());
    }
    for (auto it = pass.remote_folder_ids.cbegin(); it != pass.remote_folder_ids.cend(); ++it) {
        // The empty path is exempt because remote_nodes cannot hold it: check_relative above would
        // already have trapped on such a key.
        if (!it.key().isEmpty() && !pass.remote_nodes.contains(it.key()))
            fail("a folder id without its node", it.key());
    }
    // The vault path and the local path may each be empty on their own, and only a filled one is
    // checked.
    for (const PendingDeleteRoot &root : pass.pending_delete_roots) {
        if (!root.relative_path.isEmpty())
            check_relative("pending deletion path segment", root.relative_path);
        if (!root.local_relative_path.isEmpty())
            check_local(root.local_relative_path);
    }
    // Tombstone paths are not compared with local_keys, so one may share its path with a live
    // item.
    for (const RemoteTombstone &tombstone : pass.remote_tombstones) {
        if (!tombstone.relative_path.isEmpty())
            check_relative("tombstone path segment", tombstone.relative_path);
        if (!tombstone.local_relative_path.isEmpty())
            check_local(tombstone.local_relative_path);
    }
    return 0;
}
