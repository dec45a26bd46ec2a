/*
 * Checks where the desktop colour scheme comes from, be it the portal on the session bus, an
 * explicit request or the palette, and how badge counts go out on the same bus. PortalOnBus puts a
 * FakePortal on the bus first, and a DesktopColorScheme built afterwards reads from it and listens
 * for its change signals. Most tests skip themselves without a bus and one skips with a bus, so
 * only both runs together cover all of them. The palette and the badge number belong to the whole
 * process, so a test that sets them puts them back.
 */
#include "desktop_app/launch/desktop_application_badge.h"
#include "desktop_app/qml/desktop_color_scheme.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QGuiApplication>
#include <QMutex>
#include <QPalette>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>

// Run twice: inside a private session bus (dbus-run-session) and with no reachable bus.

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kPortalInterface = QStringLiteral("org.freedesktop.portal.Settings");

bool session_bus_available()
{
    return QDBusConnection::sessionBus().isConnected();
}

// The desktop portal's Settings object, answering on a connection and thread of its own so
// the scheme's blocking read gets its answer.
class FakePortal : public QDBusVirtualObject
{
public:
    // ReadOne answers both methods, ReadOnly refuses the newer one, and WrongType replies with a
    // string where a number belongs.
    enum class Shape { ReadOne, ReadOnly, WrongType };

    // Both settings are written by the test's thread and read in handleMessage on the portal's
    // thread, hence the atomics.
    std::atomic<int> value { 1 };
    std::atomic<Shape> shape { Shape::ReadOne };

    QString introspect(const QString &) const override { return {}; }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        // False tells Qt D-Bus that the call was not handled here.
        if (message.interface() != kPortalInterface)
            return false;
        // Read once, so that one reply can't mix two shapes if the test changes it meanwhile.
        const Shape current = shape;
        const bool read_one = message.member() == QLatin1String("ReadOne");
        const bool read = message.member() == QLatin1String("Read");
        if ((read_one && current == Shape::ReadOnly) || (!read_one && !read)) {
            connection.send(message.createErrorReply(
                QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), QStringLiteral("no")));
            return true;
        }
        // The number must leave as an unsigned 32-bit value, since D-Bus treats signed and
        // unsigned integers as different types.
        QVariant answer = current == Shape::WrongType
                              ? QVariant(QStringLiteral("dark"))
                              : QVariant::fromValue<quint32>(static_cast<quint32>(value.load()));
        QDBusVariant reply(answer);
        if (read) // The older method wraps the value once more.
            reply = QDBusVariant(QVariant::fromValue(reply));
        // Wrapping the QDBusVariant itself keeps the argument a D-Bus variant. A plain QVariant
        // would be sent as the bare type it holds.
        connection.send(message.createReply(QVariant::fromValue(reply)));
        return true;
    }
};

class PortalOnBus
{
public:
    PortalOnBus()
        : connection(QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                                   QStringLiteral("fake-portal")))
    {
        // The portal moves to its running thread before it is registered, so even the first call
        // is answered there while the test's thread is blocked waiting.
        thread.start();
        portal.moveToThread(&thread);
        // The object goes up before the name, so whoever finds the service also finds the object.
        // If the first step fails, the name is not claimed.
        registered = connection.registerVirtualObject(kPortalPath, &portal)
                     && connection.registerService(kPortalService);
    }
    ~PortalOnBus()
    {
        connection.unregisterService(kPortalService);
        connection.unregisterObject(kPortalPath);
        // The thread has to be finished before the members go, as destroying a running QThread
        // aborts the process.
        thread.quit();
        thread.wait();
        // Frees the connection name, so the next PortalOnBus opens a new connection.
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-portal"));
    }

    // Sends the signal only and leaves portal.value as it was. A listener therefore has to take
    // the new value from the signal, as reading again would return the old one.
    void change(uint value)
    {
        QDBusMessage signal =
            QDBusMessage::createSignal(kPortalPath, kPortalInterface, QStringLiteral("SettingChanged"));
        signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
               << QVariant::fromValue(QDBusVariant(QVariant::fromValue<quint32>(value)));
        connection.send(signal);
    }

    QDBusConnection connection;
    QThread thread;
    FakePortal portal;
    bool registered = false;
};

