#include "desktop_agent/vault_sync/pass/vault_sync_worker_p.h"

#include "client_side_crypto/vault_encryption.h"
#include "core/descriptor_io.h"
#include "core/desktop_diagnostics.h"
#include "core/fmt_qt.h"
#include "core/relay_allocator_tuning.h"
#include "desktop_client/state/desktop_text_arena.h"
#include "desktop_client/vault/vault_browser.h"
#include "vault_sync_planner/vault_sync_planner.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QStringBuilder>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlen::desktop::vault_sync {

namespace {

// The words of the one file format an expected format may name: its id, its nonce scheme and
// its manifest's algorithm.
const QString kRemoteTreeFormatWords[] = { QStringLiteral("vorlenfile-vault"),
    QStringLiteral("fixed-zero32-be64-index-v1"), QStringLiteral("HMAC-SHA-256") };

QString remote_tree_text(const char *text)
{
    return QCoreApplication::translate("QObject", text);
}

// Decrypting one item takes some microseconds: from this many on the work is shared out, in
// batches whose results move to the pass's own heap before the next batch.
constexpr qsizetype kRemoteTreeParallelItems = 1024;
constexpr qsizetype kRemoteTreeDecryptBatch = 8192;
// With the texts in their file each decrypting thread reads back this many items' bytes at a
// time: a batch's bytes are never in memory all at once.
constexpr std::size_t kRemoteTreeWindowItems = 256;

// The format's words are the same few texts on every file: one shared copy of each serves all.
void remote_tree_share_word(QString &text)
{
    for (const QString &word : kRemoteTreeFormatWords) {
        if (text == word) {
            text = word;
            return;
        }
    }
}

void remote_tree_share_words(VaultSyncItemMetadata &metadata)
{
    vault::VaultEncryptedFileFormat &format = metadata.authenticated_format_expectation;
    remote_tree_share_word(format.format_id);
    remote_tree_share_word(format.chunk_nonce_scheme);
    remote_tree_share_word(format.manifest_auth_algorithm);
}

// The key that opens the items' metadata, derived once per tree instead of once per item and
// wiped with the tree; none when it cannot be derived, and then each item tries on its own.
class RemoteTreeOpeningKey
{
public:
    explicit RemoteTreeOpeningKey(const vault::Key32 &metadata_key)
    {
        try {
            key_ = vorlen::vault::derive_vault_metadata_key(metadata_key);
            derived_ = true;
        } catch (...) {
            derived_ = false;
        }
    }
    ~RemoteTreeOpeningKey()
    {
        volatile auto *bytes = key_.data();
        for (std::size_t i = 0; i < key_.size(); ++i)
            bytes[i] = 0;
    }
    RemoteTreeOpeningKey(const RemoteTreeOpeningKey &) = delete;
    RemoteTreeOpeningKey &operator=(const RemoteTreeOpeningKey &) = delete;

    [[nodiscard]] const vault::Key32 *key() const { return derived_ ? &key_ : nullptr; }

private:
    vault::Key32 key_{};
    bool derived_ = false;
};

// The names an item gets when its own cannot be read, translated once per tree rather than per
// item (translating takes a lock that every decrypting thread would wait on).
struct RemoteTreeFallbackNames
{
    QString folder = remote_tree_text("Folder");
    QString file = remote_tree_text("Vault file");
};

// An item's envelope opened where its texts are: in the item, or apart in `texts`.
vault::VaultMetadataDecryptResult remote_tree_open_envelope(const vault::VaultSyncItem &item,
    const QString &kind, const vault::Key32 &metadata_key, const vault::VaultWorkspace &workspace,
    const vault::VaultIntakeKeyContext &intake_key_context, const vault::Key32 *opening_key,
    const VaultSyncEnvelopeTexts *texts, const VaultSyncEnvelopeTexts::Window *window)
{
    const vault::VaultObjectUuid uuid(item.object_id);
    if (item.envelope_texts_apart && texts) {
        const std::optional<vault::VaultEncryptedMetadataBytes> bytes
            = window ? texts->bytes(item, *window) : texts->bytes(item);
        if (bytes && opening_key)
            return vault::decrypt_vault_object_metadata_bytes_with_metadata_key(*opening_key,
                *item.encrypted_metadata, *bytes, workspace.vault_id, item.parent_object_id, kind,
                intake_key_context, uuid);
        // Without the derived key each item tries with the vault's own, from its texts.
        vault::VaultSyncItem whole = item;
        (void)texts->restore(whole);
        return remote_tree_open_envelope(whole, kind, metadata_key, workspace, intake_key_context,
            opening_key, nullptr, nullptr);
    }
    return opening_key
        ? vault::decrypt_vault_object_metadata_with_metadata_key(*opening_key,
              *item.encrypted_metadata, workspace.vault_id, item.parent_object_id, kind,
              intake_key_context, uuid)
        : vault::decrypt_vault_object_metadata(metadata_key, *item.encrypted_metadata,
              workspace.vault_id, item.parent_object_id, kind, intake_key_context, uuid);
}

VaultSyncItemMetadata remote_tree_item_metadata(const vault::VaultSyncItem &item,
    const vault::Key32 &metadata_key, const vault::VaultWorkspace &workspace,
    const vault::VaultIntakeKeyContext &intake_key_context, const vault::Key32 *opening_key,
    const RemoteTreeFallbackNames &fallbacks, const VaultSyncEnvelopeTexts *texts,
    const VaultSyncEnvelopeTexts::Window *window)
{
    const QString kind = vault_sync_item_kind(item);
    const QString &fallback = kind == QLatin1String("folder") ? fallbacks.folder : fallbacks.file;
    VaultSyncItemMetadata metadata;
    if (item.has_encrypted_metadata) {
        const vault::VaultMetadataDecryptResult decrypted = remote_tree_open_envelope(item, kind,
            metadata_key, workspace, intake_key_context, opening_key, texts, window);
        if (decrypted.ok) {
            vault::VaultEntry entry;
            vault::vault_entry_set_authenticated_format_expectation(&entry, decrypted.metadata);
            metadata.authenticated_format_expectation = entry.authenticated_format_expectation;
            metadata.has_authenticated_format_expectation
                = entry.has_authenticated_format_expectation;
            metadata.plaintext_sha256
                = vault::vault_plaintext_sha256_hex_from_metadata(decrypted.metadata);
            const QString name = decrypted.metadata.value(QStringLiteral("name")).toString().trimmed();
            if (!name.isEmpty()) {
                metadata.name = materialize_path_segment(name, fallback, LocalPathPlatform::Posix);
                metadata.decrypted = true;
            }
            if (!metadata.name.isEmpty())
                return metadata;
        }
    }
    metadata.name = materialize_path_segment(item.object_id, fallback, LocalPathPlatform::Posix);
    metadata.decrypted = false;
    return metadata;
}

// One folder of the walk with the next of its children to visit; the walk keeps a stack of
// these instead of recursing, so a deep vault cannot exhaust the thread's stack.
struct RemoteTreeFrame
{
    QString parent_path;
    QString parent_local_path;
    const QList<int> *children = nullptr;
    qsizetype next = 0;
};

struct RemoteTreeBuild
{
    explicit RemoteTreeBuild(VaultSyncPass &tree_pass)
        : pass(tree_pass)
    {}

