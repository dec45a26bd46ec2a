#pragma once

#include <QObject>
#include <QPalette>
#include <QString>

class QDBusVariant;

// The application's colour scheme, with the values of Qt's colour-scheme enumeration
// (0 unknown, 1 light, 2 dark), in place of the style hints' scheme that Qt 6.4 lacks. The
// platform's scheme comes from the desktop portal's appearance setting, followed live; without
// a portal, from the lightness of the platform's own palette. `request` overrides it the way
// the style hints' setter would: light or dark is what `colorScheme` reports, unknown follows
// the platform again. The effective scheme also sets the widgets' palette, so native dialogs
// match the window. One process-wide instance, on the GUI thread, after the application object.
class DesktopColorScheme : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int colorScheme READ colorScheme NOTIFY colorSchemeChanged)

public:
    static constexpr int Unknown = 0;
    static constexpr int Light = 1;
    static constexpr int Dark = 2;

    // The process's scheme, which QML and the entry use.
    static DesktopColorScheme *instance();
    // A scheme of its own, reading the platform now; tests make several.
    explicit DesktopColorScheme(QObject *parent = nullptr);

    [[nodiscard]] int colorScheme() const;
    [[nodiscard]] int platformColorScheme() const { return m_platform; }
    [[nodiscard]] int requestedColorScheme() const { return m_requested; }

    Q_INVOKABLE void request(int scheme);
    // Tests only: stands for the platform changing its scheme.
    Q_INVOKABLE void setPlatformColorSchemeForTesting(int scheme);

signals:
    void colorSchemeChanged();

private slots:
    void onPortalSettingChanged(const QString &name_space, const QString &key,
                                const QDBusVariant &value);

private:
    // Stores a requested or platform scheme and reports what that changes.
    void set(int *source, int scheme);
    void apply(int before);

    QPalette m_platformPalette;
    int m_platform = Unknown;
    int m_requested = Unknown;
    bool m_darkPaletteSet = false;
};

// "dark" and "light" ask for that scheme; anything else ("system" included) for none.
[[nodiscard]] int desktop_color_scheme_for_theme_setting(const QString &theme);
// Asks the process's colour scheme for what the theme setting names.
void apply_desktop_theme_setting(const QString &theme);
