// Registers the module VorlenFile.Desktop when the program loads, before main runs, and imports
// the static account module VorlenFile.Account. Built as an object file of every program and
// test that links the window's runtime, so the linker cannot drop it.
#include "desktop_app/qml/desktop_color_scheme.h"
#include "desktop_app/qml/desktop_save_file_dialog.h"
#include "desktop_app/qml/desktop_wheel_event_passthrough.h"

#include <QJSEngine>
#include <QQmlEngine>
#include <QQmlModuleRegistration>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(VorlenFile_AccountPlugin)

namespace {

constexpr const char *kUri = "VorlenFile.Desktop";
constexpr int kMajor = 254;

QObject *color_scheme_singleton(QQmlEngine *, QJSEngine *)
{
    DesktopColorScheme *scheme = DesktopColorScheme::instance();
    // One per process, shared by every engine: no engine may delete it.
    QJSEngine::setObjectOwnership(scheme, QJSEngine::CppOwnership);
    return scheme;
}

void qml_register_types_VorlenFile_Desktop()
{
    qmlRegisterModule(kUri, kMajor, 0);
    qmlRegisterType<DesktopSaveFileDialog>(kUri, kMajor, 0, "DesktopSaveFileDialog");
    qmlRegisterType<DesktopWheelEventPassthrough>(kUri, kMajor, 0,
                                                  "DesktopWheelEventPassthrough");
    qmlRegisterSingletonType<DesktopColorScheme>(kUri, kMajor, 0, "DesktopColorScheme",
                                                 color_scheme_singleton);
    qmlRegisterModule(kUri, kMajor, 254);
}

const QQmlModuleRegistration registration(kUri, qml_register_types_VorlenFile_Desktop);

} // namespace
