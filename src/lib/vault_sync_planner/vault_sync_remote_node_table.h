#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace vorlen::desktop::vault_sync {

// The vault tree's nodes by path, read like a QHash of them: every node with its key in one
// array, found through a table of positions (four bytes a slot) rather than a hash node each,
// which over a large tree leaves a good part of its storage unused. Copies share one table
// until either changes. Iteration follows the order of insertion, except that a removal moves
// the last node into the place it frees; no reader depends on that order.
template <typename Node>
class PositionedNodeTable
{
    struct Entry
    {
        QString key;
        Node node;
    };
    struct Data
    {
        std::vector<Entry> entries;
        // Each entry's key hash, beside it.
        std::vector<std::uint32_t> hashes;
        // The position of an entry plus one; 0 is free. A power of two, at most half full.
        std::vector<std::uint32_t> slot_table;
    };

public:
    template <bool Const>
    class basic_iterator
    {
        using EntryPointer = std::conditional_t<Const, const Entry *, Entry *>;
        using NodeReference = std::conditional_t<Const, const Node &, Node &>;

    public:
        basic_iterator() = default;
        explicit basic_iterator(EntryPointer entry)
            : entry_(entry)
        {
        }
        [[nodiscard]] const QString &key() const { return entry_->key; }
        [[nodiscard]] NodeReference value() const { return entry_->node; }
        NodeReference operator*() const { return entry_->node; }
        auto *operator->() const { return &entry_->node; }
        basic_iterator &operator++()
        {
            ++entry_;
            return *this;
        }
        bool operator==(const basic_iterator &other) const { return entry_ == other.entry_; }
        bool operator!=(const basic_iterator &other) const { return entry_ != other.entry_; }

    private:
        EntryPointer entry_ = nullptr;
    };
    using const_iterator = basic_iterator<true>;
    using iterator = basic_iterator<false>;

    PositionedNodeTable() = default;
    // The same nodes under the same keys.
    PositionedNodeTable(const QHash<QString, Node> &nodes) // NOLINT: a table in all but storage
    {
        reserve(nodes.size());
        for (auto it = nodes.cbegin(); it != nodes.cend(); ++it)
            insert(it.key(), it.value());
    }

    [[nodiscard]] qsizetype size() const { return d_ ? qsizetype(d_->entries.size()) : 0; }
    [[nodiscard]] qsizetype count() const { return size(); }
    [[nodiscard]] bool isEmpty() const { return size() == 0; }
    [[nodiscard]] bool empty() const { return isEmpty(); }

    // Room for `size` nodes, so the array and the table grow once.
    void reserve(qsizetype size)
    {
        Data &data = writable();
        data.entries.reserve(std::size_t(std::max<qsizetype>(size, 0)));
        data.hashes.reserve(std::size_t(std::max<qsizetype>(size, 0)));
        if (slot_count_for(size) > data.slot_table.size())
            rehash(data, slot_count_for(size));
    }
    void clear() { d_.reset(); }
    // Slots of the table of positions; for tests.
    [[nodiscard]] std::size_t slot_count() const { return d_ ? d_->slot_table.size() : 0; }
    // Gives back the room the array grew beyond its nodes, and the table's beyond what they need.
    void squeeze()
    {
        if (!d_)
            return;
        Data &data = writable();
        data.entries.shrink_to_fit();
        data.hashes.shrink_to_fit();
        if (data.slot_table.size() > slot_count_for(qsizetype(data.entries.size()))) {
            data.slot_table = std::vector<std::uint32_t>();
            rehash(data, slot_count_for(qsizetype(data.entries.size())));
        }
    }

    [[nodiscard]] const_iterator cbegin() const { return const_iterator(d_ ? d_->entries.data() : nullptr); }
    [[nodiscard]] const_iterator cend() const
    {
        return const_iterator(d_ ? d_->entries.data() + d_->entries.size() : nullptr);
    }
    [[nodiscard]] const_iterator begin() const { return cbegin(); }
    [[nodiscard]] const_iterator end() const { return cend(); }
    [[nodiscard]] const_iterator constBegin() const { return cbegin(); }
    [[nodiscard]] const_iterator constEnd() const { return cend(); }
    // Through these the nodes may change: the table becomes this copy's own first.
    [[nodiscard]] iterator begin() { return iterator(d_ ? writable().entries.data() : nullptr); }
    [[nodiscard]] iterator end()
    {
        return iterator(d_ ? writable().entries.data() + d_->entries.size() : nullptr);
    }

