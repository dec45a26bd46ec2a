/*
 * Runs the QML end-to-end cases against the real window, with the C++ side offered to them as
 * context properties. start() builds a chain in which each part needs the earlier ones:
 * devservice, agent, state store, endpoint resolver, secure store, controller; createWindow() then
 * loads Main.qml on that controller, and stop() takes the chain down in reverse. Web links the
 * application opens are routed to open(), which notes the URL and fetches it on a thread, so the
 * cases can poll openedUrls() and browserLoads(). main() prepares screen, renderer and home folder
 * before Qt starts.
 */
#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_client/config/desktop_config.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "devservice/core/dev_service_host.h"
#include "desktop_app/qml/frame_wait.h"
#include "desktop_app/qml/qml_warning_record.h"
#include "native_client/serialized_http_client.h"
#include "relay_end_to_end/relay_end_to_end_setup.h"
#include "teams_end_to_end/teams_end_to_end_setup.h"
#include "vault_end_to_end/vault_end_to_end_setup.h"
#include "vault_sync_end_to_end/vault_sync_end_to_end_setup.h"
#include "support/agent_process_fixture.h"
#include "support/test_run_folder.h" // h-flakes

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QMutex>
#include <QNetworkRequest>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QThread>
#include <QtQuickTest>

#include <atomic>
#include <memory>
#include <utility>

// The window end to end: Main.qml on the real controller, real agents in a throw-away keyring
// and the devservice over real sockets. Sign-in runs against a fixed devservice clock, so
// authenticator codes computed here are the ones it expects; the relay, teams and vault screens
// get set-ups of their own ("relayTestSetup", "teamsTestSetup", "vaultTestSetup",
// "vaultSyncTestSetup"). Warnings of our QML are recorded for cleanup().

namespace {

// Guards the list of opened URLs. The load counter is atomic instead, since the browser threads
// raise it.
QMutex g_lock;

// The devservice and authenticatorCode() both use this value, so a code can't expire between being
// computed and being typed in.
constexpr std::int64_t kServiceClock = 1'800'000'000;

// RFC 4648 base32, as authenticator apps read a set-up key; empty on a bad character.
QByteArray from_base32(const QString &text)
{
    static const QByteArray alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
    QByteArray out;
    // Each character adds 5 bits, and a byte is taken from the top once 8 are there. "MY" is 12
    // and 24: the buffer becomes 12 * 32 + 24 = 408 with 10 bits, 408 >> 2 gives 102, the letter
    // "f", and the 2 bits left over are dropped. Older bits stay in the buffer, but the 0xff mask
    // hides them.
    quint64 buffer = 0;
    int bits = 0;
    for (const QChar c : text) {
        if (c == QLatin1Char('=') || c == QLatin1Char(' '))
            continue;
        // Lower case is accepted. A character outside Latin-1 turns into 0, which is not in the
        // alphabet, so it counts as a bad one.
        const int value = alphabet.indexOf(c.toUpper().toLatin1());
        if (value < 0)
            return {};
        buffer = (buffer << 5) | quint64(value);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.append(char((buffer >> bits) & 0xff));
        }
    }
    return out;
}

} // namespace

class SignInEndToEndSetup : public QObject
{
    Q_OBJECT

public:
    // Covers a run that ends without cleanupTestCase(); a second stop() finds empty pointers and
    // does nothing more to them.
    ~SignInEndToEndSetup() override { stop(); }

    Q_INVOKABLE QStringList takeMessages() { return vf::test_support::qml_warnings::take(); }

    // The next frame of `item`'s window, asked for and waited for on the event loop.
    Q_INVOKABLE bool waitForFrame(QQuickItem *item, int timeoutMs = 5000)
    {
        return vf::test_support::wait_for_frame(item, timeoutMs);
    }

    // The next events of the event loop handled, at most `timeoutMs` waited for; the
    // milliseconds waited.
    Q_INVOKABLE int waitForEvents(int timeoutMs)
    {
        return vf::test_support::wait_for_events(timeoutMs);
    }

