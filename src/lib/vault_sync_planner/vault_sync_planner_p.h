#pragma once

// The working state of one plan_sync call, shared by its stages. Each stage lives in its own
// source and reads what the stages before it left here; nothing outlives the call.

#include "vault_sync_planner/vault_sync_planner.h"
#include "vault_sync_planner/vault_sync_types.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <QVarLengthArray>

#include <algorithm>
#include <array>
#include <limits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vorlen::desktop::vault_sync::planner {

// ---- Shared tests (vault_sync_planner.cpp) ---------------------------------------------------

// Equal in every field a pass compares; `updated_at` alone never makes a save worth planning.
[[nodiscard]] bool tracking_items_equivalent(const VaultSyncTrackedRow &a, const DesktopVaultSyncItem &b);
[[nodiscard]] bool item_is_file(const vault::VaultSyncItem &item);
[[nodiscard]] bool local_paths_equal(const QString &a, const QString &b, bool case_insensitive);
// Exact text; false when either path is the root.
[[nodiscard]] bool path_is_same_or_descendant(const QString &path, const QString &base);
[[nodiscard]] bool local_path_is_same_or_descendant(const QString &path, const QString &base,
                                                    bool case_insensitive);
// Segments of a normalised path as the ordering rules count them; 0 for the root.
[[nodiscard]] int relative_path_depth(const QString &path);
// The planner's walk order over paths: shallower first, then by UTF-16 code units.
[[nodiscard]] bool depth_then_path_before(const QString &a, const QString &b);
// The vault object is not the one the row tracked.
[[nodiscard]] bool remote_identity_changed(const DesktopVaultSyncItem &tracking,
                                           const vault::VaultSyncItem &item);
[[nodiscard]] bool remote_identity_changed(const VaultSyncTrackedRow &tracking,
                                           const vault::VaultSyncItem &item);
// Takes over a new revision of the same object at the same path and parent.
void bind_same_path_revision(DesktopVaultSyncItem &tracking, const RemoteNode &remote);

// Keys in ascending UTF-16 order, so equal inputs always give equal plans.
template <typename Value>
[[nodiscard]] QStringList sorted_keys(const QHash<QString, Value> &hash)
{
    QStringList keys = hash.keys();
    std::sort(keys.begin(), keys.end());
    return keys;
}
[[nodiscard]] QStringList sorted_members(const QSet<QString> &set);
// Positions of the texts in ascending UTF-16 order, the order QString's operator< gives; equal
// texts keep their order. A long list is sorted in slices side by side, then merged.
[[nodiscard]] std::vector<std::uint32_t> ascending_text_order(const std::vector<QStringView> &texts);

// Records by key, held where they already are: an index holds 4-byte positions into a list of
// the call (the input's rows, or the call's list of record addresses), and its source reads a
// position's key and record from there, so neither a record nor its key is copied. An entry is
// its position, found through an open table of 4-byte slots probed in line: some twelve to
// fourteen bytes a row, and no reference taken on any text while indexes are built side by side.
// A source gives `Record`, `const QString &key(std::uint32_t)` and `const Record
// *record(std::uint32_t)`; what it reads must stay where it is, unchanged, while the index lives.
// Iteration goes in the order keys were first inserted; no stage depends on that order.
template <typename Source>
class RecordIndex
{
public:
    using Record = typename Source::Record;

private:
    struct Table
    {
        // The position of an entry plus one in the low `index_bits` bits, 0 when free; above
        // them the key's hash bits that the slot's place does not already give, so a probe reads
        // a key's text only once they match.
        std::vector<std::uint32_t> slot_table;
        // The source's positions, in the order their keys were first inserted.
        std::vector<std::uint32_t> entries;
        std::uint32_t index_bits = 0;
    };

public:
    class const_iterator
    {
    public:
        const_iterator() = default;
        const_iterator(const Source *source, const std::uint32_t *entry)
            : source_(source)
            , entry_(entry)
        {
        }
        [[nodiscard]] const QString &key() const { return source_->key(*entry_); }
        [[nodiscard]] const Record &value() const { return *source_->record(*entry_); }
        const Record &operator*() const { return value(); }
        const Record *operator->() const { return source_->record(*entry_); }
        const_iterator &operator++()
        {
            ++entry_;
            return *this;
        }
        bool operator==(const const_iterator &other) const { return entry_ == other.entry_; }
        bool operator!=(const const_iterator &other) const { return entry_ != other.entry_; }

    private:
        const Source *source_ = nullptr;
        const std::uint32_t *entry_ = nullptr;
    };

    RecordIndex() = default;
    explicit RecordIndex(Source source)
        : source_(source)
    {
    }
    void set_source(Source source) { source_ = source; }
    [[nodiscard]] const Source &source() const { return source_; }

