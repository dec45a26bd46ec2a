/*
 * Tests the update service in-process against a dev service reached over HTTP, with a SQLite store
 * for the mandatory requirement and a temporary staging folder. The fixture's dependencies() wires
 * a service to these, to hand-fired timers and to a fixed clock. A test publishes a release, lets
 * the service check or poll, waits in an event loop that publish_now wakes, and then reads the
 * service's state. Order matters: a service is bound before it is asked for anything, and a
 * release is published before the check that should find it. gate_changes collects the hard-gate
 * transitions, which one test also follows through the core IPC service.
 */
#include "desktop_agent/agent_test_support.h"

#include "desktop_agent/ipc/desktop_agent_ipc_feature_router.h"
#include "desktop_agent/ipc/desktop_agent_ipc_snapshot_store.h"
#include "desktop_agent/updates/desktop_agent_mandatory_update_requirement.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_core_ipc_service.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"
#include "desktop_agent/runtime_core/desktop_agent_snapshot_publisher.h"
#include "desktop_agent/updates/desktop_agent_update_service.h"

#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_ipc/desktop_ipc_types.h"
#include "devservice/core/dev_service_host.h"

#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

using namespace vorlen::desktop;
using namespace vorlen::desktop::agent_detail;

namespace {

// Releases in these tests are measured against this code: 110 or 120 is an update, while a stored
// requirement for 100 counts as already installed.
constexpr std::int64_t kRunningVersionCode = 100;

// The defaults give a build that downloads its own updates. package_manager with deb is referred
// to apt instead, and manual leaves update checks unsupported.
DesktopBuildMetadata tar_build(const QString &update_mode = QStringLiteral("self_hosted"),
                               const QString &kind = QStringLiteral("tar"))
{
    return make_desktop_build_metadata(QStringLiteral("1.0.0"), kRunningVersionCode,
                                       QStringLiteral("linux"), QStringLiteral("x86_64"), kind,
                                       QStringLiteral("stable"), update_mode, QString());
}

struct Release
{
    QString version;
    std::int64_t version_code = 0;
    bool mandatory = false;
    QByteArray package = QByteArrayLiteral("VorlenFile package bytes\n");
    // Empty publishes no override, so a test sets this just to announce a digest that does not
    // belong to the package.
    QString sha256_override;
    // Negative means no override; zero would already be sent as an announced size.
    std::int64_t byte_size_override = -1;
};

Release release_of(const QString &version, std::int64_t code, bool mandatory = false)
{
    Release release;
    release.version = version;
    release.version_code = code;
    release.mandatory = mandatory;
    return release;
}

// Single-shot timers of the service, fired by hand instead of waiting for them.
struct ManualTimers
{
    struct Pending
    {
        int delay_ms;
        std::function<void()> fire;
    };
    QList<Pending> pending;

    // The returned starter keeps a pointer to this object, so the ManualTimers must outlive any
    // service that was given it.
    std::function<void(int, std::function<void()>)> starter()
    {
        return [this](int delay, std::function<void()> fire) {
            pending.append({delay, std::move(fire)});
        };
    }
    // The delay of the timer started last, or -1 when none is waiting, which cannot be mistaken
    // for the 0 of a first poll.
    int next_delay() const { return pending.isEmpty() ? -1 : pending.last().delay_ms; }
    // Has no result because ASSERT_FALSE can only be used in a function returning void.
    void fire_last()
    {
        ASSERT_FALSE(pending.isEmpty());
        // The callback is taken out and the list emptied before it runs, because a poll starts its
        // successor from inside the callback. Clearing afterwards would throw that new timer away
        // and next_delay() would report -1.
        const auto fire = pending.takeLast().fire;
        pending.clear();
        fire();
    }
};

class AgentUpdateServiceTest : public ::testing::Test
{
protected:
    // An ASSERT that fails here keeps the test body from running, so the tests may rely on a
    // running host, valid folders and an open store.
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        ASSERT_TRUE(store_dir.isValid());
        ASSERT_TRUE(staging_dir.isValid());
        store_open = store.open();
        ASSERT_TRUE(store_open);
    }