    [[nodiscard]] const_iterator constFind(const QString &key) const
    {
        const qsizetype position = position_of(key);
        return position < 0 ? cend() : const_iterator(d_->entries.data() + position);
    }
    [[nodiscard]] const_iterator find(const QString &key) const { return constFind(key); }
    [[nodiscard]] bool contains(const QString &key) const { return position_of(key) >= 0; }
    // The node, or nullptr.
    [[nodiscard]] const Node *node(const QString &key) const
    {
        const qsizetype position = position_of(key);
        return position < 0 ? nullptr : &d_->entries[std::size_t(position)].node;
    }
    [[nodiscard]] Node value(const QString &key) const
    {
        const Node *found = node(key);
        return found != nullptr ? *found : Node();
    }
    [[nodiscard]] Node value(const QString &key, const Node &fallback) const
    {
        const Node *found = node(key);
        return found != nullptr ? *found : fallback;
    }
    [[nodiscard]] const Node operator[](const QString &key) const { return value(key); }
    // The node at the key, a default one inserted when there is none.
    Node &operator[](const QString &key)
    {
        const qsizetype position = position_of(key);
        if (position >= 0)
            return writable().entries[std::size_t(position)].node;
        return *insert(key, Node());
    }
    [[nodiscard]] QStringList keys() const
    {
        QStringList keys;
        keys.reserve(size());
        for (auto it = cbegin(); it != cend(); ++it)
            keys.append(it.key());
        return keys;
    }

    // A later node under the same key replaces the earlier one, as QHash::insert does.
    iterator insert(const QString &key, Node node) { return emplace(QString(key), std::move(node)); }
    iterator emplace(QString key, Node node)
    {
        Data &data = writable();
        const std::uint32_t hash = hash_of(key);
        if (const qsizetype position = position_of(data, key, hash); position >= 0) {
            Entry &entry = data.entries[std::size_t(position)];
            entry.node = std::move(node);
            return iterator(&entry);
        }
        if (slot_count_for(qsizetype(data.entries.size()) + 1) > data.slot_table.size())
            rehash(data, slot_count_for(std::max<qsizetype>(16, qsizetype(data.entries.size()) * 2)));
        data.entries.push_back(Entry{std::move(key), std::move(node)});
        data.hashes.push_back(hash);
        place(data, data.entries.size() - 1);
        return iterator(&data.entries.back());
    }
    // False when no node had the key.
    bool remove(const QString &key)
    {
        if (!contains(key))
            return false;
        (void)take(key);
        return true;
    }
    // The node the key had, taken out; a default one when there was none.
    Node take(const QString &key)
    {
        if (!contains(key))
            return Node();
        Data &data = writable();
        const std::uint32_t hash = hash_of(key);
        const std::size_t position = std::size_t(position_of(data, key, hash));
        Node taken = std::move(data.entries[position].node);
        unplace(data, position);
        const std::size_t last = data.entries.size() - 1;
        if (position != last) {
            unplace(data, last);
            data.entries[position] = std::move(data.entries[last]);
            data.hashes[position] = data.hashes[last];
            data.entries.pop_back();
            data.hashes.pop_back();
            place(data, position);
        } else {
            data.entries.pop_back();
            data.hashes.pop_back();
        }
        return taken;
    }

