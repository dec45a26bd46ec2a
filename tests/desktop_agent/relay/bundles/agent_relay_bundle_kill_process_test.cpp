// Bundle queues killed mid-transfer and started again. In each trial a running bundle of a
// few small files is cut at a broker-held offset of one of its children or at a crash point,
// killing the sender, the receiver or both, while other bundles of the same agents wait
// paused, failed, cancelled or queued. After the restart every row comes back once and as it
// was left, children already committed are not received again and the running bundle arrives
// whole. The seed decides the trial; a failure names it, so one trial can be run alone.

#include "../agent_relay_process_harness.h"

#include "desktop_client/relay/relay_bundle_safe_state.h"

#include <functional>
#include <iostream>
#include <map>
#include <set>

namespace agent_relay_bundle_kill_process_test {

using namespace vf::relay_process_test;
using vorlen::desktop::relay::RelayBundleSafeState;
using State = DesktopTransferQueueState;

enum class Victim { sender, receiver, both };

enum class Cut {
    // The broker holds one child's data to the receiver at an offset; the test kills.
    held_offset,
    // The sender kills itself once the running bundle's row is saved, before its reply.
    admission_saved,
    // The victim kills itself when a child's completion reaches its runtime, before the
    // bundle's row records it.
    child_completed,
};

// What another bundle row is left as while the running one is cut; "cancelling" is a cancelled
// send whose cancellation the service has not confirmed yet.
enum class Rest { paused, failed, cancelled, cancelling, queued };

const char *victim_name(Victim victim)
{
    switch (victim) {
    case Victim::sender:
        return "sender";
    case Victim::receiver:
        return "receiver";
    case Victim::both:
        return "both";
    }
    return "";
}

const char *cut_name(Cut cut)
{
    switch (cut) {
    case Cut::held_offset:
        return "held offset";
    case Cut::admission_saved:
        return "relay.admission.saved";
    case Cut::child_completed:
        return "relay.bundle_child.completed";
    }
    return "";
}

const char *rest_name(Rest rest)
{
    switch (rest) {
    case Rest::paused:
        return "paused";
    case Rest::failed:
        return "failed";
    case Rest::cancelled:
        return "cancelled";
    case Rest::cancelling:
        return "cancelling";
    case Rest::queued:
        return "queued";
    }
    return "";
}

// One trial, all of it drawn from the seed.
struct Trial
{
    quint32 seed = 0;
    Victim victim = Victim::sender;
    Cut cut = Cut::held_offset;
    QList<qint64> sizes; // the running bundle's files
    int held_child = 0;
    qint64 held_offset = 0;
    QList<Rest> sender_rests; // other bundle sends
    QList<Rest> receiver_rests; // other bundle receives: paused or cancelled

