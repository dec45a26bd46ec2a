#pragma once

// The pass's working state and its phases, each phase in a source of its own. A phase returns
// an exit result when the pass ends there (cancelled or failed), and nothing when it goes on.

#include "desktop_agent/vault_sync/pass/vault_sync_identity_numbers.h"
#include "desktop_agent/vault_sync/pass/vault_sync_intent_recovery.h"
#include "desktop_agent/vault_sync/pass/vault_sync_pending_saves.h"
#include "desktop_agent/vault_sync/pass/vault_sync_worker.h"
#include "desktop_client/state/desktop_vault_sync_item.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/transfers/desktop_upload_source.h"
#include "desktop_client/vault/vault_crypto.h"
#include "desktop_client/vault_sync/vault_sync_filesystem.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace vorlen::desktop::vault_sync {

// What decrypting one vault item's metadata yields.
struct VaultSyncItemMetadata
{
    // Safe as one local segment; the object id made safe when the name could not be read.
    QString name;
    QString plaintext_sha256;
    bool decrypted = false;
    vault::VaultEncryptedFileFormat authenticated_format_expectation;
    bool has_authenticated_format_expectation = false;
};

using VaultSyncPhaseExit = std::optional<VaultSyncWorkerResult>;

// The snapshot items' envelope texts, as only the tree's decryption, a plan's items and a vault
// rename or move need them: the bytes the base64 texts stand for, one block for all, where each
// text is the canonical encoding of its bytes; any other text stays in place. The snapshot
// reader hands them over as it reads (the sink), and the tree sets apart any still in place.
// The block can go to a file of its own (`set_aside`) before the tree opens the names: the tree
// then reads it back one batch of items at a time (`load_window`), and the rest of the pass puts
// back only the few texts its plan needs.
class VaultSyncEnvelopeTexts final : public vault::VaultSyncEnvelopeSink
{
public:
    VaultSyncEnvelopeTexts() = default;
    VaultSyncEnvelopeTexts(const VaultSyncEnvelopeTexts &) = delete;
    VaultSyncEnvelopeTexts &operator=(const VaultSyncEnvelopeTexts &) = delete;
    ~VaultSyncEnvelopeTexts() override;

    // Where one item's bytes lie: the ciphertext, the nonce and the wrapped key one after the
    // other; a size of -1 stands for a null text.
    struct Entry
    {
        qsizetype offset = 0;
        std::array<std::int32_t, 3> sizes{};
    };
    // What one slice of items set apart, for `adopt`: offsets into its own bytes.
    struct Part
    {
        QByteArray bytes;
        std::vector<std::pair<std::size_t, Entry>> entries;
        // The envelope without texts the slice's last item set apart was left with.
        SharedValue<vault::VaultEncryptedMetadata> numbers;
    };

    // Room for the bytes of every item whose texts are still in place, so the block grows once.
    void reserve(const std::vector<vault::VaultSyncItem> &items);
    // Sets the texts of one item apart into `part`, on any thread (one part per thread); an
    // item whose texts are not all canonical base64 keeps its own.
    static void set_apart(vault::VaultSyncItem &item, std::size_t index, Part &part);
    // Room in `part` for the bytes of items [begin, end), so it grows once.
    static void reserve_part(const std::vector<vault::VaultSyncItem> &items, std::size_t begin,
        std::size_t end, Part &part);
    // Room to keep apart the expected format's manifest tag of every item marked so far, before
    // the names are opened.
    void reserve_format_tags();
    // Gives the item the expected `format` with its manifest tag kept apart, beside its texts:
    // the item then shares one format without a tag with every other such item. Only when the
    // format is the one file format with a tag that is the canonical encoding of 32 bytes, and
    // the item's texts are apart in a slot `reserve_format_tags` made room for; on any thread,
    // for distinct items. False, with the item as it was, otherwise.
    bool set_format_apart(
        vault::VaultSyncItem &item, const vault::VaultEncryptedFileFormat &format);
    // Takes a part's bytes into the block and marks its items, on the pass's thread. With the
    // block set aside they go to the end of its file; where they cannot, each item gets its own
    // texts back.
    void adopt(std::vector<vault::VaultSyncItem> &items, Part &part);
    // The snapshot reader's side: one item's texts into the block while the reply is read.
    [[nodiscard]] std::int32_t take(QAnyStringView ciphertext_b64, QAnyStringView nonce_b64,
        QAnyStringView wrapped_key_b64) override;
    void clear() override;
    // Gives back the room the block grew beyond its bytes; what the reader handed over to a file
    // goes there now.
    void squeeze();
    // Before the reader hands anything over: its texts go to an unnamed owner-only file in
    // `directory` as they come, a little at a time, rather than wait in memory. False, and they
    // wait in memory, when no such file can be made; should a write fail later, the rest waits
    // in memory.
    bool write_as_read(const QString &directory);
    // Moves the block out of memory into an unnamed owner-only file in `directory` (the one it
    // is written to as read, if any), which goes with this object; parts adopted afterwards go
    // to its end, and the reader's `take` keeps nothing more. False, with what was in memory
    // still there, when it cannot be written.
    bool set_aside(const QString &directory);
    [[nodiscard]] bool set_aside_in_file() const { return file_ >= 0; }
    // Bytes of the block's file read back for a run of items. Each thread that reads keeps its
    // own, so that only a short run per thread is in memory at once.
    struct Window
    {
        QByteArray bytes;
        qsizetype offset = 0;
    };
    // With the block set aside, reads back the bytes of the marked items among [begin, end) and
    // drops those read before; false when they cannot be read. Nothing to do otherwise.
    [[nodiscard]] bool load_window(
        const std::vector<vault::VaultSyncItem> &items, std::size_t begin, std::size_t end);
    // The same into a window of the caller's, on any thread while the block does not change.
    [[nodiscard]] bool load_window(const std::vector<vault::VaultSyncItem> &items,
        std::size_t begin, std::size_t end, Window &window) const;
    void drop_window();
    // The bytes of a marked item's texts, valid until the block next grows or the window moves;
    // nothing for an item that holds its own, and once the block is set aside, for every item
    // outside the window.
    [[nodiscard]] std::optional<vault::VaultEncryptedMetadataBytes> bytes(
        const vault::VaultSyncItem &item) const;
    // The same, the window being the caller's.
    [[nodiscard]] std::optional<vault::VaultEncryptedMetadataBytes> bytes(
        const vault::VaultSyncItem &item, const Window &window) const;
    // The most items one window was read back for; for tests.
    [[nodiscard]] std::size_t widest_window() const { return widest_window_.load(); }
    // The texts of a marked item back in place, equal to what the snapshot held. False, with the
    // item as it was, only when a block set aside cannot be read back.
    [[nodiscard]] bool restore(vault::VaultSyncItem &item) const;
    // The same for every item of the plan's actions; false when any could not be put back.
    [[nodiscard]] bool restore(Plan &plan) const;
    // From this many texts to put back on, a plan reads a block set aside at once.
    static constexpr std::size_t kLoadedRestoreFrom = 1024;

