/*
 * Holds sync tracking rows compactly: a pool keeps repeated texts once and rows name them by
 * number. Appending an item turns its shared texts into places, and its fingerprint and native
 * identity into plain numbers where those give the same text back; reading reverses this. Rows
 * hold a bare pointer to the pool, which their table owns through a shared pointer, so a table and
 * its copies use one pool. squeeze() belongs after the last append, as it drops the lookups that
 * find equal texts. VaultSyncRefreshedRows stores a refreshed row as a stored row's index plus new
 * numbers, or else whole in a second table.
 */
#include "desktop_client/state/vault_sync_tracked_table.h"
#include "desktop_client/vault_sync/vault_sync_filesystem.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"

#include <algorithm>
#include <utility>

namespace vorlen::desktop {

std::uint32_t VaultSyncTrackedTexts::place(const QString &text, Kind kind)
{
    // Runs before anything else is added, so that place 0 is taken by the null text and the first
    // real text gets place 1.
    const std::uint32_t null_at = null_place();
    if (text.isNull())
        return null_at;
    // The last text is remembered per kind because a row asks for root, kind and parent in turn; a
    // single slot would be overwritten before the next row could hit it.
    Last &last = last_[std::size_t(kind)];
    // Compares the data pointer and length, not the characters, so a run of copies of one string
    // skips hashing. An equal text in another buffer misses here and is found by the hash below.
    // The null check keeps the untouched initial slot from matching an empty text.
    if (text.constData() == last.text.constData() && text.size() == last.text.size() && !last.text.isNull())
        return last.place;
    const auto found = places_.constFind(text);
    std::uint32_t at = 0;
    if (found != places_.cend()) {
        at = found.value();
    } else {
        texts_.push_back(text);
        at = static_cast<std::uint32_t>(texts_.size() - 1);
        places_.insert(text, at);
    }
    // Holding a copy keeps the buffer alive, so its address cannot be reused by another text while
    // the pointer comparison relies on it.
    last.text = text;
    last.place = at;
    return at;
}

std::uint32_t VaultSyncTrackedTexts::null_place()
{
    // Place 0 is the null text, which QHash would take for the empty one.
    if (texts_.empty())
        texts_.emplace_back();
    return 0;
}

// The text is not entered in the lookup: a second call with an equal text gets another place, and
// place() will not find this one. Null still maps to place 0.
std::uint32_t VaultSyncTrackedTexts::own_place(const QString &text)
{
    const std::uint32_t null_at = null_place();
    if (text.isNull())
        return null_at;
    texts_.push_back(text);
    return static_cast<std::uint32_t>(texts_.size() - 1);
}

std::uint32_t VaultSyncTrackedTexts::pair_place(std::uint32_t root, std::uint32_t kind)
{
    // Root place in the upper half, kind place in the lower, so different pairs cannot collide:
    // root 1 with kind 2 gives 0x100000002.
    const quint64 key = (quint64(root) << 32) | kind;
    // The empty check is for the first call, when no place has been handed out that
    // last_pair_place_ could name.
    if (!pairs_.empty() && key == last_pair_key_)
        return last_pair_place_;
    const auto found = pair_places_.constFind(key);
    std::uint32_t at = 0;
    if (found != pair_places_.cend()) {
        at = found.value();
    } else {
        pairs_.emplace_back(root, kind);
        at = static_cast<std::uint32_t>(pairs_.size() - 1);
        pair_places_.insert(key, at);
    }
    last_pair_key_ = key;
    last_pair_place_ = at;
    return at;
}

// Only the lookups go; the texts and pairs stay, so every place already given out still reads the
// same. Adding remains possible, but a text equal to an earlier one then takes a new place.
void VaultSyncTrackedTexts::finish()
{
    places_ = {};
    pair_places_ = {};
    last_ = {};
    // Pairs usually exist by now, so the empty check no longer guards the remembered key. All ones
    // would need both places to be 0xffffffff.
    last_pair_key_ = ~quint64(0);
}

void VaultSyncTrackedRow::set_sync_root_id(const QString &text)
{
    // Pairs are shared between rows and not edited in place: the row moves to the pair of the new
    // root and its present kind, and other rows on the old pair are unaffected.
    root_and_kind_ = texts_->pair_place(texts_->place(text, VaultSyncTrackedTexts::Kind::Root), texts_->kind_of(root_and_kind_));
}

void VaultSyncTrackedRow::set_object_kind(const QString &text)
{
    root_and_kind_ = texts_->pair_place(texts_->root_of(root_and_kind_), texts_->place(text, VaultSyncTrackedTexts::Kind::ObjectKind));
}

void VaultSyncTrackedRow::set_relative_path(const QString &text)
{
    // The mark means "read relative_path", so the old path must be saved before it is overwritten.
    // A row at "a/b" with the mark, set to "a/c", keeps "a/b" as its local path.
    if (local_relative_path_ == kSameAsPath && text != relative_path)
        local_relative_path_ = texts_->own_place(relative_path);
    relative_path = text;
}

void VaultSyncTrackedRow::set_local_relative_path(const QString &text)
{
    // Equal units and the same nullness: the vault path stands for it.
    const bool same = text.isNull() == relative_path.isNull() && text == relative_path;
    // Compares with the vault path the row has now, so relative_path must be set first.
    local_relative_path_ = same ? kSameAsPath : texts_->own_place(text);
}

const QString &VaultSyncTrackedRow::own_fingerprint() const
{
    // A reference is returned, so the null text has to outlive the call.
    static const QString null_text;
    return local_fingerprint_ == kNullText || texts_ == nullptr ? null_text : texts_->at(local_fingerprint_);
}

QString VaultSyncTrackedRow::local_fingerprint() const
{
    return fingerprint_from_numbers_ ? vault_sync::local_fingerprint(local_size, local_last_modified_ms)
                                     : own_fingerprint();
}

bool VaultSyncTrackedRow::local_fingerprint_equals(const QString &text) const
{
    return fingerprint_from_numbers_
        ? vault_sync::local_fingerprint_equals(text, local_size, local_last_modified_ms)
        : own_fingerprint() == text;
}

void VaultSyncTrackedRow::set_local_fingerprint(const QString &text)
{
    // The numbers give no text for an unknown size or time: an empty one stays a text, so that
    // it keeps its nullness. A text set again takes a new place; the rows hardly ever change one.
    fingerprint_from_numbers_ = !text.isEmpty()
        && vault_sync::local_fingerprint_equals(text, local_size, local_last_modified_ms);
    // The same mark serves a fingerprint made from numbers and a null one;
    // fingerprint_from_numbers_ tells them apart, which is why readers test that flag first.
    local_fingerprint_ = fingerprint_from_numbers_ || text.isNull() ? kNullText : texts_->own_place(text);
}

// Nothing is checked here: the caller vouches that the numbers give the wanted text. They may
// still be assigned afterwards, as the text is made on reading.
void VaultSyncTrackedRow::set_local_fingerprint_from_numbers()
{
    fingerprint_from_numbers_ = true;
    local_fingerprint_ = kNullText;
}

// An empty identity has a mark of its own and takes no place in the pool, unlike an empty
// fingerprint.
const QString &VaultSyncTrackedRow::own_native_identity() const
{
    static const QString null_text;
    static const QString empty_text = QStringLiteral("");
    if (local_native_identity_ == kEmptyText)
        return empty_text;
    return local_native_identity_ == kNullText || texts_ == nullptr
        ? null_text
        : texts_->at(local_native_identity_);
}

QString VaultSyncTrackedRow::local_native_identity() const
{
    if (!identity_from_numbers_)
        return own_native_identity();
    return vault_sync::vault_sync_native_path_identity_string(vault_sync::vault_sync_native_identity_of_pair(identity_));
}

// QString's == takes null and empty as equal; local_native_identity_same() is the one that tells
// them apart.
bool VaultSyncTrackedRow::local_native_identity_equals(const QString &text) const
{
    if (!identity_from_numbers_)
        return own_native_identity() == text;
    return vault_sync::vault_sync_native_path_identity_string_equals(
        text, vault_sync::vault_sync_native_identity_of_pair(identity_));
}

// With a text kept, an identity that fits in two numbers is ruled out at once: the setters would
// have stored its exact text as numbers. Only one that does not fit is compared as text.
bool VaultSyncTrackedRow::local_native_identity_equals(
    const vault_sync::VaultSyncNativePathIdentity &identity) const
{
    if (identity_from_numbers_)
        return vault_sync::vault_sync_native_identity_of_pair(identity_) == identity;
    // A text is kept where no numbers give it back, and for an identity with a middle number.
    return !vault_sync::vault_sync_native_identity_pair(identity)
        && vault_sync::vault_sync_native_path_identity_string_equals(own_native_identity(), identity);
}

bool VaultSyncTrackedRow::local_native_identity_same(const QString &text) const
{
    // The numbers' text is never null.
    return identity_from_numbers_
        ? !text.isNull() && local_native_identity_equals(text)
        : own_native_identity().isNull() == text.isNull() && own_native_identity() == text;
}

std::optional<vault_sync::VaultSyncNativePathIdentity>
VaultSyncTrackedRow::local_native_identity_numbers() const
{
    if (identity_from_numbers_)
        return vault_sync::vault_sync_native_identity_of_pair(identity_);
    return vault_sync::vault_sync_native_path_identity_from_string(own_native_identity());
}

void VaultSyncTrackedRow::set_local_native_identity(const QString &text)
{
    // Only an exact form may become numbers, since the text made from them must match the one
    // given. The overload called here can still fall back to text when the identity has a middle
    // number.
    if (const auto identity = vault_sync::vault_sync_native_path_identity_from_exact_string(text)) {
        set_local_native_identity(*identity);
        return;
    }
    // Another form keeps its text as it came, and an empty one its nullness. A text set again
    // takes a new place; the rows hardly ever change one.
    identity_from_numbers_ = false;
    identity_ = {};
    if (text.isNull())
        local_native_identity_ = kNullText;
    else if (text.isEmpty())
        local_native_identity_ = kEmptyText;
    else
        local_native_identity_ = texts_->own_place(text);
}

void VaultSyncTrackedRow::set_local_native_identity(
    const vault_sync::VaultSyncNativePathIdentity &identity)
{
    const auto pair = vault_sync::vault_sync_native_identity_pair(identity);
    if (!pair) {
        // Never from this system's file systems: kept as its text, as another form is.
        identity_from_numbers_ = false;
        identity_ = {};
        local_native_identity_ = texts_->own_place(vault_sync::vault_sync_native_path_identity_string(identity));
        return;
    }
    identity_from_numbers_ = true;
    identity_ = *pair;
    local_native_identity_ = kNullText;
}

// Resolves every place and number into the item's own fields, so the result no longer depends on
// the table or its pool.
DesktopVaultSyncItem VaultSyncTrackedRow::item() const
{
    DesktopVaultSyncItem item;
    item.sync_root_id = sync_root_id();
    item.relative_path = relative_path;
    item.local_relative_path = local_relative_path();
    item.object_id = object_id;
    item.parent_object_id = parent_object_id();
    item.object_kind = object_kind();
    item.local_fingerprint = local_fingerprint();
    item.local_native_identity = local_native_identity();
    item.local_size = local_size;
    item.local_last_modified_ms = local_last_modified_ms;
    item.local_missing_since_ms = local_missing_since_ms;
    item.object_version = object_version;
    item.metadata_generation = metadata_generation;
    item.deleted = deleted;
    item.conflict = conflict;
    item.updated_at = updated_at;
    item.local_change_stamp = local_change_stamp;
    return item;
}

VaultSyncTrackedTable::VaultSyncTrackedTable()
    : texts_(std::make_shared<VaultSyncTrackedTexts>())
{
}

VaultSyncTrackedTable::VaultSyncTrackedTable(std::initializer_list<DesktopVaultSyncItem> items)
    : VaultSyncTrackedTable(items.begin(), items.end())
{
}

VaultSyncTrackedTable::VaultSyncTrackedTable(const QList<DesktopVaultSyncItem> &items)
    : VaultSyncTrackedTable(items.cbegin(), items.cend())
{
}

VaultSyncTrackedTable::VaultSyncTrackedTable(const std::vector<DesktopVaultSyncItem> &items)
    : VaultSyncTrackedTable(items.cbegin(), items.cend())
{
}

VaultSyncTrackedTexts &VaultSyncTrackedTable::texts()
{
    // A table moved from still takes rows.
    if (!texts_)
        texts_ = std::make_shared<VaultSyncTrackedTexts>();
    return *texts_;
}

template <typename Item>
VaultSyncTrackedRow &VaultSyncTrackedTable::append_item(Item &&item)
{
    VaultSyncTrackedTexts &shared = texts();
    VaultSyncTrackedRow &row = rows_.emplace_back();
    // The pool is a separate heap object, so this pointer stays good when the list moves its rows
    // or the table itself is moved.
    row.texts_ = &shared;
    using Kind = VaultSyncTrackedTexts::Kind;
    // For the first item of a new table, with two different non-null texts, root and kind take
    // places 1 and 2, and the pair of them takes pair place 0.
    row.root_and_kind_ = shared.pair_place(
        shared.place(item.sync_root_id, Kind::Root), shared.place(item.object_kind, Kind::ObjectKind));
    row.parent_object_id_ = shared.place(item.parent_object_id, Kind::Parent);
    // Forwarding moves out this one member only; the item's other fields can still be read below.
    // It precedes the local path, which is compared with it.
    row.relative_path = std::forward<Item>(item).relative_path;
    row.set_local_relative_path(item.local_relative_path);
    row.object_id = std::forward<Item>(item).object_id;
    row.set_local_native_identity(item.local_native_identity);
    row.local_size = item.local_size;
    row.local_last_modified_ms = item.local_last_modified_ms;
    // Comes after size and time, because the fingerprint is tested against the row's numbers to
    // decide whether its text needs keeping.
    row.set_local_fingerprint(item.local_fingerprint);
    row.local_missing_since_ms = item.local_missing_since_ms;
    row.object_version = item.object_version;
    row.metadata_generation = item.metadata_generation;
    row.deleted = item.deleted;
    row.conflict = item.conflict;
    row.updated_at = item.updated_at;
    row.local_change_stamp = item.local_change_stamp;
    return row;
}

VaultSyncTrackedRow &VaultSyncTrackedTable::append(const DesktopVaultSyncItem &item)
{
    return append_item(item);
}

VaultSyncTrackedRow &VaultSyncTrackedTable::append(DesktopVaultSyncItem &&item)
{
    return append_item(std::move(item));
}

VaultSyncTrackedRow &VaultSyncTrackedTable::append(const VaultSyncTrackedRow &row)
{
    // Places mean something only within one pool. A row from this table or a copy sharing the pool
    // is copied as it stands; one from another pool goes through a whole item, which places its
    // texts anew.
    if (row.texts_ != texts_.get() || !texts_)
        return append_item(row.item());
    // Copied first: the row may be one of this table's, which the append can move.
    const VaultSyncTrackedRow copy = row;
    return rows_.emplace_back(copy);
}

void VaultSyncTrackedTable::clear()
{
    rows_.clear();
    // A new pool replaces the old one instead of emptying it: copies of this table may still have
    // rows that point into it.
    texts_ = std::make_shared<VaultSyncTrackedTexts>();
}

void VaultSyncTrackedTable::squeeze()
{
    // Can move the rows, so references and pointers to them must not be kept across this call.
    rows_.squeeze();
    if (texts_)
        texts_->finish();
}

QList<DesktopVaultSyncItem> VaultSyncTrackedTable::items() const
{
    QList<DesktopVaultSyncItem> items;
    items.reserve(rows_.size());
    for (const VaultSyncTrackedRow &row : rows_)
        items.append(row.item());
    return items;
}

// Equal units and the same nullness: the item read back is the one given.
static bool vault_sync_same_text(const QString &a, const QString &b)
{
    return a.isNull() == b.isNull() && a == b;
}

// The copy shares the given table's row storage, so a pointer to a row read from that table also
// lies in stored_, as long as the table has not detached.
VaultSyncRefreshedRows::VaultSyncRefreshedRows(VaultSyncTrackedTable stored)
    : stored_(std::move(stored))
{
}

VaultSyncRefreshedRows::VaultSyncRefreshedRows(std::initializer_list<DesktopVaultSyncItem> rows)
    : VaultSyncRefreshedRows(std::vector<DesktopVaultSyncItem>(rows))
{
}

VaultSyncRefreshedRows::VaultSyncRefreshedRows(const std::vector<DesktopVaultSyncItem> &rows)
{
    for (const DesktopVaultSyncItem &row : rows)
        append(row);
}

// Tries to record the row as a stored row's index plus numbers, and keeps it whole as soon as one
// condition fails. The stored fingerprint is not compared, since item() makes it again from the
// new numbers.
void VaultSyncRefreshedRows::append(DesktopVaultSyncItem row, const VaultSyncTrackedRow *from)
{
    Numbers numbers;
    numbers.object_version = row.object_version;
    numbers.metadata_generation = row.metadata_generation;
    numbers.deleted = row.deleted;
    numbers.conflict = row.conflict;
    numbers.local_size = row.local_size;
    numbers.local_last_modified_ms = row.local_last_modified_ms;
    numbers.local_change_stamp = row.local_change_stamp;
    // The first numbered row fixes both values. If it had updated_at 500, a later row with 600 is
    // kept whole.
    const auto shares_numbers = [&] {
        return !shared_
            || (shared_->local_missing_since_ms == row.local_missing_since_ms && shared_->updated_at == row.updated_at);
    };
    const VaultSyncTrackedRow *const first = stored_.constData();
    // Membership is decided by address: a pointer to an equal row elsewhere counts as none.
    // constData() does not detach, so the shared storage stays put.
    const bool stored_row = from != nullptr && first != nullptr && from >= first && from < first + stored_.size();
    // The stored row's identity, or one its numbers give back exactly: the scan's, where a row
    // written as its upload ended has none yet.
    const auto identity_kept = [&] {
        if (from->local_native_identity_same(row.local_native_identity))
            return true;
        const auto identity = vault_sync::vault_sync_native_path_identity_from_exact_string(
            row.local_native_identity);
        // Only the device and the file: a middle number keeps the row whole.
        const auto pair = identity ? vault_sync::vault_sync_native_identity_pair(*identity) : std::nullopt;
        if (!pair)
            return false;
        numbers.identity_apart = true;
        numbers.identity = *pair;
        return true;
    };
    // The stored row's texts, and a fingerprint the new numbers give: only the numbers differ.
    if (stored_row && vault_sync_same_text(row.sync_root_id, from->sync_root_id())
        && vault_sync_same_text(row.relative_path, from->relative_path)
        && vault_sync_same_text(row.local_relative_path, from->local_relative_path())
        && vault_sync_same_text(row.object_id, from->object_id)
        && vault_sync_same_text(row.parent_object_id, from->parent_object_id())
        && vault_sync_same_text(row.object_kind, from->object_kind())
        && identity_kept()
        && !row.local_fingerprint.isEmpty()
        && vault_sync::local_fingerprint_equals(row.local_fingerprint, row.local_size, row.local_last_modified_ms)
        && qsizetype(from - first) < qsizetype(kWhole) && shares_numbers()) {
        // The index is below kWhole, so its top bit is clear, which is how readers recognise a
        // numbered row.
        numbers.row = std::uint32_t(from - first);
        // Set only once a row has been accepted as numbered, so a row kept whole cannot fix the
        // shared values for the rest.
        if (!shared_)
            shared_ = SharedNumbers{ row.local_missing_since_ms, row.updated_at };
    } else {
        // identity_kept() may have set this before a later condition failed.
        numbers.identity_apart = false;
        // The size before appending is the index the row is about to take: the first whole row
        // gets 0x80000000, the second 0x80000001.
        numbers.row = kWhole | std::uint32_t(whole_.size());
        whole_.append(std::move(row));
    }
    rows_.push_back(numbers);
}

// The stored row can stand in because append() accepted a numbered row only with the same paths
// and ids. For a whole row the mask strips the top bit: 0x80000002 reads whole_ at 2. A later
// append may move the rows of whole_ and so end the reference.
const VaultSyncTrackedRow &VaultSyncRefreshedRows::texts_of(qsizetype i) const
{
    const std::uint32_t row = rows_[std::size_t(i)].row;
    return (row & kWhole) != 0 ? whole_.at(row & ~kWhole) : stored_.at(row);
}

DesktopVaultSyncItem VaultSyncRefreshedRows::item(qsizetype i) const
{
    const Numbers &numbers = rows_[std::size_t(i)];
    if ((numbers.row & kWhole) != 0)
        return whole_.at(numbers.row & ~kWhole).item();
    // Starts from the stored item for its texts, then overwrites every number, as the stored ones
    // are out of date.
    DesktopVaultSyncItem item = stored_.at(numbers.row).item();
    item.object_version = numbers.object_version;
    item.metadata_generation = numbers.metadata_generation;
    item.deleted = numbers.deleted;
    item.conflict = numbers.conflict;
    item.local_size = numbers.local_size;
    item.local_last_modified_ms = numbers.local_last_modified_ms;
    // shared_ has a value here: append() fills it with the first numbered row.
    item.local_missing_since_ms = shared_->local_missing_since_ms;
    item.updated_at = shared_->updated_at;
    item.local_change_stamp = numbers.local_change_stamp;
    // Gives back the appended text, since append() checked that these numbers produce it.
    item.local_fingerprint = vault_sync::local_fingerprint(numbers.local_size, numbers.local_last_modified_ms);
    // Without the flag, the stored row's identity already equals the appended one, nullness
    // included.
    if (numbers.identity_apart)
        item.local_native_identity = vault_sync::vault_sync_native_path_identity_string(
            vault_sync::vault_sync_native_identity_of_pair(numbers.identity));
    return item;
}

qsizetype VaultSyncRefreshedRows::numbered_count() const
{
    // Walks all rows on each call; a clear top bit marks a numbered one.
    return qsizetype(std::count_if(rows_.cbegin(), rows_.cend(), [](const Numbers &n) { return (n.row & kWhole) == 0; }));
}

} // namespace vorlen::desktop
