// Two real agents under the test keyring, the devservice and real files: the sender, the
// receiver or both killed at every point where a crash must lose nothing, each trial with a fresh
// file of three segments and a small folder; then ten seeded trials with the victim, the point
// and the held segment drawn at random among other cloud rows at rest. After every kill the
// victim starts again on the same profile and keyring, and every trial ends with the same checks.

#include "devservice/core/dev_service.h"
#include "devservice/core/dev_service_host.h"
#include "desktop_client/relay/relay_bundle_manifest.h"
#include "desktop_client/relay/relay_transfer_snapshot_decoder.h"
#include "native_relay/send/relay_directory_selection.h"
#include "support/relay_agent_process.h"
#include "support/test_run_folder.h"
#include "support/tree_digests.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <random>

namespace agent_cloud_kill_process_test {

using vorlen::desktop::testing::RelayAgentProcess;
using State = vorlen::desktop::DesktopTransferQueueState;
using Row = vorlen::desktop::DesktopTransferQueueRecord;
namespace ipc = vorlen::desktop::ipc;

constexpr qint64 kMiB = 1024 * 1024;
// The sender's segments are one frame of 1 MiB here, so the third segment of this file holds its
// last 11 bytes: the kills are about segments, not bytes, and 64 MiB a trial cost minutes of CPU.
const QString kFramesPerSegment = QStringLiteral("1");
constexpr qint64 kLargeSize = 2 * kMiB + 11;
// The large file's three segments and one for each small file of the folder.
constexpr int kSegments = 5;
constexpr int kFiles = 3;
const QString kUser = QStringLiteral("sam");
const QString kPassword = QStringLiteral("correct horse battery");
// Not a seam of the agent: the devservice holds one segment of the large file and the victim is
// killed while it waits.
const QString kHeld = QStringLiteral("held");

QJsonObject payload_of(const Row &row)
{
    return QJsonDocument::fromJson(row.payload_json.toUtf8()).object();
}

using vf::test_support::describe;
using vf::test_support::tree_of;

// Looks at the output folder whenever a trial waits: a file at one of the output paths must hold
// exactly the bytes sent, at every moment it is there.
class OutputWatch
{
public:
    void watch(const QString &root, const std::map<QString, QByteArray> &expected)
    {
        root_ = root;
        expected_ = expected;
        seen_.clear();
    }

    void look()
    {
        if (root_.isEmpty())
            return;
        for (const auto &[relative, digest] : expected_) {
            if (digest == "-")
                continue;
            const QFileInfo info(QDir(root_).filePath(relative));
            if (!info.exists())
                continue;
            const QString key = QStringLiteral("%1:%2:%3")
                                    .arg(relative)
                                    .arg(info.size())
                                    .arg(info.lastModified().toMSecsSinceEpoch());
            if (seen_.contains(key))
                continue;
            seen_.insert(key);
            const QByteArray sum = vf::test_support::sha256_of_file(info.absoluteFilePath());
            if (!sum.isEmpty() && sum.toHex() != digest)
                corrupt.append(relative);
        }
    }

    QStringList corrupt;

private:
    QString root_;
    std::map<QString, QByteArray> expected_;
    QSet<QString> seen_;
};

struct Trial
{
    // Empty: the side is not a victim; `kHeld` or a crash point of the agent.
    QString sender_point;
    QString receiver_point;
    // The large file's segment the devservice holds while the victim is killed.
    int held_segment = 1;
    // The receiver's rebind rows: the service moves the transfer while the receiver is down.
    bool moved = false;
};

std::string describe(const Trial &trial)
{
    return "sender " + trial.sender_point.toStdString() + ", receiver " + trial.receiver_point.toStdString()
        + ", held segment " + std::to_string(trial.held_segment) + (trial.moved ? ", moved" : "");
}

// For an agent that should have died at a crash point: whether it refused the request or never
// answered it.
std::string answer_of(RelayAgentProcess &agent, const QString &request)
{
    const std::optional<ipc::RpcResponse> answer = agent.response(request, 5000);
    if (!answer || !answer->valid)
        return "unanswered; its threads:\n" + agent.fixture().thread_stacks().toStdString();
    // The snapshot it carries is long; its verdict is enough.
    return "answered " + (answer->error_code + QLatin1Char(' ') + answer->error_message).toStdString() + " ok="
        + (answer->result.value(u"ok").toBool() ? "true" : "false") + " error="
        + answer->result.value(u"error").toString().toStdString();
}

bool needs_hold(const QString &point)
{
    return point == kHeld || point == QLatin1String("cloud.revoke.pending_saved")
        || point == QLatin1String("cloud.cancel.saved");
}

// What a trial leaves for its end checks.
struct Outcome
{
    QString transfer_id;
    QString output;
    std::map<QString, QByteArray> expected;
    bool revoked = false;
    bool download_cancelled = false;
    // The service moved the transfer while the receiver was down.
    bool moved = false;
    int sender_interruptions = 0;
    int receiver_interruptions = 0;
    // Segments fetched beyond one per interruption that a kill provably left uncommitted: with
    // every file of the folder on its own lane, each lane can lose the segment it was saving.
    int receiver_lost_in_flight = 0;
    // Transfers the service created before the trial and those of the rows around it.
    QSet<QString> other_transfers;
};

// Both agents for a whole series of trials: each victim starts again on its own profile.
class KillBench
{
public:
    // `name` keeps each series' profiles, and so its keyring items, apart from the others'.
    explicit KillBench(const QString &name)
        : host({QStringLiteral("EU"), QStringLiteral("US")})
        , sender(QStringLiteral("%1-sender").arg(name), RelayAgentProcess::service_config(host.service()))
        , receiver(QStringLiteral("%1-receiver").arg(name), RelayAgentProcess::service_config(host.service()))
    {
        for (RelayAgentProcess *agent : {&sender, &receiver})
            agent->fixture().set_environment_value(QStringLiteral("VF_TEST_CLOUD_FRAMES_PER_SEGMENT"), kFramesPerSegment);
    }

    // The agents' folders go with them: a failed series keeps both whole logs first.
    ~KillBench() { keep_logs_on_failure(); }

