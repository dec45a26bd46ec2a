// The command-line cloud peer as its own process against the devservice as its own process:
// usage and refusals, whole transfers in both upload modes, and kill -9 at named points with a
// restore that ends with the source's bytes, nothing stored twice and nothing left behind.

#include "support/cloud_scripted_peer.h"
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
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <iostream>
#include <map>
#include <memory>
#include <optional>

namespace vorlen::native {
namespace cloud_peer_crash_test {

using test::CloudScriptedPeer;
using vf::test_support::wait_until;

constexpr qint64 kMiB = 1048576;
// Generous for a loaded two-core machine; a healthy run takes seconds.
constexpr int kLong = 600000;

bool keyring_present()
{
    return !qEnvironmentVariableIsEmpty("VF_TEST_KEYRING");
}

QString sha256_of(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

// Random bytes from a seed, written a mebibyte at a time.
bool write_source(const QString &path, qint64 size, quint32 seed)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QRandomGenerator random(seed);
    QByteArray block(int(kMiB), Qt::Uninitialized);
    for (qint64 written = 0; written < size;) {
        random.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        const qint64 piece = std::min<qint64>(block.size(), size - written);
        if (file.write(block.constData(), piece) != piece)
            return false;
        written += piece;
    }
    return true;
}

struct Identity
{
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const Identity &) const = default;
};

std::optional<Identity> identity_of(const QString &path)
{
    struct stat info
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return Identity { info.st_dev, info.st_ino };
}

// The devservice as its own process, with one signed-in account.
class DevserviceProcess
{
public:
    explicit DevserviceProcess(const QString &folder)
    {
        process_.setProgram(QStringLiteral(VF_TEST_BIN_DIR "/vorlenfile-devservice"));
        process_.setArguments({ QStringLiteral("--region"), QStringLiteral("EU"),
            QStringLiteral("--cloud-objects"), folder + QStringLiteral("/objects"),
            QStringLiteral("--data-dir"), folder + QStringLiteral("/service") });
        process_.setStandardErrorFile(folder + QStringLiteral("/devservice.err"));
        process_.start();
        QByteArray seen;
        const bool ready = wait_until(
            [&] {
                seen += process_.readAllStandardOutput();
                return seen.contains("ready\n") || process_.state() == QProcess::NotRunning;
            },
            30000);
        for (const QByteArray &line : seen.split('\n')) {
            const QList<QByteArray> words = line.split(' ');
            if (words.size() == 3 && words.at(0) == "region")
                api = QUrl(QString::fromLatin1(words.at(2)));
        }
        if (ready && api.isValid())
            cookie = sign_in();
        // Only the peers' requests count from here on.
        if (!cookie.isEmpty() && post(QStringLiteral("/__dev/requests"), {}) != 200)
            cookie.clear();
    }
    ~DevserviceProcess()
    {
        process_.kill();
        process_.waitForFinished();
    }

    [[nodiscard]] bool ready() const { return api.isValid() && !cookie.isEmpty(); }
    [[nodiscard]] bool running() const { return process_.state() != QProcess::NotRunning; }
    // Whether it still runs, and how it ended when not: a crash shows in no reply of its own.
    [[nodiscard]] std::string state() const
    {
        if (running())
            return "is running";
        return process_.exitStatus() == QProcess::CrashExit
            ? "crashed"
            : "exited with " + std::to_string(process_.exitCode());
    }

    QJsonObject get(const QString &path) { return CloudScriptedPeer().call(api, "GET", path).body; }
    int post(const QString &path, const QJsonObject &body)
    {
        return CloudScriptedPeer().call(api, "POST", path, {}, body).status;
    }

    // The cloud requests the service logged, of every transfer.
    QJsonArray cloud_log()
    {
        return get(QStringLiteral("/__dev/cloud/log")).value(QStringLiteral("log")).toArray();
    }

    // The one transfer a test made.
    QString transfer_id()
    {
        for (const QJsonValue &entry : cloud_log()) {
            const QString id = entry.toObject().value(QStringLiteral("transfer_id")).toString();
            if (!id.isEmpty())
                return id;
        }
        return {};
    }

    // Requests to the service's own API, leaving out the test's /__dev/ calls.
    int api_requests()
    {
        int count = 0;
        for (const QJsonValue &entry :
            get(QStringLiteral("/__dev/requests")).value(QStringLiteral("requests")).toArray())
            count += entry.toObject()
                         .value(QStringLiteral("path"))
                         .toString()
                         .startsWith(QLatin1String("/__dev/"))
                ? 0
                : 1;
        return count;
    }

