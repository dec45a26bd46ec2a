// kill -9 of either command-line peer, each a process of its own, against the devservice in this
// process: the restarted peer continues from its state database and the file arrives whole.

#include "lib/native_relay/relay_devservice_fixture.h"

#include "desktop_client/state/desktop_relay_resume_record.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "devservice/relay/dev_relay_broker.h"

#include "support/qt_gtest_printers.h"
#include "support/wait_until.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace vorlen::desktop::relay::relay_test {
namespace relay_peer_crash_test {

using vf::test_support::wait_until;

constexpr qint64 kMiB = 1048576;
constexpr qint64 kSize = 64 * kMiB;
constexpr qint64 kWindow = 7340032;
// Generous for a 64 MiB stream on a loaded two-core machine; a healthy run takes seconds.
constexpr int kLong = 180000;

QString sha256_of(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

// One command-line peer and the JSON lines it printed so far.
class Peer
{
public:
    Peer(const QStringList &arguments, const QByteArray &first_line, const QString &stderr_path)
    {
        process_.setProgram(QStringLiteral(VF_RELAY_PEER));
        process_.setArguments(arguments);
        process_.setStandardErrorFile(stderr_path, QIODevice::Append);
        process_.start();
        started_ = process_.waitForStarted();
        if (started_)
            process_.write(first_line + "\n");
    }
    ~Peer()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished();
        }
    }

    [[nodiscard]] bool started() const { return started_; }
    [[nodiscard]] bool running() const { return process_.state() != QProcess::NotRunning; }
    [[nodiscard]] int exit_code() const { return process_.exitCode(); }
    void write(const QByteArray &line) { process_.write(line + "\n"); }

    std::optional<QJsonObject> find(const char *event)
    {
        pending_ += process_.readAllStandardOutput();
        while (pending_.contains('\n')) {
            const qsizetype end = pending_.indexOf('\n');
            events_.push_back(QJsonDocument::fromJson(pending_.left(end)).object());
            pending_.remove(0, end + 1);
        }
        for (const QJsonObject &e : events_) {
            if (e.value(QStringLiteral("event")).toString() == QLatin1String(event))
                return e;
        }
        return std::nullopt;
    }

    // Waits for the event or the peer's end; the event, if it came.
    std::optional<QJsonObject> wait_for(const char *event, int timeout_ms = kLong)
    {
        static_cast<void>(wait_until([&] { return find(event) || !running(); }, timeout_ms));
        return find(event);
    }

    bool wait_finished(int timeout_ms = kLong)
    {
        return wait_until([&] { return !running(); }, timeout_ms);
    }

    // SIGKILL, as a crash would end it: nothing of the peer runs after this.
    void kill9()
    {
        process_.kill();
        process_.waitForFinished();
    }

    [[nodiscard]] QString dump()
    {
        find("");
        QString text;
        for (const QJsonObject &e : events_)
            text += QString::fromUtf8(QJsonDocument(e).toJson(QJsonDocument::Compact)) + u'\n';
        return text;
    }

private:
    QProcess process_;
    bool started_ = false;
    std::vector<QJsonObject> events_;
    QByteArray pending_;
};