    // With the block set aside, the manifest tags kept apart go to the end of its file too, once
    // the names are opened and no tag is added any more: the rest of the pass reads back only
    // the few its plan needs. False, with them still in memory, when they cannot be written.
    bool set_format_tags_aside();
    // Room for manifest tags held in memory; for tests.
    [[nodiscard]] std::size_t format_tag_room() const { return format_tags_.capacity(); }

    // Runs on the thread that set the block aside, once it is in its file; for tests.
    std::function<void()> after_set_aside;
    // How many items' places the table of entries has room for; for tests.
    [[nodiscard]] std::size_t entry_room() const { return entries_.capacity(); }

private:
    // Appends the bytes of three canonical texts to `bytes` and says where in `entry`; false
    // (and `bytes` as it was) when one is not canonical.
    static bool append_texts(QByteArray &bytes, const std::array<QAnyStringView, 3> &texts,
        const std::array<bool, 3> &null, Entry &entry);

    // Drops a file the block was set aside in.
    void close_file();
    // Writes what waits in memory to the end of the file; on failure it stays, and so does
    // everything handed over after it.
    void flush();
    // The reader's texts are written out once this many bytes wait.
    static constexpr qsizetype kStreamedBytes = 1 << 20;
    // Where the entry's bytes are in memory (the block, or the window once it is set aside);
    // nullptr when they are only in the file.
    [[nodiscard]] const char *resident(const Entry &entry, const Window &window) const;
    // Sets the item's three texts from the entry's bytes, and its manifest tag when kept apart:
    // `tag` when given, else the one in memory.
    void put_back(vault::VaultSyncItem &item, const char *bytes, const Entry &entry,
        const std::uint8_t *tag = nullptr) const;
    // `size` bytes of the file from `offset` on; false when they cannot all be read.
    [[nodiscard]] bool read_file(char *into, qsizetype size, qsizetype offset) const;
    // `loaded`, when given, is the whole block read back from the file.
    [[nodiscard]] bool restore_from(vault::VaultSyncItem &item, const QByteArray *loaded) const;

    // The bytes from offset `file_size_` on; those before it are in the file.
    QByteArray block_;
    std::vector<Entry> entries_;
    // The file holding the block's first `file_size_` bytes, else -1.
    int file_ = -1;
    qsizetype file_size_ = 0;
    // The reader's texts go to the file as they come (`write_as_read`), into `directory_`.
    bool streaming_ = false;
    QString directory_;
    // Set aside: the reader's `take` keeps nothing more.
    bool sealed_ = false;
    // The manifest tags kept apart, by slot, and the format the items share without theirs.
    std::vector<std::array<std::uint8_t, 32>> format_tags_;
    // Once set aside: how many tags lie in the file, from which offset on, by slot.
    std::size_t file_tag_count_ = 0;
    qsizetype file_tags_offset_ = 0;
    SharedValue<vault::VaultEncryptedFileFormat> format_without_tag_;
    // Bytes of the file read back for a run of items.
    Window window_;
    mutable std::atomic<std::size_t> widest_window_ = 0;
};

// Squeezes a hash unless it is already as small as a squeeze would make it (the smallest power
// of two that holds it, as the hash grows): rebuilding a large table hashes every key again.
template <typename Table>
void vault_sync_squeeze_table(Table &table)
{
    const std::size_t size = static_cast<std::size_t>(table.size());
    const std::size_t least = size <= 64 ? 64 : std::bit_ceil(size);
    if (static_cast<std::size_t>(table.capacity()) > least)
        table.squeeze();
}