    // Publishes through the service's /__dev/ control surface, over a real socket.
    void publish(const Release &release, const QString &component = QStringLiteral("VF_DESKTOP_TAR"))
    {
        QJsonObject body{{QStringLiteral("component_code"), component},
                         {QStringLiteral("distribution_channel"), QStringLiteral("stable")},
                         {QStringLiteral("latest_version"), release.version},
                         {QStringLiteral("latest_version_code"), static_cast<qint64>(release.version_code)},
                         {QStringLiteral("mandatory"), release.mandatory},
                         {QStringLiteral("filename"), QStringLiteral("VorlenFile-%1.tar.gz").arg(release.version)},
                         {QStringLiteral("package_base64"), QString::fromLatin1(release.package.toBase64())}};
        // The overrides are added to the request only when set, so an ordinary release is
        // announced without them.
        if (!release.sha256_override.isEmpty())
            body.insert(QStringLiteral("sha256_override"), release.sha256_override);
        if (release.byte_size_override >= 0)
            body.insert(QStringLiteral("byte_size_override"), static_cast<qint64>(release.byte_size_override));
        QNetworkAccessManager network;
        QNetworkRequest request(host.base_url().resolved(QUrl(QStringLiteral("/__dev/releases"))));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply *reply = network.post(request, QJsonDocument(body).toJson());
        // The network manager lives in this function, so the reply has to be complete before it
        // returns; the local loop turns the asynchronous post into a blocking one.
        QEventLoop finished;
        QObject::connect(reply, &QNetworkReply::finished, &finished, &QEventLoop::quit);
        finished.exec();
        // Without this check a rejected publication would surface much later, as a service that
        // finds no update.
        ASSERT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 201);
        reply->deleteLater();
    }

    // The callbacks capture the fixture and its members, so a service bound to them must be gone
    // before the fixture is. The tests keep their services as locals for that. activity_changed
    // stays unset unless a test fills it in.
    AgentUpdateServiceDependencies dependencies()
    {
        AgentUpdateServiceDependencies d;
        d.context = &context;
        d.update_client_config = [this] {
            DesktopUpdateClientConfig config;
            config.base_url = host.base_url();
            config.staging_dir = staging_path();
            return config;
        };
        // Read at the moment the service asks, so a test can hold work back after binding by
        // clearing the flag.
        d.background_work_allowed = [this] { return background_allowed.load(); };
        d.shutdown_requested = shutdown;
        d.publish_now = [this] { published(); };
        d.schedule_publish = [this] { ++scheduled_publishes; };
        d.load_mandatory_requirement = requirement.load;
        d.save_mandatory_requirement = requirement.save;
        d.clear_mandatory_requirement = requirement.remove;
        // Records the transitions in order, so a test can tell a gate that was raised once from
        // one that was raised, dropped and raised again.
        d.hard_gate_changed = [this](bool active) { gate_changes.append(active); };
        d.start_timer = timers.starter();
        // A fixed clock makes the stored observation time predictable: the restart test expects
        // exactly 1700000000000 in the row.
        d.now_ms = [] { return std::int64_t{1'700'000'000'000}; };
        return d;
    }

    void published()
    {
        ++publishes;
        // Publications also arrive while nobody is waiting, so the predicate is tested for being
        // set before it is called. It is evaluated on the spot, and the loop ends at the first
        // publication that satisfies it.
        if (waiting && waiting() && loop)
            loop->quit();
    }

    // Returns once a publication finds `done` true; the guard only ends a hung test.
    bool wait_until(std::function<bool()> done)
    {
        // A condition that already holds may see no further publication, so entering the loop
        // would sit there until the guard fires.
        if (done())
            return true;
        waiting = std::move(done);
        QEventLoop local;
        loop = &local;
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &local, &QEventLoop::quit);
        guard.start(20000);
        local.exec();
        // The loop ends through a publication or through the guard, and asking once more tells the
        // two apart: after a timeout the condition is still false and so is the result.
        const bool ok = waiting();
        // Dropped before returning, since the predicate refers to the caller's locals and loop
        // points at an object of this function.
        waiting = {};
        loop = nullptr;
        return ok;
    }

    // True means the check ran to its end, not that it succeeded; the outcome is in the service's
    // state. False means it was refused at once or the wait timed out.
    bool check_and_wait(AgentUpdateService &service, bool user_initiated = false)
    {
        if (!service.check(user_initiated))
            return false;
        return wait_until([&service] { return !service.state().checking; });
    }

    // Fires the timer started last, so the service passed in has to be the one that was bound or
    // polled most recently; otherwise another service's poll would run.
    bool poll_and_wait(AgentUpdateService &service)
    {
        timers.fire_last();
        return wait_until([&service] { return !service.state().checking; });
    }

    // Like the check, a download that ends in an error still returns true here, which the digest
    // test depends on.
    bool download_and_wait(AgentUpdateService &service)
    {
        if (!service.download())
            return false;
        return wait_until([&service] { return !service.state().downloading; });
    }

    // Below a private folder: the client refuses a staging folder in a world-writable one.
    QString staging_path() const { return staging_dir.filePath(QStringLiteral("updates")); }

    QStringList staged_files() const
    {
        // Hidden files are listed as well, so a leftover partial file with a leading dot would be
        // noticed. A staging folder that does not exist yet gives an empty list.
        return QDir(staging_path()).entryList(QDir::Files | QDir::Hidden);
    }

    QString requirement_key() const
    {
        return mandatory_update_requirement_key(QStringLiteral("VF_DESKTOP_TAR"), QStringLiteral("stable"));
    }

    vorlen::devservice::DevServiceHost host;
    QTemporaryDir store_dir;
    QTemporaryDir staging_dir;
    SqliteDesktopStateStore store{store_dir.filePath(QStringLiteral("state.sqlite"))};
    bool store_open = false;
    // Members are initialised in the order they are declared, so this must stay below store_open
    // and store. store_open is still false at this point and gets its value in SetUp.
    AgentMandatoryUpdateRequirementStore requirement =
        make_mandatory_update_requirement_store(store_open, store, requirement_key());
    QObject context;
    ManualTimers timers;
    // Stays false throughout these tests; the test about stopping calls stop() instead.
    std::shared_ptr<std::atomic_bool> shutdown = std::make_shared<std::atomic_bool>(false);
    std::atomic_bool background_allowed{true};
    QList<bool> gate_changes;
    int publishes = 0;
    int scheduled_publishes = 0;
    QEventLoop *loop = nullptr;
    // Empty except during wait_until, where published() evaluates it after each publication.
    std::function<bool()> waiting;
};

