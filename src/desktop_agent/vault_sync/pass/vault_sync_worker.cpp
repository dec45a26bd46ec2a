/*
 * Carries a pass's shared machinery: two helper threads that work ahead of it, identities stored
 * as numbers by file position, unnamed files for tables out of use, and the wrappers through which
 * the pass reports and calls the vault. The rows' reader borrows the state store's connection,
 * reads the tracked rows and offers them to the folder scan, which may already be walking. The
 * pass then takes the rows back and keeps that scan if it used the same list, or starts another.
 * Helper results are read after a join, while the offered rows and the stop signal are exchanged
 * under a mutex.
 */
#include "desktop_agent/vault_sync/pass/vault_sync_worker_p.h"

#include "core/descriptor_io.h"
#include "core/desktop_diagnostics.h"
#include "core/fmt_qt.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <system_error>
#include <thread>
#include <type_traits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlen::desktop::vault_sync {

namespace {

// Looks the text up in the "QObject" translation context, so a translation filed under another
// context is not found and the text comes back as written.
QString worker_text(const char *text)
{
    return QCoreApplication::translate("QObject", text);
}

} // namespace

// Building from the characters and their count allocates a buffer of the text's own, where a plain
// QString copy would share the source's and keep it alive. An empty text comes back null.
QString vault_sync_own_copy(const QString &text)
{
    return text.isEmpty() ? QString() : QString(text.constData(), text.size());
}

// Files set aside go beside the state database. Without a database path the folder is empty, which
// open_descriptor answers with -1, so tables stay in memory.
QString VaultSyncWorkerContext::aside_folder() const
{
    return state_database_path.isEmpty() ? QString() : QFileInfo(state_database_path).absolutePath();
}

