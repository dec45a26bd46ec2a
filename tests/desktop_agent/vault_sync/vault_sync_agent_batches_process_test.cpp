// A first sync of more files than one pass may queue, in the real agent over IPC against the
// devservice: the folder is scanned a bounded number of times while the uploads a pass held go
// out in batches; a file changed by the user's own programs between batches, or watches that
// lost events, bring a whole pass back and nothing goes up stale.
#include "devservice/core/dev_service.h"
#include "support/vault_sync_agent.h"
#include "support/vault_sync_agent_test.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <map>
#include <numeric>

namespace vault_sync_agent_batches_process_test {

using vorlen::desktop::DesktopVaultSyncItem;
using vorlen::desktop::testing::VaultSyncAgent;
using vorlen::desktop::testing::VaultSyncAgentTest;

const QString kPassStarted = QStringLiteral("desktop_agent vault_sync start sync_root_fp=");
const QString kHeldPlan = QStringLiteral("desktop_agent vault_sync held_plan sync_root_fp=");
const QString kHeldBatch = QStringLiteral("desktop_agent vault_sync held_batch sync_root_fp=");
const QString kHeldDropped
    = QStringLiteral("desktop_agent vault_sync held_plan_dropped sync_root_fp=");
// Ten folders of 110 files: more than twice what one pass may queue.
constexpr int kFolders = 10;
constexpr int kFilesPerFolder = 110;
constexpr int kFiles = kFolders * kFilesPerFolder;
// Slow enough that the first batch is still going up while the test changes held files, also
// on a loaded host: each block takes seconds until the test lifts the limit.
constexpr std::int64_t kCrawlBytesPerSecond = 64;

class VaultSyncBatchesProcessTest : public VaultSyncAgentTest
{
protected:
    VaultSyncBatchesProcessTest()
        : VaultSyncAgentTest(
            QStringLiteral("cal"), QStringLiteral("Archive"), QStringLiteral("vault-sync-batches"))
    {
    }

    [[nodiscard]] static QString file_path(int folder, int file)
    {
        return QStringLiteral("d%1/f%2.txt")
            .arg(folder, 2, 10, QLatin1Char('0'))
            .arg(file, 3, 10, QLatin1Char('0'));
    }

    void write_tree()
    {
        for (int d = 0; d < kFolders; ++d) {
            ASSERT_TRUE(
                QDir().mkpath(folder + QStringLiteral("/d%1").arg(d, 2, 10, QLatin1Char('0'))));
            for (int f = 0; f < kFilesPerFolder; ++f)
                ASSERT_NO_FATAL_FAILURE(
                    write(file_path(d, f), "content of " + file_path(d, f).toUtf8()));
        }
    }

    // The tree synchronised with its blocks crawling up, until the first pass held what it did
    // not queue.
    void start_crawling_first_sync()
    {
        ASSERT_NO_FATAL_FAILURE(write_tree());
        ASSERT_TRUE(host.service().vault_blocks_rate(kCrawlBytesPerSecond));
        ASSERT_NO_FATAL_FAILURE(start_signed_in_and_unlocked());
        ASSERT_TRUE(VaultSyncAgent::result_ok(agent->enable(folder))) << log_tail();
        ASSERT_TRUE(agent->wait_for_log_count(kHeldPlan, 1, 120000)) << log_tail();
    }

    void write(const QString &relative_path, const QByteArray &content) const
    {
        QFile file(folder + QLatin1Char('/') + relative_path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(content), content.size());
    }

    // One of the user's own programs, in the synchronised folder.
    [[nodiscard]] bool run(
        const QString &program, const QStringList &arguments, const QString &in = QString())
    {
        QProcess process;
        process.setWorkingDirectory(in.isEmpty() ? folder : in);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
        const bool ended = process.waitForFinished(60000);
        if (!ended || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            ADD_FAILURE() << program.toStdString()
                          << " failed: " << process.readAll().toStdString();
            return false;
        }
        return true;
    }