    // Room for exactly this many entries: a table reserved once never grows.
    void reserve(qsizetype size)
    {
        Table &table = writable();
        table.entries.reserve(std::size_t(std::max<qsizetype>(size, 0)));
        if (slot_count_for(size) > table.slot_table.size()) {
            rehash(table, slot_count_for(size));
        }
    }
    // The source's record at `position` under its key. A later position under the same key
    // replaces the earlier one, as QHash::insert does.
    void insert(std::uint32_t position)
    {
        Table &table = writable();
        if (slot_count_for(qsizetype(table.entries.size()) + 1) > table.slot_table.size()) {
            rehash(table, slot_count_for(std::max<qsizetype>(16, qsizetype(table.entries.size()) * 2)));
        }
        const QString &key = source_.key(position);
        const std::uint32_t hash = hash_of(key);
        const std::uint32_t tag = tag_of(table, hash);
        const std::uint32_t index_mask = low_mask(table.index_bits);
        const std::size_t mask = table.slot_table.size() - 1;
        for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
            const std::uint32_t held = table.slot_table[slot];
            if (held == 0) {
                table.entries.push_back(position);
                table.slot_table[slot] = std::uint32_t(table.entries.size()) | tag;
                return;
            }
            std::uint32_t &entry = table.entries[(held & index_mask) - 1];
            if ((held & ~index_mask) == tag && same_key(entry, key)) {
                entry = position;
                return;
            }
        }
    }
    // Answers as `other` does from now on, sharing its table: for an index whose source gives
    // the same keys and records at every position. `other` may be released first.
    void share(const RecordIndex &other) { table_ = other.table_; }
    [[nodiscard]] bool contains(const QString &key) const { return find_entry(key) != nullptr; }
    [[nodiscard]] const_iterator constFind(const QString &key) const
    {
        const std::uint32_t *entry = find_entry(key);
        return entry != nullptr ? const_iterator(&source_, entry) : cend();
    }
    [[nodiscard]] const_iterator cbegin() const
    {
        return const_iterator(&source_, table_ ? table_->entries.data() : nullptr);
    }
    [[nodiscard]] const_iterator cend() const
    {
        return const_iterator(&source_, table_ ? table_->entries.data() + table_->entries.size() : nullptr);
    }
    [[nodiscard]] const_iterator begin() const { return cbegin(); }
    [[nodiscard]] const_iterator end() const { return cend(); }
    // The record, or nullptr.
    [[nodiscard]] const Record *find(const QString &key) const
    {
        const std::uint32_t *entry = find_entry(key);
        return entry != nullptr ? source_.record(*entry) : nullptr;
    }
    // The position of the key's record, or -1.
    [[nodiscard]] qint64 position_of(const QString &key) const
    {
        const std::uint32_t *entry = find_entry(key);
        return entry != nullptr ? qint64(*entry) : -1;
    }
    // A copy of the record, or an empty one.
    [[nodiscard]] Record value(const QString &key) const
    {
        const Record *record = find(key);
        return record != nullptr ? *record : Record();
    }
    // The record of a key the caller knows is there; an empty one otherwise.
    const Record &operator[](const QString &key) const
    {
        static const Record empty;
        const Record *record = find(key);
        return record != nullptr ? *record : empty;
    }
    [[nodiscard]] qsizetype size() const { return table_ ? qsizetype(table_->entries.size()) : 0; }
    [[nodiscard]] bool isEmpty() const { return size() == 0; }
    [[nodiscard]] QStringList keys() const
    {
        QStringList keys;
        keys.reserve(size());
        for (auto it = cbegin(); it != cend(); ++it) {
            keys.append(it.key());
        }
        return keys;
    }

private:
    // Twice as many slots as entries at least, a power of two.
    static std::size_t slot_count_for(qsizetype entries)
    {
        std::size_t count = 16;
        while (count < std::size_t(std::max<qsizetype>(entries, 0)) * 2) {
            count *= 2;
        }
        return count;
    }
    static std::uint32_t hash_of(const QString &key)
    {
        return std::uint32_t(qHash(QStringView(key), QHashSeed::globalSeed()));
    }
    static std::uint32_t low_mask(std::uint32_t bits)
    {
        return bits >= 32 ? ~std::uint32_t(0) : (std::uint32_t(1) << bits) - 1;
    }
    static std::uint32_t tag_of(const Table &table, std::uint32_t hash)
    {
        return hash & ~low_mask(table.index_bits);
    }
    bool same_key(std::uint32_t position, const QString &key) const
    {
        const QString &held = source_.key(position);
        return held.size() == key.size()
            && (held.constData() == key.constData()
                || std::memcmp(held.constData(), key.constData(), std::size_t(key.size()) * sizeof(QChar)) == 0);
    }
    void rehash(Table &table, std::size_t slot_count) const
    {
        // An entry's place plus one is below the slot count, which is at least twice the entries.
        std::uint32_t bits = 0;
        while ((std::size_t(1) << bits) < slot_count) {
            ++bits;
        }
        table.index_bits = bits;
        std::vector<std::uint32_t> slot_table(slot_count, 0);
        const std::size_t mask = slot_count - 1;
        for (std::size_t i = 0; i < table.entries.size(); ++i) {
            const std::uint32_t hash = hash_of(source_.key(table.entries[i]));
            std::size_t slot = hash & mask;
            while (slot_table[slot] != 0) {
                slot = (slot + 1) & mask;
            }
            slot_table[slot] = std::uint32_t(i + 1) | tag_of(table, hash);
        }
        table.slot_table = std::move(slot_table);
    }
    // The table to insert into: its own, not one it shares.
    Table &writable()
    {
        if (!table_) {
            table_ = std::make_shared<Table>();
        } else if (table_.use_count() > 1) {
            table_ = std::make_shared<Table>(*table_);
        }
        return *table_;
    }
    const std::uint32_t *find_entry(const QString &key) const
    {
        if (!table_ || table_->entries.empty()) {
            return nullptr;
        }
        const Table &table = *table_;
        const std::uint32_t hash = hash_of(key);
        const std::uint32_t tag = tag_of(table, hash);
        const std::uint32_t index_mask = low_mask(table.index_bits);
        const std::size_t mask = table.slot_table.size() - 1;
        for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
            const std::uint32_t held = table.slot_table[slot];
            if (held == 0) {
                return nullptr;
            }
            const std::uint32_t &entry = table.entries[(held & index_mask) - 1];
            if ((held & ~index_mask) == tag && same_key(entry, key)) {
                return &entry;
            }
        }
    }

    Source source_;
    std::shared_ptr<Table> table_;
};