TEST_F(AgentUpdateServiceTest, PeriodicCheckFindsAPublishedUpdateThatDownloadsVerifiedIntoStaging)
{
    AgentUpdateService service(tar_build());
    EXPECT_TRUE(service.state().supported);
    EXPECT_EQ(service.state().install_method, QStringLiteral("self_hosted"));
    service.bind(dependencies());
    // Binding arms the first poll with no delay; nothing is checked until the test fires it.
    ASSERT_EQ(timers.next_delay(), 0);

    // Nothing published yet: a background failure shows as the error, the status returns to
    // what it was and the next poll is due.
    ASSERT_TRUE(poll_and_wait(service));
    EXPECT_FALSE(service.state().available);
    EXPECT_FALSE(service.state().error.isEmpty());
    EXPECT_EQ(service.state().status_text, QStringLiteral("Updates available for this build"));
    // 900000 ms is fifteen minutes. The same period follows a failed poll and a successful one, so
    // an error neither speeds polling up nor ends it.
    ASSERT_EQ(timers.next_delay(), 900000);

    const Release release = release_of(QStringLiteral("1.1.0"), 110);
    publish(release);
    ASSERT_TRUE(poll_and_wait(service));
    EXPECT_TRUE(service.state().available);
    EXPECT_FALSE(service.state().mandatory);
    EXPECT_FALSE(service.state().hard_gate_active);
    EXPECT_TRUE(service.state().error.isEmpty());
    EXPECT_EQ(service.state().latest_version, QStringLiteral("1.1.0"));
    EXPECT_EQ(service.state().status_text, QStringLiteral("Update 1.1.0 available"));
    EXPECT_EQ(timers.next_delay(), 900000);

    ASSERT_TRUE(download_and_wait(service));
    // A reference to the live state: the expectations below see what install, dismiss and the
    // later polls change without fetching it again.
    const AgentUpdatesState &state = service.state();
    EXPECT_TRUE(state.ready_to_install) << state.error.toStdString();
    EXPECT_EQ(state.status_text, QStringLiteral("Update ready to install"));
    EXPECT_EQ(state.staged_filename, QStringLiteral("VorlenFile-1.1.0.tar.gz"));
    EXPECT_EQ(state.bytes_received, release.package.size());
    EXPECT_EQ(state.bytes_total, release.package.size());
    QFile staged(state.staged_file_path);
    ASSERT_TRUE(staged.open(QIODevice::ReadOnly));
    EXPECT_EQ(staged.readAll(), release.package);
    // Comparing the whole listing also shows that no temporary file is left beside the finished
    // package.
    EXPECT_EQ(staged_files(), QStringList{state.staged_filename});

    // A tar build hands nothing off: the window installs the staged package itself.
    EXPECT_FALSE(service.install());
    EXPECT_EQ(state.error, QStringLiteral("This update is not managed by the system package manager."));
    // Dismissing takes away the error text and leaves the staged package in place, so the user can
    // still install it.
    EXPECT_TRUE(service.dismiss());
    EXPECT_TRUE(state.error.isEmpty());
    EXPECT_TRUE(state.ready_to_install);

    // The next poll keeps the same staged package; once its file is gone it is forgotten.
    ASSERT_TRUE(poll_and_wait(service));
    EXPECT_TRUE(state.ready_to_install);
    EXPECT_EQ(state.status_text, QStringLiteral("Update ready to install"));
    // The path is taken from the state before the poll that will empty it. That poll then falls
    // back from ready to install to merely available.
    ASSERT_TRUE(QFile::remove(state.staged_file_path));
    ASSERT_TRUE(poll_and_wait(service));
    EXPECT_FALSE(state.ready_to_install);
    EXPECT_TRUE(state.staged_file_path.isEmpty());
    EXPECT_EQ(state.status_text, QStringLiteral("Update 1.1.0 available"));
    // Neither the failed first poll nor the optional release touched the gate, so the callback was
    // not called even with false.
    EXPECT_TRUE(gate_changes.isEmpty());
}