    // Copies each agent's whole log, every start of the series appended, into a new folder under
    // VF_KEEP_AGENT_LOGS (else the system temp folder) and says where.
    void keep_logs_on_failure()
    {
        if (!::testing::Test::HasFailure())
            return;
        // A fresh folder each time, so a repeated run keeps every failure's logs.
        const QString base = qEnvironmentVariable("VF_KEEP_AGENT_LOGS", vf::test_support::kept_files_folder());
        QTemporaryDir kept(QDir(base).filePath(QStringLiteral("vf-cloud-kill-logs-XXXXXX")));
        kept.setAutoRemove(false);
        const QString folder = kept.isValid() ? kept.path() : QString();
        if (folder.isEmpty()) {
            std::cerr << "could not keep the agents' logs" << std::endl;
            return;
        }
        // A long series rotates the log: every file of the folder is kept.
        for (RelayAgentProcess *agent : {&sender, &receiver}) {
            const QDir from(agent->fixture().log_dir());
            const QDir to(QDir(folder).filePath(agent->profile()));
            bool copied = to.mkpath(QStringLiteral("."));
            for (const QString &name : from.entryList(QDir::Files, QDir::Name)) {
                QFile::remove(to.filePath(name));
                copied = QFile::copy(from.filePath(name), to.filePath(name)) && copied;
            }
            std::cerr << (copied ? "kept the agent logs in " : "could not keep every agent log in ")
                      << to.path().toStdString() << std::endl;
            std::cerr << "last lines of " << agent->profile().toStdString() << "'s log:\n" << log_tail(*agent) << std::endl;
            // A crash outside the armed points leaves a report beside the logs: its signal.
            QDirIterator reports(from.filePath(QStringLiteral("crash-dumps")), {QStringLiteral("*.json")}, QDir::Files,
                QDirIterator::Subdirectories);
            while (reports.hasNext()) {
                QFile report(reports.next());
                if (report.fileName().endsWith(QStringLiteral("settings.json")) || !report.open(QIODevice::ReadOnly))
                    continue;
                const QByteArray bytes = report.readAll();
                QFile::remove(QDir(to).filePath(QFileInfo(report.fileName()).fileName()));
                (void)report.copy(QDir(to).filePath(QFileInfo(report.fileName()).fileName()));
                std::cerr << "crash report " << report.fileName().toStdString() << ":\n"
                          << vorlen::desktop::testing::AgentProcessFixture::describe_crash_report(bytes).toStdString() << std::endl;
            }
        }
    }

    bool start()
    {
        if (!host.started())
            return false;
        vorlen::devservice::DevAccount account;
        account.username = kUser;
        account.email = kUser + QStringLiteral("@example.test");
        account.password = kPassword;
        host.service().add_account(account);
        host.service().set_cloud_options(
            kUser, QJsonObject{{QStringLiteral("upload_processing_modes"), QJsonArray{QStringLiteral("confirmed_v1")}}});
        QString error;
        if (!sender.start(&error) || !receiver.start(&error)
            || !sender.sign_in(host.service(), kUser, kPassword, &error)) {
            ADD_FAILURE() << error.toStdString();
            return false;
        }
        const ipc::RpcResponse limits = sender.request(
            QStringLiteral("relay.refreshProductContext"),
            {{QStringLiteral("expected_workspace_id"), QStringLiteral("private")}, {QStringLiteral("force"), true}});
        return limits.valid && limits.ok && limits.result.value(u"ok").toBool();
    }

    bool stop()
    {
        QString error;
        const bool stopped = sender.stop(&error) && receiver.stop(&error);
        EXPECT_TRUE(stopped) << error.toStdString();
        return stopped;
    }

    // Every wait of a trial looks at the output folder first.
    bool wait(RelayAgentProcess &agent, const std::function<bool()> &done, int timeout_ms = 90000)
    {
        return agent.wait_for([&] {
            output_watch.look();
            return done();
        }, timeout_ms);
    }

    // Starts `agent` again with `point` armed (none: plain).
    bool restart(RelayAgentProcess &agent, const QString &point = QString())
    {
        QString error;
        if (agent.running() && !agent.stop(&error)) {
            ADD_FAILURE() << error.toStdString();
            return false;
        }
        if (!agent.start(&error, point)) {
            ADD_FAILURE() << error.toStdString();
            return false;
        }
        return true;
    }

    // The victim ended at its armed point (or is killed now) and starts again unarmed.
    bool revive(RelayAgentProcess &agent, bool kill_now, const std::function<void()> &while_down = {})
    {
        if (kill_now) {
            agent.kill();
        } else if (!agent.wait_for_crash(120000)) {
            ADD_FAILURE() << "the agent did not reach its crash point; its log ends:\n" << log_tail(agent);
            return false;
        }
        if (while_down)
            while_down();
        host.service().release_cloud();
        QString error;
        if (!agent.start(&error)) {
            ADD_FAILURE() << error.toStdString();
            return false;
        }
        return true;
    }

    // The last lines the agent logged, for a failure's message.
    static std::string log_tail(RelayAgentProcess &agent, int lines = 60)
    {
        const QStringList all = agent.fixture().log_text().split(u'\n');
        return all.mid(std::max<qsizetype>(0, all.size() - lines)).join(u'\n').toStdString();
    }

    // The devservice's refusals of a transfer's requests, for a failure's message.
    std::string refusals_of(const QString &transfer_id)
    {
        std::string out;
        for (const QJsonValue &entry : host.service().cloud_log(transfer_id))
            if (entry[u"status"].toInt() / 100 != 2)
                out += QJsonDocument(entry.toObject()).toJson(QJsonDocument::Compact).toStdString() + "\n";
        return out;
    }

    // Every request of a transfer in order, one line each, for a failure's message.
    std::string requests_of(const QString &transfer_id)
    {
        std::string out;
        for (const QJsonValue &entry : host.service().cloud_log(transfer_id))
            out += (entry[u"route"].toString() + QLatin1Char('@') + entry[u"region"].toString() + QLatin1Char(' ')
                    + QString::number(entry[u"status"].toInt()) + QLatin1Char('\n'))
                       .toStdString();
        return out;
    }

    void hold_segment(const QString &route, int segment)
    {
        vorlen::devservice::DevCloudFault rule;
        rule.route = route;
        rule.times = -1;
        rule.segment_index = segment;
        rule.fault.hold_reply = true;
        host.service().add_cloud_fault(rule);
    }

    static std::vector<Row> rows_of(const RelayAgentProcess &agent, const QString &transfer_id)
    {
        std::vector<Row> rows;
        for (const Row &row : agent.stored_relay_rows())
            if (row.batch_id == transfer_id || row.transfer_id == transfer_id)
                rows.push_back(row);
        return rows;
    }

