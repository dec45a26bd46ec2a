/*
 * Walks the fake controller's meta-object and looks up its properties by name and its methods by
 * full signature on the real class, then compares what moc recorded for each pair.
 */
#include "fake_desktop_controller.h"

#include "desktop_app/controller/desktop_app_controller.h"

#include <QMetaMethod>
#include <QMetaProperty>

#include <gtest/gtest.h>

// Every member of the screens' fake controller exists on the real one with the same type and
// access, so a screen tested on the fake cannot rely on a name the real controller lacks.

namespace {

bool is_test_control(const char *name)
{
    // The prefix alone decides, so a control named otherwise would be looked up on the real
    // controller.
    return QByteArray(name).startsWith("fake");
}

TEST(FakeDesktopController, EveryMemberMatchesTheRealController)
{
    const QMetaObject &fake = FakeDesktopController::staticMetaObject;
    const QMetaObject &real = DesktopAppController::staticMetaObject;
    int checked = 0;
    // Starting at the offset leaves out what QObject itself declares.
    for (int i = fake.propertyOffset(); i < fake.propertyCount(); ++i) {
        const QMetaProperty property = fake.property(i);
        SCOPED_TRACE(property.name());
        const int index = real.indexOfProperty(property.name());
        ASSERT_GE(index, 0);
        const QMetaProperty twin = real.property(index);
        EXPECT_STREQ(property.typeName(), twin.typeName());
        EXPECT_EQ(property.isWritable(), twin.isWritable());
        EXPECT_EQ(property.isConstant(), twin.isConstant());
        // Two constant properties both have an invalid signal with an empty name, which compares
        // equal.
        EXPECT_STREQ(property.notifySignal().name().constData(),
            twin.notifySignal().name().constData());
        ++checked;
    }
    for (int i = fake.methodOffset(); i < fake.methodCount(); ++i) {
        const QMetaMethod method = fake.method(i);
        if (is_test_control(method.name().constData()))
            continue;
        SCOPED_TRACE(method.methodSignature().constData());
        // The signature includes parameter types, so a changed type fails here as a missing
        // method.
        const int index = real.indexOfMethod(method.methodSignature().constData());
        ASSERT_GE(index, 0);
        const QMetaMethod twin = real.method(index);
        EXPECT_EQ(method.methodType(), twin.methodType());
        EXPECT_STREQ(method.typeName(), twin.typeName());
        EXPECT_EQ(method.parameterNames(), twin.parameterNames());
        EXPECT_EQ(method.access(), twin.access());
        ++checked;
    }
    // Empty loops would pass, so the count shows that members were really compared.
    EXPECT_GT(checked, 5);
}

} // namespace
