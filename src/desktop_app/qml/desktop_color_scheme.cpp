/*
 * Works out whether the application shows light or dark and keeps the application palette in step.
 * Two sources feed the result: the platform's scheme, read from the portal or the palette at
 * construction and then updated by the portal's signal, and a requested scheme that wins over it.
 * Later changes to either source go through `set`, which notes the effective scheme, stores the
 * new value and lets `apply` compare the two, swap the palette and emit the signal. The original
 * palette is saved at construction, before a dark one can replace it.
 */
#include "desktop_app/qml/desktop_color_scheme.h"

#include <QApplication>
#include <QColor>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>

#include <optional>

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kPortalInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearanceNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kColorSchemeKey = QStringLiteral("color-scheme");
// The portal answers at once when it runs; do not hold the start-up longer.
constexpr int kPortalTimeoutMs = 1000;

// Lightness is the mean of the largest and smallest RGB component: #232634 gives (52 + 35) / 2 =
// 43, so dark. Exactly 128 counts as light.
int scheme_from_palette(const QPalette &palette)
{
    return palette.color(QPalette::Window).lightness() < 128 ? DesktopColorScheme::Dark
                                                             : DesktopColorScheme::Light;
}

// The portal's value (1 prefer dark, 2 prefer light, 0 none), possibly wrapped in variants
// ("Read" wraps it twice); any other shape is no preference.
int scheme_from_portal_value(QVariant value)
{
    // A doubly wrapped value takes two passes. One still wrapped after three fails the integer
    // test below and ends as no preference.
    for (int depth = 0; depth < 3 && value.canConvert<QDBusVariant>()
                        && value.metaType() == QMetaType::fromType<QDBusVariant>();
         ++depth)
        value = qvariant_cast<QDBusVariant>(value).variant();
    // Content that Qt has not unpacked arrives as a QDBusArgument. Its current element is checked
    // first, since only a variant can be extracted this way.
    if (value.metaType() == QMetaType::fromType<QDBusArgument>()) {
        const QDBusArgument argument = qvariant_cast<QDBusArgument>(value);
        if (argument.currentType() != QDBusArgument::VariantType)
            return DesktopColorScheme::Unknown;
        value = qdbus_cast<QDBusVariant>(argument).variant();
    }
    // The type is checked before the conversion because `toUInt` would also accept the string "1".
    const int type = value.metaType().id();
    if (type != QMetaType::UInt && type != QMetaType::Int)
        return DesktopColorScheme::Unknown;
    // A negative Int turns into a large unsigned number here and falls to the default.
    switch (value.toUInt()) {
    case 1:
        return DesktopColorScheme::Dark;
    case 2:
        return DesktopColorScheme::Light;
    default:
        return DesktopColorScheme::Unknown;
    }
}

// Nothing when no portal answers.
std::optional<int> read_portal_scheme(QDBusConnection &bus)
{
    // Only an unknown-method error moves on to the second name. A timeout on the first ends the
    // loop, so a silent portal costs 1000 ms once, not twice.
    for (const QString &method : { QStringLiteral("ReadOne"), QStringLiteral("Read") }) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(kPortalService, kPortalPath, kPortalInterface, method);
        call << kAppearanceNamespace << kColorSchemeKey;
        const QDBusMessage reply = bus.call(call, QDBus::Block, kPortalTimeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage) {
            // A portal that replies without a value has still answered, so this is Unknown and not
            // nullopt; the caller then skips the palette fallback.
            if (reply.arguments().isEmpty())
                return DesktopColorScheme::Unknown;
            return scheme_from_portal_value(reply.arguments().constFirst());
        }
        // An older portal has only Read; anything else means no portal to ask.
        if (reply.errorName() != QLatin1String("org.freedesktop.DBus.Error.UnknownMethod"))
            return std::nullopt;
    }
    return std::nullopt;
}

