// A bundle child whose final name is taken while it is received, between two real agents: it
// fails at its commit and leaves the other files and the name's owner alone; once the name is
// free again, relay.retryBundleChild resumes it from its checkpoint and the bundle completes.

#include "../agent_relay_process_harness.h"

namespace {

using namespace vf::relay_process_test;

class RelayAgentsBundleRetry : public RelayAgents
{
protected:
    // The parent's entry for the child of `ordinal`.
    static QJsonObject child_detail(const Side &side, int ordinal)
    {
        const std::optional<QJsonObject> bundle = bundle_of(side);
        if (!bundle)
            return {};
        for (const QJsonValue &child : bundle->value(u"bundle_child_details").toArray()) {
            if (child[u"ordinal"].toInt(-1) == ordinal)
                return child.toObject();
        }
        return {};
    }

    // The side's one stored row is in `state` with `message`, as its snapshot shows it too.
    static bool wait_for_stored(
        const Side &side, DesktopTransferQueueState state, const QString &message, int timeout_ms)
    {
        const QString name = vorlen::desktop::desktop_transfer_queue_state_to_string(state);
        return side.agent->wait_for(
            [&] {
                const std::vector<DesktopTransferQueueRecord> rows = new_rows(side);
                return row_state(side) == name && rows.size() == 1 && rows.front().state == state
                    && rows.front().safe_error_message == message;
            },
            timeout_ms);
    }

    ipc::RpcResponse retry_child(const Side &side, const QString &child_id)
    {
        const std::optional<QJsonObject> bundle = bundle_of(side);
        return side.agent->request(QStringLiteral("relay.retryBundleChild"),
            { { QStringLiteral("transfer_id"),
                  bundle ? bundle->value(u"transfer_id").toString() : QString() },
                { QStringLiteral("child_id"), child_id } });
    }

    // Staging folders, partials, markers and proofs a receive left under `folder`.
    static QStringList bookkeeping(const QString &folder)
    {
        QStringList found;
        QDirIterator it(folder,
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
            QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString name = QFileInfo(path).fileName();
            if (name.startsWith(QStringLiteral(".vorlenfile-relay-"))
                || name.endsWith(QStringLiteral(".part"))
                || name.endsWith(QStringLiteral(".committed"))
                || name.endsWith(QStringLiteral(".sha256")))
                found.append(path);
        }
        return found;
    }

    // The side's stored row as the store holds it, and how often the service was asked for the
    // bundle's state: tells a poll that was never made from one the service kept answering.
    std::string stored_and_polled(const Side &side)
    {
        QString text = QStringLiteral("\nstored:");
        QString bundle_id;
        for (const DesktopTransferQueueRecord &row : new_rows(side)) {
            bundle_id = row.transfer_id;
            text += QStringLiteral(" %1 \"%2\" next_attempt_at=%3 updated_at=%4")
                        .arg(vorlen::desktop::desktop_transfer_queue_state_to_string(row.state),
                            row.safe_error_message)
                        .arg(row.next_attempt_at)
                        .arg(row.updated_at);
        }
        const qsizetype polls = host.service()
                                    .requests_to(QStringLiteral("/api/v1/relay-bundles/%1/refresh").arg(bundle_id))
                                    .size();
        text += QStringLiteral("; bundle refreshes asked: %1; now %2")
                    .arg(polls)
                    .arg(QDateTime::currentSecsSinceEpoch());
        return text.toStdString();
    }

    // A bundle of two files whose second child failed at its commit because another file took
    // its final name while its bytes were held past its staking point.
    struct Failed
    {
        Side sent;
        Side received;
        QString child;
        QString first;
        QString taken;
        QString destination;
        QString final_path;
        QByteArray blocker_digest;
        qint64 bytes_before_retry = 0;
    };

