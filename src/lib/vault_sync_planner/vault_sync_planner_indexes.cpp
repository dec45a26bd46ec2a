#include "vault_sync_planner/vault_sync_planner_p.h"

#include <QStringBuilder>
#include <QThread>

#include <atomic>
#include <exception>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace vorlen::desktop::vault_sync::planner {

QString folded_path(const QString &path)
{
    const QString normalized = normalize_relative_path(path);
    // ASCII text is its own composed form.
    const bool ascii = std::all_of(normalized.cbegin(), normalized.cend(),
                                   [](QChar c) { return c.unicode() < 0x80; });
    return ascii ? normalized.toCaseFolded()
                 : normalized.normalized(QString::NormalizationForm_C).toCaseFolded();
}

QString tracked_local_relative_path(const DesktopVaultSyncItem &row)
{
    return row.local_relative_path.isEmpty() ? normalize_relative_path(row.relative_path)
                                             : normalize_relative_path(row.local_relative_path);
}

QString tracked_local_relative_path(const VaultSyncTrackedRow &row)
{
    const QString &local = row.local_relative_path();
    return local.isEmpty() ? normalize_relative_path(row.relative_path) : normalize_relative_path(local);
}

const FoldedPeers::Hash &FoldedPeers::hash() const
{
    if (!folded_) {
        folded_ = true;
        hash_.reserve(files_.size() + directories_.size());
        for (const LocalIndex *index : { &files_, &directories_ }) {
            for (auto it = index->cbegin(); it != index->cend(); ++it) {
                Peers &peers = hash_[folded_path(it.key())];
                if (std::find(peers.cbegin(), peers.cend(), it.key()) == peers.cend()) {
                    peers.append(it.key());
                }
            }
        }
    }
    return hash_;
}

bool item_is_folder(const vault::VaultSyncItem &item)
{
    if (item.object_kind == QLatin1String("folder")) {
        return true;
    }
    if (item.object_kind == QLatin1String("file")) {
        return false;
    }
    const QString kind = item.object_kind.trimmed().toLower();
    return kind == QLatin1String("folder") || kind == QLatin1String("directory");
}

QString normalized_object_kind(const QString &kind)
{
    if (kind == QLatin1String("file") || kind == QLatin1String("folder")) {
        return kind;
    }
    const QString lowered = kind.trimmed().toLower();
    return lowered == QLatin1String("directory") ? QStringLiteral("folder") : lowered;
}

bool local_node_order(const LocalNode &a, const LocalNode &b)
{
    return depth_then_path_before(a.relative_path(), b.relative_path());
}

// Below this many entries the indexes are built on the calling thread alone.
constexpr qsizetype vault_sync_planner_indexes_parallel_threshold = 4096;