TEST_F(AgentUpdateServiceTest, MandatoryReleaseRaisesTheHardGateWhichSurvivesARestartUntilARelease)
{
    // Code 120 is above the running 100 and mandatory, which together raise the gate.
    publish(release_of(QStringLiteral("1.2.0"), 120, true));
    {
        AgentUpdateService service(tar_build());
        service.bind(dependencies());
        ASSERT_TRUE(check_and_wait(service, true));
        EXPECT_TRUE(service.state().hard_gate_active);
        EXPECT_TRUE(service.state().mandatory);
        EXPECT_EQ(service.state().required_version_code, 120);
        EXPECT_EQ(service.state().status_text, QStringLiteral("Required update 1.2.0 available"));
        EXPECT_EQ(gate_changes, QList<bool>{true});

        // The core IPC service reads the gate straight from the update service's state.
        AgentIpcRuntimeCommandService command_service;
        AgentIpcSnapshotStore snapshots;
        std::int64_t sequence = 0;
        QElapsedTimer uptime;
        uptime.start();
        agent_detail::testing::AgentStateFixture records;
        const AgentIpcEventBroadcaster broadcaster = [](const QString &, std::int64_t,
                                                        const QJsonObject &) {};
        AgentSnapshotPublisher publisher(sequence, broadcaster, command_service, uptime, snapshots,
                                         [](std::int64_t) { return QJsonObject(); }, 1000);
        AgentIpcFeatureRouter router;
        bool routed = false;
        // The one handler on the router; routed staying false is the evidence that a gated call
        // never got as far as the feature.
        router.register_handler({QStringLiteral("vault.sync.now")},
                                [&](const QJsonObject &, AgentIpcReply reply) {
                                    routed = true;
                                    reply({});
                                });
        // service.state() is handed over directly, so the gate needs no copying step between the
        // two services. The four lambdas forward the update requests to the same service.
        AgentRuntimeCoreIpcService core(AgentRuntimeCoreIpcService::Dependencies{
            broadcaster, command_service, router, publisher, service.state(),
            {[&](bool user) { return service.check(user); }, [&] { return service.download(); },
             [&] { return service.install(); }, [&] { return service.dismiss(); }},
            records.session, records.auth, records.teams, {}, sequence, {}, 5000, uptime, {},
            nullptr});
        core.install();
        const auto call = [&](const QString &method) {
            QJsonObject response;
            // The response is a local captured by reference and returned straight away, so this
            // helper suits methods that are answered before execute returns.
            command_service.execute(ipc::make_request(QStringLiteral("r"), method, {}),
                                    [&](QJsonObject r) { response = std::move(r); });
            return response;
        };
        const auto error_code = [](const QJsonObject &response) {
            return response.value(QStringLiteral("error")).toObject().value(QStringLiteral("code")).toString();
        };
        // relay.beginSend has no handler on this router and still gets the gate's code, so the
        // gate is consulted before the method is looked up. Dismissing is refused too, although it
        // is an update method, so the requirement cannot be waved away.
        for (const QString &method : {QStringLiteral("vault.sync.now"), QStringLiteral("relay.beginSend"),
                                     QStringLiteral("updates.dismiss")})
            EXPECT_EQ(error_code(call(method)), QStringLiteral("client_update_required")) << method.toStdString();
        EXPECT_FALSE(routed);
        const QJsonObject download = call(QStringLiteral("updates.download"));
        EXPECT_TRUE(download.value(QStringLiteral("result")).toObject().value(QStringLiteral("ok")).toBool());
        // The download goes on after its reply; the wait keeps the service and the objects around
        // it alive until the transfer has ended.
        ASSERT_TRUE(wait_until([&] { return !service.state().downloading; }));
        EXPECT_TRUE(service.state().ready_to_install);
    }

    const std::optional<QString> row = store.setting(requirement_key());
    ASSERT_TRUE(row.has_value());
    const QJsonObject stored = QJsonDocument::fromJson(row->toUtf8()).object();
    // The numbers are stored as strings, and comparing QJsonValue objects checks the type too: a
    // JSON number 120 would not match.
    EXPECT_EQ(stored.value(QStringLiteral("required_version_code")), QJsonValue(QStringLiteral("120")));
    EXPECT_EQ(stored.value(QStringLiteral("observed_at_ms")), QJsonValue(QStringLiteral("1700000000000")));

    // The same build starts again: the gate is up before its first poll has run.
    gate_changes.clear();
    // A new service over the same store plays the part of the restarted agent. Binding it reads
    // the row, and no timer has been fired when the gate is checked.
    AgentUpdateService restarted(tar_build());
    restarted.bind(dependencies());
    EXPECT_TRUE(restarted.state().hard_gate_active);
    EXPECT_EQ(restarted.state().required_version_code, 120);
    EXPECT_EQ(restarted.state().status_text, QStringLiteral("Required update 1.2.0 available"));
    EXPECT_EQ(gate_changes, QList<bool>{true});
    // Without a selected asset nothing can be downloaded yet.
    EXPECT_FALSE(restarted.download());
    EXPECT_EQ(restarted.state().error, QStringLiteral("No installable update is available."));

    // The newest release decides: 1.3.0 is optional, so it lifts the gate although the required
    // 1.2.0 was never installed.
    publish(release_of(QStringLiteral("1.3.0"), 130));
    ASSERT_TRUE(poll_and_wait(restarted));
    EXPECT_FALSE(restarted.state().hard_gate_active);
    EXPECT_EQ(restarted.state().required_version_code, 0);
    // The extra parentheses keep the comma in the list from being read as a separator between
    // macro arguments.
    EXPECT_EQ(gate_changes, (QList<bool>{true, false}));
    // The row has to go together with the gate, or the next start would raise it again from the
    // store.
    EXPECT_FALSE(store.setting(requirement_key()).has_value());
}