// The upload source identities the scan took, by the file's place in `local_files`. A pass over
// a large folder holds one per file to its end, so they lie in one array in scan order, each as
// its numbers, with one copy of its device's text for all; one those numbers would not give
// back exactly is kept whole. A file's place is its key: the array keeps no path, and a lookup
// by path goes through the pass's index of scanned entries (`VaultSyncPass::scan_source_identity`).
// An unnamed, owner-only file in a folder of the agent's, for a table a pass sets aside while a
// stage that reads none of it runs; it goes, whatever ends the agent, with its last holder.
class VaultSyncAsideFile
{
public:
    // Nothing where no such file can be made there.
    [[nodiscard]] static std::shared_ptr<const VaultSyncAsideFile> open(const QString &folder);
    // The descriptor of such a file, for a holder that keeps its own; -1 where none can be made.
    [[nodiscard]] static int open_descriptor(const QString &folder);
    // Reads all `size` bytes at `offset`, again after an interrupted or short read; false at
    // the file's end or when it cannot be read.
    [[nodiscard]] static bool read_descriptor(int file, void *into, qsizetype size, qsizetype offset);
    ~VaultSyncAsideFile();
    VaultSyncAsideFile(const VaultSyncAsideFile &) = delete;
    VaultSyncAsideFile &operator=(const VaultSyncAsideFile &) = delete;
    [[nodiscard]] bool write(const void *bytes, qsizetype size, qsizetype offset) const;
    [[nodiscard]] bool read(void *into, qsizetype size, qsizetype offset) const;

private:
    explicit VaultSyncAsideFile(int file) : file_(file) {}
    int file_ = -1;
};

class VaultSyncScanSourceIdentities
{
public:
    // The identity of the file at `position`; one put there before is replaced.
    void insert(qsizetype position, const DesktopUploadSourceIdentity &identity);
    // The same as inserting `desktop_upload_source_identity_of_status(status)`, without making
    // the identity's texts.
    void insert_status(qsizetype position, const struct stat &status);
    // The identity as it was inserted; nothing for a place without one.
    [[nodiscard]] std::optional<DesktopUploadSourceIdentity> at(qsizetype position) const;
    [[nodiscard]] bool contains(qsizetype position) const;
    // How many files have one.
    [[nodiscard]] qsizetype size() const { return count_; }
    void reserve(qsizetype size);
    // Gives back the room the array grew beyond its places, where that is worth it.
    void squeeze();
    // Moves the numbers to an unnamed file in `folder` while a stage that reads none of them
    // runs (the planner, when a pass holds the most), and reads them back in; meanwhile the
    // identities read as none. False, all still in memory, where no such file can be written;
    // false from `bring_back`, holding none, where it cannot be read.
    bool set_aside(const QString &folder);
    [[nodiscard]] bool bring_back();
    [[nodiscard]] bool aside() const { return aside_ != nullptr; }

private:
    // A place with no identity, and one whose identity is kept whole in `whole_`.
    static constexpr quint32 kNoDevice = 0xffffffffu;
    static constexpr quint32 kWhole = 0xfffffffeu;
    struct Numbers
    {
        VaultSyncIdentityNumbers identity;
        // Its place in `devices_`, or one of the two marks above.
        quint32 device = kNoDevice;
    };
    // Every scanned file keeps one until the pass ends.
    static_assert(sizeof(void *) != 8 || sizeof(Numbers) <= 40);
    // `numbers` at `position`, the array grown to it with empty places where needed, the count
    // and the whole identities kept in step; a whole identity is the caller's to add.
    void put(qsizetype position, const Numbers &numbers);

    std::vector<Numbers> numbers_;
    QList<QString> devices_;
    QHash<qsizetype, DesktopUploadSourceIdentity> whole_;
    qsizetype count_ = 0;
    // The device of the status inserted last and its place in `devices_`, when there was one.
    std::optional<std::pair<dev_t, quint32>> last_status_device_;
    // While set aside: the numbers, `aside_count_` of them, and `numbers_` is empty.
    std::shared_ptr<const VaultSyncAsideFile> aside_;
    std::size_t aside_count_ = 0;
};

// The root's tracked rows read on a helper thread while the pass's thread reads the snapshot,
// which needs nothing of them. The pass's store goes to the helper and comes back: one thread
// uses it at a time, and nothing else uses it until it is back. The rows stand in for the
// pass's own read only when they are what that read would give: read without an error, and
// nothing committed to the database from the helper's first look to the moment of that read.
class VaultSyncLocalScanAhead;

class VaultSyncTrackedRowsAhead
{
public:
    VaultSyncTrackedRowsAhead() = default;
    VaultSyncTrackedRowsAhead(const VaultSyncTrackedRowsAhead &) = delete;
    VaultSyncTrackedRowsAhead &operator=(const VaultSyncTrackedRowsAhead &) = delete;
    // Waits for the helper; a store it still holds goes to whichever thread ends the store.
    ~VaultSyncTrackedRowsAhead();

    // Lends the open store, on its owning thread, to a helper that reads the root's rows; false
    // (the store still the calling thread's) when it cannot be lent.
    // `scan`, when given, is offered the rows (or nothing) as soon as they are read.
    bool start(SqliteDesktopStateStore &store, const QString &sync_root_id,
        VaultSyncLocalScanAhead *scan = nullptr);
    // Waits for the helper, leaving the store where it is.
    void wait();
    // Waits for the helper and takes the store back onto the calling thread. The rows, with
    // the time their read took, when they are what a read now would give; otherwise nothing
    // (the caller reads them itself). Nothing as well when no read was started or taken before.
    [[nodiscard]] std::optional<VaultSyncTrackedTable> take(
        SqliteDesktopStateStore &store, std::int64_t *elapsed_ms);

    // Runs on the helper once the rows are read, while it still holds the store; for tests.
    std::function<void()> after_read;

private:
    SqliteDesktopStateStore *store_ = nullptr;
    std::thread helper_;
    VaultSyncTrackedTable rows_;
    std::optional<std::int64_t> marker_;
    std::int64_t elapsed_ms_ = 0;
    bool read_ = false;
};