    static std::optional<Row> row_of(const RelayAgentProcess &agent, const QString &queue_id)
    {
        for (const Row &row : agent.stored_relay_rows())
            if (row.queue_id == queue_id)
                return row;
        return std::nullopt;
    }

    // The segments of the large file its row has committed.
    static qint64 large_committed(const RelayAgentProcess &agent, const QString &transfer_id)
    {
        for (const Row &row : rows_of(agent, transfer_id)) {
            const QJsonObject cloud = payload_of(row).value(u"cloud").toObject();
            // Kept as decimal text.
            if (cloud.value(u"logical_size").toString() == QString::number(kLargeSize))
                return cloud.value(u"next_committed_segment").toInteger();
        }
        return -1;
    }

    QJsonArray log_of(const QString &transfer_id, const QString &route)
    {
        QJsonArray entries;
        for (const QJsonValue &entry : host.service().cloud_log(transfer_id))
            if (entry[u"route"].toString() == route)
                entries.append(entry);
        return entries;
    }

    int ok_count(const QString &transfer_id, const QString &route)
    {
        int n = 0;
        for (const QJsonValue &entry : log_of(transfer_id, route))
            n += entry[u"status"].toInt() / 100 == 2;
        return n;
    }

    QSet<QString> created_transfers()
    {
        QSet<QString> ids;
        for (const QJsonValue &entry : host.service().cloud_log())
            if (entry[u"route"].toString() == QLatin1String("create") && !entry[u"transfer_id"].toString().isEmpty())
                ids.insert(entry[u"transfer_id"].toString());
        return ids;
    }

    // Fresh files for trial `index`: the large file and a folder of two small ones, one a level down.
    QString make_files(int index, std::map<QString, QByteArray> *expected, QStringList *selected)
    {
        const QString root = files.filePath(QStringLiteral("trial-%1").arg(index));
        const QString folder = QDir(root).filePath(QStringLiteral("small folder %1").arg(index));
        EXPECT_TRUE(QDir().mkpath(QDir(folder).filePath(QStringLiteral("inner"))));
        QRandomGenerator random(quint32(1000 + index));
        const QString large = QDir(root).filePath(QStringLiteral("large-%1.bin").arg(index));
        for (const auto &[path, size] : {std::pair{large, kLargeSize},
                                         std::pair{QDir(folder).filePath(QStringLiteral("a.txt")), qint64(9)},
                                         std::pair{QDir(folder).filePath(QStringLiteral("inner/b.txt")), qint64(40)}}) {
            QFile out(path);
            EXPECT_TRUE(out.open(QIODevice::WriteOnly));
            QByteArray bytes(size, Qt::Uninitialized);
            random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
            for (qint64 i = bytes.size() / 4 * 4; i < bytes.size(); ++i)
                bytes[i] = char(random.bounded(256));
            EXPECT_EQ(out.write(bytes), size);
        }
        *expected = tree_of(root);
        *selected = {large, folder};
        return root;
    }

    QJsonObject send_params(const QStringList &selected)
    {
        const vorlen::native::RelayDirectorySelection selection
            = vorlen::native::relay_scan_directory_selection(selected, {});
        EXPECT_TRUE(selection.ok) << selection.error.toStdString();
        return {{QStringLiteral("files"), vorlen::desktop::relay::relay_file_snapshots_to_json(selection.files)},
                {QStringLiteral("tree_manifest"), vorlen::desktop::relay::relay_bundle_manifest_to_json(selection.manifest)},
                {QStringLiteral("workspace_id"), QStringLiteral("private")},
                {QStringLiteral("transport_mode"), QStringLiteral("cloud_backed")},
                {QStringLiteral("funding"), QStringLiteral("free_account")},
                {QStringLiteral("cloud_policy_accepted"), true}};
    }

    // The sender's parents by transfer id.
    QSet<QString> send_parents()
    {
        QSet<QString> ids;
        for (const Row &row : sender.stored_relay_rows())
            if (row.queue_id.startsWith(QStringLiteral("relay:cloud-parent:")))
                ids.insert(row.transfer_id);
        return ids;
    }

    // The send's link as the saved links list it.
    QString link_of(const QString &transfer_id)
    {
        const ipc::RpcResponse listed = sender.request(QStringLiteral("cloudLinks.list"));
        for (const QJsonValue &link : listed.result.value(u"links").toArray())
            if (link[u"id"].toString() == transfer_id)
                return link[u"share_url"].toString();
        return {};
    }

    // One small file sent at once; its transfer id, empty when refused.
    QString send_small(const QString &name)
    {
        const QString path = files.filePath(name);
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly))
            return {};
        out.write(QByteArray(3000, 'r') + name.toUtf8());
        out.close();
        const QSet<QString> before = send_parents();
        const ipc::RpcResponse sent = sender.request(QStringLiteral("relay.beginSend"), send_params({path}));
        if (!sent.valid || !sent.ok || !sent.result.value(u"ok").toBool())
            return {};
        for (const QString &id : send_parents())
            if (!before.contains(id))
                return id;
        return {};
    }

    struct Around
    {
        QString paused;
        QString cancelled;
        QString failed;
        // Sent whole; its download waits at the receiver for the devservice's grants.
        QString queued;
        QSet<QString> ids() const { return {paused, cancelled, failed, queued}; }
    };
    // Other cloud rows beside a trial: a paused send, a cancelled one, a failed one and a
    // queued download.
    void surround(int index, Around *around);
    // Lets the rows around a trial end: the queued download completes, the paused send is cancelled.
    void settle(const Around &around);

    void run(const Trial &trial, int index, const QSet<QString> &around, Outcome *outcome);
    void expect_clean(const Outcome &outcome);
    // Clears both queues and forgets every saved link; true when nothing of any cloud transfer is left.
    bool clear_all();

    vorlen::devservice::DevServiceHost host;
    QTemporaryDir files;
    QTemporaryDir outputs;
    RelayAgentProcess sender;
    RelayAgentProcess receiver;
    OutputWatch output_watch;
};

