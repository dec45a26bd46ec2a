// Single-file vault uploads and downloads through the admission and the coordinator against
// the devservice: the round trip, the refusals, and admissions that turn stale.
#include "../agent_vault_test_support.h"
#include "support/qt_gtest_printers.h"

#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/ipc/desktop_agent_ipc_priority_gate.h"
#include "desktop_agent/runtime/desktop_agent_runtime_composition_hooks.h"
#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_coordinator_testing.h"

#include "desktop_client/secure_store/desktop_vault_transfer_sealing.h"
#include "desktop_client/secure_store/desktop_vault_upload_key_bundle.h"
#include "desktop_client/state/sqlite_desktop_state_store_p.h"
#include "desktop_client/transfers/desktop_transfer_secret_ref.h"
#include "desktop_client/transfers/desktop_upload_source.h"
#include "support/tree_digests.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <functional>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include <atomic>

#include <atomic>
#include <future>
#include <mutex>

#include <sys/stat.h>

namespace vorlen::desktop::agent_detail::agent_vault_transfers_test {

using vault_testing::VaultAgent;
using vf::test_support::sha256_of_file;
using State = DesktopTransferQueueState;

QString error_of(const QJsonObject &response)
{
    return VaultAgent::vault_of(response).value(QStringLiteral("error")).toString();
}

class AgentVaultTransfersTest : public vault_testing::SeededVaultTest
{
protected:
    void SetUp() override
    {
        SeededVaultTest::SetUp();
        a = agent(QStringLiteral("agent"));
        a->session().secure_store_available = true;
        ASSERT_TRUE(open(*a));
    }

    bool open(VaultAgent &agent)
    {
        if (!VaultAgent::ok(agent.call(QStringLiteral("vault.refreshWorkspaces"))) || !agent.settle())
            return false;
        for (const vault::VaultWorkspace &workspace : agent.state().workspaces) {
            if (workspace.vault_id == v.vault_id && agent.state().selected_workspace_id != workspace.workspace_id
                && (!VaultAgent::ok(agent.call(QStringLiteral("vault.selectWorkspace"),
                                               QJsonObject{{QStringLiteral("workspace_id"), workspace.workspace_id}}))
                    || !agent.settle()))
                return false;
        }
        if (!VaultAgent::ok(agent.call(QStringLiteral("vault.unlock"), vault_testing::setup_unlock_params(ada))))
            return false;
        return vf::test_support::wait_until([&] { return agent.state().browser_loaded; }, 30000) && agent.settle()
               && VaultAgent::ok(agent.call(QStringLiteral("vault.browse")));
    }

    QString write_file(const QString &name, qint64 size, bool random = true)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        if (random) {
            QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()),
                                                  static_cast<qsizetype>(size / 4));
            file.write(bytes);
        } else {
            EXPECT_TRUE(file.resize(size));
        }
        return path;
    }

    int file_objects()
    {
        int count = 0;
        for (const QJsonValue &object : host.service().vault_state(v.vault_id).value(QStringLiteral("objects")).toArray())
            count += object.toObject().value(QStringLiteral("type")).toString() == QStringLiteral("file");
        return count;
    }

    std::optional<DesktopTransferQueueRecord> only_row()
    {
        if (a->state().vault_records.size() != 1)
            return std::nullopt;
        return a->state().vault_records.front();
    }

    // Queues the file, waits for its one row to end either way and expects it completed.
    void upload_to_its_end(const QString &source)
    {
        ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.queueUploadFile"),
                                           QJsonObject{{QStringLiteral("local_path"), source}})));
        ASSERT_TRUE(vf::test_support::wait_until(
            [&] {
                const std::optional<DesktopTransferQueueRecord> row = only_row();
                return row && (row->state == State::completed || row->state == State::failed);
            },
            30000));
        EXPECT_EQ(only_row()->state, State::completed) << only_row()->safe_error_message.toStdString();
    }

    bool wait_for_row(State state, int timeout_ms = 60000)
    {
        return vf::test_support::wait_until(
            [&] {
                const std::optional<DesktopTransferQueueRecord> row = only_row();
                return row && row->state == state;
            },
            timeout_ms);
    }

    bool saw(vault::VaultTransferState state) const
    {
        for (const auto &entry : a->transfer_states) {
            if (entry.second == state)
                return true;
        }
        return false;
    }

    QStringList upload_keys() const
    {
        QStringList keys;
        for (const QString &key : secrets->keys()) {
            if (key.startsWith(QStringLiteral("vf_vault_upload_")))
                keys.append(key);
        }
        return keys;
    }

    std::vector<DesktopVaultResumeRecord> stored_resume_records()
    {
        SqliteDesktopStateStore store(a->session().state_store_path);
        EXPECT_TRUE(store.open());
        return store.all_vault_resume_records();
    }

    std::vector<DesktopTransferQueueRecord> stored_rows()
    {
        SqliteDesktopStateStore store(a->session().state_store_path);
        EXPECT_TRUE(store.open());
        return store.transfer_queue_records();
    }

    // A local tree Trip/{a.bin, day1/{b.bin, c.bin}, day1/deep/d.bin} as the window's scan sends it.
    QJsonObject folder_request()
    {
        QDir().mkpath(dir.filePath(QStringLiteral("Trip/day1/deep")));
        const auto file = [&](const QString &relative, qint64 size, const char *parent) {
            const QString path = write_file(relative, size);
            return QJsonObject{{QStringLiteral("local_path"), path},
                               {QStringLiteral("parent_client_directory_id"), QString::fromLatin1(parent)},
                               {QStringLiteral("relative_path"), relative},
                               {QStringLiteral("display_path"), relative},
                               {QStringLiteral("file_size"), QString::number(size)},
                               {QStringLiteral("last_modified_ms"), QFileInfo(path).lastModified().toMSecsSinceEpoch()}};
        };
        const auto directory = [](const char *id, const char *parent, const char *name) {
            return QJsonObject{{QStringLiteral("client_directory_id"), QString::fromLatin1(id)},
                               {QStringLiteral("parent_client_directory_id"), QString::fromLatin1(parent)},
                               {QStringLiteral("name"), QString::fromLatin1(name)}};
        };
        return QJsonObject{
            {QStringLiteral("parent_object_id"), a->state().current_object_id},
            // The child first: resolution does not depend on order.
            {QStringLiteral("directories"), QJsonArray{directory("d", "day1", "deep"), directory("trip", "", "Trip"),
                                                       directory("day1", "trip", "day1")}},
            {QStringLiteral("files"),
             QJsonArray{file(QStringLiteral("Trip/a.bin"), 70000, "trip"), file(QStringLiteral("Trip/day1/b.bin"), 5, "day1"),
                        file(QStringLiteral("Trip/day1/c.bin"), 9, "day1"),
                        file(QStringLiteral("Trip/day1/deep/d.bin"), 1024 * 1024 + 3, "d")}},
        };
    }

    std::optional<vault::VaultEntry> listed(const QString &name)
    {
        for (const vault::VaultEntry &entry : a->state().browser.entries) {
            if (entry.name == name)
                return entry;
        }
        return std::nullopt;
    }

    bool browse_into(const QString &name)
    {
        const std::optional<vault::VaultEntry> entry = listed(name);
        return entry && entry->type == QStringLiteral("folder")
               && VaultAgent::ok(a->call(QStringLiteral("vault.browse"),
                                         QJsonObject{{QStringLiteral("object_id"), entry->object_id}}));
    }

    int rows_in(State state)
    {
        int count = 0;
        for (const DesktopTransferQueueRecord &row : a->state().vault_records)
            count += row.state == state;
        return count;
    }

    // A fresh agent whose coordinator gives up on a held database after 100 ms, and a second
    // connection to that database for the case to hold it with.
    std::unique_ptr<SqliteDesktopStateStore> restart_with_short_database_wait(const QString &name)
    {
        state_store::set_busy_timeout_ms_for_testing(100);
        a.reset();
        a = agent(name);
        a->session().secure_store_available = true;
        std::unique_ptr<SqliteDesktopStateStore> holder;
        if (open(*a)) {
            a->coordinator();
            holder = std::make_unique<SqliteDesktopStateStore>(a->session().state_store_path);
        }
        state_store::set_busy_timeout_ms_for_testing(state_store::kBusyTimeoutMs);
        if (holder && !holder->open())
            holder.reset();
        return holder;
    }

    // Every secret and resume row of the ended uploads is gone, in memory and on disk.
    void expect_uploads_cleaned_up()
    {
        EXPECT_TRUE(vf::test_support::wait_until([&] { return upload_keys().isEmpty(); }, 30000))
            << upload_keys().join(QLatin1Char(',')).toStdString();
        EXPECT_TRUE(a->state().resume_records.isEmpty());
        EXPECT_TRUE(stored_resume_records().empty());
    }

    // Runs `files` one-block uploads on two lanes while the coordinator's completion drain is
    // held, so their completed snapshots and ends gather as they do on a busy runtime thread;
    // then runs `before_drain` and the one drain that finds them all.
    bool uploads_end_together(int files, const std::function<void()> &before_drain = {})
    {
        a.reset();
        a = agent(QStringLiteral("together"), nullptr, 2);
        a->session().secure_store_available = true;
        a->coordinator_tuning.max_active_transfers = 2;
        if (!open(*a)) {
            ADD_FAILURE() << "the agent did not open";
            return false;
        }
        auto &impl = AgentVaultTransferCoordinatorTesting::impl(a->coordinator());
        impl.drain_held_for_testing = true;
        for (int i = 0; i < files; ++i) {
            const QString source = write_file(QStringLiteral("together-%1.bin").arg(i), 3000 + i);
            const QJsonObject answer =
                a->call(QStringLiteral("vault.queueUploadFile"), QJsonObject{{QStringLiteral("local_path"), source}});
            if (!VaultAgent::ok(answer)) {
                ADD_FAILURE() << error_of(answer).toStdString();
                return false;
            }
        }
        // Each worker's end waits behind its transfer's completed snapshot.
        const auto waiting = [&](bool completion) {
            return std::count_if(impl.drain_events.begin(), impl.drain_events.end(),
                                 [&](const auto &event) { return event.completion == completion; });
        };
        if (!vf::test_support::wait_until([&] { return waiting(false) == files; }, 60000)) {
            ADD_FAILURE() << waiting(true) << " completions and " << waiting(false) << " ends of " << files
                          << " waiting";
            return false;
        }
        EXPECT_EQ(waiting(true), files);
        EXPECT_EQ(a->state().transfer_workers.size(), files) << "an end was handled before its completion";
        EXPECT_EQ(rows_in(State::completed), 0);
        if (before_drain)
            before_drain();
        impl.drain_held_for_testing = false;
        impl.drain_completions();
        return true;
    }

    // A download of a file put in the vault for it, whose prepare request the service carries
    // out and answers only at `release_held()`: a transfer under way for as long as a test needs
    // one, with the block store free for others. Its object id.
    std::optional<QString> start_held_download(const QString &name)
    {
        QByteArray content(64 * 1024, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(content.data()), content.size() / 4);
        const auto film = seed.upload_file(ada, v, QString(), name, content);
        if (!film || !VaultAgent::ok(a->call(QStringLiteral("vault.browse")))) {
            ADD_FAILURE() << seed.last_error().toStdString();
            return std::nullopt;
        }
        const QString prepare = QStringLiteral("/api/v1/vaults/%1/prepare-download").arg(v.vault_id);
        devservice::DevFault held;
        held.hold_reply = true;
        host.service().queue_fault(prepare, held);
        host.service().clear_requests();
        const QJsonObject answer = a->call(QStringLiteral("vault.queueDownloadFile"),
            QJsonObject{{QStringLiteral("object_id"), film->object_id},
                {QStringLiteral("output_path"), dir.filePath(name)}});
        if (!VaultAgent::ok(answer)
            || !vf::test_support::wait_until(
                [&] { return !host.service().requests_to(prepare).isEmpty() && !a->state().transfer_workers.isEmpty(); },
                60000)) {
            ADD_FAILURE() << "the download did not reach its held reply";
            return std::nullopt;
        }
        return film->object_id;
    }

    int stored_rows_in(State state)
    {
        int count = 0;
        for (const DesktopTransferQueueRecord &row : stored_rows())
            count += row.state == state;
        return count;
    }

    std::unique_ptr<VaultAgent> a;
};

TEST_F(AgentVaultTransfersTest, AFileGoesUpAndComesBackEqual)
{
    const QString source = write_file(QStringLiteral("photo.bin"), 3 * 1024 * 1024 + 7);
    const int files_before = file_objects();
    const QJsonObject queued = a->call(QStringLiteral("vault.queueUploadFile"),
                                       QJsonObject{{QStringLiteral("local_path"), QStringLiteral(" ") + source}});
    ASSERT_TRUE(VaultAgent::ok(queued)) << error_of(queued).toStdString();
    // The answer's snapshot already lists the queued transfer.
    EXPECT_EQ(VaultAgent::vault_of(queued).value(QStringLiteral("error")).toString(), QString());
    ASSERT_TRUE(wait_for_row(State::completed)) << (only_row() ? only_row()->safe_error_message.toStdString() : "");
    for (const auto state : {vault::VaultTransferState::preparing, vault::VaultTransferState::uploading,
                             vault::VaultTransferState::finalizing, vault::VaultTransferState::completed})
        EXPECT_TRUE(saw(state)) << static_cast<int>(state);
    EXPECT_EQ(a->lanes_busy_seen, 1);
    EXPECT_EQ(file_objects(), files_before + 1);
    // The worker's end frees its lane and asks for one presentation refresh.
    EXPECT_TRUE(vf::test_support::wait_until([&] { return a->state().transfer_workers.isEmpty(); }, 30000));
    EXPECT_EQ(a->presentation_refreshes, 1);
    EXPECT_EQ(a->runtime().runtime_thread_resources().lane_pool.busyCount(), 0);
    EXPECT_TRUE(stored_resume_records().empty());
    EXPECT_TRUE(upload_keys().isEmpty()) << upload_keys().join(QLatin1Char(',')).toStdString();

    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.browse"))));
    QString object_id;
    for (const vault::VaultEntry &entry : a->state().browser.entries) {
        if (entry.name == QStringLiteral("photo.bin"))
            object_id = entry.object_id;
    }
    ASSERT_FALSE(object_id.isEmpty());
    a->transfer_states.clear();
    a->state().vault_records.clear();
    const QString output = dir.filePath(QStringLiteral("back.bin"));
    const QJsonObject download = a->call(
        QStringLiteral("vault.queueDownloadFile"),
        QJsonObject{{QStringLiteral("object_id"), object_id}, {QStringLiteral("output_path"), output + QStringLiteral("  ")}});
    ASSERT_TRUE(VaultAgent::ok(download)) << error_of(download).toStdString();
    ASSERT_TRUE(wait_for_row(State::completed)) << (only_row() ? only_row()->safe_error_message.toStdString() : "");
    EXPECT_TRUE(saw(vault::VaultTransferState::downloading));
    EXPECT_TRUE(vf::test_support::wait_until([&] { return a->state().transfer_workers.isEmpty(); }, 30000));
    EXPECT_EQ(sha256_of_file(output), sha256_of_file(source));
    EXPECT_EQ(a->presentation_refreshes, 1) << "downloads do not refresh the presentation";
    EXPECT_TRUE(stored_resume_records().empty());
}

