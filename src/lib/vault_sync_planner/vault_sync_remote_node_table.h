#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace vorlen::desktop::vault_sync {

// Whether an array holding `size` items in room for `capacity` is worth squeezing: room of up
// to an eighth of its items stays, since giving it back copies every item while both arrays
// are held, and room no item ever used is only address space.
[[nodiscard]] constexpr bool room_worth_giving_back(std::size_t capacity, std::size_t size)
{
    return capacity - size > size / 8;
}

// A node that names its own path, as a vault tree's node does: where that path is its key the
// table keeps no second copy of it.
template <typename Node>
concept NodeWithOwnPath = requires(const Node &node) {
    { node.relative_path } -> std::convertible_to<const QString &>;
};

// The vault tree's nodes by path, read like a QHash of them: every node in one array, found
// through a table of positions (four bytes a slot) rather than a hash node each, which over a
// large tree leaves a good part of its storage unused. Copies share one table until either
// changes. Iteration follows the order of insertion, except that a removal moves the last node
// into the place it frees; no reader depends on that order.
// A node's key is its own path while every node's is (`add` keeps them so); the first key that
// differs, and any way in that could change a node, puts the keys in an array of their own.
template <typename Node>
class PositionedNodeTable
{
    struct Entry
    {
        Node node;
    };
    struct Data
    {
        std::vector<Entry> entries;
        // Each entry's key, beside it; empty while every key is its node's own path.
        std::vector<QString> keys;
        bool keys_apart = !NodeWithOwnPath<Node>;
        // Each entry's key hash, beside it.
        std::vector<std::uint32_t> hashes;
        // The position of an entry plus one; 0 is free. A power of two, at most half full.
        std::vector<std::uint32_t> slot_table;

        [[nodiscard]] const QString &key_at(std::size_t position) const
        {
            if constexpr (NodeWithOwnPath<Node>) {
                if (!keys_apart)
                    return entries[position].node.relative_path;
            }
            return keys[position];
        }
    };

public:
    template <bool Const>
    class basic_iterator
    {
        using EntryPointer = std::conditional_t<Const, const Entry *, Entry *>;
        using NodeReference = std::conditional_t<Const, const Node &, Node &>;

    public:
        basic_iterator() = default;
        // `key` is the entry's key in the array of keys; nullptr while the node's path is it.
        basic_iterator(EntryPointer entry, const QString *key)
            : entry_(entry)
            , key_(key)
        {
        }
        [[nodiscard]] const QString &key() const
        {
            if constexpr (NodeWithOwnPath<Node>) {
                if (key_ == nullptr)
                    return entry_->node.relative_path;
            }
            return *key_;
        }
        [[nodiscard]] NodeReference value() const { return entry_->node; }
        NodeReference operator*() const { return entry_->node; }
        auto *operator->() const { return &entry_->node; }
        basic_iterator &operator++()
        {
            ++entry_;
            if (key_ != nullptr)
                ++key_;
            return *this;
        }
        bool operator==(const basic_iterator &other) const { return entry_ == other.entry_; }
        bool operator!=(const basic_iterator &other) const { return entry_ != other.entry_; }

    private:
        EntryPointer entry_ = nullptr;
        const QString *key_ = nullptr;
    };
    using const_iterator = basic_iterator<true>;
    using iterator = basic_iterator<false>;

    PositionedNodeTable() = default;
    // The same nodes under the same keys.
    PositionedNodeTable(const QHash<QString, Node> &nodes) // NOLINT: a table in all but storage
    {
        reserve(nodes.size());
        for (auto it = nodes.cbegin(); it != nodes.cend(); ++it)
            add(it.key(), it.value());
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
        if (data.keys_apart)
            data.keys.reserve(std::size_t(std::max<qsizetype>(size, 0)));
        data.hashes.reserve(std::size_t(std::max<qsizetype>(size, 0)));
        if (slot_count_for(size) > data.slot_table.size())
            rehash(data, slot_count_for(size));
    }
    void clear() { d_.reset(); }
    // Slots of the table of positions; for tests.
    [[nodiscard]] std::size_t slot_count() const { return d_ ? d_->slot_table.size() : 0; }
    // Gives back the room the array grew beyond its nodes, where that is worth it, and the
    // table's beyond what they need.
    void squeeze()
    {
        if (!d_)
            return;
        Data &data = writable();
        if (room_worth_giving_back(data.entries.capacity(), data.entries.size())) {
            data.entries.shrink_to_fit();
            data.keys.shrink_to_fit();
            data.hashes.shrink_to_fit();
        }
        if (data.slot_table.size() > slot_count_for(qsizetype(data.entries.size()))) {
            data.slot_table = std::vector<std::uint32_t>();
            rehash(data, slot_count_for(qsizetype(data.entries.size())));
        }
    }

