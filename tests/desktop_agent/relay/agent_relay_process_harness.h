#pragma once

// Two real agents, "relay-sender" and "relay-receiver", under one test keyring, and the
// devservice over real sockets: the sender signed in with its Zazuv limits loaded, the receiver
// signed out, both driven through the channel library's client.

#include "devservice/core/dev_service_host.h"
#include "devservice/relay/dev_relay_broker.h"
#include "support/relay_agent_process.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace vf::relay_process_test {

using vorlen::desktop::DesktopTransferQueueRecord;
using vorlen::desktop::DesktopTransferQueueState;
using vorlen::desktop::testing::RelayAgentProcess;
namespace ipc = vorlen::desktop::ipc;

inline constexpr qint64 kMiB = 1024 * 1024;
inline constexpr int kWaitMs = 20000;
inline const QString kUser = QStringLiteral("sam");
inline const QString kPassword = QStringLiteral("correct horse battery");
inline const QString kPrivateWorkspace = QStringLiteral("private");
// Where the broker holds a 16 MiB transfer: a receiver stakes a point every 8 MiB it made
// durable, so this is the first place past a staking point above 0.
inline constexpr qint64 kHeldBytes = 16 * kMiB * 60 / 100;

class RelayAgents : public ::testing::Test
{
protected:
    RelayAgents() = default;
    // With `keep_service_state` the service keeps its state in a folder of the test, as
    // `--data-dir F --keep-state` runs it, so restart_service() brings it back as it was.
    explicit RelayAgents(bool keep_service_state)
        : host({QStringLiteral("EU")}, QHostAddress::LocalHost,
               keep_service_state ? kept_state_prepare(service_state.path()) : nullptr)
    {
    }

    static std::function<bool(vorlen::devservice::DevService &)> kept_state_prepare(const QString &folder)
    {
        return [folder](vorlen::devservice::DevService &service) {
            return service.set_data_dir(folder) && service.keep_state().isEmpty();
        };
    }