    // Every upload ended and each of `paths` (and its folders) has its row, nothing else.
    [[nodiscard]] bool wait_until_tracked(const QString &root_id, std::size_t rows, int timeout_ms)
    {
        return agent->process().wait_for(
            [&] {
                return agent->unfinished_sync_rows(root_id).empty()
                    && agent->tracking_rows(root_id).size() == rows;
            },
            timeout_ms);
    }

    [[nodiscard]] std::map<QString, DesktopVaultSyncItem> rows_by_path(const QString &root_id) const
    {
        std::map<QString, DesktopVaultSyncItem> rows;
        for (const DesktopVaultSyncItem &row : agent->tracking_rows(root_id))
            rows.emplace(row.relative_path, row);
        return rows;
    }

    // The numbers after `key=` in the log lines that hold `marker`, in order.
    [[nodiscard]] QList<int> numbers_after(const QString &marker, const QString &key)
    {
        QList<int> counts;
        const QRegularExpression number(key + QStringLiteral("=(\\d+)"));
        for (const QString &line : agent->log_text().split(QLatin1Char('\n'))) {
            if (line.contains(marker))
                counts.append(number.match(line).captured(1).toInt());
        }
        return counts;
    }

    std::string log_tail() { return "\nlog tail:\n" + agent->log_text().right(6000).toStdString(); }
};

TEST_F(VaultSyncBatchesProcessTest,
    AFirstSyncLargerThanOnePassQueuesScansTheFolderABoundedNumberOfTimes)
{
    ASSERT_NO_FATAL_FAILURE(write_tree());
    ASSERT_NO_FATAL_FAILURE(start_signed_in_and_unlocked());
    ASSERT_TRUE(VaultSyncAgent::result_ok(agent->enable(folder))) << log_tail();
    ASSERT_TRUE(agent->process().wait_for([&] { return !agent->sync_root_id().isEmpty(); }, 60000));
    const QString root_id = agent->sync_root_id();
    ASSERT_TRUE(wait_until_tracked(root_id, kFiles + kFolders, 600000))
        << agent->tracking_rows(root_id).size() << " rows" << log_tail();

    // The first pass queued 500 and held 600, which went out in batches as the queue ran low;
    // whole passes ran only at the start and once the held uploads were out. When every
    // low-water mark planned the whole folder again, this tree took four, and a larger one a
    // pass for every 250 files.
    // A slow host may take longer than a held plan lives: each plan that aged explains one
    // more whole pass, which reads the vault again, and nothing else may.
    const int aged = agent->log_count(QStringLiteral("reason=aged"));
    EXPECT_EQ(numbers_after(kHeldPlan, QStringLiteral("held")).value(0), kFiles - 500)
        << log_tail();
    const QList<int> batches = numbers_after(kHeldBatch, QStringLiteral("queued"));
    EXPECT_GE(batches.size(), 2);
    if (aged == 0) {
        EXPECT_EQ(std::accumulate(batches.cbegin(), batches.cend(), 0), kFiles - 500);
    }
    EXPECT_LE(agent->passes_started() - aged, 3) << log_tail();
    const std::map<QString, DesktopVaultSyncItem> rows = rows_by_path(root_id);
    for (int d = 0; d < kFolders; ++d) {
        for (int f = 0; f < kFilesPerFolder; ++f) {
            const auto row = rows.find(file_path(d, f));
            ASSERT_NE(row, rows.end()) << file_path(d, f).toStdString();
            EXPECT_EQ(row->second.local_size,
                QByteArray("content of " + file_path(d, f).toUtf8()).size());
        }
    }
}

TEST_F(VaultSyncBatchesProcessTest,
    AFileEditedRemovedOrRenamedBetweenBatchesIsPlannedAgainNotUploadedStale)
{
    ASSERT_NO_FATAL_FAILURE(start_crawling_first_sync());
    const QString root_id = agent->sync_root_id();
    ASSERT_EQ(agent->log_count(kHeldBatch), 0) << "the first batch is still going up" << log_tail();

    // The last folder's files are held. rsync writes a new version beside the old one and
    // renames it over; mv and rm as a user types them.
    const QString edited = file_path(kFolders - 1, 100);
    const QString renamed = file_path(kFolders - 1, 101);
    const QString removed = file_path(kFolders - 1, 102);
    const QString staging = QDir(dir.path()).filePath(QStringLiteral("staging"));
    ASSERT_TRUE(QDir().mkpath(staging + QStringLiteral("/d09")));
    const QByteArray new_content = "a longer, edited content of " + edited.toUtf8();
    {
        QFile file(staging + QLatin1Char('/') + edited);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(new_content), new_content.size());
    }
    ASSERT_TRUE(run(QStringLiteral("rsync"),
        { QStringLiteral("-rt"), staging + QLatin1Char('/'), folder + QLatin1Char('/') }));
    ASSERT_TRUE(run(QStringLiteral("mv"), { renamed, QStringLiteral("d09/moved.txt") }));
    ASSERT_TRUE(run(QStringLiteral("rm"), { removed }));
    ASSERT_TRUE(agent->wait_for_log_count(kHeldDropped, 1, 60000)) << log_tail();
    ASSERT_TRUE(host.service().vault_blocks_rate(0));