    [[nodiscard]] const_iterator cbegin() const { return d_ ? const_iterator_at(*d_, 0) : const_iterator(); }
    [[nodiscard]] const_iterator cend() const
    {
        return d_ ? const_iterator_at(*d_, d_->entries.size()) : const_iterator();
    }
    [[nodiscard]] const_iterator begin() const { return cbegin(); }
    [[nodiscard]] const_iterator end() const { return cend(); }
    [[nodiscard]] const_iterator constBegin() const { return cbegin(); }
    [[nodiscard]] const_iterator constEnd() const { return cend(); }
    // Through these the nodes may change: the table becomes this copy's own first, with its
    // keys apart.
    [[nodiscard]] iterator begin() { return d_ ? iterator_at(changeable(), 0) : iterator(); }
    [[nodiscard]] iterator end() { return d_ ? iterator_at(changeable(), d_->entries.size()) : iterator(); }

    [[nodiscard]] const_iterator constFind(const QString &key) const
    {
        const qsizetype position = position_of(key);
        return position < 0 ? cend() : const_iterator_at(*d_, std::size_t(position));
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
            return changeable().entries[std::size_t(position)].node;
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

    // A later node under the same key replaces the earlier one, as QHash::insert does. The
    // node it gives back may change, so the keys go apart.
    iterator insert(const QString &key, Node node) { return emplace(QString(key), std::move(node)); }
    iterator emplace(QString key, Node node)
    {
        const std::size_t position = add(std::move(key), std::move(node));
        return iterator_at(changeable(), position);
    }
    // As `insert`, for a table whose nodes stay as they are: a node under its own path keeps
    // no second copy of it. The node's position.
    std::size_t add(QString key, Node node)
    {
        Data &data = writable();
        if (!data.keys_apart && !is_own_path(key, node))
            set_keys_apart(data);
        const std::uint32_t hash = hash_of(key);
        if (const qsizetype position = position_of(data, key, hash); position >= 0) {
            Entry &entry = data.entries[std::size_t(position)];
            entry.node = std::move(node);
            return std::size_t(position);
        }
        if (slot_count_for(qsizetype(data.entries.size()) + 1) > data.slot_table.size())
            rehash(data, slot_count_for(std::max<qsizetype>(16, qsizetype(data.entries.size()) * 2)));
        data.entries.push_back(Entry{std::move(node)});
        if (data.keys_apart)
            data.keys.push_back(std::move(key));
        data.hashes.push_back(hash);
        place(data, data.entries.size() - 1);
        return data.entries.size() - 1;
    }
    // Whether each key is kept apart from its node; for tests.
    [[nodiscard]] bool keys_apart() const { return d_ ? d_->keys_apart : !NodeWithOwnPath<Node>; }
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
            if (data.keys_apart)
                data.keys[position] = std::move(data.keys[last]);
            data.hashes[position] = data.hashes[last];
            place(data, position);
        }
        data.entries.pop_back();
        if (data.keys_apart)
            data.keys.pop_back();
        data.hashes.pop_back();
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
        return d_->key_at(std::size_t(position));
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
            if (data.hashes[held - 1] == hash && data.key_at(held - 1) == key)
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
    // This copy's own table, its keys apart from nodes that may now change.
    Data &changeable()
    {
        Data &data = writable();
        set_keys_apart(data);
        return data;
    }
    // The same text, null where the key is null: a key read from the node reads as it was.
    static bool is_own_path(const QString &key, const Node &node)
    {
        if constexpr (NodeWithOwnPath<Node>)
            return node.relative_path.isNull() == key.isNull() && node.relative_path == key;
        return false;
    }
    static void set_keys_apart(Data &data)
    {
        if (data.keys_apart)
            return;
        std::vector<QString> keys;
        keys.reserve(data.entries.capacity());
        for (std::size_t i = 0; i < data.entries.size(); ++i)
            keys.push_back(data.key_at(i));
        data.keys = std::move(keys);
        data.keys_apart = true;
    }
    static const_iterator const_iterator_at(const Data &data, std::size_t position)
    {
        return const_iterator(data.entries.data() + position,
            data.keys_apart ? data.keys.data() + position : nullptr);
    }
    static iterator iterator_at(Data &data, std::size_t position)
    {
        return iterator(data.entries.data() + position,
            data.keys_apart ? data.keys.data() + position : nullptr);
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