    VaultSyncPass &pass;
    QHash<QString, QList<int>> children_by_parent;
    // Read before the names are opened, and emptied then.
    QSet<QString> current_version_object_ids;
    QSet<QString> pending_delete_object_ids;
    QHash<QString, qsizetype> pending_delete_root_index;
    // The rows that own their local key, as their places in the pass's tracked rows (which
    // outlive the build), and those by object id: no table node per row.
    std::vector<std::uint32_t> owner_rows;
    NodePositionIndex tracked_by_object_id;
    [[nodiscard]] const VaultSyncTrackedRow *tracked_row(const QString &object_id) const
    {
        const VaultSyncTrackedTable &rows = pass.tracked_items;
        const qsizetype at = tracked_by_object_id.find(object_id,
            [this, &rows](qsizetype k) -> const QString & {
                return rows.at(owner_rows[std::size_t(k)]).object_id;
            });
        return at < 0 ? nullptr : &rows.at(owner_rows[std::size_t(at)]);
    }
    // Every local key reserved so far, with the object that owns it: a row's own (the first
    // such row of the key), or the item the walk gave it to.
    QHash<QString, QString> local_key_owners;
    // The paths the walk gave items the vault is deleting; every other path it gave is a key of
    // the tree's nodes.
    QSet<QString> pending_delete_paths;
    QSet<QString> visited_object_ids;
    // Where the snapshot's ids are distinct, an item is visited once by its place instead.
    std::vector<unsigned char> visited_items;
    // What the walk reads of each item's decrypted metadata, by snapshot index, filled before
    // the walk; the format the metadata names waits in the item itself.
    struct Opened
    {
        // Written into its slice's chunks as it is decrypted rather than a heap block each; the
        // node keeps the tail of its path instead, which ends with it.
        QString name;
        // Its bytes, made on the decrypting thread: the text it was read as goes there.
        ContentDigest plaintext_sha256;
        bool decrypted = false;
    };
    // The opened metadata by item, in blocks: the walk takes each item's once, and a block goes
    // as soon as the walk has taken all of its items, while the tree's nodes fill up, rather
    // than with the walk's other tables at its end.
    class OpenedBlocks
    {
    public:
        static constexpr std::size_t kBlockItems = 4096;
        void resize(std::size_t count)
        {
            clear();
            for (std::size_t start = 0; start < count; start += kBlockItems) {
                const std::size_t items = std::min(kBlockItems, count - start);
                blocks_.push_back(std::make_unique<Opened[]>(items));
                left_.push_back(static_cast<std::uint32_t>(items));
            }
            taken_.assign(count, false);
        }
        // Distinct items may be written from several threads at once.
        Opened &operator[](std::size_t index) { return blocks_[index / kBlockItems][index % kBlockItems]; }
        // The walk is done with the item's metadata; again for the same item is nothing.
        void taken(std::size_t index)
        {
            if (taken_[index])
                return;
            taken_[index] = true;
            const std::size_t block = index / kBlockItems;
            if (--left_[block] == 0)
                blocks_[block].reset();
        }
        void clear()
        {
            std::vector<std::unique_ptr<Opened[]>>().swap(blocks_);
            std::vector<std::uint32_t>().swap(left_);
            std::vector<bool>().swap(taken_);
        }

    private:
        std::vector<std::unique_ptr<Opened[]>> blocks_;
        std::vector<std::uint32_t> left_;
        std::vector<bool> taken_;
    };
    OpenedBlocks metadata;
    int duplicate_names = 0;
    int metadata_unreadable = 0;
    qint64 visits = 0;

    // Only the walk reads these: they go before the tree's last steps add to the pass.
    void release_walk_tables()
    {
        children_by_parent = {};
        pending_delete_root_index = {};
        tracked_by_object_id.clear();
        std::vector<std::uint32_t>().swap(owner_rows);
        local_key_owners = {};
        pending_delete_paths = {};
        visited_object_ids = {};
        std::vector<unsigned char>().swap(visited_items);
        metadata.clear();
    }
};

// Made at its exact size: `+` on a text that views a shared chunk (a name, a row's path) copies
// the room before the view along, most of a chunk for every node of a tree without rows.
QString remote_tree_join(const QString &parent, const QString &name)
{
    return parent.isEmpty() ? name : QString(parent % QLatin1Char('/') % name);
}

void remote_tree_record_unreadable(RemoteTreeBuild &build, const vault::VaultSyncItem &item)
{
    VaultSyncPass &pass = build.pass;
    const QString object_fp = diagnostic_fingerprint(item.object_id, 12);
    if (pass.result.unreadable_metadata_fingerprints.size() < 10)
        pass.result.unreadable_metadata_fingerprints.append(object_fp);
    if (build.metadata_unreadable < 5) {
        VF_LOG_WARNING("desktop_vault_sync skip_remote_metadata_unreadable sync_root_fp={} "
                       "object_fp={} parent_fp={} kind={} generation={} schema={} key_source={} "
                       "wrap_algorithm={}",
            diagnostic_fingerprint(pass.root.sync_root_id), object_fp,
            diagnostic_fingerprint(item.parent_object_id, 12), vault_sync_item_kind(item),
            item.encrypted_metadata->metadata_generation,
            item.encrypted_metadata->metadata_schema_version,
            item.encrypted_metadata->metadata_key_source,
            item.encrypted_metadata->metadata_wrap_algorithm);
    }
    build.metadata_unreadable += 1;
    pass.result.conditions.push_back(pass.condition(QStringLiteral("warning"),
        QStringLiteral("remote-metadata"), QStringLiteral("unreadable-remote-metadata"), {}, {},
        {}, {}, {}, object_fp));
}

// Whether `path` is `parent` + "/" + `name` (`name` alone at the top), without making that text.
bool remote_tree_is_join(const QString &path, const QString &parent, const QString &name)
{
    if (parent.isEmpty())
        return path == name;
    return path.size() == parent.size() + 1 + name.size() && path.startsWith(parent)
        && path.at(parent.size()) == QLatin1Char('/') && path.endsWith(name);
}

// Whether the parent of `path` (as parent_relative_path gives it) is `parent`, without making it.
bool remote_tree_parent_is(const QString &path, const QString &parent)
{
    const QString normalized = normalize_relative_path(path);
    const qsizetype slash = normalized.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0)
        return parent.isEmpty();
    return QStringView(normalized).left(slash) == parent;
}

// The local path the object maps to: its tracked name while its vault path and local parent
// stay, else a fresh unique one. Either way the key is reserved for it. `row` is the object's
// tracked row that holds its key, `r` that row's normalized vault path.
QString remote_tree_local_path(RemoteTreeBuild &build, const QString &object_id,
    const QString &path, const QString &parent_local_path, const VaultSyncTrackedRow *row,
    const QString &r)
{
    const LocalPathPolicy &policy = build.pass.policy;
    if (row) {
        const QString t = normalize_relative_path(row->local_relative_path());
        // Its key was reserved for this object with the tracked rows and still is: no other
        // item takes a reserved key, and only this object gives its own back.
        if (r == path && remote_tree_parent_is(t, parent_local_path))
            return t;
        const QString key = materialized_relative_path_key(t, policy);
        if (build.local_key_owners.value(key) == object_id)
            build.local_key_owners.remove(key);
    }
    const QString candidate = remote_tree_join(parent_local_path, file_name(path));
    const QString local_path = materialize_unique_relative_path_among(
        candidate, object_id,
        [&owners = build.local_key_owners](const QString &key) { return owners.contains(key); },
        policy);
    build.local_key_owners.insert(materialized_relative_path_key(local_path, policy), object_id);
    return local_path;
}