// The vault tree's nodes by their items' object ids, as places in the tree's table rather than
// a copy of each id and path: built once the tree is complete, for that table as it then is.
// Paths named by hand (`insert`) stand beside it and win over it.
class VaultSyncNodesByObjectId
{
public:
    void build(const RemoteNodeTable &nodes);
    void insert(const QString &object_id, const QString &path) { named_.insert(object_id, path); }
    // The node of the table it was built for (else `nodes`) whose item has the id; nullptr
    // when none has.
    [[nodiscard]] const RemoteNode *find(const RemoteNodeTable &nodes, const QString &object_id) const;
    [[nodiscard]] bool contains(const QString &object_id) const;
    // Distinct ids it answers for.
    [[nodiscard]] qsizetype size() const { return built_count_ + named_.size(); }
    [[nodiscard]] bool isEmpty() const { return size() == 0; }

private:
    const RemoteNodeTable *nodes_ = nullptr;
    NodePositionIndex positions_;
    qsizetype built_count_ = 0;
    QHash<QString, QString> named_;
};

struct VaultSyncPass;

// How a local scan ended, for its phase to turn into the pass's exit.
struct VaultSyncLocalScanEnd
{
    enum class Kind { Done, Cancelled, Paused };
    Kind kind = Kind::Done;
    // The pause's reason.
    QString message;
};

// The local scan run on a helper thread ahead of its turn: beside the snapshot, with the rows
// read beside it, or beside the remote tree with the rows the pass took. The scan reads the
// root's path, its path policy and those rows, which nothing changes until the scan's turn,
// and fills the pass's local tables, which nothing reads before then. What it reports and how
// it ends are held back for its phase to take up in its turn, so the pass reports, pauses and
// ends as if the scan had run then; an earlier phase's exit stops it.
class VaultSyncLocalScanAhead
{
public:
    VaultSyncLocalScanAhead() = default;
    VaultSyncLocalScanAhead(const VaultSyncLocalScanAhead &) = delete;
    VaultSyncLocalScanAhead &operator=(const VaultSyncLocalScanAhead &) = delete;
    ~VaultSyncLocalScanAhead() { stop(); }

    // Starts the scan with the pass's tracked rows; false when no thread could be started (the
    // scan then runs in its turn) or a scan was started and not stopped since.
    bool start(VaultSyncPass &pass);
    // Starts a scan beside the rows read with the snapshot (`offer_rows`): it walks at once and
    // takes the rows up when they come, each entry as if looked at with them; without rows it
    // ends as cancelled and lets go of what it found.
    bool start_awaiting_rows(VaultSyncPass &pass);
    // On the rows' reader: the rows it read, or nothing when it read none. Taken at any time,
    // also before the scan starts.
    void offer_rows(const VaultSyncTrackedTable *rows);
    // A scan was started and not yet taken up.
    [[nodiscard]] bool started() const { return state_ == State::Running; }
    // A scan under way with these very rows (the same list, not an equal one), once whatever
    // offers rows has ended.
    [[nodiscard]] bool scans_rows(const VaultSyncTrackedTable &rows) const;
    // Waits for the scan: how it ended, and what it reported in order, each detail once with
    // its last figures. `waited_ms` is how long the call waited.
    [[nodiscard]] VaultSyncLocalScanEnd take(
        std::vector<VaultSyncProgressUpdate> *held, std::int64_t *waited_ms);
    // Ends the scan at its next check and waits for it; what it found is not taken up, and
    // another scan may be started.
    void stop();

    // ---- on the scan's thread ----
    [[nodiscard]] const std::atomic_bool *stop_flag() const { return &stop_; }
    // The rows, once `rows_offered` said they are there.
    [[nodiscard]] const VaultSyncTrackedTable &rows() const { return rows_; }
    // Whether the offered rows were read, once offered; nothing while none were (`wait` waits
    // for them, and a stop reads as none).
    [[nodiscard]] std::optional<bool> rows_offered(bool wait) const;
    void hold(VaultSyncProgressUpdate update);

    // Runs on the scan's thread once the scan has ended; for tests.
    std::function<void()> after_scan;
    // Runs on the scan's thread while no rows were offered: before each folder it lists
    // (false), and once its walk has ended, before it waits for them (true); for tests.
    std::function<void(bool walked)> without_rows;

private:
    enum class State { Idle, Running, Taken };
    bool run(VaultSyncPass &pass, bool await_rows);

    std::thread helper_;
    State state_ = State::Idle;
    std::atomic_bool stop_ { false };
    // The rows the scan reads; offered ones arrive under the lock.
    mutable std::mutex rows_mutex_;
    mutable std::condition_variable rows_offered_;
    bool rows_in_ = false;
    bool rows_read_ = false;
    VaultSyncTrackedTable rows_;
    // Written by the helper, read once it has been joined.
    std::vector<VaultSyncProgressUpdate> held_;
    VaultSyncLocalScanEnd end_;
};

// Once the tracked rows are taken: the scan needs them and nothing of the tree. Where no scan
// runs with the very rows the pass took (they were read again, or none was started), one that
// began beside the snapshot with other rows goes with what it found, and the scan runs beside
// the tree.
void vault_sync_scan_with_taken_rows(VaultSyncPass &pass);
// Stops the scan run ahead, if any, and lets go of what it found and of the rows it read.
void vault_sync_drop_local_scan(VaultSyncPass &pass);
// Lets go of what a scan found, on any thread; the scan itself calls it when it ends with nothing.
void vault_sync_clear_local_scan(VaultSyncPass &pass);