    std::string describe() const
    {
        QStringList sizes_text;
        for (qint64 size : sizes)
            sizes_text.append(QString::number(size));
        QStringList senders;
        for (Rest rest : sender_rests)
            senders.append(QString::fromLatin1(rest_name(rest)));
        QStringList receivers;
        for (Rest rest : receiver_rests)
            receivers.append(QString::fromLatin1(rest_name(rest)));
        QString text = QStringLiteral("seed %1: victim %2, cut %3")
                           .arg(seed)
                           .arg(QString::fromLatin1(victim_name(victim)), QString::fromLatin1(cut_name(cut)));
        if (cut == Cut::held_offset)
            text += QStringLiteral(" at child %1 byte %2").arg(held_child).arg(held_offset);
        text += QStringLiteral(", files [%1], other sends [%2], other receives [%3]")
                    .arg(sizes_text.join(u' '), senders.join(u' '), receivers.join(u' '));
        return text.toStdString();
    }
};

Trial trial_of(quint32 seed)
{
    QRandomGenerator random(seed);
    Trial trial;
    trial.seed = seed;
    trial.cut = static_cast<Cut>(random.bounded(3));
    switch (trial.cut) {
    case Cut::held_offset:
        trial.victim = static_cast<Victim>(random.bounded(3));
        break;
    case Cut::admission_saved:
        trial.victim = Victim::sender;
        break;
    case Cut::child_completed:
        trial.victim = random.bounded(2) == 0 ? Victim::sender : Victim::receiver;
        break;
    }
    const int files = 2 + static_cast<int>(random.bounded(2));
    for (int i = 0; i < files; ++i)
        trial.sizes.append(64 * 1024 + random.bounded(static_cast<quint32>(1536 * 1024)));
    trial.held_child = static_cast<int>(random.bounded(files));
    const qint64 size = trial.sizes.at(trial.held_child);
    trial.held_offset = 1 + random.bounded(static_cast<quint32>(size - 1));
    for (Rest rest : {Rest::paused, Rest::failed, Rest::cancelled, Rest::cancelling, Rest::queued}) {
        if (random.bounded(2) == 0)
            trial.sender_rests.append(rest);
    }
    if (trial.sender_rests.isEmpty())
        trial.sender_rests.append(static_cast<Rest>(random.bounded(5)));
    for (Rest rest : {Rest::paused, Rest::cancelled}) {
        if (random.bounded(2) == 0)
            trial.receiver_rests.append(rest);
    }
    return trial;
}

// Ten trials; replay one with --gtest_filter='*/<seed>'.
const quint32 kSeeds[] = {7, 11, 15, 23, 37, 41, 53, 83, 97, 101};

// The service's clock this far behind the agents when a bundle is made to fail: it is
// created already past its end by the agents' clocks.
constexpr qint64 kExpiredSkewSeconds = 7200;
const QString kExpiredText = QStringLiteral("Zazuv bundle expired before delivery could start.");
// The sender's row completes only after its refresh reads the receiver's finalize.
constexpr int kBundleWaitMs = 90000;
// More refused cancels than the agent's five-second retries can spend in a trial.
constexpr int kRefusedCancels = 200;

std::optional<RelayBundleSafeState> safe_state_of(const DesktopTransferQueueRecord &row)
{
    const QJsonObject payload = QJsonDocument::fromJson(row.payload_json.toUtf8()).object();
    return vorlen::desktop::relay::relay_bundle_safe_state_from_json(
        payload.value(u"bundle_safe_state").toObject());
}

QString bundle_id_of(const DesktopTransferQueueRecord &row)
{
    const std::optional<RelayBundleSafeState> state = safe_state_of(row);
    return state ? state->bundle_id : QString();
}

// The stored bundle rows of an agent, by bundle id.
std::map<QString, std::vector<DesktopTransferQueueRecord>> bundle_rows(const RelayAgentProcess &agent)
{
    std::map<QString, std::vector<DesktopTransferQueueRecord>> rows;
    for (const DesktopTransferQueueRecord &row : agent.stored_relay_rows())
        rows[bundle_id_of(row)].push_back(row);
    return rows;
}

std::optional<DesktopTransferQueueRecord> bundle_row(const RelayAgentProcess &agent, const QString &bundle_id)
{
    const auto rows = bundle_rows(agent);
    const auto found = rows.find(bundle_id);
    if (found == rows.end() || found->second.size() != 1)
        return std::nullopt;
    return found->second.front();
}

// A cancelled send waiting for the service to confirm its cancellation.
bool cancel_pending(const DesktopTransferQueueRecord &row)
{
    const QJsonObject payload = QJsonDocument::fromJson(row.payload_json.toUtf8()).object();
    return payload.value(u"bundle_cancel_pending").toBool() && row.state != State::running
           && row.state != State::completed && row.state != State::cancelled && row.state != State::paused;
}

std::string children_of(const DesktopTransferQueueRecord &row)
{
    std::string text;
    if (const std::optional<RelayBundleSafeState> state = safe_state_of(row)) {
        for (const auto &child : state->children)
            text += " " + child.child_id.left(8).toStdString() + "="
                    + vorlen::desktop::relay::relay_transfer_state_to_string(child.state).toStdString() + "@"
                    + std::to_string(child.bytes_transferred);
    }
    return text;
}

std::string describe_rows(const RelayAgentProcess &agent)
{
    std::string text = agent.profile().toStdString() + " rows:";
    for (const DesktopTransferQueueRecord &row : agent.stored_relay_rows())
        text += "\n  " + bundle_id_of(row).left(8).toStdString() + " "
                + vorlen::desktop::desktop_transfer_queue_state_to_string(row.state).toStdString()
                + (row.user_paused ? " user-paused" : "") + " \""
                + row.safe_error_message.toStdString() + "\" children:" + children_of(row);
    return text;
}

// Another bundle row and what the trial left it as.
struct Resting
{
    Rest rest;
    RelayAgentProcess *agent;
    QString bundle_id;
    QStringList children;
};

class RelayAgentsBundleKilled : public RelayAgents, public ::testing::WithParamInterface<quint32>
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(RelayAgents::SetUp());
        // One stream at a time: a bundle's children go one after another and a second bundle
        // send waits for the running one.
        set_free_plan_streams(1);
    }

    void start_again(RelayAgentProcess &agent, const QString &point = QString())
    {
        start(agent, point);
        if (&agent == sender.get())
            refresh_limits();
    }

    void restart(RelayAgentProcess &agent, const QString &point)
    {
        QString error;
        ASSERT_TRUE(agent.stop(&error)) << error.toStdString();
        start_again(agent, point);
    }

    QStringList write_files(const QString &folder, const QList<qint64> &sizes, quint32 seed)
    {
        QStringList paths;
        for (qsizetype i = 0; i < sizes.size(); ++i) {
            const QString relative = folder + QStringLiteral("/file-%1.bin").arg(i);
            EXPECT_TRUE(QDir().mkpath(files.filePath(folder)));
            paths.append(write_random_file(relative, sizes.at(i), seed * 16 + static_cast<quint32>(i)));
        }
        return paths;
    }

    // The one bundle id the agent's rows hold that `before` did not.
    static QString wait_for_new_bundle(RelayAgentProcess &agent, const std::set<QString> &before)
    {
        QString found;
        const bool one = agent.wait_for([&] {
            QStringList added;
            for (const auto &[id, rows] : bundle_rows(agent)) {
                if (!before.contains(id))
                    added.append(id);
            }
            found = added.size() == 1 ? added.front() : QString();
            return !found.isEmpty();
        }, kWaitMs);
        EXPECT_TRUE(one) << describe_rows(agent);
        return found;
    }

    static std::set<QString> bundle_ids(const RelayAgentProcess &agent)
    {
        std::set<QString> ids;
        for (const auto &[id, rows] : bundle_rows(agent))
            ids.insert(id);
        return ids;
    }

    QString begin_bundle_send(const QStringList &paths)
    {
        const std::set<QString> before = bundle_ids(*sender);
        const ipc::RpcResponse sent
            = sender->request(QStringLiteral("relay.beginSend"), bundle_files_params(paths));
        EXPECT_TRUE(sent.valid && sent.ok) << sent.local_error.toStdString();
        EXPECT_TRUE(sent.result.value(u"ok").toBool())
            << sent.result.value(u"relay")[u"error"].toString().toStdString();
        return wait_for_new_bundle(*sender, before);
    }

    // The bundle link the sender's snapshot shows for the bundle.
    QString wait_for_bundle_link(const QString &bundle_id)
    {
        QString link;
        EXPECT_TRUE(sender->wait_for([&] {
            for (const QJsonValue &transfer : sender->transfers()) {
                if (transfer[u"transfer_id"].toString() == bundle_id)
                    link = transfer[u"share_url"].toString();
            }
            return !link.isEmpty();
        }, kWaitMs)) << "no bundle link: " << describe_rows(*sender) << relay_log_lines(*sender);
        return link;
    }

    QString begin_bundle_receive(const QString &link, const QString &folder)
    {
        EXPECT_TRUE(QDir().mkpath(folder));
        const std::set<QString> before = bundle_ids(*receiver);
        const ipc::RpcResponse begun = receiver->request(
            QStringLiteral("relay.beginBundleReceive"),
            {{QStringLiteral("download_link"), link}, {QStringLiteral("destination_directory"), folder}});
        EXPECT_TRUE(begun.valid && begun.ok) << begun.local_error.toStdString();
        EXPECT_TRUE(begun.result.value(u"ok").toBool())
            << begun.result.value(u"relay")[u"receive_error"].toString().toStdString();
        return wait_for_new_bundle(*receiver, before);
    }

    static ::testing::AssertionResult control(RelayAgentProcess &agent, const QString &method, const QString &bundle_id)
    {
        const std::optional<DesktopTransferQueueRecord> row = bundle_row(agent, bundle_id);
        if (!row)
            return ::testing::AssertionFailure() << "no single row for " << method.toStdString() << ": "
                                                 << describe_rows(agent);
        const ipc::RpcResponse answer
            = agent.request(method, {{QStringLiteral("queue_id"), row->queue_id}});
        if (answer.valid && answer.ok && answer.result.value(u"ok").toBool())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << method.toStdString() << " refused: "
                                             << QJsonDocument(answer.result).toJson().toStdString();
    }

    // Waits until the bundle's single stored row satisfies `wanted` (no row: nullopt).
    static ::testing::AssertionResult wait_for_row(
        RelayAgentProcess &agent, const QString &bundle_id,
        const std::function<bool(const std::optional<DesktopTransferQueueRecord> &)> &wanted,
        int timeout_ms = kWaitMs)
    {
        const bool reached = agent.wait_for([&] {
            const auto rows = bundle_rows(agent);
            const auto found = rows.find(bundle_id);
            if (found == rows.end())
                return wanted(std::nullopt);
            return found->second.size() == 1 && wanted(found->second.front());
        }, timeout_ms);
        if (reached)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "bundle " << bundle_id.left(8).toStdString() << " not as wanted: "
                                             << describe_rows(agent) << relay_log_lines(agent);
    }

    static auto in_state(State state)
    {
        return [state](const std::optional<DesktopTransferQueueRecord> &row) { return row && row->state == state; };
    }

    // A bundle send left paused, failed, cancelled or queued. Queued ones wait behind the
    // running bundle and are made after it; the others before it, each settled alone.
    void make_sender_rest(const Trial &trial, Rest rest, int index)
    {
        const QStringList paths = write_files(QStringLiteral("s%1-rest-%2").arg(trial.seed).arg(index),
                                              {32 * 1024 + index, 48 * 1024 + index}, trial.seed + 100 + index);
        if (rest == Rest::failed) {
            host.service().set_clock([] { return QDateTime::currentSecsSinceEpoch() - kExpiredSkewSeconds; });
            vorlen::devservice::DevRelaySettings settings = host.service().relay_settings();
            const qint64 lifetime = settings.link_lifetime;
            settings.link_lifetime = 600;
            host.service().set_relay_settings(settings);
            const QString id = begin_bundle_send(paths);
            settings.link_lifetime = lifetime;
            host.service().set_relay_settings(settings);
            host.service().set_clock([] { return QDateTime::currentSecsSinceEpoch(); });
            ASSERT_TRUE(wait_for_row(*sender, id, [](const auto &row) {
                return row && row->state == State::failed && row->safe_error_message == kExpiredText;
            }));
            rests.push_back({rest, sender.get(), id, {}});
            return;
        }
        const QString id = begin_bundle_send(paths);
        if (rest == Rest::paused) {
            ASSERT_TRUE(control(*sender, QStringLiteral("transferQueue.pause"), id));
            ASSERT_TRUE(wait_for_row(*sender, id, [](const auto &row) {
                return row && row->state == State::paused && row->user_paused;
            }));
        } else if (rest == Rest::cancelled) {
            ASSERT_TRUE(control(*sender, QStringLiteral("transferQueue.cancel"), id));
            ASSERT_TRUE(wait_for_row(*sender, id, in_state(State::cancelled)));
        } else if (rest == Rest::cancelling) {
            // The service turns away every cancel of this bundle for the rest of the trial.
            vorlen::devservice::DevFault unavailable;
            unavailable.status = 503;
            for (int i = 0; i < kRefusedCancels; ++i)
                host.service().queue_fault(QStringLiteral("/api/v1/relay-bundles/%1/cancel").arg(id), unavailable);
            ASSERT_TRUE(control(*sender, QStringLiteral("transferQueue.cancel"), id));
            ASSERT_TRUE(wait_for_row(*sender, id, [](const auto &row) { return row && cancel_pending(*row); }));
        } else {
            ASSERT_TRUE(wait_for_row(*sender, id, in_state(State::queued)));
        }
        rests.push_back({rest, sender.get(), id, {}});
    }

    // A bundle receive left paused or cancelled: its sender waits queued behind the running
    // bundle, so the receive's children have nothing to take.
    void make_receiver_rest(const Trial &trial, Rest rest, int index)
    {
        const QStringList paths = write_files(QStringLiteral("s%1-other-%2").arg(trial.seed).arg(index),
                                              {40 * 1024 + index, 24 * 1024 + index}, trial.seed + 200 + index);
        const QString id = begin_bundle_send(paths);
        ASSERT_TRUE(wait_for_row(*sender, id, in_state(State::queued)));
        rests.push_back({Rest::queued, sender.get(), id, {}});
        const QString received = begin_bundle_receive(
            wait_for_bundle_link(id), files.filePath(QStringLiteral("s%1-other-in-%2").arg(trial.seed).arg(index)));
        ASSERT_EQ(received, id);
        if (rest == Rest::paused) {
            ASSERT_TRUE(control(*receiver, QStringLiteral("transferQueue.pause"), id));
            ASSERT_TRUE(wait_for_row(*receiver, id, [](const auto &row) {
                return row && row->state == State::paused && row->user_paused;
            }));
        } else {
            ASSERT_TRUE(control(*receiver, QStringLiteral("transferQueue.cancel"), id));
            ASSERT_TRUE(wait_for_row(*receiver, id, [](const auto &row) {
                return !row || row->state == State::cancelled;
            }));
        }
        rests.push_back({rest, receiver.get(), id, {}});
    }

    // The broker's receiver-side and sender-side socket attempts of a transfer, and the bytes
    // the receivers were sent on closed attempts.
    struct Traffic
    {
        int sender_attempts = 0;
        int receiver_attempts = 0;
        qint64 receiver_bytes = 0;
        bool operator==(const Traffic &) const = default;
    };
    Traffic traffic(const QString &transfer_id)
    {
        Traffic result;
        for (const QJsonValue &line : host.service().relay_log(transfer_id)) {
            const QString side = line[u"attempt_side"].toString();
            if (side == u"sender")
                ++result.sender_attempts;
            if (side == u"receiver") {
                ++result.receiver_attempts;
                result.receiver_bytes += line[u"binary_bytes"].toInteger();
            }
        }
        return result;
    }

    // Waits until no socket of the transfer is attached, so every attempt is in the log.
    bool wait_for_detached(const QString &transfer_id, bool sender_side, bool receiver_side)
    {
        return sender->wait_for([&] {
            const QJsonObject state = host.service().relay_transfer(transfer_id);
            return !(sender_side && state.value(u"sender_attached").toBool())
                   && !(receiver_side && state.value(u"receiver_attached").toBool());
        }, kWaitMs);
    }

    // The broker's state and log of each transfer, for failure messages.
    std::string broker_view(const QStringList &transfer_ids)
    {
        std::string text;
        for (const QString &id : transfer_ids) {
            text += "\nbroker " + id.toStdString() + ": "
                    + QJsonDocument(host.service().relay_transfer(id)).toJson(QJsonDocument::Compact).toStdString();
            for (const QJsonValue &line : host.service().relay_log(id)) {
                if (!line.toObject().contains(u"binary"))
                    text += "\n  " + QJsonDocument(line.toObject()).toJson(QJsonDocument::Compact).toStdString();
            }
        }
        return text;
    }

    // After a victim's restart: every bundle row it stored comes back once, the rule of a
    // restart applied to what it was left as.
    void expect_restored(RelayAgentProcess &agent,
                         const std::map<QString, std::vector<DesktopTransferQueueRecord>> &left)
    {
        SCOPED_TRACE(agent.profile().toStdString() + " restored");
        // The restore publishes every row it keeps; wait until the snapshot holds them all.
        std::size_t kept = 0;
        for (const auto &[id, rows] : left)
            kept += rows.size();
        ASSERT_TRUE(agent.wait_for([&] { return static_cast<std::size_t>(agent.queue_rows().size()) == kept; }, kWaitMs))
            << describe_rows(agent);
        const auto now = bundle_rows(agent);
        EXPECT_EQ(now.size(), left.size()) << describe_rows(agent);
        for (const auto &[id, rows] : left) {
            ASSERT_EQ(rows.size(), 1u) << "left duplicated: " << describe_rows(agent);
            const DesktopTransferQueueRecord &before = rows.front();
            const auto found = now.find(id);
            ASSERT_TRUE(found != now.end() && found->second.size() == 1) << describe_rows(agent);
            const DesktopTransferQueueRecord &after = found->second.front();
            SCOPED_TRACE("bundle " + id.left(8).toStdString() + " left "
                         + vorlen::desktop::desktop_transfer_queue_state_to_string(before.state).toStdString());
            if (cancel_pending(before)) {
                // A cancellation waiting for the service stays one: its children never start.
                EXPECT_TRUE(cancel_pending(after) || after.state == State::cancelled) << describe_rows(agent);
                continue;
            }
            switch (before.state) {
            case State::completed:
            case State::cancelled:
                EXPECT_EQ(after.state, before.state);
                break;
            case State::failed:
                if (before.user_paused || before.resume_id.trimmed().isEmpty())
                    EXPECT_EQ(after.state, State::failed);
                else
                    EXPECT_NE(after.state, State::paused);
                break;
            case State::paused:
            case State::queued:
            case State::running:
            case State::retrying:
                if (before.user_paused) {
                    EXPECT_EQ(after.state, State::paused);
                    EXPECT_TRUE(after.user_paused);
                    EXPECT_EQ(after.queue_id, before.queue_id);
                    EXPECT_EQ(after.safe_error_message, before.safe_error_message.trimmed().isEmpty()
                                                            ? QStringLiteral("Paused after app restart.")
                                                            : before.safe_error_message);
                } else {
                    // Back to be scheduled: it may already run again, or even have finished.
                    EXPECT_FALSE(after.user_paused);
                    EXPECT_TRUE(after.state == State::queued || after.state == State::running
                                || after.state == State::completed || after.state == State::retrying)
                        << vorlen::desktop::desktop_transfer_queue_state_to_string(after.state).toStdString();
                }
                break;
            }
        }
    }

    void run(const Trial &trial);

    std::vector<Resting> rests;
};

