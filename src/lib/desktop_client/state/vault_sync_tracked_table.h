#pragma once

#include "desktop_client/state/desktop_vault_sync_item.h"

#include <QHash>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vorlen::desktop {

namespace vault_sync {
struct VaultSyncNativePathIdentity;
}

// The texts many rows of one table hold alike (the root's id, the kinds, each folder's id as the
// parent of what it holds) and the few local paths that differ from their vault paths: kept once
// and named by place. Places never move, so a row's reference stays good while texts are added.
class VaultSyncTrackedTexts
{
public:
    // What a row's shared text is, each checked first against the last text of its kind: rows in
    // path order repeat one text in runs.
    enum class Kind : std::uint8_t { Root, ObjectKind, Parent, Count };
    // The place of a text equal to `text`, adding it when none is: looked up among the earlier
    // ones of any kind.
    std::uint32_t place(const QString &text, Kind kind);
    // A place of its own for a text few rows share (a local path apart from the vault path).
    std::uint32_t own_place(const QString &text);
    [[nodiscard]] const QString &at(std::uint32_t place) const { return texts_[place]; }
    // A root id and a kind go together under one place: a row names the two with one number.
    std::uint32_t pair_place(std::uint32_t root, std::uint32_t kind);
    [[nodiscard]] std::uint32_t root_of(std::uint32_t pair) const { return pairs_[pair].first; }
    [[nodiscard]] std::uint32_t kind_of(std::uint32_t pair) const { return pairs_[pair].second; }
    // Lets go of what only adding needs, once the table's rows are read.
    void finish();

private:
    // Place 0, the null text, made with the first text placed.
    std::uint32_t null_place();

    std::deque<QString> texts_;
    std::deque<std::pair<std::uint32_t, std::uint32_t>> pairs_;
    QHash<QString, std::uint32_t> places_;
    QHash<quint64, std::uint32_t> pair_places_;
    struct Last
    {
        QString text;
        std::uint32_t place = 0;
    };
    std::array<Last, std::size_t(Kind::Count)> last_;
    quint64 last_pair_key_ = ~quint64(0);
    std::uint32_t last_pair_place_ = 0;
};

// One tracking row as a sync pass holds it: its own texts and numbers as fields, and what its
// table holds once (root id, kind, parent id, a local path that differs from the vault path)
// read through the table's texts. Lives in its table: a row kept apart from it is an item().
class VaultSyncTrackedRow
{
    friend class VaultSyncTrackedTable;
    static constexpr std::uint32_t kSameAsPath = 0xffffffffU;
    static constexpr std::uint32_t kNullText = 0xffffffffU;
    static constexpr std::uint32_t kEmptyText = 0xfffffffeU;

    // First, beside the short fields: the row takes no padding.
    VaultSyncTrackedTexts *texts_ = nullptr;
    std::uint32_t root_and_kind_ = 0;
    std::uint32_t parent_object_id_ = 0;
    std::uint32_t local_relative_path_ = kSameAsPath;
    // A fingerprint the numbers do not give ("dir", another form, an empty text), as its place
    // among the table's texts; few rows have one.
    std::uint32_t local_fingerprint_ = kNullText;

public:
    std::int32_t object_version = 1;
    std::int32_t metadata_generation = 1;
    bool deleted = false;
    bool conflict = false;

private:
    // The fingerprint is the one `local_size` and `local_last_modified_ms` give, made when read;
    // `local_fingerprint_` then names no text.
    bool fingerprint_from_numbers_ = false;
    // The native identity is the text `identity_` gives; `local_native_identity_` then names
    // no text.
    bool identity_from_numbers_ = false;
    // A native identity the numbers do not give (another form, an empty text), as its place
    // among the table's texts; few rows have one.
    std::uint32_t local_native_identity_ = kNullText;
    [[nodiscard]] const QString &own_fingerprint() const;
    [[nodiscard]] const QString &own_native_identity() const;

public:
    QString relative_path;
    QString object_id;

private:
    // Device and file number of the identity, while `identity_from_numbers_`; one with a middle
    // number is kept as its text.
    std::array<std::uint64_t, 2> identity_ {};

public:
    std::int64_t local_size = 0;
    std::int64_t local_last_modified_ms = 0;
    std::int64_t local_missing_since_ms = 0;
    std::int64_t updated_at = 0;
    // The file's status-change time as the row last agreed on it, ns since 1970; 0 unknown.
    std::int64_t local_change_stamp = 0;