// The window's request holds background work back until its answer has left, so the pass the
// admission runs finds the gate shut; the pass the gate runs once it opens starts the upload,
// not the queue timer (a day away here), and the lane the first frees takes the second at once.
TEST_F(AgentVaultTransfersTest, AdmittedUploadsStartOnceTheRequestIsAnsweredWithoutTheQueueTimer)
{
    constexpr int kDayMs = 24 * 3600 * 1000;
    a.reset();
    a = std::make_unique<VaultAgent>(host, seed, ada, secrets, dir.filePath(QStringLiteral("prompt.sqlite")),
                                     AgentVaultRuntimeService::Configuration{1, 1000, kDayMs, 1250});
    a->session().secure_store_available = true;
    ASSERT_TRUE(open(*a));
    QTimer *queue_timer = a->runtime().transfer_coordinator_runtime_references().transfer_queue_timer;
    ASSERT_NE(queue_timer, nullptr);
    int ticks = 0;
    QObject::connect(queue_timer, &QTimer::timeout, [&] { ++ticks; });
    QObject context;
    AgentIpcPriorityGate gate(make_priority_gate_dependencies(
        &context, a->priority_depth, std::make_shared<std::atomic_bool>(false), {},
        [&] { a->coordinator().schedule(); }, {}));

    const QString first = write_file(QStringLiteral("first.bin"), 300 * 1024);
    const QString second = write_file(QStringLiteral("second.bin"), 200 * 1024);
    gate.request_started();
    for (const QString &path : {first, second})
        ASSERT_TRUE(VaultAgent::ok(
            a->call(QStringLiteral("vault.queueUploadFile"), QJsonObject{{QStringLiteral("local_path"), path}})));
    EXPECT_TRUE(a->state().transfer_workers.isEmpty()) << "held back while the request waits";
    EXPECT_EQ(rows_in(State::queued), 2);

    gate.request_admission_released();
    EXPECT_TRUE(vf::test_support::wait_until([&] { return rows_in(State::completed) == 2; }, 60000))
        << "queued " << rows_in(State::queued) << " running " << rows_in(State::running);
    EXPECT_EQ(ticks, 0);
    EXPECT_TRUE(vf::test_support::wait_until([&] { return a->state().transfer_workers.isEmpty(); }, 30000));
    EXPECT_EQ(a->lanes_busy_seen, 1);
}

TEST_F(AgentVaultTransfersTest, BadUploadRequestsAreRefusedAndLeaveNothing)
{
    const QString folder = dir.filePath(QStringLiteral("a-folder"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString fifo = dir.filePath(QStringLiteral("a-fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    struct Case
    {
        const char *name;
        QString path;
        QString error; // empty: any non-empty text
    };
    const Case cases[] = {
        {"blank path", QStringLiteral("   "), QStringLiteral("Select a regular local file.")},
        {"a folder", folder, QString()},
        {"a missing file", dir.filePath(QStringLiteral("missing.bin")), QString()},
        {"a fifo", fifo, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject answer =
            a->call(QStringLiteral("vault.queueUploadFile"), QJsonObject{{QStringLiteral("local_path"), c.path}});
        EXPECT_FALSE(VaultAgent::ok(answer));
        if (c.error.isEmpty())
            EXPECT_FALSE(error_of(answer).isEmpty());
        else
            EXPECT_EQ(error_of(answer), c.error);
    }
    a->session().secure_store_available = false;
    const QString source = write_file(QStringLiteral("ok.bin"), 10);
    EXPECT_EQ(error_of(a->call(QStringLiteral("vault.queueUploadFile"), QJsonObject{{QStringLiteral("local_path"), source}})),
              QStringLiteral("Secure storage is required for restart-resumable Vault uploads."));
    EXPECT_TRUE(a->state().vault_records.empty());
    EXPECT_TRUE(stored_rows().empty());
    EXPECT_TRUE(upload_keys().isEmpty());

}

TEST_F(AgentVaultTransfersTest, BadDownloadRequestsAreRefused)
{
    const QString output = dir.filePath(QStringLiteral("out.bin"));
    struct Case
    {
        const char *name;
        QString object_id;
        QString output_path;
        const char *error;
    };
    const Case cases[] = {
        {"blank output", report.object_id, QStringLiteral("  "), "Choose where to save the Vault download."},
        {"a folder", taxes_folder.object_id, output, "Select a Vault file to download."},
        {"not in the listing", QStringLiteral("no-such-object"), output, "Select a Vault file to download."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject answer = a->call(
            QStringLiteral("vault.queueDownloadFile"),
            QJsonObject{{QStringLiteral("object_id"), c.object_id}, {QStringLiteral("output_path"), c.output_path}});
        EXPECT_FALSE(VaultAgent::ok(answer));
        EXPECT_EQ(error_of(answer), QString::fromUtf8(c.error));
    }
    a->state().unlocked = false;
    EXPECT_EQ(error_of(a->call(QStringLiteral("vault.queueDownloadFile"),
                               QJsonObject{{QStringLiteral("object_id"), report.object_id},
                                           {QStringLiteral("output_path"), output}})),
              QStringLiteral("Unlock key material before downloading."));
    EXPECT_TRUE(stored_rows().empty());
}

TEST_F(AgentVaultTransfersTest, ChunkLayoutFollowsTheFileSize)
{
    a->background_allowed = false; // admitted, never launched
    struct Case
    {
        qint64 size;
        int chunks;
    };
    const Case cases[] = {{0, 1}, {33554432, 1}, {33554433, 2}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        const QString path = write_file(QStringLiteral("sized-%1.bin").arg(++n), c.size, false);
        ASSERT_TRUE(VaultAgent::ok(
            a->call(QStringLiteral("vault.queueUploadFile"), QJsonObject{{QStringLiteral("local_path"), path}})));
    }
    const std::vector<DesktopVaultResumeRecord> stored = stored_resume_records();
    ASSERT_EQ(stored.size(), 3u);
    for (const DesktopVaultResumeRecord &resume : stored) {
        const int expected = resume.file_size == 33554433 ? 2 : 1;
        EXPECT_EQ(resume.chunk_count, expected) << resume.file_size;
        EXPECT_EQ(resume.chunk_size, 33554432);
        EXPECT_TRUE(resume.auto_resume);
        EXPECT_EQ(resume.upload_file_key_ref, QStringLiteral("vf_vault_upload_key:") + resume.transfer_id);
        EXPECT_TRUE(secrets->value(resume.upload_file_key_ref).has_value());
    }
    EXPECT_EQ(stored_rows().size(), 3u);
}

TEST_F(AgentVaultTransfersTest, AStaleAdmissionTakesItsRowsAndKeyBack)
{
    const QString source = write_file(QStringLiteral("late.bin"), 100);
    const auto reply = a->start(QStringLiteral("vault.queueUploadFile"), QJsonObject{{QStringLiteral("local_path"), source}});
    // The apply step runs on this thread, so it sees the moved generation whatever the job did.
    ++a->runtime().worker_generation();
    a->state().error = QStringLiteral("left by the switch");
    ASSERT_TRUE(vf::test_support::wait_until([&] { return reply->has_value(); }, 30000));
    EXPECT_FALSE(VaultAgent::ok(**reply));
    EXPECT_EQ(error_of(**reply), QStringLiteral("left by the switch"));
    EXPECT_TRUE(a->state().vault_records.empty());
    EXPECT_TRUE(vf::test_support::wait_until([&] { return stored_rows().empty() && upload_keys().isEmpty(); }, 30000));
    EXPECT_TRUE(stored_resume_records().empty());
}

TEST_F(AgentVaultTransfersTest, AStoppedPoolAnswersAtOnce)
{
    a->pool().stop(5000);
    const QString source = write_file(QStringLiteral("x.bin"), 10);
    const QJsonObject answer =
        a->call(QStringLiteral("vault.queueUploadFile"), QJsonObject{{QStringLiteral("local_path"), source}});
    EXPECT_FALSE(VaultAgent::ok(answer));
    EXPECT_EQ(error_of(answer), QStringLiteral("IPC worker is unavailable."));
}

TEST_F(AgentVaultTransfersTest, PauseAndResumeOfARunningUploadThroughTheQueueControls)
{
    ASSERT_TRUE(host.service().vault_blocks_rate(128 * 1024));
    const QString source = write_file(QStringLiteral("slow.bin"), 2 * 1024 * 1024);
    ASSERT_TRUE(VaultAgent::ok(
        a->call(QStringLiteral("vault.queueUploadFile"), QJsonObject{{QStringLiteral("local_path"), source}})));
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return saw(vault::VaultTransferState::encrypting) || saw(vault::VaultTransferState::uploading); }, 60000))
        << [&] {
               std::string seen;
               for (const auto &entry : a->transfer_states)
                   seen += std::to_string(static_cast<int>(entry.second)) + " ";
               return seen;
           }();
    const QString queue_id = only_row()->queue_id;
    ASSERT_FALSE(a->state().transfer_workers.isEmpty());

    const QJsonObject paused = a->call(QStringLiteral("transferQueue.pause"), QJsonObject{{QStringLiteral("queue_id"), queue_id}});
    ASSERT_TRUE(VaultAgent::ok(paused));
    EXPECT_EQ(only_row()->state, State::paused);
    EXPECT_TRUE(only_row()->user_paused);
    // The worker stops on its own; its late snapshots do not move the row again.
    ASSERT_TRUE(vf::test_support::wait_until([&] { return a->state().transfer_workers.isEmpty(); }, 60000));
    EXPECT_EQ(only_row()->state, State::paused);
    bool stored_paused = false;
    for (const DesktopTransferQueueRecord &row : stored_rows())
        stored_paused |= row.queue_id == queue_id && row.state == State::paused && row.user_paused;
    EXPECT_TRUE(stored_paused);

    // A second control while one is in flight changes nothing.
    a->control_state.in_flight = true;
    EXPECT_FALSE(VaultAgent::ok(a->call(QStringLiteral("transferQueue.resume"), QJsonObject{{QStringLiteral("queue_id"), queue_id}})));
    a->control_state.in_flight = false;
    EXPECT_EQ(only_row()->state, State::paused);

    ASSERT_TRUE(host.service().vault_blocks_rate(0));
    ASSERT_TRUE(VaultAgent::ok(
        a->call(QStringLiteral("transferQueue.resume"), QJsonObject{{QStringLiteral("queue_id"), queue_id}})));
    ASSERT_TRUE(wait_for_row(State::completed)) << only_row()->safe_error_message.toStdString();
    EXPECT_TRUE(vf::test_support::wait_until([&] { return a->state().transfer_workers.isEmpty(); }, 30000));
    EXPECT_TRUE(upload_keys().isEmpty());
}

// A paused upload whose saved session no longer opens (a secret column damaged, or naming another
// item, the sealing key's own among them; the key item gone) is a lost session: resumed, it
// fails saying to start again, sends nothing the column named, and its clean-up removes no
// item the column named.
TEST_F(AgentVaultTransfersTest, AnUploadWhoseSavedSessionDoesNotOpenFailsAndSendsOrRemovesNothingItNames)
{
    // A key an earlier test left in this process would seal without this store ever holding it.
    forget_desktop_vault_transfer_seal_keys();
    const QString seal_ref = desktop_vault_transfer_seal_key_ref();
    const QString cookie_ref = QStringLiteral("vf_sid:OTHER");
    secrets->put(cookie_ref, QStringLiteral("cookie-of-another-session"));
    enum class Damage {
        seal_key_name,
        other_item_name,
        bytes_changed,
        key_item_removed,
        file_key_names_seal_key,
        note_names_seal_key,
        code_names_other_item
    };
    const struct
    {
        const char *name;
        Damage damage;
    } cases[] = {
        {"the column names the sealing key", Damage::seal_key_name},
        {"the column names another program's item", Damage::other_item_name},
        {"a sealed byte changed", Damage::bytes_changed},
        {"the key item removed", Damage::key_item_removed},
        {"the file key column names the sealing key", Damage::file_key_names_seal_key},
        {"the sender note column names the sealing key", Damage::note_names_seal_key},
        {"the access code column names another program's item", Damage::code_names_other_item},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(host.service().vault_blocks_rate(128 * 1024));
        const QString source = write_file(QStringLiteral("lost%1.bin").arg(++n), 2 * 1024 * 1024);
        ASSERT_TRUE(VaultAgent::ok(
            a->call(QStringLiteral("vault.queueUploadFile"), QJsonObject{{QStringLiteral("local_path"), source}})));
        ASSERT_TRUE(vf::test_support::wait_until([&] {
            const std::optional<DesktopTransferQueueRecord> row = only_row();
            if (!row)
                return false;
            const auto held = a->state().resume_records.constFind(row->transfer_id.trimmed());
            return held != a->state().resume_records.constEnd() && held->prepared
                   && desktop_is_sealed_transfer_secret(held->upload_prepare_token_ref);
        }, 60000));
        const DesktopTransferQueueRecord row = *only_row();
        ASSERT_TRUE(VaultAgent::ok(
            a->call(QStringLiteral("transferQueue.pause"), QJsonObject{{QStringLiteral("queue_id"), row.queue_id}})));
        ASSERT_TRUE(vf::test_support::wait_until([&] { return a->state().transfer_workers.isEmpty(); }, 60000));
        ASSERT_TRUE(host.service().vault_blocks_rate(0));

        const QString key = row.transfer_id.trimmed();
        const std::optional<QString> seal_value = secrets->value(seal_ref);
        ASSERT_TRUE(seal_value);
        DesktopVaultResumeRecord damaged = a->state().resume_records.value(key);
        const QString a_file_key_ref = damaged.upload_file_key_ref;
        QString column = damaged.upload_prepare_token_ref;
        switch (c.damage) {
        case Damage::seal_key_name:
            column = seal_ref;
            break;
        case Damage::other_item_name:
            column = cookie_ref;
            break;
        case Damage::bytes_changed:
            column[column.size() - 3] = column.at(column.size() - 3) == QLatin1Char('A') ? QLatin1Char('B')
                                                                                         : QLatin1Char('A');
            break;
        case Damage::key_item_removed:
            // As the next process would meet it: the keyring holds no key, this process none either.
            secrets->remove(seal_ref, nullptr);
            forget_desktop_vault_transfer_seal_keys();
            break;
        case Damage::file_key_names_seal_key:
            damaged.upload_file_key_ref = seal_ref;
            break;
        case Damage::note_names_seal_key:
            damaged.sender_note_ref = seal_ref;
            break;
        case Damage::code_names_other_item:
            damaged.access_code_ref = cookie_ref;
            break;
        }
        {
            SqliteDesktopStateStore store(a->session().state_store_path);
            ASSERT_TRUE(store.open());
            damaged.upload_prepare_token_ref = column;
            ASSERT_TRUE(store.save_vault_resume_record(damaged));
            a->state().resume_records.insert(key, damaged);
        }
        const int writes_before = secrets->calls(vorlen::test::InMemorySecureStore::Operation::write);
        host.service().clear_requests();
        ASSERT_TRUE(VaultAgent::ok(
            a->call(QStringLiteral("transferQueue.resume"), QJsonObject{{QStringLiteral("queue_id"), row.queue_id}})));
        ASSERT_TRUE(wait_for_row(State::failed)) << only_row()->safe_error_message.toStdString();
        EXPECT_EQ(only_row()->safe_error_message, desktop_vault_upload_session_lost_text());
        EXPECT_EQ(stored_rows().front().state, State::failed) << "a restart would find it paused again";
        for (const auto &request : host.service().requests()) {
            EXPECT_FALSE(request.body.contains(seal_value->toUtf8())) << request.path.toStdString();
            EXPECT_FALSE(request.body.contains("cookie-of-another-session")) << request.path.toStdString();
        }
        EXPECT_EQ(secrets->calls(vorlen::test::InMemorySecureStore::Operation::write), writes_before)
            << "a new sealing key was made to open an old row";

        ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("transferQueue.clearFailed"),
                                           QJsonObject{{QStringLiteral("queue_id"), row.queue_id}})));
        EXPECT_TRUE(stored_resume_records().empty());
        // The row's own key item is named by nothing once its column is overwritten: it stays.
        const QStringList left = c.damage == Damage::file_key_names_seal_key
                                     ? QStringList{a_file_key_ref}
                                     : QStringList();
        EXPECT_TRUE(vf::test_support::wait_until([&] { return upload_keys() == left; }, 5000))
            << upload_keys().join(QLatin1Char(',')).toStdString();
        for (const QString &ref : left)
            secrets->remove(ref, nullptr);
        if (c.damage != Damage::key_item_removed) {
            EXPECT_EQ(secrets->value(seal_ref), seal_value) << "the clean-up removed the sealing key";
        }
        EXPECT_EQ(secrets->value(cookie_ref), QStringLiteral("cookie-of-another-session"));
        if (c.damage == Damage::key_item_removed)
            secrets->put(seal_ref, *seal_value);
    }
}

