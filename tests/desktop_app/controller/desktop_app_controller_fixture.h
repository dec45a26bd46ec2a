#pragma once

#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_app_controller_test_access.h"

#include "desktop_client/secure_store/desktop_ipc_auth_secret.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "support/in_memory_secure_store.h"
#include "support/scripted_agent_server.h"
#include "support/wait_until.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>

// Records the URLs the controller asks the desktop to open; no browser is started.
class UrlRecorder : public QObject
{
    Q_OBJECT

public:
    // Every scheme a refused URL could use is captured too, so a refusal is the rule's.
    UrlRecorder()
    {
        for (const QString &scheme : schemes())
            QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    ~UrlRecorder() override
    {
        for (const QString &scheme : schemes())
            QDesktopServices::unsetUrlHandler(scheme);
    }
    static QStringList schemes()
    {
        return { QStringLiteral("https"), QStringLiteral("http"), QStringLiteral("file") };
    }
    QList<QUrl> opened;

public slots:
    void open(const QUrl &url) { opened.append(url); }
};

class ControllerFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        QString error;
        secret_ = vorlen::desktop::load_or_create_desktop_ipc_auth_secret(&secure_store_, &error);
        ASSERT_EQ(secret_.size(), 32) << error.toStdString();
        server_ = std::make_unique<ScriptedAgentServer>(secret_);
        store_ = std::make_unique<vorlen::desktop::SqliteDesktopStateStore>(
            dir_.filePath(QStringLiteral("state.sqlite")));
        ASSERT_TRUE(store_->open(&error)) << error.toStdString();
    }

    [[nodiscard]] vorlen::desktop::DesktopAgentStartupResult pending_start() const
    {
        vorlen::desktop::DesktopAgentStartupResult startup;
        startup.endpoint = server_->endpoint();
        startup.start_pending = true;
        return startup;
    }

    std::unique_ptr<DesktopAppController> make(vorlen::desktop::DesktopAgentStartupResult startup,
        vorlen::desktop::SqliteDesktopStateStore *store = nullptr, bool with_store = true)
    {
        return std::make_unique<DesktopAppController>(nullptr, &secure_store_,
            QUrl(QStringLiteral("https://web.example.test")), false,
            with_store ? (store ? store : store_.get()) : nullptr, nullptr, std::move(startup));
    }

    // A controller connected to the scripted agent, subscribed and showing "Agent ready", whose
    // link has carried one request to the agent's handler and its answer back, so the test's
    // own requests travel a proven path. The probe is left out of the server's record.
    std::unique_ptr<DesktopAppController> make_ready()
    {
        EXPECT_TRUE(server_->listen());
        auto controller = make(pending_start());
        DesktopAppControllerTestAccess access(*controller);
        EXPECT_TRUE(vf::test_support::wait_until([&] {
            return controller->agentStatusText() == QLatin1String("Agent ready")
                && access.subscribe_id().isEmpty() && access.client()
                && access.client()->is_connected();
        }));
        if (!access.client())
            return controller;
        QString finished;
        QObject probe;
        QObject::connect(access.client(),
            &vorlen::desktop::ipc::LocalRpcAsyncClient::request_finished, &probe,
            [&finished](const vorlen::desktop::ipc::RpcResponse &response) {
                finished = response.id;
            });
        const QString id
            = access.client()->send_request(QStringLiteral("agent.readinessProbe"), {});
        EXPECT_FALSE(id.isEmpty());
        EXPECT_TRUE(vf::test_support::wait_until([&] { return finished == id; }));
        server_->forget_requests();
        return controller;
    }

    QTemporaryDir dir_;
    vorlen::test::InMemorySecureStore secure_store_;
    QByteArray secret_;
    std::unique_ptr<ScriptedAgentServer> server_;
    std::unique_ptr<vorlen::desktop::SqliteDesktopStateStore> store_;
};

// A controller fixture with a folder of local files to stage.
class LocalFilesFixture : public ControllerFixture
{
protected:
    void SetUp() override
    {
        ControllerFixture::SetUp();
        root_ = QDir(files_.path()).canonicalPath();
    }
    void TearDown() override
    {
        // A scan still running reports into the event loop; let it land before the next test.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
    }
    QString write(const QString &relative, const QByteArray &bytes) const
    {
        const QString path = root_ + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }
    static QString url(const QString &path) { return QUrl::fromLocalFile(path).toString(); }

    QTemporaryDir files_;
    QString root_;
};