QPalette palette_with_window(const char *colour)
{
    QPalette palette = QGuiApplication::palette();
    palette.setColor(QPalette::Window, QColor(QString::fromLatin1(colour)));
    return palette;
}

// Keeps what arrives over the bus. The received signal exists so that a QSignalSpy has something
// to wait on.
class BadgeListener : public QObject
{
    Q_OBJECT
public:
    QList<QVariantMap> updates;
    QStringList entries;
signals:
    void received();
public slots:
    void onUpdate(const QString &entry, const QVariantMap &properties)
    {
        // Both lists grow before the signal goes out, so a woken test finds entry and properties
        // under the same index.
        entries.append(entry);
        updates.append(properties);
        emit received();
    }
};

} // namespace

TEST(DesktopColorScheme, PortalPreferenceIsTheSchemeAndFollowsItsChanges)
{
    if (!session_bus_available())
        GTEST_SKIP() << "needs a session bus";
    PortalOnBus bus;
    ASSERT_TRUE(bus.registered);
    // Set before the scheme is built, because its constructor does the first read. The portal uses
    // 1 for dark and 2 for light, the reverse of the numbers in the theme setting test below.
    bus.portal.value = 1;
    DesktopColorScheme scheme;
    EXPECT_EQ(scheme.colorScheme(), DesktopColorScheme::Dark);

    QSignalSpy changed(&scheme, &DesktopColorScheme::colorSchemeChanged);
    bus.change(2);
    ASSERT_TRUE(changed.wait(5000));
    EXPECT_EQ(scheme.colorScheme(), DesktopColorScheme::Light);
    EXPECT_EQ(changed.count(), 1);

    // Another namespace or key is not ours.
    QDBusMessage other =
        QDBusMessage::createSignal(kPortalPath, kPortalInterface, QStringLiteral("SettingChanged"));
    other << QStringLiteral("org.gnome.desktop.interface") << QStringLiteral("color-scheme")
          << QVariant::fromValue(QDBusVariant(QVariant::fromValue<quint32>(1)));
    // Sent ahead of the real change on the same connection, which keeps the order. Had the scheme
    // heeded it, the wait would end at Dark; Unknown and a count of 2 show that it was passed
    // over.
    bus.connection.send(other);
    bus.change(0);
    ASSERT_TRUE(changed.wait(5000));
    EXPECT_EQ(scheme.colorScheme(), DesktopColorScheme::Unknown);
    EXPECT_EQ(changed.count(), 2);
}

TEST(DesktopColorScheme, RequestOverridesThePortalAndUnknownFollowsItAgain)
{
    if (!session_bus_available())
        GTEST_SKIP() << "needs a session bus";
    PortalOnBus bus;
    ASSERT_TRUE(bus.registered);
    bus.portal.value = 2;
    DesktopColorScheme scheme;
    ASSERT_EQ(scheme.colorScheme(), DesktopColorScheme::Light);
    QSignalSpy changed(&scheme, &DesktopColorScheme::colorSchemeChanged);

    scheme.request(DesktopColorScheme::Dark);
    EXPECT_EQ(scheme.colorScheme(), DesktopColorScheme::Dark);
    EXPECT_EQ(QGuiApplication::palette().color(QPalette::Window), QColor("#232634"));
    // Asking again for the scheme already in force must not emit a second signal.
    scheme.request(DesktopColorScheme::Dark);
    EXPECT_EQ(changed.count(), 1);

    // Unknown withdraws the request and does not force a neutral scheme, so the portal's 2 counts
    // again and gives Light.
    scheme.request(DesktopColorScheme::Unknown);
    EXPECT_EQ(scheme.colorScheme(), DesktopColorScheme::Light);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_NE(QGuiApplication::palette().color(QPalette::Window), QColor("#232634"));
}

TEST(DesktopColorScheme, OlderPortalIsReadThroughRead)
{
    if (!session_bus_available())
        GTEST_SKIP() << "needs a session bus";
    PortalOnBus bus;
    ASSERT_TRUE(bus.registered);
    // ReadOne now gets an error, so the scheme has to fall back to Read and unwrap the value
    // twice.
    bus.portal.shape = FakePortal::Shape::ReadOnly;
    bus.portal.value = 1;
    DesktopColorScheme scheme;
    EXPECT_EQ(scheme.colorScheme(), DesktopColorScheme::Dark);
}