// What the apply loop's stages share for one pass; the final save reads it. Paths are
// normalized relative paths, object ids trimmed.
struct VaultSyncApplyState
{
    // Written in one transaction by the final save.
    VaultSyncPendingSaves pending_tracking_saves;
    // Local folders whose creation failed in this pass: nothing is saved or downloaded below.
    QSet<QString> failed_local_dirs;
    // Folders whose deletion is recorded (a deleted row) but whose tree is not gone yet.
    QSet<QString> pending_folder_deletions;
    // Object id of such a folder to its path.
    QHash<QString, QString> pending_folder_deletion_paths;
    // Counts each retained folder deletion once in `tombstones_retained`.
    QSet<QString> retained_folder_deletions;
    // The loop ends after the current action and the final save runs.
    bool stop_after_action = false;
    // The plan's follow-up request, raised by stages that want a fresh plan.
    bool replan_needed = false;
    std::int32_t deletions = 0;
    std::int32_t skipped = 0;
    QElapsedTimer apply_timer;
};

// What a tracking rewrite after a relocation gives: the rows at their new paths and the old
// paths to remove.
struct VaultSyncRelocatedTracking
{
    std::vector<DesktopVaultSyncItem> relocated_rows;
    QStringList removed_paths;
};

// One pass: the context, the working result and root, the control operations, and the tables
// each phase leaves to the later ones.
struct VaultSyncPass
{
    VaultSyncPass(const VaultSyncWorkerContext &context, const VaultSyncProgressCallback &progress);
    // The helpers end first: the rows' reader, which offers its rows to the scan, then the scan.
    ~VaultSyncPass();
    VaultSyncPass(const VaultSyncPass &) = delete;
    VaultSyncPass &operator=(const VaultSyncPass &) = delete;

    const VaultSyncWorkerContext &context;
    const VaultSyncProgressCallback &progress;
    VaultSyncWorkerResult result;
    DesktopVaultSyncRoot root;
    LocalPathPolicy policy;
    QElapsedTimer pass_timer;
    std::unique_ptr<SqliteDesktopStateStore> store;
    std::unique_ptr<vault::VaultClient> client;
    std::optional<VaultSyncProgressUpdate> last_progress;
    // Set by the content hashing while any hash waits for transfer memory.
    std::atomic_bool waiting_for_memory{false};
    // Kept apart from the result until the pass completes.
    QStringList watch_directories;
    // Asked of the root's volume at the pass's first download, then known for the pass.
    std::optional<VaultSyncExclusiveRenameSupport> exclusive_rename;

    // ---- control operations ----
    // `also_stop`, when given, ends the wait as a cancel does: a helper's own stop.
    [[nodiscard]] bool cancel_requested(const std::atomic_bool *also_stop = nullptr) const;
    // The wait gate: false means cancelled.
    [[nodiscard]] bool wait_until_allowed(const std::atomic_bool *also_stop = nullptr) const;
    [[nodiscard]] VaultSyncWorkerResult cancelled_result();
    [[nodiscard]] VaultSyncWorkerResult failed_result(const QString &message);
    // Pauses the working root and the result, then fails.
    [[nodiscard]] VaultSyncWorkerResult paused_failure(const QString &message);
    void record_vault_failure(const vault::VaultResultHeader &failure,
        bool authorization_generation_failure);
    void report_progress(const QString &phase, const QString &detail, std::int64_t completed,
        std::int64_t total, bool indeterminate);
    void publish_progress();
    void log_phase(const QString &phase, std::int64_t elapsed_ms, const QString &detail) const;
    // A condition of this root and workspace.
    [[nodiscard]] DesktopVaultSyncCondition condition(const QString &severity,
        const QString &category, const QString &reason, const QString &relative_path = {},
        const QString &local_relative_path = {}, const QString &local_path = {},
        const QString &display_name = {}, const QString &message = {},
        const QString &object_fingerprint = {}) const;

    // ---- vault calls: the context's override when set, else the pass's own client ----
    [[nodiscard]] vault::VaultSyncSnapshotResult sync_snapshot(const QString &scope_object_id);
    [[nodiscard]] vault::VaultMutationResult create_folder(
        const vault::VaultCreateFolderRequest &request);
    [[nodiscard]] vault::VaultMutationResult rename_object(
        const vault::VaultRenameObjectRequest &request);
    [[nodiscard]] vault::VaultMutationResult move_object(const vault::VaultMoveObjectRequest &request);
    [[nodiscard]] vault::VaultMutationResult delete_object(
        const vault::VaultDeleteObjectRequest &request);
    [[nodiscard]] vault::VaultMutationResult restore_object(
        const vault::VaultRestoreObjectRequest &request);
    [[nodiscard]] vault::VaultMutationResult noted_mutation(vault::VaultMutationResult mutation);

    // The remote tree's node of the object id; nullptr when the tree holds none.
    [[nodiscard]] const RemoteNode *remote_node_by_object_id(const QString &object_id) const;

    // ---- remote snapshot and tracked state ----
    // Its items' envelope texts go to `envelope_texts` as the reply is read (a snapshot from
    // elsewhere's once the remote tree has opened them), and its items move to `remote_tree_items`
    // as the tree is built, where the later phases read them.
    vault::VaultSyncSnapshotResult snapshot;
    // No two of its items (nor the root) share an object id, as checked with the snapshot.
    bool snapshot_ids_distinct = false;
    VaultSyncEnvelopeTexts envelope_texts;
    // The planner's input shares these rows rather than holding a copy of each.
    VaultSyncTrackedTable tracked_items;
    // Started by the frame beside the snapshot; the tracked-state phase takes it up.
    VaultSyncTrackedRowsAhead tracked_rows_ahead;

