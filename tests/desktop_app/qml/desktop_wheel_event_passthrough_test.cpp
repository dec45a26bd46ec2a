/*
 * Checks that the passthrough, an event filter, keeps wheel events from its target and leaves them
 * unaccepted while other input gets through. Target counts and accepts what reaches it, and
 * send_wheel() reports whether the event ended up accepted, so each case can tell a filtered wheel
 * from a delivered one. The later cases change, clear or destroy either side and send another
 * wheel to see whether the filter is still in place.
 */
#include "desktop_app/qml/desktop_wheel_event_passthrough.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Counts what reaches it.
class Target : public QObject
{
public:
    int wheels = 0;
    int presses = 0;
    int keys = 0;

protected:
    // A delivered wheel is accepted here, which makes send_wheel() return true.
    bool event(QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::Wheel:
            ++wheels;
            event->accept();
            return true;
        case QEvent::MouseButtonPress:
            ++presses;
            return true;
        case QEvent::KeyPress:
            ++keys;
            return true;
        default:
            return QObject::event(event);
        }
    }
};

// Counts filter calls for events of any type, then leaves the decision to the base class.
class CountingPassthrough : public DesktopWheelEventPassthrough
{
public:
    int filtered = 0;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        ++filtered;
        return DesktopWheelEventPassthrough::eventFilter(watched, event);
    }
};

// One notch upwards: angles are in eighths of a degree, so 120 is 15 degrees.
QWheelEvent wheel()
{
    return QWheelEvent(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, 120), Qt::NoButton,
                       Qt::NoModifier, Qt::NoScrollPhase, false);
}

bool send_wheel(QObject *target)
{
    QWheelEvent event = wheel();
    // Starts accepted, so a false result means that someone on the way ignored the event.
    event.setAccepted(true);
    QCoreApplication::sendEvent(target, &event);
    return event.isAccepted();
}

} // namespace

TEST(DesktopWheelEventPassthrough, WheelNeverReachesTheTargetAndStaysUnaccepted)
{
    Target target;
    DesktopWheelEventPassthrough passthrough;
    passthrough.setTarget(&target);
    EXPECT_FALSE(send_wheel(&target));
    EXPECT_EQ(target.wheels, 0);

    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&target, &press);
    QKeyEvent key(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
    QCoreApplication::sendEvent(&target, &key);
    EXPECT_EQ(target.presses, 1);
    EXPECT_EQ(target.keys, 1);
}

TEST(DesktopWheelEventPassthrough, SameTargetTwiceInstallsOnce)
{
    Target target;
    CountingPassthrough passthrough;
    passthrough.setTarget(&target);
    passthrough.setTarget(&target);
    send_wheel(&target);
    // A filter that ran twice for the one wheel would give 2.
    EXPECT_EQ(passthrough.filtered, 1);
}

TEST(DesktopWheelEventPassthrough, NullOrAnotherTargetRemovesTheFilter)
{
    Target first;
    Target second;
    DesktopWheelEventPassthrough passthrough;
    passthrough.setTarget(&first);
    passthrough.setTarget(&second);
    // The first target receives wheels again as soon as the filter moves to the second.
    EXPECT_TRUE(send_wheel(&first));
    EXPECT_EQ(first.wheels, 1);
    EXPECT_FALSE(send_wheel(&second));
    passthrough.setTarget(nullptr);
    EXPECT_TRUE(send_wheel(&second));
    EXPECT_EQ(second.wheels, 1);
    EXPECT_EQ(passthrough.target(), nullptr);
}

TEST(DesktopWheelEventPassthrough, DestroyedTargetReadsAsNone)
{
    auto target = std::make_unique<Target>();
    DesktopWheelEventPassthrough passthrough;
    passthrough.setTarget(target.get());
    target.reset();
    EXPECT_EQ(passthrough.target(), nullptr);
    // The passthrough must stay usable after its target has died.
    Target next;
    passthrough.setTarget(&next);
    EXPECT_FALSE(send_wheel(&next));
}

TEST(DesktopWheelEventPassthrough, DestroyingThePassthroughRemovesItsFilter)
{
    Target target;
    {
        DesktopWheelEventPassthrough passthrough;
        passthrough.setTarget(&target);
    }
    EXPECT_TRUE(send_wheel(&target));
    EXPECT_EQ(target.wheels, 1);
}