TEST_F(AgentVaultTransfersTest, CancelOfAQueuedDownloadRemovesItsRowsAtOnce)
{
    a->background_allowed = false;
    const QString output = dir.filePath(QStringLiteral("report.pdf"));
    ASSERT_TRUE(VaultAgent::ok(a->call(
        QStringLiteral("vault.queueDownloadFile"),
        QJsonObject{{QStringLiteral("object_id"), report.object_id}, {QStringLiteral("output_path"), output}})));
    const DesktopTransferQueueRecord row = *only_row();
    EXPECT_EQ(stored_resume_records().size(), 1u);
    ASSERT_TRUE(VaultAgent::ok(
        a->call(QStringLiteral("transferQueue.cancel"), QJsonObject{{QStringLiteral("queue_id"), row.queue_id}})));
    EXPECT_EQ(only_row()->state, State::cancelled);
    EXPECT_TRUE(stored_resume_records().empty());
    EXPECT_FALSE(a->state().resume_records.contains(row.transfer_id));
    EXPECT_EQ(a->file_removals, QStringList({dir.filePath(QStringLiteral(".report.pdf.%1.part").arg(row.transfer_id))}));
    // Nothing left to pause, resume or cancel twice.
    EXPECT_FALSE(VaultAgent::ok(
        a->call(QStringLiteral("transferQueue.pause"), QJsonObject{{QStringLiteral("queue_id"), row.queue_id}})));
    EXPECT_FALSE(VaultAgent::ok(a->call(QStringLiteral("transferQueue.pauseBatch"),
                                        QJsonObject{{QStringLiteral("batch_id"), QStringLiteral("   ")}})));
    // Clear completed takes cancelled rows away and keeps no partial removal for them twice.
    a->file_removals.clear();
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("transferQueue.clearCompleted"))));
    EXPECT_TRUE(a->state().vault_records.empty());
    EXPECT_TRUE(stored_rows().empty());
}

// A running download is cancelled at once, but its resume row and partial file belong to the
// worker until it ends; an end that arrives while a queue control is in flight is held, with
// its lane busy, and applied once when the control is over.
TEST_F(AgentVaultTransfersTest, CancelOfARunningDownloadLeavesItsCleanUpToTheWorkersHeldEnd)
{
    QByteArray content(256 * 1024, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(content.data()), content.size() / 4);
    const auto film = seed.upload_file(ada, v, QString(), QStringLiteral("film.bin"), content);
    ASSERT_TRUE(film) << seed.last_error().toStdString();
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.browse"))));
    // The worker's one block stops mid-body, so the cancel finds it running.
    ASSERT_TRUE(host.service().vault_blocks_hold(film->object_id, 0, QStringLiteral("get"), 1000));
    const QString output = dir.filePath(QStringLiteral("film.bin"));
    ASSERT_TRUE(VaultAgent::ok(a->call(
        QStringLiteral("vault.queueDownloadFile"),
        QJsonObject{{QStringLiteral("object_id"), film->object_id}, {QStringLiteral("output_path"), output}})));
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return saw(vault::VaultTransferState::downloading) && !a->state().transfer_workers.isEmpty(); }, 60000));
    const DesktopTransferQueueRecord row = *only_row();
    const QString partial = dir.filePath(QStringLiteral(".film.bin.%1.part").arg(row.transfer_id));
    auto &delivery = AgentVaultTransferCoordinatorTesting::impl(a->coordinator()).control_delivery;

    a->control_in_flight = true;
    ASSERT_TRUE(VaultAgent::ok(
        a->call(QStringLiteral("transferQueue.cancel"), QJsonObject{{QStringLiteral("queue_id"), row.queue_id}})));
    EXPECT_EQ(only_row()->state, State::cancelled);
    host.service().release_held();
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return delivery.events.contains(row.transfer_id) && delivery.events.value(row.transfer_id).durable; },
        60000));
    EXPECT_EQ(a->runtime().runtime_thread_resources().lane_pool.busyCount(), 1);
    EXPECT_FALSE(a->state().transfer_workers.isEmpty());
    EXPECT_EQ(stored_resume_records().size(), 1u);
    EXPECT_FALSE(a->file_removals.contains(partial));

    a->control_in_flight = false;
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return delivery.events.isEmpty() && a->state().transfer_workers.isEmpty(); }, 60000));
    EXPECT_EQ(a->runtime().runtime_thread_resources().lane_pool.busyCount(), 0);
    EXPECT_EQ(only_row()->state, State::cancelled);
    EXPECT_TRUE(stored_resume_records().empty());
    EXPECT_FALSE(a->state().resume_records.contains(row.transfer_id));
    EXPECT_EQ(a->file_removals.count(partial), 1) << a->file_removals.join(u' ').toStdString();
    EXPECT_FALSE(QFileInfo::exists(output));
    for (const DesktopTransferQueueRecord &stored : stored_rows())
        EXPECT_EQ(stored.state, State::cancelled);
}

TEST_F(AgentVaultTransfersTest, BatchControlsMoveEveryRowOfTheBatch)
{
    a->background_allowed = false;
    for (int i = 0; i < 3; ++i) {
        const QString path = write_file(QStringLiteral("b%1.bin").arg(i), 10);
        ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.queueUploadFile"),
                                           QJsonObject{{QStringLiteral("local_path"), path},
                                                       {QStringLiteral("batch_id"), QStringLiteral("batch-7")}})));
    }
    const auto states = [&] {
        QList<State> list;
        for (const DesktopTransferQueueRecord &row : a->state().vault_records)
            list.append(row.state);
        return list;
    };
    const QJsonObject batch{{QStringLiteral("batch_id"), QStringLiteral(" batch-7 ")}};
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("transferQueue.pauseBatch"), batch)));
    EXPECT_EQ(states(), QList<State>({State::paused, State::paused, State::paused}));
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("transferQueue.resumeBatch"), batch)));
    EXPECT_EQ(states(), QList<State>({State::queued, State::queued, State::queued}));
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("transferQueue.cancelBatch"), batch)));
    EXPECT_EQ(states(), QList<State>({State::cancelled, State::cancelled, State::cancelled}));
    EXPECT_TRUE(stored_resume_records().empty());
    EXPECT_TRUE(vf::test_support::wait_until([&] { return upload_keys().isEmpty(); }, 5000));
    for (const DesktopTransferQueueRecord &row : stored_rows())
        EXPECT_EQ(row.state, State::cancelled);
}

// A batch cancel is planned against the rows as they stood; one that merely moved on while the
// cancel was being saved (its worker started meanwhile) is cancelled as it now stands rather
// than the whole batch refused as changed.
TEST_F(AgentVaultTransfersTest, ABatchCancelLandsOnARowThatMovedOnWhileItWasSaved)
{
    a->background_allowed = false;
    for (int i = 0; i < 3; ++i) {
        const QString path = write_file(QStringLiteral("m%1.bin").arg(i), 10);
        ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.queueUploadFile"),
                                           QJsonObject{{QStringLiteral("local_path"), path},
                                                       {QStringLiteral("batch_id"), QStringLiteral("batch-9")}})));
    }
    ASSERT_EQ(a->state().vault_records.size(), 3u);
    // Every pool thread waits, so the cancel's save runs only after the row has moved on.
    std::promise<void> go;
    const std::shared_future<void> gate = go.get_future().share();
    std::atomic<int> waiting{0};
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(a->pool().enqueue([gate, &waiting] {
            ++waiting;
            gate.wait();
        }));
    ASSERT_TRUE(vf::test_support::wait_until([&] { return waiting.load() == 4; }, 10000));
    const auto reply = a->start(QStringLiteral("transferQueue.cancelBatch"),
                                QJsonObject{{QStringLiteral("batch_id"), QStringLiteral("batch-9")}});

    DesktopTransferQueueRecord moved = a->state().vault_records.at(1);
    moved.state = State::running;
    moved.retry_count = 1;
    moved.updated_at += 5;
    {
        SqliteDesktopStateStore store(a->session().state_store_path);
        ASSERT_TRUE(store.open());
        ASSERT_TRUE(store.save_transfer_queue_record(moved));
    }
    a->state().vault_records[1] = moved;
    go.set_value();

    ASSERT_TRUE(vf::test_support::wait_until([&] { return reply->has_value(); }, 30000));
    EXPECT_TRUE(VaultAgent::ok(**reply)) << VaultAgent::vault_of(**reply).value(QStringLiteral("error")).toString().toStdString();
    EXPECT_EQ(a->state().error, QString());
    for (const DesktopTransferQueueRecord &row : a->state().vault_records)
        EXPECT_EQ(row.state, State::cancelled) << row.display_name.toStdString();
    bool landed = false;
    for (const DesktopTransferQueueRecord &row : stored_rows()) {
        EXPECT_EQ(row.state, State::cancelled) << row.display_name.toStdString();
        landed |= row.queue_id == moved.queue_id && row.retry_count == 1;
    }
    EXPECT_TRUE(landed) << "the cancel was saved over the row as it had moved on";
    EXPECT_TRUE(stored_resume_records().empty());
    EXPECT_TRUE(vf::test_support::wait_until([&] { return upload_keys().isEmpty(); }, 5000));
}

TEST_F(AgentVaultTransfersTest, ClearFailedErasesTheSnapshotWhileClearCompletedKeepsIt)
{
    a->background_allowed = false;
    const QString path = write_file(QStringLiteral("f.bin"), 10);
    ASSERT_TRUE(VaultAgent::ok(
        a->call(QStringLiteral("vault.queueUploadFile"), QJsonObject{{QStringLiteral("local_path"), path}})));
    DesktopTransferQueueRecord row = *only_row();
    // Failed as a worker would leave it.
    row.state = State::failed;
    row.safe_error_message = QStringLiteral("Upload failed.");
    a->coordinator().upsert_queue_record(row, true, false);
    EXPECT_FALSE(VaultAgent::ok(
        a->call(QStringLiteral("transferQueue.pause"), QJsonObject{{QStringLiteral("queue_id"), row.queue_id}})))
        << "a failed row cannot be paused";
    ASSERT_FALSE(a->state().transfers.empty());
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("transferQueue.clearFailed"),
                                       QJsonObject{{QStringLiteral("queue_id"), row.queue_id}})));
    EXPECT_TRUE(a->state().vault_records.empty());
    EXPECT_TRUE(a->state().transfers.empty());
    // The window hears the snapshot went, or it would keep counting a failed transfer.
    EXPECT_EQ(a->removed_transfers, QStringList{row.transfer_id});
    EXPECT_TRUE(stored_rows().empty());
    EXPECT_TRUE(stored_resume_records().empty());
    EXPECT_TRUE(vf::test_support::wait_until([&] { return upload_keys().isEmpty(); }, 5000));
}

TEST_F(AgentVaultTransfersTest, TwoLanesLaunchTwoOfThreeQueuedUploadsInOnePass)
{
    a.reset();
    a = agent(QStringLiteral("two-lanes"), nullptr, 2);
    a->session().secure_store_available = true;
    a->coordinator_tuning.max_active_transfers = 2;
    ASSERT_TRUE(open(*a));
    a->background_allowed = false;
    ASSERT_TRUE(host.service().vault_blocks_rate(64 * 1024));
    // Above the size a small upload may wait behind another on a busy lane.
    for (int i = 0; i < 3; ++i) {
        const QString path = write_file(QStringLiteral("lane-%1.bin").arg(i), 1536 * 1024);
        ASSERT_TRUE(VaultAgent::ok(
            a->call(QStringLiteral("vault.queueUploadFile"), QJsonObject{{QStringLiteral("local_path"), path}})));
    }
    ASSERT_TRUE(a->state().transfer_workers.isEmpty()) << "held back by the background gate";
    a->background_allowed = true;
    a->coordinator().schedule();
    EXPECT_EQ(a->state().transfer_workers.size(), 2);
    EXPECT_EQ(a->runtime().runtime_thread_resources().lane_pool.busyCount(), 2);
    int running = 0;
    for (const DesktopTransferQueueRecord &row : a->state().vault_records)
        running += row.state == State::running;
    EXPECT_EQ(running, 2);
    ASSERT_TRUE(host.service().vault_blocks_rate(0));
    // The third follows once a lane frees.
    EXPECT_TRUE(vf::test_support::wait_until(
        [&] {
            int completed = 0;
            for (const DesktopTransferQueueRecord &row : a->state().vault_records)
                completed += row.state == State::completed;
            return completed == 3;
        },
        90000));
}

// One-block uploads spend their time waiting on the service: they fill every lane, and a small
// one also waits behind another small one on its lane, while a larger upload still waits for
// the configured limit.
TEST_F(AgentVaultTransfersTest, OneBlockUploadsFillEveryLaneWhileLargerOnesKeepTheConfiguredLimit)
{
    a.reset();
    a = agent(QStringLiteral("eight-lanes"), nullptr, 8);
    a->session().secure_store_available = true;
    a->coordinator_tuning.max_active_transfers = 2;
    ASSERT_TRUE(open(*a));
    a->background_allowed = false;
    ASSERT_TRUE(host.service().vault_blocks_rate(64 * 1024));
    constexpr qint64 kTwoBlocks = 32 * 1024 * 1024 + 1;
    QStringList large;
    for (int i = 0; i < 3; ++i) {
        large << write_file(QStringLiteral("large-%1.bin").arg(i), kTwoBlocks, false);
        ASSERT_TRUE(VaultAgent::ok(
            a->call(QStringLiteral("vault.queueUploadFile"), QJsonObject{{QStringLiteral("local_path"), large.back()}})));
    }
    for (int i = 0; i < 10; ++i) {
        const QString path = write_file(QStringLiteral("small-%1.bin").arg(i), 4096);
        ASSERT_TRUE(VaultAgent::ok(
            a->call(QStringLiteral("vault.queueUploadFile"), QJsonObject{{QStringLiteral("local_path"), path}})));
    }
    a->background_allowed = true;
    a->session_holds = 0;
    a->configs_made = 0;
    a->coordinator().schedule();
    EXPECT_EQ(a->runtime().runtime_thread_resources().lane_pool.busyCount(), 8);
    // One round of launches reads the active session once, not once a launch, and makes the
    // workspace's configuration once for its twelve launches.
    EXPECT_EQ(a->session_holds, 1);
    EXPECT_EQ(a->configs_made, 1);
    EXPECT_EQ(a->configs_made_unheld, 0);
    int large_running = 0;
    int small_running = 0;
    for (const DesktopTransferQueueRecord &row : a->state().vault_records) {
        if (row.state != State::running)
            continue;
        (row.display_name.startsWith(QStringLiteral("large-")) ? large_running : small_running) += 1;
    }
    EXPECT_EQ(large_running, 2) << "the third large upload waits for the configured limit";
    // Six run on the lanes the large ones left, and four more wait behind four of them, each
    // started by its lane as soon as the small upload before it ends.
    EXPECT_EQ(small_running, 10);
    ASSERT_TRUE(host.service().vault_blocks_rate(0));
    EXPECT_TRUE(vf::test_support::wait_until([&] { return rows_in(State::completed) == 13; }, 120000))
        << rows_in(State::completed) << " completed, " << rows_in(State::failed) << " failed";
}

} // namespace vorlen::desktop::agent_detail::agent_vault_transfers_test