    // The service's counters of each segment of the transfer's one file.
    std::map<qint64, QJsonObject> segments(const QString &transfer_id)
    {
        std::map<qint64, QJsonObject> out;
        const QJsonObject state = get(QStringLiteral("/__dev/cloud/transfers/") + transfer_id);
        for (const QJsonValue &file : state.value(QStringLiteral("files")).toArray())
            for (const QJsonValue &segment :
                file.toObject().value(QStringLiteral("segments")).toArray())
                out[segment.toObject().value(QStringLiteral("segment_index")).toInteger()]
                    = segment.toObject();
        return out;
    }

    QUrl api;
    QString cookie;

private:
    QString sign_in()
    {
        CloudScriptedPeer http;
        const QJsonObject account { { "username", "ada" }, { "email", "ada@example.test" },
            { "password", "correct-horse" } };
        if (http.call(api, "POST", "/__dev/accounts", {}, account).status != 201
            || http.call(api, "POST", "/__dev/desktop-challenges/verify-next", {},
                       QJsonObject { { "region", "EU" } })
                    .status
                != 200)
            return {};
        const auto challenge
            = http.call(api, "POST", "/api/v1/desktop-login-challenges", {}, QJsonObject {});
        QUrlQuery form;
        form.addQueryItem("username", "ada");
        form.addQueryItem("password", "correct-horse");
        form.addQueryItem("remember_me", "false");
        form.addQueryItem("desktop_login_challenge_id",
            challenge.body.value("desktop_login_challenge_id").toString());
        const auto login = http.call_raw(api, "POST", "/api/v1/desktop-login", {},
            form.toString(QUrl::FullyEncoded).toUtf8(), "application/x-www-form-urlencoded");
        for (const auto &[name, value] : login.headers) {
            if (name.toLower() == "set-cookie" && value.startsWith("vf_sid="))
                return QString::fromLatin1(value.mid(7, value.indexOf(';') - 7));
        }
        return {};
    }

    QProcess process_;
};

// One cloud peer process and the JSON lines it printed so far.
class Peer
{
public:
    Peer(const QStringList &arguments, const QByteArray &first_line, const QString &stderr_path,
        const QString &crash_point = {})
    {
        process_.setProgram(QStringLiteral(VF_CLOUD_PEER));
        process_.setArguments(arguments);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("VF_TEST_CRASH_POINT"));
        if (!crash_point.isEmpty())
            environment.insert(QStringLiteral("VF_TEST_CRASH_POINT"), crash_point);
        process_.setProcessEnvironment(environment);
        process_.setStandardErrorFile(stderr_path, QIODevice::Append);
        process_.start();
        started_ = process_.waitForStarted();
        if (started_) {
            process_.write(first_line + "\n");
            process_.closeWriteChannel();
        }
    }
    ~Peer()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished();
        }
    }

    [[nodiscard]] bool running() const { return process_.state() != QProcess::NotRunning; }
    [[nodiscard]] bool crashed() const { return process_.exitStatus() == QProcess::CrashExit; }
    [[nodiscard]] int exit_code() const { return process_.exitCode(); }

    std::optional<QJsonObject> find(const char *event)
    {
        pending_ += process_.readAllStandardOutput();
        while (pending_.contains('\n')) {
            const qsizetype end = pending_.indexOf('\n');
            raw_ += pending_.left(end + 1);
            events_.push_back(QJsonDocument::fromJson(pending_.left(end)).object());
            pending_.remove(0, end + 1);
        }
        for (const QJsonObject &e : events_) {
            if (e.value(QStringLiteral("event")).toString() == QLatin1String(event))
                return e;
        }
        return std::nullopt;
    }

    // Waits for the end, running `watch` on every turn.
    bool finish(const std::function<void()> &watch = {}, int timeout_ms = kLong)
    {
        const bool ended = wait_until(
            [&] {
                if (watch)
                    watch();
                return !running();
            },
            timeout_ms);
        find("");
        return ended;
    }

    void kill9()
    {
        process_.kill();
        process_.waitForFinished();
    }

    [[nodiscard]] QString dump()
    {
        find("");
        return QString::fromUtf8(raw_);
    }
    [[nodiscard]] QByteArray raw()
    {
        find("");
        return raw_;
    }

private:
    QProcess process_;
    bool started_ = false;
    std::vector<QJsonObject> events_;
    QByteArray pending_;
    QByteArray raw_;
};