    ASSERT_TRUE(wait_until_tracked(root_id, kFiles - 1 + kFolders, 600000))
        << agent->tracking_rows(root_id).size() << " rows" << log_tail();
    const std::map<QString, DesktopVaultSyncItem> rows = rows_by_path(root_id);
    ASSERT_TRUE(rows.contains(edited));
    // What went up is the edited file, not the version the first pass planned.
    EXPECT_EQ(rows.at(edited).local_size, new_content.size());
    EXPECT_TRUE(rows.contains(QStringLiteral("d09/moved.txt")));
    EXPECT_FALSE(rows.contains(renamed));
    EXPECT_FALSE(rows.contains(removed));
    EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/d09/moved.txt")))
        << "nothing of the user's is touched";
    EXPECT_FALSE(QFile::exists(folder + QLatin1Char('/') + removed));
}

TEST_F(VaultSyncBatchesProcessTest, WatchesThatLostEventsBringAWholePassBackInPlaceOfTheNextBatch)
{
    agent->set_environment_value(
        QStringLiteral("VF_TEST_VAULT_SYNC_WATCH_FAULT"), QStringLiteral("overflow"));
    ASSERT_NO_FATAL_FAILURE(start_crawling_first_sync());
    const QString root_id = agent->sync_root_id();

    // A new file in a watched folder: its event comes with the kernel's overflow record, so the
    // watches may have missed others. The pass it asks for holds again, but the batch after it
    // does not go out on watches that lost events: another whole pass runs in its place.
    ASSERT_TRUE(agent->wait_for_log_count(QStringLiteral("reason=final-paths"), 1, 120000))
        << log_tail();
    ASSERT_TRUE(run(QStringLiteral("touch"), { QStringLiteral("d00/new.txt") }));
    ASSERT_TRUE(agent->wait_for_log_count(QStringLiteral("watcher_overflow"), 1, 60000))
        << log_tail();
    ASSERT_TRUE(agent->wait_for_log_count(kHeldDropped, 1, 60000)) << log_tail();
    ASSERT_TRUE(agent->wait_for_log_count(kHeldPlan, 2, 120000)) << log_tail();
    ASSERT_TRUE(host.service().vault_blocks_rate(0));
    ASSERT_TRUE(agent->wait_for_log_count(QStringLiteral("reason=watch_degraded"), 1, 300000))
        << log_tail();

    ASSERT_TRUE(wait_until_tracked(root_id, kFiles + 1 + kFolders, 600000))
        << agent->tracking_rows(root_id).size() << " rows" << log_tail();
    EXPECT_TRUE(rows_by_path(root_id).contains(QStringLiteral("d00/new.txt")));
}

} // namespace vault_sync_agent_batches_process_test