namespace vorlen::desktop::agent_detail::agent_vault_transfers_test {

// The admission saves its rows on a pool thread and the coordinator takes them up later on the
// runtime thread; a second that turns over in between must not leave the stored row and the
// coordinator's copy disagreeing on when the row was made, or the upload's own checkpoints are
// refused as belonging to another transfer and the row stays running with nothing running it.
TEST_F(AgentVaultTransfersTest, RowsTakenUpAfterTheSecondTurnedOverStillRunToTheEnd)
{
    a->coordinator_clock_ahead_s = 3600;
    const QString source = write_file(QStringLiteral("late.bin"), 70000);
    const struct
    {
        const char *name;
        QString method;
        QJsonObject request;
        int rows;
    } cases[] = {
        {"one file", QStringLiteral("vault.queueUploadFile"), QJsonObject{{QStringLiteral("local_path"), source}}, 1},
        {"a folder tree", QStringLiteral("vault.queueFolderUpload"), folder_request(), 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        a->state().vault_records.clear();
        const QJsonObject answer = a->call(c.method, c.request);
        ASSERT_TRUE(VaultAgent::ok(answer)) << error_of(answer).toStdString();
        ASSERT_TRUE(vf::test_support::wait_until([&] { return rows_in(State::completed) == c.rows; }, 60000))
            << rows_in(State::completed) << " completed, " << rows_in(State::running) << " running, "
            << rows_in(State::failed) << " failed";
        EXPECT_TRUE(vf::test_support::wait_until([&] { return a->state().transfer_workers.isEmpty(); }, 30000));
        const std::vector<DesktopTransferQueueRecord> stored = stored_rows();
        for (const DesktopTransferQueueRecord &row : a->state().vault_records) {
            const auto saved = std::find_if(stored.begin(), stored.end(), [&](const DesktopTransferQueueRecord &r) {
                return r.queue_id == row.queue_id;
            });
            ASSERT_NE(saved, stored.end()) << row.display_name.toStdString();
            EXPECT_EQ(saved->created_at, row.created_at) << row.display_name.toStdString();
        }
    }
    EXPECT_TRUE(stored_resume_records().empty());
    EXPECT_TRUE(vf::test_support::wait_until([&] { return upload_keys().isEmpty(); }, 30000))
        << upload_keys().join(QLatin1Char(',')).toStdString();
}

// Another writer keeps the database past the lanes' busy timeout just as the upload's session
// checkpoint begins: the checkpoint waits again instead of failing the upload for good.
TEST_F(AgentVaultTransfersTest, AnUploadWhoseCheckpointFindsTheDatabaseHeldPastTheBusyTimeoutCompletes)
{
    ASSERT_TRUE(restart_with_short_database_wait(QStringLiteral("held-checkpoint")));
    const QString path = a->session().state_store_path;
    // Taken and let go on the lane itself, around the profile's first sealing-key write (just
    // before the token's checkpoint) and the begin after it.
    forget_desktop_vault_transfer_seal_keys();
    std::unique_ptr<SqliteDesktopStateStore> rival;
    std::atomic<int> waits{0};
    std::atomic<bool> held{false};
    using Operation = vorlen::test::InMemorySecureStore::Operation;
    secrets->set_before_operation([&](Operation operation, const QString &key) {
        if (operation != Operation::write || held.load() || key != desktop_vault_transfer_seal_key_ref())
            return;
        rival = std::make_unique<SqliteDesktopStateStore>(path);
        held = rival->open() && rival->exec_sql(QStringLiteral("begin immediate"));
    });
    state_store::set_vault_checkpoint_busy_hook_for_testing([&](int) {
        ++waits;
        if (rival) {
            rival->exec_sql(QStringLiteral("rollback"));
            rival.reset();
        }
    });
    // The lanes open a connection per checkpoint: they get the short wait too.
    state_store::set_busy_timeout_ms_for_testing(100);
    const auto restore = qScopeGuard([&] {
        state_store::set_busy_timeout_ms_for_testing(state_store::kBusyTimeoutMs);
        state_store::set_vault_checkpoint_busy_hook_for_testing({});
        secrets->set_before_operation({});
    });
    const QString source = write_file(QStringLiteral("held-checkpoint.bin"), 5000);
    const int files_before = file_objects();
    ASSERT_NO_FATAL_FAILURE(upload_to_its_end(source));
    EXPECT_TRUE(held.load());
    EXPECT_GE(waits.load(), 1);
    EXPECT_EQ(file_objects(), files_before + 1);
    expect_uploads_cleaned_up();
}

// A running upload's record takes its checkpoint columns from what each of its commits handed
// back: the runtime thread reads no checkpoint back, and the upload still ends with nothing left.
TEST_F(AgentVaultTransfersTest, ARunningUploadsCheckpointsAreTakenFromItsCommitsWithoutReadingTheRowBack)
{
    std::atomic<int> reads{0};
    state_store::set_vault_checkpoint_read_hook_for_testing([&] { ++reads; });
    const auto restore = qScopeGuard([] { state_store::set_vault_checkpoint_read_hook_for_testing({}); });
    std::optional<vault::VaultTransferSnapshot> completed;
    a->on_transfer_snapshot = [&](const vault::VaultTransferSnapshot &snapshot) {
        if (snapshot.state == vault::VaultTransferState::completed && !completed)
            completed = snapshot;
    };
    const QString source = write_file(QStringLiteral("adopted.bin"), 5000);
    const int files_before = file_objects();
    ASSERT_NO_FATAL_FAILURE(upload_to_its_end(source));
    ASSERT_TRUE(completed);
    // The prepare and finalize commits' receipts reached the record the completion wrote from.
    EXPECT_FALSE(completed->object_id.trimmed().isEmpty());
    EXPECT_FALSE(completed->finalize_upload_request_json.trimmed().isEmpty());
    EXPECT_EQ(reads.load(), 0);
    EXPECT_EQ(file_objects(), files_before + 1);
    expect_uploads_cleaned_up();
}

// The clean-up after an upload's end finds the database held by another writer for longer than
// its connection waits: the rows and secrets stay for now and a later pass removes them.
TEST_F(AgentVaultTransfersTest, AnEndedUploadsCleanUpThatFindsTheDatabaseHeldIsTriedAgain)
{
    const auto holder = restart_with_short_database_wait(QStringLiteral("short-wait"));
    ASSERT_TRUE(holder);
    bool held = false;
    // Held as the completed snapshot is published, before the one commit of its rows begins.
    a->on_transfer_snapshot = [&](const vault::VaultTransferSnapshot &snapshot) {
        if (snapshot.state == vault::VaultTransferState::completed && !held)
            held = holder->exec_sql(QStringLiteral("begin immediate"));
    };
    const QString source = write_file(QStringLiteral("held.bin"), 5000);
    ASSERT_TRUE(VaultAgent::ok(
        a->call(QStringLiteral("vault.queueUploadFile"), QJsonObject{{QStringLiteral("local_path"), source}})));
    ASSERT_TRUE(wait_for_row(State::completed));
    ASSERT_TRUE(held);
    EXPECT_TRUE(vf::test_support::wait_until([&] { return a->state().transfer_workers.isEmpty(); }, 30000));
    EXPECT_EQ(a->state().resume_records.size(), 1);
    EXPECT_FALSE(upload_keys().isEmpty());
    ASSERT_TRUE(holder->exec_sql(QStringLiteral("rollback")));
    expect_uploads_cleaned_up();
}

// The queue timer's pass can come between the worker's completed snapshot (whose clean-up the
// held database refused) and the worker's end: the clean-up it finds must stay owed, since the
// end sees the row completed already and cleans up nothing itself.
TEST_F(AgentVaultTransfersTest, ACleanUpOwedWhileItsWorkerIsStillRegisteredIsNotDropped)
{
    const auto holder = restart_with_short_database_wait(QStringLiteral("short-wait-owed"));
    ASSERT_TRUE(holder);
    auto &impl = AgentVaultTransferCoordinatorTesting::impl(a->coordinator());
    bool held = false;
    a->on_transfer_snapshot = [&](const vault::VaultTransferSnapshot &snapshot) {
        if (snapshot.state != vault::VaultTransferState::completed || held)
            return;
        held = holder->exec_sql(QStringLiteral("begin immediate"));
        // The worker's end waits as behind a queue control, so the pass below finds it registered.
        a->control_in_flight = true;
    };
    const QString source = write_file(QStringLiteral("owed.bin"), 5000);
    ASSERT_TRUE(VaultAgent::ok(
        a->call(QStringLiteral("vault.queueUploadFile"), QJsonObject{{QStringLiteral("local_path"), source}})));
    ASSERT_TRUE(vf::test_support::wait_until([&] { return !impl.resume_cleanups_pending.isEmpty(); }, 60000));
    ASSERT_TRUE(held);
    ASSERT_FALSE(a->state().transfer_workers.isEmpty()) << "the completed row came with the worker's end";
    impl.retry_resume_cleanups();
    EXPECT_FALSE(impl.resume_cleanups_pending.isEmpty()) << "the owed clean-up was dropped";
    ASSERT_TRUE(holder->exec_sql(QStringLiteral("rollback")));
    a->control_in_flight = false;
    a->coordinator().schedule();
    EXPECT_TRUE(vf::test_support::wait_until([&] { return a->state().transfer_workers.isEmpty(); }, 30000));
    expect_uploads_cleaned_up();
}

// A worker's end whose completed snapshot the database refused (another writer held it longer
// than the coordinator's connection waits) must not leave the row running with nothing running
// it: a later pass saves the end.
TEST_F(AgentVaultTransfersTest, AnEndTheDatabaseRefusedIsSavedByALaterPass)
{
    const auto holder = restart_with_short_database_wait(QStringLiteral("short-wait-end"));
    ASSERT_TRUE(holder);
    auto &impl = AgentVaultTransferCoordinatorTesting::impl(a->coordinator());
    const QString source = write_file(QStringLiteral("refused.bin"), 5000);
    const int files_before = file_objects();
    ASSERT_TRUE(VaultAgent::ok(
        a->call(QStringLiteral("vault.queueUploadFile"), QJsonObject{{QStringLiteral("local_path"), source}})));
    ASSERT_TRUE(vf::test_support::wait_until([&] { return !a->state().transfer_workers.isEmpty(); }, 30000));
    const QString key = a->state().transfer_workers.keys().front();
    // Held back as a queue control holds it, so the database can be taken first.
    a->control_in_flight = true;
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return impl.control_delivery.events.contains(key) && impl.control_delivery.events.value(key).durable; },
        60000));
    ASSERT_TRUE(holder->exec_sql(QStringLiteral("begin immediate")));
    a->control_in_flight = false;
    a->coordinator().schedule();
    EXPECT_TRUE(a->state().transfer_workers.isEmpty());
    ASSERT_TRUE(only_row());
    EXPECT_EQ(only_row()->state, State::running) << "the end was saved although the database was held";
    ASSERT_TRUE(holder->exec_sql(QStringLiteral("rollback")));
    ASSERT_TRUE(wait_for_row(State::completed)) << only_row()->safe_error_message.toStdString();
    EXPECT_EQ(file_objects(), files_before + 1);
    EXPECT_TRUE(vf::test_support::wait_until([&] { return upload_keys().isEmpty(); }, 30000))
        << upload_keys().join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(stored_resume_records().empty());
    const std::vector<DesktopTransferQueueRecord> stored = stored_rows();
    ASSERT_EQ(stored.size(), 1U);
    EXPECT_EQ(stored.front().state, State::completed);
}

// Uploads that end while the coordinator's thread is busy elsewhere: their completed snapshots
// wait together, and their rows must become durable in one commit, not one each, while every
// transfer's completed snapshot is still applied before its worker's end.
TEST_F(AgentVaultTransfersTest, CompletionsThatArriveTogetherAreWrittenByOneCommitEachBeforeItsEnd)
{
    constexpr int kFiles = 4;
    const int files_before = file_objects();
    std::atomic<int> commits{0};
    const auto restore = qScopeGuard([] { state_store::set_write_commit_hook_for_testing({}); });
    QStringList applied;
    ASSERT_TRUE(uploads_end_together(kFiles, [&] {
        a->on_transfer_snapshot = [&](const vault::VaultTransferSnapshot &snapshot) {
            if (snapshot.state != vault::VaultTransferState::completed)
                return;
            applied.append(snapshot.transfer_id);
            EXPECT_TRUE(a->state().transfer_workers.contains(snapshot.transfer_id.trimmed()))
                << "the worker's end was handled before its completed snapshot";
        };
        state_store::set_write_commit_hook_for_testing(
            [&, name = AgentVaultTransferCoordinatorTesting::impl(a->coordinator()).deps.state_store->connection_name()](
                const QString &connection) {
                if (connection == name)
                    ++commits;
            });
    }));
    state_store::set_write_commit_hook_for_testing({});
    EXPECT_EQ(applied.size(), kFiles);
    EXPECT_EQ(commits.load(), 1) << "each completion paid its own durable commit";
    EXPECT_TRUE(a->state().transfer_workers.isEmpty()) << "an end waiting behind its completion was not handled";
    EXPECT_EQ(rows_in(State::completed), kFiles);
    EXPECT_EQ(stored_rows_in(State::completed), kFiles);
    EXPECT_EQ(file_objects(), files_before + kFiles);
    expect_uploads_cleaned_up();
}

// One pass places every admitted small upload, two on the lanes and three behind each, so while
// the runtime thread launches nothing more (a queue control in flight holds every pass) the
// lanes still go on from each to the next: every file reaches the service. The completions they
// gathered meanwhile then land in one drain, each file once.
TEST_F(AgentVaultTransfersTest, LanesRunTheUploadsWaitingBehindThemWhileTheRuntimeThreadLaunchesNothing)
{
    constexpr int kFiles = 8;
    a.reset();
    a = std::make_unique<VaultAgent>(host, seed, ada, secrets, dir.filePath(QStringLiteral("behind.sqlite")),
                                     AgentVaultRuntimeService::Configuration{2, 1000, 250, 1250, 3});
    a->session().secure_store_available = true;
    a->coordinator_tuning.max_active_transfers = 2;
    ASSERT_TRUE(open(*a));
    auto &impl = AgentVaultTransferCoordinatorTesting::impl(a->coordinator());
    impl.drain_held_for_testing = true;
    const int files_before = file_objects();
    // Admitted while background work is held back, so the one pass below finds them all.
    a->background_allowed = false;
    for (int i = 0; i < kFiles; ++i) {
        const QString source = write_file(QStringLiteral("behind-%1.bin").arg(i), 2000 + i);
        ASSERT_TRUE(VaultAgent::ok(
            a->call(QStringLiteral("vault.queueUploadFile"), QJsonObject{{QStringLiteral("local_path"), source}})));
    }
    EXPECT_TRUE(a->state().transfer_workers.isEmpty());
    a->background_allowed = true;
    a->coordinator().schedule();
    EXPECT_EQ(a->state().transfer_workers.size(), kFiles) << "one pass placed them all";
    EXPECT_EQ(a->runtime().runtime_thread_resources().lane_pool.busyCount(), 2);

    a->control_in_flight = true;
    EXPECT_TRUE(vf::test_support::wait_until([&] { return file_objects() == files_before + kFiles; }, 60000))
        << file_objects() - files_before << " of " << kFiles << ": a lane waited for a launch";
    // Each end waits behind its completed snapshot for the one drain.
    EXPECT_TRUE(vf::test_support::wait_until(
        [&] {
            return std::count_if(impl.drain_events.begin(), impl.drain_events.end(),
                                 [](const auto &event) { return !event.completion; })
                == kFiles;
        },
        60000));
    a->control_in_flight = false;
    impl.drain_held_for_testing = false;
    impl.drain_completions();
    EXPECT_TRUE(vf::test_support::wait_until(
        [&] { return rows_in(State::completed) == kFiles && a->state().transfer_workers.isEmpty(); }, 60000))
        << "completed " << rows_in(State::completed) << " registered " << a->state().transfer_workers.size();
    EXPECT_EQ(stored_rows_in(State::completed), kFiles);
    EXPECT_EQ(file_objects(), files_before + kFiles) << "a file went up twice";
    EXPECT_EQ(a->runtime().runtime_thread_resources().lane_pool.busyCount(), 0);
    expect_uploads_cleaned_up();
}