// Waits for every thread, then rethrows the first failure any of them met.
static void vault_sync_planner_indexes_finish(
    std::vector<std::thread> &threads, const std::vector<std::exception_ptr> &failures)
{
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (const std::exception_ptr &failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

// Runs the tasks side by side, each on its own thread (the first on the caller's), and
// rethrows the first failure once all have ended. Each task fills only its own containers, in
// the input's order, so the indexes are the same as when built one after another.
static void vault_sync_planner_indexes_run(
    bool parallel, std::initializer_list<std::function<void()>> tasks)
{
    if (!parallel || tasks.size() < 2) {
        for (const std::function<void()> &task : tasks) {
            task();
        }
        return;
    }
    std::vector<std::exception_ptr> failures(tasks.size());
    std::vector<std::thread> threads;
    threads.reserve(tasks.size() - 1);
    std::size_t index = 0;
    for (auto task = tasks.begin() + 1; task != tasks.end(); ++task) {
        const std::size_t slot = ++index;
        threads.emplace_back([task, slot, &failures] {
            try {
                (*task)();
            } catch (...) {
                failures[slot] = std::current_exception();
            }
        });
    }
    try {
        (*tasks.begin())();
    } catch (...) {
        failures[0] = std::current_exception();
    }
    vault_sync_planner_indexes_finish(threads, failures);
}

// As many slices as the cores this process may run on (its affinity, not the machine's count),
// at most 8.
static qsizetype vault_sync_planner_indexes_slices(qsizetype count, qsizetype parallel_from)
{
    // Never more slices than entries: a slice without one would be a thread for nothing.
    return count < std::max<qsizetype>(2, parallel_from)
        ? 1
        : std::min(count, qsizetype(std::clamp(QThread::idealThreadCount(), 1, 8)));
}

void for_each_slice(qsizetype count, const std::function<void(qsizetype, qsizetype)> &body,
    qsizetype parallel_from)
{
    const qsizetype slices = vault_sync_planner_indexes_slices(
        count, parallel_from < 0 ? vault_sync_planner_indexes_parallel_threshold : parallel_from);
    if (slices <= 1) {
        body(0, count);
        return;
    }
    const qsizetype step = (count + slices - 1) / slices;
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(slices));
    std::vector<std::thread> threads;
    for (qsizetype slice = 1; slice < slices; ++slice) {
        const qsizetype begin = std::min(count, slice * step);
        const qsizetype end = std::min(count, begin + step);
        threads.emplace_back([&body, &failures, slice, begin, end] {
            try {
                body(begin, end);
            } catch (...) {
                failures[std::size_t(slice)] = std::current_exception();
            }
        });
    }
    try {
        body(0, std::min(count, step));
    } catch (...) {
        failures[0] = std::current_exception();
    }
    vault_sync_planner_indexes_finish(threads, failures);
}

void run_each(std::span<const std::function<void()>> jobs, bool side_by_side)
{
    const auto count = static_cast<qsizetype>(jobs.size());
    for_each_slice(count, [&jobs](qsizetype begin, qsizetype end) {
        for (qsizetype i = begin; i < end; ++i)
            jobs[static_cast<std::size_t>(i)]();
    }, side_by_side ? 1 : count + 1);
}

namespace vault_sync_planner_text_order {

// A text to sort, with the units at the depth its group has reached cached beside it, so a
// pass over a group reads each text once.
struct Text
{
    const char16_t *units = nullptr;
    std::uint32_t size = 0;
    std::uint32_t position = 0;
    std::uint64_t block = 0;
};

// Three units from `depth` on, each as its value plus one (0 past the end), so blocks compare
// as the texts do.
constexpr std::size_t block_units = 3;

static std::uint64_t block_at(const Text &text, std::size_t depth)
{
    std::uint64_t block = 0;
    for (std::size_t i = depth; i < depth + block_units; ++i) {
        block = (block << 17) | (i < text.size ? std::uint64_t(text.units[i]) + 1 : 0);
    }
    return block;
}

// UTF-16 order from `depth` on, where both texts are alike before it; equal texts by position.
static bool before(const Text &a, const Text &b, std::size_t depth)
{
    const std::size_t common = std::min(a.size, b.size);
    for (std::size_t i = depth; i < common; ++i) {
        if (a.units[i] != b.units[i]) {
            return a.units[i] < b.units[i];
        }
    }
    if (a.size != b.size) {
        return a.size < b.size;
    }
    return a.position < b.position;
}

// Multikey quicksort: a group is split three ways on the block at its depth, and only the
// middle part goes one block deeper, so a prefix many texts share is read once per text.
static void sort(Text *texts, std::size_t count)
{
    struct Group
    {
        Text *begin;
        std::size_t count;
        std::size_t depth;
        bool cached;
    };
    std::vector<Group> groups {{texts, count, 0, false}};
    while (!groups.empty()) {
        Group group = groups.back();
        groups.pop_back();
        Text *const t = group.begin;
        const std::size_t n = group.count;
        if (n <= 16) {
            for (std::size_t i = 1; i < n; ++i) {
                const Text held = t[i];
                std::size_t j = i;
                for (; j > 0 && before(held, t[j - 1], group.depth); --j) {
                    t[j] = t[j - 1];
                }
                t[j] = held;
            }
            continue;
        }
        if (!group.cached) {
            for (std::size_t i = 0; i < n; ++i) {
                t[i].block = block_at(t[i], group.depth);
            }
        }
        const std::uint64_t x = t[0].block;
        const std::uint64_t y = t[n / 2].block;
        const std::uint64_t z = t[n - 1].block;
        const std::uint64_t pivot = std::max(std::min(x, y), std::min(std::max(x, y), z));
        std::size_t less = 0;
        std::size_t i = 0;
        std::size_t greater = n;
        while (i < greater) {
            if (t[i].block < pivot) {
                std::swap(t[less++], t[i++]);
            } else if (t[i].block > pivot) {
                std::swap(t[i], t[--greater]);
            } else {
                ++i;
            }
        }
        if (less > 1) {
            groups.push_back({t, less, group.depth, true});
        }
        if (n - greater > 1) {
            groups.push_back({t + greater, n - greater, group.depth, true});
        }
        const std::size_t equal = greater - less;
        if (equal > 1) {
            if ((pivot & 0x1FFFF) == 0) {
                // Every text of the part ends inside the block: they are the same text.
                std::sort(t + less, t + greater,
                    [](const Text &a, const Text &b) { return a.position < b.position; });
            } else {
                groups.push_back({t + less, equal, group.depth + block_units, false});
            }
        }
    }
}

} // namespace vault_sync_planner_text_order

std::vector<std::uint32_t> ascending_text_order(const std::vector<QStringView> &texts)
{
    namespace order = vault_sync_planner_text_order;
    const qsizetype count = qsizetype(texts.size());
    std::vector<order::Text> sorted(texts.size());
    for (qsizetype i = 0; i < count; ++i) {
        const QStringView text = texts[std::size_t(i)];
        sorted[std::size_t(i)] = order::Text {
            text.utf16(), std::uint32_t(text.size()), std::uint32_t(i), 0};
    }
    const qsizetype slices = vault_sync_planner_indexes_slices(count, vault_sync_planner_indexes_parallel_threshold);
    // for_each_slice cuts the same slices: `step` texts each from the front.
    const qsizetype step = slices <= 1 ? count : (count + slices - 1) / slices;
    for_each_slice(count, [&](qsizetype begin, qsizetype end) {
        order::sort(sorted.data() + begin, std::size_t(end - begin));
    });
    const auto before = [](const order::Text &a, const order::Text &b) { return order::before(a, b, 0); };
    for (qsizetype width = step; width < count; width *= 2) {
        std::vector<std::thread> threads;
        std::vector<std::exception_ptr> failures;
        for (qsizetype begin = 0; begin + width < count; begin += 2 * width) {
            failures.emplace_back();
        }
        std::size_t slot = 0;
        for (qsizetype begin = 0; begin + width < count; begin += 2 * width, ++slot) {
            const qsizetype middle = begin + width;
            const qsizetype end = std::min(count, begin + 2 * width);
            threads.emplace_back([&sorted, &failures, &before, slot, begin, middle, end] {
                try {
                    std::inplace_merge(sorted.begin() + begin, sorted.begin() + middle,
                                       sorted.begin() + end, before);
                } catch (...) {
                    failures[slot] = std::current_exception();
                }
            });
        }
        vault_sync_planner_indexes_finish(threads, failures);
    }
    std::vector<std::uint32_t> positions;
    positions.reserve(sorted.size());
    for (const order::Text &text : sorted) {
        positions.push_back(text.position);
    }
    return positions;
}

namespace vault_sync_planner_indexes {

// The texts one slice works out that the input does not already hold, handed to the call once
// the slice is done. Most slices never need one, and then allocate nothing.
class SliceTexts
{
public:
    SliceTexts(WorkedOutTexts &kept, std::mutex &mutex)
        : kept_(kept)
        , mutex_(mutex)
    {
    }
    static bool same(const QString &held, const QString &text)
    {
        return held.size() == text.size() && (held.constData() == text.constData() || held == text);
    }
    // `text` where one of `own` already holds it, else a copy kept in this slice's block.
    const QString *held(QString text, std::initializer_list<const QString *> own)
    {
        for (const QString *candidate : own) {
            if (same(*candidate, text)) {
                return candidate;
            }
        }
        block().texts.push_back(std::move(text));
        return &block().texts.back();
    }
    // Room for one row's four terms side by side.
    std::array<QString, 4> &row_texts()
    {
        block().row_texts.emplace_back();
        return block().row_texts.back();
    }
    void finish()
    {
        if (block_) {
            const std::lock_guard lock(mutex_);
            kept_.push_back(std::move(block_));
        }
    }

private:
    WorkedOutBlock &block()
    {
        if (!block_) {
            block_ = std::make_shared<WorkedOutBlock>();
        }
        return *block_;
    }

    WorkedOutTexts &kept_;
    std::mutex &mutex_;
    std::shared_ptr<WorkedOutBlock> block_;
};

// One entry of the scan with the keys it is indexed under. A key points at the entry's own text
// when working it out changed nothing, else at one of the keys' worked-out texts.
struct LocalKeys
{
    [[nodiscard]] const QString &path() const { return *path_text; }

    const QString *path_text = &TrackedRowTerms::no_text;
    bool ignored = false;
};

// One node of the vault tree, in key order, with the paths it is indexed under (held as
// LocalKeys holds its path).
struct RemoteKeys
{
    [[nodiscard]] const QString &path() const { return *path_text; }
    [[nodiscard]] const QString &local() const { return *local_text; }

    const QString *key = nullptr;
    const RemoteNode *source = nullptr;
    const QString *path_text = &TrackedRowTerms::no_text;
    const QString *local_text = &TrackedRowTerms::no_text;
    bool ignored = false;
    // The indexed node differs from the input's in a path, so the index holds a copy.
    bool copied = false;
    // The node is indexed under the key it has in the input.
    bool path_is_key = false;
};

struct Keys
{
    std::vector<LocalKeys> files;
    std::vector<LocalKeys> directories;
    std::vector<RemoteKeys> remote;
    // What the keys above point at besides the input.
    WorkedOutTexts texts;
    // Every row's local path is its path, and every indexed node's: the index by local path
    // would be the index by path, key for key and record for record, so it shares that one.
    bool tracked_local_paths_are_paths = true;
    bool remote_local_paths_are_paths = true;
};

// Every key an index needs, worked out side by side; the indexes are filled from them after.
static Keys compute_keys(PlannerState &state)
{
    const PlanInput &input = state.input;
    Keys keys;
    keys.files.resize(std::size_t(input.local_files.size()));
    keys.directories.resize(std::size_t(input.local_directories.size()));
    // The vault nodes in key order, sorted by their keys' texts alone.
    std::vector<QStringView> remote_texts;
    std::vector<std::pair<const QString *, const RemoteNode *>> remote_in_hash_order;
    remote_texts.reserve(std::size_t(input.remote_nodes.size()));
    remote_in_hash_order.reserve(std::size_t(input.remote_nodes.size()));
    for (auto node = input.remote_nodes.cbegin(); node != input.remote_nodes.cend(); ++node) {
        remote_texts.emplace_back(node.key());
        remote_in_hash_order.emplace_back(&node.key(), &node.value());
    }
    // Reserved first: a list grown by resize alone takes up to twice the room.
    state.tracked_terms.reserve(input.tracked_items.size());
    state.tracked_terms.resize(input.tracked_items.size());

    std::mutex texts_mutex;
    const auto local_keys = [&](const QList<LocalNode> &nodes, std::vector<LocalKeys> &out) {
        for_each_slice(nodes.size(), [&](qsizetype begin, qsizetype end) {
            SliceTexts texts(keys.texts, texts_mutex);
            for (qsizetype i = begin; i < end; ++i) {
                LocalKeys &entry = out[std::size_t(i)];
                const QString &own = nodes.at(i).relative_path();
                entry.path_text = texts.held(normalize_relative_path(own), { &own });
                entry.ignored = path_is_ignored(entry.path());
            }
            texts.finish();
        });
    };
    local_keys(input.local_files, keys.files);
    local_keys(input.local_directories, keys.directories);

    TrackedRowTerms *const rows = state.tracked_terms.data();
    std::atomic<bool> tracked_differs = false;
    for_each_slice(input.tracked_items.size(), [&](qsizetype begin, qsizetype end) {
        SliceTexts texts(state.worked_out_texts, texts_mutex);
        for (qsizetype i = begin; i < end; ++i) {
            const VaultSyncTrackedRow &row = input.tracked_items.at(i);
            TrackedRowTerms &terms = rows[i];
            terms.row = &row;
            QString path = normalize_relative_path(row.relative_path);
            QString local = tracked_local_relative_path(row);
            QString id = row.object_id.trimmed();
            QString kind = normalized_object_kind(row.object_kind());
            terms.path_worked_out = !SliceTexts::same(row.relative_path, path);
            terms.local_text = SliceTexts::same(path, local) ? TrackedRowTerms::LocalText::Path
                : SliceTexts::same(row.local_relative_path(), local) ? TrackedRowTerms::LocalText::Own
                                                                    : TrackedRowTerms::LocalText::WorkedOut;
            terms.id_worked_out = !SliceTexts::same(row.object_id, id);
            terms.kind_worked_out = !SliceTexts::same(row.object_kind(), kind);
            if (terms.path_worked_out || terms.local_text == TrackedRowTerms::LocalText::WorkedOut
                || terms.id_worked_out || terms.kind_worked_out) {
                std::array<QString, 4> &held = texts.row_texts();
                held = { std::move(path), std::move(local), std::move(id), std::move(kind) };
                terms.worked_out = held.data();
            }
            terms.is_file = terms.kind() == QLatin1String("file");
            terms.is_folder = terms.kind() == QLatin1String("folder");
            terms.relative_path_ignored = path_is_ignored(terms.relative_path());
            const bool same = terms.local_relative_path() == terms.relative_path();
            // Where names fold, a row held at a spelling of the control folder holds the control
            // folder: nothing there is the row's to delete, move or replace.
            terms.local_relative_path_ignored = same && !input.case_insensitive
                ? terms.relative_path_ignored
                : path_is_ignored(terms.local_relative_path(),
                    LocalPathPolicy { input.path_platform, input.case_insensitive });
            if (!same) {
                tracked_differs.store(true, std::memory_order_relaxed);
            }
        }
        texts.finish();
    });
    keys.tracked_local_paths_are_paths = !tracked_differs.load();

    std::atomic<bool> remote_differs = false;
    const std::vector<std::uint32_t> remote_order = ascending_text_order(remote_texts);
    // The texts' own room serves the keys filled next.
    std::vector<QStringView>().swap(remote_texts);
    keys.remote.resize(remote_order.size());
    for_each_slice(qsizetype(remote_order.size()), [&](qsizetype begin, qsizetype end) {
        SliceTexts texts(keys.texts, texts_mutex);
        for (qsizetype i = begin; i < end; ++i) {
            RemoteKeys &entry = keys.remote[std::size_t(i)];
            std::tie(entry.key, entry.source) = remote_in_hash_order[remote_order[std::size_t(i)]];
            const RemoteNode &source = *entry.source;
            entry.path_text = source.relative_path.isEmpty()
                ? texts.held(normalize_relative_path(*entry.key), { entry.key })
                : texts.held(normalize_relative_path(source.relative_path),
                    { &source.relative_path, entry.key });
            // Only the vault-side name decides: a vault item is never renamed into hiding.
            entry.ignored = path_is_ignored(entry.path());
            if (entry.ignored) {
                continue;
            }
            entry.local_text
                = texts.held(normalize_relative_path(source.local_relative_path.isEmpty()
                                     ? materialize_relative_path(entry.path(),
                                         source.item->object_id,
                                         LocalPathPolicy { input.path_platform,
                                             input.case_insensitive })
                                     : source.local_relative_path),
                    { &source.local_relative_path, entry.path_text });
            entry.copied = source.relative_path != entry.path()
                || source.local_relative_path != entry.local();
            entry.path_is_key = entry.path() == *entry.key;
            if (entry.local() != entry.path()) {
                remote_differs.store(true, std::memory_order_relaxed);
            }
        }
        texts.finish();
    });
    keys.remote_local_paths_are_paths = !remote_differs.load();
    return keys;
}

// The input's own record when indexing leaves it as it is, else a normalised copy in the store.
static void index_local(PlannerState &state, const Keys &keys)
{
    const PlanInput &input = state.input;
    // Reserved for exactly what is stored below (the files' normalised copies and every indexed
    // folder), so that pointers into it stay valid.
    qsizetype stored = 0;
    for (qsizetype i = 0; i < input.local_files.size(); ++i) {
        const LocalKeys &entry = keys.files[std::size_t(i)];
        stored += !entry.ignored && input.local_files.at(i).relative_path() != entry.path() ? 1 : 0;
    }
    for (const LocalKeys &entry : keys.directories) {
        stored += entry.ignored ? 0 : 1;
    }
    state.local_node_store.reserve(stored);
    state.local_files_by_path.reserve(input.local_files.size());
    state.local_directories_by_path.reserve(input.local_directories.size());
    state.local_file_records.reserve(input.local_files.size());
    state.local_directory_records.reserve(input.local_directories.size());
    for (qsizetype i = 0; i < input.local_files.size(); ++i) {
        const LocalNode &file = input.local_files.at(i);
        const LocalKeys &entry = keys.files[std::size_t(i)];
        if (entry.ignored) {
            state.local_file_records.append(nullptr);
            continue;
        }
        const LocalNode *record = &file;
        if (file.relative_path() != entry.path()) {
            LocalNode copy = file;
            copy.set_relative_path(entry.path());
            state.local_node_store.append(std::move(copy));
            record = &state.local_node_store.constLast();
        }
        state.local_file_records.append(record);
        state.local_files_by_path.insert(std::uint32_t(state.local_file_records.size() - 1));
    }

    // Ignored folders stay in the ordered list, unindexed: the relocation stage still offers them.
    state.ordered_local_directories = input.local_directories;
    for (qsizetype i = 0; i < state.ordered_local_directories.size(); ++i) {
        LocalNode &node = state.ordered_local_directories[i];
        const LocalKeys &entry = keys.directories[std::size_t(i)];
        node.set_relative_path(entry.path());
        if (entry.ignored) {
            continue;
        }
        state.local_node_store.append(node);
        state.local_directory_records.append(&state.local_node_store.constLast());
        state.local_directories_by_path.insert(std::uint32_t(state.local_directory_records.size() - 1));
    }
    std::sort(state.ordered_local_directories.begin(), state.ordered_local_directories.end(),
        local_node_order);
}

static void index_tracked_by_path(PlannerState &state)
{
    state.tracked_by_path.reserve(state.tracked_terms.size());
    for (qsizetype i = 0; i < state.tracked_terms.size(); ++i) {
        const QString &path = state.tracked_terms.at(i).relative_path();
        if (!path.isEmpty()) {
            state.tracked_by_path.insert(std::uint32_t(i));
        }
    }
}

static void index_tracked_by_local_path(PlannerState &state)
{
    state.tracked_by_local_path.reserve(state.tracked_terms.size());
    for (qsizetype i = 0; i < state.tracked_terms.size(); ++i) {
        const QString &local = state.tracked_terms.at(i).local_relative_path();
        if (!local.isEmpty()) {
            state.tracked_by_local_path.insert(std::uint32_t(i));
        }
    }
}

// The vault nodes to index, in key order: the input's own, or a normalised copy in the store.
// When their paths ascend as they stand, that is the walk order too, set here at once; true then.
static bool prepare_remote_records(PlannerState &state, const Keys &keys)
{
    // Reserved for exactly the copies, so that pointers into it stay valid.
    qsizetype copies = 0;
    qsizetype ignored = 0;
    bool all_keys = true;
    for (const RemoteKeys &entry : keys.remote) {
        if (!entry.ignored) {
            copies += entry.copied ? 1 : 0;
            all_keys = all_keys && entry.path_is_key;
        } else {
            ++ignored;
        }
    }
    const qsizetype count = qsizetype(keys.remote.size());
    if (copies == 0 && ignored == 0) {
        // Every node is indexed as it stands: the records are the input's, filled side by side.
        state.remote_node_records.reserve(count);
        state.remote_node_records.resize(count);
        const RemoteNode **records = state.remote_node_records.data();
        for_each_slice(count, [&](qsizetype begin, qsizetype end) {
            for (qsizetype i = begin; i < end; ++i) {
                records[i] = keys.remote[std::size_t(i)].source;
            }
        });
    } else {
        state.remote_node_store.reserve(copies);
        state.remote_node_records.reserve(count - ignored);
        for (const RemoteKeys &entry : keys.remote) {
            if (entry.ignored) {
                continue;
            }
            const RemoteNode *record = entry.source;
            if (entry.copied) {
                state.remote_node_store.append(*entry.source);
                RemoteNode &node = state.remote_node_store.last();
                node.relative_path = entry.path();
                node.local_relative_path = entry.local();
                record = &node;
            }
            state.remote_node_records.append(record);
        }
    }
    // Distinct keys in ascending order: paths equal to them ascend too.
    bool paths_ascending = true;
    if (!all_keys) {
        const QString *previous_path = nullptr;
        for (const RemoteNode *record : std::as_const(state.remote_node_records)) {
            if (previous_path != nullptr && !(*previous_path < record->relative_path)) {
                paths_ascending = false;
                break;
            }
            previous_path = &record->relative_path;
        }
    }
    if (paths_ascending) {
        state.remote_nodes_in_order = state.remote_node_records;
    }
    return paths_ascending;
}

// In key order, so a later node under the same path wins the same way every time.
static void index_remote_by_path(PlannerState &state)
{
    state.remote_by_path.reserve(state.remote_node_records.size());
    for (qsizetype i = 0; i < state.remote_node_records.size(); ++i) {
        state.remote_by_path.insert(std::uint32_t(i));
    }
}

// The walk order when normalising reordered the paths: the index's paths, sorted.
static void order_remote_by_path(PlannerState &state)
{
    const QStringList paths = sorted_keys(state.remote_by_path);
    state.remote_nodes_in_order.reserve(paths.size());
    for (const QString &path : paths) {
        state.remote_nodes_in_order.append(state.remote_by_path.find(path));
    }
}

// In the store's order, which is the order the nodes were indexed by path.
static void index_remote_by_object_id(PlannerState &state)
{
    state.remote_by_object_id.reserve(state.remote_node_records.size());
    for (qsizetype i = 0; i < state.remote_node_records.size(); ++i) {
        const QString &raw = state.remote_node_records.at(i)->item->object_id;
        QString id = raw.trimmed();
        if (id.isEmpty()) {
            continue;
        }
        // Nearly every id needs no trimming: the node's own text serves as the key.
        if (id.size() != raw.size()) {
            state.trimmed_remote_object_ids.insert(std::uint32_t(i), std::move(id));
        }
        state.remote_by_object_id.insert(std::uint32_t(i));
    }
}

static void index_remote_by_local_path(PlannerState &state)
{
    state.remote_by_local_path.reserve(state.remote_node_records.size());
    for (qsizetype i = 0; i < state.remote_node_records.size(); ++i) {
        if (!state.remote_node_records.at(i)->local_relative_path.isEmpty()) {
            state.remote_by_local_path.insert(std::uint32_t(i));
        }
    }
}

static void index_remote_ignored(PlannerState &state)
{
    state.remote_local_path_ignored_in_order.reserve(state.remote_nodes_in_order.size());
    for (const RemoteNode *node : std::as_const(state.remote_nodes_in_order)) {
        const QString local = normalize_relative_path(
            node->local_relative_path.isEmpty() ? node->relative_path : node->local_relative_path);
        // The vault path itself is never ignored here: such nodes were left out.
        state.remote_local_path_ignored_in_order.append(
            local == node->relative_path ? false : path_is_ignored(local));
    }
}

template <typename Source>
static std::uint32_t position_of(const RecordIndex<Source> &index, const QString &key)
{
    const qint64 position = index.position_of(key);
    return position < 0 ? no_position : std::uint32_t(position);
}

// Reads the finished indexes only, so the slices can look up side by side.
static void join(PlannerState &state)
{
    // Detached once here, so the slices write through plain pointers.
    TrackedRowTerms *const rows = state.tracked_terms.data();
    for_each_slice(state.tracked_terms.size(), [&state, rows](qsizetype begin, qsizetype end) {
        for (qsizetype i = begin; i < end; ++i) {
            TrackedRowTerms &row = rows[i];
            row.local_file = position_of(state.local_files_by_path, row.local_relative_path());
            // Read for folders, and for files whose path no file holds.
            if (!row.is_file || row.local_file == no_position) {
                row.local_directory
                    = position_of(state.local_directories_by_path, row.local_relative_path());
            }
            row.remote_by_object_id = position_of(state.remote_by_object_id, row.object_id());
            row.remote_at_path = position_of(state.remote_by_path, row.relative_path());
        }
    });
    state.local_file_terms.reserve(state.local_file_records.size());
    state.local_file_terms.resize(state.local_file_records.size());
    LocalFileTerms *const files = state.local_file_terms.data();
    std::mutex texts_mutex;
    for_each_slice(state.local_file_records.size(), [&](qsizetype begin, qsizetype end) {
        SliceTexts texts(state.worked_out_texts, texts_mutex);
        for (qsizetype i = begin; i < end; ++i) {
            const LocalNode *record = state.local_file_records.at(i);
            if (record == nullptr) {
                continue;
            }
            LocalFileTerms &terms = files[i];
            // remote_path_for_local_path starts with this very lookup.
            const VaultSyncTrackedRow *at_local
                = state.tracked_by_local_path.find(normalize_relative_path(record->relative_path()));
            terms.tracked_at_local_path = at_local != nullptr;
            terms.relative_path_text = at_local != nullptr
                ? texts.held(
                    normalize_relative_path(at_local->relative_path), { &at_local->relative_path })
                : texts.held(state.remote_path_for_local_path(record->relative_path()),
                    { &record->relative_path() });
            terms.tracked = position_of(state.tracked_by_path, terms.relative_path());
            terms.remote = position_of(state.remote_by_path, terms.relative_path());
        }
        texts.finish();
    });
}

} // namespace vault_sync_planner_indexes

void build_indexes(PlannerState &state)
{
    namespace stage = vault_sync_planner_indexes;
    const PlanInput &input = state.input;
    const bool parallel = std::max({input.local_files.size(), input.tracked_items.size(),
                              input.remote_nodes.size()})
        >= vault_sync_planner_indexes_parallel_threshold;
    stage::Keys keys = stage::compute_keys(state);
    // What each index's positions name; filled as the indexes are.
    state.local_files_by_path.set_source(LocalRecords { &state.local_file_records });
    state.local_directories_by_path.set_source(LocalRecords { &state.local_directory_records });
    state.tracked_by_path.set_source(
        TrackedRows { &input.tracked_items, &state.tracked_terms, TrackedRows::Key::Path });
    state.tracked_by_local_path.set_source(
        TrackedRows { &input.tracked_items, &state.tracked_terms, TrackedRows::Key::LocalPath });
    state.remote_by_path.set_source(
        RemoteRecords { &state.remote_node_records, nullptr, RemoteRecords::Key::Path });
    state.remote_by_object_id.set_source(RemoteRecords {
        &state.remote_node_records, &state.trimmed_remote_object_ids, RemoteRecords::Key::ObjectId });
    state.remote_by_local_path.set_source(
        RemoteRecords { &state.remote_node_records, nullptr, RemoteRecords::Key::LocalPath });
    const bool remote_in_order = stage::prepare_remote_records(state, keys);
    // Nothing reads the vault nodes' keys any more: their room serves the indexes built next.
    std::vector<stage::RemoteKeys>().swap(keys.remote);
    // The tables are sized here, on the calling thread: they take the room the keys just gave
    // back in its heap rather than fresh pages in each helper thread's.
    state.local_files_by_path.reserve(input.local_files.size());
    state.local_file_records.reserve(input.local_files.size());
    state.tracked_by_path.reserve(state.tracked_terms.size());
    if (!keys.tracked_local_paths_are_paths) {
        state.tracked_by_local_path.reserve(state.tracked_terms.size());
    }
    state.remote_by_path.reserve(state.remote_node_records.size());
    state.remote_by_object_id.reserve(state.remote_node_records.size());
    if (!keys.remote_local_paths_are_paths) {
        state.remote_by_local_path.reserve(state.remote_node_records.size());
    }
    // One thread per index: each fills its own container in the input's order.
    vault_sync_planner_indexes_run(parallel,
        { [&] { stage::index_remote_by_path(state); }, [&] { stage::index_local(state, keys); },
            [&] { stage::index_tracked_by_path(state); },
            [&] {
                if (!keys.tracked_local_paths_are_paths) {
                    stage::index_tracked_by_local_path(state);
                }
            },
            [&] { stage::index_remote_by_object_id(state); },
            [&] {
                if (!keys.remote_local_paths_are_paths) {
                    stage::index_remote_by_local_path(state);
                }
            },
            [&] {
                if (remote_in_order) {
                    stage::index_remote_ignored(state);
                }
            } });
    // Folded from the local indexes on the first question.
    state.folded_peers.set_indexes(state.local_files_by_path, state.local_directories_by_path);
    if (keys.tracked_local_paths_are_paths) {
        state.tracked_by_local_path.share(state.tracked_by_path);
    }
    state.tracking_saved_paths.bind(&state.tracked_by_path, state.tracked_terms.size());
    if (keys.remote_local_paths_are_paths) {
        state.remote_by_local_path.share(state.remote_by_path);
    }
    state.adopted_paths.bind(&state.remote_by_path, std::size_t(state.remote_node_records.size()));
    if (!remote_in_order) {
        stage::order_remote_by_path(state);
        stage::index_remote_ignored(state);
    }
    // The keys are freed on a thread of their own while the lookups run: the call holds the
    // most from here on, and nothing reads them any more.
    vault_sync_planner_indexes_run(parallel,
        {[&] { stage::join(state); },
            [taken = std::move(keys)]() mutable { const stage::Keys freed = std::move(taken); }});
}

void release_indexes(PlannerState &state)
{
    const bool parallel = state.local_file_records.size() >= vault_sync_planner_indexes_parallel_threshold
        || state.tracked_terms.size() >= vault_sync_planner_indexes_parallel_threshold
        || state.remote_node_records.size() >= vault_sync_planner_indexes_parallel_threshold;
    // Each task takes one container over and frees it on its own thread.
    const auto release = [](auto &container) {
        return [taken = std::move(container)]() mutable { const auto freed = std::move(taken); };
    };
    vault_sync_planner_indexes_run(parallel,
        { release(state.tracked_terms), release(state.worked_out_texts),
            release(state.remote_node_store), release(state.remote_node_records),
            release(state.local_node_store), release(state.local_file_terms),
            release(state.local_files_by_path), release(state.tracked_by_path),
            release(state.tracked_by_local_path), release(state.tracked_by_object_id_index),
            release(state.remote_by_path), release(state.remote_by_object_id),
            release(state.remote_by_local_path), release(state.adopted_paths),
            release(state.folded_peers), release(state.remote_nodes_in_order),
            release(state.remote_local_path_ignored_in_order), release(state.local_file_records), release(state.local_directory_records),
            release(state.quietly_adopted_positions), release(state.tracking_saved_paths) });
}

void release_remote_by_object_id(PlannerState &state)
{
    // Its table goes back before the walks over every file add their own.
    const RemoteIndex freed = std::move(state.remote_by_object_id);
    state.remote_by_object_id = RemoteIndex(freed.source());
    state.trimmed_remote_object_ids = {};
}

static void vault_sync_planner_indexes_protect(
    PlannerState &state, const QString &remote_path, const QString &local_path)
{
    for (QString a = parent_relative_path(remote_path); !a.isEmpty(); a = parent_relative_path(a)) {
        state.protected_remote_ancestors.insert(a);
    }
    for (QString b = parent_relative_path(local_path); !b.isEmpty(); b = parent_relative_path(b)) {
        state.protected_local_ancestors.insert(state.local_key(b));
    }
}

static void vault_sync_planner_indexes_record_subtree(PlannerState &state, QSet<QString> &seen,
    const QString &id, const QString &remote_path, const QString &local_path)
{
    const QString r = normalize_relative_path(remote_path);
    const QString l = normalize_relative_path(local_path);
    if (r.isEmpty() || l.isEmpty()) {
        return;
    }
    const QString trimmed = id.trimmed();
    if (!trimmed.isEmpty()) {
        state.located_pending_delete_ids.insert(trimmed);
    }
    const QString key = r + QChar(0x1F) + l;
    if (seen.contains(key)) {
        return;
    }
    seen.insert(key);
    state.pending_delete_subtrees.append(PathPair { r, l });
}

void build_aliases(PlannerState &state)
{
    const PlanInput &input = state.input;

    for (const QString &path : input.active_transfer_paths) {
        const QString normalized = normalize_relative_path(path);
        if (!normalized.isEmpty()) {
            state.active_paths.insert(normalized);
        }
    }

    // Only ancestors: the item itself is settled by the intent's own recovery.
    if (!input.pending_intent_object_ids.isEmpty()) {
        for (const TrackedRowTerms &row : std::as_const(state.tracked_terms)) {
            if (input.pending_intent_object_ids.contains(row.object_id())) {
                vault_sync_planner_indexes_protect(
                    state, row.relative_path(), row.local_relative_path());
            }
        }
        for (const RemoteNode *node : std::as_const(state.remote_nodes_in_order)) {
            if (input.pending_intent_object_ids.contains(node->item->object_id.trimmed())) {
                vault_sync_planner_indexes_protect(
                    state, node->relative_path, node->local_relative_path);
            }
        }
    }

    state.pending_delete_subtrees.reserve(
        input.pending_delete_roots.size() + input.pending_delete_root_ids.size());
    for (const QString &id : input.pending_delete_root_ids) {
        const QString trimmed = id.trimmed();
        if (!trimmed.isEmpty()) {
            state.pending_delete_ids.insert(trimmed);
        }
    }
    QSet<QString> seen;
    for (const PendingDeleteRoot &root : input.pending_delete_roots) {
        const QString id = root.object_id.trimmed();
        if (!id.isEmpty()) {
            state.pending_delete_ids.insert(id);
        }
        vault_sync_planner_indexes_record_subtree(
            state, seen, id, root.relative_path, root.local_relative_path);
    }
    const bool pending_deletes = !state.pending_delete_ids.isEmpty();
    for (qsizetype i = 0; pending_deletes && i < state.tracked_terms.size(); ++i) {
        const TrackedRowTerms &row = state.tracked_terms.at(i);
        if (state.pending_delete_ids.contains(row.object_id())) {
            vault_sync_planner_indexes_record_subtree(
                state, seen, row.object_id(), row.relative_path(), row.local_relative_path());
        }
    }
    // A pending-delete folder nobody tracks is still found through any tracked child.
    for (qsizetype i = 0; pending_deletes && i < state.tracked_terms.size(); ++i) {
        const TrackedRowTerms &row = state.tracked_terms.at(i);
        const QString parent_id = input.tracked_items.at(i).parent_object_id().trimmed();
        if (state.pending_delete_ids.contains(parent_id)) {
            vault_sync_planner_indexes_record_subtree(state, seen, parent_id,
                parent_relative_path(row.relative_path()),
                parent_relative_path(row.local_relative_path()));
        }
    }
    for (const QString &id : std::as_const(state.pending_delete_ids)) {
        if (!state.located_pending_delete_ids.contains(id)) {
            state.pending_delete_unlocated = true;
            break;
        }
    }

    // The folders are picked out side by side; they are few beside the files.
    const qsizetype remote_count = state.remote_nodes_in_order.size();
    std::vector<std::uint8_t> folder(static_cast<std::size_t>(remote_count));
    const QList<const RemoteNode *> &nodes = state.remote_nodes_in_order;
    for_each_slice(remote_count, [&](qsizetype begin, qsizetype end) {
        for (qsizetype i = begin; i < end; ++i) {
            folder[std::size_t(i)] = item_is_folder(nodes.at(i)->item);
        }
    });
    for (qsizetype i = 0; i < remote_count; ++i) {
        if (folder[std::size_t(i)]) {
            state.remote_folder_positions.append(i);
        }
    }
    for (const qsizetype position : std::as_const(state.remote_folder_positions)) {
        const QString id = nodes.at(position)->item->object_id.trimmed();
        if (!id.isEmpty()) {
            state.remote_folder_object_ids.insert(id);
        }
    }
}

const TrackedIndex &PlannerState::tracked_by_object_id() const
{
    if (!tracked_by_object_id_built) {
        tracked_by_object_id_built = true;
        tracked_by_object_id_index.set_source(
            TrackedRows { &input.tracked_items, &tracked_terms, TrackedRows::Key::ObjectId });
        tracked_by_object_id_index.reserve(tracked_terms.size());
        for (qsizetype i = 0; i < tracked_terms.size(); ++i) {
            const QString &id = tracked_terms.at(i).object_id();
            if (!id.isEmpty()) {
                tracked_by_object_id_index.insert(std::uint32_t(i));
            }
        }
    }
    return tracked_by_object_id_index;
}

QString PlannerState::remote_path_for_local_path(const QString &local_path) const
{
    const QString p = normalize_relative_path(local_path);
    if (p.isEmpty()) {
        return {};
    }
    if (const auto row = tracked_by_local_path.constFind(p); row != tracked_by_local_path.cend()) {
        return normalize_relative_path(row->relative_path);
    }
    if (const RemoteNode *remote = remote_by_local_path.find(p); remote != nullptr) {
        return normalize_relative_path(remote->relative_path);
    }
    const QString parent = parent_relative_path(p);
    if (parent.isEmpty()) {
        return p;
    }
    const QString mapped_parent = remote_path_for_local_path(parent);
    const QString name = file_name(p);
    // At its exact size, though the node's path may view a shared chunk.
    return mapped_parent.isEmpty() ? name : QString(mapped_parent % QLatin1Char('/') % name);
}

bool PlannerState::local_path_exists(const QString &local_path) const
{
    const QString p = normalize_relative_path(local_path);
    if (p.isEmpty()) {
        return false;
    }
    if (input.case_insensitive) {
        return folded_peers.contains(folded_path(p));
    }
    return local_directories_by_path.contains(p) || local_files_by_path.contains(p);
}

static bool entry_born_after(const LocalNode &node, std::int64_t missing_since_ms, std::int64_t updated_at)
{
    if (node.birth_time_ms <= 0) {
        return false;
    }
    if (missing_since_ms > 0 && node.birth_time_ms > missing_since_ms) {
        return true;
    }
    // The row's time is in whole seconds: its file was there before the end of that second.
    return updated_at > 0 && node.birth_time_ms >= (updated_at + 1) * 1000;
}

bool local_entry_born_after_row(const LocalNode &node, const DesktopVaultSyncItem &row)
{
    return entry_born_after(node, row.local_missing_since_ms, row.updated_at);
}

bool local_entry_born_after_row(const LocalNode &node, const VaultSyncTrackedRow &row)
{
    return entry_born_after(node, row.local_missing_since_ms, row.updated_at);
}

bool PlannerState::local_entry_of_kind_exists(const QString &local_path, bool folder) const
{
    const QString p = normalize_relative_path(local_path);
    if (p.isEmpty()) {
        return false;
    }
    const LocalIndex &entries = folder ? local_directories_by_path : local_files_by_path;
    if (entries.contains(p)) {
        return true;
    }
    if (!input.case_insensitive) {
        return false;
    }
    const auto peers = folded_peers.constFind(folded_path(p));
    return peers != folded_peers.cend()
        && std::any_of(peers->cbegin(), peers->cend(),
                       [&](const QString &peer) { return entries.contains(peer); });
}

bool PlannerState::has_active_transfer_at_or_below(const QString &path) const
{
    const QString p = normalize_relative_path(path);
    if (p.isEmpty()) {
        return false;
    }
    for (const QString &active : active_paths) {
        for (QString step = active; !step.isEmpty(); step = parent_relative_path(step)) {
            if (step == p) {
                return true;
            }
        }
    }
    return false;
}

bool PlannerState::has_active_transfer_at(const QString &path) const
{
    return active_paths.contains(normalize_relative_path(path));
}

} // namespace vorlen::desktop::vault_sync::planner