class RelayPeerCrashTest : public RelayDevserviceTest
{
protected:
    void SetUp() override
    {
        // The restarted sender keeps its secrets in the Secret Service: these run inside the
        // throw-away keyring of native_relay_peer_crash_test.
        if (qEnvironmentVariableIsEmpty("VF_TEST_KEYRING"))
            GTEST_SKIP() << "needs the throw-away keyring of native_relay_peer_crash_test";
        RelayDevserviceTest::SetUp();
        source = dir.filePath(QStringLiteral("source.bin"));
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QRandomGenerator random(35);
        QByteArray block(int(kMiB), Qt::Uninitialized);
        for (qint64 written = 0; written < kSize; written += block.size()) {
            random.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            ASSERT_EQ(file.write(block), block.size());
        }
        file.close();
        source_digest = sha256_of(source);
        ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("out"))));
        output = dir.filePath(QStringLiteral("out/received.bin"));
        marker = dir.filePath(QStringLiteral("out/.received.bin.commit"));
    }

    std::unique_ptr<Peer> start_sender(bool restore = false)
    {
        QStringList arguments{QStringLiteral("send"), source, QStringLiteral("--service"), host.base_url().toString(),
                              QStringLiteral("--state"), dir.filePath(QStringLiteral("send.db")),
                              QStringLiteral("--governor")};
        arguments << (restore ? QStringLiteral("--restore") : QStringLiteral("--print-link"));
        return std::make_unique<Peer>(arguments, cookie.toUtf8(), dir.filePath(QStringLiteral("send.err")));
    }

    std::unique_ptr<Peer> start_receiver(const QString &link, const QStringList &extra = {})
    {
        const QStringList arguments = QStringList{QStringLiteral("receive"), QStringLiteral("-"), output,
                                                  QStringLiteral("--commit-id"), QStringLiteral("commit-1"),
                                                  QStringLiteral("--marker"), marker, QStringLiteral("--state"),
                                                  dir.filePath(QStringLiteral("receive.db"))}
                                      + extra;
        // The link goes in on standard input, never on the command line.
        return std::make_unique<Peer>(arguments, link.toUtf8(), dir.filePath(QStringLiteral("receive.err")));
    }

    // Starts the sender and returns its share link.
    QString start_transfer(std::unique_ptr<Peer> &sender)
    {
        sender = start_sender();
        EXPECT_TRUE(sender->started());
        const auto ready = sender->wait_for("session_ready");
        EXPECT_TRUE(ready) << sender->dump().toStdString();
        return ready ? ready->value(QStringLiteral("share_link")).toString() : QString();
    }

    std::optional<DesktopRelayResumeRecord> saved(RelayTransferDirection direction, const QString &db)
    {
        SqliteDesktopStateStore store(dir.filePath(db));
        if (!store.open())
            return std::nullopt;
        for (const DesktopRelayResumeRecord &record : store.all_relay_resume_records()) {
            if (record.direction == direction)
                return record;
        }
        return std::nullopt;
    }

    QString transfer_id()
    {
        for (const QJsonValue &line : host.service().relay_log()) {
            const QString id = line.toObject().value(QStringLiteral("transfer_id")).toString();
            if (!id.isEmpty())
                return id;
        }
        return {};
    }

    QJsonArray log() { return host.service().relay_log(transfer_id()); }

    // The binary bytes of each closed socket attempt of one side, from log line `from` on.
    std::vector<qint64> attempts(const QString &side, qsizetype from = 0)
    {
        std::vector<qint64> bytes;
        const QJsonArray lines = log();
        for (qsizetype i = from; i < lines.size(); ++i) {
            const QJsonObject line = lines.at(i).toObject();
            if (line.value(QStringLiteral("attempt_side")).toString() == side)
                bytes.push_back(line.value(QStringLiteral("binary_bytes")).toInteger());
        }
        return bytes;
    }

    // The text messages of one direction ("in" or "out") and side, from log line `from` on.
    QList<QJsonObject> messages(const char *direction, const QString &side, qsizetype from)
    {
        QList<QJsonObject> found;
        const QJsonArray lines = log();
        for (qsizetype i = from; i < lines.size(); ++i) {
            const QJsonObject line = lines.at(i).toObject();
            if (line.contains(QLatin1String(direction)) && line.value(QStringLiteral("side")).toString() == side)
                found << QJsonDocument::fromJson(line.value(QLatin1String(direction)).toString().toUtf8()).object();
        }
        return found;
    }

    void expect_completed(Peer &receiver, Peer &sender)
    {
        const auto done = receiver.wait_for("completed");
        ASSERT_TRUE(done) << receiver.dump().toStdString();
        EXPECT_EQ(done->value(QStringLiteral("sha256")).toString(), source_digest);
        EXPECT_EQ(sha256_of(output), source_digest);
        ASSERT_TRUE(receiver.wait_finished());
        EXPECT_EQ(receiver.exit_code(), 0);
        ASSERT_TRUE(sender.wait_for("completed")) << sender.dump().toStdString();
        ASSERT_TRUE(sender.wait_finished());
        EXPECT_EQ(sender.exit_code(), 0);
        EXPECT_TRUE(QFileInfo::exists(marker));
        const QStringList left = QDir(QFileInfo(output).absolutePath())
                                     .entryList({QStringLiteral("*.part"), QStringLiteral(".vorlenfile-copy-*")},
                                                QDir::Files | QDir::Hidden);
        EXPECT_TRUE(left.isEmpty()) << left.join(u' ').toStdString();
    }

    QString source;
    QString source_digest;
    QString output;
    QString marker;
};

