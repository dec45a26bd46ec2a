/*
 * Installs itself as an event filter on one target and swallows its wheel events, unaccepted.
 */
#include "desktop_app/qml/desktop_wheel_event_passthrough.h"

#include <QEvent>

DesktopWheelEventPassthrough::DesktopWheelEventPassthrough(QObject *parent)
    : QObject(parent)
{
}

DesktopWheelEventPassthrough::~DesktopWheelEventPassthrough()
{
    if (m_target)
        m_target->removeEventFilter(this);
}

void DesktopWheelEventPassthrough::setTarget(QObject *target)
{
    if (m_target.data() == target)
        return;
    // The old target must lose the filter first, or its wheel events would stay blocked. A null
    // target just switches the filter off.
    if (m_target)
        m_target->removeEventFilter(this);
    m_target = target;
    if (target)
        target->installEventFilter(this);
}

bool DesktopWheelEventPassthrough::eventFilter(QObject *watched, QEvent *event)
{
    Q_UNUSED(watched)
    if (event->type() == QEvent::Wheel) {
        // Unaccepted, the scene hands the wheel to the next item under the pointer.
        event->ignore();
        // Returning true keeps the target from handling the event.
        return true;
    }
    return false;
}