    // ---- remote tree ----
    // The snapshot's items once the tree is built from them; the nodes share them.
    std::shared_ptr<std::vector<vault::VaultSyncItem>> remote_tree_items;
    QString remote_root_object_id;
    RemoteNodeTable remote_nodes;
    // The nodes of `remote_nodes` by object id, as their places in it. Read up to content
    // comparison, which empties it.
    VaultSyncNodesByObjectId remote_paths_by_object_id;
    QHash<QString, QString> remote_folder_ids;
    QList<PendingDeleteRoot> pending_delete_roots;
    QSet<QString> pending_delete_root_ids;
    QList<RemoteTombstone> remote_tombstones;

    // ---- local scan ----
    QString root_absolute_path;
    std::optional<VaultSyncNativePathIdentity> root_native_identity;
    QList<LocalNode> local_dirs;
    QList<LocalNode> local_files;
    // By place in `local_files`: the scan only appends to it, and nothing after the scan
    // reorders or removes its entries until the pass ends (dropping the scan clears both).
    VaultSyncScanSourceIdentities scan_source_identities;

    // ---- mutation-intent recovery ----
    // Every scanned file and folder by normalized relative path, as its place in `local_dirs` or
    // `local_files`; the apply phase and the save of held uploads read it too, through
    // `local_node_at` and `scan_source_identity`. Let go while the planner runs, and made again
    // from the same lists for a plan with actions or uploads held for later batches.
    QHash<QString, VaultSyncLocalNodeIndex> local_nodes_by_path;
    [[nodiscard]] const LocalNode *local_node_at(const QString &normalized_path) const
    {
        return vault_sync_local_node_at(local_dirs, local_files, local_nodes_by_path, normalized_path);
    }
    // The identity the scan took of the file or folder at the normalized path, as the entry's
    // text names it (the scan made that text from it); nothing for a path the scan did not
    // list. Read through `local_node_at`, so once recovery has indexed the entries.
    [[nodiscard]] std::optional<VaultSyncNativePathIdentity> scanned_identity(
        const QString &normalized_path) const;
    // The upload source identity the scan proved of the file at the normalized path; nothing for
    // a path the scan listed as a folder, did not list, or could not prove. Read through the
    // same index; without it each call looks through `local_files`, which only a stage run on
    // its own may do.
    [[nodiscard]] std::optional<DesktopUploadSourceIdentity> scan_source_identity(
        const QString &normalized_path) const;
    // Trimmed object ids of download replacements still outstanding after recovery.
    QSet<QString> download_replacement_object_ids;
    // Trimmed object ids of every intent of the root still stored after recovery.
    QSet<QString> pending_intent_object_ids;
    bool recovery_settled_any = false;

    // ---- content comparison ----
    // The context's upload receipts, which the comparison reads and lets go of as it ends.
    std::shared_ptr<const VaultSyncUploadReceipts> upload_receipts;
    // The scanned names the vault holds at their paths share the vault's copies (see
    // `vault_sync_share_local_names`).
    bool local_names_shared = false;
    QSet<QString> content_matches;
    QSet<QString> content_differs;
    QSet<QString> content_failures;

    // ---- plan ----
    PlanInput plan_input;
    // What the apply phase walks: after a "revert" decision, the second plan.
    Plan plan;
    // The review fingerprint whose stored "apply" let this plan through; empty otherwise.
    QString applied_safety_fingerprint;

    // Last, so that it ends first: the scan it may run writes the local tables above.
    VaultSyncLocalScanAhead local_scan_ahead;
};

// ---- phases, in the order a pass runs them ----

// vault_sync_remote_snapshot.cpp: set-up's request, the checks, the tracked rows.
[[nodiscard]] VaultSyncPhaseExit vault_sync_load_remote_snapshot(VaultSyncPass &pass);
[[nodiscard]] VaultSyncPhaseExit vault_sync_load_tracked_state(VaultSyncPass &pass);
// vault_sync_remote_tree.cpp
[[nodiscard]] VaultSyncPhaseExit vault_sync_build_remote_tree(VaultSyncPass &pass);
// vault_sync_local_scan.cpp: the scan in its turn, or the one run ahead taken up.
[[nodiscard]] VaultSyncPhaseExit vault_sync_scan_local_folder(VaultSyncPass &pass);
// The scan itself; with `ahead`, on its helper thread.
[[nodiscard]] VaultSyncLocalScanEnd vault_sync_run_local_scan(
    VaultSyncPass &pass, VaultSyncLocalScanAhead *ahead);