    // A devservice account, the agent on a fresh profile and a controller connected to it.
    Q_INVOKABLE QObject *start(const QString &username, const QString &password)
    {
        // A case may call start() again without cleaning up; the earlier chain is gone before the
        // new one is built.
        stop();
        host_ = std::make_unique<vorlen::devservice::DevServiceHost>();
        // A failed set-up step ends the whole process through qFatal, because no case could give a
        // useful result after it.
        if (!host_->started())
            qFatal("devservice did not start");
        host_->service().set_clock([] { return kServiceClock; });
        vorlen::devservice::DevAccount account;
        account.username = username;
        account.email = username + QStringLiteral("@example.test");
        account.password = password;
        host_->service().add_account(account);

        const QString base = host_->base_url().toString();
        vorlen::desktop::testing::AgentProcessOptions options;
        // The counter is not reset by stop(), so each start in this process gets a profile name of
        // its own: "sign-in-end-to-end-1", then "-2".
        options.profile = QStringLiteral("sign-in-end-to-end-%1").arg(++runs_);
        options.config = QJsonObject { { QStringLiteral("bootstrap_app_base_url"), base },
            { QStringLiteral("bootstrap_api_base_url"), base },
            { QStringLiteral("allow_local_http"), true } };
        agent_ = std::make_unique<vorlen::desktop::testing::AgentProcessFixture>(options);
        QString error;
        if (!agent_->start(&error))
            qFatal("agent: %s", qPrintable(error));

        dir_ = std::make_unique<QTemporaryDir>();
        store_ = std::make_unique<vorlen::desktop::SqliteDesktopStateStore>(
            dir_->filePath(QStringLiteral("state.sqlite")));
        if (!store_->open(&error))
            qFatal("state store: %s", qPrintable(error));
        // The same address and local HTTP setting as the agent got above, so that window and agent
        // talk to the one devservice.
        vorlen::desktop::DesktopConfig config;
        config.bootstrap_app_base_url = host_->base_url();
        config.bootstrap_api_base_url = host_->base_url();
        config.allow_local_http = true;
        resolver_ = std::make_unique<vorlen::desktop::DesktopEndpointResolver>(config, store_.get());
        // The service name comes from the agent's profile, so it changes with every start as well.
        secure_store_ = vorlen::desktop::make_platform_secure_store(
            vorlen::desktop::desktop_secure_store_service_name(agent_->profile()), 5000);
        // Filled in by hand, because the fixture has already launched the agent.
        vorlen::desktop::DesktopAgentStartupResult startup;
        startup.endpoint = agent_->endpoint();
        startup.start_pending = true;
        // The controller gets plain pointers; the objects stay owned here and have to outlive it.
        controller_ = std::make_unique<DesktopAppController>(resolver_.get(), secure_store_.get(),
            host_->base_url(), false, store_.get(), nullptr, startup);
        // An object without a parent that an invokable returns to QML would otherwise belong to
        // the JavaScript engine, whose garbage collector could delete it while controller_ still
        // owns it.
        QQmlEngine::setObjectOwnership(controller_.get(), QQmlEngine::CppOwnership);
        return controller_.get();
    }

    Q_INVOKABLE QObject *createWindow(QObject *controller)
    {
        // Comes before loading, so that warnings raised while Main.qml is being created are not
        // missed.
        vf::test_support::qml_warnings::record_from_now();
        // A context for this window alone: another window can be given another controller under
        // the same name. Its parent is this object only until the window exists.
        auto *context = new QQmlContext(engine_->rootContext(), this);
        context->setContextProperty(QStringLiteral("desktopController"), controller);
        QQmlComponent component(engine_, QUrl(QStringLiteral("qrc:/qml/Main.qml")));
        QObject *window = component.create(context);
        if (!window) {
            qWarning("Main.qml: %s", qPrintable(component.errorString()));
            delete context;
            return nullptr;
        }
        // From here the context is deleted together with the window that uses it.
        context->setParent(window);
        QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
        return window;
    }
    // Deletion waits for the event loop, so the calling script can finish first. stop() doesn't
    // delete windows; the case that made one ends it here.
    Q_INVOKABLE void destroyWindow(QObject *window)
    {
        if (window)
            window->deleteLater();
    }

    Q_INVOKABLE QStringList openedUrls() const
    {
        QMutexLocker locker(&g_lock);
        return opened_;
    }
    // How many opened URLs a browser has loaded with status 200.
    Q_INVOKABLE int browserLoads() const { return loads_.load(); }

    // The code an authenticator app shows for the key at the devservice's time.
    Q_INVOKABLE QString authenticatorCode(const QString &setupKey) const
    {
        // A key that can't be decoded gives an empty code rather than one computed from an empty
        // secret.
        const QByteArray secret = from_base32(setupKey.trimmed());
        return secret.isEmpty() ? QString()
                                : vorlen::devservice::DevService::totp_code(secret, kServiceClock);
    }

public slots:
    // Quick Test calls this by name before it loads the test file. The engine is kept for
    // createWindow(), and the set-ups are members, so the contexts merely point to them.
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        engine_ = engine;
        engine->addImportPath(QStringLiteral("qrc:/"));
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine->rootContext()->setContextProperty(QStringLiteral("qmlTestSetup"), this);
        engine->rootContext()->setContextProperty(QStringLiteral("relayTestSetup"), &relay_);
        engine->rootContext()->setContextProperty(QStringLiteral("teamsTestSetup"), &teams_);
        engine->rootContext()->setContextProperty(QStringLiteral("vaultTestSetup"), &vault_);
        engine->rootContext()->setContextProperty(QStringLiteral("vaultSyncTestSetup"), &vault_sync_);
    }
    void cleanupTestCase()
    {
        stop();
        relay_.stop();
        teams_.stop();
        vault_.stop();
        vault_sync_.stop();
    }

    // The user's browser: loads the page on a thread of its own, as a browser would.
    void open(const QUrl &url)
    {
        {
            QMutexLocker locker(&g_lock);
            opened_.append(url.toString());
        }
        // The client is created inside the function so that it lives on the browser thread. The
        // thread uses this object's counter, which is why stop() waits for it.
        QThread *browser = QThread::create([this, url] {
            vorlen::native::SerializedHttpClient client;
            if (client.get(QNetworkRequest(url), 10000, -1).http_status == 200)
                ++loads_;
        });
        // The thread object deletes itself when done, and its QPointer in the list then reads
        // null.
        connect(browser, &QThread::finished, browser, &QObject::deleteLater);
        browsers_.append(browser);
        browser->start();
    }