    [[nodiscard]] const QString &sync_root_id() const { return texts_->at(texts_->root_of(root_and_kind_)); }
    // As stored: the vault path's own text when the local path was that text, or blank.
    [[nodiscard]] const QString &local_relative_path() const
    {
        return local_relative_path_ == kSameAsPath ? relative_path : texts_->at(local_relative_path_);
    }
    [[nodiscard]] const QString &parent_object_id() const { return texts_->at(parent_object_id_); }
    [[nodiscard]] const QString &object_kind() const { return texts_->at(texts_->kind_of(root_and_kind_)); }
    // As stored. A file's is nearly always "size:modified_ms" of the row's own numbers, and a
    // row keeps no text of that one: it is made from them, whatever they hold when it is read.
    [[nodiscard]] QString local_fingerprint() const;
    // `local_fingerprint() == text`, without making the fingerprint.
    [[nodiscard]] bool local_fingerprint_equals(const QString &text) const;
    // The fingerprint is made from the row's numbers; only then does the row keep no text of it.
    [[nodiscard]] bool local_fingerprint_from_numbers() const { return fingerprint_from_numbers_; }
    // Set the numbers first: a text they give is not kept.
    void set_local_fingerprint(const QString &text);
    // What the numbers give, as the text they would give is known to be.
    void set_local_fingerprint_from_numbers();

    // Device and inode as stored ("v1:<device>:<high>:<inode>"), null or empty when unknown.
    // Nearly every row's is the text its three numbers give, and a row keeps only those: the
    // text is made when read.
    [[nodiscard]] QString local_native_identity() const;
    // `local_native_identity() == text`, without making the identity.
    [[nodiscard]] bool local_native_identity_equals(const QString &text) const;
    // `local_native_identity() == vault_sync_native_path_identity_string(identity)`.
    [[nodiscard]] bool local_native_identity_equals(
        const vault_sync::VaultSyncNativePathIdentity &identity) const;
    // Equal units and the same nullness as `text`.
    [[nodiscard]] bool local_native_identity_same(const QString &text) const;
    // The identity read back from its text, as `vault_sync_native_path_identity_from_string`
    // would; nothing for none.
    [[nodiscard]] std::optional<vault_sync::VaultSyncNativePathIdentity>
    local_native_identity_numbers() const;
    // The row keeps the identity as its numbers, not as a text.
    [[nodiscard]] bool local_native_identity_from_numbers() const { return identity_from_numbers_; }
    // A text its numbers give back exactly is kept as the numbers.
    void set_local_native_identity(const QString &text);
    void set_local_native_identity(const vault_sync::VaultSyncNativePathIdentity &identity);

    // The vault path, the local path staying as it was even where it stood on the vault path's
    // text: assign `relative_path` directly only where the local path should follow it.
    void set_relative_path(const QString &text);
    void set_sync_root_id(const QString &text);
    void set_local_relative_path(const QString &text);
    void set_parent_object_id(const QString &text)
    {
        parent_object_id_ = texts_->place(text, VaultSyncTrackedTexts::Kind::Parent);
    }
    void set_object_kind(const QString &text);

    // The row as a whole item, for what outlives the pass's table.
    [[nodiscard]] DesktopVaultSyncItem item() const;
};
// A hundred thousand rows are a pass's: the four shared texts cost a row 20 bytes, not 96, the
// fingerprint 4, not 24, and the native identity its 16 bytes of numbers, not a text.
static_assert(sizeof(VaultSyncTrackedRow) <= 144);

// A root's tracking rows as a pass reads them: a list of rows (copies share it, as a QList does)
// whose shared texts are held once, beside them.
class VaultSyncTrackedTable
{
public:
    using value_type = VaultSyncTrackedRow;
    using const_iterator = QList<VaultSyncTrackedRow>::const_iterator;
    using iterator = QList<VaultSyncTrackedRow>::iterator;

    VaultSyncTrackedTable();
    VaultSyncTrackedTable(std::initializer_list<DesktopVaultSyncItem> items);
    template <typename Iterator>
    VaultSyncTrackedTable(Iterator begin, Iterator end)
        : VaultSyncTrackedTable()
    {
        for (; begin != end; ++begin)
            append(*begin);
    }
    explicit VaultSyncTrackedTable(const QList<DesktopVaultSyncItem> &items);
    explicit VaultSyncTrackedTable(const std::vector<DesktopVaultSyncItem> &items);

    [[nodiscard]] qsizetype size() const { return rows_.size(); }
    [[nodiscard]] bool isEmpty() const { return rows_.isEmpty(); }
    [[nodiscard]] bool empty() const { return rows_.isEmpty(); }
    [[nodiscard]] const VaultSyncTrackedRow &at(qsizetype i) const { return rows_.at(i); }
    [[nodiscard]] const VaultSyncTrackedRow &operator[](qsizetype i) const { return rows_.at(i); }
    [[nodiscard]] VaultSyncTrackedRow &operator[](qsizetype i) { return rows_[i]; }
    [[nodiscard]] const VaultSyncTrackedRow &front() const { return rows_.front(); }
    [[nodiscard]] VaultSyncTrackedRow &front() { return rows_.front(); }
    [[nodiscard]] const VaultSyncTrackedRow &back() const { return rows_.back(); }
    [[nodiscard]] const_iterator begin() const { return rows_.cbegin(); }
    [[nodiscard]] const_iterator end() const { return rows_.cend(); }
    [[nodiscard]] const_iterator cbegin() const { return rows_.cbegin(); }
    [[nodiscard]] const_iterator cend() const { return rows_.cend(); }
    [[nodiscard]] iterator begin() { return rows_.begin(); }
    [[nodiscard]] iterator end() { return rows_.end(); }
    [[nodiscard]] const VaultSyncTrackedRow *constData() const { return rows_.constData(); }
    [[nodiscard]] bool isSharedWith(const VaultSyncTrackedTable &other) const
    {
        return rows_.isSharedWith(other.rows_);
    }

