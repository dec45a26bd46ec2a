#include "fake_desktop_controller.h"

#include <QApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

#include <cstdio>

// Qt Quick Test of the settings and sign-in screens against a fake `desktopController`, on the
// offscreen platform with the software renderer; any QML warning fails the run.

namespace {

int g_warnings = 0;
QtMessageHandler g_previous = nullptr;

void count_warnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    g_warnings += type == QtDebugMsg || type == QtInfoMsg ? 0 : 1;
    g_previous(type, context, message);
}

} // namespace

class SettingsQmlTestSetup : public QObject
{
    Q_OBJECT

public slots:
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        engine->addImportPath(QStringLiteral("qrc:/"));
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine->rootContext()->setContextProperty(QStringLiteral("desktopController"), &fake);
    }

private:
    FakeDesktopController fake;
};

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    QApplication app(argc, argv);
    g_previous = qInstallMessageHandler(count_warnings);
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
