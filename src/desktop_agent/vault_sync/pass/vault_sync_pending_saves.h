#pragma once

#include "desktop_client/state/desktop_vault_sync_item.h"
#include "desktop_client/state/vault_sync_tracked_table.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <utility>
#include <vector>

namespace vorlen::desktop::vault_sync {

// What a step that drops rows from the batch reads of each: the same of a refreshed row and of
// one a step made, without making either an item.
struct VaultSyncPendingSaveKey
{
    const QString &relative_path;
    // As stored: blank, or the vault path's own text, when the local path is the vault path.
    const QString &local_relative_path;
    const QString &object_id;
};

// The tracking rows a pass writes in one transaction as it ends, in the order its steps left
// them. The rows its plan only refreshed (most of a large folder's, in the pass that confirms a
// first sync's uploads) stay where the plan made them, most as their new numbers beside the
// stored row, and the batch notes each one's turn: they are never held twice, nor as whole
// items. The rows the steps make of their own are kept here.
class VaultSyncPendingSaves
{
public:
    class const_iterator
    {
    public:
        // Each row is made as an item when it is read, so it reads the batch once through.
        using iterator_category = std::input_iterator_tag;
        using value_type = DesktopVaultSyncItem;
        using difference_type = std::ptrdiff_t;
        using reference = DesktopVaultSyncItem;

        const_iterator() = default;
        reference operator*() const { return saves_->at(at_); }
        const_iterator &operator++()
        {
            ++at_;
            return *this;
        }
        const_iterator operator++(int)
        {
            const_iterator before = *this;
            ++at_;
            return before;
        }
        bool operator==(const const_iterator &other) const { return at_ == other.at_; }

    private:
        friend class VaultSyncPendingSaves;
        const_iterator(const VaultSyncPendingSaves *saves, std::size_t at)
            : saves_(saves)
            , at_(at)
        {
        }
        const VaultSyncPendingSaves *saves_ = nullptr;
        std::size_t at_ = 0;
    };

    VaultSyncPendingSaves() = default;
    VaultSyncPendingSaves(std::initializer_list<DesktopVaultSyncItem> rows);
    VaultSyncPendingSaves(std::vector<DesktopVaultSyncItem> rows);

    // The plan's refreshed rows, before any of them is in the batch: none is until its turn.
    void hold_refreshed(VaultSyncRefreshedRows rows);
    [[nodiscard]] std::size_t refreshed_count() const { return std::size_t(refreshed_.size()); }
    [[nodiscard]] const VaultSyncRefreshedRows &refreshed_rows() const { return refreshed_; }
    [[nodiscard]] DesktopVaultSyncItem refreshed(std::size_t index) const
    {
        return refreshed_.item(qsizetype(index));
    }
    // The refreshed row at `index` joins the batch, after every row already in it.
    void add_refreshed(std::size_t index);
    void push_back(DesktopVaultSyncItem row);
    void reserve(std::size_t rows) { order_.reserve(rows); }

    // Leaves out of the batch every row the predicate holds for, keeping the others' order. The
    // predicate reads a `VaultSyncPendingSaveKey`.
    template <typename Predicate>
    void erase_if(Predicate &&predicate)
    {
        std::erase_if(order_, [&](std::uint32_t entry) { return predicate(key_of(entry)); });
    }

    [[nodiscard]] std::size_t size() const { return order_.size(); }
    [[nodiscard]] bool empty() const { return order_.empty(); }
    // The row in the batch's `i`th place, made as an item; the store writes them one at a time.
    [[nodiscard]] DesktopVaultSyncItem at(std::size_t i) const;
    [[nodiscard]] DesktopVaultSyncItem operator[](std::size_t i) const { return at(i); }
    // The row in the `i`th place is one the plan refreshed: a stored row with new numbers, most
    // often, which the store may write as its numbers alone.
    [[nodiscard]] bool refreshed_at(std::size_t i) const { return (order_[i] & kOwn) == 0; }
    [[nodiscard]] DesktopVaultSyncItem front() const { return at(0); }
    [[nodiscard]] DesktopVaultSyncItem back() const { return at(order_.size() - 1); }
    [[nodiscard]] const_iterator begin() const { return const_iterator(this, 0); }
    [[nodiscard]] const_iterator end() const { return const_iterator(this, order_.size()); }

private:
    // An entry of `order_` names a row of `own_` with this bit, else one of `refreshed_`.
    static constexpr std::uint32_t kOwn = 0x80000000U;
    [[nodiscard]] VaultSyncPendingSaveKey key_of(std::uint32_t entry) const
    {
        if ((entry & kOwn) != 0) {
            const DesktopVaultSyncItem &row = own_[entry & ~kOwn];
            return { row.relative_path, row.local_relative_path, row.object_id };
        }
        const auto at = qsizetype(entry);
        return { refreshed_.relative_path(at), refreshed_.local_relative_path(at), refreshed_.object_id(at) };
    }

    VaultSyncRefreshedRows refreshed_;
    std::vector<DesktopVaultSyncItem> own_;
    std::vector<std::uint32_t> order_;
};

} // namespace vorlen::desktop::vault_sync
