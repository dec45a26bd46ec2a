/*
 * Remembers the badge number in an atomic and broadcasts it as a signal on the session bus, so no
 * reply is awaited.
 */
#include "desktop_app/launch/desktop_application_badge.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

#include <atomic>

namespace {

std::atomic<qint64> g_badge_number { 0 };

} // namespace

void set_application_badge_number(qint64 number)
{
    // Stored before the bus check, so application_badge_number() gives the new value even without
    // a session bus.
    g_badge_number = number;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage update = QDBusMessage::createSignal(
        QStringLiteral("/app/vorlenfile/desktop/LauncherEntry"),
        QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"));
    // Zero or a negative number is still sent, with count-visible false, so a listener learns to
    // hide the badge.
    update << QStringLiteral("application://vorlenfile_desktop.desktop")
           << QVariantMap { { QStringLiteral("count"), QVariant::fromValue<qint64>(number) },
                            { QStringLiteral("count-visible"), number > 0 } };
    bus.send(update);
}

qint64 application_badge_number()
{
    return g_badge_number;
}
