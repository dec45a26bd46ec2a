#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/state/sqlite_desktop_state_store_p.h"
#include "lib/desktop_client/state/state_store_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace sqlite_desktop_state_store_group_commit_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::testing;

// What each writer thread got back.
struct Outcome
{
    bool ok = false;
    QString error;
};

class GroupCommitTest : public StateStoreTest
{
protected:
    void SetUp() override
    {
        StateStoreTest::SetUp();
        setup_store_ = open_store();
        ASSERT_TRUE(setup_store_->exec_sql(
            QStringLiteral("create table grouped_log (writer integer not null, seq integer not null)")));
        state_store::set_grouped_write_queued_hook_for_testing([this](std::size_t queued) {
            {
                // Each writer reports the queue's length after letting go of the queue, so a
                // later writer's report can come first: keep the longest seen.
                const std::lock_guard lock(mutex_);
                queued_ = std::max(queued_, queued);
            }
            changed_.notify_all();
        });
        state_store::set_write_commit_hook_for_testing([this](const QString &) { ++commits_; });
    }
    void TearDown() override
    {
        state_store::set_write_commit_hook_for_testing({});
        state_store::set_grouped_write_queued_hook_for_testing({});
        state_store::set_write_group_commit_hook_for_testing({});
    }

    // Blocks until `count` grouped writes wait in the queue (bounded so a fault fails, not hangs).
    bool wait_for_queued(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return queued_ >= count; });
    }

    static bool log_row(SqliteDesktopStateStore &store, int writer, int seq, QString *error)
    {
        return store.exec_sql(QStringLiteral("insert into grouped_log (writer, seq) values (%1, %2)")
                                  .arg(writer)
                                  .arg(seq),
            error);
    }

    // Writer 0 leads and holds its group open until the other `writers - 1` have queued behind
    // it; every writer runs `write` (writer 0's after the others have queued).
    std::vector<Outcome> write_together(int writers,
        const std::function<bool(SqliteDesktopStateStore &, int writer, QString *error)> &write)
    {
        std::vector<Outcome> outcomes(writers);
        std::promise<void> leading;
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            SqliteDesktopStateStore store(path());
            if (!store.open(&outcomes[0].error))
                return;
            bool told = false;
            outcomes[0].ok = store.write_grouped(
                [&](SqliteDesktopStateStore &group, QString *error) {
                    if (!told) {
                        told = true;
                        leading.set_value();
                    }
                    if (!wait_for_queued(static_cast<std::size_t>(writers - 1))) {
                        *error = QStringLiteral("the others never queued");
                        return false;
                    }
                    return write(group, 0, error);
                },
                &outcomes[0].error);
            if (!told)
                leading.set_value();
        });
        leading.get_future().wait();
        for (int writer = 1; writer < writers; ++writer) {
            threads.emplace_back([&, writer] {
                SqliteDesktopStateStore store(path());
                if (!store.open(&outcomes[writer].error))
                    return;
                outcomes[writer].ok = store.write_grouped(
                    [&](SqliteDesktopStateStore &group, QString *error) { return write(group, writer, error); },
                    &outcomes[writer].error);
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        return outcomes;
    }

    QStringList logged_writers() const
    {
        RawConnection raw(path());
        return raw.rows(QStringLiteral("select writer from grouped_log order by writer"));
    }

    std::unique_ptr<SqliteDesktopStateStore> setup_store_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t queued_ = 0;
    std::atomic_int commits_ {0};
};

// Lanes that checkpoint at the same moment each paid a durable commit and queued on the write
// lock for the others'; writers waiting together now share one.
TEST_F(GroupCommitTest, WritersWaitingTogetherShareOneCommit)
{
    constexpr int kWriters = 6;
    const std::vector<Outcome> outcomes = write_together(kWriters,
        [](SqliteDesktopStateStore &store, int writer, QString *error) { return log_row(store, writer, 1, error); });
    for (int writer = 0; writer < kWriters; ++writer)
        EXPECT_TRUE(outcomes[writer].ok) << writer << ": " << outcomes[writer].error.toStdString();
    EXPECT_EQ(commits_.load(), 1);
    EXPECT_EQ(logged_writers(),
        (QStringList {QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"),
            QStringLiteral("4"), QStringLiteral("5")}));
}

// A member whose statements fail must not take the others' writes down with it, nor keep any
// of its own.
TEST_F(GroupCommitTest, AFailingWriteIsRolledBackAloneAndReportsItsOwnError)
{
    const std::vector<Outcome> outcomes
        = write_together(3, [](SqliteDesktopStateStore &store, int writer, QString *error) {
              if (!log_row(store, writer, 1, error))
                  return false;
              if (writer != 1)
                  return true;
              *error = QStringLiteral("writer one refused");
              return false;
          });
    EXPECT_TRUE(outcomes[0].ok) << outcomes[0].error.toStdString();
    EXPECT_FALSE(outcomes[1].ok);
    EXPECT_EQ(outcomes[1].error, QStringLiteral("writer one refused"));
    EXPECT_TRUE(outcomes[2].ok) << outcomes[2].error.toStdString();
    EXPECT_EQ(commits_.load(), 1);
    EXPECT_EQ(logged_writers(), (QStringList {QStringLiteral("0"), QStringLiteral("2")}));
}

// A commit the disk refuses keeps none of the group: every member must hear so, each with the
// commit's error, and each may write again.
TEST_F(GroupCommitTest, AFailedGroupCommitFailsEveryWriteInItAndEachMayRetry)
{
    state_store::set_write_group_commit_hook_for_testing([](QString *error) {
        *error = QStringLiteral("disk refused the commit");
        return false;
    });
    const std::vector<Outcome> outcomes = write_together(3,
        [](SqliteDesktopStateStore &store, int writer, QString *error) { return log_row(store, writer, 1, error); });
    for (const Outcome &outcome : outcomes) {
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error, QStringLiteral("disk refused the commit"));
    }
    EXPECT_EQ(commits_.load(), 0);
    EXPECT_TRUE(logged_writers().isEmpty());

    state_store::set_write_group_commit_hook_for_testing({});
    auto store = open_store();
    for (int writer = 0; writer < 3; ++writer) {
        QString error;
        EXPECT_TRUE(store->write_grouped(
            [&](SqliteDesktopStateStore &group, QString *write_error) { return log_row(group, writer, 2, write_error); },
            &error))
            << error.toStdString();
    }
    EXPECT_EQ(logged_writers(), (QStringList {QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2")}));
}

// The runtime's completion group holds the write lock while a lane checkpoints: the lane's write
// joins that group's commit rather than waiting for the lock and committing again.
TEST_F(GroupCommitTest, AnOpenWriteGroupTakesInTheWritesWaitingAsItCommits)
{
    auto runtime = open_store();
    ASSERT_TRUE(runtime->begin_write_group());
    ASSERT_TRUE(log_row(*runtime, 0, 1, nullptr));
    Outcome lane;
    std::thread lane_thread([&] {
        SqliteDesktopStateStore store(path());
        if (!store.open(&lane.error))
            return;
        lane.ok = store.write_grouped(
            [](SqliteDesktopStateStore &group, QString *error) { return log_row(group, 1, 1, error); }, &lane.error);
    });
    ASSERT_TRUE(wait_for_queued(1));
    QString error;
    EXPECT_TRUE(runtime->commit_write_group(&error)) << error.toStdString();
    lane_thread.join();
    EXPECT_TRUE(lane.ok) << lane.error.toStdString();
    EXPECT_EQ(commits_.load(), 1);
    EXPECT_EQ(logged_writers(), (QStringList {QStringLiteral("0"), QStringLiteral("1")}));
}

// Lanes queued while the runtime's group holds the lock: one leads and waits for the lock, the
// others wait for it; the group's commit takes all of them, and each hears of its own write.
TEST_F(GroupCommitTest, WritersBehindALeaderWaitingOnAnOpenGroupLandWithItsCommit)
{
    constexpr int kLanes = 4;
    auto runtime = open_store();
    ASSERT_TRUE(runtime->begin_write_group());
    ASSERT_TRUE(log_row(*runtime, 0, 1, nullptr));
    std::vector<Outcome> lanes(kLanes);
    std::vector<std::thread> threads;
    for (int lane = 0; lane < kLanes; ++lane) {
        threads.emplace_back([&, lane] {
            SqliteDesktopStateStore store(path());
            if (!store.open(&lanes[lane].error))
                return;
            lanes[lane].ok = store.write_grouped(
                [lane](SqliteDesktopStateStore &group, QString *error) { return log_row(group, lane + 1, 1, error); },
                &lanes[lane].error, kDesktopStateCheckpointBeginAttempts);
        });
    }
    ASSERT_TRUE(wait_for_queued(kLanes));
    QString error;
    EXPECT_TRUE(runtime->commit_write_group(&error)) << error.toStdString();
    for (std::thread &thread : threads)
        thread.join();
    for (int lane = 0; lane < kLanes; ++lane)
        EXPECT_TRUE(lanes[lane].ok) << lane << ": " << lanes[lane].error.toStdString();
    EXPECT_EQ(logged_writers(), (QStringList {QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2"),
                                    QStringLiteral("3"), QStringLiteral("4")}));
}

// Each caller's writes land in the order it made them, whether it led a group or waited in one.
TEST_F(GroupCommitTest, EachWritersOwnOrderIsKeptAcrossGroups)
{
    constexpr int kWriters = 4;
    constexpr int kWrites = 25;
    std::vector<std::thread> threads;
    std::atomic_int failures {0};
    for (int writer = 0; writer < kWriters; ++writer) {
        threads.emplace_back([&, writer] {
            SqliteDesktopStateStore store(path());
            if (!store.open()) {
                ++failures;
                return;
            }
            for (int seq = 0; seq < kWrites; ++seq) {
                if (!store.write_grouped([&](SqliteDesktopStateStore &group, QString *error) {
                        return log_row(group, writer, seq, error);
                    }))
                    ++failures;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(commits_.load(), kWriters * kWrites);
    RawConnection raw(path());
    for (int writer = 0; writer < kWriters; ++writer) {
        QStringList expected;
        for (int seq = 0; seq < kWrites; ++seq)
            expected << QString::number(seq);
        EXPECT_EQ(raw.rows(QStringLiteral("select seq from grouped_log where writer = %1 order by rowid").arg(writer)),
            expected)
            << writer;
    }
}

// Sixteen lanes each held a connection of their own while one of them led the commit for all.
// A writer without one asks for a connection only when it has to lead: writes that wait in
// another's group take none, a lone one leads on the one it is handed and lets it go after, and
// one that cannot have its connection fails alone with that error, writing nothing.
TEST_F(GroupCommitTest, AWriterWithoutAConnectionTakesOneOnlyToLead)
{
    std::atomic_int asked {0};
    std::atomic_bool refuse {false};
    std::weak_ptr<SqliteDesktopStateStore> handed;
    const SqliteDesktopStateStore::LeadingConnection lead_on
        = [&](QString *error) -> std::shared_ptr<SqliteDesktopStateStore> {
        ++asked;
        if (refuse.load()) {
            *error = QStringLiteral("no connection to lead on");
            return nullptr;
        }
        auto store = std::make_shared<SqliteDesktopStateStore>(path());
        if (!store->open(error))
            return nullptr;
        handed = store;
        return store;
    };
    const auto write_without_connection = [&](int writer, int seq, Outcome &outcome) {
        outcome.ok = SqliteDesktopStateStore::write_grouped_leading_on(path(), lead_on,
            [&](SqliteDesktopStateStore &group, QString *error) { return log_row(group, writer, seq, error); },
            &outcome.error);
    };

    auto runtime = open_store();
    ASSERT_TRUE(runtime->begin_write_group());
    ASSERT_TRUE(log_row(*runtime, 0, 1, nullptr));
    constexpr int kWaiting = 4;
    std::vector<Outcome> waiting(kWaiting);
    std::vector<std::thread> threads;
    for (int writer = 1; writer <= kWaiting; ++writer)
        threads.emplace_back([&, writer] { write_without_connection(writer, 1, waiting[writer - 1]); });
    // One of them leads and waits for the runtime's write lock; its group's commit takes them all.
    ASSERT_TRUE(wait_for_queued(kWaiting));
    QString error;
    EXPECT_TRUE(runtime->commit_write_group(&error)) << error.toStdString();
    for (std::thread &thread : threads)
        thread.join();
    for (const Outcome &outcome : waiting)
        EXPECT_TRUE(outcome.ok) << outcome.error.toStdString();
    EXPECT_LE(asked.load(), 1);
    EXPECT_EQ(logged_writers(), (QStringList {QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2"),
                                    QStringLiteral("3"), QStringLiteral("4")}));

    asked = 0;
    Outcome alone;
    write_without_connection(5, 1, alone);
    EXPECT_TRUE(alone.ok) << alone.error.toStdString();
    EXPECT_EQ(asked.load(), 1);
    EXPECT_TRUE(handed.expired());

    refuse = true;
    Outcome refused;
    write_without_connection(6, 1, refused);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, QStringLiteral("no connection to lead on"));
    EXPECT_EQ(logged_writers().size(), 6);
}

} // namespace sqlite_desktop_state_store_group_commit_test
