#include <QApplication>
#include <QQmlEngine>
#include <QQmlError>
#include <QtQuickTest>

#include <atomic>
#include <cstdio>

// Qt Quick Test of the window's QML on the offscreen platform; any QML warning fails the run.

namespace {

std::atomic<int> g_warnings { 0 };
QtMessageHandler g_previous = nullptr;

void count_warnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg)
        ++g_warnings;
    g_previous(type, context, message);
}

} // namespace

class DesktopQmlTestSetup : public QObject
{
    Q_OBJECT

public slots:
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        // While the cases run QTest's message handler sits over the counter and passes nothing
        // on; the engine's own warnings (bindings, type errors) are counted from its signal.
        connect(engine, &QQmlEngine::warnings, this,
                [](const QList<QQmlError> &warnings) { g_warnings += static_cast<int>(warnings.size()); });
        engine->addImportPath(QStringLiteral("qrc:/"));
    }
};

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    g_previous = qInstallMessageHandler(count_warnings);
    DesktopQmlTestSetup setup;
    const int failed =
        quick_test_main_with_setup(argc, argv, "desktop_qml", VF_QML_TEST_DIR, &setup);
    if (failed == 0 && g_warnings > 0) {
        std::fprintf(stderr, "FAIL: %d QML warning(s) during the run\n", g_warnings.load());
        return 1;
    }
    return failed;
}

#include "desktop_qml_test_main.moc"