void KillBench::surround(int index, Around *around)
{
    // Nothing of theirs moves until it is paused or cancelled.
    host.service().hold_cloud(QStringLiteral("authorize"));
    around->paused = send_small(QStringLiteral("paused-%1.txt").arg(index));
    around->cancelled = send_small(QStringLiteral("cancelled-%1.txt").arg(index));
    ASSERT_FALSE(around->paused.isEmpty());
    ASSERT_FALSE(around->cancelled.isEmpty());
    const ipc::RpcResponse paused = sender.request(
        QStringLiteral("transferQueue.pause"), {{QStringLiteral("queue_id"), QStringLiteral("relay:cloud-parent:") + around->paused}});
    ASSERT_TRUE(paused.valid && paused.ok);
    const ipc::RpcResponse cancelled = sender.request(
        QStringLiteral("transferQueue.cancel"), {{QStringLiteral("queue_id"), QStringLiteral("relay:cloud-parent:") + around->cancelled}});
    ASSERT_TRUE(cancelled.valid && cancelled.ok);
    host.service().release_cloud();
    ASSERT_TRUE(wait(sender, [&] {
        const auto parent = row_of(sender, QStringLiteral("relay:cloud-parent:") + around->cancelled);
        return parent && parent->state == State::cancelled && !payload_of(*parent).value(u"cloud_revoke_pending").toBool();
    }));

    // The next authorization is refused for good, and only this send asks for one.
    vorlen::devservice::DevCloudFault refused;
    refused.route = QStringLiteral("authorize");
    refused.fault.status = 409;
    host.service().add_cloud_fault(refused);
    around->failed = send_small(QStringLiteral("failed-%1.txt").arg(index));
    ASSERT_FALSE(around->failed.isEmpty());
    ASSERT_TRUE(wait(sender, [&] {
        for (const Row &row : rows_of(sender, around->failed))
            if (row.state == State::failed)
                return true;
        return false;
    })) << row_of(sender, QStringLiteral("relay:cloud-parent:") + around->failed)->safe_error_message.toStdString();

    around->queued = send_small(QStringLiteral("queued-%1.txt").arg(index));
    ASSERT_FALSE(around->queued.isEmpty());
    ASSERT_TRUE(wait(sender, [&] {
        const auto parent = row_of(sender, QStringLiteral("relay:cloud-parent:") + around->queued);
        return parent && parent->state == State::completed && !link_of(around->queued).isEmpty();
    }));
    host.service().hold_cloud(QStringLiteral("download_grant"), around->queued);
    const QString into = QDir(outputs.path()).filePath(QStringLiteral("around-%1").arg(index));
    ASSERT_TRUE(QDir().mkpath(into));
    const ipc::RpcResponse received = receiver.request(
        QStringLiteral("relay.beginReceive"),
        {{QStringLiteral("download_link"), link_of(around->queued)}, {QStringLiteral("output_path"), into}});
    ASSERT_TRUE(received.valid && received.ok && received.result.value(u"ok").toBool());
    ASSERT_TRUE(wait(receiver, [&] { return !log_of(around->queued, QStringLiteral("download_grant")).isEmpty(); }));
}

void KillBench::settle(const Around &around)
{
    // Every trial's kill let the devservice go, so the queued download runs on by now.
    host.service().release_cloud();
    ASSERT_TRUE(wait(receiver, [&] {
        const auto parent = row_of(receiver, QStringLiteral("relay:cloud-receive-parent:") + around.queued);
        return parent && parent->state == State::completed;
    }));
    const auto paused = row_of(sender, QStringLiteral("relay:cloud-parent:") + around.paused);
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->state, State::paused);
    EXPECT_TRUE(paused->user_paused);
    const ipc::RpcResponse cancelled = sender.request(
        QStringLiteral("transferQueue.cancel"), {{QStringLiteral("queue_id"), paused->queue_id}});
    ASSERT_TRUE(cancelled.valid && cancelled.ok);
    ASSERT_TRUE(wait(sender, [&] {
        const auto parent = row_of(sender, paused->queue_id);
        return parent && parent->state == State::cancelled && !payload_of(*parent).value(u"cloud_revoke_pending").toBool();
    }));
    EXPECT_EQ(ok_count(around.cancelled, QStringLiteral("revoke")), 1);
}

