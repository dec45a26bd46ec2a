// The window tests' stand-in controller against the real one: every member it offers must
// exist on DesktopAppController, so a test cannot pass on a name the controller lacks.

#include "desktop_app/controller/desktop_app_controller.h"

#include <QCoreApplication>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSet>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

int parameter_count(const QMetaObject &meta, const QByteArray &name, bool signal)
{
    // The controller's defaulted parameters add shorter clones; the longest entry counts.
    int count = -1;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        if (method.name() == name && (method.methodType() == QMetaMethod::Signal) == signal)
            count = std::max(count, method.parameterCount());
    }
    return count;
}

} // namespace

TEST(WindowStandIn, OffersOnlyTheControllersMembers)
{
    int argc = 1;
    char name[] = "window_stand_in_test";
    char *argv[] = { name, nullptr };
    std::unique_ptr<QCoreApplication> app;
    if (!QCoreApplication::instance())
        app = std::make_unique<QCoreApplication>(argc, argv);

    QQmlEngine engine;
    QQmlComponent component(&engine,
        QUrl::fromLocalFile(QStringLiteral(VF_TEST_SOURCE_DIR "/desktop_app/qml/shell/WindowStandIn.qml")));
    std::unique_ptr<QObject> standIn(component.create());
    ASSERT_NE(standIn, nullptr) << component.errorString().toStdString();

    const QMetaObject &controller = DesktopAppController::staticMetaObject;
    const QMetaObject *meta = standIn->metaObject();
    QSet<int> notifiers;
    int checked = 0;
    for (int i = QObject::staticMetaObject.propertyCount(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        notifiers.insert(property.notifySignalIndex());
        const QByteArray propertyName = property.name();
        if (propertyName.startsWith("standIn"))
            continue;
        EXPECT_GE(controller.indexOfProperty(propertyName.constData()), 0) << propertyName.constData();
        ++checked;
    }
    for (int i = QObject::staticMetaObject.methodCount(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (method.name().startsWith("standIn") || notifiers.contains(i))
            continue;
        const int expected = parameter_count(
            controller, method.name(), method.methodType() == QMetaMethod::Signal);
        EXPECT_EQ(expected, method.parameterCount())
            << method.methodSignature().constData() << " is not a controller "
            << (method.methodType() == QMetaMethod::Signal ? "signal" : "method")
            << " with these parameters";
        ++checked;
    }
    EXPECT_GT(checked, 90);
}