TEST_F(AgentUpdateServiceTest, WrongDigestOrSizeLeavesNothingStaged)
{
    struct Case
    {
        const char *name;
        QString sha256_override;
        // -1 publishes the real size, as in the release itself.
        std::int64_t byte_size_override;
        bool corrupt_package;
        QString error;
    };
    const QByteArray package = QByteArrayLiteral("VorlenFile package bytes\n");
    // A well-formed SHA-256 that belongs to other content, so the download fails on the comparison
    // and not on the format of the digest.
    const QString wrong_digest = QString::fromLatin1(
        QCryptographicHash::hash("other bytes", QCryptographicHash::Sha256).toHex());
    const QString failed_verification = QStringLiteral("The update download failed verification.");
    // The package is 25 bytes long, so the second case announces 26. It has its own error text,
    // while a wrong digest and damaged bytes share one because both show up as a digest mismatch.
    const Case cases[] = {
        {"published digest is another file's", wrong_digest, -1, false, failed_verification},
        {"published size is not the package's", QString(), package.size() + 1, false,
         QStringLiteral("The update download size did not match the release metadata.")},
        {"package bytes damaged on the way", QString(), -1, true, failed_verification},
    };
    std::int64_t code = 110;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Release release = release_of(QStringLiteral("1.1.%1").arg(code), code);
        release.package = package;
        release.sha256_override = c.sha256_override;
        release.byte_size_override = c.byte_size_override;
        // Packages are numbered in the order they are published: code 110 is asset-1, 111 is
        // asset-2 and 112 is asset-3. Publishing anything else first in this test would shift the
        // numbers.
        const QString package_path = QStringLiteral("/packages/asset-%1").arg(code - 109);
        ++code;
        publish(release);
        if (c.corrupt_package) {
            vorlen::devservice::DevFault fault;
            fault.corrupt_body = true;
            // The fault is tied to the package's path, so the check still receives intact metadata
            // and the damage hits the download alone.
            host.service().queue_fault(package_path, fault);
        }
        AgentUpdateService service(tar_build());
        service.bind(dependencies());
        ASSERT_TRUE(check_and_wait(service, true));
        ASSERT_TRUE(service.state().available);
        // The download is accepted and fails later, so the helper returns true and the failure has
        // to be read from the state.
        ASSERT_TRUE(download_and_wait(service));
        EXPECT_FALSE(service.state().ready_to_install);
        EXPECT_TRUE(service.state().staged_file_path.isEmpty());
        EXPECT_EQ(service.state().status_text, QStringLiteral("Update download failed"));
        EXPECT_EQ(service.state().error, c.error);
        EXPECT_TRUE(staged_files().isEmpty()) << staged_files().join(u',').toStdString();
        // One request means a failed verification is not followed by another try. The path differs
        // in each case, so earlier cases do not add to the count.
        EXPECT_EQ(host.service().requests_to(package_path).size(), 1);
    }
}