class CloudPeerBase : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!keyring_present())
            GTEST_SKIP() << "needs the throw-away keyring of native_relay_cloud_peer_test";
        ASSERT_TRUE(dir.isValid());
        service = std::make_unique<DevserviceProcess>(dir.path());
        ASSERT_TRUE(service->ready());
        ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("out"))));
        source = dir.filePath(QStringLiteral("source.bin"));
        output = dir.filePath(QStringLiteral("out/received.bin"));
    }

    // A sanitizer report of any process this test started fails it.
    void TearDown() override
    {
        for (const QFileInfo &info :
            QDir(dir.path()).entryInfoList({ QStringLiteral("*.err") }, QDir::Files)) {
            QFile file(info.absoluteFilePath());
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QByteArray text = file.readAll();
            EXPECT_FALSE(text.contains("Sanitizer") || text.contains("runtime error:"))
                << info.fileName().toStdString() << ": " << text.left(4000).toStdString();
        }
        // The temporary folder goes with the test: a failure keeps what the processes said.
        if (HasFailure())
            std::cout << tails();
    }

    // The end of every process's standard error and of the peers' logs.
    std::string tails()
    {
        std::string out;
        if (service)
            out += "---- the devservice " + service->state() + "\n";
        if (service && service->running()) {
            const QJsonArray log = service->cloud_log();
            out += "---- the service's last cloud requests\n";
            for (qsizetype i = std::max<qsizetype>(0, log.size() - 40); i < log.size(); ++i)
                out += QJsonDocument(log.at(i).toObject())
                           .toJson(QJsonDocument::Compact)
                           .toStdString()
                    + "\n";
        }
        QFileInfoList files
            = QDir(dir.path()).entryInfoList({ QStringLiteral("*.err") }, QDir::Files);
        files += QDir(dir.filePath(QStringLiteral("peer-logs"))).entryInfoList(QDir::Files);
        for (const QFileInfo &info : files) {
            QFile file(info.absoluteFilePath());
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QByteArray text = file.readAll();
            out += "---- " + info.fileName().toStdString() + " (last 6000 bytes)\n"
                + text.right(6000).toStdString() + "\n";
        }
        return out;
    }

    // Every peer logs where a failed test can show it, unless the test picks its own folder.
    QStringList with_log(const QStringList &extra) const
    {
        if (extra.contains(QStringLiteral("--log-dir")))
            return extra;
        const QString logs = dir.filePath(QStringLiteral("peer-logs"));
        return extra + QStringList { QStringLiteral("--log-dir"), logs };
    }

    void make_source(qint64 size, quint32 seed = 35)
    {
        ASSERT_TRUE(write_source(source, size, seed));
        source_digest = sha256_of(source);
        source_size = size;
    }

    std::unique_ptr<Peer> sender(const QStringList &extra, const QString &crash = {})
    {
        const QStringList arguments = QStringList { QStringLiteral("send"), source,
            QStringLiteral("--service"), service->api.toString(), QStringLiteral("--state"),
            dir.filePath(QStringLiteral("send-state")), QStringLiteral("--allow-local-http") }
            + with_log(extra);
        return std::make_unique<Peer>(
            arguments, service->cookie.toUtf8(), dir.filePath(QStringLiteral("send.err")), crash);
    }

    // The link goes in on standard input, never on the command line.
    std::unique_ptr<Peer> receiver(const QStringList &extra, const QString &crash = {})
    {
        const QStringList arguments = QStringList { QStringLiteral("receive"), QStringLiteral("-"),
            output, QStringLiteral("--state"), dir.filePath(QStringLiteral("receive-state")),
            QStringLiteral("--allow-local-http") }
            + with_log(extra);
        return std::make_unique<Peer>(
            arguments, link.toUtf8(), dir.filePath(QStringLiteral("receive.err")), crash);
    }

    // A whole send, its link kept.
    void send_all(const QStringList &extra = {})
    {
        auto peer = sender(QStringList { QStringLiteral("--print-link") } + extra);
        ASSERT_TRUE(peer->finish()) << peer->dump().toStdString();
        ASSERT_EQ(peer->exit_code(), 0) << peer->dump().toStdString();
        ASSERT_TRUE(peer->find("sealed"));
        link = peer->find("starting")->value(QStringLiteral("link")).toString();
        ASSERT_FALSE(link.isEmpty());
        transfer_id = service->transfer_id();
    }

    // What the output folder holds besides the output itself.
    QStringList leftovers() const
    {
        QStringList found
            = QDir(dir.filePath(QStringLiteral("out")))
                  .entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        found.removeAll(QStringLiteral("received.bin"));
        return found;
    }

    // Every file that appears at the output path must be the source's bytes.
    void watch_output()
    {
        const QFileInfo info(output);
        if (!info.exists())
            return;
        const auto id = identity_of(output);
        const QString key = QStringLiteral("%1:%2:%3")
                                .arg(id ? qulonglong(id->inode) : 0)
                                .arg(info.size())
                                .arg(info.lastModified().toMSecsSinceEpoch());
        if (key == watched)
            return;
        watched = key;
        const QString digest = sha256_of(output);
        if (!digest.isEmpty() && digest != source_digest)
            ++corrupt_sightings;
    }

    QTemporaryDir dir;
    std::unique_ptr<DevserviceProcess> service;
    QString source;
    QString source_digest;
    qint64 source_size = 0;
    QString output;
    QString link;
    QString transfer_id;
    QString watched;
    int corrupt_sightings = 0;
};