// The receiver dies once its durable offset has passed 40%: the restart resumes from its saved
// checkpoint, never ahead of it, and only the rest of the file (plus at most one window) is
// forwarded again.
TEST_F(RelayPeerCrashTest, AReceiverKilledPastFortyPercentResumesFromItsCheckpoint)
{
    std::unique_ptr<Peer> sender;
    const QString link = start_transfer(sender);
    ASSERT_FALSE(link.isEmpty());
    // Holding the receiver's socket at three quarters keeps the kill inside the stream.
    devservice::DevRelaySocketFault hold;
    hold.side = QStringLiteral("receiver");
    hold.at_wire_byte = kSize * 3 / 4;
    hold.action = QStringLiteral("hold");
    host.service().add_relay_fault(hold);

    auto receiver = start_receiver(link);
    ASSERT_TRUE(receiver->started());
    // The peer makes its database first; reading it only after that never races the creation.
    ASSERT_TRUE(receiver->wait_for("ready")) << receiver->dump().toStdString();
    std::optional<DesktopRelayResumeRecord> before;
    ASSERT_TRUE(wait_until([&] {
        before = saved(RelayTransferDirection::receive, QStringLiteral("receive.db"));
        return (before && before->metadata.staked_offset * 10 > kSize * 4) || !receiver->running();
    }, kLong)) << receiver->dump().toStdString();
    ASSERT_TRUE(receiver->running()) << receiver->dump().toStdString();
    receiver->kill9();
    ASSERT_TRUE(wait_until([&] { return attempts(QStringLiteral("receiver")).size() == 1; }, kLong));
    const qsizetype restart = log().size();
    // What the restarted receiver reads back is what it saved before it died.
    before = saved(RelayTransferDirection::receive, QStringLiteral("receive.db"));
    ASSERT_TRUE(before);
    const qint64 durable = before->metadata.staked_offset;
    ASSERT_GT(durable * 10, kSize * 4);
    EXPECT_FALSE(QFileInfo::exists(output));

    receiver = start_receiver(link, {QStringLiteral("--restore")});
    ASSERT_TRUE(receiver->started());
    expect_completed(*receiver, *sender);

    const QList<QJsonObject> out = messages("out", QStringLiteral("receiver"), restart);
    const auto answer = std::find_if(out.cbegin(), out.cend(), [](const QJsonObject &m) {
        return m.value(QStringLiteral("status")).toString() == QLatin1String("resume_meta");
    });
    ASSERT_NE(answer, out.cend());
    const qint64 resumed_at = answer->value(QStringLiteral("staked_offset")).toInteger();
    EXPECT_GT(resumed_at, 0);
    EXPECT_LE(resumed_at, durable);
    ASSERT_TRUE(wait_until([&] { return !attempts(QStringLiteral("receiver"), restart).empty(); }, kLong));
    qint64 forwarded = 0;
    for (const qint64 bytes : attempts(QStringLiteral("receiver"), restart))
        forwarded += bytes;
    EXPECT_GE(forwarded, kSize - resumed_at);
    EXPECT_LE(forwarded, kSize - resumed_at + kWindow);
}

// The receiver dies inside its retain step, after the rename and before "dl_EOF": the restart
// proves the placed file, takes no byte again, hears "EOF" and sends "dl_EOF", and the placed
// file is the same file with the same bytes.
TEST_F(RelayPeerCrashTest, AReceiverKilledInsideRetainCertifiesThePlacedFile)
{
    std::unique_ptr<Peer> sender;
    const QString link = start_transfer(sender);
    ASSERT_FALSE(link.isEmpty());
    auto receiver = start_receiver(link, {QStringLiteral("--pause-at-retain")});
    ASSERT_TRUE(receiver->started());
    ASSERT_TRUE(receiver->wait_for("retain_waiting")) << receiver->dump().toStdString();
    receiver->kill9();
    ASSERT_TRUE(QFileInfo::exists(output));
    struct stat placed {};
    ASSERT_EQ(::stat(QFile::encodeName(output).constData(), &placed), 0);
    EXPECT_EQ(sha256_of(output), source_digest);
    ASSERT_TRUE(wait_until([&] { return attempts(QStringLiteral("receiver")).size() == 1; }, kLong));
    const qsizetype restart = log().size();
    const QList<QJsonObject> first_in = messages("in", QStringLiteral("receiver"), 0);
    EXPECT_TRUE(std::none_of(first_in.cbegin(), first_in.cend(), [](const QJsonObject &m) {
        return m.value(QStringLiteral("action")).toString() == QLatin1String("dl_EOF");
    })) << "the service heard of nothing before the file was retained";

    receiver = start_receiver(link, {QStringLiteral("--restore")});
    ASSERT_TRUE(receiver->started());
    expect_completed(*receiver, *sender);

    struct stat after {};
    ASSERT_EQ(::stat(QFile::encodeName(output).constData(), &after), 0);
    EXPECT_EQ(after.st_ino, placed.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, placed.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, placed.st_mtim.tv_nsec);
    ASSERT_TRUE(wait_until([&] { return !attempts(QStringLiteral("receiver"), restart).empty(); }, kLong));
    for (const qint64 bytes : attempts(QStringLiteral("receiver"), restart))
        EXPECT_EQ(bytes, 0);
    const QList<QJsonObject> out = messages("out", QStringLiteral("receiver"), restart);
    EXPECT_TRUE(std::any_of(out.cbegin(), out.cend(), [](const QJsonObject &m) {
        return m.value(QStringLiteral("status")).toString() == QLatin1String("EOF");
    }));
    const QList<QJsonObject> in = messages("in", QStringLiteral("receiver"), restart);
    EXPECT_TRUE(std::any_of(in.cbegin(), in.cend(), [](const QJsonObject &m) {
        return m.value(QStringLiteral("action")).toString() == QLatin1String("dl_EOF");
    }));
}