void KillBench::run(const Trial &trial, int index, const QSet<QString> &around, Outcome *outcome)
{
    outcome->other_transfers = created_transfers() + around;
    QStringList selected;
    (void)make_files(index, &outcome->expected, &selected);
    outcome->output = QDir(outputs.path()).filePath(QStringLiteral("into-%1").arg(index));
    ASSERT_TRUE(QDir().mkpath(outcome->output));
    output_watch.watch(outcome->output, outcome->expected);

    // The send, and the sender's kill.
    const QString &sp = trial.sender_point;
    if (!sp.isEmpty() && sp != kHeld) {
        ASSERT_TRUE(restart(sender, sp));
    }
    if (needs_hold(sp))
        hold_segment(QStringLiteral("confirm"), trial.held_segment);
    const QSet<QString> before = send_parents();
    const QString request = sender.send(QStringLiteral("relay.beginSend"), send_params(selected));
    const bool unanswered = sp == QLatin1String("cloud.send.draft_saved") || sp == QLatin1String("cloud.send.admitted");
    const std::optional<ipc::RpcResponse> answer = sender.response(request, unanswered ? 20000 : 60000);
    if (unanswered) {
        ASSERT_FALSE(answer && answer->valid) << QJsonDocument(answer->result).toJson().toStdString();
    } else {
        ASSERT_TRUE(answer && answer->valid && answer->result.value(u"ok").toBool())
            << (answer ? QJsonDocument(answer->result).toJson().toStdString() : std::string("no answer"));
    }
    QString &transfer_id = outcome->transfer_id;
    for (const QString &id : send_parents())
        if (!before.contains(id))
            transfer_id = id;
    ASSERT_FALSE(transfer_id.isEmpty());
    const QString parent_id = QStringLiteral("relay:cloud-parent:") + transfer_id;
    if (needs_hold(sp)) {
        ASSERT_TRUE(wait(sender, [&] { return large_committed(sender, transfer_id) >= trial.held_segment; }))
            << large_committed(sender, transfer_id);
        if (sp == kHeld) {
            ASSERT_TRUE(revive(sender, true));
        } else {
            const QString cancel
                = sender.send(QStringLiteral("transferQueue.cancel"), {{QStringLiteral("queue_id"), parent_id}});
            // The event loop carries the request out; the agent dies once the cancel is saved.
            ASSERT_TRUE(wait(sender, [&] { return !sender.running(); }, 60000)) << answer_of(sender, cancel);
            ASSERT_TRUE(sender.wait_for_crash(60000));
            // Saved, not yet sent: the revocation is owed across the restart.
            ASSERT_TRUE(payload_of(*row_of(sender, parent_id)).value(u"cloud_revoke_pending").toBool());
            EXPECT_EQ(log_of(transfer_id, QStringLiteral("revoke")).size(), 0);
            ASSERT_TRUE(revive(sender, false));
        }
        ++outcome->sender_interruptions;
    } else if (!sp.isEmpty()) {
        ASSERT_TRUE(revive(sender, false));
        ++outcome->sender_interruptions;
    }
    if (sp == QLatin1String("cloud.revoke.pending_saved")) {
        outcome->revoked = true;
        ASSERT_TRUE(wait(sender, [&] {
            const auto parent = row_of(sender, parent_id);
            return parent && parent->state == State::cancelled && !payload_of(*parent).value(u"cloud_revoke_pending").toBool()
                && host.service().cloud_transfer(transfer_id).value(u"revoked").toBool();
        })) << row_of(sender, parent_id)->safe_error_message.toStdString();
        return;
    }
    // The stored session is used after the restart, never a pause for sign-in.
    ASSERT_TRUE(wait(sender, [&] {
        const auto parent = row_of(sender, parent_id);
        return parent && parent->state == State::completed && !link_of(transfer_id).isEmpty();
    }, 120000)) << [&] {
        const auto parent = row_of(sender, parent_id);
        return parent ? std::to_string(int(parent->state)) + " " + parent->safe_error_message.toStdString()
                      : std::string("no parent");
    }();
    // The service was told of one-frame segments: the large file is the three the kills need.
    for (const QJsonValue &file : host.service().cloud_transfer(transfer_id).value(u"files").toArray()) {
        if (file[u"logical_bytes"].toString() == QString::number(kLargeSize)) {
            EXPECT_EQ(file[u"segment_count"].toInteger(), 3);
        }
    }
    const QString link = link_of(transfer_id);
    // A sender restarted around its seal shows the saved link on the parent's row again.
    if (sp == QLatin1String("cloud.send.seal_saved") || sp == QLatin1String("cloud.send.sealed")) {
        const auto shown = [&] {
            for (const QJsonValue &row : sender.transfers())
                if (row[u"queue_id"].toString() == parent_id)
                    return row[u"share_url"].toString();
            return QString();
        };
        EXPECT_TRUE(wait(sender, [&] { return shown() == link; }, 120000))
            << "shown " << shown().toStdString() << ", saved " << link.toStdString();
    }

    // The download, and the receiver's kill.
    const QString &rp = trial.receiver_point;
    const bool armed_now = !rp.isEmpty() && rp != kHeld && !trial.moved;
    if (armed_now) {
        ASSERT_TRUE(restart(receiver, rp));
    }
    // A move at segment 0 finds every grant held and no segment fetched.
    if (trial.moved && trial.held_segment == 0)
        host.service().hold_cloud(QStringLiteral("download_grant"), transfer_id);
    else if (needs_hold(rp) || trial.moved)
        hold_segment(QStringLiteral("download_grant"), trial.held_segment);
    const ipc::RpcResponse looked_up = receiver.request(
        QStringLiteral("relay.fetchDownloadMetadata"), {{QStringLiteral("download_link"), link}});
    ASSERT_TRUE(looked_up.valid && looked_up.ok && looked_up.result.value(u"ok").toBool());
    const QString receive = receiver.send(
        QStringLiteral("relay.beginReceive"),
        {{QStringLiteral("download_link"), link}, {QStringLiteral("output_path"), outcome->output}});
    const std::optional<ipc::RpcResponse> received = receiver.response(receive, 60000);
    // A file's partial and first checkpoint may be saved on its lane before the answer leaves.
    const bool answer_optional = rp == QLatin1String("cloud.checkpoint.journal_written")
        || rp == QLatin1String("cloud.checkpoint.payload_saved")
        || rp == QLatin1String("cloud.receive.partial_recorded");
    if (rp == QLatin1String("cloud.receive.setup_saved")) {
        ASSERT_FALSE(received && received->valid);
    } else if (answer_optional && !(received && received->valid)) {
        // Revived below once it has ended at its point.
    } else {
        ASSERT_TRUE(received && received->valid && received->result.value(u"ok").toBool())
            << (received ? (received->error_code + QLatin1Char(' ') + received->error_message).toStdString()
                               + QJsonDocument(received->result).toJson().toStdString()
                         : std::string("no answer"));
    }
    const QString receive_parent_id = QStringLiteral("relay:cloud-receive-parent:") + transfer_id;
    // The dead receiver's rows are final: what it fetched and had not committed is fetched
    // again. Each file runs on its own lane, so one kill can leave a segment on every lane.
    const auto count_lost_in_flight = [&] {
        qint64 committed = 0;
        for (const Row &row : rows_of(receiver, transfer_id))
            committed += payload_of(row).value(u"cloud").toObject().value(u"next_committed_segment").toInteger();
        const qint64 lost = ok_count(transfer_id, QStringLiteral("object_get")) - committed;
        outcome->receiver_lost_in_flight += int(std::max<qint64>(0, lost - 1));
    };
    if (trial.moved) {
        // Down at the first grant, or midway with every file's partial recorded, while the
        // service moves the transfer.
        ASSERT_TRUE(wait(receiver, [&] {
            if (trial.held_segment == 0)
                return !log_of(transfer_id, QStringLiteral("download_grant")).isEmpty();
            if (large_committed(receiver, transfer_id) < trial.held_segment)
                return false;
            int recorded = 0;
            for (const Row &row : rows_of(receiver, transfer_id))
                recorded += !payload_of(row).value(u"cloud").toObject().value(u"recipient_destination_identity").toString().isEmpty();
            return recorded == kFiles;
        })) << large_committed(receiver, transfer_id);
        receiver.kill();
        count_lost_in_flight();
        host.service().release_cloud();
        ASSERT_TRUE(host.service().move_cloud_transfer(transfer_id, QStringLiteral("US")));
        // The rebind runs at start-up: the agent dies there before it is ready.
        QString error;
        (void)receiver.start(&error, rp);
        ASSERT_TRUE(revive(receiver, false));
        outcome->receiver_interruptions += 2;
        outcome->moved = true;
    } else if (needs_hold(rp)) {
        ASSERT_TRUE(wait(receiver, [&] { return large_committed(receiver, transfer_id) >= trial.held_segment; }))
            << large_committed(receiver, transfer_id);
        if (rp == kHeld) {
            ASSERT_TRUE(revive(receiver, true, count_lost_in_flight));
        } else {
            const QString cancel
                = receiver.send(QStringLiteral("transferQueue.cancel"), {{QStringLiteral("queue_id"), receive_parent_id}});
            ASSERT_TRUE(wait(receiver, [&] { return !receiver.running(); }, 60000)) << answer_of(receiver, cancel);
            ASSERT_TRUE(receiver.wait_for_crash(60000));
            // Saved, not yet sent: the release is owed across the restart.
            const auto parent = row_of(receiver, receive_parent_id);
            ASSERT_TRUE(parent);
            EXPECT_EQ(parent->state, State::cancelled);
            EXPECT_TRUE(payload_of(*parent).value(u"cloud_receive_release_pending").toBool());
            EXPECT_EQ(log_of(transfer_id, QStringLiteral("release")).size(), 0);
            count_lost_in_flight();
            ASSERT_TRUE(revive(receiver, false));
            outcome->download_cancelled = true;
        }
        ++outcome->receiver_interruptions;
    } else if (armed_now) {
        ASSERT_TRUE(revive(receiver, false, count_lost_in_flight));
        ++outcome->receiver_interruptions;
    }
    const auto receive_done = [&] {
        const auto parent = row_of(receiver, receive_parent_id);
        if (!parent)
            return false;
        const QJsonObject payload = payload_of(*parent);
        if (outcome->download_cancelled)
            return parent->state == State::cancelled && payload.value(u"cloud_receive_release_done").toBool()
                && !payload.value(u"cloud_receive_release_pending").toBool()
                && !payload.value(u"cloud_cleanup_pending").toBool();
        return parent->state == State::completed && payload.value(u"cloud_staging_cleanup_done").toBool();
    };
    ASSERT_TRUE(wait(receiver, receive_done, 120000)) << [&] {
        std::string out;
        for (const Row &row : receiver.stored_relay_rows())
            out += row.queue_id.toStdString() + " " + std::to_string(int(row.state)) + " "
                + row.safe_error_message.toStdString() + "\n";
        return out + "refused:\n" + refusals_of(transfer_id) + "receiver log:\n" + log_tail(receiver);
    }();
}