// The ids of an item its tracked row holds the same texts of: the item keeps the row's copies,
// so that each id is held once from the decryption on. On any thread, for distinct items.
void remote_tree_share_row_ids(const RemoteTreeBuild &build, vault::VaultSyncItem &item)
{
    const VaultSyncTrackedRow *row = build.tracked_row(item.object_id);
    if (row == nullptr)
        return;
    item.object_id = row->object_id;
    if (item.parent_object_id == row->parent_object_id())
        item.parent_object_id = row->parent_object_id();
}

// Visits the tree from the vault root only: an item whose parent chain does not reach the root
// (an orphan, a parent cycle) is never reached and leaves nothing in the tree.
bool remote_tree_walk(RemoteTreeBuild &build)
{
    VaultSyncPass &pass = build.pass;
    std::vector<vault::VaultSyncItem> &items = *pass.remote_tree_items;
    const qint64 item_count = static_cast<qint64>(items.size());
    static const QList<int> no_children;
    auto children_of = [&build](const QString &parent_id) -> const QList<int> * {
        const auto found = build.children_by_parent.constFind(parent_id);
        return found == build.children_by_parent.constEnd() ? &no_children : &found.value();
    };

    QList<RemoteTreeFrame> stack;
    stack.append(RemoteTreeFrame{QString(), QString(), children_of(pass.remote_root_object_id), 0});
    while (!stack.isEmpty()) {
        RemoteTreeFrame &frame = stack.last();
        if (frame.next >= frame.children->size()) {
            stack.removeLast();
            continue;
        }
        const auto index = static_cast<size_t>(frame.children->at(frame.next));
        const vault::VaultSyncItem &item = items[index];
        frame.next += 1;
        // However the visit ends, the item's metadata is done with.
        const struct TakenAtEnd
        {
            RemoteTreeBuild::OpenedBlocks &metadata;
            std::size_t index;
            ~TakenAtEnd() { metadata.taken(index); }
        } taken_at_end{build.metadata, index};
        if (!pass.wait_until_allowed())
            return false;
        build.visits += 1;
        if (build.visits % 256 == 0 || build.visits == item_count)
            pass.report_progress(remote_tree_text("Reading remote tree"),
                remote_tree_text("Decrypting Vault item names"), build.visits, item_count,
                item_count == 0);
        if (!item.is_current_version)
            continue;
        // Ids are unique once the snapshot is accepted; this only keeps a walk finite. A set
        // that does not grow already held the id: one lookup instead of two.
        if (!build.visited_items.empty()) {
            if (build.visited_items[index])
                continue;
            build.visited_items[index] = 1;
        } else {
            const qsizetype visited = build.visited_object_ids.size();
            build.visited_object_ids.insert(item.object_id);
            if (build.visited_object_ids.size() == visited)
                continue;
        }

        RemoteTreeBuild::Opened &metadata = build.metadata[index];
        if (!metadata.decrypted) {
            remote_tree_record_unreadable(build, item);
            continue;
        }
        const QString parent_path = frame.parent_path;
        const QString parent_local_path = frame.parent_local_path;
        const VaultSyncTrackedRow *row = build.tracked_row(item.object_id);
        // The row's copy of the same id serves the item, its node and its snapshot entry: one
        // text instead of two for every item the rows know.
        if (row)
            items[index].object_id = row->object_id;
        const QString r = row ? normalize_relative_path(row->relative_path) : QString();
        RemoteNode node;
        // The node shares the snapshot's item, which stays as it is from here on.
        node.item = SharedVaultSyncItem(
            std::shared_ptr<const vault::VaultSyncItem>(pass.remote_tree_items, &items[index]));
        node.name = std::move(metadata.name);
        // Where the object stays where its row saw it, the row's text serves as the node's.
        QString requested = row && remote_tree_is_join(r, parent_path, node.name)
            ? r
            : remote_tree_join(parent_path, node.name);
        // The path ends with the name: its tail serves, and the decrypted copy goes.
        node.name = desktop_text_tail(requested, node.name.size());
        if (pass.remote_nodes.contains(requested) || build.pending_delete_paths.contains(requested)) {
            build.duplicate_names += 1;
            node.relative_path = vault_sync_renamed_path(requested, item.object_id);
            node.set_duplicate_of(requested);
        } else {
            node.relative_path = std::move(requested);
        }
        node.content_sha256 = std::move(metadata.plaintext_sha256);
        node.local_relative_path = remote_tree_local_path(
            build, item.object_id, node.relative_path, parent_local_path, row, r);

        if (item.is_pending_delete) {
            build.pending_delete_paths.insert(node.relative_path);
            const auto index = build.pending_delete_root_index.constFind(item.object_id.trimmed());
            if (index != build.pending_delete_root_index.constEnd()) {
                PendingDeleteRoot &root = pass.pending_delete_roots[index.value()];
                root.relative_path = node.relative_path;
                root.local_relative_path = node.local_relative_path;
            }
            continue;
        }
        if (vault_sync_item_kind(item) == QLatin1String("folder")) {
            pass.remote_folder_ids.insert(node.relative_path, item.object_id);
            // `frame` may move once the stack grows.
            stack.append(RemoteTreeFrame{
                node.relative_path, node.local_relative_path, children_of(item.object_id), 0});
        }
        QString path = node.relative_path;
        pass.remote_nodes.add(std::move(path), std::move(node));
    }
    return true;
}

// Each character's value in the base64 alphabet; 0xff for any other.
constexpr std::array<std::uint8_t, 256> kRemoteTreeB64Values = [] {
    std::array<std::uint8_t, 256> values{};
    values.fill(0xff);
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint8_t i = 0; i < 64; ++i)
        values[static_cast<unsigned char>(alphabet[i])] = i;
    return values;
}();

std::uint32_t remote_tree_b64_value(char c)
{
    return kRemoteTreeB64Values[static_cast<unsigned char>(c)];
}

std::uint32_t remote_tree_b64_value(char16_t c)
{
    return c < 256 ? kRemoteTreeB64Values[c] : 0xff;
}