    // The service stops and starts again on the same port over its kept state; the agents run
    // on and find it there.
    ::testing::AssertionResult restart_service()
    {
        if (host.restart(kept_state_prepare(service_state.path())))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the service did not come back on its port over its kept state";
    }

    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        ASSERT_TRUE(files.isValid());
        vorlen::devservice::DevAccount account;
        account.username = kUser;
        account.email = kUser + QStringLiteral("@example.test");
        account.password = kPassword;
        host.service().add_account(account);
        const QJsonObject config = RelayAgentProcess::service_config(host.service());
        sender = std::make_unique<RelayAgentProcess>(QStringLiteral("relay-sender"), config);
        receiver = std::make_unique<RelayAgentProcess>(QStringLiteral("relay-receiver"), config);
        start(*sender);
        start(*receiver);
        // The keyring outlives each test of the executable: only what this test adds counts.
        for (RelayAgentProcess *agent : {sender.get(), receiver.get()})
            secrets_before[agent->profile()] = agent->secret_keys(QStringLiteral("vf_relay_"));
        QString error;
        ASSERT_TRUE(sender->sign_in(host.service(), kUser, kPassword, &error)) << error.toStdString();
        refresh_limits();
    }

    void TearDown() override
    {
        for (RelayAgentProcess *agent : {sender.get(), receiver.get()}) {
            if (!agent)
                continue;
            QString error;
            EXPECT_TRUE(agent->stop(&error)) << error.toStdString();
        }
    }

    static void start(RelayAgentProcess &agent, const QString &crash_point = QString())
    {
        QString error;
        ASSERT_TRUE(agent.start(&error, crash_point)) << error.toStdString();
    }

    // Forced, so limits changed at the service since the last load are read again.
    void refresh_limits()
    {
        const ipc::RpcResponse limits = sender->request(
            QStringLiteral("relay.refreshProductContext"),
            {{QStringLiteral("expected_workspace_id"), kPrivateWorkspace}, {QStringLiteral("force"), true}});
        ASSERT_TRUE(limits.valid && limits.ok) << limits.local_error.toStdString();
        ASSERT_TRUE(limits.result.value(u"ok").toBool())
            << limits.result.value(u"relay")[u"error"].toString().toStdString();
    }

    // The account's plan: files up to 64 MiB, resumable, `streams` relay streams at once;
    // loaded again by the sender.
    void set_free_plan_streams(int streams)
    {
        host.service().set_entitlements(QString(), {{QStringLiteral("plan"), QStringLiteral("Free")},
                                                    {QStringLiteral("max_file_size"), QString::number(64 * kMiB)},
                                                    {QStringLiteral("resume_enabled"), true},
                                                    {QStringLiteral("max_concurrent_relay_streams"), streams}});
        refresh_limits();
    }

    // Random bytes from a fixed seed, so a failure can be replayed.
    QString write_random_file(const QString &name, qint64 size, quint32 seed)
    {
        const QString path = files.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QRandomGenerator random(seed);
        QByteArray block(static_cast<qsizetype>(kMiB), Qt::Uninitialized);
        for (qint64 written = 0; written < size;) {
            const qint64 n = std::min<qint64>(block.size(), size - written);
            random.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            EXPECT_EQ(file.write(block.constData(), n), n);
            written += n;
        }
        return path;
    }

    static QByteArray sha256_of(const QString &path)
    {
        QFile file(path);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
            return {};
        return hash.result().toHex();
    }

    // One agent's side of a transfer: its row is the one row that appeared after `before` was
    // taken.
    struct Side
    {
        RelayAgentProcess *agent = nullptr;
        QSet<QString> before;
    };

    static Side side_of(RelayAgentProcess &agent)
    {
        Side side{&agent, {}};
        for (const DesktopTransferQueueRecord &row : agent.stored_relay_rows())
            side.before.insert(row.queue_id);
        return side;
    }

    // The stored rows that `side.before` did not hold.
    static std::vector<DesktopTransferQueueRecord> new_rows(const Side &side)
    {
        std::vector<DesktopTransferQueueRecord> rows;
        for (const DesktopTransferQueueRecord &row : side.agent->stored_relay_rows()) {
            if (!side.before.contains(row.queue_id))
                rows.push_back(row);
        }
        return rows;
    }

    // Waits until exactly one row is new: a row stored under an older id form is saved under its
    // resumable id before the old one goes.
    static ::testing::AssertionResult wait_for_one_new_row(const Side &side)
    {
        if (side.agent->wait_for([&] { return new_rows(side).size() == 1; }, kWaitMs))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << new_rows(side).size() << " new rows";
    }

    // The side's row in the newest snapshot, while there is exactly one.
    static std::optional<QJsonObject> row_of(const Side &side)
    {
        std::optional<QJsonObject> found;
        for (const QJsonValue &row : side.agent->queue_rows()) {
            if (side.before.contains(row[u"queue_id"].toString()))
                continue;
            if (found)
                return std::nullopt;
            found = row.toObject();
        }
        return found;
    }

    // The relay transfer of the side's row, once the row has one.
    static std::optional<QJsonObject> transfer_of(const Side &side)
    {
        const std::optional<QJsonObject> row = row_of(side);
        const QString id = row ? row->value(u"transfer_id").toString() : QString();
        if (id.isEmpty())
            return std::nullopt;
        for (const QJsonValue &transfer : side.agent->transfers()) {
            if (transfer[u"transfer_id"].toString() == id)
                return transfer.toObject();
        }
        return std::nullopt;
    }

    static QString row_state(const Side &side)
    {
        const std::optional<QJsonObject> row = row_of(side);
        return row ? row->value(u"state").toString() : QString();
    }

    static QString transfer_state(const Side &side)
    {
        const std::optional<QJsonObject> transfer = transfer_of(side);
        return transfer ? transfer->value(u"state").toString() : QString();
    }

    static QJsonObject send_params(const QString &path)
    {
        const QFileInfo info(path);
        const QJsonObject file{{QStringLiteral("local_path"), path},
                               {QStringLiteral("display_name"), info.fileName()},
                               {QStringLiteral("size"), info.size()},
                               {QStringLiteral("last_modified_ms"),
                                info.lastModified().toMSecsSinceEpoch()}};
        return {{QStringLiteral("files"), QJsonArray{file}},
                {QStringLiteral("workspace_id"), kPrivateWorkspace}};
    }

    // relay.beginSend on the sender, answered ok with one new row.
    Side begin_send_with(const QJsonObject &params)
    {
        Side side = side_of(*sender);
        const ipc::RpcResponse sent = sender->request(QStringLiteral("relay.beginSend"), params);
        EXPECT_TRUE(sent.valid && sent.ok) << sent.local_error.toStdString();
        EXPECT_TRUE(sent.result.value(u"ok").toBool())
            << sent.result.value(u"relay")[u"error"].toString().toStdString();
        EXPECT_TRUE(wait_for_one_new_row(side));
        return side;
    }

    // One file sent on its own.
    Side begin_send(const QString &path, const QJsonObject &extra_params = {})
    {
        QJsonObject params = send_params(path);
        for (auto it = extra_params.begin(); it != extra_params.end(); ++it)
            params.insert(it.key(), it.value());
        return begin_send_with(params);
    }

    // The `share_url` the sender's snapshot shows in what `parent_of` finds for the side; `what`
    // names it in a failure.
    QString wait_for_link(const Side &side, std::optional<QJsonObject> (*parent_of)(const Side &),
                          const char *what)
    {
        QString link;
        EXPECT_TRUE(sender->wait_for([&] {
            const std::optional<QJsonObject> parent = parent_of(side);
            link = parent ? parent->value(u"share_url").toString() : QString();
            return !link.isEmpty();
        }, kWaitMs)) << "no " << what << ": " << describe(side) << relay_log_lines(*sender);
        return link;
    }

    // The share link the sender's snapshot shows for the side's transfer.
    QString wait_for_share_link(const Side &side)
    {
        return wait_for_link(side, transfer_of, "share link");
    }

    static QString queue_id_of(const Side &side)
    {
        const std::optional<QJsonObject> row = row_of(side);
        return row ? row->value(u"queue_id").toString() : QString();
    }

    // Sends a queue control for the side's row; its answer's `ok`.
    static std::optional<bool> control(const Side &side, const QString &method)
    {
        const ipc::RpcResponse answer =
            side.agent->request(method, {{QStringLiteral("queue_id"), queue_id_of(side)}});
        if (!answer.valid || !answer.ok)
            return std::nullopt;
        return answer.result.value(u"ok").toBool();
    }

    // Several loose files sent as one bundle, as the window sends a multi-file selection.
    static QJsonObject bundle_files_params(const QStringList &paths)
    {
        QJsonArray list;
        qint64 total = 0;
        for (const QString &path : paths) {
            const QFileInfo info(path);
            total += info.size();
            list.append(QJsonObject{{QStringLiteral("local_path"), path},
                                    {QStringLiteral("display_name"), info.fileName()},
                                    {QStringLiteral("size"), info.size()},
                                    {QStringLiteral("last_modified_ms"), info.lastModified().toMSecsSinceEpoch()}});
        }
        return {{QStringLiteral("files"), list},
                {QStringLiteral("workspace_id"), kPrivateWorkspace},
                {QStringLiteral("resumable_requested"), true},
                {QStringLiteral("use_client_encryption"), true},
                {QStringLiteral("chunk_size"), QStringLiteral("1048576")},
                {QStringLiteral("bundle"), true},
                {QStringLiteral("total_size"), QString::number(total)}};
    }

    // The bundle parent the snapshot shows for the side's row.
    static std::optional<QJsonObject> bundle_of(const Side &side)
    {
        const std::optional<QJsonObject> row = row_of(side);
        if (!row)
            return std::nullopt;
        for (const QJsonValue &transfer : side.agent->transfers()) {
            if (transfer[u"queue_id"].toString() == row->value(u"queue_id").toString())
                return transfer.toObject();
        }
        return std::nullopt;
    }

    // The bundle link the sender's snapshot shows for the side's bundle.
    QString wait_for_bundle_link(const Side &side)
    {
        return wait_for_link(side, bundle_of, "bundle link");
    }

    // The bundle received into `folder`.
    Side begin_bundle_receive(const QString &link, const QString &folder)
    {
        return begin_receive_with(
            QStringLiteral("relay.beginBundleReceive"),
            {{QStringLiteral("download_link"), link}, {QStringLiteral("destination_directory"), folder}});
    }

    // The service's id of the side's transfer.
    QString wait_for_server_transfer_id(const Side &side)
    {
        QString id;
        EXPECT_TRUE(side.agent->wait_for([&] {
            const std::optional<QJsonObject> transfer = transfer_of(side);
            id = transfer ? transfer->value(u"server_transfer_id").toString() : QString();
            return !id.isEmpty();
        }, kWaitMs)) << describe(side);
        return id;
    }

    static QJsonObject receive_params(const QString &link, const QString &output_path)
    {
        return {{QStringLiteral("download_link"), link}, {QStringLiteral("output_path"), output_path}};
    }

    // `method` (relay.beginReceive or relay.beginBundleReceive) on the receiver, answered ok with
    // one new row.
    Side begin_receive_with(const QString &method, const QJsonObject &params)
    {
        Side side = side_of(*receiver);
        const ipc::RpcResponse begun = receiver->request(method, params);
        EXPECT_TRUE(begun.valid && begun.ok) << begun.local_error.toStdString();
        EXPECT_TRUE(begun.result.value(u"ok").toBool())
            << begun.result.value(u"relay")[u"receive_error"].toString().toStdString();
        EXPECT_TRUE(wait_for_one_new_row(side));
        return side;
    }

    Side begin_receive(const QString &link, const QString &output_path)
    {
        return begin_receive_with(QStringLiteral("relay.beginReceive"),
                                  receive_params(link, output_path));
    }

    // Waits until the side has one row, completed in its snapshot and its database.
    static bool wait_for_state(const Side &side, DesktopTransferQueueState state)
    {
        const QString name = vorlen::desktop::desktop_transfer_queue_state_to_string(state);
        return side.agent->wait_for([&] {
            if (row_state(side) != name)
                return false;
            const std::vector<DesktopTransferQueueRecord> rows = new_rows(side);
            return rows.size() == 1 && rows.front().state == state;
        }, kWaitMs);
    }

    ::testing::AssertionResult wait_for_completion(const Side &sent, const Side &received)
    {
        // The sender may wait on its receiver: both sides are told.
        if (!wait_for_state(sent, DesktopTransferQueueState::completed))
            return ::testing::AssertionFailure() << "the sender's row did not complete: " << describe(sent)
                                                 << relay_log_lines(*sender) << "\n" << describe(received)
                                                 << relay_log_lines(*receiver);
        if (!wait_for_state(received, DesktopTransferQueueState::completed))
            return ::testing::AssertionFailure() << "the receiver's row did not complete: "
                                                 << describe(received) << relay_log_lines(*receiver);
        return ::testing::AssertionSuccess();
    }

    static std::string describe(const Side &side)
    {
        const QJsonObject snapshot = side.agent->snapshot();
        const auto compact = [](const QJsonObject &object) {
            return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
        };
        return (side.agent->profile() + QStringLiteral(" transfer_queue: ")
                + compact(snapshot.value(u"transfer_queue").toObject()) + QStringLiteral(" relay: ")
                + compact(snapshot.value(u"relay").toObject()))
            .toStdString();
    }

    // The side's rows as its database holds them, beside what the snapshot said: a wait on
    // both tells which of the two did not follow.
    static std::string describe_stored(const Side &side)
    {
        QStringList rows;
        for (const DesktopTransferQueueRecord &row : side.agent->stored_relay_rows()) {
            rows.append(QStringLiteral("%1%2=%3")
                            .arg(side.before.contains(row.queue_id) ? QStringLiteral("(before) ") : QString(),
                                row.queue_id,
                                vorlen::desktop::desktop_transfer_queue_state_to_string(row.state)));
        }
        return (QStringLiteral("\n") + side.agent->profile() + QStringLiteral(" stored rows: [")
                + rows.join(QStringLiteral(", ")) + QStringLiteral("]; snapshot row state \"")
                + row_state(side) + QStringLiteral("\""))
            .toStdString();
    }

    // The agent's relay log lines, for failure messages.
    static std::string relay_log_lines(RelayAgentProcess &agent)
    {
        QStringList lines;
        for (const QString &line : agent.fixture().log_text().split(QLatin1Char('\n'))) {
            if (line.contains(QLatin1String("relay")) || line.contains(QLatin1String("[ERROR]"))
                || line.contains(QLatin1String("[WARN")))
                lines.append(line);
        }
        return ("\n" + agent.profile() + " log:\n" + lines.join(QLatin1Char('\n'))).toStdString();
    }

    // Partial downloads anywhere under the output folder or the receiver's data.
    QStringList partial_files() const
    {
        QStringList found;
        for (const QString &root : {files.path(), receiver->fixture().data_dir()}) {
            QDirIterator it(root, {QStringLiteral("*.vfrelay-*.part")},
                            QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
            while (it.hasNext())
                found.append(it.next());
        }
        return found;
    }

    // Nothing of finished transfers is left: partial files, resume rows, relay secrets. The
    // clean-up runs on the agents' maintenance queues, so this waits for it.
    ::testing::AssertionResult wait_for_no_leftovers()
    {
        const auto leftovers = [&] {
            QStringList found = partial_files();
            for (RelayAgentProcess *agent : {sender.get(), receiver.get()}) {
                for (const QString &key : agent->secret_keys(QStringLiteral("vf_relay_"))) {
                    if (!secrets_before.value(agent->profile()).contains(key))
                        found.append(agent->profile() + QStringLiteral(" secret ") + key);
                }
                for (const auto &resume : agent->stored_resume_records())
                    found.append(agent->profile() + QStringLiteral(" resume row ")
                                 + resume.metadata.transfer_id);
            }
            return found;
        };
        QStringList found;
        if (sender->wait_for([&] {
                found = leftovers();
                return found.isEmpty();
            }, kWaitMs))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "left over: " << found.join(QStringLiteral(", ")).toStdString();
    }

    // The broker stops passing the data of `transfer_id` (empty: the next transfer) to its
    // receiver after `bytes` wire bytes, sockets kept open, until release_relay().
    void hold_receiver_data_at(qint64 bytes, const QString &transfer_id = QString())
    {
        vorlen::devservice::DevRelaySocketFault hold;
        hold.transfer_id = transfer_id;
        hold.side = QStringLiteral("receiver");
        hold.action = QStringLiteral("hold");
        hold.at_wire_byte = bytes;
        host.service().add_relay_fault(hold);
    }

    // Waits until the broker holds the transfer's data and its receiver staked a point past 0.
    ::testing::AssertionResult wait_for_hold_after_a_staking_point(const QString &transfer_id)
    {
        const auto reached = [&] {
            const QJsonObject state = host.service().relay_transfer(transfer_id);
            if (!state.value(u"faults_consumed").toArray().contains(QStringLiteral("hold")))
                return false;
            for (const QJsonValue &point : state.value(u"staking_points").toArray()) {
                if (point[u"offset"].toInteger() > 0)
                    return true;
            }
            return false;
        };
        if (sender->wait_for(reached, kWaitMs))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << QJsonDocument(host.service().relay_transfer(transfer_id)).toJson().toStdString();
    }

    // Whether a side came back to the transfer at a staking point past 0.
    ::testing::AssertionResult resumed_past_zero(const QString &transfer_id)
    {
        const QJsonObject state = host.service().relay_transfer(transfer_id);
        for (const QJsonValue &resume : state.value(u"resumes").toArray()) {
            if (resume[u"offset"].toInteger() > 0)
                return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << QJsonDocument(state).toJson().toStdString();
    }

    // The bytes the broker sent to receivers of the transfer, summed over socket attempts, and
    // the number of interruptions it saw.
    struct ForwardedBytes
    {
        qint64 to_receivers = 0;
        int interruptions = 0;
    };
    ForwardedBytes forwarded(const QString &transfer_id)
    {
        ForwardedBytes result;
        for (const QJsonValue &line : host.service().relay_log(transfer_id)) {
            if (line[u"attempt_side"].toString() == u"receiver")
                result.to_receivers += line[u"binary_bytes"].toInteger();
            if (line[u"event"].toString() == u"leg_dropped")
                ++result.interruptions;
        }
        return result;
    }

    QTemporaryDir service_state; // before host: the kept service's folder
    vorlen::devservice::DevServiceHost host;
    QTemporaryDir files;
    std::unique_ptr<RelayAgentProcess> sender;
    std::unique_ptr<RelayAgentProcess> receiver;
    QHash<QString, QStringList> secrets_before;
};

} // namespace vf::relay_process_test