// Uploads that end one after another rather than at once still share the one commit of their
// rows: the first completion starts the wait, and the later ones arrive inside it. A download
// held mid-body keeps a transfer under way throughout, so the wait is not cut short for the last.
TEST_F(AgentVaultTransfersTest, CompletionsArrivingWithinTheGatheringWaitShareOneCommit)
{
    constexpr int kFiles = 3;
    a.reset();
    a = agent(QStringLiteral("gathered"), nullptr, 2);
    a->session().secure_store_available = true;
    a->coordinator_tuning.max_active_transfers = 2;
    // The held download outlasts the uploads however slowly they go.
    a->coordinator_tuning.request_timeout_ms = 600000;
    std::vector<std::pair<int, std::function<void()>>> waits;
    a->completion_gather_timer = [&](int delay_ms, std::function<void()> fire) {
        waits.emplace_back(delay_ms, std::move(fire));
    };
    ASSERT_TRUE(open(*a));
    const std::optional<QString> download = start_held_download(QStringLiteral("gathered-film.bin"));
    ASSERT_TRUE(download);
    const int files_before = file_objects();
    auto &impl = AgentVaultTransferCoordinatorTesting::impl(a->coordinator());
    for (int i = 0; i < kFiles; ++i) {
        const QString source = write_file(QStringLiteral("gathered-%1.bin").arg(i), 3000 + i);
        ASSERT_TRUE(VaultAgent::ok(
            a->call(QStringLiteral("vault.queueUploadFile"), QJsonObject{{QStringLiteral("local_path"), source}})));
    }
    const auto ends_waiting = [&] {
        return std::count_if(impl.drain_events.begin(), impl.drain_events.end(),
                             [](const auto &event) { return !event.completion; });
    };
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return ends_waiting() == kFiles || rows_in(State::completed) > 0; }, 60000));
    // Looked at again once everything queued meanwhile has run.
    QCoreApplication::processEvents();
    EXPECT_EQ(rows_in(State::completed), 0) << "a completion was written before the wait ended";
    ASSERT_EQ(ends_waiting(), kFiles);
    ASSERT_EQ(waits.size(), 1u) << "each completion started a wait of its own";
    EXPECT_EQ(waits.front().first, AgentVaultTransferCoordinatorService::Tuning{}.completion_gather_ms);
    std::atomic<int> commits{0};
    const auto restore = qScopeGuard([] { state_store::set_write_commit_hook_for_testing({}); });
    state_store::set_write_commit_hook_for_testing(
        [&, name = impl.deps.state_store->connection_name()](const QString &connection) {
            if (connection == name)
                ++commits;
        });
    waits.front().second();
    state_store::set_write_commit_hook_for_testing({});
    EXPECT_EQ(commits.load(), 1) << "the completions were not written by one commit";
    EXPECT_EQ(rows_in(State::completed), kFiles);
    EXPECT_EQ(stored_rows_in(State::completed), kFiles);
    EXPECT_EQ(file_objects(), files_before + kFiles);
    EXPECT_EQ(a->state().transfer_workers.size(), 1) << "only the held download is still under way";
    host.service().release_held();
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return rows_in(State::completed) == kFiles + 1 && a->state().transfer_workers.isEmpty(); }, 60000));
    expect_uploads_cleaned_up();
}

// The completion of the last transfer under way is written at the next turn: nothing else can
// join its wait, and the closing pass of a first sync waited the whole gathering time for it.
// With another transfer still running, it waits as every completion does.
TEST_F(AgentVaultTransfersTest, TheLastTransfersCompletionIsWrittenWithoutWaitingForOthers)
{
    for (const bool another_running : {false, true}) {
        SCOPED_TRACE(another_running ? "a download still under way" : "nothing else under way");
        a.reset();
        a = agent(another_running ? QStringLiteral("last-beside") : QStringLiteral("last-alone"), nullptr, 2);
        a->session().secure_store_available = true;
        a->coordinator_tuning.max_active_transfers = 2;
        a->coordinator_tuning.request_timeout_ms = 600000;
        // A wait that never ends on its own: only a drain at once writes the row.
        std::vector<std::function<void()>> waits;
        a->completion_gather_timer = [&](int, std::function<void()> fire) { waits.push_back(std::move(fire)); };
        ASSERT_TRUE(open(*a));
        if (another_running) {
            ASSERT_TRUE(start_held_download(QStringLiteral("beside-film.bin")));
        }
        const QString source = write_file(QStringLiteral("last.bin"), 3000);
        ASSERT_TRUE(VaultAgent::ok(
            a->call(QStringLiteral("vault.queueUploadFile"), QJsonObject{{QStringLiteral("local_path"), source}})));
        auto &impl = AgentVaultTransferCoordinatorTesting::impl(a->coordinator());
        ASSERT_TRUE(vf::test_support::wait_until(
            [&] { return !waits.empty() || rows_in(State::completed) > 0; }, 60000));
        if (!another_running) {
            ASSERT_TRUE(vf::test_support::wait_until(
                [&] { return rows_in(State::completed) == 1 && a->state().transfer_workers.isEmpty(); }, 60000))
                << "the last completion waited for others to gather";
            EXPECT_EQ(stored_rows_in(State::completed), 1);
            EXPECT_TRUE(impl.drain_events.empty());
            // The wait's own end, later, finds nothing left to write.
            for (const auto &fire : waits)
                fire();
            EXPECT_EQ(rows_in(State::completed), 1);
            continue;
        }
        // Its end waits behind its completion for the one drain of the wait.
        ASSERT_TRUE(vf::test_support::wait_until(
            [&] {
                return std::count_if(impl.drain_events.begin(), impl.drain_events.end(),
                           [](const auto &event) { return !event.completion; })
                    == 1;
            },
            60000));
        QCoreApplication::processEvents();
        EXPECT_EQ(rows_in(State::completed), 0) << "written before the wait ended, with a download under way";
        ASSERT_EQ(waits.size(), 1u);
        waits.front()();
        EXPECT_EQ(rows_in(State::completed), 1);
        host.service().release_held();
        ASSERT_TRUE(vf::test_support::wait_until(
            [&] { return rows_in(State::completed) == 2 && a->state().transfer_workers.isEmpty(); }, 60000))
            << "the download's completion, the last, waited for others to gather";
    }
}

// A queue control being saved while completions wait together holds each of them, and each
// worker's end behind it, exactly as it holds a single one; they land once the control is done.
// The ends one drain hands on share one scheduling pass: a pass for each made every end of a
// large first sync pay for a round of launches of its own on the runtime thread.
TEST_F(AgentVaultTransfersTest, TheEndsOneDrainHandsOnShareOneSchedulingPass)
{
    constexpr int kFiles = 6;
    ASSERT_TRUE(uploads_end_together(kFiles, [&] { a->session_holds = 0; }));
    EXPECT_TRUE(a->state().transfer_workers.isEmpty());
    EXPECT_EQ(rows_in(State::completed), kFiles);
    // At most the pass the lanes given on still owed, run before the rows, and the drain's own.
    EXPECT_GE(a->session_holds, 1);
    EXPECT_LE(a->session_holds, 2) << "a pass for each of " << kFiles << " ends";
    expect_uploads_cleaned_up();
}

TEST_F(AgentVaultTransfersTest, CompletionsThatArriveTogetherWaitBehindAQueueControlInFlight)
{
    constexpr int kFiles = 2;
    ASSERT_TRUE(uploads_end_together(kFiles, [&] { a->control_in_flight = true; }));
    auto &impl = AgentVaultTransferCoordinatorTesting::impl(a->coordinator());
    int ends = 0;
    for (const AgentVaultControlDelivery::Event &event : impl.control_delivery.events)
        ends += event.durable;
    EXPECT_EQ(ends, kFiles) << impl.control_delivery.events.size() << " held";
    EXPECT_EQ(a->state().transfer_workers.size(), kFiles);
    EXPECT_EQ(rows_in(State::completed), 0) << "a completion was written while the control was in flight";
    EXPECT_EQ(stored_rows_in(State::completed), 0);
    EXPECT_EQ(stored_resume_records().size(), static_cast<std::size_t>(kFiles));
    a->control_in_flight = false;
    a->coordinator().schedule();
    EXPECT_TRUE(a->state().transfer_workers.isEmpty());
    EXPECT_EQ(rows_in(State::completed), kFiles);
    EXPECT_EQ(stored_rows_in(State::completed), kFiles);
    expect_uploads_cleaned_up();
}

// A lane goes on to its next small upload while the ends of those it finished wait for the
// completion drain, so one drain can hold more transfers than three a lane: a queue control in
// flight holds every one of them, where the hold once refused the next past its lanes' bound by
// throwing (ending the agent).
TEST_F(AgentVaultTransfersTest, MoreCompletionsThanThreeALaneWaitBehindAQueueControlInFlight)
{
    constexpr int kLanes = 2;
    constexpr int kFiles = 3 * kLanes + 1;
    bool drained = false;
    ASSERT_TRUE(uploads_end_together(kFiles, [&] {
        a->control_in_flight = true;
        drained = true;
    }));
    ASSERT_TRUE(drained);
    auto &impl = AgentVaultTransferCoordinatorTesting::impl(a->coordinator());
    ASSERT_EQ(impl.deps.runtime.lane_pool->capacity(), kLanes);
    EXPECT_EQ(impl.control_delivery.events.size(), kFiles);
    EXPECT_EQ(a->state().transfer_workers.size(), kFiles);
    EXPECT_EQ(stored_rows_in(State::completed), 0);
    a->control_in_flight = false;
    a->coordinator().schedule();
    EXPECT_TRUE(impl.control_delivery.events.isEmpty());
    EXPECT_TRUE(a->state().transfer_workers.isEmpty());
    EXPECT_EQ(rows_in(State::completed), kFiles);
    EXPECT_EQ(stored_rows_in(State::completed), kFiles);
    expect_uploads_cleaned_up();
}

// The one commit of completions that arrived together fails: every member's rows and secrets
// are owed again, not only the first one's, and later passes make all of them durable.
TEST_F(AgentVaultTransfersTest, AFailedCommitOfCompletionsThatArrivedTogetherIsRetriedForEveryMember)
{
    constexpr int kFiles = 3;
    int refused = 0;
    const auto restore = qScopeGuard([] { state_store::set_write_group_commit_hook_for_testing({}); });
    ASSERT_TRUE(uploads_end_together(kFiles, [&] {
        state_store::set_write_group_commit_hook_for_testing([&](QString *error) {
            if (refused++ > 0)
                return true;
            if (error)
                *error = QStringLiteral("disk I/O error");
            return false;
        });
    }));
    EXPECT_EQ(refused, 1);
    EXPECT_TRUE(a->state().transfer_workers.isEmpty());
    EXPECT_EQ(rows_in(State::completed), kFiles);
    EXPECT_TRUE(vf::test_support::wait_until([&] { return stored_rows_in(State::completed) == kFiles; }, 30000))
        << stored_rows_in(State::completed) << " of " << kFiles << " stored completed";
    expect_uploads_cleaned_up();
}

// A group's removal that the database refuses (here one row's delete) is made row by row: the
// other members' rows and secrets go with the group's commit, the refused one keeps its row and
// secrets until a later pass removes it.
TEST_F(AgentVaultTransfersTest, AGroupRemovalTheDatabaseRefusesIsMadeRowByRowAndOwesOnlyTheRefusedRow)
{
    constexpr int kFiles = 3;
    QString refused;
    const QString connection = QStringLiteral("refusing-%1").arg(QUuid::createUuid().toString(QUuid::Id128));
    const auto run_sql = [&](const QString &sql) {
        QSqlDatabase raw = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        raw.setDatabaseName(a->session().state_store_path);
        raw.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        bool ran = raw.open();
        if (ran) {
            QSqlQuery query(raw);
            ran = query.exec(sql);
            EXPECT_TRUE(ran) << query.lastError().text().toStdString();
        }
        raw.close();
        raw = QSqlDatabase();
        QSqlDatabase::removeDatabase(connection);
        return ran;
    };
    ASSERT_TRUE(uploads_end_together(kFiles, [&] {
        ASSERT_EQ(a->state().resume_records.size(), kFiles);
        refused = a->state().resume_records.constBegin().key();
        ASSERT_TRUE(run_sql(QStringLiteral("create trigger refuse_one_removal before delete on vault_resume_transfers "
                                           "when old.transfer_id = '%1' begin select raise(abort, 'refused'); end")
                                .arg(refused)));
    }));
    EXPECT_EQ(rows_in(State::completed), kFiles);
    EXPECT_EQ(stored_rows_in(State::completed), kFiles);
    const std::vector<DesktopVaultResumeRecord> left = stored_resume_records();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.front().transfer_id, refused);
    EXPECT_TRUE(a->state().resume_records.contains(refused));
    EXPECT_EQ(a->state().resume_records.size(), 1);
    EXPECT_FALSE(upload_keys().isEmpty()) << "the refused row's secrets went while its row stays";

    ASSERT_TRUE(run_sql(QStringLiteral("drop trigger refuse_one_removal")));
    expect_uploads_cleaned_up();
}

TEST_F(AgentVaultTransfersTest, AFolderTreeIsAdmittedUnderOneKeyBundleWithAFailedRowPerSkippedItem)
{
    a->background_allowed = false; // admitted, never launched
    QJsonObject request = folder_request();
    request.insert(QStringLiteral("batch_id"), QStringLiteral(" trip-batch "));
    request.insert(QStringLiteral("skipped_count"), 7);
    request.insert(QStringLiteral("skipped_items"),
                   QJsonArray{QJsonObject{{QStringLiteral("relative_path"), QStringLiteral("Trip/link")},
                                          {QStringLiteral("display_path"), QStringLiteral("Trip/link")},
                                          {QStringLiteral("reason"), QStringLiteral("Links are not uploaded.")},
                                          {QStringLiteral("item_count"), 2}},
                              QJsonObject{{QStringLiteral("relative_path"), QStringLiteral("Trip/pipe")},
                                          {QStringLiteral("item_count"), 0}},
                              QStringLiteral("not an object")});
    const QJsonObject answer = a->call(QStringLiteral("vault.queueFolderUpload"), request);
    ASSERT_TRUE(VaultAgent::ok(answer)) << error_of(answer).toStdString();
    // 2 + 1 for the listed items (the non-object reads as an empty item), 3 for the rest.
    EXPECT_EQ(error_of(answer), QStringLiteral("Queued 4 file(s). 7 item(s) were not queued. Review them in Transfers."));
    EXPECT_FALSE(a->state().action_busy);

    const std::vector<DesktopVaultResumeRecord> stored = stored_resume_records();
    ASSERT_EQ(stored.size(), 4u);
    QSet<QString> bundles;
    for (const DesktopVaultResumeRecord &resume : stored) {
        const std::optional<DesktopVaultUploadKeyBundleRef> ref = desktop_vault_upload_key_bundle_ref(resume.upload_file_key_ref);
        ASSERT_TRUE(ref.has_value()) << resume.upload_file_key_ref.toStdString();
        EXPECT_EQ(ref->transfer_id, resume.transfer_id);
        bundles.insert(ref->bundle_id);
        EXPECT_EQ(resume.batch_id, QStringLiteral("trip-batch"));
        EXPECT_TRUE(resume.auto_resume);
        EXPECT_FALSE(resume.parent_object_id.isEmpty());
        EXPECT_NE(resume.parent_object_id, a->state().current_object_id) << "every file lies in a new folder";
    }
    ASSERT_EQ(bundles.size(), 1);
    // One secret for the whole batch; the file keys live wrapped in the database only.
    EXPECT_EQ(upload_keys(), QStringList{desktop_vault_upload_key_bundle_secret_ref(*bundles.begin())});

    struct Failed
    {
        QString display;
        QString message;
        int count;
    };
    const Failed expected[] = {
        {QStringLiteral("Trip/link"), QStringLiteral("Links are not uploaded."), 2},
        {QStringLiteral("Trip/pipe"), QStringLiteral("This folder item is not supported."), 1},
        {QStringLiteral("Folder upload item"), QStringLiteral("This folder item is not supported."), 1},
        {QStringLiteral("3 unsupported or empty folder item(s)"),
         QStringLiteral("These items were not queued because this client did not provide their individual paths."), 3},
    };
    std::vector<DesktopTransferQueueRecord> failed;
    for (const DesktopTransferQueueRecord &row : stored_rows()) {
        if (row.state == State::failed)
            failed.push_back(row);
        else
            EXPECT_EQ(row.state, State::queued);
    }
    ASSERT_EQ(failed.size(), std::size(expected));
    for (const Failed &want : expected) {
        SCOPED_TRACE(want.display.toStdString());
        const auto row = std::find_if(failed.begin(), failed.end(),
                                      [&](const DesktopTransferQueueRecord &r) { return r.display_name == want.display; });
        ASSERT_NE(row, failed.end());
        EXPECT_TRUE(row->queue_id.startsWith(QStringLiteral("vault:admission:")));
        EXPECT_EQ(row->safe_error_message, want.message);
        EXPECT_EQ(row->batch_id, QStringLiteral("trip-batch"));
        const QJsonObject payload = QJsonDocument::fromJson(row->payload_json.toUtf8()).object();
        EXPECT_EQ(payload.value(QStringLiteral("kind")).toString(), QStringLiteral("vault_folder_admission_failure"));
        EXPECT_EQ(payload.value(QStringLiteral("item_count")).toInt(), want.count);
    }

    // The three folders exist on the service nested as scanned, each file's parent among them.
    QHash<QString, QString> folder_parents;
    for (const QJsonValue &value : host.service().vault_state(v.vault_id).value(QStringLiteral("objects")).toArray()) {
        const QJsonObject object = value.toObject();
        if (object.value(QStringLiteral("type")).toString() == QStringLiteral("folder"))
            folder_parents.insert(object.value(QStringLiteral("id")).toString(),
                                  object.value(QStringLiteral("parent_object_id")).toString());
    }
    EXPECT_EQ(folder_parents.size(), 6) << "the root, the two seeded folders and the three new ones";
    int deepest = 0;
    for (const DesktopVaultResumeRecord &resume : stored) {
        ASSERT_TRUE(folder_parents.contains(resume.parent_object_id));
        int depth = 0;
        for (QString at = resume.parent_object_id; folder_parents.contains(at) && depth < 10; at = folder_parents.value(at))
            ++depth;
        deepest = std::max(deepest, depth);
    }
    EXPECT_EQ(deepest, 4) << "root/Trip/day1/deep";
}

