#pragma once

#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <sys/inotify.h>

#include <cstdint>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace vorlen::desktop::vault_sync {

// The outcome of one addDirectoryPaths call.
struct VaultSyncWatcherAddResult {
    bool stale = false;
    int requested = 0;
    int installed = 0;
    int rejected = 0;
    int failed = 0;
    QList<QString> installed_paths;
    QList<QString> rejected_paths;
    QList<QString> failed_paths;
    // errno of the first refused watch (ENOSPC at the user's watch limit); 0 when none failed.
    int first_failure_errno = 0;
};

// The kernel calls the watcher makes; tests stand in for it to refuse watches or to deliver an
// overflow, everything else passing through to the real descriptor.
class VaultSyncInotifySystem {
public:
    virtual ~VaultSyncInotifySystem() = default;
    // A non-blocking, close-on-exec inotify descriptor, or -1 with errno set.
    virtual int init();
    // The watch descriptor, or -1 with errno set.
    virtual int add_watch(int fd, const QByteArray &path, std::uint32_t mask);
    // Bytes read, or -1 with errno set (EAGAIN when drained).
    virtual long read_events(int fd, char *buffer, unsigned long size);
    // 0, or -1 with errno set.
    virtual int remove_watch(int fd, int wd);
    virtual void close_fd(int fd);
};

// The kernel calls of this process: the real ones, or, when the agent was started with the
// test switch VF_TEST_VAULT_SYNC_WATCH_FAULT, ones that refuse every watch as a full
// fs.inotify.max_user_watches does ("refuse-watches"), refuse all but the first watch of each
// descriptor as a limit reached partway through a tree does ("exhaust-watches"), or report a
// queue overflow with every read ("overflow"). Null means the real calls.
[[nodiscard]] std::shared_ptr<VaultSyncInotifySystem> vault_sync_inotify_system_for_process();

// Time and deferred steps of the apply pump; tests drive both by hand.
class VaultSyncWatcherScheduler {
public:
    virtual ~VaultSyncWatcherScheduler() = default;
    virtual qint64 now_ms();
    // Runs the step after the delay on the context's thread; nothing once the context is gone.
    virtual void post(QObject *context, int delay_ms, std::function<void()> step);
};

// One directory watcher over the agent's own inotify descriptor, read on the thread of the
// parent object. Not recursive: each watched directory reports changes of its own entries.
class VaultSyncWatcherOwner {
public:
    using ChangeCallback = std::function<void(const QString &directory)>;
    using OverflowCallback = std::function<void()>;

    // Holds the callbacks and the generation they accept, so that deliveries of a replaced
    // descriptor find a newer generation and do nothing.
    struct CallbackGate {
        ChangeCallback callback;
        OverflowCallback overflow;
        quint64 generation = 0;
    };

    static constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM
        | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR
        | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

    VaultSyncWatcherOwner(QObject *parent, ChangeCallback callback, OverflowCallback overflow = {},
                          std::shared_ptr<VaultSyncInotifySystem> system = {});
    ~VaultSyncWatcherOwner();
    VaultSyncWatcherOwner(const VaultSyncWatcherOwner &) = delete;
    VaultSyncWatcherOwner &operator=(const VaultSyncWatcherOwner &) = delete;

    // Drops every watch (a fresh descriptor when any was held) and returns the new generation.
    quint64 hardReset();
    // A new generation over the same descriptor: its watches, and the events they queued but
    // not yet read, carry over, so a reinstall has no moment unwatched.
    quint64 keepingReset();
    // Stops every watch of a folder not in keep; the events each queued before its end are
    // still read, and its entry goes with the kernel's IN_IGNORED after them.
    int retireWatchesExcept(const QSet<QString> &keep);
    void connectWatcherSignals(quint64 generation);
    // Reads and delivers the events the kernel has queued, without waiting for the notifier.
    void readQueuedEvents();
    [[nodiscard]] VaultSyncWatcherAddResult addDirectoryPaths(quint64 generation,
                                                              const QString &localRootPath,
                                                              const QList<QString> &paths);
    [[nodiscard]] quint64 generation() const { return generation_; }
    [[nodiscard]] int watchCount() const
    {
        return static_cast<int>(directories_by_wd_.size() - retiring_wds_.size());
    }
    [[nodiscard]] bool hasDescriptor() const { return fd_ >= 0; }

