#include "fake_desktop_controller.h"
#include "frame_wait.h"

#include "native_client/account_model.h"

#include <QApplication>
#include <QDir>
#include <QJsonObject>
#include <qpa/qwindowsysteminterface.h>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlError>
#include <QtQuickTest>

#include <cstdio>

// Qt Quick Test of the settings, sign-in and relay screens against a fake `desktopController`,
// on the offscreen platform with the software renderer; any QML warning fails the run.

namespace {

int g_warnings = 0;
QtMessageHandler g_previous = nullptr;

void count_warnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    g_warnings += type == QtDebugMsg || type == QtInfoMsg ? 0 : 1;
    g_previous(type, context, message);
}

} // namespace

// Drives the application's state as the platform would report it.
class TestApplicationState : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    Q_INVOKABLE void set(int state)
    {
        QWindowSystemInterface::handleApplicationStateChanged(
            static_cast<Qt::ApplicationState>(state), true);
        QWindowSystemInterface::flushWindowSystemEvents();
    }
};

// Makes a real account model for a test; the test answers its commands and destroys it.
class TestAccountModels : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    Q_INVOKABLE QObject *create(int timeout_ms = 20000)
    {
        return new vorlen::native::AccountModel(this, timeout_ms);
    }

    // The agent's answer, as the controller hands it over.
    Q_INVOKABLE void apply(QObject *model, const QJsonObject &reply)
    {
        if (auto *account = qobject_cast<vorlen::native::AccountModel *>(model))
            account->apply(reply);
    }
};

class SettingsQmlTestSetup : public QObject
{
    Q_OBJECT

public:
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

public slots:
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        // While the cases run QTest's message handler sits over the counter and passes nothing
        // on; the engine's own warnings (bindings, type errors) are counted from its signal.
        connect(engine, &QQmlEngine::warnings, this,
                [](const QList<QQmlError> &warnings) { g_warnings += static_cast<int>(warnings.size()); });
        engine->addImportPath(QStringLiteral("qrc:/"));
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine->rootContext()->setContextProperty(QStringLiteral("qmlTestSetup"), this);
        engine->rootContext()->setContextProperty(QStringLiteral("desktopController"), &fake);
        engine->rootContext()->setContextProperty(QStringLiteral("testApplicationState"), &state);
        engine->rootContext()->setContextProperty(QStringLiteral("testAccountModels"), &models);
        engine->rootContext()->setContextProperty(
            QStringLiteral("testScreenshotDir"), QStringLiteral(VF_SCREENSHOT_DIR));
    }

private:
    FakeDesktopController fake;
    TestApplicationState state;
    TestAccountModels models;
};

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    QApplication app(argc, argv);
    g_previous = qInstallMessageHandler(count_warnings);
    QDir().mkpath(QStringLiteral(VF_SCREENSHOT_DIR));
    SettingsQmlTestSetup setup;
    const int failed =
        quick_test_main_with_setup(argc, argv, "settings_qml", VF_QML_TEST_DIR, &setup);
    if (failed == 0 && g_warnings > 0) {
        std::fprintf(stderr, "FAIL: %d QML warning(s) during the run\n", g_warnings);
        return 1;
    }
    return failed;
}

#include "settings_qml_test_main.moc"