// Writes to `out` (room for size / 4 * 3 bytes) the bytes of a text that QByteArray::toBase64
// gives back exactly (padded, no blanks, no stray bits) and returns their count; -1 for any
// other text.
template <typename Char>
qsizetype remote_tree_decode_canonical_b64(const Char *c, qsizetype size, char *out)
{
    if (size % 4 != 0)
        return -1;
    char *const begin = out;
    // Every group but the last holds four letters of the alphabet.
    const qsizetype whole = size == 0 ? 0 : size - 4;
    for (qsizetype i = 0; i < whole; i += 4) {
        const std::uint32_t a = remote_tree_b64_value(c[i]);
        const std::uint32_t b = remote_tree_b64_value(c[i + 1]);
        const std::uint32_t x = remote_tree_b64_value(c[i + 2]);
        const std::uint32_t y = remote_tree_b64_value(c[i + 3]);
        if ((a | b | x | y) & 0x80)
            return -1;
        const std::uint32_t group = (a << 18) | (b << 12) | (x << 6) | y;
        out[0] = static_cast<char>(group >> 16);
        out[1] = static_cast<char>(group >> 8);
        out[2] = static_cast<char>(group);
        out += 3;
    }
    if (size == 0)
        return 0;
    const qsizetype i = whole;
    const std::uint32_t a = remote_tree_b64_value(c[i]);
    const std::uint32_t b = remote_tree_b64_value(c[i + 1]);
    const std::uint32_t x = remote_tree_b64_value(c[i + 2]);
    const std::uint32_t y = remote_tree_b64_value(c[i + 3]);
    if ((a | b) & 0x80)
        return -1;
    *out++ = static_cast<char>((a << 2) | (b >> 4));
    if (!((x | y) & 0x80)) {
        *out++ = static_cast<char>(((b & 0xf) << 4) | (x >> 2));
        *out++ = static_cast<char>(((x & 0x3) << 6) | y);
    } else if (!(x & 0x80) && c[i + 3] == Char('=') && (x & 0x3) == 0) {
        *out++ = static_cast<char>(((b & 0xf) << 4) | (x >> 2));
    } else if (!(c[i + 2] == Char('=') && c[i + 3] == Char('=') && (b & 0xf) == 0)) {
        return -1;
    }
    return out - begin;
}

// The same for a text in any of Qt's encodings: a character beyond ASCII is never canonical.
qsizetype remote_tree_decode_canonical_b64(QAnyStringView text, char *out)
{
    return text.visit([out](auto view) -> qsizetype {
        if constexpr (std::is_same_v<decltype(view), QStringView>)
            return remote_tree_decode_canonical_b64(view.utf16(), view.size(), out);
        else
            return remote_tree_decode_canonical_b64(
                reinterpret_cast<const char *>(view.data()), view.size(), out);
    });
}

QString remote_tree_encode_b64(const char *bytes, std::int32_t size)
{
    if (size < 0)
        return QString();
    if (size == 0)
        return QString::fromLatin1("", 0);
    return QString::fromLatin1(QByteArray::fromRawData(bytes, size).toBase64());
}

// How many bytes an entry's three texts take.
qsizetype remote_tree_entry_size(const VaultSyncEnvelopeTexts::Entry &e)
{
    qsizetype size = 0;
    for (const std::int32_t part : e.sizes)
        size += std::max(0, part);
    return size;
}

// Writes all of `bytes` to the file at `offset`; false when it cannot.
bool write_file_at(int file, const QByteArray &bytes, qsizetype offset)
{
    return write_all_to_descriptor_at(
        file, bytes.constData(), static_cast<std::size_t>(bytes.size()), offset);
}

} // namespace

void VaultSyncEnvelopeTexts::reserve(const std::vector<vault::VaultSyncItem> &items)
{
    qsizetype bytes = 0;
    std::size_t in_place = 0;
    for (const vault::VaultSyncItem &item : items) {
        if (item.envelope_texts_apart)
            continue;
        const vault::VaultEncryptedMetadata &m = item.encrypted_metadata;
        bytes += (m.ciphertext_b64.size() + m.nonce_b64.size() + m.metadata_wrapped_key_b64.size())
            / 4 * 3;
        ++in_place;
    }
    // Once the block is in its file, what the tree sets apart goes there.
    if (file_ < 0)
        block_.reserve(block_.size() + bytes);
    // Only the texts still in place get an entry: the reader's are already there, and room for
    // every item again would hold a second table's worth for nothing.
    entries_.reserve(entries_.size() + in_place);
}

bool VaultSyncEnvelopeTexts::append_texts(QByteArray &bytes,
    const std::array<QAnyStringView, 3> &texts, const std::array<bool, 3> &null, Entry &entry)
{
    const qsizetype start = bytes.size();
    qsizetype room = 0;
    for (const QAnyStringView text : texts)
        room += text.size() / 4 * 3;
    if (bytes.capacity() < start + room)
        bytes.reserve(std::max(start + room, 2 * bytes.capacity()));
    bytes.resize(start + room);
    entry = Entry{start, {}};
    qsizetype end = start;
    for (std::size_t k = 0; k < 3; ++k) {
        const qsizetype written = remote_tree_decode_canonical_b64(texts[k], bytes.data() + end);
        if (written < 0 || written > std::numeric_limits<std::int32_t>::max()) {
            bytes.truncate(start);
            return false;
        }
        entry.sizes[k] = null[k] ? -1 : static_cast<std::int32_t>(written);
        end += written;
    }
    bytes.truncate(end);
    return true;
}

void VaultSyncEnvelopeTexts::set_apart(vault::VaultSyncItem &item, std::size_t index, Part &part)
{
    if (item.envelope_texts_apart)
        return;
    const vault::VaultEncryptedMetadata &m = item.encrypted_metadata;
    Entry entry;
    if (!append_texts(part.bytes, {m.ciphertext_b64, m.nonce_b64, m.metadata_wrapped_key_b64},
            {m.ciphertext_b64.isNull(), m.nonce_b64.isNull(), m.metadata_wrapped_key_b64.isNull()},
            entry))
        return;
    // Without its texts the envelope is mostly the one the item before kept: share that one.
    vault::VaultEncryptedMetadata numbers = m;
    numbers.ciphertext_b64 = QString();
    numbers.nonce_b64 = QString();
    numbers.metadata_wrapped_key_b64 = QString();
    if (!(numbers == part.numbers.get()))
        part.numbers = SharedValue<vault::VaultEncryptedMetadata>(std::move(numbers));
    item.encrypted_metadata = part.numbers;
    item.envelope_texts_apart = true;
    part.entries.emplace_back(index, entry);
}