    [[nodiscard]] static QString canonicalLocalRootPath(const QString &path);
    [[nodiscard]] static bool containsParentTraversal(const QString &path);
    [[nodiscard]] static QString normalizedAbsolutePath(const QString &path);
    [[nodiscard]] static QString normalizedCanonicalPath(const QFileInfo &info);
    [[nodiscard]] static bool isSameOrDescendant(const QString &parent, const QString &path);
    [[nodiscard]] static bool hasOnlyRealEntriesToRoot(const QString &path,
                                                       const QString &canonicalRoot);

private:
    void open_descriptor();
    void close_descriptor();
    void drop_notifier();
    void read_available(quint64 generation);

    QPointer<QObject> parent_;
    std::shared_ptr<CallbackGate> gate_;
    std::shared_ptr<VaultSyncInotifySystem> system_;
    int fd_ = -1;
    QSocketNotifier *notifier_ = nullptr;
    QHash<int, QString> directories_by_wd_;
    QSet<int> retiring_wds_;
    quint64 generation_ = 0;
    bool dispatching_ = false;
};

// The engine's watcher resources and the batched apply: what the engine asks of its watcher.
// The engine answers the questions through the host functions; everything runs on the thread
// of the context object.
class AgentVaultSyncWatcherService {
public:
    struct Host {
        // The current root is eligible, is this root of the active workspace and no pass of it runs.
        std::function<bool(const QString &sync_root_id, const QString &workspace_id)> may_apply;
        // The current root's local folder (empty when there is none).
        std::function<QString()> current_local_root;
        // The current root is eligible and no interactive operation is busy.
        std::function<bool()> may_schedule;
        std::function<void()> schedule_debounced_run;
        // A pass of the current root soon; asks made together (a restore's own) end in one.
        std::function<void()> schedule_replan;
        // A change the suppression hides, seen while a pass of the current root runs: true when
        // the root was marked for one more pass after it (the pass's scan may predate it).
        std::function<bool()> pass_again_if_running;
        // The root changed under the apply: validate the folder and install it root-only again.
        std::function<void()> rebuild;
        // The current root's id, for the log lines of watcher events.
        std::function<QString()> current_sync_root_id;
        // An apply ended with refused watches: the root is degraded from now on, while the
        // poll armed by the result before the apply was chosen for a healthy root.
        std::function<void(const QString &sync_root_id)> watches_refused;
        // A change the suppression hid while no pass ran now waits for the window's end: the
        // root must not say it is current meanwhile.
        std::function<void()> change_waiting;
    };

    static constexpr int kBatchSize = 64;
    static constexpr int kStepDelayMs = 25;
    static constexpr qint64 kSuppressionMs = 2500;

    explicit AgentVaultSyncWatcherService(std::shared_ptr<VaultSyncWatcherScheduler> scheduler = {},
                                          std::shared_ptr<VaultSyncInotifySystem> system = {});
    ~AgentVaultSyncWatcherService();

    // Creates the owner once; later calls do nothing.
    void initialize(QObject *context, Host host);
    void reset(const QString &reason);
    // With keep_folders, the folders already watched under the same root folder stay watched:
    // a change in them while a pass runs is seen, not left to the next poll.
    void install_root(const QString &sync_root_id, const QString &local_root_path,
                      const QString &reason, bool keep_folders = false);
    // Starts the batched apply of a pass's directories; false when nothing was started (the
    // caller then rebuilds, or the apply was skipped).
    bool apply(const QString &sync_root_id, const QString &workspace_id,
               const QString &local_root_path, const QList<QString> &directories);
    // A Vault state clear: every watch dropped and no suppression left.
    void invalidate();
    void shutdown();