    // The position of the node at the key in iteration order, or -1.
    [[nodiscard]] qsizetype position_of(const QString &key) const
    {
        return d_ ? position_of(*d_, key, hash_of(key)) : -1;
    }
    [[nodiscard]] const Node &at_position(qsizetype position) const
    {
        return d_->entries[std::size_t(position)].node;
    }
    [[nodiscard]] const QString &key_at_position(qsizetype position) const
    {
        return d_->entries[std::size_t(position)].key;
    }

private:
    static std::size_t slot_count_for(qsizetype entries)
    {
        std::size_t count = 16;
        while (count < std::size_t(std::max<qsizetype>(entries, 0)) * 2)
            count *= 2;
        return count;
    }
    static std::uint32_t hash_of(const QString &key)
    {
        return std::uint32_t(qHash(QStringView(key), QHashSeed::globalSeed()));
    }
    static qsizetype position_of(const Data &data, const QString &key, std::uint32_t hash)
    {
        if (data.slot_table.empty())
            return -1;
        const std::size_t mask = data.slot_table.size() - 1;
        for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
            const std::uint32_t held = data.slot_table[slot];
            if (held == 0)
                return -1;
            if (data.hashes[held - 1] == hash && data.entries[held - 1].key == key)
                return qsizetype(held - 1);
        }
    }
    static void place(Data &data, std::size_t position)
    {
        const std::size_t mask = data.slot_table.size() - 1;
        std::size_t slot = data.hashes[position] & mask;
        while (data.slot_table[slot] != 0)
            slot = (slot + 1) & mask;
        data.slot_table[slot] = std::uint32_t(position + 1);
    }
    // Frees the slot of the entry at `position`, moving later entries of its run back so that
    // every entry stays reachable from its home slot.
    static void unplace(Data &data, std::size_t position)
    {
        const std::size_t mask = data.slot_table.size() - 1;
        std::size_t hole = data.hashes[position] & mask;
        while (data.slot_table[hole] != std::uint32_t(position + 1))
            hole = (hole + 1) & mask;
        for (std::size_t next = (hole + 1) & mask; data.slot_table[next] != 0; next = (next + 1) & mask) {
            const std::size_t home = data.hashes[data.slot_table[next] - 1] & mask;
            // The entry at `next` may fill the hole unless its home lies after the hole, up to it.
            const bool home_after_hole = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
            if (!home_after_hole) {
                data.slot_table[hole] = data.slot_table[next];
                hole = next;
            }
        }
        data.slot_table[hole] = 0;
    }
    static void rehash(Data &data, std::size_t slot_count)
    {
        data.slot_table.assign(slot_count, 0);
        for (std::size_t i = 0; i < data.entries.size(); ++i)
            place(data, i);
    }
    Data &writable()
    {
        if (!d_)
            d_ = std::make_shared<Data>();
        else if (d_.use_count() > 1)
            d_ = std::make_shared<Data>(*d_);
        return *d_;
    }

    std::shared_ptr<Data> d_;
};

// Nodes of a table by a text each node holds (the vault tree's by object id), as positions into
// it: four bytes a slot, the texts themselves left where they are. Made once the table is
// complete; it answers for that table only as long as the table does not change.
class NodePositionIndex
{
public:
    // `text_of(position)` is the text of the node at that position; a later node with the same
    // text replaces an earlier one. The number of distinct texts.
    template <typename TextOf>
    qsizetype build(qsizetype count, const TextOf &text_of)
    {
        qsizetype distinct = 0;
        std::size_t slot_count = 16;
        while (slot_count < std::size_t(std::max<qsizetype>(count, 0)) * 2)
            slot_count *= 2;
        slots_.assign(slot_count, 0);
        const std::size_t mask = slot_count - 1;
        for (qsizetype i = 0; i < count; ++i) {
            const QString &text = text_of(i);
            for (std::size_t slot = hash_of(text) & mask;; slot = (slot + 1) & mask) {
                const std::uint32_t held = slots_[slot];
                if (held == 0 || text_of(qsizetype(held - 1)) == text) {
                    distinct += held == 0 ? 1 : 0;
                    slots_[slot] = std::uint32_t(i + 1);
                    break;
                }
            }
        }
        count_ = count;
        return distinct;
    }
    // How many nodes it was built over.
    [[nodiscard]] qsizetype built_over() const { return count_; }
    // The position of the node with the text, or -1.
    template <typename TextOf>
    [[nodiscard]] qsizetype find(const QString &text, const TextOf &text_of) const
    {
        if (slots_.empty())
            return -1;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t slot = hash_of(text) & mask;; slot = (slot + 1) & mask) {
            const std::uint32_t held = slots_[slot];
            if (held == 0)
                return -1;
            if (text_of(qsizetype(held - 1)) == text)
                return qsizetype(held - 1);
        }
    }
    void clear()
    {
        std::vector<std::uint32_t>().swap(slots_);
        count_ = 0;
    }
    [[nodiscard]] bool isEmpty() const { return slots_.empty(); }

private:
    static std::uint32_t hash_of(const QString &text)
    {
        return std::uint32_t(qHash(QStringView(text), QHashSeed::globalSeed()));
    }
    std::vector<std::uint32_t> slots_;
    qsizetype count_ = 0;
};

} // namespace vorlen::desktop::vault_sync