// ---- usage and refusals -------------------------------------------------------------------

class CloudPeerCommandTest : public CloudPeerBase
{
};

TEST_F(CloudPeerCommandTest, UsageErrorsExitTwoAndSendNothing)
{
    make_source(kMiB);
    const QString api = service->api.toString();
    const QString state = dir.filePath(QStringLiteral("state"));
    const std::vector<QStringList> cases = {
        {},
        { QStringLiteral("upload") },
        { QStringLiteral("send"), QStringLiteral("--service"), api, QStringLiteral("--state"),
            state },
        { QStringLiteral("send"), source, QStringLiteral("--service"), api },
        { QStringLiteral("send"), source, QStringLiteral("--state"), state },
        { QStringLiteral("send"), source, QStringLiteral("--service"), api,
            QStringLiteral("--state"), state, QStringLiteral("--bogus") },
        { QStringLiteral("send"), source, QStringLiteral("--service"), api,
            QStringLiteral("--state"), state, QStringLiteral("--frames-per-segment"),
            QStringLiteral("2") },
        { QStringLiteral("send"), source, QStringLiteral("--service"), api,
            QStringLiteral("--state"), state, QStringLiteral("--memory-percent"),
            QStringLiteral("9") },
        { QStringLiteral("receive"), QStringLiteral("-"), QStringLiteral("--state"), state },
        { QStringLiteral("receive"), QStringLiteral("-"), output },
        { QStringLiteral("receive"), QStringLiteral("-"), output, QStringLiteral("--state"), state,
            QStringLiteral("--memory-percent"), QStringLiteral("91") },
    };
    for (const QStringList &arguments : cases) {
        Peer peer(arguments, service->cookie.toUtf8(), dir.filePath(QStringLiteral("usage.err")));
        ASSERT_TRUE(peer.finish());
        EXPECT_EQ(peer.exit_code(), 2) << arguments.join(u' ').toStdString();
        EXPECT_TRUE(peer.raw().isEmpty()) << arguments.join(u' ').toStdString();
    }
    QFile errors(dir.filePath(QStringLiteral("usage.err")));
    ASSERT_TRUE(errors.open(QIODevice::ReadOnly));
    EXPECT_TRUE(errors.readAll().contains("usage"));
    EXPECT_EQ(service->api_requests(), 0);
    EXPECT_TRUE(service->cloud_log().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(state));

    Peer help({ QStringLiteral("send"), QStringLiteral("--help") }, {},
        dir.filePath(QStringLiteral("usage.err")));
    ASSERT_TRUE(help.finish());
    EXPECT_EQ(help.exit_code(), 0);
    EXPECT_TRUE(help.raw().contains("--frames-per-segment"));
}