// Gives a descriptor the caller must close, or -1. The bytes live as long as the descriptor does,
// since no name leads to them.
int VaultSyncAsideFile::open_descriptor(const QString &folder)
{
    if (folder.isEmpty())
        return -1;
    const QByteArray path = QFile::encodeName(folder);
    // Unnamed, so nothing is left behind whatever ends the agent.
    int file = -1;
#if defined(O_TMPFILE)
    // Not every file system supports O_TMPFILE; where it fails or is not defined, file stays
    // negative and the named fallback below runs.
    file = ::open(path.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
#endif
    if (file < 0) {
        // mkostemp replaces the six X characters in place, so the name must be a buffer of its own
        // that can be written to, and it holds the real name for the unlink.
        QByteArray name = path + "/.vault-sync-aside-XXXXXX";
        file = ::mkostemp(name.data(), O_CLOEXEC);
        if (file < 0)
            return -1;
        // The name goes at once while the descriptor keeps the file. If fchmod fails the first
        // unlink has not run, so the failure branch unlinks again before closing; otherwise the
        // file would stay in the folder.
        if (::fchmod(file, S_IRUSR | S_IWUSR) != 0 || ::unlink(name.constData()) != 0) {
            (void)::unlink(name.constData());
            ::close(file);
            return -1;
        }
    }
    return file;
}

// Fills the whole buffer or reports false, in which case part of it may already be overwritten.
// pread takes its offset from the call and leaves the descriptor's position alone, so readers
// sharing one descriptor do not move each other.
bool VaultSyncAsideFile::read_descriptor(int file, void *into, qsizetype size, qsizetype offset)
{
    char *to = static_cast<char *>(into);
    // A read may return less than asked. With size 100 and offset 40, a first read of 60 bytes
    // leaves done at 60, and the next asks for 40 bytes at offset 100.
    for (qsizetype done = 0; done < size;) {
        const ssize_t got = ::pread(file, to + done, static_cast<std::size_t>(size - done),
            static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        // Zero is the end of the file before size bytes were read: a short file counts as a
        // failure, and the loop cannot spin on it.
        if (got <= 0)
            return false;
        done += got;
    }
    return true;
}

// The descriptor passes to the new object, whose destructor closes it, and with it frees the
// file's room, once the last shared holder lets go.
std::shared_ptr<const VaultSyncAsideFile> VaultSyncAsideFile::open(const QString &folder)
{
    const int file = open_descriptor(folder);
    if (file < 0)
        return nullptr;
    return std::shared_ptr<const VaultSyncAsideFile>(new VaultSyncAsideFile(file));
}

VaultSyncAsideFile::~VaultSyncAsideFile()
{
    if (file_ >= 0)
        ::close(file_);
}

// Const because it changes the file and not the object: holders have a pointer to const, and
// set_aside writes through one.
bool VaultSyncAsideFile::write(const void *bytes, qsizetype size, qsizetype offset) const
{
    return write_all_to_descriptor_at(file_, bytes, static_cast<std::size_t>(size), offset);
}

bool VaultSyncAsideFile::read(void *into, qsizetype size, qsizetype offset) const
{
    return read_descriptor(file_, into, size, offset);
}

// Moves the numbers alone; the device texts and the identities kept whole stay in memory. An empty
// table gives false and opens no file. The memory is let go after the write succeeds, so a failed
// write leaves the table as it was.
bool VaultSyncScanSourceIdentities::set_aside(const QString &folder)
{
    if (aside_)
        return true;
    if (numbers_.empty())
        return false;
    std::shared_ptr<const VaultSyncAsideFile> file = VaultSyncAsideFile::open(folder);
    // The entries are written and read back as raw bytes, which is valid only for a type without
    // pointers to own or constructors to run.
    static_assert(std::is_trivially_copyable_v<Numbers>);
    if (!file
        || !file->write(numbers_.data(), static_cast<qsizetype>(numbers_.size() * sizeof(Numbers)), 0))
        return false;
    aside_ = std::move(file);
    aside_count_ = numbers_.size();
    // Swapping with an empty vector releases the allocation; clear() would keep the capacity and
    // save nothing.
    std::vector<Numbers>().swap(numbers_);
    return true;
}

// True when the table is in memory afterwards, also when it was never set aside. The file is let
// go on either outcome.
bool VaultSyncScanSourceIdentities::bring_back()
{
    if (!aside_)
        return true;
    const std::shared_ptr<const VaultSyncAsideFile> file = std::move(aside_);
    aside_.reset();
    std::vector<Numbers> numbers(aside_count_);
    aside_count_ = 0;
    // On a failed read the whole table is reset, device texts and whole identities included, since
    // they mean nothing without the entries that refer to them.
    if (!file->read(numbers.data(), static_cast<qsizetype>(numbers.size() * sizeof(Numbers)), 0)) {
        *this = VaultSyncScanSourceIdentities();
        return false;
    }
    numbers_ = std::move(numbers);
    return true;
}

// Stores one entry and keeps count_ and whole_ in line with it. With two entries held, position 5
// grows the array to six and leaves 2 to 4 without an identity.
void VaultSyncScanSourceIdentities::put(qsizetype position, const Numbers &numbers)
{
    // Only a table in memory is added to.
    if (aside_ && !bring_back())
        return;
    const auto at = static_cast<std::size_t>(position);
    // Files proven in a later batch come before those proven since: the array grows to the
    // furthest place, and the others wait empty for theirs.
    if (at >= numbers_.size())
        numbers_.resize(at + 1);
    Numbers &entry = numbers_[at];
    // The count rises when an empty place is filled, not when an entry is replaced. An entry that
    // goes from whole to numbers drops its full copy, which would otherwise linger in whole_.
    if (entry.device == kNoDevice)
        ++count_;
    else if (entry.device == kWhole && numbers.device != kWhole)
        whole_.remove(position);
    entry = numbers;
}

void VaultSyncScanSourceIdentities::insert(
    qsizetype position, const DesktopUploadSourceIdentity &identity)
{
    if (position < 0)
        return;
    const std::optional<VaultSyncIdentityNumbers> numbers = VaultSyncIdentityNumbers::of(identity);
    // An identity that cannot be put into numbers is kept in full in whole_ under its position,
    // and its entry merely carries the kWhole mark that sends at() there.
    if (!numbers) {
        put(position, Numbers{VaultSyncIdentityNumbers{}, kWhole});
        whole_.insert(position, identity);
        return;
    }
    // The files of a folder lie on one device: the last one added is nearly always it.
    qsizetype device = devices_.size() - 1;
    while (device >= 0 && devices_.at(device) != identity.device_id)
        --device;
    if (device < 0) {
        // The list outlives the caller's identity, so it takes its own copy of the text and does
        // not hold on to a shared buffer.
        devices_.append(vault_sync_own_copy(identity.device_id));
        device = devices_.size() - 1;
    }
    put(position, Numbers{*numbers, static_cast<quint32>(device)});
}

// Fills the same table as insert, but skips making and parsing texts while the device stays the
// same.
void VaultSyncScanSourceIdentities::insert_status(qsizetype position, const struct stat &status)
{
    if (position < 0)
        return;
    // A status of the device before gives numbers only; any other goes the whole way once, and
    // its device's place is kept for the files after it.
    if (status.st_size < 0 || !last_status_device_ || last_status_device_->first != status.st_dev) {
        insert(position, desktop_upload_source_identity_of_status(status));
        if (const quint32 device = numbers_[static_cast<std::size_t>(position)].device;
            device != kWhole)
            last_status_device_ = std::pair<dev_t, quint32>(status.st_dev, device);
        return;
    }
    put(position, Numbers{VaultSyncIdentityNumbers{static_cast<quint64>(status.st_ino),
                              static_cast<std::int64_t>(status.st_size),
                              desktop_upload_source_stamp_of(status.st_mtim),
                              desktop_upload_source_stamp_of(status.st_ctim)},
                      last_status_device_->second});
}

// Rebuilds the full identity from the numbers and the device's text, or copies the one kept whole.
// Nothing for a position without an entry.
std::optional<DesktopUploadSourceIdentity> VaultSyncScanSourceIdentities::at(qsizetype position) const
{
    if (!contains(position))
        return std::nullopt;
    const Numbers &entry = numbers_[static_cast<std::size_t>(position)];
    if (entry.device == kWhole)
        return whole_.value(position);
    return entry.identity.identity(devices_.at(entry.device));
}

// Looks at the table in memory, which is empty while set aside: until bring_back, every position
// answers false here and at() gives nothing.
bool VaultSyncScanSourceIdentities::contains(qsizetype position) const
{
    return position >= 0 && static_cast<std::size_t>(position) < numbers_.size()
        && numbers_[static_cast<std::size_t>(position)].device != kNoDevice;
}

void VaultSyncScanSourceIdentities::reserve(qsizetype size)
{
    numbers_.reserve(static_cast<std::size_t>(std::max<qsizetype>(size, 0)));
}

void VaultSyncScanSourceIdentities::squeeze()
{
    // Shrinking allocates a new block and copies the entries while the old one is still held, so
    // it is done when the spare room justifies it.
    if (room_worth_giving_back(numbers_.capacity(), numbers_.size()))
        numbers_.shrink_to_fit();
    vault_sync_squeeze_table(whole_);
    devices_.squeeze();
}

// Identities are keyed by a file's place in local_files, so that list and scan_source_identities
// must keep the same order. A folder, or a path the scan did not list, has none.
std::optional<DesktopUploadSourceIdentity> VaultSyncPass::scan_source_identity(
    const QString &normalized_path) const
{
    if (local_nodes_by_path.isEmpty()) {
        // Lists not indexed (yet): the pass's phases read identities only while the index is
        // there, but a stage run on its own after the scan looks through the list instead, for
        // the entry the index would keep, the last of the path.
        for (qsizetype i = local_files.size(); i-- > 0;) {
            if (normalize_relative_path(local_files.at(i).relative_path()) == normalized_path)
                return scan_source_identities.at(i);
        }
        return std::nullopt;
    }
    const auto found = local_nodes_by_path.constFind(normalized_path);
    if (found == local_nodes_by_path.cend() || found->directory)
        return std::nullopt;
    return scan_source_identities.at(found->index);
}

// Destroying a std::thread that is still joinable ends the process, and the helper writes into
// this object's members, so it must finish first.
VaultSyncTrackedRowsAhead::~VaultSyncTrackedRowsAhead()
{
    if (helper_.joinable())
        helper_.join();
}

void VaultSyncTrackedRowsAhead::wait()
{
    if (helper_.joinable())
        helper_.join();
}

// Lends the store's connection to a helper thread: this thread releases it, the helper adopts it,
// and take() adopts it back. Until then the caller must not use the store. False when a read is
// already under way or the connection or a thread cannot be had.
bool VaultSyncTrackedRowsAhead::start(
    SqliteDesktopStateStore &store, const QString &sync_root_id, VaultSyncLocalScanAhead *scan)
{
    if (store_ || !store.release_thread())
        return false;
    store_ = &store;
    try {
        helper_ = std::thread([this, root = sync_root_id, scan] {
            if (!store_->adopt_thread()) {
                // A scan waiting for rows would wait on if the helper left silently; the null
                // offer tells it that none will come.
                if (scan)
                    scan->offer_rows(nullptr);
                return;
            }
            QElapsedTimer timer;
            timer.start();
            // Read before the rows, so that a commit during the read shows. If the marker is 7
            // here and another connection commits meanwhile, take() sees a different number and
            // refuses the rows; a marker read afterwards would hide that commit.
            marker_ = store_->others_commit_marker();
            QString error;
            rows_ = store_->vault_sync_tracked_table(root, &error);
            elapsed_ms_ = timer.elapsed();
            read_ = marker_.has_value() && error.trimmed().isEmpty();
            if (after_read)
                after_read();
            // Between statements a connection can always be let go.
            if (!store_->release_thread())
                read_ = false;
            // The pointer is used during the call alone: offer_rows assigns the rows to its own
            // list under its lock.
            if (scan)
                scan->offer_rows(read_ ? &rows_ : nullptr);
        });
    } catch (const std::system_error &) {
        // Without a helper the connection comes back to this thread, and clearing store_ lets
        // start() be tried again.
        store_ = nullptr;
        (void)store.adopt_thread();
        return false;
    }
    return true;
}

// Waits for the helper and hands over its rows, or nothing when they cannot be used and the caller
// has to read them itself. The join in wait() makes the helper's plain members visible here
// without a lock.
std::optional<VaultSyncTrackedTable> VaultSyncTrackedRowsAhead::take(
    SqliteDesktopStateStore &store, std::int64_t *elapsed_ms)
{
    if (store_ != &store)
        return std::nullopt;
    wait();
    store_ = nullptr;
    VaultSyncTrackedTable rows = std::move(rows_);
    // The adoption is tested first so that the connection returns to this thread even when the
    // read failed.
    if (!store.adopt_thread() || !read_)
        return std::nullopt;
    // Any commit since the helper's first look may have changed the rows.
    const std::optional<std::int64_t> marker = store.others_commit_marker();
    // marker_ can be dereferenced here because read_ is true only when it holds a value.
    if (!marker || *marker != *marker_)
        return std::nullopt;
    if (elapsed_ms)
        *elapsed_ms = elapsed_ms_;
    return rows;
}

VaultSyncPass::VaultSyncPass(
    const VaultSyncWorkerContext &pass_context, const VaultSyncProgressCallback &pass_progress)
    : context(pass_context)
    , progress(pass_progress)
{
    result.root = context.root;
    root = context.root;
    upload_receipts = context.upload_receipts;
    policy = context.local_path_policy_override.value_or(
        local_path_policy_for_root(root.local_path));
    pass_timer.start();
}

// The rows' reader calls offer_rows on the scan, so it is joined before the scan is stopped. Its
// own steps do not wait for the scan to end, so a scan still waiting for rows cannot block it.
VaultSyncPass::~VaultSyncPass()
{
    tracked_rows_ahead.wait();
    local_scan_ahead.stop();
}

// The scan's helper works on the pass by reference, so it must have ended before the lists are
// cleared.
void vault_sync_drop_local_scan(VaultSyncPass &pass)
{
    pass.local_scan_ahead.stop();
    vault_sync_clear_local_scan(pass);
}

// These go together: the identities are keyed by place in local_files and would name the wrong
// files beside another list.
void vault_sync_clear_local_scan(VaultSyncPass &pass)
{
    pass.root_absolute_path.clear();
    pass.root_native_identity.reset();
    pass.watch_directories.clear();
    pass.local_dirs.clear();
    pass.local_files.clear();
    pass.scan_source_identities = {};
}

// Call it once tracked_items holds the rows the pass will use. A scan given that very list goes
// on; one given other rows, or none, is stopped and its findings dropped before a new one starts.
void vault_sync_scan_with_taken_rows(VaultSyncPass &pass)
{
    if (pass.local_scan_ahead.scans_rows(pass.tracked_items))
        return;
    vault_sync_drop_local_scan(pass);
    (void)pass.local_scan_ahead.start(pass);
}

const RemoteNode *VaultSyncPass::remote_node_by_object_id(const QString &object_id) const
{
    return remote_paths_by_object_id.find(remote_nodes, object_id);
}

// Keeps the table's address and the node count indexed, not the nodes, so the table must outlive
// the index.
void VaultSyncNodesByObjectId::build(const RemoteNodeTable &nodes)
{
    nodes_ = &nodes;
    const auto id_at = [&nodes](qsizetype position) -> const QString & {
        return nodes.at_position(position).item->object_id;
    };
    built_count_ = positions_.build(nodes.size(), id_at);
}

// Ids named one by one win over the index. The index answers for the table it was built from; for
// another table it gives null.
const RemoteNode *VaultSyncNodesByObjectId::find(
    const RemoteNodeTable &nodes, const QString &object_id) const
{
    if (const auto path = named_.constFind(object_id); path != named_.cend())
        return nodes.node(path.value());
    if (nodes_ != &nodes || built_count_ == 0)
        return nullptr;
    // A table changed since: its places are no longer those indexed.
    if (positions_.built_over() != nodes.size()) {
        const RemoteNode *found = nullptr;
        for (const RemoteNode &node : nodes)
            found = node.item->object_id == object_id ? &node : found;
        return found;
    }
    const qsizetype position = positions_.find(object_id,
        [&nodes](qsizetype at) -> const QString & { return nodes.at_position(at).item->object_id; });
    return position < 0 ? nullptr : &nodes.at_position(position);
}

bool VaultSyncNodesByObjectId::contains(const QString &object_id) const
{
    return named_.contains(object_id) || (nodes_ != nullptr && find(*nodes_, object_id) != nullptr);
}

// Either flag is enough, and either may be absent.
bool VaultSyncPass::cancel_requested(const std::atomic_bool *also_stop) const
{
    return (context.cancel_flag && context.cancel_flag->load()) || (also_stop && also_stop->load());
}

bool VaultSyncPass::wait_until_allowed(const std::atomic_bool *also_stop) const
{
    // Polled without a limit: the engine either allows the work or cancels the pass.
    while (context.background_work_allowed && !context.background_work_allowed()) {
        if (cancel_requested(also_stop))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Checked again because a cancel can arrive just as the work is allowed, or when there is no
    // gate to wait at.
    return !cancel_requested(also_stop);
}

bool VaultSyncLocalScanAhead::start(VaultSyncPass &pass)
{
    return run(pass, false);
}

bool VaultSyncLocalScanAhead::start_awaiting_rows(VaultSyncPass &pass)
{
    return run(pass, true);
}

// Starts from Idle alone: after take() the state is Taken, and stop() must run before another
// scan. The helper holds the pass by reference, so the pass must stay in place until take() or
// stop() has joined it.
bool VaultSyncLocalScanAhead::run(VaultSyncPass &pass, bool await_rows)
{
    if (state_ != State::Idle)
        return false;
    // With the rows at hand they count as offered before the thread exists, so the scan does not
    // wait and a later offer is ignored.
    if (!await_rows) {
        const std::lock_guard<std::mutex> lock(rows_mutex_);
        rows_ = pass.tracked_items;
        rows_in_ = true;
        rows_read_ = true;
    }
    try {
        helper_ = std::thread([this, &pass] {
            // The walk starts at once; it takes the rows up as soon as they are offered.
            end_ = vault_sync_run_local_scan(pass, this);
            if (after_scan)
                after_scan();
        });
    } catch (const std::system_error &) {
        return false;
    }
    state_ = State::Running;
    return true;
}

// The first offer stands. A null one still sets rows_in_, so a waiting scan wakes and learns that
// no rows were read.
void VaultSyncLocalScanAhead::offer_rows(const VaultSyncTrackedTable *rows)
{
    {
        const std::lock_guard<std::mutex> lock(rows_mutex_);
        if (rows_in_)
            return;
        rows_in_ = true;
        rows_read_ = rows != nullptr;
        if (rows)
            rows_ = *rows;
    }
    rows_offered_.notify_all();
}

// True means rows to use, false that none are to be had because the read failed or the scan is
// stopping, and no value that they may still come. The last is given only when not waiting.
std::optional<bool> VaultSyncLocalScanAhead::rows_offered(bool wait) const
{
    std::unique_lock<std::mutex> lock(rows_mutex_);
    if (wait)
        rows_offered_.wait(lock, [this] { return rows_in_ || stop_.load(); });
    if (rows_in_)
        return rows_read_ && !stop_.load();
    return wait ? std::optional<bool>(false) : std::nullopt;
}

// Compares the lists' places and not their contents: equal rows read a second time lie elsewhere,
// so they count as different and the scan is started over.
bool VaultSyncLocalScanAhead::scans_rows(const VaultSyncTrackedTable &rows) const
{
    // The list the scan holds keeps its elements where they are: no other list can share
    // their place while it lives.
    const std::lock_guard<std::mutex> lock(rows_mutex_);
    return state_ == State::Running && rows_in_ && rows_read_ && rows_.size() == rows.size()
        && rows_.constData() == rows.constData();
}

// Blocks until the scan ends, so a scan started awaiting rows must have had its offer first. After
// the join the held updates and the end are this thread's alone and need no lock.
VaultSyncLocalScanEnd VaultSyncLocalScanAhead::take(
    std::vector<VaultSyncProgressUpdate> *held, std::int64_t *waited_ms)
{
    QElapsedTimer timer;
    timer.start();
    if (helper_.joinable())
        helper_.join();
    state_ = State::Taken;
    {
        // The pass's own list is the rows' only holder again, before later phases change it.
        const std::lock_guard<std::mutex> lock(rows_mutex_);
        rows_ = {};
    }
    if (held)
        *held = std::move(held_);
    if (waited_ms)
        *waited_ms = timer.elapsed();
    return std::move(end_);
}

void VaultSyncLocalScanAhead::stop()
{
    {
        // Set under the waiter's lock: otherwise the flag could change between the waiter's check
        // and its sleep, the notify would be missed, and the join below would hang.
        const std::lock_guard<std::mutex> lock(rows_mutex_);
        stop_.store(true);
    }
    rows_offered_.notify_all();
    if (helper_.joinable())
        helper_.join();
    state_ = State::Idle;
    held_.clear();
    end_ = {};
    // The rows' reader may still offer its rows after an early exit: under the lock, as there.
    const std::lock_guard<std::mutex> lock(rows_mutex_);
    // Reset after the join, so the old scan cannot miss the stop and a next one does not start out
    // stopped.
    stop_.store(false);
    rows_in_ = false;
    rows_read_ = false;
    rows_ = {};
}

// Keeps the latest of a run of updates with the same phase and detail. Counts of 100, 200 and 300
// in one phase leave just the 300, so the list grows with the changes of phase or detail and not
// with the files.
void VaultSyncLocalScanAhead::hold(VaultSyncProgressUpdate update)
{
    if (!held_.empty() && held_.back().phase == update.phase
        && held_.back().detail == update.detail)
        held_.back() = std::move(update);
    else
        held_.push_back(std::move(update));
}

// Returns a copy of the result so far: counts and conditions already gathered stay in it, while
// the watch directories of an unfinished pass are withheld.
VaultSyncWorkerResult VaultSyncPass::cancelled_result()
{
    result.ok = false;
    result.cancelled = true;
    result.message = worker_text("Vault Sync canceled");
    result.root = root;
    result.watch_directories.clear();
    return result;
}

VaultSyncWorkerResult VaultSyncPass::failed_result(const QString &message)
{
    result.ok = false;
    result.message = message;
    result.root = root;
    result.watch_directories.clear();
    return result;
}

// The pause is set on root first because failed_result copies root into the result.
VaultSyncWorkerResult VaultSyncPass::paused_failure(const QString &message)
{
    root.paused = true;
    result.paused = true;
    return failed_result(message);
}

// failed_result leaves these fields alone, so they reach the caller whether they are recorded
// before or after it.
void VaultSyncPass::record_vault_failure(
    const vault::VaultResultHeader &failure, bool authorization_generation_failure)
{
    result.http_status = failure.http_status;
    result.error_code = failure.error_code;
    result.error_category = failure.error_category;
    result.authorization_generation_failure = authorization_generation_failure;
}

// The update is remembered so that publish_progress can send it again when only the wait for
// memory has changed; that flag is filled in on a copy at each sending.
void VaultSyncPass::report_progress(const QString &phase, const QString &detail,
    std::int64_t completed, std::int64_t total, bool indeterminate)
{
    last_progress = VaultSyncProgressUpdate{phase, detail, completed, total, indeterminate, false};
    publish_progress();
}

void VaultSyncPass::publish_progress()
{
    if (!progress || !last_progress)
        return;
    VaultSyncProgressUpdate update = *last_progress;
    update.waiting_for_memory = waiting_for_memory.load();
    progress(update);
}

void VaultSyncPass::log_phase(
    const QString &phase, std::int64_t elapsed_ms, const QString &detail) const
{
    VF_LOG_INFO("desktop_vault_sync phase sync_root_fp={} phase={} elapsed_ms={} detail={}",
        diagnostic_fingerprint(root.sync_root_id), phase, elapsed_ms, detail);
}

DesktopVaultSyncCondition VaultSyncPass::condition(const QString &severity,
    const QString &category, const QString &reason, const QString &relative_path,
    const QString &local_relative_path, const QString &local_path, const QString &display_name,
    const QString &message, const QString &object_fingerprint) const
{
    return make_vault_sync_condition(root, context.workspace, severity, category, reason,
        relative_path, local_relative_path, local_path, display_name, message, {}, {},
        object_fingerprint);
}

// The client is used only where no override is set. An override is not given envelope_texts, so
// that block is filled on the client's path alone.
vault::VaultSyncSnapshotResult VaultSyncPass::sync_snapshot(const QString &scope_object_id)
{
    if (context.sync_snapshot_override)
        return context.sync_snapshot_override(
            context.workspace.vault_id, scope_object_id, context.cancel_flag);
    // The envelope texts go straight to their block as the reply is read.
    return client->sync_snapshot(
        context.workspace.vault_id, scope_object_id, context.cancel_flag, &envelope_texts);
}

vault::VaultMutationResult VaultSyncPass::create_folder(const vault::VaultCreateFolderRequest &request)
{
    return noted_mutation(context.create_folder_override
                              ? context.create_folder_override(context.workspace.vault_id, request)
                              : client->create_folder(context.workspace.vault_id, request));
}

vault::VaultMutationResult VaultSyncPass::rename_object(const vault::VaultRenameObjectRequest &request)
{
    return noted_mutation(context.rename_object_override
                              ? context.rename_object_override(context.workspace.vault_id, request)
                              : client->rename_object(context.workspace.vault_id, request));
}

vault::VaultMutationResult VaultSyncPass::move_object(const vault::VaultMoveObjectRequest &request)
{
    return noted_mutation(context.move_object_override
                              ? context.move_object_override(context.workspace.vault_id, request)
                              : client->move_object(context.workspace.vault_id, request));
}

vault::VaultMutationResult VaultSyncPass::delete_object(const vault::VaultDeleteObjectRequest &request)
{
    return noted_mutation(context.delete_object_override
                              ? context.delete_object_override(context.workspace.vault_id, request)
                              : client->delete_object(context.workspace.vault_id, request));
}

vault::VaultMutationResult VaultSyncPass::restore_object(
    const vault::VaultRestoreObjectRequest &request)
{
    return noted_mutation(context.restore_object_override
                              ? context.restore_object_override(context.workspace.vault_id, request)
                              : client->restore_object(context.workspace.vault_id, request));
}

// The five vault mutations above pass through here. The flag is set and not cleared again, so a
// pass that renames one object and then fails still reports the vault as changed.
vault::VaultMutationResult VaultSyncPass::noted_mutation(vault::VaultMutationResult mutation)
{
    // The open folder's listing is fetched again once the result is in.
    if (mutation.ok)
        result.vault_changed = true;
    return mutation;
}

} // namespace vorlen::desktop::vault_sync