TEST_F(AgentUpdateServiceTest, RequestsThatCannotRunAreRefusedWithTheirTexts)
{
    AgentUpdateService unsupported(tar_build(QStringLiteral("manual")));
    unsupported.bind(dependencies());
    EXPECT_FALSE(unsupported.state().supported);
    // A background check on an unsupported build is refused without a word; the same refusal for a
    // user, further down, sets an error and a status.
    EXPECT_FALSE(unsupported.check(false));
    EXPECT_TRUE(unsupported.state().error.isEmpty());
    EXPECT_TRUE(unsupported.state().status_text.isEmpty());
    // The poll keeps its period on a build that cannot check.
    timers.fire_last();
    EXPECT_EQ(timers.next_delay(), 900000);
    EXPECT_FALSE(unsupported.check(true));
    EXPECT_EQ(unsupported.state().error, QStringLiteral("This build does not use VorlenFile update checks."));
    EXPECT_EQ(unsupported.state().status_text, QStringLiteral("Updates are not available for this build."));

    AgentUpdateService tar(tar_build());
    tar.bind(dependencies());
    EXPECT_FALSE(tar.download());
    EXPECT_EQ(tar.state().error, QStringLiteral("No installable update is available."));
    ASSERT_TRUE(tar.check(true));
    // While the first check is running, a second one and a download are both turned away.
    EXPECT_FALSE(tar.check(true));
    EXPECT_FALSE(tar.download());
    // Lets the accepted check finish before another service is bound to the same fixture. Nothing
    // is published, so it ends without an update.
    ASSERT_TRUE(wait_until([&] { return !tar.state().checking; }));

    AgentUpdateService packaged(tar_build(QStringLiteral("package_manager"), QStringLiteral("deb")));
    packaged.bind(dependencies());
    EXPECT_EQ(packaged.state().install_method, QStringLiteral("package_manager"));
    EXPECT_EQ(packaged.state().package_manager, QStringLiteral("apt"));
    // Refused because of the install method, before it matters whether an update exists; install()
    // below is the request that asks for one.
    EXPECT_FALSE(packaged.download());
    EXPECT_EQ(packaged.state().error, QStringLiteral("Use the system package manager to install this update."));
    EXPECT_EQ(packaged.state().status_text, QStringLiteral("System package manager update available"));
    EXPECT_FALSE(packaged.install());
    EXPECT_EQ(packaged.state().error, QStringLiteral("No package-manager update is available."));
}