// vault_sync_intent_recovery.cpp (settles what an earlier pass left unfinished)
[[nodiscard]] VaultSyncPhaseExit vault_sync_recover_mutation_intents(VaultSyncPass &pass);
// vault_sync_content_compare.cpp
[[nodiscard]] VaultSyncPhaseExit vault_sync_compare_content(VaultSyncPass &pass);
// vault_sync_plan.cpp: a scanned entry that keeps its name as a text of its own, and that the vault
// holds at its path under the same name, takes the vault node's copy of that name, once both trees
// are in; the comparison's tables and then the plan's are built on top of both, so neither keeps a
// name twice.
void vault_sync_share_local_names(VaultSyncPass &pass);
// vault_sync_plan.cpp: the plan input, the plan and its counts, then the safety gate
// (vault_sync_safety_gate.cpp); nothing means the plan goes to the apply phase.
[[nodiscard]] VaultSyncPhaseExit vault_sync_plan_changes(VaultSyncPass &pass);
[[nodiscard]] VaultSyncPhaseExit vault_sync_check_safety(VaultSyncPass &pass);
// vault_sync_waiting_entries.cpp: the local entries neither in step nor in the plan's hands,
// and the local deletions still waiting, into the result's counts.
void vault_sync_count_waiting_entries(VaultSyncPass &pass);
// Puts the envelope texts back into the items of `pass.plan`; the pass fails when they cannot
// be read back.
[[nodiscard]] VaultSyncPhaseExit vault_sync_restore_plan_envelopes(VaultSyncPass &pass);
// After the save of a pass the gate let through on "apply": the answer also covers the tracked
// state this pass left (vault_sync_safety_gate.cpp).
void vault_sync_carry_safety_decision(VaultSyncPass &pass);
// vault_sync_save.cpp: the batch of tracking rows the apply phase left, then the result of a
// completed pass. `apply_elapsed_ms` is the apply phase's time.
[[nodiscard]] VaultSyncWorkerResult vault_sync_save_pass(VaultSyncPass &pass,
    const VaultSyncPendingSaves &pending_tracking_saves, std::int32_t deletions,
    std::int32_t skipped, bool replan_needed, bool stop_after_action,
    std::int64_t apply_elapsed_ms);

// vault_sync_apply.cpp: sets `apply` up afresh, then walks the plan once in order and
// dispatches each action on its kind. Nothing when the loop ended normally (the final save
// comes next, also for an empty plan); the exit when a stage ended the pass or it was cancelled.
// The plan's refreshed rows move into `apply` as their turns come.
[[nodiscard]] VaultSyncPhaseExit vault_sync_apply_plan(
    VaultSyncPass &pass, Plan &plan, VaultSyncApplyState &apply);

// ---- apply stages: each goes on (nothing), ends the pass (the exit), or sets
// `apply.stop_after_action` and goes on ----

// vault_sync_apply_local.cpp
[[nodiscard]] VaultSyncPhaseExit vault_sync_apply_create_local_dir(
    VaultSyncPass &pass, VaultSyncApplyState &apply, const Action &action);
[[nodiscard]] VaultSyncPhaseExit vault_sync_apply_tracking_save(
    VaultSyncPass &pass, VaultSyncApplyState &apply, DesktopVaultSyncItem row);
// The same for the plan's refreshed row at `index` of the batch's held rows: it joins the batch
// where it stands.
[[nodiscard]] VaultSyncPhaseExit vault_sync_apply_refreshed_save(
    VaultSyncPass &pass, VaultSyncApplyState &apply, std::size_t index);
[[nodiscard]] VaultSyncPhaseExit vault_sync_apply_upload(
    VaultSyncPass &pass, VaultSyncApplyState &apply, const Action &action);
[[nodiscard]] VaultSyncPhaseExit vault_sync_apply_download(
    VaultSyncPass &pass, VaultSyncApplyState &apply, const Action &action);
[[nodiscard]] VaultSyncPhaseExit vault_sync_apply_skip(
    VaultSyncPass &pass, VaultSyncApplyState &apply, const Action &action);
// vault_sync_apply_local_trash.cpp
[[nodiscard]] VaultSyncPhaseExit vault_sync_apply_local_trash(
    VaultSyncPass &pass, VaultSyncApplyState &apply, const Action &action);
[[nodiscard]] VaultSyncPhaseExit vault_sync_apply_local_tree_trash(
    VaultSyncPass &pass, VaultSyncApplyState &apply, const Action &action);
// vault_sync_apply_remote_relocation.cpp
[[nodiscard]] VaultSyncPhaseExit vault_sync_apply_remote_local_relocation(
    VaultSyncPass &pass, VaultSyncApplyState &apply, const Action &action);
// Whether a vault relocation may still be followed locally: the endpoints, the root, active
// transfers, the source's identity and every file's digest, and for a folder its whole content.
// On false `error` holds a user-safe sentence.
[[nodiscard]] bool verify_remote_relocation_endpoints(
    VaultSyncPass &pass, const Action &action, QString *error);
// The vault-side stages (folders, Vault Trash, renames, moves).
[[nodiscard]] VaultSyncPhaseExit vault_sync_apply_create_remote_dir(
    VaultSyncPass &pass, VaultSyncApplyState &apply, const Action &action);
[[nodiscard]] VaultSyncPhaseExit vault_sync_apply_remote_delete(
    VaultSyncPass &pass, VaultSyncApplyState &apply, const Action &action);
[[nodiscard]] VaultSyncPhaseExit vault_sync_apply_remote_rename(
    VaultSyncPass &pass, VaultSyncApplyState &apply, const Action &action);
[[nodiscard]] VaultSyncPhaseExit vault_sync_apply_remote_move(
    VaultSyncPass &pass, VaultSyncApplyState &apply, const Action &action);

// ---- routines the apply stages share (vault_sync_apply.cpp) ----

// The path moved from one prefix to another: equal to the old prefix gives the new one, below
// it ("old/...") keeps its rest, anything else stays as it is; all normalized.
[[nodiscard]] QString vault_sync_rebase_path(
    const QString &path, const QString &old_prefix, const QString &new_prefix);
// The relocated object's id: the action's, else its remote item's, else its tracked row's.
[[nodiscard]] QString vault_sync_action_object_id(const Action &action);
// The tracked rows of a relocated item (a folder: its whole subtree) at their new paths.
[[nodiscard]] VaultSyncRelocatedTracking vault_sync_rewrite_relocated_tracking(
    const VaultSyncTrackedTable &tracked_items, const Action &action,
    const QString &new_parent_object_id, std::int32_t metadata_generation,
    std::int64_t now_seconds);