// Without the local-service switch the devservice's http origins are refused before any
// request leaves, on either side.
TEST_F(CloudPeerCommandTest, WithoutAllowLocalHttpNothingReachesTheService)
{
    make_source(3 * kMiB);
    Peer refused(
        { QStringLiteral("send"), source, QStringLiteral("--service"), service->api.toString(),
            QStringLiteral("--state"), dir.filePath(QStringLiteral("refused-state")) },
        service->cookie.toUtf8(), dir.filePath(QStringLiteral("send.err")));
    ASSERT_TRUE(refused.finish());
    EXPECT_EQ(refused.exit_code(), 1);
    ASSERT_TRUE(refused.find("failed")) << refused.dump().toStdString();
    EXPECT_EQ(service->api_requests(), 0);
    EXPECT_TRUE(service->cloud_log().isEmpty());

    send_all();
    const int before = service->api_requests();
    const qsizetype logged = service->cloud_log().size();
    Peer receiving({ QStringLiteral("receive"), QStringLiteral("-"), output,
                       QStringLiteral("--state"), dir.filePath(QStringLiteral("receive-state")) },
        link.toUtf8(), dir.filePath(QStringLiteral("receive.err")));
    ASSERT_TRUE(receiving.finish());
    EXPECT_EQ(receiving.exit_code(), 1);
    const auto line = receiving.find("failed");
    ASSERT_TRUE(line) << receiving.dump().toStdString();
    EXPECT_EQ(line->value(QStringLiteral("message")).toString(),
        QStringLiteral("Cloud link is invalid."));
    EXPECT_EQ(service->api_requests(), before);
    EXPECT_EQ(service->cloud_log().size(), logged);
    EXPECT_FALSE(QFileInfo::exists(output));
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(CloudPeerCommandTest, ForeignLinksAndMissingStateFailWithoutOutput)
{
    make_source(2 * kMiB);
    // --restore with nothing saved: no request goes out.
    auto send_restore = sender({ QStringLiteral("--restore") });
    ASSERT_TRUE(send_restore->finish());
    EXPECT_EQ(send_restore->exit_code(), 1);
    ASSERT_TRUE(send_restore->find("failed"));
    EXPECT_EQ(send_restore->find("failed")->value(QStringLiteral("message")).toString(),
        QStringLiteral("No saved send state for this state folder."));
    link = QStringLiteral(
        "http://127.0.0.1:1/"
        "dl#cloud=v1&j=AAAAAAAAAAAAAAAAAAAAAA&k=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    auto receive_restore = receiver({ QStringLiteral("--restore") });
    ASSERT_TRUE(receive_restore->finish());
    EXPECT_EQ(receive_restore->exit_code(), 1);
    ASSERT_TRUE(receive_restore->find("failed"));
    EXPECT_EQ(receive_restore->find("failed")->value(QStringLiteral("message")).toString(),
        QStringLiteral("No saved receive state for this output."));
    EXPECT_EQ(service->api_requests(), 0);

    send_all();
    const QUrl real(link);
    struct Case
    {
        QString link;
        QString message; // empty: any coordinator text
    };
    QUrl wrong_key = real;
    wrong_key.setFragment(real.fragment().replace(
        QRegularExpression(QStringLiteral("k=.*$")), QStringLiteral("k=") + QString(43, u'B')));
    QUrl elsewhere = real;
    elsewhere.setPort(1);
    QUrl relay_link = real;
    relay_link.setFragment(QStringLiteral("relay=v1&t=abc"));
    const std::vector<Case> cases = {
        { QStringLiteral("not a link"), QStringLiteral("Cloud link is invalid.") },
        { relay_link.toString(), QStringLiteral("Cloud link is invalid.") },
        { real.toString().replace(QStringLiteral("/dl#"), QStringLiteral("/other#")),
            QStringLiteral("Cloud link is invalid.") },
        // Another service (nothing listens there) and a key the descriptor does not open.
        { elsewhere.toString(), {} },
        { wrong_key.toString(), {} },
    };
    for (const Case &c : cases) {
        link = c.link;
        auto peer = receiver({});
        ASSERT_TRUE(peer->finish());
        EXPECT_EQ(peer->exit_code(), 1) << c.link.toStdString();
        const auto failed = peer->find("failed");
        ASSERT_TRUE(failed) << peer->dump().toStdString();
        if (!c.message.isEmpty()) {
            EXPECT_EQ(failed->value(QStringLiteral("message")).toString(), c.message)
                << c.link.toStdString();
        }
        EXPECT_FALSE(failed->value(QStringLiteral("message")).toString().isEmpty());
        EXPECT_FALSE(QFileInfo::exists(output));
        EXPECT_TRUE(leftovers().isEmpty());
    }
}

// ---- whole transfers ----------------------------------------------------------------------

struct WholeCase
{
    const char *name;
    bool background;
};

void PrintTo(const WholeCase &c, std::ostream *out)
{
    *out << c.name;
}

class CloudPeerWholeTest : public CloudPeerBase, public ::testing::WithParamInterface<WholeCase>
{
};

TEST_P(CloudPeerWholeTest, MovesTheFileWithTheSendersChainAndOneObjectPerSegment)
{
    if (qEnvironmentVariableIsEmpty("VF_CLOUD_LONG_RUN"))
        GTEST_SKIP() << "the whole transfer runs in native_relay_cloud_peer_e2e_test";
    const qint64 mib = qEnvironmentVariableIntValue("VF_CLOUD_E2E_MIB") > 0
        ? qEnvironmentVariableIntValue("VF_CLOUD_E2E_MIB")
        : 256;
    make_source(mib * kMiB);
    const QString logs = dir.filePath(QStringLiteral("logs"));
    QStringList options { QStringLiteral("--log-dir"), logs, QStringLiteral("--performance") };
    if (GetParam().background)
        options << QStringLiteral("--background");
    auto send = sender(QStringList { QStringLiteral("--print-link"),
                           QStringLiteral("--frames-per-segment"), QStringLiteral("32") }
        + options);
    ASSERT_TRUE(send->finish()) << send->dump().toStdString();
    ASSERT_EQ(send->exit_code(), 0) << send->dump().toStdString();
    for (const char *name : { "starting", "checkpoint", "progress", "completed", "sealed" })
        EXPECT_TRUE(send->find(name)) << name;
    if (GetParam().background) {
        EXPECT_TRUE(send->find("processing_complete"));
    }
    EXPECT_GT(send->find("starting")->value(QStringLiteral("memory_budget_bytes")).toInteger(), 0);
    link = send->find("starting")->value(QStringLiteral("link")).toString();
    transfer_id = service->transfer_id();

    auto receive = receiver({ QStringLiteral("--log-dir"), logs, QStringLiteral("--performance") });
    ASSERT_TRUE(receive->finish([this] { watch_output(); })) << receive->dump().toStdString();
    ASSERT_EQ(receive->exit_code(), 0) << receive->dump().toStdString();
    for (const char *name : { "starting", "checkpoint", "activity", "completed", "saved" })
        EXPECT_TRUE(receive->find(name)) << name;
    for (const auto &peer : { send.get(), receive.get() }) {
        for (const char *name : { "starting", "completed" })
            EXPECT_GT(peer->find(name)->value(QStringLiteral("steady_ns")).toInteger(), 0);
    }

    EXPECT_EQ(sha256_of(output), source_digest);
    EXPECT_EQ(QFileInfo(output).size(), source_size);
    EXPECT_EQ(corrupt_sightings, 0);
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(u' ').toStdString();
    EXPECT_EQ(receive->find("completed")->value(QStringLiteral("commitment_chain")).toString(),
        send->find("completed")->value(QStringLiteral("commitment_chain")).toString());
    const QJsonObject state = service->get(QStringLiteral("/__dev/cloud/transfers/") + transfer_id);
    EXPECT_EQ(state.value(QStringLiteral("delivery")).toString(), QStringLiteral("saved"));
    EXPECT_TRUE(
        state.value(QStringLiteral("seal")).toObject().value(QStringLiteral("complete")).toBool());

    const auto segments = service->segments(transfer_id);
    EXPECT_EQ(qint64(segments.size()), (mib + 31) / 32);
    for (const auto &[index, segment] : segments) {
        EXPECT_TRUE(segment.value(QStringLiteral("object_present")).toBool()) << index;
        EXPECT_EQ(segment.value(QStringLiteral("puts")).toInt(), 1) << index;
        EXPECT_EQ(segment.value(QStringLiteral("gets")).toInt(), 1) << index;
    }

    // No secret in any output or log line, but the link --print-link asked for.
    const QUrlQuery fragment(QUrl(link).fragment());
    const QByteArray locator = fragment.queryItemValue(QStringLiteral("j")).toLatin1();
    const QByteArray key = fragment.queryItemValue(QStringLiteral("k")).toLatin1();
    ASSERT_EQ(locator.size(), 22);
    QByteArray everything = send->raw().replace(link.toLatin1(), "LINK") + receive->raw();
    for (const QFileInfo &file : QDir(logs).entryInfoList(QDir::Files)) {
        QFile log(file.absoluteFilePath());
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        everything += log.readAll();
    }
    EXPECT_FALSE(QDir(logs).entryList(QDir::Files).isEmpty());
    for (const QByteArray &secret : { locator, key, service->cookie.toLatin1() })
        EXPECT_FALSE(everything.contains(secret)) << secret.toStdString();
    EXPECT_FALSE(everything.contains("signature=")) << "a grant URL reached a log";
}

INSTANTIATE_TEST_SUITE_P(Modes, CloudPeerWholeTest,
    ::testing::Values(WholeCase { "confirmed", false }, WholeCase { "background", true }),
    [](const ::testing::TestParamInfo<WholeCase> &info) { return std::string(info.param.name); });

// ---- kill -9 ------------------------------------------------------------------------------

enum class Victim { sender, receiver };

struct KillCase
{
    const char *name;
    Victim victim;
    bool background;
    const char *point; // VF_TEST_CRASH_POINT, or null for a hold
    const char *hold_route; // object_put or object_get of segment 6, held after half its bytes
    bool flip = false; // flip a byte of the committed prefix before the restart
    // Leave the state database's migration lock file as a holder killed before writing its id
    // leaves it, so the restart must not wait for it to age out.
    bool abandoned_lock = false;
};

void PrintTo(const KillCase &c, std::ostream *out)
{
    *out << c.name;
}

class CloudPeerKillTest : public CloudPeerBase, public ::testing::WithParamInterface<KillCase>
{
protected:
    // 16 segments of one frame: the kills are about segments, and four-frame ones made every
    // case move 64 MiB through both peers and the service.
    static constexpr qint64 kSize = 16 * kMiB;
    static constexpr qint64 kCiphertext = kMiB + 28;

    void hold_segment_six(const char *route)
    {
        ASSERT_EQ(service->post(QStringLiteral("/__dev/cloud/hold"),
                      { { "route", QString::fromLatin1(route) }, { "segment_index", 6 },
                          { "after_bytes", kCiphertext / 2 }, { "times", 1 } }),
            200);
    }

    // Runs the victim until it dies at its point.
    void kill(std::unique_ptr<Peer> victim, const KillCase &c)
    {
        if (c.hold_route) {
            ASSERT_TRUE(wait_until(
                [&] {
                    watch_output();
                    return service->get(QStringLiteral("/__dev/cloud/holds"))
                               .value(QStringLiteral("parked"))
                               .toInt()
                        > 0
                        || !victim->running();
                },
                kLong));
            ASSERT_TRUE(victim->running()) << victim->dump().toStdString();
            victim->kill9();
            ASSERT_EQ(service->post(QStringLiteral("/__dev/cloud/release"), {}), 200);
        } else {
            ASSERT_TRUE(victim->finish([this] { watch_output(); })) << victim->dump().toStdString();
        }
        ASSERT_TRUE(victim->crashed())
            << c.name << " ended by itself: " << victim->dump().toStdString();
    }
};

TEST_P(CloudPeerKillTest, TheRestoredPeerFinishesWithTheSourcesBytesAndNothingTwice)
{
    const KillCase c = GetParam();
    make_source(kSize, 7 + quint32(c.victim == Victim::receiver));
    QStringList send_options { QStringLiteral("--frames-per-segment"), QStringLiteral("1") };
    if (c.background)
        send_options << QStringLiteral("--background");

    std::map<qint64, QJsonObject> before;
    quint64 restored_from = 0;
    if (c.victim == Victim::sender) {
        if (c.hold_route)
            hold_segment_six(c.hold_route);
        auto victim = sender(QStringList { QStringLiteral("--print-link") } + send_options,
            c.point ? QString::fromLatin1(c.point) : QString());
        ASSERT_TRUE(
            wait_until([&] { return victim->find("starting") || !victim->running(); }, kLong));
        link = victim->find("starting")
            ? victim->find("starting")->value(QStringLiteral("link")).toString()
            : QString();
        ASSERT_FALSE(link.isEmpty()) << victim->dump().toStdString();
        kill(std::move(victim), c);
        if (HasFatalFailure())
            return;
        transfer_id = service->transfer_id();
        if (c.abandoned_lock) {
            QFile lock(dir.filePath(QStringLiteral("send-state/state.db.migration-lock")));
            ASSERT_TRUE(lock.open(QIODevice::WriteOnly | QIODevice::Truncate));
        }
        const auto saved = QJsonDocument::fromJson([&] {
            QFile file(dir.filePath(QStringLiteral("send-state/send-checkpoint.json")));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }())
                               .object();
        // A staged checkpoint never moves: the staging records carry that mode's progress.
        restored_from = c.background
            ? 0
            : saved.value(QStringLiteral("next_committed_segment")).toString().toULongLong();
        before = service->segments(transfer_id);
        auto again = sender(send_options + QStringList { QStringLiteral("--restore") });
        ASSERT_TRUE(again->finish()) << again->dump().toStdString();
        ASSERT_EQ(again->exit_code(), 0)
            << again->dump().toStdString() << "the devservice " << service->state();
        ASSERT_TRUE(again->find("sealed"));
    } else {
        send_all(send_options);
        if (c.hold_route)
            hold_segment_six(c.hold_route);
        kill(receiver({}, c.point ? QString::fromLatin1(c.point) : QString()), c);
        if (HasFatalFailure())
            return;
        const QString partial = dir.filePath(QStringLiteral("out/.received.bin.part"));
        const auto created = identity_of(partial);
        const auto placed = identity_of(output);
        if (c.flip) {
            QFile file(partial);
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            char byte = 0;
            ASSERT_TRUE(file.getChar(&byte));
            ASSERT_TRUE(file.seek(0));
            ASSERT_TRUE(file.putChar(char(byte ^ 0x01)));
        }
        const auto saved = QJsonDocument::fromJson([&] {
            QFile file(dir.filePath(QStringLiteral("receive-state/receive-checkpoint.json")));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }())
                               .object();
        restored_from
            = saved.value(QStringLiteral("next_committed_segment")).toString().toULongLong();
        before = service->segments(transfer_id);
        auto again = receiver({ QStringLiteral("--restore") });
        ASSERT_TRUE(again->finish([this] { watch_output(); })) << again->dump().toStdString();
        if (c.flip) {
            EXPECT_EQ(again->exit_code(), 1);
            ASSERT_TRUE(again->find("failed")) << again->dump().toStdString();
            EXPECT_EQ(again->find("failed")->value(QStringLiteral("message")).toString(),
                QStringLiteral("Cloud checkpoint partial file integrity changed."));
            EXPECT_FALSE(QFileInfo::exists(output));
            EXPECT_EQ(corrupt_sightings, 0);
            return;
        }
        ASSERT_EQ(again->exit_code(), 0) << again->dump().toStdString();
        ASSERT_TRUE(again->find("saved"));
        if (QByteArrayView(c.point ? c.point : "") == "cloud_peer.destination.recorded") {
            // The same partial file is bound again, not refused as already there.
            ASSERT_TRUE(created);
            EXPECT_EQ(identity_of(output), created);
        }
        if (QByteArrayView(c.point ? c.point : "") == "cloud.receive.placed") {
            ASSERT_TRUE(placed);
            EXPECT_EQ(identity_of(output), placed);
            int gets_before = 0;
            int gets_after = 0;
            for (const auto &[index, segment] : before)
                gets_before += segment.value(QStringLiteral("gets")).toInt();
            for (const auto &[index, segment] : service->segments(transfer_id))
                gets_after += segment.value(QStringLiteral("gets")).toInt();
            EXPECT_EQ(gets_after, gets_before) << "a placed file is never fetched again";
        }
    }

    if (c.victim == Victim::sender) {
        auto receive = receiver({});
        ASSERT_TRUE(receive->finish([this] { watch_output(); })) << receive->dump().toStdString();
        ASSERT_EQ(receive->exit_code(), 0) << receive->dump().toStdString();
    }
    EXPECT_EQ(sha256_of(output), source_digest);
    EXPECT_EQ(QFileInfo(output).size(), source_size);
    EXPECT_EQ(corrupt_sightings, 0);
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(u' ').toStdString();

    const auto after = service->segments(transfer_id);
    EXPECT_EQ(after.size(), std::size_t(16));
    for (const auto &[index, segment] : after) {
        const QJsonObject was = before.count(index) ? before.at(index) : QJsonObject {};
        // Named in the capture: clang 14 cannot capture a structured binding.
        const auto delta = [&, &segment = segment](const char *key) {
            return segment.value(QLatin1String(key)).toInt()
                - was.value(QLatin1String(key)).toInt();
        };
        EXPECT_TRUE(segment.value(QStringLiteral("object_present")).toBool()) << index;
        if (was.value(QStringLiteral("object_present")).toBool()) {
            EXPECT_EQ(delta("puts"), delta("put_refusals_412"))
                << "segment " << index << " stored twice";
        }
        if (quint64(index) < restored_from) {
            if (c.victim == Victim::sender) {
                EXPECT_EQ(delta("authorizations"), 0)
                    << "segment " << index << " below the checkpoint";
                EXPECT_EQ(delta("puts"), 0) << "segment " << index << " below the checkpoint";
            } else {
                EXPECT_EQ(delta("grants"), 0) << "segment " << index << " below the checkpoint";
                EXPECT_EQ(delta("gets"), 0) << "segment " << index << " below the checkpoint";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Points, CloudPeerKillTest,
    ::testing::Values(KillCase { "send_mid_put", Victim::sender, false, nullptr, "object_put" },
        KillCase { "send_mid_put_background", Victim::sender, true, nullptr, "object_put" },
        KillCase { "send_stored", Victim::sender, false, "cloud.send.segment_stored@7", nullptr },
        KillCase { "send_stored_background", Victim::sender, true, "cloud.send.segment_stored@7",
            nullptr },
        KillCase {
            "send_committed", Victim::sender, false, "cloud.send.segment_committed@7", nullptr },
        KillCase { "send_committed_background", Victim::sender, true,
            "cloud.send.segment_committed@7", nullptr },
        KillCase { "send_committed_background_abandoned_lock", Victim::sender, true,
            "cloud.send.segment_committed@7", nullptr, false, true },
        KillCase { "send_staging_saved_background", Victim::sender, true,
            "cloud_peer.staging.saved@7", nullptr },
        // A sender dies at its first save after the opening one, the first that carries committed
        // segments: how many saves follow depends on how its commits batch, and a fast host
        // commits all sixteen segments in one.
        KillCase { "send_checkpoint_saved", Victim::sender, false, "cloud_peer.checkpoint.saved@2",
            nullptr },
        KillCase { "send_checkpoint_saved_background", Victim::sender, true,
            "cloud_peer.checkpoint.saved@2", nullptr },
        KillCase { "send_finished", Victim::sender, false, "cloud_peer.send.finished", nullptr },
        KillCase {
            "send_finished_background", Victim::sender, true, "cloud_peer.send.finished", nullptr },
        KillCase { "receive_destination_recorded", Victim::receiver, false,
            "cloud_peer.destination.recorded", nullptr },
        KillCase { "receive_mid_get", Victim::receiver, false, nullptr, "object_get" },
        KillCase { "receive_segment_written", Victim::receiver, false,
            "cloud.receive.segment_written@7", nullptr },
        KillCase { "receive_checkpoint_saved", Victim::receiver, false,
            "cloud_peer.checkpoint.saved@3", nullptr },
        KillCase { "receive_checkpoint_saved_flipped", Victim::receiver, false,
            "cloud_peer.checkpoint.saved@3", nullptr, true },
        KillCase { "receive_placed", Victim::receiver, false, "cloud.receive.placed", nullptr }),
    [](const ::testing::TestParamInfo<KillCase> &info) { return std::string(info.param.name); });

} // namespace cloud_peer_crash_test
} // namespace vorlen::native