// The hand-off to the package manager held no background work back: the service never said
// it was busy. It says so before the launch, and says it is done when the launch fails.
TEST_F(AgentUpdateServiceTest, APackageManagerHandOffHoldsBackgroundWorkUntilItFails)
{
    const DesktopBuildMetadata deb = tar_build(QStringLiteral("package_manager"), QStringLiteral("deb"));
    // The release goes out under the component code derived from the deb build, because one
    // published under the tar code would not be meant for it.
    publish(release_of(QStringLiteral("1.1.0"), 110), DesktopUpdateClient::component_code_for_metadata(deb));
    AgentUpdateService packaged(deb);
    QList<bool> activity;
    // The callback is added before binding, since the set is moved into the service and this copy
    // is not used again until it is refilled.
    AgentUpdateServiceDependencies d = dependencies();
    d.activity_changed = [&activity](bool active) { activity.append(active); };
    packaged.bind(std::move(d));
    ASSERT_TRUE(check_and_wait(packaged, true));
    ASSERT_TRUE(packaged.state().available) << packaged.state().error.toStdString();
    EXPECT_TRUE(activity.isEmpty()) << "a check is no hand-off";

    // No package-manager helper ships here, so the launch fails and the hold ends with it.
    EXPECT_FALSE(packaged.install());
    EXPECT_EQ(packaged.state().status_text, QStringLiteral("System updater launch failed"));
    // The order is the point: true before the launch and false after it failed. A missing false
    // would leave background work held back.
    EXPECT_EQ(activity, (QList<bool>{true, false}));

    // A refusal before any launch says nothing.
    AgentUpdateService tar(tar_build());
    activity.clear();
    d = dependencies();
    d.activity_changed = [&activity](bool active) { activity.append(active); };
    tar.bind(std::move(d));
    EXPECT_FALSE(tar.install());
    EXPECT_TRUE(activity.isEmpty());
}

