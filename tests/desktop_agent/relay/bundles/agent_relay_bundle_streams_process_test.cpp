// A bundle's stream limit between two real agents, by the broker's count of the bundle's child
// sockets open at once on each side: only the lead child before the recipient starts, never
// more children than the limit after, a reconnecting child counted once, an empty file never at
// the broker.

#include "../agent_relay_process_harness.h"

namespace {

using namespace vf::relay_process_test;
using vorlen::devservice::DevRelaySocketFault;

class RelayAgentsBundleStreams : public RelayAgents
{
protected:
    // The broker's figure of the child sockets open at once, by side ("sender", "receiver"), of
    // the bundle that holds `child_id`; refused attempts count, a child's newer socket replaces
    // its older one.
    QHash<QString, int> peaks(const QString &child_id)
    {
        QHash<QString, int> found;
        for (const QJsonValue &line : host.service().relay_log(child_id)) {
            if (line[u"peak_streams"].isDouble())
                found.insert(line[u"side"].toString(), line[u"peak_streams"].toInt());
        }
        return found;
    }

    // Child ids by file name, as the sender's snapshot lists the bundle's children.
    static QHash<QString, QString> child_ids(const Side &side)
    {
        QHash<QString, QString> ids;
        if (const std::optional<QJsonObject> bundle = bundle_of(side)) {
            for (const QJsonValue &child : bundle->value(u"bundle_child_details").toArray())
                ids.insert(child[u"name"].toString(), child[u"childId"].toString());
        }
        return ids;
    }

    std::string broker_state(const QStringList &children)
    {
        std::string text;
        for (const QString &id : children)
            text += "\n" + QJsonDocument(host.service().relay_transfer(id)).toJson(QJsonDocument::Compact).toStdString();
        return text;
    }
};

TEST_F(RelayAgentsBundleStreams, TwoStreamsAtMostWithAReconnectingChildCountedOnce)
{
    set_free_plan_streams(2);
    // The empty file comes first: the lead child is the first one with bytes.
    const QStringList names{QStringLiteral("0 leer.txt"), QStringLiteral("a lead.bin"), QStringLiteral("b held.bin"),
                            QStringLiteral("c dropped.bin"), QStringLiteral("d.bin"), QStringLiteral("e.bin")};
    QStringList sources;
    QHash<QString, QByteArray> digests;
    ASSERT_TRUE(QDir().mkpath(files.filePath(QStringLiteral("streams"))));
    for (int i = 0; i < names.size(); ++i) {
        const QString path = write_random_file(QStringLiteral("streams/") + names[i], i == 0 ? 0 : kMiB + 1000 * i,
                                               700 + quint32(i));
        sources.append(path);
        digests.insert(names[i], sha256_of(path));
    }
    ASSERT_EQ(digests.size(), names.size());

    const Side sent = begin_send_with(bundle_files_params(sources));
    QHash<QString, QString> ids;
    QString link;
    // Before the recipient starts, the lead child alone waits at the broker.
    ASSERT_TRUE(sender->wait_for([&] {
        ids = child_ids(sent);
        const std::optional<QJsonObject> bundle = bundle_of(sent);
        link = bundle ? bundle->value(u"share_url").toString() : QString();
        return ids.size() == names.size() && !link.isEmpty()
               && host.service().relay_transfer(ids.value(names[1])).value(u"sender_attached").toBool();
    }, kWaitMs)) << describe(sent) << relay_log_lines(*sender);
    QStringList children;
    for (const QString &name : names)
        children.append(ids.value(name));
    for (const QString &name : names.mid(2))
        EXPECT_TRUE(host.service().relay_transfer(ids.value(name)).isEmpty()) << name.toStdString();
    EXPECT_EQ(peaks(ids.value(names[1])), (QHash<QString, int>{{QStringLiteral("sender"), 1}}));

    // The second child is held mid-file, its sockets open on both sides, until the end. The
    // third loses its receiver mid-file and both its sides come back while the held child keeps
    // the other slot: a reconnecting child holds its own slot, so no fourth child comes in
    // meanwhile.
    const QString held = ids.value(names[2]);
    const QString dropped = ids.value(names[3]);
    const QString fourth = ids.value(names[4]);
    hold_receiver_data_at(256 * 1024, held);
    DevRelaySocketFault drop;
    drop.transfer_id = dropped;
    drop.side = QStringLiteral("receiver");
    drop.action = QStringLiteral("abort");
    drop.at_wire_byte = 512 * 1024;
    host.service().add_relay_fault(drop);

    const QString destination = files.filePath(QStringLiteral("inbox"));
    ASSERT_TRUE(QDir().mkpath(destination));
    const Side received = begin_bundle_receive(link, destination);

    // The lead completes, the third child takes its slot beside the held one, is dropped,
    // comes back and completes, and the fourth follows it, all while the second is held.
    ASSERT_TRUE(receiver->wait_for([&] {
        const QJsonObject next = host.service().relay_transfer(fourth);
        return host.service().relay_transfer(dropped).value(u"state").toString() == u"complete"
               && ((next.value(u"sender_attached").toBool() && next.value(u"receiver_attached").toBool())
                   || next.value(u"state").toString() == u"complete");
    }, kWaitMs)) << broker_state(children) << describe(received) << relay_log_lines(*receiver)
                 << relay_log_lines(*sender);
    const QJsonObject still_held = host.service().relay_transfer(held);
    EXPECT_TRUE(still_held.value(u"faults_consumed").toArray().contains(QStringLiteral("hold")));
    EXPECT_NE(still_held.value(u"state").toString(), QStringLiteral("complete"));
    EXPECT_TRUE(host.service().relay_transfer(dropped).value(u"faults_consumed").toArray().contains(
        QStringLiteral("abort")));
    EXPECT_GE(forwarded(dropped).interruptions, 1);
    host.service().release_relay();

    for (const Side *side : {&received, &sent}) {
        EXPECT_TRUE(side->agent->wait_for([&] {
            const std::vector<DesktopTransferQueueRecord> rows = new_rows(*side);
            return row_state(*side) == u"completed" && rows.size() == 1
                   && rows.front().state == DesktopTransferQueueState::completed;
        }, 60000)) << describe(*side) << broker_state(children) << relay_log_lines(*side->agent);
    }
    for (const QString &name : names)
        EXPECT_EQ(sha256_of(QDir(destination).filePath(name)), digests.value(name)) << name.toStdString();

    // Two at once on each side, never a third, never a refusal; the empty file never had a socket.
    EXPECT_EQ(peaks(ids.value(names[1])), (QHash<QString, int>{{QStringLiteral("sender"), 2}, {QStringLiteral("receiver"), 2}}))
        << broker_state(children);
    EXPECT_TRUE(host.service().relay_transfer(ids.value(names[0])).isEmpty());
    EXPECT_TRUE(host.service().relay_log(ids.value(names[0])).isEmpty());
    for (const QString &id : children) {
        for (const QJsonValue &line : host.service().relay_log(id))
            EXPECT_NE(line[u"event"].toString(), QStringLiteral("close 1008 Too many concurrent relay streams"));
    }
}

} // namespace