std::int32_t VaultSyncEnvelopeTexts::take(
    QAnyStringView ciphertext_b64, QAnyStringView nonce_b64, QAnyStringView wrapped_key_b64)
{
    if (sealed_
        || entries_.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return -1;
    Entry entry;
    if (!append_texts(block_, {ciphertext_b64, nonce_b64, wrapped_key_b64},
            {ciphertext_b64.isNull(), nonce_b64.isNull(), wrapped_key_b64.isNull()}, entry))
        return -1;
    entry.offset += file_size_;
    entries_.push_back(entry);
    if (streaming_ && block_.size() >= kStreamedBytes)
        flush();
    return static_cast<std::int32_t>(entries_.size() - 1);
}

bool VaultSyncEnvelopeTexts::write_as_read(const QString &directory)
{
    if (file_ >= 0)
        return streaming_;
    if (!block_.isEmpty() || !entries_.empty())
        return false;
    file_ = VaultSyncAsideFile::open_descriptor(directory);
    if (file_ < 0)
        return false;
    directory_ = directory;
    streaming_ = true;
    return true;
}

void VaultSyncEnvelopeTexts::flush()
{
    if (block_.isEmpty())
        return;
    if (!write_file_at(file_, block_, file_size_)) {
        // What is in the file stays there; this and everything after it waits in memory.
        streaming_ = false;
        return;
    }
    file_size_ += block_.size();
    block_.resize(0);
}

VaultSyncEnvelopeTexts::~VaultSyncEnvelopeTexts()
{
    close_file();
}

void VaultSyncEnvelopeTexts::clear()
{
    block_ = QByteArray();
    std::vector<Entry>().swap(entries_);
    const bool streaming = streaming_;
    close_file();
    // The reader starts its array again, or refuses the reply: what it hands over next goes
    // to a file of its own again.
    if (streaming)
        (void)write_as_read(directory_);
}

void VaultSyncEnvelopeTexts::close_file()
{
    if (file_ >= 0)
        ::close(file_);
    file_ = -1;
    file_size_ = 0;
    file_tag_count_ = 0;
    file_tags_offset_ = 0;
    streaming_ = false;
    sealed_ = false;
    drop_window();
}

bool VaultSyncEnvelopeTexts::set_aside(const QString &directory)
{
    const bool opened_here = file_ < 0;
    if (opened_here) {
        file_ = VaultSyncAsideFile::open_descriptor(directory);
        if (file_ < 0)
            return false;
    }
    if (!block_.isEmpty() && !write_file_at(file_, block_, file_size_)) {
        streaming_ = false;
        if (opened_here)
            close_file();
        return false;
    }
    file_size_ += block_.size();
    block_ = QByteArray();
    streaming_ = false;
    sealed_ = true;
    if (after_set_aside)
        after_set_aside();
    return true;
}

void VaultSyncEnvelopeTexts::squeeze()
{
    if (streaming_)
        flush();
    block_.squeeze();
    entries_.shrink_to_fit();
}

std::optional<vault::VaultEncryptedMetadataBytes> VaultSyncEnvelopeTexts::bytes(
    const vault::VaultSyncItem &item) const
{
    return bytes(item, window_);
}

std::optional<vault::VaultEncryptedMetadataBytes> VaultSyncEnvelopeTexts::bytes(
    const vault::VaultSyncItem &item, const Window &window) const
{
    if (!item.envelope_texts_apart || item.envelope_texts_slot < 0
        || static_cast<std::size_t>(item.envelope_texts_slot) >= entries_.size())
        return std::nullopt;
    const Entry &e = entries_[static_cast<std::size_t>(item.envelope_texts_slot)];
    const char *bytes = resident(e, window);
    if (bytes == nullptr)
        return std::nullopt;
    const auto *at = reinterpret_cast<const std::uint8_t *>(bytes);
    vault::VaultEncryptedMetadataBytes texts;
    std::span<const std::uint8_t> *const views[] = {&texts.ciphertext, &texts.nonce, &texts.wrapped_key};
    for (std::size_t k = 0; k < 3; ++k) {
        const auto size = static_cast<std::size_t>(std::max(0, e.sizes[k]));
        *views[k] = std::span<const std::uint8_t>(at, size);
        at += size;
    }
    return texts;
}

void VaultSyncEnvelopeTexts::reserve_part(
    const std::vector<vault::VaultSyncItem> &items, std::size_t begin, std::size_t end, Part &part)
{
    qsizetype bytes = 0;
    for (std::size_t i = begin; i < end && i < items.size(); ++i) {
        const vault::VaultEncryptedMetadata &m = items[i].encrypted_metadata;
        bytes += (m.ciphertext_b64.size() + m.nonce_b64.size() + m.metadata_wrapped_key_b64.size())
            / 4 * 3;
    }
    part.bytes.reserve(part.bytes.size() + bytes);
    part.entries.reserve(part.entries.size() + (end - begin));
}

void VaultSyncEnvelopeTexts::adopt(std::vector<vault::VaultSyncItem> &items, Part &part)
{
    // Bytes in memory follow the file's: a part joins the file only while nothing waits there.
    const bool to_file = file_ >= 0 && block_.isEmpty();
    if (to_file && !write_file_at(file_, part.bytes, file_size_)) {
        for (const auto &[index, entry] : part.entries)
            put_back(items[index], part.bytes.constData() + entry.offset, entry);
        part = Part {};
        return;
    }
    const qsizetype base = file_size_ + (to_file ? 0 : block_.size());
    if (to_file)
        file_size_ += part.bytes.size();
    else
        block_.append(part.bytes);
    for (auto &[index, entry] : part.entries) {
        entry.offset += base;
        items[index].envelope_texts_slot = static_cast<std::int32_t>(entries_.size());
        entries_.push_back(entry);
    }
    part = Part{};
}

bool VaultSyncEnvelopeTexts::read_file(char *into, qsizetype size, qsizetype offset) const
{
    return VaultSyncAsideFile::read_descriptor(file_, into, size, offset);
}

bool VaultSyncEnvelopeTexts::restore(vault::VaultSyncItem &item) const
{
    return restore_from(item, nullptr);
}

bool VaultSyncEnvelopeTexts::restore_from(vault::VaultSyncItem &item, const QByteArray *loaded) const
{
    if (!item.envelope_texts_apart || item.envelope_texts_slot < 0
        || static_cast<std::size_t>(item.envelope_texts_slot) >= entries_.size())
        return true;
    const Entry &e = entries_[static_cast<std::size_t>(item.envelope_texts_slot)];
    const char *bytes
        = loaded && e.offset < file_size_ ? loaded->constData() + e.offset : resident(e, window_);
    QByteArray read;
    if (bytes == nullptr) {
        const qsizetype size = remote_tree_entry_size(e);
        read.resize(size);
        if (!read_file(read.data(), size, e.offset))
            return false;
        bytes = read.constData();
    }
    // A tag set aside with the block is read back beside the texts.
    std::array<std::uint8_t, 32> tag {};
    const std::uint8_t *tag_bytes = nullptr;
    const auto slot = static_cast<std::size_t>(item.envelope_texts_slot);
    if (item.format_tag_apart && slot >= format_tags_.size() && slot < file_tag_count_) {
        const qsizetype at = file_tags_offset_ + static_cast<qsizetype>(slot) * 32;
        if (loaded && at + 32 <= loaded->size()) {
            tag_bytes = reinterpret_cast<const std::uint8_t *>(loaded->constData() + at);
        } else {
            if (!read_file(reinterpret_cast<char *>(tag.data()), 32, at))
                return false;
            tag_bytes = tag.data();
        }
    }
    put_back(item, bytes, e, tag_bytes);
    return true;
}

bool VaultSyncEnvelopeTexts::set_format_tags_aside()
{
    if (file_ < 0 || !block_.isEmpty() || format_tags_.empty())
        return false;
    const auto size = static_cast<qsizetype>(format_tags_.size() * 32);
    static_assert(sizeof(std::array<std::uint8_t, 32>) == 32);
    if (!write_all_to_descriptor_at(file_, reinterpret_cast<const char *>(format_tags_.data()),
            static_cast<std::size_t>(size), file_size_))
        return false;
    file_tags_offset_ = file_size_;
    file_tag_count_ = format_tags_.size();
    file_size_ += size;
    std::vector<std::array<std::uint8_t, 32>>().swap(format_tags_);
    return true;
}

void VaultSyncEnvelopeTexts::reserve_format_tags()
{
    format_tags_.resize(entries_.size());
    vault::VaultEncryptedFileFormat format;
    format.format_id = kRemoteTreeFormatWords[0];
    format.format_version = 1;
    format.chunk_nonce_scheme = kRemoteTreeFormatWords[1];
    format.manifest_auth_algorithm = kRemoteTreeFormatWords[2];
    format.format_version_valid = true;
    format.has_legacy_file_base_nonce = false;
    format_without_tag_ = std::move(format);
}

bool VaultSyncEnvelopeTexts::set_format_apart(
    vault::VaultSyncItem &item, const vault::VaultEncryptedFileFormat &format)
{
    const QString &tag = format.manifest_auth_tag_b64;
    if (item.format_tag_apart || !item.envelope_texts_apart || item.envelope_texts_slot < 0
        || static_cast<std::size_t>(item.envelope_texts_slot) >= format_tags_.size()
        || tag.size() != 44)
        return false;
    const vault::VaultEncryptedFileFormat &shared = format_without_tag_;
    if (format.format_id != shared.format_id || format.format_version != shared.format_version
        || format.chunk_nonce_scheme != shared.chunk_nonce_scheme
        || format.manifest_auth_algorithm != shared.manifest_auth_algorithm
        || format.format_version_valid != shared.format_version_valid
        || format.has_legacy_file_base_nonce != shared.has_legacy_file_base_nonce)
        return false;
    std::array<char, 33> bytes {};
    if (remote_tree_decode_canonical_b64(QAnyStringView(tag), bytes.data()) != 32)
        return false;
    std::copy_n(bytes.begin(), 32,
        reinterpret_cast<char *>(
            format_tags_[static_cast<std::size_t>(item.envelope_texts_slot)].data()));
    item.authenticated_format_expectation = format_without_tag_;
    item.format_tag_apart = true;
    return true;
}

void VaultSyncEnvelopeTexts::put_back(vault::VaultSyncItem &item, const char *bytes,
    const Entry &e, const std::uint8_t *tag) const
{
    if (item.format_tag_apart && item.envelope_texts_slot >= 0 && !tag
        && static_cast<std::size_t>(item.envelope_texts_slot) < format_tags_.size())
        tag = format_tags_[static_cast<std::size_t>(item.envelope_texts_slot)].data();
    if (item.format_tag_apart && tag) {
        item.authenticated_format_expectation.edit().manifest_auth_tag_b64
            = remote_tree_encode_b64(reinterpret_cast<const char *>(tag), 32);
        item.format_tag_apart = false;
    }
    vault::VaultEncryptedMetadata &m = item.encrypted_metadata.edit();
    m.ciphertext_b64 = remote_tree_encode_b64(bytes, e.sizes[0]);
    bytes += std::max(0, e.sizes[0]);
    m.nonce_b64 = remote_tree_encode_b64(bytes, e.sizes[1]);
    bytes += std::max(0, e.sizes[1]);
    m.metadata_wrapped_key_b64 = remote_tree_encode_b64(bytes, e.sizes[2]);
    item.envelope_texts_apart = false;
    item.envelope_texts_slot = -1;
}

const char *VaultSyncEnvelopeTexts::resident(const Entry &e, const Window &window) const
{
    if (e.offset >= file_size_)
        return block_.constData() + (e.offset - file_size_);
    const qsizetype size = remote_tree_entry_size(e);
    if (e.offset < window.offset || e.offset + size > window.offset + window.bytes.size())
        return nullptr;
    return window.bytes.constData() + (e.offset - window.offset);
}

bool VaultSyncEnvelopeTexts::load_window(
    const std::vector<vault::VaultSyncItem> &items, std::size_t begin, std::size_t end)
{
    drop_window();
    return load_window(items, begin, end, window_);
}

bool VaultSyncEnvelopeTexts::load_window(const std::vector<vault::VaultSyncItem> &items,
    std::size_t begin, std::size_t end, Window &window) const
{
    window = Window{};
    if (file_ < 0)
        return true;
    const std::size_t last = std::min(end, items.size());
    const std::size_t run = last - std::min(begin, last);
    for (std::size_t widest = widest_window_.load();
         run > widest && !widest_window_.compare_exchange_weak(widest, run);) {
    }
    qsizetype low = file_size_;
    qsizetype high = 0;
    for (std::size_t i = begin; i < end && i < items.size(); ++i) {
        const vault::VaultSyncItem &item = items[i];
        if (!item.envelope_texts_apart || item.envelope_texts_slot < 0
            || static_cast<std::size_t>(item.envelope_texts_slot) >= entries_.size())
            continue;
        const Entry &e = entries_[static_cast<std::size_t>(item.envelope_texts_slot)];
        if (e.offset >= file_size_)
            continue;
        low = std::min(low, e.offset);
        high = std::max(high, e.offset + remote_tree_entry_size(e));
    }
    if (high <= low)
        return true;
    QByteArray read(high - low, Qt::Uninitialized);
    if (!read_file(read.data(), read.size(), low))
        return false;
    window = Window{std::move(read), low};
    return true;
}

void VaultSyncEnvelopeTexts::drop_window()
{
    window_ = Window{};
}

bool VaultSyncEnvelopeTexts::restore(Plan &plan) const
{
    // A plan that puts back many texts of a block set aside reads the block once, not each
    // text on its own: a first sync into an empty folder downloads every file.
    std::size_t apart = 0;
    for (const Action &action : plan.actions) {
        apart += action.remote_item.envelope_texts_apart ? 1 : 0;
        for (const RemoteRelocationManifestEntry &entry : action.relocation_manifest)
            apart += entry.remote_item.envelope_texts_apart ? 1 : 0;
    }
    QByteArray loaded;
    const bool load = file_ >= 0 && apart >= kLoadedRestoreFrom;
    if (load) {
        loaded.resize(file_size_);
        if (!read_file(loaded.data(), file_size_, 0))
            return false;
    }
    bool restored = true;
    for (Action &action : plan.actions) {
        restored = restore_from(action.remote_item, load ? &loaded : nullptr) && restored;
        for (RemoteRelocationManifestEntry &entry : action.relocation_manifest)
            restored = restore_from(entry.remote_item, load ? &loaded : nullptr) && restored;
    }
    return restored;
}

VaultSyncItemMetadata vault_sync_item_metadata(const vault::VaultSyncItem &item,
    const vault::Key32 &metadata_key, const vault::VaultWorkspace &workspace,
    const vault::VaultIntakeKeyContext &intake_key_context, const vault::Key32 *opening_key)
{
    return remote_tree_item_metadata(item, metadata_key, workspace, intake_key_context, opening_key,
        RemoteTreeFallbackNames{}, nullptr, nullptr);
}

VaultSyncItemMetadata vault_sync_tombstone_metadata(const vault::VaultSyncTombstone &tombstone,
    const vault::Key32 &metadata_key, const vault::VaultWorkspace &workspace,
    const vault::VaultIntakeKeyContext &intake_key_context)
{
    vault::VaultSyncItem item;
    item.object_id = tombstone.object_id;
    item.parent_object_id = tombstone.parent_object_id;
    item.object_kind = tombstone.object_kind;
    item.object_version = 1;
    item.metadata_generation = 1;
    item.metadata_schema_version = 1;
    item.encrypted_metadata = tombstone.encrypted_metadata;
    item.has_encrypted_metadata = tombstone.has_encrypted_metadata;
    return vault_sync_item_metadata(item, metadata_key, workspace, intake_key_context);
}

QString vault_sync_renamed_path(const QString &path, const QString &object_id)
{
    const QString name = file_name(path);
    const QString parent = parent_relative_path(path);
    const QString suffix = QStringLiteral(" (%1)").arg(diagnostic_fingerprint(object_id, 12).left(8));
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    QString base = dot >= 0 ? name.left(dot) : name;
    if (base.isEmpty())
        base = name;
    const QString extension = dot >= 0 ? name.mid(dot + 1) : QString();
    const QString renamed = extension.isEmpty()
        ? QString(base % suffix)
        : QStringLiteral("%1%2.%3").arg(base, suffix, extension);
    return remote_tree_join(parent, renamed);
}

VaultSyncPhaseExit vault_sync_build_remote_tree(VaultSyncPass &pass)
{
    // The snapshot's items move to where the tree's nodes share them.
    pass.remote_tree_items
        = std::make_shared<std::vector<vault::VaultSyncItem>>(std::move(pass.snapshot.items));
    std::vector<vault::VaultSyncItem> &all_items = *pass.remote_tree_items;
    const std::vector<vault::VaultSyncItem> &items = all_items;
    const qint64 item_count = static_cast<qint64>(items.size());
    pass.report_progress(remote_tree_text("Reading remote tree"),
        remote_tree_text("Decrypting Vault item names"), 0, item_count, item_count == 0);
    QElapsedTimer timer;
    timer.start();
    // The names are opened from the texts' bytes one batch at a time, and the rest of the pass
    // needs only the few its plan puts back: from here on the block waits in a file, written
    // while the keys are worked out, which need none of it. Where no file can be written the
    // block stays in memory. The folder's text is made before the helper starts, so the
    // helper shares it with nothing that goes while it runs.
    const QString data_folder = pass.context.aside_folder();
    std::optional<std::jthread> setting_aside;
    if (!data_folder.isEmpty())
        setting_aside.emplace(
            [&texts = pass.envelope_texts, &data_folder] { (void)texts.set_aside(data_folder); });

    RemoteTreeBuild build(pass);
    build.children_by_parent.reserve(item_count);
    build.current_version_object_ids.reserve(item_count);
    if (pass.snapshot_ids_distinct)
        build.visited_items.assign(items.size(), 0);
    else
        build.visited_object_ids.reserve(item_count);
    // The rows and the items reserve a key each, mostly the same ones: room for the larger
    // number, which a tree that grows or changes much outgrows once. Room for both would leave
    // most of the table's storage unused.
    build.local_key_owners.reserve(std::max(
        static_cast<qsizetype>(pass.tracked_items.size()), static_cast<qsizetype>(item_count)));
    for (qsizetype i = 0; i < static_cast<qsizetype>(items.size()); ++i) {
        if (!pass.wait_until_allowed())
            return pass.cancelled_result();
        build.children_by_parent[items[static_cast<size_t>(i)].parent_object_id].append(int(i));
    }
    for (auto it = build.children_by_parent.begin(); it != build.children_by_parent.end(); ++it) {
        if (!pass.wait_until_allowed())
            return pass.cancelled_result();
        // A live sibling claims a name before one the vault is deleting.
        std::stable_sort(it->begin(), it->end(), [&items](int a, int b) {
            return !items[static_cast<size_t>(a)].is_pending_delete
                && items[static_cast<size_t>(b)].is_pending_delete;
        });
    }
    for (const vault::VaultSyncItem &item : items) {
        if (item.is_current_version)
            build.current_version_object_ids.insert(item.object_id);
    }

    // A row of a current item whose local name is its own reserves that name's key, and the
    // first such row of each key owns it. Each row's key, and whether it may reserve one, are
    // worked out side by side; the owners are then found in row order.
    const qsizetype row_count = pass.tracked_items.size();
    std::vector<QString> row_keys(static_cast<std::size_t>(row_count));
    // The row may reserve its key; it owns it (written only by the owners' walk).
    std::vector<unsigned char> row_claims(static_cast<std::size_t>(row_count), 0);
    std::vector<unsigned char> row_owns(static_cast<std::size_t>(row_count), 0);
    planner::for_each_slice(row_count, [&](qsizetype begin, qsizetype end) {
        for (qsizetype i = begin; i < end; ++i) {
            const VaultSyncTrackedRow &row = pass.tracked_items.at(i);
            if (!build.current_version_object_ids.contains(row.object_id))
                continue;
            const QString p = normalize_relative_path(row.local_relative_path());
            if (!p.isEmpty() && !path_is_ignored(p, pass.policy)
                && materialize_relative_path(p, row.object_id, pass.policy) == p) {
                row_keys[static_cast<std::size_t>(i)] = materialized_relative_path_key(p, pass.policy);
                row_claims[static_cast<std::size_t>(i)] = 1;
            }
        }
    }, kRemoteTreeParallelItems);
    for (qsizetype i = 0; i < row_count; ++i) {
        if (row_claims[static_cast<std::size_t>(i)] == 0)
            continue;
        const qsizetype owners = build.local_key_owners.size();
        QString &owner = build.local_key_owners[row_keys[static_cast<std::size_t>(i)]];
        if (build.local_key_owners.size() == owners)
            continue;
        owner = pass.tracked_items.at(i).object_id;
        row_owns[static_cast<std::size_t>(i)] = 1;
    }
    for (qsizetype i = 0; i < row_count; ++i) {
        if (row_owns[static_cast<std::size_t>(i)] != 0)
            build.owner_rows.push_back(static_cast<std::uint32_t>(i));
    }
    (void)build.tracked_by_object_id.build(static_cast<qsizetype>(build.owner_rows.size()),
        [&build, &rows = pass.tracked_items](qsizetype k) -> const QString & {
            return rows.at(build.owner_rows[static_cast<std::size_t>(k)]).object_id;
        });
    // The keys live on in the tables; the rest went into them and goes before the names are
    // opened.
    std::vector<QString>().swap(row_keys);
    std::vector<unsigned char>().swap(row_claims);
    std::vector<unsigned char>().swap(row_owns);
    build.current_version_object_ids = {};

    for (const vault::VaultSyncItem &item : items) {
        if (!pass.wait_until_allowed())
            return pass.cancelled_result();
        const QString id = item.object_id.trimmed();
        if (item.is_pending_delete && item.is_current_version && !id.isEmpty())
            build.pending_delete_object_ids.insert(id);
    }
    for (const vault::VaultSyncItem &item : items) {
        if (!pass.wait_until_allowed())
            return pass.cancelled_result();
        const QString id = item.object_id.trimmed();
        if (!item.is_pending_delete || !item.is_current_version || id.isEmpty()
            || build.pending_delete_object_ids.contains(item.parent_object_id.trimmed()))
            continue;
        pass.pending_delete_root_ids.insert(id);
        if (!build.pending_delete_root_index.contains(id)) {
            build.pending_delete_root_index.insert(id, pass.pending_delete_roots.size());
            pass.pending_delete_roots.append(PendingDeleteRoot{id, {}, {}});
        }
    }
    build.pending_delete_object_ids = {};

    const qint64 keys_done_ms = timer.elapsed();
    // Decrypting is most of the tree's cost and needs nothing from the walk: every current
    // item is decrypted once, side by side, and the walk reads the results in its own order.
    if (!pass.wait_until_allowed())
        return pass.cancelled_result();
    if (setting_aside) {
        setting_aside->join();
        setting_aside.reset();
    }
    build.metadata.resize(items.size());
    pass.envelope_texts.reserve(items);
    pass.envelope_texts.reserve_format_tags();
    RemoteTreeOpeningKey opening(pass.context.metadata_key);
    const RemoteTreeFallbackNames fallbacks;
    for (qsizetype start = 0; start < item_count; start += kRemoteTreeDecryptBatch) {
        if (!pass.wait_until_allowed())
            return pass.cancelled_result();
        const qsizetype count = std::min(kRemoteTreeDecryptBatch, item_count - start);
        std::atomic_bool unreadable = false;
        std::mutex parts_mutex;
        std::vector<std::pair<qsizetype, VaultSyncEnvelopeTexts::Part>> parts;
        planner::for_each_slice(count, [&](qsizetype begin, qsizetype end) {
            // Read: the texts wait apart, and the tree's nodes copy the items without them.
            VaultSyncEnvelopeTexts::Part part;
            DesktopTextArena names;
            VaultSyncEnvelopeTexts::Window window;
            VaultSyncEnvelopeTexts::reserve_part(all_items, static_cast<std::size_t>(start + begin),
                static_cast<std::size_t>(start + end), part);
            for (qsizetype i = begin; i < end; ++i) {
                if (i % 256 == 0 && pass.cancel_requested())
                    return;
                const auto index = static_cast<size_t>(start + i);
                const auto slice_end = static_cast<std::size_t>(start + end);
                if (static_cast<std::size_t>(i - begin) % kRemoteTreeWindowItems == 0
                    && !pass.envelope_texts.load_window(all_items, index,
                        std::min(index + kRemoteTreeWindowItems, slice_end), window)) {
                    unreadable = true;
                    return;
                }
                vault::VaultSyncItem &item = all_items[index];
                if (item.is_current_version) {
                    VaultSyncItemMetadata made = remote_tree_item_metadata(item,
                        pass.context.metadata_key, pass.context.workspace,
                        pass.context.intake_key_context, opening.key(), fallbacks,
                        &pass.envelope_texts, &window);
                    remote_tree_share_words(made);
                    item.has_authenticated_format_expectation
                        = made.has_authenticated_format_expectation;
                    if (!item.has_authenticated_format_expectation
                        || !pass.envelope_texts.set_format_apart(
                            item, made.authenticated_format_expectation))
                        item.authenticated_format_expectation
                            = std::move(made.authenticated_format_expectation);
                    build.metadata[index] = RemoteTreeBuild::Opened{names.copy(made.name),
                        std::move(made.plaintext_sha256), made.decrypted};
                    remote_tree_share_row_ids(build, item);
                }
                VaultSyncEnvelopeTexts::set_apart(item, index, part);
            }
            const std::lock_guard<std::mutex> lock(parts_mutex);
            parts.emplace_back(begin, std::move(part));
        }, kRemoteTreeParallelItems);
        if (unreadable) {
            VF_LOG_WARNING("desktop_vault_sync tree_envelopes_unreadable sync_root_fp={} items={}",
                diagnostic_fingerprint(pass.root.sync_root_id), count);
            return pass.failed_result(
                remote_tree_text("Could not read Vault metadata for the plan."));
        }
        if (pass.cancel_requested())
            return pass.cancelled_result();
        std::sort(parts.begin(), parts.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
        for (auto &part : parts)
            pass.envelope_texts.adopt(all_items, part.second);
    }

    const qint64 names_done_ms = timer.elapsed();
    pass.envelope_texts.drop_window();
    (void)pass.envelope_texts.set_format_tags_aside();
    // What the decryption freed is most of what it allocated, in the heaps of its threads.
    return_freed_heap();
    // Made only now: the decryption, when the pass holds the most, does without the room.
    pass.remote_nodes.reserve(item_count);

    pass.remote_root_object_id = pass.snapshot.root.object_id.trimmed();
    if (pass.remote_root_object_id.isEmpty())
        pass.remote_root_object_id = pass.context.workspace.root_object_id;
    pass.remote_folder_ids.insert(QString(), pass.remote_root_object_id);

    const qint64 walk_start_ms = timer.elapsed();
    const bool walked = remote_tree_walk(build);
    const qint64 walk_ms = timer.elapsed() - walk_start_ms;
    build.release_walk_tables();
    if (!walked || pass.cancel_requested())
        return pass.cancelled_result();
    // The nodes by object id, made in one run once the walk's tables are gone: the walk, when the
    // tree holds the most, does without them.
    pass.remote_paths_by_object_id.build(pass.remote_nodes);
    pass.result.metadata_unreadable = build.metadata_unreadable;

    int tombstone_metadata_unreadable = 0;
    for (const vault::VaultSyncTombstone &tombstone : pass.snapshot.tombstones) {
        if (!pass.wait_until_allowed())
            return pass.cancelled_result();
        if (tombstone.object_id.trimmed().isEmpty())
            continue;
        // A deletion newer than the snapshot, or without a time, proves nothing.
        if (tombstone.deleted_at_epoch <= 0 || tombstone.deleted_at_epoch > pass.snapshot.snapshot_at) {
            VF_LOG_WARNING("desktop_vault_sync tombstone_out_of_range sync_root_fp={} object_fp={}",
                diagnostic_fingerprint(pass.root.sync_root_id),
                diagnostic_fingerprint(tombstone.object_id, 12));
            continue;
        }
        const VaultSyncItemMetadata metadata = vault_sync_tombstone_metadata(tombstone,
            pass.context.metadata_key, pass.context.workspace, pass.context.intake_key_context);
        RemoteTombstone entry;
        entry.tombstone = tombstone;
        entry.name = metadata.name;
        if (!metadata.decrypted) {
            VF_LOG_WARNING("desktop_vault_sync tombstone_metadata_unreadable sync_root_fp={} "
                           "object_fp={} parent_fp={} kind={}",
                diagnostic_fingerprint(pass.root.sync_root_id),
                diagnostic_fingerprint(tombstone.object_id, 12),
                diagnostic_fingerprint(tombstone.parent_object_id, 12), tombstone.object_kind);
            tombstone_metadata_unreadable += 1;
        } else {
            const RemoteNode *parent = pass.remote_node_by_object_id(tombstone.parent_object_id);
            const bool at_top = parent == nullptr
                && tombstone.parent_object_id == pass.remote_root_object_id;
            if (parent != nullptr || at_top) {
                const QString parent_path = at_top ? QString() : parent->relative_path;
                const QString parent_local = at_top ? QString() : parent->local_relative_path;
                entry.relative_path = remote_tree_join(parent_path, metadata.name);
                entry.local_relative_path = remote_tree_join(parent_local,
                    materialize_path_segment(metadata.name, tombstone.object_id, pass.policy));
            }
        }
        pass.remote_tombstones.append(entry);
    }

    pass.log_phase(QStringLiteral("remote_tree"), timer.elapsed(),
        QStringLiteral("remote_paths=%1 folders=%2 duplicate_names=%3 metadata_unreadable=%4 "
                       "tombstones=%5 tombstone_metadata_unreadable=%6 keys_ms=%7 names_ms=%8 "
                       "walk_ms=%9")
            .arg(pass.remote_nodes.size())
            .arg(pass.remote_folder_ids.size())
            .arg(build.duplicate_names)
            .arg(build.metadata_unreadable)
            .arg(pass.remote_tombstones.size())
            .arg(tombstone_metadata_unreadable)
            .arg(keys_done_ms)
            .arg(names_done_ms - keys_done_ms)
            .arg(walk_ms));
    return std::nullopt;
}

} // namespace vorlen::desktop::vault_sync