    // The item's texts join the table's: equal shared texts are held once.
    VaultSyncTrackedRow &append(const DesktopVaultSyncItem &item);
    VaultSyncTrackedRow &append(DesktopVaultSyncItem &&item);
    // A row of this table or of another one.
    VaultSyncTrackedRow &append(const VaultSyncTrackedRow &row);
    void push_back(const DesktopVaultSyncItem &item) { append(item); }
    void reserve(qsizetype rows) { rows_.reserve(rows); }
    void clear();
    // Once every row is in: no room to spare, nor what only adding rows needs.
    void squeeze();

    // Every row as an item, in order.
    [[nodiscard]] QList<DesktopVaultSyncItem> items() const;

private:
    template <typename Item>
    VaultSyncTrackedRow &append_item(Item &&item);
    VaultSyncTrackedTexts &texts();

    QList<VaultSyncTrackedRow> rows_;
    std::shared_ptr<VaultSyncTrackedTexts> texts_;
};

// The rows a plan only refreshes, beside the table they were read into. Nearly every one is its
// stored row with new numbers (a first sync's confirmed uploads take their versions so, and the
// scan's identity of the file where their rows had none yet): such a row keeps its numbers and
// the stored row's place, not a row of its own, and reads back as the same item a row of its
// own would. Any other row is kept whole. The stored table is held as a
// copy, which shares its rows: they stay where they are while this lives.
class VaultSyncRefreshedRows
{
public:
    VaultSyncRefreshedRows() = default;
    explicit VaultSyncRefreshedRows(VaultSyncTrackedTable stored);
    // Whole rows, refreshing none of a table.
    VaultSyncRefreshedRows(std::initializer_list<DesktopVaultSyncItem> rows);
    explicit VaultSyncRefreshedRows(const std::vector<DesktopVaultSyncItem> &rows);

    // `from` is the row it refreshes when that is one of the stored table's rows; nullptr
    // when there is none.
    void append(DesktopVaultSyncItem row, const VaultSyncTrackedRow *from = nullptr);

    [[nodiscard]] qsizetype size() const { return qsizetype(rows_.size()); }
    [[nodiscard]] bool empty() const { return rows_.empty(); }
    [[nodiscard]] bool isEmpty() const { return rows_.empty(); }
    [[nodiscard]] DesktopVaultSyncItem item(qsizetype i) const;
    // The texts the pass's steps read of a row, without making its item.
    [[nodiscard]] const QString &relative_path(qsizetype i) const { return texts_of(i).relative_path; }
    // As stored: blank, or the vault path's own text, when the local path is the vault path.
    [[nodiscard]] const QString &local_relative_path(qsizetype i) const
    {
        return texts_of(i).local_relative_path();
    }
    [[nodiscard]] const QString &object_id(qsizetype i) const { return texts_of(i).object_id; }
    // The rows kept as their numbers beside a stored row; for the pass's log and the tests.
    [[nodiscard]] qsizetype numbered_count() const;
    [[nodiscard]] const VaultSyncTrackedTable &stored() const { return stored_; }

private:
    // A row's own numbers; `row` is the stored row's place, or with `kWhole` one of `whole_`.
    struct Numbers
    {
        std::uint32_t row = 0;
        std::int32_t object_version = 1;
        std::int32_t metadata_generation = 1;
        bool deleted = false;
        bool conflict = false;
        // The row's native identity is the text of `identity`, not the stored row's.
        bool identity_apart = false;
        std::int64_t local_size = 0;
        std::int64_t local_last_modified_ms = 0;
        std::int64_t local_change_stamp = 0;
        // Device and file number; a row whose identity has a middle number is kept whole.
        std::array<std::uint64_t, 2> identity{};
    };
    static_assert(sizeof(Numbers) <= 56);
    // The numbers a plan gives every row it refreshes alike (its own time, and no missing
    // file), held once: the first numbered row's. A row with others of its own is kept whole.
    struct SharedNumbers
    {
        std::int64_t local_missing_since_ms = 0;
        std::int64_t updated_at = 0;
    };
    static constexpr std::uint32_t kWhole = 0x80000000U;
    // The row whose texts the `i`th row has: the stored one, or its own in `whole_`.
    [[nodiscard]] const VaultSyncTrackedRow &texts_of(qsizetype i) const;

    VaultSyncTrackedTable stored_;
    VaultSyncTrackedTable whole_;
    // In blocks of a few rows, not one array: a pass that refreshes a hundred thousand rows held
    // the array's old storage beside its doubled new one while planning, when it holds the most.
    std::deque<Numbers> rows_;
    std::optional<SharedNumbers> shared_;
};

} // namespace vorlen::desktop