// The end of every trial: nothing corrupt, nothing lost, nothing twice, nothing left behind.
void KillBench::expect_clean(const Outcome &outcome)
{
    output_watch.look();
    const QString &transfer_id = outcome.transfer_id;
    ASSERT_FALSE(transfer_id.isEmpty());
    // 0 corrupt: no file at an output path ever held other bytes.
    EXPECT_TRUE(output_watch.corrupt.isEmpty()) << output_watch.corrupt.join(u',').toStdString();
    output_watch.corrupt.clear();

    // 0 lost, 0 duplicated: one parent and one row per file on each side, all ended alike.
    const State sent_state = outcome.revoked ? State::cancelled : State::completed;
    // A cancelled download keeps the files it had placed.
    const auto expect_rows = [&](const RelayAgentProcess &agent, const char *side, State state) {
        const auto rows = rows_of(agent, transfer_id);
        EXPECT_EQ(rows.size(), size_t(kFiles + 1)) << side;
        QSet<QString> file_ids;
        int parents = 0;
        for (const Row &row : rows) {
            const bool parent = row.queue_id == QStringLiteral("relay:cloud-parent:") + transfer_id
                || row.queue_id == QStringLiteral("relay:cloud-receive-parent:") + transfer_id;
            const bool placed_before_cancel = !parent && state == State::cancelled && outcome.download_cancelled
                && row.state == State::completed;
            if (!placed_before_cancel) {
                EXPECT_EQ(row.state, state) << side << " " << row.queue_id.toStdString() << " "
                                            << row.safe_error_message.toStdString();
            }
            if (parent)
                ++parents;
            else
                file_ids.insert(payload_of(row).value(u"cloud").toObject().value(u"file_id").toString());
        }
        EXPECT_EQ(parents, 1) << side;
        EXPECT_EQ(file_ids.size(), kFiles) << side;
    };
    expect_rows(sender, "sender", sent_state);
    if (!outcome.revoked)
        expect_rows(receiver, "receiver", outcome.download_cancelled ? State::cancelled : State::completed);

    // One transfer created for the send; its seal and saved bodies sent again byte for byte.
    QSet<QString> created = created_transfers() - outcome.other_transfers;
    EXPECT_EQ(created, QSet<QString>{transfer_id}) << QStringList(created.values()).join(u',').toStdString();
    const QJsonObject at_service = host.service().cloud_transfer(transfer_id);
    EXPECT_EQ(at_service.value(u"files").toArray().size(), kFiles);
    QSet<QString> seal_bodies;
    for (const QJsonValue &entry : log_of(transfer_id, QStringLiteral("seal")))
        seal_bodies.insert(entry[u"body_sha256"].toString());
    QSet<QString> saved_bodies;
    for (const QJsonValue &entry : log_of(transfer_id, QStringLiteral("saved")))
        saved_bodies.insert(entry[u"body_sha256"].toString());
    const QJsonObject sessions = at_service.value(u"receive_sessions").toObject();
    if (outcome.revoked) {
        EXPECT_TRUE(at_service.value(u"revoked").toBool());
        EXPECT_EQ(ok_count(transfer_id, QStringLiteral("revoke")), 1);
        EXPECT_TRUE(seal_bodies.isEmpty());
    } else {
        EXPECT_EQ(seal_bodies.size(), 1);
        EXPECT_GE(ok_count(transfer_id, QStringLiteral("seal")), 1);
        EXPECT_FALSE(at_service.value(u"seal").isNull());
        if (outcome.download_cancelled) {
            EXPECT_EQ(ok_count(transfer_id, QStringLiteral("release")), 1);
            EXPECT_EQ(sessions.value(u"saved").toInt(), 0);
        } else {
            EXPECT_EQ(saved_bodies.size(), 1);
            EXPECT_GE(ok_count(transfer_id, QStringLiteral("saved")), 1);
            EXPECT_EQ(sessions.value(u"saved").toInt(), 1);
            EXPECT_EQ(at_service.value(u"delivery").toString(), QStringLiteral("saved"));
        }
    }

    // A moved download is confirmed at its new home, through the rebound route.
    if (outcome.moved) {
        int at_new_home = 0;
        for (const QJsonValue &entry : log_of(transfer_id, QStringLiteral("saved")))
            at_new_home += entry[u"region"].toString() == QLatin1String("US") && entry[u"status"].toInt() / 100 == 2;
        EXPECT_GE(at_new_home, 1);
    }

    // At most one segment sent or fetched twice for each interruption.
    const int stored = ok_count(transfer_id, QStringLiteral("object_put"));
    EXPECT_LE(stored, kSegments + outcome.sender_interruptions);
    if (!outcome.revoked) {
        EXPECT_GE(stored, kSegments);
    }
    EXPECT_LE(ok_count(transfer_id, QStringLiteral("object_get")),
              kSegments + outcome.receiver_interruptions + outcome.receiver_lost_in_flight)
        << "lost in flight " << outcome.receiver_lost_in_flight << ", requests:\n" << requests_of(transfer_id);

    // Every rebound secret is one a file row names.
    QSet<QString> refs;
    for (const Row &row : receiver.stored_relay_rows())
        refs.insert(row.secret_ref);
    for (const QString &key : receiver.secret_keys(QStringLiteral("cloud-context:receive-rebind:")))
        EXPECT_TRUE(std::any_of(refs.begin(), refs.end(), [&](const QString &r) { return !r.isEmpty() && key.startsWith(r); }))
            << key.toStdString();

    // The download as sent, or nothing of it; never a staging folder or a partial file.
    std::map<QString, QByteArray> wanted = outcome.revoked ? std::map<QString, QByteArray>{} : outcome.expected;
    if (outcome.download_cancelled) {
        // The files placed before the cancel stay as sent, with their folders; the large file
        // never completed.
        wanted.clear();
        for (const auto &[path, digest] : tree_of(outcome.output))
            if (outcome.expected.count(path) && !path.endsWith(QStringLiteral(".bin")))
                wanted[path] = outcome.expected.at(path);
    }
    EXPECT_TRUE(tree_of(outcome.output) == wanted) << "received:" << describe(tree_of(outcome.output))
                                                   << "\nsent:" << describe(wanted);

    ASSERT_TRUE(clear_all());
    EXPECT_TRUE(rows_of(sender, transfer_id).empty());
    EXPECT_TRUE(rows_of(receiver, transfer_id).empty());
    EXPECT_TRUE(tree_of(outcome.output) == wanted) << describe(tree_of(outcome.output));
    output_watch.watch(QString(), {});
}