private:
    void stop()
    {
        // Comes first, since the threads load pages from the devservice and write to loads_. The
        // list is emptied before the waiting starts.
        for (QThread *browser : std::exchange(browsers_, {}))
            if (browser && !browser->isFinished())
                browser->wait(15000);
        // The controller goes before the stores and the resolver it points to, and the state store
        // before the folder holding its file.
        controller_.reset();
        secure_store_.reset();
        resolver_.reset();
        store_.reset();
        dir_.reset();
        if (agent_ && agent_->running()) {
            QString error;
            // A clean shutdown is asked for first and a kill follows only if that fails; either
            // way the exit is waited for before the fixture goes.
            if (!agent_->request_shutdown(20000, &error))
                agent_->kill();
            agent_->wait_for_exit(20000);
        }
        agent_.reset();
        // The devservice outlives the agent, which may still need it while shutting down.
        host_.reset();
        // Taken only now, so the lock is not held during the long waits above.
        QMutexLocker locker(&g_lock);
        opened_.clear();
        loads_ = 0;
    }

    QQmlEngine *engine_ = nullptr;
    RelayEndToEndSetup relay_;
    TeamsEndToEndSetup teams_;
    VaultEndToEndSetup vault_;
    VaultSyncEndToEndSetup vault_sync_;
    int runs_ = 0;
    std::unique_ptr<vorlen::devservice::DevServiceHost> host_;
    std::unique_ptr<vorlen::desktop::testing::AgentProcessFixture> agent_;
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<vorlen::desktop::SqliteDesktopStateStore> store_;
    std::unique_ptr<vorlen::desktop::DesktopEndpointResolver> resolver_;
    std::unique_ptr<vorlen::desktop::SecureStore> secure_store_;
    std::unique_ptr<DesktopAppController> controller_;
    QList<QPointer<QThread>> browsers_;
    QStringList opened_;
    std::atomic<int> loads_ { 0 };
};

int main(int argc, char **argv)
{
    const vf::test_support::TestRunFolder run_folder; // h-flakes: the run's temporary folders go with it
    QTemporaryDir config_dir;
    const QString config = config_dir.filePath(QStringLiteral("offscreen.json"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return 2;
    // One fixed screen of 1920 by 1200 at 96 dpi and scale 1, so layouts don't depend on the
    // machine.
    file.write(R"({"synchronousWindowSystemEvents": true, "windowFrameMargins": false,
        "screens": [{"name": "e2e", "x": 0, "y": 0, "width": 1920, "height": 1200,
                     "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    // Closing writes the content out before the platform plugin reads it.
    file.close();
    // These variables are read while Qt starts, so they have to be set before QApplication is
    // created. The software backend draws without a GPU.
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(config));
    qputenv("QT_QUICK_BACKEND", "software");
    // The window proposes and opens its folders in a home of its own.
    QTemporaryDir home;
    if (!home.isValid())
        return 2;
    qputenv("HOME", QFile::encodeName(home.path()));
    QApplication app(argc, argv);
    vf::test_support::qml_warnings::install_before_tests();
    SignInEndToEndSetup setup;
    // Both schemes go to the set-up object, so no real browser is opened for a web link.
    for (const QString &scheme : { QStringLiteral("https"), QStringLiteral("http") })
        QDesktopServices::setUrlHandler(scheme, &setup, "open");
    const int failed
        = quick_test_main_with_setup(argc, argv, "end_to_end", VF_QML_TEST_DIR, &setup);
    // Removed before return, because the handler object is destroyed when main() ends.
    for (const QString &scheme : { QStringLiteral("https"), QStringLiteral("http") })
        QDesktopServices::unsetUrlHandler(scheme);
    return failed;
}

#include "end_to_end_qml_test_main.moc"