    void fail_a_child_at_its_commit(Failed &f)
    {
        f.first = write_random_file(QStringLiteral("first.bin"), 64 * 1024 + 3, 901);
        f.taken = write_random_file(QStringLiteral("taken.bin"), kTakenSize, 902);
        f.destination = files.filePath(QStringLiteral("inbox"));
        ASSERT_TRUE(QDir().mkpath(f.destination));
        f.final_path = f.destination + QStringLiteral("/taken.bin");
        // Past the staking point; only the larger child gets there.
        hold_receiver_data_at(8 * kMiB + 512 * 1024);

        f.sent = begin_send_with(bundle_files_params({ f.first, f.taken }));
        const QString link = wait_for_bundle_link(f.sent);
        ASSERT_FALSE(link.isEmpty());
        f.received = begin_bundle_receive(link, f.destination);
        ASSERT_TRUE(receiver->wait_for(
            [&] {
                f.child = child_detail(f.received, 1).value(u"childId").toString();
                return !f.child.isEmpty();
            },
            kBundleWaitMs))
            << describe(f.received);
        ASSERT_TRUE(wait_for_hold_after_a_staking_point(f.child));

        // Someone else takes the name while the child's bytes are on their way.
        {
            QFile blocker(f.final_path);
            ASSERT_TRUE(blocker.open(QIODevice::WriteOnly | QIODevice::NewOnly));
            ASSERT_EQ(blocker.write("not yours"), 9);
        }
        f.blocker_digest = sha256_of(f.final_path);
        host.service().release_relay();

        ASSERT_TRUE(wait_for_stored(f.received, DesktopTransferQueueState::failed,
            QStringLiteral("One or more Zazuv bundle files need attention."), kBundleWaitMs))
            << describe(f.received) << relay_log_lines(*receiver);
        EXPECT_EQ(child_detail(f.received, 1).value(u"state").toString(), QStringLiteral("failed"));
        EXPECT_TRUE(child_detail(f.received, 1).value(u"retryable").toBool());
        EXPECT_EQ(
            child_detail(f.received, 0).value(u"state").toString(), QStringLiteral("completed"));
        // The name's owner keeps its file, and the other child is saved.
        EXPECT_EQ(sha256_of(f.final_path), f.blocker_digest);
        EXPECT_EQ(sha256_of(f.destination + QStringLiteral("/first.bin")), sha256_of(f.first));

        // Its receiver has left; what it was sent so far is counted.
        ASSERT_TRUE(receiver->wait_for(
            [&] {
                return !host.service().relay_transfer(f.child).value(u"receiver_attached").toBool();
            },
            kWaitMs));
        f.bytes_before_retry = forwarded(f.child).to_receivers;
        ASSERT_GT(f.bytes_before_retry, kTakenSize);
    }

    // Both rows completed, every file whole, and the child came back at its checkpoint: the
    // receiver kept its whole file and asked for its last frame again, the service resumed both
    // sides at its staking point, and only what lies past that point went again.
    void expect_completed_from_the_checkpoint(const Failed &f)
    {
        ASSERT_TRUE(wait_for_stored(
            f.received, DesktopTransferQueueState::completed, QString(), kBundleWaitMs))
            << describe(f.received) << relay_log_lines(*receiver)
            << QJsonDocument(host.service().relay_transfer(f.child)).toJson().toStdString();
        ASSERT_TRUE(
            sender->wait_for([&] { return row_state(f.sent) == u"completed"; }, kBundleWaitMs))
            << describe(f.sent) << stored_and_polled(f.sent) << relay_log_lines(*sender);

        EXPECT_EQ(sha256_of(f.final_path), sha256_of(f.taken));
        EXPECT_EQ(sha256_of(f.destination + QStringLiteral("/first.bin")), sha256_of(f.first));
        const QJsonObject broker = host.service().relay_transfer(f.child);
        QSet<QString> resumed;
        for (const QJsonValue &resume : broker.value(u"resumes").toArray())
            resumed.insert(
                resume[u"side"].toString() + u' ' + QString::number(resume[u"offset"].toInteger()));
        EXPECT_TRUE(resumed.contains(QStringLiteral("receiver %1").arg(9 * kMiB)))
            << QJsonDocument(broker).toJson().toStdString();
        EXPECT_TRUE(resumed.contains(QStringLiteral("sender %1").arg(8 * kMiB)))
            << QJsonDocument(broker).toJson().toStdString();
        EXPECT_LT(forwarded(f.child).to_receivers - f.bytes_before_retry, 2 * kMiB)
            << QJsonDocument(broker).toJson().toStdString();
        EXPECT_TRUE(
            receiver->wait_for([&] { return bookkeeping(f.destination).isEmpty(); }, kWaitMs))
            << bookkeeping(f.destination).join(u',').toStdString();

        // The completed sending row keeps its link, and with it the bundle's secret, until
        // cleared.
        for (RelayAgentProcess *agent : { sender.get(), receiver.get() }) {
            const ipc::RpcResponse cleared
                = agent->request(QStringLiteral("transferQueue.clearCompleted"));
            ASSERT_TRUE(cleared.valid && cleared.ok && cleared.result.value(u"ok").toBool());
        }
        EXPECT_TRUE(wait_for_no_leftovers());
    }