TEST_F(AgentUpdateServiceTest, StopDuringADownloadHeldBackByRequestsAppliesNothing)
{
    publish(release_of(QStringLiteral("1.1.0"), 110));
    AgentUpdateService service(tar_build());
    service.bind(dependencies());
    ASSERT_TRUE(check_and_wait(service, true));
    // Forgets the requests of the check, so the empty list expected below speaks about the
    // download alone.
    host.service().clear_requests();

    // Switched off after the check and before the download, so the download is accepted and marked
    // as running but sends no request yet.
    background_allowed = false;
    ASSERT_TRUE(service.download());
    EXPECT_TRUE(service.state().downloading);
    // A download that is being held back counts as running, so a second one is refused.
    EXPECT_FALSE(service.download());
    service.stop();
    // Delivers calls already queued in Qt, so a continuation that ignored the stop would show up
    // in the expectations that follow.
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(service.state().downloading);
    EXPECT_FALSE(service.state().ready_to_install);
    EXPECT_TRUE(host.service().requests().isEmpty());
    EXPECT_TRUE(staged_files().isEmpty());
    // Stopping is final for this object: even a check asked for by the user is refused.
    EXPECT_FALSE(service.check(true));
}

TEST_F(AgentUpdateServiceTest, StoredRequirementAppliesOnlyToThisComponentChannelAndOlderBuilds)
{
    struct Case
    {
        const char *name;
        AgentMandatoryUpdateRequirement stored;
        bool gate;
        // Tells a requirement that is ignored but kept from one that is outdated and deleted.
        bool row_kept;
        QString release_notes_url;
    };
    // The running build has code 100 on the tar component and the stable channel. A row for
    // another channel or component is ignored but stays; 100 is not newer than 100, so that row is
    // removed; 120 raises the gate. In the last case empty component and channel fields do not
    // rule the row out, and the http address is dropped without weakening the gate.
    const Case cases[] = {
        {"other channel", {120, "1.2.0", {}, "VF_DESKTOP_TAR", "beta", 5}, false, true, {}},
        {"other component", {120, "1.2.0", {}, "VF_DESKTOP_DEB", "stable", 5}, false, true, {}},
        {"already installed", {100, "1.0.0", {}, "VF_DESKTOP_TAR", "stable", 5}, false, false, {}},
        {"applies", {120, "1.2.0", "https://notes.example/1.2.0", "VF_DESKTOP_TAR", "stable", 5},
         true, true, "https://notes.example/1.2.0"},
        {"notes address refused", {120, {}, "http://notes.example/1.2.0", {}, {}, 5}, true, true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Saved under this fixture's key whatever the record says, so the service does find the
        // foreign rows and has to judge them by their content.
        ASSERT_TRUE(requirement.save(c.stored));
        gate_changes.clear();
        AgentUpdateService service(tar_build());
        service.bind(dependencies());
        // No timer has been fired, so the result comes from the stored row alone.
        EXPECT_EQ(service.state().hard_gate_active, c.gate);
        EXPECT_EQ(store.setting(requirement_key()).has_value(), c.row_kept);
        EXPECT_EQ(service.state().release_notes_url, c.release_notes_url);
        EXPECT_EQ(gate_changes.size(), c.gate ? 1 : 0);
        // Without a version there is nothing to name, and the status uses a text that leaves it
        // out.
        if (c.gate && c.stored.latest_version.isEmpty()) {
            EXPECT_EQ(service.state().status_text, QStringLiteral("Required update available"));
        }
        // Succeeds even when the service has already deleted the row, and gives the next case an
        // empty store.
        ASSERT_TRUE(requirement.remove());
    }
}

} // namespace