// A folder of many files was one keyring item per file's prepare token on top of its batch's
// key bundle; now the tokens are sealed into the rows, and the batch writes its bundle alone.
TEST_F(AgentVaultTransfersTest, AFolderUploadWritesOneKeyringItemForItsBatchAndNonePerFile)
{
    // The profile's sealing key is made again, so its one write is seen and told apart.
    forget_desktop_vault_transfer_seal_keys();
    std::mutex mutex;
    QStringList written;
    using Operation = vorlen::test::InMemorySecureStore::Operation;
    secrets->set_before_operation([&](Operation operation, const QString &key) {
        if (operation != Operation::write)
            return;
        const std::lock_guard lock(mutex);
        written << key;
    });
    const auto restore = qScopeGuard([&] { secrets->set_before_operation({}); });
    const QJsonObject answer = a->call(QStringLiteral("vault.queueFolderUpload"), folder_request());
    ASSERT_TRUE(VaultAgent::ok(answer)) << error_of(answer).toStdString();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return rows_in(State::completed) == 4; }, 60000));
    EXPECT_TRUE(vf::test_support::wait_until([&] { return a->state().transfer_workers.isEmpty(); }, 30000));
    const std::lock_guard lock(mutex);
    QStringList per_batch = written;
    EXPECT_EQ(per_batch.removeAll(desktop_vault_transfer_seal_key_ref()), 1) << written.join(u' ').toStdString();
    ASSERT_EQ(per_batch.size(), 1) << written.join(u' ').toStdString();
    EXPECT_TRUE(per_batch.front().startsWith(QStringLiteral("vf_vault_upload_bundle_key:")))
        << per_batch.front().toStdString();
}

TEST_F(AgentVaultTransfersTest, AFolderTreeGoesUpAndComesBackEqual)
{
    QJsonObject request = folder_request();
    // Changed after the scan: its own failed row, the others go on.
    QJsonArray files = request.value(QStringLiteral("files")).toArray();
    QJsonObject changed = files.at(1).toObject();
    changed.insert(QStringLiteral("file_size"), 6);
    files.replace(1, changed);
    request.insert(QStringLiteral("files"), files);
    const QJsonObject answer = a->call(QStringLiteral("vault.queueFolderUpload"), request);
    ASSERT_TRUE(VaultAgent::ok(answer)) << error_of(answer).toStdString();
    EXPECT_EQ(error_of(answer), QStringLiteral("Queued 3 file(s). 1 item(s) were not queued. Review them in Transfers."));
    ASSERT_TRUE(vf::test_support::wait_until([&] { return rows_in(State::completed) == 3; }, 60000));
    EXPECT_TRUE(vf::test_support::wait_until([&] { return a->state().transfer_workers.isEmpty(); }, 30000));
    ASSERT_EQ(rows_in(State::failed), 1);
    for (const DesktopTransferQueueRecord &row : a->state().vault_records) {
        if (row.state == State::failed) {
            EXPECT_EQ(row.display_name, QStringLiteral("Trip/day1/b.bin"));
            EXPECT_EQ(row.safe_error_message, desktop_upload_source_changed_error_message(dir.filePath(QStringLiteral("Trip/day1/b.bin"))));
        }
    }
    // The bundle key goes with the last entry.
    EXPECT_TRUE(vf::test_support::wait_until([&] { return upload_keys().isEmpty(); }, 30000))
        << upload_keys().join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(stored_resume_records().empty());

    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.browse"))));
    ASSERT_TRUE(browse_into(QStringLiteral("Trip")));
    const struct
    {
        QStringList folders;
        QString name;
    } expected[] = {{{}, QStringLiteral("a.bin")},
                    {{QStringLiteral("day1")}, QStringLiteral("c.bin")},
                    {{QStringLiteral("day1"), QStringLiteral("deep")}, QStringLiteral("d.bin")}};
    for (const auto &want : expected) {
        SCOPED_TRACE(want.name.toStdString());
        ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.browse"))));
        ASSERT_TRUE(browse_into(QStringLiteral("Trip")));
        for (const QString &folder : want.folders)
            ASSERT_TRUE(browse_into(folder));
        EXPECT_FALSE(listed(QStringLiteral("b.bin")).has_value());
        const std::optional<vault::VaultEntry> entry = listed(want.name);
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->version, 1);
        a->state().vault_records.clear();
        const QString output = dir.filePath(QStringLiteral("back-") + want.name);
        const QJsonObject download = a->call(
            QStringLiteral("vault.queueDownloadFile"),
            QJsonObject{{QStringLiteral("object_id"), entry->object_id}, {QStringLiteral("output_path"), output}});
        ASSERT_TRUE(VaultAgent::ok(download)) << error_of(download).toStdString();
        ASSERT_TRUE(wait_for_row(State::completed));
        EXPECT_TRUE(vf::test_support::wait_until([&] { return a->state().transfer_workers.isEmpty(); }, 30000));
        const QString relative = (QStringList{QStringLiteral("Trip")} + want.folders + QStringList{want.name}).join(QLatin1Char('/'));
        EXPECT_EQ(sha256_of_file(output), sha256_of_file(dir.filePath(relative)));
    }
}

TEST_F(AgentVaultTransfersTest, BadFolderUploadRequestsAreRefusedAndLeaveNothing)
{
    const QString parent = a->state().current_object_id;
    const QString source = write_file(QStringLiteral("one.bin"), 10);
    const auto directory = [](const char *id, const char *parent_id, const char *name) {
        return QJsonObject{{QStringLiteral("client_directory_id"), QString::fromLatin1(id)},
                           {QStringLiteral("parent_client_directory_id"), QString::fromLatin1(parent_id)},
                           {QStringLiteral("name"), QString::fromLatin1(name)}};
    };
    const auto file_in = [&](const char *parent_id) {
        return QJsonArray{QJsonObject{{QStringLiteral("local_path"), source},
                                      {QStringLiteral("parent_client_directory_id"), QString::fromLatin1(parent_id)}}};
    };
    const QJsonArray one{directory("x", "", "X")};
    struct Case
    {
        const char *name;
        QJsonObject params;
        const char *error;
    };
    const Case cases[] = {
        {"blank parent", {{QStringLiteral("parent_object_id"), QStringLiteral("  ")}, {QStringLiteral("directories"), one}},
         "Open a Vault folder before uploading."},
        {"no directory", {{QStringLiteral("parent_object_id"), parent}}, "Folder upload metadata is incomplete."},
        {"directories not a list",
         {{QStringLiteral("parent_object_id"), parent}, {QStringLiteral("directories"), QStringLiteral("x")}},
         "Folder upload metadata is incomplete."},
        {"a blank name",
         {{QStringLiteral("parent_object_id"), parent}, {QStringLiteral("directories"), QJsonArray{directory("x", "", " ")}}},
         "Folder upload metadata is incomplete."},
        {"a repeated id",
         {{QStringLiteral("parent_object_id"), parent},
          {QStringLiteral("directories"), QJsonArray{directory("x", "", "X"), directory(" x ", "", "Y")}}},
         "Folder upload metadata is incomplete."},
        {"its own parent",
         {{QStringLiteral("parent_object_id"), parent}, {QStringLiteral("directories"), QJsonArray{directory("x", "x", "X")}}},
         "Folder upload parents could not be resolved."},
        {"an unknown parent",
         {{QStringLiteral("parent_object_id"), parent},
          {QStringLiteral("directories"), QJsonArray{directory("x", "", "X"), directory("y", "nobody", "Y")}}},
         "Folder upload parents could not be resolved."},
        {"a cycle",
         {{QStringLiteral("parent_object_id"), parent},
          {QStringLiteral("directories"), QJsonArray{directory("x", "y", "X"), directory("y", "x", "Y")}}},
         "Folder upload parents could not be resolved."},
        {"a file without parent",
         {{QStringLiteral("parent_object_id"), parent}, {QStringLiteral("directories"), one}, {QStringLiteral("files"), file_in("")}},
         "Folder upload file metadata is incomplete."},
        {"a file in an unknown folder",
         {{QStringLiteral("parent_object_id"), parent}, {QStringLiteral("directories"), one}, {QStringLiteral("files"), file_in("z")}},
         "Folder upload file metadata is incomplete."},
    };
    const int objects_before = host.service().vault_state(v.vault_id).value(QStringLiteral("objects")).toArray().size();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject answer = a->call(QStringLiteral("vault.queueFolderUpload"), c.params);
        EXPECT_FALSE(VaultAgent::ok(answer));
        EXPECT_EQ(error_of(answer), QString::fromUtf8(c.error));
        EXPECT_FALSE(a->state().action_busy);
    }
    a->state().action_busy = true;
    EXPECT_EQ(error_of(a->call(QStringLiteral("vault.queueFolderUpload"),
                               {{QStringLiteral("parent_object_id"), parent}, {QStringLiteral("directories"), one}})),
              QStringLiteral("Wait for the current Vault action to finish."));
    a->state().action_busy = false;
    a->state().unlocked = false;
    EXPECT_EQ(error_of(a->call(QStringLiteral("vault.queueFolderUpload"),
                               {{QStringLiteral("parent_object_id"), parent}, {QStringLiteral("directories"), one}})),
              QStringLiteral("Unlock key material before uploading."));
    EXPECT_EQ(host.service().vault_state(v.vault_id).value(QStringLiteral("objects")).toArray().size(), objects_before);
    EXPECT_TRUE(stored_rows().empty());
    EXPECT_TRUE(upload_keys().isEmpty());
}

TEST_F(AgentVaultTransfersTest, WithoutSecureStorageAFolderTreeWithFilesCreatesNothing)
{
    a->session().secure_store_available = false;
    const int objects_before = host.service().vault_state(v.vault_id).value(QStringLiteral("objects")).toArray().size();
    const QJsonObject answer = a->call(QStringLiteral("vault.queueFolderUpload"), folder_request());
    EXPECT_FALSE(VaultAgent::ok(answer));
    EXPECT_EQ(error_of(answer), QStringLiteral("Secure storage is required for restart-resumable Vault uploads."));
    EXPECT_EQ(host.service().vault_state(v.vault_id).value(QStringLiteral("objects")).toArray().size(), objects_before);
    EXPECT_TRUE(upload_keys().isEmpty());
    EXPECT_EQ(stored_rows().size(), 4u) << "one failed row per file";
    for (const DesktopTransferQueueRecord &row : stored_rows())
        EXPECT_EQ(row.state, State::failed);
    EXPECT_FALSE(a->state().action_busy);

    // A tree of folders only needs no key and is created.
    QJsonObject folders_only = folder_request();
    folders_only.remove(QStringLiteral("files"));
    const QJsonObject created = a->call(QStringLiteral("vault.queueFolderUpload"), folders_only);
    ASSERT_TRUE(VaultAgent::ok(created)) << error_of(created).toStdString();
    EXPECT_EQ(host.service().vault_state(v.vault_id).value(QStringLiteral("objects")).toArray().size(), objects_before + 3);
    EXPECT_EQ(stored_rows().size(), 4u);
}

TEST_F(AgentVaultTransfersTest, AWideTreeOfFoldersGoesUpInRoundsOfFiveHundredParentsFirst)
{
    QJsonArray directories;
    for (int i = 0; i < 1001; ++i)
        directories.append(QJsonObject{{QStringLiteral("client_directory_id"), QStringLiteral("r%1").arg(i)},
                                       {QStringLiteral("name"), QStringLiteral("Folder %1").arg(i)}});
    // The last top-level folder's child cannot share its parent's round.
    directories.append(QJsonObject{{QStringLiteral("client_directory_id"), QStringLiteral("child")},
                                   {QStringLiteral("parent_client_directory_id"), QStringLiteral("r1000")},
                                   {QStringLiteral("name"), QStringLiteral("Inner")}});
    const int objects_before = host.service().vault_state(v.vault_id).value(QStringLiteral("objects")).toArray().size();
    host.service().clear_requests();
    const QJsonObject answer = a->call(QStringLiteral("vault.queueFolderUpload"),
                                       QJsonObject{{QStringLiteral("parent_object_id"), a->state().current_object_id},
                                                   {QStringLiteral("directories"), directories}},
                                       120000);
    ASSERT_TRUE(VaultAgent::ok(answer)) << error_of(answer).toStdString();
    EXPECT_EQ(error_of(answer), QString());
    EXPECT_FALSE(a->state().action_busy);
    EXPECT_TRUE(stored_rows().empty()) << "a tree of folders only queues nothing";
    EXPECT_EQ(host.service().vault_state(v.vault_id).value(QStringLiteral("objects")).toArray().size(),
              objects_before + 1002);

    const QList<devservice::DevRequest> calls =
        host.service().requests_to(QStringLiteral("/api/v1/vaults/%1/prepare-upload").arg(v.vault_id));
    ASSERT_EQ(calls.size(), 4);
    // The two full rounds are the same size; the last two carry one folder each.
    EXPECT_GT(calls.at(0).body_size, 100 * calls.at(2).body_size);
    EXPECT_NEAR(static_cast<double>(calls.at(0).body_size), static_cast<double>(calls.at(1).body_size),
                calls.at(0).body_size * 0.02);
    const QJsonArray third = QJsonDocument::fromJson(calls.at(2).body).object().value(QStringLiteral("directories")).toArray();
    const QJsonArray fourth = QJsonDocument::fromJson(calls.at(3).body).object().value(QStringLiteral("directories")).toArray();
    ASSERT_EQ(third.size(), 1);
    ASSERT_EQ(fourth.size(), 1);
    EXPECT_EQ(third.at(0).toObject().value(QStringLiteral("client_directory_id")).toString(), QStringLiteral("r1000"));
    EXPECT_EQ(fourth.at(0).toObject().value(QStringLiteral("parent_object_id")).toString(),
              third.at(0).toObject().value(QStringLiteral("client_object_id")).toString());
    EXPECT_FALSE(QJsonDocument::fromJson(calls.at(3).body).object().contains(QStringLiteral("files")));
}

} // namespace vorlen::desktop::agent_detail::agent_vault_transfers_test

namespace vorlen::desktop::agent_detail::agent_vault_transfers_test {

// Every entry below `root` (links not followed) with its permission bits.
QMap<QString, int> tree_of(const QString &root)
{
    QMap<QString, int> out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) == 0)
            out.insert(QDir(root).relativeFilePath(path), static_cast<int>(st.st_mode & 07777));
    }
    return out;
}

