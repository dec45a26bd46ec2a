/*
 * Drives the folder watcher with real files and real inotify events, while time and failures are
 * under the test's control. A change travels from the kernel through the Qt event loop to the
 * watcher owner, then to the service, which asks its host whether a run may be scheduled and drops
 * changes that come too soon after a reset. Installing a list of folders is split into steps that
 * wait in a manual scheduler until the test runs them. Tests therefore apply a list, run the
 * steps, move the clock if needed, change a file and then run the event loop until a host counter
 * moves. The counters in the fixture are the evidence of what the service decided.
 */
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_watcher_service.h"
#include "vault_sync_watcher_test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/inotify.h>

#include <cerrno>
#include <cstring>
#include <deque>

using namespace vorlen::desktop::vault_sync;
using namespace vorlen::desktop::vault_sync::testing;

namespace agent_vault_sync_watcher_test {

// Runs the event loop until the condition holds: the notifier's deliveries are real events.
bool wait_for(const std::function<bool()> &condition, int timeout_ms = 10000)
{
    // The condition is tested before the deadline, so one that already holds returns at once, and
    // one that becomes true in the last round still counts.
    QDeadlineTimer deadline(timeout_ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// A failed ASSERT in here ends this helper but not the test that called it. One call can raise
// several inotify events, for example for the creation, the write and the close, so tests should
// not expect one event per file.
void write_file(const QString &path, const QByteArray &bytes, QIODevice::OpenMode mode)
{
    QFile file(path);
    ASSERT_TRUE(file.open(mode)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Holds the service together with a host made of lambdas over plain counters. Tests steer it
// through eligible, current_root and current_root_id, and read the outcome from the counters.
class VaultSyncWatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(temp.isValid());
        // Both folders lie under one temporary directory, so a rename between them is a plain move
        // within one file system. The paths are cleaned so that they can be compared as text with
        // those the service returns.
        root = QDir::cleanPath(temp.path() + QStringLiteral("/root"));
        outside = QDir::cleanPath(temp.path() + QStringLiteral("/outside"));
        ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/a")));
        ASSERT_TRUE(QDir().mkpath(outside));
    }

    // Builds a new service on the same scheduler, inotify and counters. Calling it again replaces
    // the service but leaves the counters as they were.
    void make_service()
    {
        service = std::make_unique<AgentVaultSyncWatcherService>(scheduler, inotify);
        AgentVaultSyncWatcherService::Host host;
        host.may_apply = [this](const QString &root_id, const QString &workspace_id) {
            return eligible && root_id == QLatin1String("root-1")
                && workspace_id == QLatin1String("ws-1");
        };
        // A null current_root stands for the usual root. Setting it simulates a root that moved,
        // and clear() makes it null again.
        host.current_local_root = [this]() { return current_root.isNull() ? root : current_root; };
        // Counts before it answers, so deliveries also grows for changes that are then refused.
        // That lets a test wait until a change has arrived even when the right outcome is that
        // nothing is scheduled.
        host.may_schedule = [this]() {
            ++deliveries;
            return eligible;
        };
        host.schedule_debounced_run = [this]() { ++scheduled; };
        host.schedule_replan = [this]() { ++replans; };
        host.current_sync_root_id = [this]() { return current_root_id; };
        host.change_waiting = [this]() { ++waiting; };
        host.rebuild = [this]() { ++rebuilds; };
        host.watches_refused = [this](const QString &root_id) { refusal_reports.append(root_id); };
        service->initialize(&context, host);
    }

    QList<QString> make_dirs(int count)
    {
        QList<QString> dirs;
        for (int i = 0; i < count; ++i) {
            // The number is padded to three digits, so 7 gives d007, and the prefix d06 matches
            // exactly d060 to d069 in a list of 80.
            const QString dir = root + QStringLiteral("/d%1").arg(i, 3, 10, QLatin1Char('0'));
            EXPECT_TRUE(QDir().mkpath(dir));
            dirs.append(dir);
        }
        return dirs;
    }

    QTemporaryDir temp;
    QString root;
    QString outside;
    QString current_root;
    QString current_root_id = QStringLiteral("root-1");
    QObject context;
    // Steps run when a test asks for them, and `now` moves when a test sets it, so delays and
    // suppression do not depend on the speed of the machine.
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<FaultInotify> inotify = std::make_shared<FaultInotify>();
    // Declared after the context, the scheduler and the inotify object, so it is destroyed before
    // them.
    std::unique_ptr<AgentVaultSyncWatcherService> service;
    bool eligible = true;
    int deliveries = 0;
    // Runs asked for by a change or an overflow directly; replans counts the ones caught up after
    // an operation ended.
    int scheduled = 0;
    int replans = 0;
    int waiting = 0;
    int rebuilds = 0;
    QStringList refusal_reports;
};



// Each kind of change inside a watched folder names that folder; a sibling folder stays quiet.
TEST_F(VaultSyncWatcherTest, EachChangeInAWatchedFolderReachesTheGateWithThatFolder)
{
    const QString watched = root + QStringLiteral("/a");
    const QString quiet = root + QStringLiteral("/quiet");
    ASSERT_TRUE(QDir().mkpath(quiet));
    // These files are made before the watches exist, so their creation cannot be mistaken for the
    // change under test.
    write_file(watched + QStringLiteral("/edit.txt"), "one\n", QIODevice::WriteOnly);
    write_file(watched + QStringLiteral("/gone.txt"), "x", QIODevice::WriteOnly);
    write_file(watched + QStringLiteral("/leaves.txt"), "x", QIODevice::WriteOnly);
    write_file(outside + QStringLiteral("/arrives.txt"), "x", QIODevice::WriteOnly);

    QList<QString> seen;
    VaultSyncWatcherOwner owner(&context, [&](const QString &dir) { seen.append(dir); });
    // Folders are added under the owner's current generation; a call carrying an older one is
    // turned away as stale.
    const auto result = owner.addDirectoryPaths(owner.generation(), root, {watched, quiet});
    ASSERT_EQ(result.installed, 2);

    struct Case {
        const char *name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"edit in place (append)",
         [&] { write_file(watched + QStringLiteral("/edit.txt"), "two\n", QIODevice::Append); }},
        {"create", [&] { write_file(watched + QStringLiteral("/new.txt"), "n", QIODevice::WriteOnly); }},
        {"rename in",
         [&] {
             ASSERT_TRUE(QFile::rename(outside + QStringLiteral("/arrives.txt"),
                                       watched + QStringLiteral("/arrives.txt")));
         }},
        {"rename out",
         [&] {
             ASSERT_TRUE(QFile::rename(watched + QStringLiteral("/leaves.txt"),
                                       outside + QStringLiteral("/leaves.txt")));
         }},
        {"delete", [&] { ASSERT_TRUE(QFile::remove(watched + QStringLiteral("/gone.txt"))); }},
        {"new folder", [&] { ASSERT_TRUE(QDir().mkdir(watched + QStringLiteral("/sub"))); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A late event from the case before may still come in after this, but it names the same
        // folder and so does no harm.
        seen.clear();
        c.change();
        ASSERT_TRUE(wait_for([&] { return !seen.isEmpty(); }));
        // One change may be reported several times, so the number is left open and every report is
        // compared. Nothing touches the quiet folder, and a report naming it would fail here.
        for (const QString &dir : seen)
            EXPECT_EQ(dir, watched);
    }
}

TEST_F(VaultSyncWatcherTest, OnlyRealFoldersInsideTheRootAreWatched)
{
    const QString real = root + QStringLiteral("/a");
    ASSERT_TRUE(QFile::link(real, root + QStringLiteral("/link-to-a")));
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/b/c")));
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/b"), root + QStringLiteral("/link-to-b")));
    ASSERT_TRUE(QFile::link(outside, root + QStringLiteral("/link-out")));
    ASSERT_TRUE(QDir().mkpath(outside + QStringLiteral("/deep")));
    write_file(root + QStringLiteral("/file.txt"), "f", QIODevice::WriteOnly);

    VaultSyncWatcherOwner owner(&context, [](const QString &) {});
    struct Case {
        const char *name;
        QString path;
    };
    // Each entry breaks one rule. Even a path that resolves to a proper folder is turned away when
    // its spelling goes through a link or a parent step: root/a/../a is root/a, yet it is
    // rejected.
    const Case refused[] = {
        {"link to a folder inside the root", root + QStringLiteral("/link-to-a")},
        {"link to another folder inside the root", root + QStringLiteral("/link-to-b")},
        {"folder inside the root reached through a link", root + QStringLiteral("/link-to-b/c")},
        {"folder outside reached through a link", root + QStringLiteral("/link-out/deep")},
        {"folder outside the root", outside},
        {"a file", root + QStringLiteral("/file.txt")},
        {"a parent traversal", root + QStringLiteral("/a/../a")},
        {"a missing folder", root + QStringLiteral("/missing")},
        {"a duplicate", real},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        // The good folder goes along in each call, so a bad path must not spoil the rest of the
        // list. The good one is watched already from the second round on and is still reported as
        // installed.
        const auto result = owner.addDirectoryPaths(owner.generation(), root, {real, c.path});
        EXPECT_FALSE(result.stale);
        EXPECT_EQ(result.installed_paths, QList<QString>{real});
        EXPECT_EQ(result.rejected, 1);
        // Paths turned away by the rules count as rejected; failed stays at 0 for them.
        EXPECT_EQ(result.failed, 0);
    }
    // A root that is itself a link is no root.
    ASSERT_TRUE(QFile::link(root, temp.path() + QStringLiteral("/root-link")));
    // The subfolder exists and can be reached, but the root given here is a link, so everything
    // below it is refused too.
    const auto through_link =
        owner.addDirectoryPaths(owner.generation(), temp.path() + QStringLiteral("/root-link"),
                                {temp.path() + QStringLiteral("/root-link/a")});
    EXPECT_EQ(through_link.installed, 0);
    EXPECT_EQ(through_link.rejected, 1);
    // An older generation adds nothing.
    const quint64 old = owner.generation();
    // The reset moves the generation on, which turns the number saved just before into an old one.
    owner.hardReset();
    EXPECT_TRUE(owner.addDirectoryPaths(old, root, {real}).stale);
}

TEST_F(VaultSyncWatcherTest, ApplyInstallsInStepsOf64TwentyFiveMsApart)
{
    make_service();
    // 130 is two full steps of 64 and a rest of 2, so the last, partly filled step is covered as
    // well.
    auto dirs = make_dirs(130);
    // Spellings of one folder collapse into it and count as rejected.
    dirs.append(dirs.first() + QStringLiteral("/"));
    dirs.append(QStringLiteral("  ") + dirs.first() + QStringLiteral("  "));
    dirs.append(root + QStringLiteral("//d000"));
    ASSERT_TRUE(service->apply(QStringLiteral("root-1"), QStringLiteral("ws-1"), root, dirs));

    QList<int> watched_after_step;
    // Ends when no step is queued any more; each step queues its successor while folders are left.
    while (scheduler->run_next())
        watched_after_step.append(static_cast<int>(service->watched_paths().size()));
    // The first step runs without delay and the two after it wait 25 ms each. The watched set
    // grows from 64 to 128 to 130, so the three extra spellings add no watch.
    EXPECT_EQ(scheduler->delays, (QList<int>{0, 25, 25}));
    EXPECT_EQ(watched_after_step, (QList<int>{64, 128, 130}));
    EXPECT_EQ(service->watcher_owner()->watchCount(), 130);
    // Duplicates are not failures, so they leave the root healthy.
    EXPECT_EQ(service->last_apply_failed(), 0);
    EXPECT_FALSE(service->root_degraded(root));
}

TEST_F(VaultSyncWatcherTest, AChangeMadeWhileAPassesFoldersAreInstalledAgainIsNotLost)
{
    make_service();
    const QList<QString> dirs = make_dirs(2);
    const QList<QString> all = { root, dirs.at(0), dirs.at(1) };
    ASSERT_TRUE(service->apply(QStringLiteral("root-1"), QStringLiteral("ws-1"), root, all));
    scheduler->run_all();
    ASSERT_EQ(service->watcher_owner()->watchCount(), 3);

    // The next pass's list arrives; the edit lands before its first step has run.
    ASSERT_TRUE(service->apply(QStringLiteral("root-1"), QStringLiteral("ws-1"), root, all));
    // At this point the list has been accepted but none of its steps has run. If apply() dropped
    // the old watches right away, nobody would be watching this folder now and the edit would be
    // lost.
    write_file(dirs.at(1) + QStringLiteral("/late.txt"), "l", QIODevice::WriteOnly);
    scheduler->run_all();
    // The clock goes past the suppression before the event loop runs, so the edit cannot be
    // swallowed for being too close to the new apply.
    scheduler->now += AgentVaultSyncWatcherService::kSuppressionMs + 1;
    EXPECT_TRUE(wait_for([&] { return scheduled > 0; }));
    // Still three: installing the same folders again reuses their watches instead of adding to
    // them.
    EXPECT_EQ(service->watcher_owner()->watchCount(), 3);

    // A folder the new list leaves out stops being watched; the others go on reporting.
    ASSERT_TRUE(service->apply(
        QStringLiteral("root-1"), QStringLiteral("ws-1"), root, { root, dirs.at(0) }));
    scheduler->run_all();
    EXPECT_EQ(service->watcher_owner()->watchCount(), 2);
    EXPECT_EQ(service->watched_paths(), (QSet<QString> { root, dirs.at(0) }));
    scheduler->now += AgentVaultSyncWatcherService::kSuppressionMs + 1;
    // Earlier events have already raised the counter, so the new one is measured against its
    // present value.
    const int before = scheduled;
    write_file(dirs.at(0) + QStringLiteral("/kept.txt"), "k", QIODevice::WriteOnly);
    EXPECT_TRUE(wait_for([&] { return scheduled > before; }));
    EXPECT_EQ(service->watcher_owner()->watchCount(), 2);
}

TEST_F(VaultSyncWatcherTest, AResetOrALostRootStopsARunningApply)
{
    make_service();
    // More than 64 folders, so a second step is still queued when the first has run.
    const auto dirs = make_dirs(100);
    ASSERT_TRUE(service->apply(QStringLiteral("root-1"), QStringLiteral("ws-1"), root, dirs));
    ASSERT_TRUE(scheduler->run_next());
    service->reset(QStringLiteral("sync-paused"));
    // The reset does not take the queued step away. It still runs, finds its apply outdated,
    // installs nothing and queues no successor.
    EXPECT_TRUE(scheduler->run_next());
    EXPECT_TRUE(scheduler->steps.empty());
    EXPECT_TRUE(service->watched_paths().isEmpty());

    ASSERT_TRUE(service->apply(QStringLiteral("root-1"), QStringLiteral("ws-1"), root, dirs));
    ASSERT_TRUE(scheduler->run_next());
    // The host now names another local root in the middle of an apply. The next step notices,
    // stops and asks for a rebuild.
    current_root = outside;
    EXPECT_TRUE(scheduler->run_next());
    EXPECT_TRUE(scheduler->steps.empty());
    // Exactly one, so the plain reset earlier in the test asked for no rebuild.
    EXPECT_EQ(rebuilds, 1);

    // Another root, or one no longer eligible, is not applied at all.
    current_root.clear();
    EXPECT_FALSE(service->apply(QStringLiteral("root-2"), QStringLiteral("ws-1"), root, dirs));
    eligible = false;
    EXPECT_FALSE(service->apply(QStringLiteral("root-1"), QStringLiteral("ws-1"), root, dirs));
}

TEST_F(VaultSyncWatcherTest, AChangeWithinTheSuppressionAfterAResetSchedulesNothing)
{
    make_service();
    // Installs its single watch at once, with no scheduler step to run.
    service->install_root(QStringLiteral("root-1"), root, QStringLiteral("reconcile-start-root-only"));
    ASSERT_EQ(service->watched_paths().size(), 1);
    const qint64 reset_at = scheduler->now;

    scheduler->now = reset_at + 2400;
    write_file(root + QStringLiteral("/early.txt"), "e", QIODevice::WriteOnly);
    // Waits on deliveries because scheduled is expected not to move. Checking scheduled without
    // this wait would pass before the event had even arrived.
    ASSERT_TRUE(wait_for([&] { return deliveries > 0; }));
    EXPECT_EQ(scheduled, 0);

    // With the change at 2400 ms ignored and this one at 2501 ms accepted, the two times enclose
    // the end of the suppression.
    scheduler->now = reset_at + 2501;
    const int before = deliveries;
    write_file(root + QStringLiteral("/late.txt"), "l", QIODevice::WriteOnly);
    ASSERT_TRUE(wait_for([&] { return deliveries > before; }));
    EXPECT_EQ(scheduled, 1);

    // A change while the root may not run is dropped.
    eligible = false;
    const int dropped_before = deliveries;
    write_file(root + QStringLiteral("/paused.txt"), "p", QIODevice::WriteOnly);
    ASSERT_TRUE(wait_for([&] { return deliveries > dropped_before; }));
    // Refused by the host this time and not by the clock, which is already past the suppression.
    EXPECT_EQ(scheduled, 1);
}

TEST_F(VaultSyncWatcherTest, RefusedWatchesAreFailedPathsAndMakeTheRootDegraded)
{
    make_service();
    // d060 to d069: refused in both steps of the apply.
    inotify->refuse_name_prefix = QStringLiteral("d06");
    const auto dirs = make_dirs(80);
    ASSERT_TRUE(service->apply(QStringLiteral("root-1"), QStringLiteral("ws-1"), root, dirs));
    while (scheduler->run_next()) {
    }
    EXPECT_EQ(inotify->refused, 10);
    EXPECT_EQ(service->last_apply_failed(), 10);
    EXPECT_EQ(service->watched_paths().size(), 70);
    EXPECT_TRUE(service->root_degraded(root));
    // The refusals came from two steps but are reported together.
    EXPECT_EQ(refusal_reports, QStringList { QStringLiteral("root-1") }) << "one report per apply";

    // The root alone, as each pass start installs it: its watch works, the folders stay unwatched.
    service->install_root(
        QStringLiteral("root-1"), root, QStringLiteral("reconcile-start-root-only"));
    // This count belongs to the latest install, which had no refusal. The degraded mark is kept
    // apart from it and survives, because the ten folders are still not watched.
    EXPECT_EQ(service->last_apply_failed(), 0);
    EXPECT_EQ(service->watched_paths().size(), 1);
    EXPECT_TRUE(service->root_degraded(root));
    EXPECT_FALSE(service->root_degraded(outside)) << "only the folder they were refused in";

    inotify->refuse_name_prefix.clear();
    // The full list goes in without a refusal this time, and that is what clears the mark;
    // installing the root alone did not.
    ASSERT_TRUE(service->apply(QStringLiteral("root-1"), QStringLiteral("ws-1"), root, dirs));
    while (scheduler->run_next()) {
    }
    EXPECT_EQ(service->last_apply_failed(), 0);
    EXPECT_FALSE(service->root_degraded(root));
    // An apply without refusals sends no report, so the number stays at the one from before.
    EXPECT_EQ(refusal_reports.size(), 1);
    service->install_root(
        QStringLiteral("root-1"), root, QStringLiteral("reconcile-start-root-only"));
    EXPECT_FALSE(service->root_degraded(root));
}

TEST_F(VaultSyncWatcherTest, AnOverflowAsksForAPassAndKeepsTheRootDegradedThroughThatPassesPoll)
{
    make_service();
    service->install_root(QStringLiteral("root-1"), root, QStringLiteral("rebuild-root-only"));
    // Set before the write, so that the read triggered by this write is the one that overflows.
    inotify->overflow_next_read = true;
    // Inside the suppression: lost events may be anyone's, so the pass is asked for anyway.
    write_file(root + QStringLiteral("/burst.txt"), "b", QIODevice::WriteOnly);
    ASSERT_TRUE(wait_for([&] { return scheduled > 0; }));
    EXPECT_TRUE(service->overflowed_since_pass());
    EXPECT_TRUE(service->root_degraded(root));

    // The pass it asked for starts: that pass's idle poll is still the degraded one.
    service->note_pass_started();
    // The overflow came before this pass, so the first start moves it into the pass that is now
    // running and does not yet clear it. The second start finds no newer overflow and clears it.
    EXPECT_TRUE(service->root_degraded(root));
    // A pass with no overflow since the one before it: healthy again.
    service->note_pass_started();
    EXPECT_FALSE(service->root_degraded(root));
}

// While an interactive operation (or a pause, a lock) keeps the root from being scheduled, a
// change or an overflow asks for nothing; the root says a change waits, and the end of the
// operation asks for one pass, unless a pass started since or another root took its place.
TEST_F(VaultSyncWatcherTest, AChangeThatCouldNotAskForAPassAsksWhenTheOperationInTheWayEnds)
{
    const struct
    {
        const char *name;
        // Takes the service as an argument because every case builds a new one. It calls the
        // handlers directly, so no folder has to be watched.
        std::function<void(AgentVaultSyncWatcherService &)> arrive;
        std::function<void()> meanwhile;
        int replans;
    } cases[] = {
        { "a change", [](AgentVaultSyncWatcherService &s) { s.handle_change(QString()); },
            [] {}, 1 },
        { "an overflow", [](AgentVaultSyncWatcherService &s) { s.handle_overflow(); },
            [] {}, 1 },
        { "a change, then a pass started",
            [](AgentVaultSyncWatcherService &s) { s.handle_change(QString()); },
            [this] { service->note_pass_started(); }, 0 },
        { "a change, then another root",
            [](AgentVaultSyncWatcherService &s) { s.handle_change(QString()); },
            [this] { current_root_id = QStringLiteral("root-2"); }, 0 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new service has no change waiting, so nothing carries over from the case before. The
        // counters belong to the fixture and are set back by hand below.
        make_service();
        current_root_id = QStringLiteral("root-1");
        replans = scheduled = waiting = 0;
        eligible = false;
        c.arrive(*service);
        // Sent twice to show that repeated changes neither repeat the notice nor add further
        // passes later.
        c.arrive(*service);
        EXPECT_EQ(scheduled, 0);
        EXPECT_EQ(waiting, 1) << "said once, however many arrive";

        // Another operation still in the way when one ends: nothing yet, nothing forgotten.
        service->interactive_operation_ended();
        scheduler->run_all();
        EXPECT_EQ(replans, 0);

        c.meanwhile();
        eligible = true;
        service->interactive_operation_ended();
        // The request goes through the scheduler, so it is not made until its step runs.
        EXPECT_EQ(replans, 0) << "asked after the operation's own follow-up";
        scheduler->run_all();
        EXPECT_EQ(replans, c.replans);
        // Ending another operation finds nothing waiting: one catch-up pass uses up the remembered
        // change.
        service->interactive_operation_ended();
        scheduler->run_all();
        EXPECT_EQ(replans, c.replans) << "one pass a dropped change";
        // The catch-up goes through schedule_replan and never through the debounced run.
        EXPECT_EQ(scheduled, 0);
    }
}

} // namespace agent_vault_sync_watcher_test