// After a committed relocation, so the final save does not write the old rows back.
void vault_sync_filter_pending_saves_after_relocation(
    VaultSyncApplyState &apply, const QStringList &removed_paths, const QString &object_id);
// Keeps a folder deletion for a later pass, counted once in `tombstones_retained`.
void vault_sync_retain_folder_deletion(
    VaultSyncPass &pass, VaultSyncApplyState &apply, const QString &path);
// A stage's condition joins the result and counts one skipped action.
void vault_sync_apply_skip_with(
    VaultSyncPass &pass, VaultSyncApplyState &apply, DesktopVaultSyncCondition condition);
// The change fingerprint of the regular file at the path itself (a link is not followed), as
// the scan computes it; empty for anything else or when it cannot be looked at.
[[nodiscard]] QString vault_sync_regular_file_fingerprint(const QString &path);
// The regular file at the path is still the one the row agreed on: the same fingerprint and,
// where the row keeps one, the same change time (a file written over in place keeps the rest).
[[nodiscard]] bool vault_sync_regular_file_agrees(const QString &path, const DesktopVaultSyncItem &row);
// The status-change time of the regular file at the path itself, as the scan reads it; 0 for
// anything else or when it cannot be looked at.
[[nodiscard]] std::int64_t vault_sync_regular_file_change_stamp(const QString &path);
// What stands at the path (a link is not followed) is of the other kind than a deleted item: a
// folder where a file was, a regular file where a folder was. The deleted item has not come
// back; a new one took its name. False when nothing is there or it cannot be looked at.
[[nodiscard]] bool vault_sync_path_holds_other_kind(const QString &path, bool deleted_is_folder);

// ---- helpers of the phases, for their tests ----

// The text in memory of the calling thread's own heap: what a helper thread of the pass made is
// freed with its batch, so the helper's heap keeps nothing for the rest of the pass.
[[nodiscard]] QString vault_sync_own_copy(const QString &text);

// How many content hashes may run at once: one unless at least two candidates reach the
// context's byte threshold, then bounded by its concurrency and its memory budget.
[[nodiscard]] long long vault_sync_content_hash_parallelism(
    std::size_t candidates, std::int64_t candidate_bytes, const VaultSyncWorkerContext &context);
// The SHA-256 (lower-case hex) of one file read under its read lock and the transfer
// governor, on the calling thread; empty with `error` set when the file is not the expected
// one, changed while read, or the hash was cancelled. `hashed_identity` gets what was read.
[[nodiscard]] QString vault_sync_file_sha256_hex(const QString &path,
    const std::shared_ptr<native::TransferResources> &resources, QString *error,
    const std::function<bool()> &background_work_allowed,
    const std::function<bool()> &cancel_requested,
    const std::optional<DesktopUploadSourceIdentity> &expected_identity,
    DesktopUploadSourceIdentity *hashed_identity, const std::function<void(bool)> &memory_wait);
// The same, bound to the identity the scan recorded: without one the file counts as changed.
[[nodiscard]] QString vault_sync_scanned_file_sha256_hex(const QString &path,
    const std::shared_ptr<native::TransferResources> &resources, QString *error,
    const std::optional<DesktopUploadSourceIdentity> &scanned_identity,
    const std::function<bool()> &background_work_allowed,
    const std::function<bool()> &cancel_requested, const std::function<void(bool)> &memory_wait);

// A decimal positive integer without sign, blank or leading zero that fits in int64.
[[nodiscard]] bool valid_vault_sync_authorization_generation(const QString &text);
// Every check of a snapshot that names this root, its scope and the protocols the pass speaks.
[[nodiscard]] bool vault_sync_snapshot_matches(const vault::VaultSyncSnapshotResult &snapshot,
    const vault::VaultWorkspace &workspace, const QString &expected_scope);
// `opening_key`, when given, is derive_vault_metadata_key(metadata_key), derived once for many
// items; the outcome is the same.
[[nodiscard]] VaultSyncItemMetadata vault_sync_item_metadata(const vault::VaultSyncItem &item,
    const vault::Key32 &metadata_key, const vault::VaultWorkspace &workspace,
    const vault::VaultIntakeKeyContext &intake_key_context,
    const vault::Key32 *opening_key = nullptr);
[[nodiscard]] VaultSyncItemMetadata vault_sync_tombstone_metadata(
    const vault::VaultSyncTombstone &tombstone, const vault::Key32 &metadata_key,
    const vault::VaultWorkspace &workspace, const vault::VaultIntakeKeyContext &intake_key_context);
// The path with " (xxxxxxxx)" before its extension, the first digits of the object id's
// fingerprint: what an item gets whose path another item already has.
[[nodiscard]] QString vault_sync_renamed_path(const QString &path, const QString &object_id);
// Whether an empty folder's tracked file row is missing only because a download replacement of
// it is still outstanding.
[[nodiscard]] bool vault_sync_excused_by_download_replacement(const VaultSyncTrackedRow &row,
    const RemoteNodeTable &remote_nodes, const QSet<QString> &download_replacement_object_ids);
// The text the empty-scan review's fingerprint hashes.
[[nodiscard]] QString vault_sync_safety_fingerprint_text(const QString &reason,
    const DesktopVaultSyncRoot &root, const std::vector<DesktopVaultSyncItem> &tracked_items,
    int tracked_file_items);

} // namespace vorlen::desktop::vault_sync