bool KillBench::clear_all()
{
    const QStringList prefixes{QStringLiteral("cloud-context:"), QStringLiteral("vf_relay_bundle:"),
                               QStringLiteral("vf_relay_cloud_receive:"), QStringLiteral("cloud-cleanup:")};
    const auto items = [&](RelayAgentProcess &agent) {
        QStringList found;
        for (const QString &prefix : prefixes)
            found += agent.secret_keys(prefix);
        return found;
    };
    for (RelayAgentProcess *agent : {&sender, &receiver}) {
        for (const char *method : {"transferQueue.clearCompleted", "transferQueue.clearFailed"}) {
            const ipc::RpcResponse cleared = agent->request(QString::fromLatin1(method), {});
            EXPECT_TRUE(cleared.valid && cleared.ok)
                << method << (cleared.valid ? std::string() : "; its threads:\n" + agent->fixture().thread_stacks().toStdString());
        }
    }
    // A cleared send stays as link history until its link is forgotten.
    QJsonArray ids;
    const bool forgettable = wait(sender, [&] {
        const ipc::RpcResponse listed = sender.request(QStringLiteral("cloudLinks.list"));
        ids = {};
        bool all = listed.valid && listed.ok;
        for (const QJsonValue &link : listed.result.value(u"links").toArray()) {
            ids.append(link[u"id"].toString());
            all = all && link[u"can_forget"].toBool();
        }
        return all;
    });
    EXPECT_TRUE(forgettable) << QJsonDocument(ids).toJson().toStdString();
    if (!ids.isEmpty()) {
        const ipc::RpcResponse forgot
            = sender.request(QStringLiteral("cloudLinks.forget"), {{QStringLiteral("transfer_ids"), ids}});
        EXPECT_TRUE(forgot.valid && forgot.ok) << forgot.error_code.toStdString();
    }
    const bool sender_clean = wait(sender, [&] { return sender.stored_relay_rows().empty() && items(sender).isEmpty(); });
    EXPECT_TRUE(sender_clean) << items(sender).join(u',').toStdString() << " rows "
                              << sender.stored_relay_rows().size();
    const bool receiver_clean
        = wait(receiver, [&] { return receiver.stored_relay_rows().empty() && items(receiver).isEmpty(); });
    EXPECT_TRUE(receiver_clean) << items(receiver).join(u',').toStdString() << " rows "
                                << receiver.stored_relay_rows().size();
    return forgettable && sender_clean && receiver_clean;
}

// Each trial with fresh files on the same two agents, ended by the same checks.
void run_trials(const QString &name, const std::vector<Trial> &trials)
{
    KillBench bench(name);
    ASSERT_TRUE(bench.start());
    int index = 0;
    for (const Trial &trial : trials) {
        SCOPED_TRACE(describe(trial));
        Outcome outcome;
        bench.run(trial, ++index, {}, &outcome);
        if (::testing::Test::HasFatalFailure())
            break;
        bench.expect_clean(outcome);
        if (::testing::Test::HasFatalFailure())
            break;
    }
    EXPECT_TRUE(bench.stop());
}

// Every kill point of a send and of a download, in two halves on two pairs of agents so that the
// halves can run at once: the sender's points, then the receiver's and both at once.
TEST(AgentCloudKillProcess, EveryKillPointOfASendLosesNothing)
{
    run_trials(QStringLiteral("cloud-kill-send"), {
        {QStringLiteral("cloud.send.draft_saved"), {}},
        {QStringLiteral("cloud.send.admitted"), {}},
        {kHeld, {}},
        {QStringLiteral("cloud.checkpoint.journal_written"), {}},
        {QStringLiteral("cloud.checkpoint.payload_saved"), {}},
        {QStringLiteral("cloud.send.seal_saved"), {}},
        {QStringLiteral("cloud.send.sealed"), {}},
        {QStringLiteral("cloud.revoke.pending_saved"), {}},
    });
}