// The sender dies mid-stream; restored from its state database and the keyring, it resumes at
// the point the broker names and the receiver, never restarted, gets the whole file.
TEST_F(RelayPeerCrashTest, ASenderKilledMidTransferResumesAtTheBrokersRestartPoint)
{
    std::unique_ptr<Peer> sender;
    const QString link = start_transfer(sender);
    ASSERT_FALSE(link.isEmpty());
    // Holding the sender's socket at half the stream keeps the kill inside it.
    devservice::DevRelaySocketFault hold;
    hold.side = QStringLiteral("sender");
    hold.at_wire_byte = kSize / 2;
    hold.action = QStringLiteral("hold");
    host.service().add_relay_fault(hold);

    auto receiver = start_receiver(link);
    ASSERT_TRUE(receiver->started());
    ASSERT_TRUE(wait_until([&] {
        const QJsonObject state = host.service().relay_transfer(transfer_id());
        const auto send = saved(RelayTransferDirection::send, QStringLiteral("send.db"));
        // The receiver's first staking point is the start itself; wait for one past it.
        const QJsonArray points = state.value(QStringLiteral("staking_points")).toArray();
        const bool staked = std::any_of(points.begin(), points.end(), [](const QJsonValue &point) {
            return point.toObject().value(QStringLiteral("offset")).toInteger() > 0;
        });
        return (state.value(QStringLiteral("faults_consumed")).toArray().contains(QStringLiteral("hold"))
                && staked && send
                && send->metadata.upload_init_accepted.value_or(false))
               || !sender->running();
    }, kLong)) << sender->dump().toStdString();
    ASSERT_TRUE(sender->running()) << sender->dump().toStdString();
    sender->kill9();
    ASSERT_TRUE(wait_until([&] { return attempts(QStringLiteral("sender")).size() == 1; }, kLong));
    const qsizetype restart = log().size();
    EXPECT_FALSE(QFileInfo::exists(output));

    sender = start_sender(true);
    ASSERT_TRUE(sender->started());
    ASSERT_TRUE(sender->wait_for("restored")) << sender->dump().toStdString();
    expect_completed(*receiver, *sender);

    const QJsonArray resumes = host.service().relay_transfer(transfer_id()).value(QStringLiteral("resumes")).toArray();
    qint64 restart_point = -1;
    for (const QJsonValue &resume : resumes) {
        if (resume.toObject().value(QStringLiteral("side")).toString() == QLatin1String("sender"))
            restart_point = resume.toObject().value(QStringLiteral("offset")).toInteger();
    }
    EXPECT_GT(restart_point, 0) << QJsonDocument(host.service().relay_transfer(transfer_id())).toJson().toStdString();
    EXPECT_LT(restart_point, kSize);
    ASSERT_TRUE(wait_until([&] { return !attempts(QStringLiteral("sender"), restart).empty(); }, kLong));
    qint64 sent = 0;
    for (const qint64 bytes : attempts(QStringLiteral("sender"), restart))
        sent += bytes;
    // The frames from the restart point on, each with its few bytes of framing, once.
    EXPECT_GE(sent, kSize - restart_point);
    EXPECT_LE(sent, kSize - restart_point + (kSize / kMiB + 1) * 64);
}

} // namespace relay_peer_crash_test
} // namespace vorlen::desktop::relay::relay_test