void RelayAgentsBundleKilled::run(const Trial &trial)
{
    const bool sender_dies = trial.victim != Victim::receiver;
    const bool receiver_dies = trial.victim != Victim::sender;

    // The bundle sends that settle alone come first, while the stream is free.
    int index = 0;
    for (Rest rest : trial.sender_rests) {
        if (rest != Rest::queued) {
            ASSERT_NO_FATAL_FAILURE(make_sender_rest(trial, rest, index));
        }
        ++index;
    }

    const QStringList sources = write_files(QStringLiteral("s%1-running").arg(trial.seed), trial.sizes, trial.seed);
    const QString destination = files.filePath(QStringLiteral("s%1-in").arg(trial.seed));
    std::map<QString, QByteArray> expected;
    for (const QString &path : sources)
        expected[QFileInfo(path).fileName()] = sha256_of(path);

    QString running;
    if (trial.cut == Cut::admission_saved) {
        ASSERT_NO_FATAL_FAILURE(restart(*sender, QString::fromLatin1(cut_name(trial.cut))));
        const auto left_before = bundle_ids(*sender);
        const QString request
            = sender->send(QStringLiteral("relay.beginSend"), bundle_files_params(sources));
        const std::optional<ipc::RpcResponse> answer = sender->response(request, kWaitMs);
        ASSERT_FALSE(answer && answer->valid) << QJsonDocument(answer->result).toJson().toStdString();
        ASSERT_TRUE(sender->wait_for_crash(kWaitMs));
        const auto left = bundle_rows(*sender);
        ASSERT_EQ(left.size(), left_before.size() + 1) << describe_rows(*sender);
        start_again(*sender);
        ASSERT_NO_FATAL_FAILURE(expect_restored(*sender, left));
        running = wait_for_new_bundle(*sender, left_before);
    } else {
        if (trial.cut == Cut::child_completed) {
            RelayAgentProcess &victim = sender_dies ? *sender : *receiver;
            ASSERT_NO_FATAL_FAILURE(restart(victim, QString::fromLatin1(cut_name(trial.cut))));
        }
        running = begin_bundle_send(sources);
    }
    ASSERT_FALSE(running.isEmpty());
    const std::optional<RelayBundleSafeState> running_state = safe_state_of(*bundle_row(*sender, running));
    ASSERT_TRUE(running_state);
    QStringList children;
    for (const auto &child : running_state->children)
        children.append(child.child_id);
    ASSERT_EQ(children.size(), trial.sizes.size());

    // The queued sends wait behind the running bundle; the other receives take senders that
    // wait the same way. A restart reads rows by their creation second, so theirs must come
    // after the running bundle's for it to keep its place.
    const qint64 running_created = bundle_row(*sender, running)->created_at;
    ASSERT_TRUE(sender->wait_for([&] { return QDateTime::currentSecsSinceEpoch() > running_created; }, kWaitMs));
    index = 0;
    for (Rest rest : trial.sender_rests) {
        if (rest == Rest::queued) {
            ASSERT_NO_FATAL_FAILURE(make_sender_rest(trial, rest, index));
        }
        ++index;
    }
    index = 0;
    for (Rest rest : trial.receiver_rests)
        ASSERT_NO_FATAL_FAILURE(make_receiver_rest(trial, rest, 10 + index++));
    for (Resting &rest : rests) {
        const std::optional<DesktopTransferQueueRecord> row = bundle_row(*rest.agent, rest.bundle_id);
        const std::optional<RelayBundleSafeState> state = row ? safe_state_of(*row) : std::nullopt;
        for (const auto &child : state ? state->children : QList<vorlen::desktop::relay::RelayBundleChildSafeState>())
            rest.children.append(child.child_id);
    }

    if (trial.cut == Cut::held_offset) {
        vorlen::devservice::DevRelaySocketFault hold;
        hold.transfer_id = children.at(trial.held_child);
        hold.side = QStringLiteral("receiver");
        hold.action = QStringLiteral("hold");
        hold.at_wire_byte = trial.held_offset;
        host.service().add_relay_fault(hold);
    }
    const QString running_folder = destination;
    ASSERT_EQ(begin_bundle_receive(wait_for_bundle_link(running), running_folder), running);

    // The cut.
    QSet<QString> committed;
    if (trial.cut == Cut::held_offset) {
        const QString held = children.at(trial.held_child);
        ASSERT_TRUE(sender->wait_for([&] {
            return host.service().relay_transfer(held).value(u"faults_consumed").toArray().contains(QStringLiteral("hold"));
        }, kWaitMs)) << QJsonDocument(host.service().relay_transfer(held)).toJson().toStdString()
                     << describe_rows(*receiver) << relay_log_lines(*receiver);
        for (int i = 0; i < trial.held_child; ++i)
            committed.insert(children.at(i));
        if (sender_dies)
            sender->kill();
        if (receiver_dies)
            receiver->kill();
    } else if (trial.cut == Cut::child_completed) {
        RelayAgentProcess &victim = sender_dies ? *sender : *receiver;
        ASSERT_TRUE(victim.wait_for_crash(kBundleWaitMs)) << describe_rows(victim) << relay_log_lines(victim);
        // The first child is saved by the receiver before either side counts it completed.
        committed.insert(children.front());
    }

    std::map<RelayAgentProcess *, std::map<QString, std::vector<DesktopTransferQueueRecord>>> left;
    if (trial.cut != Cut::admission_saved) {
        if (sender_dies)
            left[sender.get()] = bundle_rows(*sender);
        if (receiver_dies)
            left[receiver.get()] = bundle_rows(*receiver);
    }
    // One stream at a time: every child before the held one is saved as completed.
    if (trial.cut == Cut::held_offset) {
        const std::optional<DesktopTransferQueueRecord> row = bundle_row(*receiver, running);
        const std::optional<RelayBundleSafeState> state = row ? safe_state_of(*row) : std::nullopt;
        ASSERT_TRUE(state) << describe_rows(*receiver);
        for (const auto &child : state->children) {
            if (committed.contains(child.child_id)) {
                EXPECT_EQ(child.state, vorlen::desktop::relay::RelayTransferState::completed) << describe_rows(*receiver);
            }
        }
    }
    // What the broker carried until now; rows at rest must not move again.
    std::map<QString, Traffic> traffic_at_cut;
    for (const QString &child : committed) {
        ASSERT_TRUE(wait_for_detached(child, false, true)) << child.toStdString();
        traffic_at_cut[child] = traffic(child);
    }
    for (const Resting &rest : rests) {
        for (const QString &child : rest.children) {
            ASSERT_TRUE(wait_for_detached(child, rest.agent == sender.get(), rest.agent == receiver.get()))
                << "rest " << static_cast<int>(rest.rest) << " of " << rest.agent->profile().toStdString() << " bundle "
                << rest.bundle_id.toStdString() << broker_view({child}) << describe_rows(*rest.agent)
                << relay_log_lines(*rest.agent);
            traffic_at_cut[child] = traffic(child);
        }
    }
    host.service().release_relay();

    for (auto &[agent, rows] : left) {
        start_again(*agent);
        ASSERT_NO_FATAL_FAILURE(expect_restored(*agent, rows));
    }

    // The running bundle arrives whole on both sides.
    for (RelayAgentProcess *agent : {receiver.get(), sender.get()})
        ASSERT_TRUE(wait_for_row(*agent, running, in_state(State::completed), kBundleWaitMs))
            << describe_rows(*sender) << relay_log_lines(*sender) << broker_view(children);
    std::map<QString, QByteArray> arrived;
    ASSERT_TRUE(receiver->wait_for([&] {
        arrived.clear();
        QDirIterator it(running_folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        while (it.hasNext()) {
            const QString path = it.next();
            arrived[QFileInfo(path).fileName()] = QFileInfo(path).isDir() ? QByteArray("-1") : sha256_of(path);
        }
        return arrived == expected;
    }, kWaitMs)) << "arrived: " << arrived.size() << " entries, expected " << expected.size();

    // Committed children were not sent to the receiver again.
    for (const QString &child : committed) {
        ASSERT_TRUE(wait_for_detached(child, false, true));
        const Traffic now = traffic(child);
        EXPECT_EQ(now.receiver_bytes, traffic_at_cut[child].receiver_bytes) << "child " << child.toStdString();
    }

    // The rows at rest are as they were left: none restarted, none duplicated.
    for (const Resting &rest : rests) {
        SCOPED_TRACE(std::string(rest_name(rest.rest)) + " " + rest.agent->profile().toStdString() + " bundle "
                     + rest.bundle_id.left(8).toStdString());
        const auto rows = bundle_rows(*rest.agent);
        const auto found = rows.find(rest.bundle_id);
        const bool sending = rest.agent == sender.get();
        switch (rest.rest) {
        case Rest::paused: {
            ASSERT_TRUE(found != rows.end() && found->second.size() == 1) << describe_rows(*rest.agent);
            EXPECT_EQ(found->second.front().state, State::paused);
            EXPECT_TRUE(found->second.front().user_paused);
            break;
        }
        case Rest::failed:
            ASSERT_TRUE(found != rows.end() && found->second.size() == 1) << describe_rows(*rest.agent);
            EXPECT_TRUE(wait_for_row(*rest.agent, rest.bundle_id, [](const auto &row) {
                return row && row->state == State::failed && row->safe_error_message == kExpiredText;
            }));
            break;
        case Rest::cancelled:
            // A cancelled send stays as its cancellation; a cancelled receive is gone.
            if (sending) {
                ASSERT_TRUE(found != rows.end() && found->second.size() == 1) << describe_rows(*rest.agent);
                EXPECT_EQ(found->second.front().state, State::cancelled);
            } else {
                EXPECT_TRUE(found == rows.end()) << describe_rows(*rest.agent);
            }
            break;
        case Rest::cancelling:
            // Still a cancellation, never a send again.
            ASSERT_TRUE(found != rows.end() && found->second.size() == 1) << describe_rows(*rest.agent);
            EXPECT_TRUE(cancel_pending(found->second.front())) << describe_rows(*rest.agent);
            break;
        case Rest::queued:
            ASSERT_TRUE(found != rows.end() && found->second.size() == 1) << describe_rows(*rest.agent);
            EXPECT_FALSE(found->second.front().user_paused);
            EXPECT_TRUE(found->second.front().state == State::queued || found->second.front().state == State::running)
                << describe_rows(*rest.agent);
            break;
        }
        // A queued send may start once the running bundle is done; nothing else moves.
        if (rest.rest == Rest::queued)
            continue;
        for (const QString &child : rest.children) {
            const QJsonObject state = host.service().relay_transfer(child);
            const Traffic now = traffic(child);
            const bool moved = state.value(sending ? u"sender_attached" : u"receiver_attached").toBool()
                               || (sending ? now.sender_attempts != traffic_at_cut[child].sender_attempts
                                           : now.receiver_attempts != traffic_at_cut[child].receiver_attempts);
            // The broker's view and the agent's log tell which side kept or opened the socket.
            const std::string seen = moved ? broker_view({child}) + describe_rows(*rest.agent) + relay_log_lines(*rest.agent)
                                           : std::string();
            if (sending)
                EXPECT_FALSE(state.value(u"sender_attached").toBool()) << seen;
            else
                EXPECT_FALSE(state.value(u"receiver_attached").toBool()) << seen;
            EXPECT_EQ(sending ? now.sender_attempts : now.receiver_attempts,
                      sending ? traffic_at_cut[child].sender_attempts : traffic_at_cut[child].receiver_attempts)
                << "child " << child.toStdString() << seen;
        }
    }
    for (RelayAgentProcess *agent : {sender.get(), receiver.get()}) {
        for (const auto &[id, rows] : bundle_rows(*agent))
            EXPECT_EQ(rows.size(), 1u) << describe_rows(*agent);
    }
}

TEST(RelayBundleKillTrials, TheSeedsCoverEveryVictimCutAndRestingState)
{
    QSet<std::pair<int, int>> pairs;
    QSet<int> sender_rests, receiver_rests;
    for (quint32 seed : kSeeds) {
        const Trial trial = trial_of(seed);
        pairs.insert({static_cast<int>(trial.cut), static_cast<int>(trial.victim)});
        for (Rest rest : trial.sender_rests)
            sender_rests.insert(static_cast<int>(rest));
        for (Rest rest : trial.receiver_rests)
            receiver_rests.insert(static_cast<int>(rest));
        EXPECT_LT(trial.held_offset, trial.sizes.at(trial.held_child)) << trial.describe();
    }
    // Every victim at a held offset, the sender at its admission, either side at a child's
    // completion.
    const QSet<std::pair<int, int>> wanted{
        {static_cast<int>(Cut::held_offset), static_cast<int>(Victim::sender)},
        {static_cast<int>(Cut::held_offset), static_cast<int>(Victim::receiver)},
        {static_cast<int>(Cut::held_offset), static_cast<int>(Victim::both)},
        {static_cast<int>(Cut::admission_saved), static_cast<int>(Victim::sender)},
        {static_cast<int>(Cut::child_completed), static_cast<int>(Victim::sender)},
        {static_cast<int>(Cut::child_completed), static_cast<int>(Victim::receiver)},
    };
    EXPECT_EQ(pairs, wanted);
    EXPECT_EQ(sender_rests.size(), 5);
    EXPECT_EQ(receiver_rests.size(), 2);
}

TEST_P(RelayAgentsBundleKilled, EveryRowComesBackAsLeftAndTheRunningBundleArrivesOnce)
{
    const Trial trial = trial_of(GetParam());
    // Printed as it starts, so a log of a hung or killed run still names the trial.
    std::cout << "[ TRIAL    ] " << trial.describe() << std::endl;
    SCOPED_TRACE(trial.describe());
    run(trial);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RelayAgentsBundleKilled, ::testing::ValuesIn(kSeeds),
                         [](const ::testing::TestParamInfo<quint32> &info) { return std::to_string(info.param); });

} // namespace agent_relay_bundle_kill_process_test