template <typename Source>
[[nodiscard]] QStringList sorted_keys(const RecordIndex<Source> &index)
{
    QStringList keys = index.keys();
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Local entries by their path: the records' own field.
struct LocalRecords
{
    using Record = LocalNode;
    const QList<const LocalNode *> *records = nullptr;
    [[nodiscard]] const QString &key(std::uint32_t position) const { return records->at(position)->relative_path(); }
    [[nodiscard]] const LocalNode *record(std::uint32_t position) const { return records->at(position); }
};
using LocalIndex = RecordIndex<LocalRecords>;

// Vault nodes by one of their texts. An object id that needed trimming is read from
// `trimmed_ids` (empty nearly always).
struct RemoteRecords
{
    using Record = RemoteNode;
    enum class Key : std::uint8_t { Path, LocalPath, ObjectId };
    const QList<const RemoteNode *> *records = nullptr;
    const QHash<std::uint32_t, QString> *trimmed_ids = nullptr;
    Key key_kind = Key::Path;
    [[nodiscard]] const QString &key(std::uint32_t position) const
    {
        const RemoteNode &node = *records->at(position);
        switch (key_kind) {
        case Key::Path:
            return node.relative_path;
        case Key::LocalPath:
            return node.local_relative_path;
        case Key::ObjectId:
            break;
        }
        if (trimmed_ids != nullptr && !trimmed_ids->isEmpty()) {
            if (const auto trimmed = trimmed_ids->constFind(position); trimmed != trimmed_ids->cend()) {
                return *trimmed;
            }
        }
        return node.item->object_id;
    }
    [[nodiscard]] const RemoteNode *record(std::uint32_t position) const { return records->at(position); }
};
using RemoteIndex = RecordIndex<RemoteRecords>;

// Local paths by their folded form, folded on the first question: only a case-insensitive
// volume asks, so a case-sensitive one never pays for it. The paths are the keys of the call's
// indexes of local files and folders, whose tables it shares. Nearly every name has no peer, so
// one path is held inline. Not for questions from several threads at once.
class FoldedPeers
{
public:
    using Peers = QVarLengthArray<QString, 1>;
    using Hash = QHash<QString, Peers>;

    // Every indexed local path: the files', then the folders'. Their tables are shared, not
    // copied, and must not change after.
    void set_indexes(const LocalIndex &files, const LocalIndex &directories)
    {
        files_ = files;
        directories_ = directories;
        hash_.clear();
        folded_ = false;
    }
    [[nodiscard]] bool contains(const QString &folded) const { return hash().contains(folded); }
    [[nodiscard]] Hash::const_iterator constFind(const QString &folded) const { return hash().constFind(folded); }
    [[nodiscard]] Hash::const_iterator cend() const { return hash().cend(); }
    [[nodiscard]] QSet<QString> value(const QString &folded) const
    {
        const auto peers = hash().constFind(folded);
        return peers == hash().cend() ? QSet<QString>() : QSet<QString>(peers->cbegin(), peers->cend());
    }
    [[nodiscard]] qsizetype size() const { return hash().size(); }

private:
    const Hash &hash() const;

    LocalIndex files_;
    LocalIndex directories_;
    mutable Hash hash_;
    mutable bool folded_ = false;
};

// ---- Index helpers (vault_sync_planner_indexes.cpp) -----------------------------------------

// Normalised, composed (NFC) and case-folded: how local names compare on a case-insensitive volume.
[[nodiscard]] QString folded_path(const QString &path);
[[nodiscard]] QString tracked_local_relative_path(const DesktopVaultSyncItem &row);
[[nodiscard]] QString tracked_local_relative_path(const VaultSyncTrackedRow &row);
[[nodiscard]] bool item_is_folder(const vault::VaultSyncItem &item);
[[nodiscard]] QString normalized_object_kind(const QString &kind);
// Shallower first, then by path in UTF-16 order.
[[nodiscard]] bool local_node_order(const LocalNode &a, const LocalNode &b);
// True when the entry was made after the row last saw its file (the row's save, or the pass that
// found that file missing or swapped): the file system gave a freed inode number to a new entry.
// Unknown times prove nothing.
[[nodiscard]] bool local_entry_born_after_row(const LocalNode &node, const DesktopVaultSyncItem &row);
[[nodiscard]] bool local_entry_born_after_row(const LocalNode &node, const VaultSyncTrackedRow &row);

// Texts worked out once per call that differ from every text of the input they came from: the
// terms below point at them. Each block is filled by one slice alone and never moves.
struct WorkedOutBlock
{
    std::deque<QString> texts;
    // A tracking row's four terms side by side, for a row where one of them differs.
    std::deque<std::array<QString, 4>> row_texts;
};
using WorkedOutTexts = std::vector<std::shared_ptr<WorkedOutBlock>>;

// A position in one of the call's lists; none when the lookup found nothing.
constexpr std::uint32_t no_position = std::numeric_limits<std::uint32_t>::max();

// What the stages read of one tracking row, worked out once per call. A text is the row's own
// field when working it out changed nothing (nearly always), else one of `worked_out`: a row
// costs a pointer, positions and flags, not copies. Some forty bytes a row.
struct TrackedRowTerms
{
    enum class LocalText : std::uint8_t { Own, Path, WorkedOut };

    // normalize_relative_path of the row's path
    [[nodiscard]] const QString &relative_path() const
    {
        return path_worked_out ? worked_out[0] : row != nullptr ? row->relative_path : no_text;
    }
    // tracked_local_relative_path
    [[nodiscard]] const QString &local_relative_path() const
    {
        switch (local_text) {
        case LocalText::Own:
            return row != nullptr ? row->local_relative_path() : no_text;
        case LocalText::Path:
            break;
        case LocalText::WorkedOut:
            return worked_out[1];
        }
        return relative_path();
    }
    // trimmed
    [[nodiscard]] const QString &object_id() const
    {
        return id_worked_out ? worked_out[2] : row != nullptr ? row->object_id : no_text;
    }
    // normalized_object_kind
    [[nodiscard]] const QString &kind() const
    {
        return kind_worked_out ? worked_out[3] : row != nullptr ? row->object_kind() : no_text;
    }

    static inline const QString no_text;
    const VaultSyncTrackedRow *row = nullptr;
    // The row's four terms in order, where one differs from the row's own; else nullptr.
    const QString *worked_out = nullptr;
    // What the indexes hold under those keys, looked up once, as positions (read through
    // PlannerState): the local entries at exactly `local_relative_path` (in
    // `local_file_records` and `local_directory_records`), the vault node of `object_id` and the
    // one at `relative_path` (in `remote_node_records`).
    std::uint32_t local_file = no_position;
    std::uint32_t local_directory = no_position;
    std::uint32_t remote_by_object_id = no_position;
    std::uint32_t remote_at_path = no_position;
    // `kind` is "file", or "folder": read by the walks over every row without its text.
    bool is_file : 1 = false;
    bool is_folder : 1 = false;
    bool relative_path_ignored : 1 = false;
    bool local_relative_path_ignored : 1 = false;
    bool path_worked_out : 1 = false;
    bool id_worked_out : 1 = false;
    bool kind_worked_out : 1 = false;
    LocalText local_text : 2 = LocalText::Own;
};
static_assert(sizeof(TrackedRowTerms) <= 40);

// What the walk over local files reads of one entry, looked up once: the vault path its local
// path maps to, and the row and vault node at that path.
struct LocalFileTerms
{
    [[nodiscard]] const QString &relative_path() const { return *relative_path_text; }

    // The input's own text (the row's path, or the entry's) when the path maps there as it
    // stands, else one of the call's worked-out texts.
    const QString *relative_path_text = &TrackedRowTerms::no_text;
    // Positions in `input.tracked_items` and in `remote_node_records` (read through PlannerState).
    std::uint32_t tracked = no_position;
    std::uint32_t remote = no_position;
    // A row tracks the entry's own local path: it cannot be where a tracked item moved to.
    bool tracked_at_local_path = false;
};
static_assert(sizeof(LocalFileTerms) <= 24);

// Tracking rows of the input by one of their terms.
struct TrackedRows
{
    using Record = VaultSyncTrackedRow;
    enum class Key : std::uint8_t { Path, LocalPath, ObjectId };
    const VaultSyncTrackedTable *rows = nullptr;
    const QList<TrackedRowTerms> *terms = nullptr;
    Key key_kind = Key::Path;
    [[nodiscard]] const QString &key(std::uint32_t position) const
    {
        const TrackedRowTerms &row = terms->at(position);
        switch (key_kind) {
        case Key::Path:
            return row.relative_path();
        case Key::LocalPath:
            return row.local_relative_path();
        case Key::ObjectId:
            break;
        }
        return row.object_id();
    }
    [[nodiscard]] const VaultSyncTrackedRow *record(std::uint32_t position) const { return &rows->at(position); }
};
using TrackedIndex = RecordIndex<TrackedRows>;

// A set of paths, each once, nearly all of them the keys of one index: a bit of the key's
// position stands for such a path, and only the others are kept as texts. Bound to the index
// while that index lives; answers as a set of the texts would.
template <typename Index>
class PositionedPathSet
{
public:
    void bind(const Index *by_path, std::size_t positions)
    {
        by_path_ = by_path;
        marked_.assign(positions, false);
    }
    [[nodiscard]] bool contains(const QString &path) const
    {
        const qint64 position = position_of(path);
        return position >= 0 ? bool(marked_[std::size_t(position)]) : other_paths_.contains(path);
    }
    void insert(const QString &path)
    {
        const qint64 position = position_of(path);
        if (position < 0) {
            other_paths_.insert(path);
        } else if (!marked_[std::size_t(position)]) {
            marked_[std::size_t(position)] = true;
            ++marked_count_;
        }
    }
    [[nodiscard]] qsizetype size() const { return marked_count_ + other_paths_.size(); }
    // The paths kept as texts, those the index does not hold.
    [[nodiscard]] qsizetype texts_held() const { return other_paths_.size(); }

private:
    [[nodiscard]] qint64 position_of(const QString &path) const
    {
        const qint64 position = by_path_ != nullptr ? by_path_->position_of(path) : -1;
        return position >= 0 && std::size_t(position) < marked_.size() ? position : -1;
    }

    const Index *by_path_ = nullptr;
    std::vector<bool> marked_;
    qsizetype marked_count_ = 0;
    QSet<QString> other_paths_;
};

// The paths whose tracking row the plan saves, each once. The pass that confirms a large first
// sync's uploads saves tens of thousands, nearly all at a tracked row's own path: a bit of that
// row stands for such a path.
using SavedTrackingPaths = PositionedPathSet<TrackedIndex>;
// The paths settled against a vault file. The same pass adopts every one of its files, each at
// a vault node's own path: a bit of that node stands for such a path.
using AdoptedPaths = PositionedPathSet<RemoteIndex>;

// A vault-side path and the local path it stands at.
struct PathPair
{
    QString relative_path;
    QString local_relative_path;
};

// ---- Types of the relocation stages (filled in vault_sync_planner_inbound_relocations.cpp and
// vault_sync_planner_local_relocations.cpp; read by path_is_claimed) ---------------------------

enum class InboundRelocationOutcome : std::int32_t {
    Relocated = 0,
    Replaced = 1,
    Skipped = 2,
};

struct InboundRemoteRelocationRoot
{
    QString source_relative_path;
    QString source_local_relative_path;
    QString destination_relative_path;
    QString destination_local_relative_path;
    bool is_folder = false;
    InboundRelocationOutcome outcome = InboundRelocationOutcome::Skipped;
};

struct RelocationSource
{
    DesktopVaultSyncItem tracking_item;
    RemoteNode remote;
    QString relative_path;
    QString local_relative_path;
    QString replacement_native_identity;
    bool is_folder = false;
    // The version this device last had of the file, before a revision made in place was taken.
    std::int32_t tracked_object_version = 0;
    // The vault file is still where the row says, under the same parent; only its content or
    // its metadata changed (another device's edit).
    bool changed_in_place = false;
};

struct RelocationDestination
{
    LocalNode node;
    QString relative_path;
    QString local_relative_path;
    bool is_folder = false;
};

struct RelocatedFolderRoot
{
    QString source_relative_path;
    QString source_local_relative_path;
    QString destination_relative_path;
    QString destination_local_relative_path;
};

struct PlannerState
{
    explicit PlannerState(const PlanInput &planner_input);

    const PlanInput &input;
    Plan plan;

    // ---- Entry and budget (vault_sync_planner.cpp) ----
    QString sync_root_id; // trimmed once; every tracking row the planner builds carries it
    std::int64_t now_seconds = 0;
    std::int32_t budget = 0;
    std::int32_t budgeted_count = 0;
    bool upload_offered = false;

    // Epoch milliseconds of the pass; the clock only when the input leaves it unset.
    [[nodiscard]] std::int64_t now_ms() const;
    // Appends an upload or download while the budget lasts; counts what it holds back.
    bool emit_budgeted(const Action &action);
    // Downloads wait for a pass that offers no upload and finds the transfer queue idle.
    [[nodiscard]] bool downloads_wait() const;
    // A download through the budget, or counted as deferred while downloads wait.
    bool offer_download(const Action &action);
    // The local relative path inside the root folder.
    [[nodiscard]] QString absolute_local_path(const QString &local_relative_path) const;
    // folded_path on a case-insensitive volume, else the path itself.
    [[nodiscard]] QString local_key(const QString &path) const;
    // A row of the list covers the pair (vault path same or below, or local path same or below).
    [[nodiscard]] bool covers(const QList<PathPair> &pairs, const QString &remote_path,
                              const QString &local_path) const;

    // ---- Stage 1, indexes (vault_sync_planner_indexes.cpp) ----
    // The local entries and vault nodes whose indexed form differs from the input's; reserved
    // once, so the indexes' pointers into them stay valid.
    QList<LocalNode> local_node_store;
    QList<RemoteNode> remote_node_store;
    // Every indexed vault node in the order it was indexed by path: the input's own node, or
    // its normalised copy in `remote_node_store`.
    QList<const RemoteNode *> remote_node_records;
    // The indexed local folders, in the order they were indexed: what its positions name.
    QList<const LocalNode *> local_directory_records;
    LocalIndex local_files_by_path;
    LocalIndex local_directories_by_path;
    FoldedPeers folded_peers;
    QList<LocalNode> ordered_local_directories;
    TrackedIndex tracked_by_path;
    TrackedIndex tracked_by_local_path;
    // By trimmed object id, built on the first question: only a folder tombstone asks, and a
    // pass in step has none. Not for questions from several threads at once.
    [[nodiscard]] const TrackedIndex &tracked_by_object_id() const;
    mutable TrackedIndex tracked_by_object_id_index;
    mutable bool tracked_by_object_id_built = false;
    RemoteIndex remote_by_path;
    // By position in `remote_node_records`, the ids that trimming changed (nearly never one).
    // Asked by the stages up to the local deletions only, and let go after them.
    QHash<std::uint32_t, QString> trimmed_remote_object_ids;
    RemoteIndex remote_by_object_id;
    // By the node's local path (when set): remote_path_for_local_path reads its vault path.
    RemoteIndex remote_by_local_path;
    // The nodes of remote_by_path by ascending path, each the one the index holds at its path:
    // the walk every stage over the vault tree takes.
    QList<const RemoteNode *> remote_nodes_in_order;
    // Beside each node of that walk: whether its local path is ignored.
    QList<bool> remote_local_path_ignored_in_order;
    // One entry per row of `input.tracked_items`, in its order.
    QList<TrackedRowTerms> tracked_terms;
    // What the entries of `tracked_terms` and `local_file_terms` point at besides the input.
    WorkedOutTexts worked_out_texts;
    // One entry per entry of `input.local_files`, in its order: the entry with its normalised
    // path, or nullptr when the path is ignored.
    QList<const LocalNode *> local_file_records;
    // Beside each entry of `local_file_records` that is not nullptr.
    QList<LocalFileTerms> local_file_terms;
    // What the terms' positions name; nullptr for none.
    [[nodiscard]] const LocalNode *local_file_of(const TrackedRowTerms &terms) const
    {
        return terms.local_file == no_position ? nullptr : local_file_records.at(terms.local_file);
    }
    [[nodiscard]] const LocalNode *local_directory_of(const TrackedRowTerms &terms) const
    {
        return terms.local_directory == no_position ? nullptr
                                                    : local_directory_records.at(terms.local_directory);
    }
    [[nodiscard]] const RemoteNode *remote_by_object_id_of(const TrackedRowTerms &terms) const
    {
        return remote_record_at(terms.remote_by_object_id);
    }
    [[nodiscard]] const RemoteNode *remote_at_path_of(const TrackedRowTerms &terms) const
    {
        return remote_record_at(terms.remote_at_path);
    }
    [[nodiscard]] const VaultSyncTrackedRow *tracked_of(const LocalFileTerms &terms) const
    {
        return terms.tracked == no_position ? nullptr : &input.tracked_items.at(terms.tracked);
    }
    [[nodiscard]] const RemoteNode *remote_of(const LocalFileTerms &terms) const
    {
        return remote_record_at(terms.remote);
    }
    [[nodiscard]] const RemoteNode *remote_record_at(std::uint32_t position) const
    {
        return position == no_position ? nullptr : remote_node_records.at(position);
    }

    // ---- Stage 2, aliases and protected paths (vault_sync_planner_indexes.cpp) ----
    QSet<QString> active_paths;
    QSet<QString> protected_remote_ancestors;
    QSet<QString> protected_local_ancestors;
    QSet<QString> pending_delete_ids;
    QList<PathPair> pending_delete_subtrees;
    QSet<QString> located_pending_delete_ids;
    bool pending_delete_unlocated = false;
    QSet<QString> remote_folder_object_ids;
    // Positions in `remote_nodes_in_order` of the vault folders, ascending.
    QList<qsizetype> remote_folder_positions;

    [[nodiscard]] QString remote_path_for_local_path(const QString &local_path) const;
    [[nodiscard]] bool local_path_exists(const QString &local_path) const;
    // The same, counting only entries of one kind: a folder where a tracked file was (or a file
    // where a folder was) is a new item, not the tracked one still in place.
    [[nodiscard]] bool local_entry_of_kind_exists(const QString &local_path, bool folder) const;
    // A transfer not yet finished lies at the path or inside it.
    [[nodiscard]] bool has_active_transfer_at_or_below(const QString &path) const;
    // A transfer not yet finished at exactly this path.
    [[nodiscard]] bool has_active_transfer_at(const QString &path) const;

    // ---- Stage 3, folder deletion roots (vault_sync_planner_folder_deletions.cpp) ----
    QSet<QString> file_tombstone_ids;
    QSet<QString> folder_tombstone_ids;
    QList<PathPair> tombstoned_folder_paths;
    QSet<QString> deleted_folder_root_paths;
    SavedTrackingPaths tracking_saved_paths;
    QSet<QString> missing_tracked_folder_paths;
    QHash<QString, QString> folder_id_index;
    bool remote_snapshot_empty = false;
    QSet<QString> inferred_missing_folder_paths;
    QSet<QString> content_matches;
    QSet<QString> content_differs;
    QSet<QString> content_compare_failures;
    // Vault folders removed whole (in the Vault Trash, or emptied from it) whose local copy
    // holds what the vault never saw: taken apart here instead of following the removal.
    QList<PathPair> reclaimed_folders;
    // Their tracked files changed here, which go up again into the folder made anew.
    QSet<QString> reclaimed_upload_paths;
    // Items in the Vault Trash whose place here holds an entry of another kind, or a file edited
    // or never synced here: what stands there now is new, and goes up as a new item.
    QList<PathPair> replaced_pending_deletions;

    // ---- Stage 4, inbound relocations (vault_sync_planner_inbound_relocations.cpp) ----
    QList<InboundRemoteRelocationRoot> inbound_relocation_roots;
    // Rows of the input, and nodes of the indexed vault tree, per trimmed object id: an id seen
    // twice on either side is never followed or replayed as a move.
    // Counted on the first question, through these two only: most passes have no row that
    // could move, and then nothing counts them.
    [[nodiscard]] int tracking_rows_with_object_id(const QString &id) const;
    [[nodiscard]] int remote_nodes_with_object_id(const QString &id) const;
    mutable QHash<QString, int> tracking_object_id_counts;
    mutable QHash<QString, int> remote_object_id_counts;
    mutable bool object_ids_counted = false;
    void count_object_ids() const;

    // ---- Stage 5, local relocations (vault_sync_planner_local_relocations.cpp) ----
    QList<RelocationSource> relocation_sources;
    QList<RelocationDestination> relocation_destinations;
    // Ordered maps: positions are walked in ascending order.
    QMap<int, int> relocation_matches;
    QSet<int> matched_destinations;
    QMap<int, QString> source_rejections;
    QMap<int, QString> destination_rejections;
    QSet<QString> claimed_remote_paths;
    QSet<QString> claimed_local_paths;
    // Rows of a swap an earlier pass already held back: their files count as edited in place,
    // whatever their sizes and times say (by remote path).
    QSet<QString> swapped_in_place_paths;
    // Paths of a folder and a file that exchanged names, held back this pass: nothing at or
    // below them is planned until the next.
    QList<PathPair> held_kind_swaps;
    QList<Action> relocation_actions; // appended as one block at the merge point
    QList<RelocatedFolderRoot> relocated_folder_roots;
    QSet<QString> relocated_source_paths;
    QSet<QString> relocated_source_local_paths;
    QSet<QString> relocated_destination_paths;
    QSet<QString> relocated_destination_local_paths;
    QSet<int> unplaced_rejected_sources;

    // The path lies in a folder whose local relocation this plan replays (either end).
    [[nodiscard]] bool inside_relocated_folder(const QString &remote_path, const QString &local_path) const;

    // ---- Stage 6, local deletions (vault_sync_planner_local_deletions.cpp) ----
    QList<Action> local_deletion_actions; // appended as one block after relocation_actions
    QList<PathPair> deleted_local_folder_roots;
    QSet<QString> local_deletion_paths;
    QSet<QString> local_deletion_local_paths;

    // An earlier stage already settled this path or a folder around it.
    [[nodiscard]] bool path_is_claimed(const QString &remote_path, const QString &local_path) const;

    // ---- Stage 7, per-path reconciliation (vault_sync_planner_reconcile.cpp and
    // vault_sync_planner_downloads.cpp) ----
    // Tombstoned folders already reported once in this pass.
    QSet<QString> reported_tombstone_roots;
    // Settled against the vault file without a transfer, or waiting for its revision's proof.
    AdoptedPaths adopted_paths;
    // The vault nodes of files adopted as they were, with nothing to save: their paths count as
    // adopted too. A bit per position in `remote_node_records`; empty while none is.
    std::vector<bool> quietly_adopted_positions;
    // The node's path was adopted by the walk over local files.
    [[nodiscard]] bool adopted(const RemoteNode &node) const;
    // An untracked local file stands where a live vault file is and is not proven its copy.
    QSet<QString> untracked_conflict_paths;
    QSet<QString> planned_upload_paths;

    // Plans a SaveTracking of the row the path has once both sides agree, unless it would
    // change nothing or the path is already settled in this pass.
    // `stored_at_path`, when given, is what tracked_by_path holds at `relative_path`.
    void refresh_tracking(const QString &relative_path, const vault::VaultSyncItem *remote,
                          const QString &local_relative_path, const LocalNode *local,
                          std::optional<const VaultSyncTrackedRow *> stored_at_path = std::nullopt);
    // refresh_tracking would plan nothing whatever this pass saved before: the row it would
    // save is the one stored (or has no path). Reads only, so it may be asked side by side.
    [[nodiscard]] bool refresh_changes_nothing(const QString &relative_path,
                                               const vault::VaultSyncItem *remote,
                                               const QString &local_relative_path,
                                               const LocalNode *local,
                                               const VaultSyncTrackedRow *stored_at_path) const;
    // The shallowest tombstoned folder around the pair; both paths empty when none.
    [[nodiscard]] PathPair outermost_tombstoned_folder(const QString &remote_path,
                                                       const QString &local_path) const;
    // When the pair lies in a tombstoned folder, reports that folder (once per pass) and is true.
    bool report_if_tombstoned(const QString &remote_path, const QString &local_path);
    // An earlier stage took charge of the pair: a relocation, a folder deleted on either side, a
    // tracked folder gone from the vault, or a pending vault deletion.
    [[nodiscard]] bool settled_by_earlier_stage(const QString &remote_path, const QString &local_path) const;
    // The local deletion stage holds the path (waiting out its grace period or sent to the Vault Trash).
    [[nodiscard]] bool held_by_local_deletion(const QString &remote_path, const QString &local_path) const;
    // The path or a folder above it is a tracked file on its way to the Vault Trash.
    [[nodiscard]] bool at_or_below_local_deletion(const QString &remote_path, const QString &local_path) const;
    // The path lies in a vault folder presumed deleted without tombstones.
    [[nodiscard]] bool inside_inferred_remote_deletion(const QString &remote_path) const;
    [[nodiscard]] bool is_tombstoned(const RemoteNode &node) const;
};

// ---- Tracking rows of the per-path stage (vault_sync_planner_reconcile.cpp) --------------------

// The row a path has once both sides agree.
[[nodiscard]] DesktopVaultSyncItem make_tracking_item(const QString &sync_root_id,
                                                      const QString &relative_path,
                                                      const QString &local_relative_path,
                                                      const vault::VaultSyncItem *remote,
                                                      const LocalNode *local, std::int64_t now_seconds);
// Another object, another revision or another size than the row knew.
[[nodiscard]] bool remote_content_identity_changed(const DesktopVaultSyncItem &tracking,
                                                   const vault::VaultSyncItem &item);
[[nodiscard]] bool remote_content_identity_changed(const VaultSyncTrackedRow &tracking,
                                                   const vault::VaultSyncItem &item);
// The path is one of the bases or lies below one (vault-side paths, exact text).
[[nodiscard]] bool same_or_below_any(const QSet<QString> &bases, const QString &path);
// The vault holds a revision of the tracked file this device has not seen; a row at version 0
// is this device's own upload awaiting confirmation and counts only for a revision finalised
// after it (a higher metadata generation than the row's).
[[nodiscard]] bool unseen_vault_revision(const DesktopVaultSyncItem &tracking,
                                         const vault::VaultSyncItem &item);
[[nodiscard]] bool unseen_vault_revision(const VaultSyncTrackedRow &tracking,
                                         const vault::VaultSyncItem &item);

// ---- Stages, in the order plan_sync runs them --------------------------------------------------

// vault_sync_planner_name_collisions.cpp, before every other stage: the normalised name the
// vault's name lookup token is made of (NFKC, separator runs as one space, lower case).
[[nodiscard]] QString vault_name_lookup_key(const QString &name);
// The input without the local entries (and what lies below a folder among them) whose name
// the vault holds as another's of their folder and kind: of each such group the tracked entry
// stays, else one the vault tree holds at its path, else the first name in byte order; a
// tracked entry, a folder holding one, or an entry the vault tree holds at its path always stays.
// So is a new entry whose name a vault item not tracked here holds at another path in its folder
// (that item downloads beside it). Each left out is a Skip in `skips`.
// Nothing when no names collide.
[[nodiscard]] std::optional<PlanInput> without_vault_name_collisions(
    const PlanInput &input, QList<Action> *skips);
// Every stage after that, in order, on the input it leaves.
[[nodiscard]] Plan plan_stages(const PlanInput &input);

// vault_sync_planner_indexes.cpp
void build_indexes(PlannerState &state);
// Frees the large indexes side by side once the plan is complete.
void release_indexes(PlannerState &state);
// Frees the index of vault nodes by object id once the last stage that asks it has run.
void release_remote_by_object_id(PlannerState &state);
void build_aliases(PlannerState &state);
// vault_sync_planner_folder_deletions.cpp
void plan_folder_deletions(PlannerState &state);
// Filled by the stages of other sources; until then they plan nothing.
// vault_sync_planner_inbound_relocations.cpp
void plan_inbound_relocations(PlannerState &state);
// vault_sync_planner_local_relocations.cpp: detection and matching, then validation and emission
void detect_local_relocations(PlannerState &state);
void emit_local_relocations(PlannerState &state);
// vault_sync_planner_local_deletions.cpp
void plan_local_deletions(PlannerState &state);
// vault_sync_planner_reconcile.cpp: the folder passes, then (after the merge point, which
// plan_sync appends itself) the walk over local files
void plan_folders(PlannerState &state);
void plan_local_files(PlannerState &state);
// vault_sync_planner_downloads.cpp: the walk over remote files, then the walk over tracked files
void plan_downloads(PlannerState &state);

} // namespace vorlen::desktop::vault_sync::planner
