// The window tests' stand-in controller against the real one: every member it offers must
// exist on DesktopAppController, so a test cannot pass on a name the controller lacks.

#include "desktop_app/controller/desktop_app_controller.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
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

// A stand-in may hold a list model where the controller declares a plain object, an int
// where it declares a 64-bit integer, a double for an unsigned 64-bit one and a var for a
// list or a map, none of which QML can declare.
bool same_property_type(const QMetaProperty &standIn, const QMetaProperty &real)
{
    if (standIn.metaType() == real.metaType())
        return true;
    if (standIn.metaType() == QMetaType::fromType<int>()
        && real.metaType() == QMetaType::fromType<qlonglong>())
        return true;
    if (standIn.metaType() == QMetaType::fromType<double>()
        && real.metaType() == QMetaType::fromType<qulonglong>())
        return true;
    if (standIn.metaType() == QMetaType::fromType<QVariant>()
        && (real.metaType() == QMetaType::fromType<QVariantList>()
            || real.metaType() == QMetaType::fromType<QVariantMap>()
            || real.metaType() == QMetaType::fromType<QStringList>()))
        return true;
    return standIn.metaType().flags().testFlag(QMetaType::PointerToQObject)
        && real.metaType().flags().testFlag(QMetaType::PointerToQObject);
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
        const int index = controller.indexOfProperty(propertyName.constData());
        EXPECT_GE(index, 0) << propertyName.constData();
        ++checked;
        if (index < 0)
            continue;
        const QMetaProperty twin = controller.property(index);
        EXPECT_TRUE(same_property_type(property, twin))
            << propertyName.constData() << " is " << property.typeName() << " on the stand-in, "
            << twin.typeName() << " on the controller";
        // Tests write the stand-in's values, so only this direction can be checked here; the
        // screens' own writes are checked against the controller below.
        if (twin.isWritable()) {
            EXPECT_TRUE(property.isWritable()) << propertyName.constData();
        }
        if (!property.isWritable()) {
            EXPECT_FALSE(twin.isWritable()) << propertyName.constData();
        }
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

// A screen may only write a property the controller lets it write; the stand-in cannot tell,
// since its properties are all written by tests.
TEST(WindowStandIn, ScreensWriteOnlyWritableControllerProperties)
{
    const QMetaObject &controller = DesktopAppController::staticMetaObject;
    const QRegularExpression write(
        QStringLiteral(R"(\b(?:desktopController|controller)\.(\w+)\s*=(?!=))"));
    int files = 0;
    QDirIterator it(QStringLiteral(":/qml"), { QStringLiteral("*.qml") }, QDir::Files,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        const QString source = QString::fromUtf8(file.readAll());
        ++files;
        for (auto match = write.globalMatch(source); match.hasNext();) {
            const QString name = match.next().captured(1);
            const int index = controller.indexOfProperty(name.toLatin1().constData());
            EXPECT_GE(index, 0) << path.toStdString() << " writes " << name.toStdString();
            if (index >= 0) {
                EXPECT_TRUE(controller.property(index).isWritable())
                    << path.toStdString() << " writes the read-only " << name.toStdString();
            }
        }
    }
    EXPECT_GT(files, 10);
}