TEST(DesktopColorScheme, PortalValueOfAnotherTypeIsNoPreference)
{
    if (!session_bus_available())
        GTEST_SKIP() << "needs a session bus";
    PortalOnBus bus;
    ASSERT_TRUE(bus.registered);
    bus.portal.shape = FakePortal::Shape::WrongType;
    const QPalette before = QGuiApplication::palette();
    // The dark window makes the result telling: falling back to the palette would give Dark, so
    // Unknown shows that a portal which answers, even with a wrong type, keeps the palette out.
    QGuiApplication::setPalette(palette_with_window("#101010"));
    DesktopColorScheme scheme;
    QGuiApplication::setPalette(before);
    EXPECT_EQ(scheme.colorScheme(), DesktopColorScheme::Unknown);
}

TEST(DesktopColorScheme, WithoutPortalThePaletteDecides)
{
    // No portal on this bus, or no bus at all.
    const QPalette before = QGuiApplication::palette();
    QGuiApplication::setPalette(palette_with_window("#202020"));
    DesktopColorScheme dark;
    // The first scheme must still say Dark after this change, so the palette counts at the moment
    // of construction.
    QGuiApplication::setPalette(palette_with_window("#f0f0f0"));
    DesktopColorScheme light;
    QGuiApplication::setPalette(before);
    EXPECT_EQ(dark.colorScheme(), DesktopColorScheme::Dark);
    EXPECT_EQ(light.colorScheme(), DesktopColorScheme::Light);
}

TEST(DesktopColorScheme, ThemeSettingMapsToARequest)
{
    const struct
    {
        const char *setting;
        int scheme;
    } cases[] = { { "dark", 2 }, { "light", 1 }, { "system", 0 }, { "Dark", 0 }, { "", 0 } };
    // Matching is exact: "Dark" with a capital gives 0, as "system" and an empty setting do.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting);
        EXPECT_EQ(desktop_color_scheme_for_theme_setting(QString::fromLatin1(c.setting)), c.scheme);
        apply_desktop_theme_setting(QString::fromLatin1(c.setting));
        // The shared instance keeps its request after the test. The last case is 0, so no forced
        // scheme is left behind.
        EXPECT_EQ(DesktopColorScheme::instance()->requestedColorScheme(), c.scheme);
    }
}

TEST(DesktopApplicationBadge, ListenerOnTheBusReceivesTheCounts)
{
    if (!session_bus_available())
        GTEST_SKIP() << "needs a session bus";
    QDBusConnection listener_bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                                                 QStringLiteral("badge-listener"));
    BadgeListener listener;
    // The empty service and path match any sender and any object. The listener has a connection of
    // its own, so the signals really travel over the bus.
    ASSERT_TRUE(listener_bus.connect(QString(), QString(),
                                     QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                     QStringLiteral("Update"), &listener,
                                     SLOT(onUpdate(QString, QVariantMap))));
    QSignalSpy received(&listener, &BadgeListener::received);
    set_application_badge_number(1);
    set_application_badge_number(0);
    // Both updates may arrive within one wait or in two, so the list is checked before each
    // further wait.
    while (listener.updates.size() < 2)
        ASSERT_TRUE(received.wait(5000));
    EXPECT_EQ(application_badge_number(), 0);
    EXPECT_EQ(listener.entries,
              (QStringList { "application://vorlenfile_desktop.desktop",
                             "application://vorlenfile_desktop.desktop" }));
    EXPECT_EQ(listener.updates[0].value("count").toLongLong(), 1);
    EXPECT_TRUE(listener.updates[0].value("count-visible").toBool());
    // Zero is still sent as a count, and the visibility flag is what hides the badge.
    EXPECT_EQ(listener.updates[1].value("count").toLongLong(), 0);
    EXPECT_FALSE(listener.updates[1].value("count-visible").toBool());
    QDBusConnection::disconnectFromBus(QStringLiteral("badge-listener"));
}

TEST(DesktopApplicationBadge, WithoutBusKeepsTheNumberQuietly)
{
    if (session_bus_available())
        GTEST_SKIP() << "runs without a session bus";
    set_application_badge_number(3);
    EXPECT_EQ(application_badge_number(), 3);
    // Also returns the process-wide number to zero for whatever runs next.
    set_application_badge_number(0);
    EXPECT_EQ(application_badge_number(), 0);
}

#include "desktop_color_scheme_test.moc"