TEST(AgentCloudKillProcess, EveryKillPointOfADownloadLosesNothing)
{
    run_trials(QStringLiteral("cloud-kill-download"), {
        {{}, QStringLiteral("cloud.receive.setup_saved")},
        {{}, kHeld},
        {{}, QStringLiteral("cloud.receive.receipt_saved")},
        {{}, QStringLiteral("cloud.receive.inventory_saved")},
        {{}, QStringLiteral("cloud.receive.completed")},
        {{}, QStringLiteral("cloud.cancel.saved")},
        {kHeld, kHeld},
    });
}

// The files of a folder are set up side by side, so a kill at one file's first checkpoint save
// may find another between its clean-up record and its partial's name; at the partial_recorded
// point the kill lands exactly there. After the restart every file binds its partial or starts
// it afresh.
TEST(AgentCloudKillProcess, AReceiverKilledAtItsCheckpointSaveLosesNothing)
{
    run_trials(QStringLiteral("cloud-kill-checkpoint"), {
        {{}, QStringLiteral("cloud.checkpoint.payload_saved")},
        {{}, QStringLiteral("cloud.receive.partial_recorded")},
    });
}

// Killed at the journal write of its first checkpoint save, the receiver binds the partial of
// that file from the journal and of a file set up beside it from its clean-up record, also when
// a slow set-up stamped the files before their parent and the restart restores them first.
TEST(AgentCloudKillProcess, AReceiverKilledAtItsFirstJournalWriteLosesNothing)
{
    run_trials(QStringLiteral("cloud-kill-journal"), {
        {{}, QStringLiteral("cloud.checkpoint.journal_written")},
    });
}

// The service moved the transfer while the receiver was down, once every file was set up and
// a segment or two of the large file committed: every file is rebound and completes at the
// new route.
TEST(AgentCloudKillProcess, AReceiverMovedLosesNothing)
{
    run_trials(QStringLiteral("cloud-kill-moved"), {
        {{}, QStringLiteral("cloud.rebind.staged"), 1, true},
        {{}, QStringLiteral("cloud.rebind.committed"), 1, true},
        {{}, QStringLiteral("cloud.rebind.staged"), 2, true},
    });
}

// Killed at its first grant and moved, a receiver can be killed while one of the files is
// being set up; that file's partial is bound again through its clean-up record.
TEST(AgentCloudKillProcess, AReceiverMovedAtItsFirstGrantLosesNothing)
{
    run_trials(QStringLiteral("cloud-kill-lossy"), {
        {{}, QStringLiteral("cloud.rebind.staged"), 0, true},
        {{}, QStringLiteral("cloud.rebind.committed"), 0, true},
    });
}

// Ten trials drawn from a seed: the victim, its point and the held segment, each trial among a
// paused, a cancelled and a failed send and a queued download; a drawn rebind point moves the
// trial's transfer while the receiver is down. VF_CLOUD_KILL_SEED replays a seed. A half draws all
// ten trials from its seed and runs five of them, so the halves can run at once.
void run_seeded_trials(const QString &name, int first, int last)
{
    const QString replay = qEnvironmentVariable("VF_CLOUD_KILL_SEED");
    const quint32 seed = replay.isEmpty() ? QRandomGenerator::global()->generate() : replay.toUInt();
    std::cout << "cloud kill trials seed " << seed << " (replay with VF_CLOUD_KILL_SEED=" << seed << ")" << std::endl;
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    std::mt19937 random(seed);
    const QStringList sender_points{kHeld,
                                    QStringLiteral("cloud.send.draft_saved"),
                                    QStringLiteral("cloud.send.admitted"),
                                    QStringLiteral("cloud.checkpoint.journal_written"),
                                    QStringLiteral("cloud.checkpoint.payload_saved"),
                                    QStringLiteral("cloud.send.seal_saved"),
                                    QStringLiteral("cloud.send.sealed"),
                                    QStringLiteral("cloud.revoke.pending_saved")};
    const QStringList receiver_points{kHeld,
                                      QStringLiteral("cloud.receive.setup_saved"),
                                      QStringLiteral("cloud.receive.partial_recorded"),
                                      QStringLiteral("cloud.checkpoint.journal_written"),
                                      QStringLiteral("cloud.checkpoint.payload_saved"),
                                      QStringLiteral("cloud.receive.receipt_saved"),
                                      QStringLiteral("cloud.receive.inventory_saved"),
                                      QStringLiteral("cloud.receive.completed"),
                                      QStringLiteral("cloud.rebind.staged"),
                                      QStringLiteral("cloud.rebind.committed"),
                                      QStringLiteral("cloud.cancel.saved")};
    const auto pick = [&](const QStringList &points) { return points.at(int(random() % quint32(points.size()))); };
    std::vector<Trial> trials;
    for (int index = 1; index <= 10; ++index) {
        Trial trial;
        const quint32 victim = random() % 3;
        trial.held_segment = 1 + int(random() % 2);
        if (victim != 1)
            trial.sender_point = pick(sender_points);
        if (victim != 0)
            trial.receiver_point = pick(receiver_points);
        // The rebind points are reached only once the service has moved the transfer.
        trial.moved = trial.receiver_point.startsWith(QStringLiteral("cloud.rebind."));
        trials.push_back(trial);
    }

    KillBench bench(name);
    ASSERT_TRUE(bench.start());
    for (int index = first; index <= last; ++index) {
        const Trial &trial = trials[static_cast<std::size_t>(index - 1)];
        SCOPED_TRACE("seed " + std::to_string(seed) + ", trial " + std::to_string(index) + ": " + describe(trial));
        KillBench::Around around;
        bench.surround(index, &around);
        if (::testing::Test::HasFatalFailure())
            break;
        Outcome outcome;
        bench.run(trial, 100 + index, around.ids(), &outcome);
        if (::testing::Test::HasFatalFailure())
            break;
        bench.settle(around);
        if (::testing::Test::HasFatalFailure())
            break;
        bench.expect_clean(outcome);
        if (::testing::Test::HasFatalFailure())
            break;
    }
    EXPECT_TRUE(bench.stop());
}

TEST(AgentCloudKillProcess, TheFirstFiveSeededTrialsAmongOtherCloudRowsLoseNothing)
{
    run_seeded_trials(QStringLiteral("cloud-kill-seeded"), 1, 5);
}

TEST(AgentCloudKillProcess, TheLastFiveSeededTrialsAmongOtherCloudRowsLoseNothing)
{
    run_seeded_trials(QStringLiteral("cloud-kill-seeded-late"), 6, 10);
}

} // namespace agent_cloud_kill_process_test