    // Called at the start of a pass. The pass's scan covers an overflow before it, but the
    // overflow still says this folder outruns the kernel's queue: it keeps the root degraded
    // through the poll that follows this pass.
    void note_pass_started();
    // Called as a pass's result arrives: the changes queued while it ran are delivered while it
    // still counts as running, so each asks for one more pass instead of meeting the suppression.
    // A folder the pass found that was not watched when it started is looked at instead: an
    // entry changed since the pass started asks for one more pass too.
    void end_pass(const QList<QString> &directories);
    // Called as an interactive operation (a control, a Sync Trash change, a setting) ends. A
    // change reported while one was busy asked for nothing then: once nothing is busy, it asks
    // for one debounced pass, unless a pass has started since (its scan covers the change).
    void interactive_operation_ended();
    // A change (or a "Sync now") of this root that could not ask for a pass now.
    void note_change_not_scheduled(const QString &sync_root_id);
    // Polled less sparingly: the last apply had refused watches (of a pass's folders: until an
    // apply of that folder installs them all), the watcher overflowed since the previous pass
    // started, or the folder lies on a network or user-space file system.
    [[nodiscard]] bool root_degraded(const QString &local_root_path) const;
    [[nodiscard]] static bool file_system_misses_remote_changes(const QString &path);

    [[nodiscard]] VaultSyncWatcherOwner *watcher_owner() const { return owner_.get(); }
    [[nodiscard]] const QSet<QString> &watched_paths() const { return watched_paths_; }
    [[nodiscard]] qint64 suppressed_until_ms() const { return suppressed_until_ms_; }
    // A change reported inside the suppression window while no pass ran, not yet asked for.
    [[nodiscard]] bool change_waiting() const { return change_waiting_; }
    [[nodiscard]] int last_apply_failed() const { return last_apply_failed_; }
    [[nodiscard]] bool overflowed_since_pass() const { return overflowed_since_pass_; }

    void handle_change(const QString &directory);
    void handle_overflow();

    [[nodiscard]] static QSet<QString> normalized_watch_path_set(const QList<QString> &list);

private:
    struct ApplyState;
    void pump(const std::shared_ptr<ApplyState> &state);
    void post_step(const std::shared_ptr<ApplyState> &state, int delay_ms);
    void suppress_from_now();
    // At the window's end a change remembered inside it asks for one debounced pass.
    void post_window_end(qint64 until_ms);
    void window_ended(qint64 until_ms);
    void ask_for_dropped_change();

    std::shared_ptr<VaultSyncWatcherScheduler> scheduler_;
    std::shared_ptr<VaultSyncInotifySystem> system_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    QPointer<QObject> context_;
    Host host_;
    std::unique_ptr<VaultSyncWatcherOwner> owner_;
    QSet<QString> watched_paths_;
    qint64 suppressed_until_ms_ = 0;
    // The agent's own writes land inside the window, but so may a user's save: such a change is
    // remembered, and one pass at the window's end settles either (it writes nothing itself).
    bool change_waiting_ = false;
    bool window_end_posted_ = false;
    // The root of a change dropped because it could not be scheduled then (empty: none); a
    // pass of it, or the end of the interactive operation that stood in the way, settles it.
    QString dropped_change_root_;
    bool operation_end_posted_ = false;
    int last_apply_failed_ = 0;
    // The refusals of the last apply of a pass's folders, and its canonical root: the
    // root-only installs at each pass start and rebuild succeed without those folders.
    int folders_refused_ = 0;
    QString folders_refused_root_;
    bool overflowed_since_pass_ = false;
    bool overflowed_before_pass_ = false;
    // The root folder the watches were installed for (device and inode): a folder put in its
    // place since keeps none of them.
    // The folders watched when the current pass started, and when it started and ended
    // (wall clock, as the file system stamps changes).
    QSet<QString> watched_at_pass_start_;
    qint64 pass_started_wall_ms_ = 0;
    qint64 pass_ended_wall_ms_ = 0;
    QString watched_root_;
    std::uint64_t watched_root_device_ = 0;
    std::uint64_t watched_root_inode_ = 0;
};

} // namespace vorlen::desktop::vault_sync