QPalette dark_palette()
{
    // The window's dark theme colours, so the widgets dialog sits in with it.
    const QColor window(QStringLiteral("#232634"));
    const QColor surface(QStringLiteral("#171923"));
    const QColor raised(QStringLiteral("#20232f"));
    const QColor inset(QStringLiteral("#1d202b"));
    const QColor ink(QStringLiteral("#edeef6"));
    const QColor muted(QStringLiteral("#b9bdce"));
    const QColor action(QStringLiteral("#6553e3"));
    QPalette palette(ink, window);
    palette.setColor(QPalette::Base, inset);
    palette.setColor(QPalette::AlternateBase, surface);
    palette.setColor(QPalette::Button, raised);
    palette.setColor(QPalette::ButtonText, ink);
    palette.setColor(QPalette::Text, ink);
    palette.setColor(QPalette::WindowText, ink);
    palette.setColor(QPalette::ToolTipBase, raised);
    palette.setColor(QPalette::ToolTipText, ink);
    palette.setColor(QPalette::PlaceholderText, muted);
    palette.setColor(QPalette::Highlight, action);
    palette.setColor(QPalette::HighlightedText, QColor(QStringLiteral("#ffffff")));
    palette.setColor(QPalette::Link, QColor(QStringLiteral("#b3aaff")));
    // `setColor` without a group writes all colour groups, so the disabled colours must come after
    // the general ones or they would be overwritten.
    palette.setColor(QPalette::Disabled, QPalette::Text, muted);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, muted);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, muted);
    return palette;
}

} // namespace

// The first call builds the object and can block on the portal; later calls return the same
// pointer.
DesktopColorScheme *DesktopColorScheme::instance()
{
    // Owned by the application object, so it goes with it.
    static DesktopColorScheme *scheme = new DesktopColorScheme(QCoreApplication::instance());
    return scheme;
}

DesktopColorScheme::DesktopColorScheme(QObject *parent)
    : QObject(parent)
    , m_platformPalette(QGuiApplication::palette())
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    std::optional<int> portal;
    if (bus.isConnected()) {
        portal = read_portal_scheme(bus);
        // Connected even when the read got no answer, so a portal that appears later is still
        // followed.
        bus.connect(kPortalService, kPortalPath, kPortalInterface,
                    QStringLiteral("SettingChanged"), this,
                    SLOT(onPortalSettingChanged(QString, QString, QDBusVariant)));
    }
    // The palette decides only when the optional is empty. A portal that reports 0 leaves the
    // platform scheme Unknown, which shows the platform's own palette.
    m_platform = portal ? *portal : scheme_from_palette(m_platformPalette);
    // Nothing is requested yet, so the effective scheme equals the value passed as `before`: the
    // palette may change but no signal goes out.
    apply(m_platform);
}

int DesktopColorScheme::colorScheme() const
{
    return m_requested != Unknown ? m_requested : m_platform;
}

void DesktopColorScheme::request(int scheme)
{
    set(&m_requested, scheme);
}

void DesktopColorScheme::setPlatformColorSchemeForTesting(int scheme)
{
    set(&m_platform, scheme);
}

void DesktopColorScheme::onPortalSettingChanged(const QString &name_space, const QString &key,
                                                const QDBusVariant &value)
{
    // The portal sends this signal for its other settings too.
    if (name_space != kAppearanceNamespace || key != kColorSchemeKey)
        return;
    set(&m_platform, scheme_from_portal_value(QVariant::fromValue(value)));
}

void DesktopColorScheme::set(int *source, int scheme)
{
    // Any other number, such as 7, becomes Unknown and so clears the source it is stored in.
    if (scheme != Light && scheme != Dark)
        scheme = Unknown;
    // Must be read before the store. With a dark platform, requesting Light goes from 2 to 1 and
    // signals; if the platform then turns light, it stays 1 and nothing is emitted.
    const int before = colorScheme();
    *source = scheme;
    apply(before);
}

void DesktopColorScheme::apply(int before)
{
    const int now = colorScheme();
    // Unknown counts as not dark, so going between Unknown and Light signals without touching the
    // palette.
    const bool dark = now == Dark;
    // The platform's palette stays untouched until a dark one has been set once.
    if (dark != m_darkPaletteSet) {
        m_darkPaletteSet = dark;
        const QPalette palette = dark ? dark_palette() : m_platformPalette;
        // A QApplication is also a QGuiApplication, so the more derived class is tested first.
        if (qobject_cast<QApplication *>(QCoreApplication::instance()))
            QApplication::setPalette(palette);
        else if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
            QGuiApplication::setPalette(palette);
    }
    // Emitted after the palette change, so handlers already see the new colours.
    if (now != before)
        emit colorSchemeChanged();
}

int desktop_color_scheme_for_theme_setting(const QString &theme)
{
    // The comparison is exact and case-sensitive: "Dark" yields Unknown.
    if (theme == QLatin1String("dark"))
        return DesktopColorScheme::Dark;
    if (theme == QLatin1String("light"))
        return DesktopColorScheme::Light;
    return DesktopColorScheme::Unknown;
}

void apply_desktop_theme_setting(const QString &theme)
{
    // A setting that names no scheme passes Unknown, which drops an earlier request.
    DesktopColorScheme::instance()->request(desktop_color_scheme_for_theme_setting(theme));
}