QString h8(const QString &token)
{
    return QString::fromLatin1(vf::test_support::sha256_of(token.toUtf8()).toHex().left(8));
}

class AgentVaultDirectoryDownloadTest : public AgentVaultTransfersTest
{
protected:
    void SetUp() override
    {
        AgentVaultTransfersTest::SetUp();
        ASSERT_TRUE(outside.isValid());
        destination = QDir(outside.path()).filePath(QStringLiteral("dest"));
        ASSERT_TRUE(QDir().mkpath(destination));
    }

    std::optional<vault::testing::SeedObject> seeded_folder(const QString &parent, const QString &name)
    {
        auto made = seed.folder(ada, v, parent, name);
        EXPECT_TRUE(made) << seed.last_error().toStdString();
        return made;
    }

    // A file uploaded by the seeding helper, its bytes kept by object id.
    QString seeded_file(const QString &parent, const QString &name, int size)
    {
        QByteArray bytes(size, Qt::Uninitialized);
        char *const bytes_out = bytes.data();
        for (int i = 0; i < size; ++i)
            bytes_out[i] = static_cast<char>((i * 31 + static_cast<int>(contents.size()) * 7) & 0xff);
        auto made = seed.upload_file(ada, v, parent, name, bytes);
        EXPECT_TRUE(made) << seed.last_error().toStdString();
        if (!made)
            return {};
        contents.insert(made->object_id, bytes);
        return made->object_id;
    }

    QJsonObject queue(const QStringList &ids, const QString &where = QString())
    {
        return a->call(QStringLiteral("vault.queueSelectedDownloadDirectory"),
                       QJsonObject{{QStringLiteral("destination_directory"), where.isNull() ? destination : where},
                                   {QStringLiteral("object_ids"), QJsonArray::fromStringList(ids)}},
                       120000);
    }

    QTemporaryDir outside;
    QString destination;
    QHash<QString, QByteArray> contents;
};

TEST_F(AgentVaultDirectoryDownloadTest, ATreeWithHostileNamesLandsOwnerOnlyUnderUniqueNamesAndNothingOutside)
{
    ASSERT_TRUE(QDir(destination).mkdir(QStringLiteral("Photos")));
    const auto photos = seeded_folder(QString(), QStringLiteral("Photos"));
    ASSERT_TRUE(photos);
    const auto dots = seeded_folder(photos->object_id, QStringLiteral(".."));
    const auto inner = seeded_folder(photos->object_id, QStringLiteral("Inner"));
    ASSERT_TRUE(dots && inner);
    const auto dated = seeded_folder(inner->object_id, QStringLiteral("2024.06"));
    ASSERT_TRUE(dated);
    const QString long_name = QString(296, QLatin1Char('n')) + QStringLiteral(".txt");
    const QString b = seeded_file(photos->object_id, QStringLiteral("b"), 10);
    const QString ab = seeded_file(photos->object_id, QStringLiteral("a/b"), 11);
    const QString abs = seeded_file(photos->object_id, QStringLiteral("a\\b"), 12);
    const QString dd = seeded_file(photos->object_id, QStringLiteral(".."), 13);
    const QString ctl = seeded_file(photos->object_id, QStringLiteral("x\ty\u0001z"), 14);
    const QString lng = seeded_file(photos->object_id, long_name, 15);
    const QString in = seeded_file(dots->object_id, QStringLiteral("in.bin"), 70000);
    QStringList deep;
    for (int i = 0; i < 31; ++i) // 40 files in all
        deep.append(seeded_file(dated->object_id, QStringLiteral("deep-%1.bin").arg(i), 100 + i));
    const QString top = seeded_file(QString(), QStringLiteral("top.bin"), 5);
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.browse"))));

    // A file that is also inside a selected folder, as a search listing would offer it.
    ASSERT_TRUE(browse_into(QStringLiteral("Photos")));
    const std::optional<vault::VaultEntry> plain_b = listed(QStringLiteral("b"));
    ASSERT_TRUE(plain_b);
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.browse"))));
    a->state().browser.entries.push_back(*plain_b);

    const QMap<QString, int> before = tree_of(outside.path());
    const QJsonObject answer = queue({top, b, photos->object_id});
    ASSERT_TRUE(VaultAgent::ok(answer)) << error_of(answer).toStdString();
    EXPECT_EQ(error_of(answer), QString());
    const QString p = QStringLiteral("dest/Photos (%1)").arg(h8(photos->object_id));
    const QHash<QString, QString> expected{
        {b, p + QStringLiteral("/b")},
        {ab, p + QStringLiteral("/b (%1)").arg(h8(ab))},
        {abs, p + QStringLiteral("/b (%1)").arg(h8(abs))},
        {dd, p + QStringLiteral("/File")},
        {ctl, p + QStringLiteral("/x_y_z")},
        {lng, p + QLatin1Char('/') + QString(251, QLatin1Char('n')) + QStringLiteral(".txt")},
        {in, p + QStringLiteral("/Folder/in.bin")},
        {top, QStringLiteral("dest/top.bin")},
    };
    QHash<QString, QString> want = expected;
    for (int i = 0; i < deep.size(); ++i)
        want.insert(deep.at(i), p + QStringLiteral("/Inner/2024.06/deep-%1.bin").arg(i));
    ASSERT_TRUE(vf::test_support::wait_until([&] { return rows_in(State::completed) == want.size(); }, 120000))
        << rows_in(State::completed) << " of " << want.size();
    EXPECT_TRUE(vf::test_support::wait_until([&] { return a->state().transfer_workers.isEmpty(); }, 30000));
    EXPECT_EQ(a->state().vault_records.size(), static_cast<std::size_t>(want.size())) << "b is downloaded once";
    EXPECT_TRUE(stored_resume_records().empty());

    const QMap<QString, int> after = tree_of(outside.path());
    QMap<QString, int> added = after;
    for (auto it = before.constBegin(); it != before.constEnd(); ++it) {
        EXPECT_EQ(after.value(it.key(), -1), it.value()) << it.key().toStdString();
        added.remove(it.key());
    }
    QSet<QString> folders{p, p + QStringLiteral("/Folder"), p + QStringLiteral("/Inner"), p + QStringLiteral("/Inner/2024.06")};
    for (auto it = added.constBegin(); it != added.constEnd(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        EXPECT_TRUE(it.key().startsWith(QStringLiteral("dest/")));
        EXPECT_EQ(it.value(), folders.contains(it.key()) ? 0700 : 0600);
    }
    EXPECT_EQ(added.size(), want.size() + folders.size()) << QStringList(added.keys()).join(u'|').toStdString();
    for (auto it = want.constBegin(); it != want.constEnd(); ++it) {
        SCOPED_TRACE(it.value().toStdString());
        QFile landed(QDir(outside.path()).filePath(it.value()));
        ASSERT_TRUE(landed.open(QIODevice::ReadOnly));
        EXPECT_EQ(vf::test_support::sha256_of(landed.readAll()),
                  vf::test_support::sha256_of(contents.value(it.key())));
    }
    for (const DesktopTransferQueueRecord &row : a->state().vault_records) {
        EXPECT_TRUE(row.batch_id.startsWith(QStringLiteral("vault-download:")));
        EXPECT_EQ(row.batch_id.size(), 15 + 36);
    }

    // A second time into the same folder: nothing is merged or replaced.
    a->state().vault_records.clear();
    const QJsonObject again = queue({top});
    ASSERT_TRUE(VaultAgent::ok(again)) << error_of(again).toStdString();
    ASSERT_TRUE(wait_for_row(State::completed));
    QFile second(QDir(destination).filePath(QStringLiteral("top (%1).bin").arg(h8(top))));
    ASSERT_TRUE(second.open(QIODevice::ReadOnly));
    EXPECT_EQ(second.readAll(), contents.value(top));
}

TEST_F(AgentVaultDirectoryDownloadTest, RecordsCarryTheBatchTheRootAndACompactPayload)
{
    a->background_allowed = false; // admitted, never launched
    const auto album = seeded_folder(QString(), QStringLiteral("Album"));
    ASSERT_TRUE(album);
    const QString one = seeded_file(album->object_id, QStringLiteral("one \"q\".txt"), 21);
    const auto empty = seeded_folder(album->object_id, QStringLiteral("Empty"));
    ASSERT_TRUE(empty);
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.browse"))));
    // Given through a link: every path uses the resolved folder.
    const QString link = QDir(outside.path()).filePath(QStringLiteral("via-link"));
    ASSERT_TRUE(QFile::link(destination, link));
    const QJsonObject answer = queue({album->object_id}, link + QStringLiteral("  "));
    ASSERT_TRUE(VaultAgent::ok(answer)) << error_of(answer).toStdString();
    const std::vector<DesktopVaultResumeRecord> stored = stored_resume_records();
    ASSERT_EQ(stored.size(), 1u);
    const DesktopVaultResumeRecord &resume = stored.front();
    const QString root = QFileInfo(destination).canonicalFilePath();
    EXPECT_EQ(resume.destination_root, root);
    EXPECT_EQ(resume.local_path, root + QStringLiteral("/Album/one \"q\".txt"));
    EXPECT_EQ(resume.relative_path, QStringLiteral("Album/one \"q\".txt"));
    EXPECT_EQ(resume.display_name, QStringLiteral("one \"q\".txt"));
    EXPECT_EQ(resume.output_commit_policy, 1);
    EXPECT_TRUE(resume.require_output_path_absent);
    EXPECT_TRUE(resume.auto_resume);
    EXPECT_TRUE(resume.has_authenticated_format_expectation);
    EXPECT_EQ(resume.file_size, 21);
    EXPECT_EQ(resume.object_id, one);
    EXPECT_TRUE(resume.batch_id.startsWith(QStringLiteral("vault-download:")));
    const std::vector<DesktopTransferQueueRecord> rows = stored_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().queue_id, QStringLiteral("vault:") + resume.transfer_id);
    EXPECT_EQ(rows.front().batch_id, resume.batch_id);
    EXPECT_EQ(rows.front().payload_json,
              QStringLiteral(R"({"kind":"vault_directory_download","planned_bytes":21,"relative_path":"Album/one \"q\".txt"})"));
    EXPECT_TRUE(QFileInfo(root + QStringLiteral("/Album/Empty")).isDir()) << "empty folders are made too";

    // Only empty folders: made, nothing saved, and still a success.
    ASSERT_TRUE(browse_into(QStringLiteral("Album")));
    const QJsonObject folders_only = queue({empty->object_id});
    ASSERT_TRUE(VaultAgent::ok(folders_only)) << error_of(folders_only).toStdString();
    EXPECT_TRUE(QFileInfo(QDir(destination).filePath(QStringLiteral("Empty"))).isDir());
    EXPECT_EQ(stored_resume_records().size(), 1u);
}