    // A receiver stakes a point every 8 MiB it made durable: this child has one before its end.
    static constexpr qint64 kTakenSize = 9 * kMiB + 5;
    // The sender's row completes only after its refresh reads the receiver's finalize.
    static constexpr int kBundleWaitMs = 60000;
};

TEST_F(RelayAgentsBundleRetry,
    AChildWhoseNameIsTakenFailsAtItsCommitAndItsRetryResumesFromItsCheckpoint)
{
    Failed f;
    ASSERT_NO_FATAL_FAILURE(fail_a_child_at_its_commit(f));

    ASSERT_TRUE(QFile::remove(f.final_path));
    const ipc::RpcResponse retried = retry_child(f.received, f.child);
    ASSERT_TRUE(retried.valid && retried.ok) << retried.local_error.toStdString();
    ASSERT_TRUE(retried.result.value(u"ok").toBool()) << describe(f.received);
    // Retried once, the child is no longer a failed one to retry.
    EXPECT_FALSE(retry_child(f.received, f.child).result.value(u"ok").toBool());
    expect_completed_from_the_checkpoint(f);
}

// Retried while the name is still taken, the bundle stops at the contradiction between its
// commit marker and the files, and keeps every file; once the name is free, the row's resume
// finishes it from the same checkpoint.
TEST_F(RelayAgentsBundleRetry, ARetryWhileTheNameIsStillTakenKeepsEveryFile)
{
    Failed f;
    ASSERT_NO_FATAL_FAILURE(fail_a_child_at_its_commit(f));

    const ipc::RpcResponse retried = retry_child(f.received, f.child);
    ASSERT_TRUE(retried.valid && retried.ok && retried.result.value(u"ok").toBool());
    ASSERT_TRUE(wait_for_stored(f.received, DesktopTransferQueueState::failed,
        QStringLiteral("Zazuv bundle file commit is invalid."), kBundleWaitMs))
        << describe(f.received) << relay_log_lines(*receiver);
    EXPECT_EQ(sha256_of(f.final_path), f.blocker_digest);
    EXPECT_EQ(sha256_of(f.destination + QStringLiteral("/first.bin")), sha256_of(f.first));
    EXPECT_FALSE(bookkeeping(f.destination).isEmpty()) << "the received bytes are kept";

    ASSERT_TRUE(QFile::remove(f.final_path));
    const std::optional<QJsonObject> row = row_of(f.received);
    ASSERT_TRUE(row);
    const ipc::RpcResponse resumed = receiver->request(QStringLiteral("transferQueue.resume"),
        { { QStringLiteral("queue_id"), row->value(u"queue_id").toString() } });
    ASSERT_TRUE(resumed.valid && resumed.ok && resumed.result.value(u"ok").toBool());
    expect_completed_from_the_checkpoint(f);
}

} // namespace