TEST_F(AgentVaultDirectoryDownloadTest, BadRequestsAreRefusedAndLeaveNothing)
{
    const QString a_file = QDir(outside.path()).filePath(QStringLiteral("plain.txt"));
    {
        QFile f(a_file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const QString refresh = QStringLiteral("Refresh the selected Vault items before downloading them.");
    struct Case
    {
        const char *name;
        QJsonObject params;
        QString error;
    };
    const auto ids = [](const QStringList &list) { return QJsonArray::fromStringList(list); };
    const Case cases[] = {
        {"blank destination", {{QStringLiteral("destination_directory"), QStringLiteral("  ")},
                               {QStringLiteral("object_ids"), ids({report.object_id})}},
         QStringLiteral("Choose a destination folder for the Vault download.")},
        {"no ids", {{QStringLiteral("destination_directory"), destination}}, QStringLiteral("Select Vault items to download.")},
        {"ids not a list", {{QStringLiteral("destination_directory"), destination}, {QStringLiteral("object_ids"), report.object_id}},
         QStringLiteral("Select Vault items to download.")},
        {"an id twice", {{QStringLiteral("destination_directory"), destination},
                         {QStringLiteral("object_ids"), ids({report.object_id, QStringLiteral(" ") + report.object_id})}},
         refresh},
        {"a blank id", {{QStringLiteral("destination_directory"), destination}, {QStringLiteral("object_ids"), ids({QStringLiteral(" ")})}},
         refresh},
        {"an id not loaded", {{QStringLiteral("destination_directory"), destination},
                              {QStringLiteral("object_ids"), ids({QStringLiteral("no-such-object")})}},
         refresh},
        {"a destination that is a file", {{QStringLiteral("destination_directory"), a_file},
                                          {QStringLiteral("object_ids"), ids({report.object_id})}},
         QStringLiteral("The selected Vault download destination is unavailable.")},
        {"a missing destination", {{QStringLiteral("destination_directory"), destination + QStringLiteral("/none")},
                                   {QStringLiteral("object_ids"), ids({taxes_folder.object_id})}},
         QStringLiteral("The selected Vault download destination is unavailable.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject answer = a->call(QStringLiteral("vault.queueSelectedDownloadDirectory"), c.params);
        EXPECT_FALSE(VaultAgent::ok(answer));
        EXPECT_EQ(error_of(answer), c.error);
    }
    // A listed version the service never gives stops the job before any folder exists.
    for (vault::VaultEntry &entry : a->state().browser.entries) {
        if (entry.object_id == report.object_id)
            entry.version = 0;
    }
    EXPECT_EQ(error_of(queue({report.object_id})), QStringLiteral("Vault object version metadata is unavailable."));
    for (vault::VaultEntry &entry : a->state().browser.entries) {
        if (entry.object_id == report.object_id)
            entry.is_pending_delete = true;
    }
    EXPECT_EQ(error_of(queue({report.object_id})), QStringLiteral("Restore selected Vault items before downloading them."));
    a->state().unlocked = false;
    EXPECT_EQ(error_of(queue({taxes_folder.object_id})), QStringLiteral("Unlock key material before downloading."));
    EXPECT_TRUE(stored_rows().empty());
    EXPECT_TRUE(QDir(destination).isEmpty());
}

TEST_F(AgentVaultDirectoryDownloadTest, ListingFaultsFailWithTheirTextAndLeaveNoFolderAndNoRow)
{
    const auto faulty = seeded_folder(QString(), QStringLiteral("Faulty"));
    ASSERT_TRUE(faulty);
    const auto sub = seeded_folder(faulty->object_id, QStringLiteral("Sub"));
    ASSERT_TRUE(sub);
    const QString f = seeded_file(sub->object_id, QStringLiteral("f.bin"), 9);
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.browse"))));
    const QString tree = QStringLiteral("Vault directory tree metadata is invalid.");
    struct Case
    {
        const char *name;
        QString folder;
        QString what;
        QString object_id;
        QString error;
    };
    const Case cases[] = {
        {"a listing of another folder", faulty->object_id, QStringLiteral("current_object_id"), taxes_folder.object_id,
         QStringLiteral("Vault directory browser metadata is invalid.")},
        {"a child listed twice", faulty->object_id, QStringLiteral("duplicate_child"), QString(), tree},
        {"a child naming another parent", faulty->object_id, QStringLiteral("foreign_parent"), taxes_folder.object_id, tree},
        {"a folder inside its own descendant", sub->object_id, QStringLiteral("inject"), faulty->object_id, tree},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(host.service().vault_listing_faults(v.vault_id, c.folder, c.what, c.object_id));
        const QJsonObject answer = queue({faulty->object_id});
        EXPECT_FALSE(VaultAgent::ok(answer));
        EXPECT_EQ(error_of(answer), c.error);
        ASSERT_TRUE(host.service().vault_listing_faults(v.vault_id, c.folder, QString()));
    }
    // A listing refused for the session asks for the sign-in to be confirmed.
    devservice::DevFault signed_out;
    signed_out.status = 401;
    signed_out.body = R"({"error":"unauthorized","message":"sign in"})";
    a->rejections.clear();
    host.service().queue_fault(QStringLiteral("/api/v1/vaults/%1/browser").arg(v.vault_id), signed_out);
    const QJsonObject refused = queue({faulty->object_id});
    EXPECT_FALSE(VaultAgent::ok(refused));
    EXPECT_FALSE(error_of(refused).isEmpty());
    EXPECT_EQ(a->rejections, QList<int>{401});
    // A child in the trash stops it too.
    ASSERT_TRUE(browse_into(QStringLiteral("Faulty")));
    ASSERT_TRUE(browse_into(QStringLiteral("Sub")));
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.deleteEntries"),
                                       QJsonObject{{QStringLiteral("object_ids"), QJsonArray{f}}})));
    ASSERT_TRUE(a->settle());
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.browse"))));
    ASSERT_TRUE(listed(QStringLiteral("Faulty")));
    const QJsonObject trashed = queue({faulty->object_id});
    EXPECT_FALSE(VaultAgent::ok(trashed));
    EXPECT_EQ(error_of(trashed), QStringLiteral("Restore selected Vault items before downloading them."));
    // Metadata that does not authenticate stops the collection with the decryption's own text;
    // the folder is met before its trashed child.
    ASSERT_TRUE(host.service().vault_tamper(v.vault_id, sub->object_id, QStringLiteral("metadata")));
    const QJsonObject tampered = queue({faulty->object_id});
    EXPECT_FALSE(VaultAgent::ok(tampered));
    EXPECT_FALSE(error_of(tampered).isEmpty());
    EXPECT_NE(error_of(tampered), tree);
    EXPECT_TRUE(QDir(destination).isEmpty());
    EXPECT_TRUE(stored_rows().empty());
    EXPECT_TRUE(a->state().vault_records.empty());
}

TEST_F(AgentVaultDirectoryDownloadTest, ATreeChangedWhileFoldersAreMadeUndoesOnlyTheAdmissionsOwnFolders)
{
    const auto album = seeded_folder(QString(), QStringLiteral("Album"));
    ASSERT_TRUE(album);
    const auto inner = seeded_folder(album->object_id, QStringLiteral("Inner"));
    ASSERT_TRUE(inner);
    ASSERT_FALSE(seeded_file(inner->object_id, QStringLiteral("kept.bin"), 4).isEmpty());
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.browse"))));
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    const QString root = QFileInfo(destination).canonicalFilePath();
    struct Case
    {
        const char *name;
        std::function<void()> change; // run just before Album/Inner is made
        QStringList left; // what the destination holds afterwards
    };
    const Case cases[] = {
        {"someone else made the folder",
         [&] { QDir(root).mkpath(QStringLiteral("Album/Inner/theirs")); },
         {QStringLiteral("Album"), QStringLiteral("Album/Inner"), QStringLiteral("Album/Inner/theirs")}},
        {"the parent became a link",
         [&] {
             QDir(root).rename(QStringLiteral("Album"), QStringLiteral("Album.moved"));
             QFile::link(elsewhere.path(), QDir(root).filePath(QStringLiteral("Album")));
         },
         {QStringLiteral("Album"), QStringLiteral("Album.moved")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        a->before_directory_download_folder = [&](const QString &path) {
            if (path == root + QStringLiteral("/Album/Inner"))
                c.change();
        };
        const QJsonObject answer = queue({album->object_id});
        EXPECT_FALSE(VaultAgent::ok(answer));
        EXPECT_EQ(error_of(answer), QStringLiteral("Could not create a Vault download folder without merging existing files."));
        EXPECT_EQ(QStringList(tree_of(root).keys()), c.left);
        EXPECT_TRUE(QDir(elsewhere.path()).isEmpty()) << "nothing is made through the link";
        EXPECT_TRUE(stored_rows().empty());
        EXPECT_TRUE(stored_resume_records().empty());
        QDir(root).removeRecursively();
        QDir().mkpath(root);
    }
}

TEST_F(AgentVaultDirectoryDownloadTest, AContextChangeWhileThePlanRunsUndoesTheWholeBatch)
{
    const auto album = seeded_folder(QString(), QStringLiteral("Album"));
    ASSERT_TRUE(album);
    const auto inner = seeded_folder(album->object_id, QStringLiteral("Inner"));
    ASSERT_TRUE(inner);
    ASSERT_FALSE(seeded_file(album->object_id, QStringLiteral("a.bin"), 5).isEmpty());
    ASSERT_FALSE(seeded_file(inner->object_id, QStringLiteral("b.bin"), 6).isEmpty());
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.browse"))));
    auto made = std::make_shared<std::atomic_int>(0);
    a->before_directory_download_folder = [made](const QString &) { ++*made; };
    const auto reply = a->start(QStringLiteral("vault.queueSelectedDownloadDirectory"),
                                QJsonObject{{QStringLiteral("destination_directory"), destination},
                                            {QStringLiteral("object_ids"), QJsonArray{album->object_id}}});
    // The completion runs on this thread, so it sees the moved generation whatever the job did.
    ++a->runtime().worker_generation();
    a->state().error = QStringLiteral("left by the switch");
    ASSERT_TRUE(vf::test_support::wait_until([&] { return reply->has_value(); }, 60000));
    EXPECT_FALSE(VaultAgent::ok(**reply));
    EXPECT_EQ(error_of(**reply), QStringLiteral("left by the switch"));
    EXPECT_TRUE(a->state().vault_records.empty());
    EXPECT_TRUE(vf::test_support::wait_until([&] { return stored_rows().empty() && QDir(destination).isEmpty(); }, 30000))
        << QStringList(tree_of(destination).keys()).join(u'|').toStdString();
    EXPECT_TRUE(stored_resume_records().empty());
    EXPECT_EQ(made->load(), 2) << "the job made Album and Album/Inner before the undo";
}

} // namespace vorlen::desktop::agent_detail::agent_vault_transfers_test

namespace vorlen::desktop::agent_detail::agent_vault_transfers_test {

// N top-level folders of two files each, and one nested folder under the last.
struct WideTree
{
    QJsonObject request;
    QHash<QString, QByteArray> digests; // relative path -> SHA-256
    QString last;
};

WideTree wide_tree(const QString &up, int folders, const QString &parent_object_id)
{
    WideTree tree;
    QJsonArray directories;
    QJsonArray files;
    for (int i = 0; i < folders; ++i) {
        const QString folder = QStringLiteral("F%1").arg(i, 4, 10, QLatin1Char('0'));
        EXPECT_TRUE(QDir().mkpath(up + QLatin1Char('/') + folder));
        directories.append(QJsonObject{{QStringLiteral("client_directory_id"), folder}, {QStringLiteral("name"), folder}});
        for (int k = 0; k < 2; ++k) {
            const QString relative = QStringLiteral("%1/f%2.bin").arg(folder).arg(k);
            QFile file(up + QLatin1Char('/') + relative);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            const QByteArray bytes = QByteArray::number(i * 2 + k).repeated(1 + k * 7);
            file.write(bytes);
            file.close();
            tree.digests.insert(relative, vf::test_support::sha256_of(bytes));
            files.append(QJsonObject{{QStringLiteral("local_path"), file.fileName()},
                                     {QStringLiteral("parent_client_directory_id"), folder},
                                     {QStringLiteral("relative_path"), relative},
                                     {QStringLiteral("file_size"), bytes.size()},
                                     {QStringLiteral("last_modified_ms"),
                                      QFileInfo(file.fileName()).lastModified().toMSecsSinceEpoch()}});
        }
    }
    // Under a folder of the last round, so it needs a round of its own.
    tree.last = QStringLiteral("F%1").arg(folders - 1, 4, 10, QLatin1Char('0'));
    EXPECT_TRUE(QDir().mkpath(up + QLatin1Char('/') + tree.last + QStringLiteral("/Nested")));
    directories.append(QJsonObject{{QStringLiteral("client_directory_id"), QStringLiteral("nested")},
                                   {QStringLiteral("parent_client_directory_id"), tree.last},
                                   {QStringLiteral("name"), QStringLiteral("Nested")}});
    tree.request = QJsonObject{{QStringLiteral("parent_object_id"), parent_object_id},
                               {QStringLiteral("directories"), directories},
                               {QStringLiteral("files"), files}};
    return tree;
}

TEST_F(AgentVaultDirectoryDownloadTest, TwelveHundredFoldersOfTwoFilesGoUpInRoundsOfFiveHundredUnderOneBundle)
{
    constexpr int kFolders = 1200;
    a->background_allowed = false; // admitted and looked at, never launched
    const WideTree tree = wide_tree(dir.filePath(QStringLiteral("wide")), kFolders, a->state().current_object_id);
    host.service().clear_requests();
    const QJsonObject answer = a->call(QStringLiteral("vault.queueFolderUpload"), tree.request, 300000);
    ASSERT_TRUE(VaultAgent::ok(answer)) << error_of(answer).toStdString();
    const QList<devservice::DevRequest> calls =
        host.service().requests_to(QStringLiteral("/api/v1/vaults/%1/prepare-upload").arg(v.vault_id));
    // 500, 500 and 200 top-level folders, then the nested one; the file preparations that
    // follow name no folder. The log keeps 64 KiB of a body, so the big rounds compare by size.
    QList<devservice::DevRequest> rounds;
    for (const devservice::DevRequest &call : calls) {
        if (call.body.contains("\"client_directory_id\""))
            rounds.append(call);
    }
    ASSERT_EQ(rounds.size(), 4);
    EXPECT_NEAR(static_cast<double>(rounds.at(1).body_size) / static_cast<double>(rounds.at(0).body_size), 1.0, 0.02);
    EXPECT_NEAR(static_cast<double>(rounds.at(2).body_size) / static_cast<double>(rounds.at(0).body_size), 0.4, 0.02);
    const QJsonArray nested = QJsonDocument::fromJson(rounds.at(3).body).object().value(QStringLiteral("directories")).toArray();
    ASSERT_EQ(nested.size(), 1);
    EXPECT_EQ(nested.at(0).toObject().value(QStringLiteral("client_directory_id")).toString(), QStringLiteral("nested"));

    const std::vector<DesktopVaultResumeRecord> stored = stored_resume_records();
    ASSERT_EQ(stored.size(), static_cast<std::size_t>(2 * kFolders));
    const QStringList keys = upload_keys();
    ASSERT_EQ(keys.size(), 1) << keys.join(u',').toStdString();
    SqliteDesktopStateStore store(a->session().state_store_path);
    ASSERT_TRUE(store.open());
    int wrapped = 0;
    for (const DesktopVaultResumeRecord &resume : stored) {
        const std::optional<DesktopVaultUploadKeyBundleRef> ref = desktop_vault_upload_key_bundle_ref(resume.upload_file_key_ref);
        ASSERT_TRUE(ref.has_value());
        EXPECT_EQ(desktop_vault_upload_key_bundle_secret_ref(ref->bundle_id), keys.front());
        wrapped += store.vault_upload_key_bundle_entry(ref->bundle_id, resume.transfer_id).has_value();
    }
    EXPECT_EQ(wrapped, 2 * kFolders);
}

TEST_F(AgentVaultDirectoryDownloadTest, AFolderUploadComesBackEqualThroughOneFolderDownload)
{
    // Every transfer of the tree runs here; the full width's admission is checked above.
    constexpr int kFolders = 30;
    auto two = agent(QStringLiteral("two-lanes"), secrets, 2);
    two->session().secure_store_available = true;
    ASSERT_TRUE(open(*two));
    a = std::move(two);
    const WideTree tree = wide_tree(dir.filePath(QStringLiteral("wide")), kFolders, a->state().current_object_id);
    const QJsonObject answer = a->call(QStringLiteral("vault.queueFolderUpload"), tree.request, 300000);
    ASSERT_TRUE(VaultAgent::ok(answer)) << error_of(answer).toStdString();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return rows_in(State::completed) == 2 * kFolders; }, 300000))
        << rows_in(State::completed) << " " << rows_in(State::failed);
    EXPECT_TRUE(vf::test_support::wait_until([&] { return upload_keys().isEmpty(); }, 30000));
    EXPECT_TRUE(vf::test_support::wait_until([&] { return a->state().transfer_workers.isEmpty(); }, 30000));

    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.browse"))));
    QStringList ids;
    for (const vault::VaultEntry &entry : a->state().browser.entries) {
        if (entry.type == QStringLiteral("folder") && entry.name.startsWith(QLatin1Char('F')))
            ids.append(entry.object_id);
    }
    ASSERT_EQ(ids.size(), kFolders);
    a->state().vault_records.clear();
    const QJsonObject download = queue(ids);
    ASSERT_TRUE(VaultAgent::ok(download)) << error_of(download).toStdString();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return rows_in(State::completed) == 2 * kFolders; }, 300000))
        << rows_in(State::completed) << " " << rows_in(State::failed);
    for (auto it = tree.digests.constBegin(); it != tree.digests.constEnd(); ++it) {
        QFile landed(QDir(destination).filePath(it.key()));
        ASSERT_TRUE(landed.open(QIODevice::ReadOnly)) << it.key().toStdString();
        EXPECT_EQ(vf::test_support::sha256_of(landed.readAll()), it.value()) << it.key().toStdString();
    }
    EXPECT_TRUE(QFileInfo(QDir(destination).filePath(tree.last + QStringLiteral("/Nested"))).isDir());
}

} // namespace vorlen::desktop::agent_detail::agent_vault_transfers_test

namespace vorlen::desktop::agent_detail::agent_vault_transfers_test {

TEST_F(AgentVaultTransfersTest, FolderRepliesThatCannotBeTrustedFailEveryFileAndCreateNoKey)
{
    const QString other_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    struct Case
    {
        const char *name;
        devservice::DevFault fault;
        QString message;
        bool rejected;
    };
    devservice::DevFault signed_out;
    signed_out.status = 401;
    signed_out.body = R"({"error":"unauthorized","message":"sign in"})";
    devservice::DevFault foreign;
    // The folder made for "trip" comes back under an id the agent did not choose.
    foreign.patch = QJsonObject{
        {QStringLiteral("directories"),
         QJsonArray{QJsonObject{{QStringLiteral("client_directory_id"), QStringLiteral("trip")},
                                {QStringLiteral("object_id"), other_id},
                                {QStringLiteral("created"), true}}}}};
    const Case cases[] = {
        {"a 401", signed_out, QStringLiteral("Sign in required"), true},
        {"another object id", foreign, QStringLiteral("Vault folder preparation returned an unexpected object ID."), false},
    };
    QSet<QString> seen;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        a->rejections.clear();
        a->state().vault_records.clear();
        QJsonObject request = folder_request();
        // One folder, so the faulted round is the only one.
        request.insert(QStringLiteral("directories"),
                       QJsonArray{QJsonObject{{QStringLiteral("client_directory_id"), QStringLiteral("trip")},
                                              {QStringLiteral("name"), QStringLiteral("Trip")}}});
        QJsonArray files;
        for (const QJsonValue &file : request.value(QStringLiteral("files")).toArray()) {
            QJsonObject moved = file.toObject();
            moved.insert(QStringLiteral("parent_client_directory_id"), QStringLiteral("trip"));
            files.append(moved);
        }
        request.insert(QStringLiteral("files"), files);
        const int objects_before = host.service().vault_state(v.vault_id).value(QStringLiteral("objects")).toArray().size();
        host.service().queue_fault(QStringLiteral("/api/v1/vaults/%1/prepare-upload").arg(v.vault_id), c.fault);
        (void)a->call(QStringLiteral("vault.queueFolderUpload"), request);
        EXPECT_FALSE(a->state().action_busy);
        EXPECT_EQ(a->rejections.contains(401), c.rejected);
        std::vector<DesktopTransferQueueRecord> failed;
        for (const DesktopTransferQueueRecord &row : stored_rows()) {
            if (!seen.contains(row.queue_id))
                failed.push_back(row);
            seen.insert(row.queue_id);
        }
        ASSERT_EQ(failed.size(), 4u) << "one failed row per file";
        for (const DesktopTransferQueueRecord &row : failed) {
            EXPECT_EQ(row.state, State::failed);
            EXPECT_EQ(row.safe_error_message, c.message);
        }
        EXPECT_TRUE(upload_keys().isEmpty());
        EXPECT_TRUE(stored_resume_records().empty());
        if (c.rejected) {
            EXPECT_EQ(host.service().vault_state(v.vault_id).value(QStringLiteral("objects")).toArray().size(), objects_before);
        }
    }
}

} // namespace vorlen::desktop::agent_detail::agent_vault_transfers_test
