/*
 * Works out where the application window should open and keeps its last position and size in the
 * state store. Free functions do the arithmetic on plain rectangles and a WindowScreens snapshot,
 * so they need no live GUI; the three controller methods at the end add the store, the real
 * screens and logging. Saving writes a small versioned JSON object under one key. Loading parses
 * it back into a rectangle, picks the screen it overlaps most and fits it there. The saved lookup
 * answers with an invalid map when there is nothing usable, while the startup lookup falls back to
 * a centred default.
 */
#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_app/controller/desktop_app_controller_detail.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"

#include <QGuiApplication>
#include <QJsonDocument>
#include <QScreen>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace desktop_app_controller_detail {

namespace {

// Saving and both loading paths share this key, so changing it makes geometry already stored under
// it unreachable.
const QString kWindowGeometryKey = QStringLiteral("app.window_geometry.v1");

// Turns zero and negative sizes into 1, so later code can rely on sizes and minimums of at least
// 1.
int normalised_size(int value)
{
    return value < 2 ? 1 : value;
}

// Expects low <= high. The low test runs first, so with a reversed range a small value would come
// back as low, above high. Callers ensure the order by shrinking the minimum to the screen, or by
// growing the area to the minimum.
int bounded(int value, int low, int high)
{
    if (value < low)
        return low;
    if (value > high)
        return high;
    return value;
}

// An empty or absurd screen: its extent does not fit a signed 32-bit width.
bool absurd_screen(const QRect &available)
{
    // QRect::right() is left + width - 1, so a width of 0 gives a difference of -1, which becomes
    // 4294967295 as unsigned and is caught by the same comparison as an oversized screen. A width
    // of 1920 gives 1919 and passes.
    return static_cast<std::uint32_t>(available.right() - available.left()) >= 2147483647u
        || static_cast<std::uint32_t>(available.bottom() - available.top()) >= 2147483647u;
}

// Sizes first, then moves, because the furthest allowed left and top depend on the final size. The
// minimums must already be no larger than the available area.
QRect fit_into(
    const QRect &available, const QRect &rect, int fitted_min_width, int fitted_min_height)
{
    const int aw = std::max(0, available.width());
    const int ah = std::max(0, available.height());
    const int width = bounded(rect.width(), fitted_min_width, aw);
    const int height = bounded(rect.height(), fitted_min_height, ah);
    // On a screen spanning 0 to 1920, a window 800 wide at x = 1800 is pulled back to 1920 - 800 =
    // 1120, so its right edge stays visible.
    const int left = rect.left() < available.left()
        ? available.left()
        : std::min(rect.left(), available.left() + std::max(0, aw - width));
    const int top = rect.top() < available.top()
        ? available.top()
        : std::min(rect.top(), available.top() + std::max(0, ah - height));
    return QRect(left, top, width, height);
}

QVariantMap geometry_map(const QRect &rect)
{
    return QVariantMap { { QStringLiteral("valid"), true }, { QStringLiteral("x"), rect.x() },
        { QStringLiteral("y"), rect.y() }, { QStringLiteral("width"), rect.width() },
        { QStringLiteral("height"), rect.height() } };
}

QVariantMap startup_map(const QRect &rect, int minimum_width, int minimum_height)
{
    QVariantMap map = geometry_map(rect);
    map.insert(QStringLiteral("minimum_width"), minimum_width);
    map.insert(QStringLiteral("minimum_height"), minimum_height);
    return map;
}

} // namespace

QVariantMap invalid_window_geometry()
{
    return QVariantMap { { QStringLiteral("valid"), false } };
}

// Leaves *out untouched on failure. Fractions are accepted and rounded, so 10.5 becomes 11 and
// -2.5 becomes -3.
bool read_json_int(const QJsonObject &object, const QString &key, int *out)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    // The range has to be checked before the cast, since converting an out-of-range or non-finite
    // double to int is undefined behaviour.
    if (!std::isfinite(number) || number < -2147483648.0 || number > 2147483647.0)
        return false;
    // std::round takes halves away from zero.
    *out = static_cast<int>(std::round(number));
    return true;
}

// Returns an index into screens.available, or -1 when the list is empty. A primary index outside
// the list falls back to the first screen.
int primary_window_geometry_screen(const WindowScreens &screens)
{
    if (screens.primary >= 0 && screens.primary < screens.available.size())
        return screens.primary;
    return screens.available.isEmpty() ? -1 : 0;
}

// Scores screens by overlap area. With two 1920x1080 screens side by side, a 400x300 window at x =
// 1800 covers 120x300 = 36000 of the first and 280x300 = 84000 of the second, so the second wins.
// A window that touches no screen goes to the primary one.
int window_geometry_screen_for_rect(const WindowScreens &screens, const QRect &rect)
{
    int best = -1;
    qint64 best_score = 0;
    for (int i = 0; i < screens.available.size(); ++i) {
        const QRect overlap = rect.intersected(screens.available.at(i));
        // Widening before the multiplication keeps large overlaps from overflowing int.
        const qint64 score
            = overlap.isEmpty() ? 0 : static_cast<qint64>(overlap.width()) * overlap.height();
        // The strict comparison gives ties to the lower index and keeps zero overlap from
        // selecting a screen.
        if (score > best_score) {
            best = i;
            best_score = score;
        }
    }
    return best >= 0 ? best : primary_window_geometry_screen(screens);
}

// Returns the minimums along with the rectangle because a screen smaller than the requested
// minimum lowers them too. With no screens, the input comes back unchanged.
FittedWindowGeometry clamp_window_geometry_to_available_screen(
    const WindowScreens &screens, const QRect &rect, int minimum_width, int minimum_height)
{
    const int screen = window_geometry_screen_for_rect(screens, rect);
    if (screen < 0)
        return { rect, minimum_width, minimum_height };
    const QRect available = screens.available.at(screen);
    const int fitted_width = std::min(minimum_width, std::max(0, available.width()));
    const int fitted_height = std::min(minimum_height, std::max(0, available.height()));
    if (absurd_screen(available))
        return { available, fitted_width, fitted_height };
    return { fit_into(available, rect, fitted_width, fitted_height), fitted_width, fitted_height };
}

QString compact_json(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Sets parse_error only for text that is not a JSON object. A different schema version or a
// missing or non-numeric field also yields nullopt, but with parse_error false. Sizes are not
// checked here; the callers do that.
std::optional<QRect> stored_window_rect(const QString &text, bool *parse_error)
{
    *parse_error = false;
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        *parse_error = true;
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    if (object.value(QStringLiteral("schema_version")).toInteger(0) != 1)
        return std::nullopt;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    if (!read_json_int(object, QStringLiteral("x"), &x)
        || !read_json_int(object, QStringLiteral("y"), &y)
        || !read_json_int(object, QStringLiteral("width"), &width)
        || !read_json_int(object, QStringLiteral("height"), &height))
        return std::nullopt;
    return QRect(x, y, width, height);
}

// The resulting map is marked valid on every path. A stored rectangle smaller than the minimum is
// enlarged here, whereas saved_window_geometry rejects it.
QVariantMap startup_window_geometry(const WindowScreens &screens,
    const std::optional<QRect> &stored, int preferred_width, int preferred_height,
    int minimum_width, int minimum_height)
{
    const int def_w = normalised_size(preferred_width);
    const int def_h = normalised_size(preferred_height);
    const int min_w = normalised_size(minimum_width);
    const int min_h = normalised_size(minimum_height);
    std::optional<QRect> usable;
    if (stored && stored->width() > 0 && stored->height() > 0)
        usable = stored;
    const int screen = usable ? window_geometry_screen_for_rect(screens, *usable)
                              : primary_window_geometry_screen(screens);

    // Without a screen, a virtual area at the origin stands in, as large as the greater of
    // preferred and minimum size. With preferred 1200x800 and minimum 800x600, a stored 1000x900
    // window at (500, -20) becomes 1000x800 at (200, 0).
    if (screen < 0) {
        const int area_w = std::max(def_w, min_w);
        const int area_h = std::max(def_h, min_h);
        const QRect rect = usable ? *usable : QRect(0, 0, area_w, area_h);
        const int width = bounded(rect.width(), min_w, area_w);
        const int height = bounded(rect.height(), min_h, area_h);
        const int x = rect.left() < 0 ? 0 : std::min(rect.left(), std::max(0, area_w - width));
        const int y = rect.top() < 0 ? 0 : std::min(rect.top(), std::max(0, area_h - height));
        return startup_map(QRect(x, y, width, height), min_w, min_h);
    }

    const QRect available = screens.available.at(screen);
    const int aw = std::max(0, available.width());
    const int ah = std::max(0, available.height());
    const int fitted_w = std::min(min_w, aw);
    const int fitted_h = std::min(min_h, ah);
    if (absurd_screen(available))
        return startup_map(available, fitted_w, fitted_h);
    QRect rect;
    if (usable) {
        rect = *usable;
    } else {
        // The preferred size is raised to the minimum, then capped by the screen: preferred 400
        // with minimum 800 gives 800 on a wide screen but 600 on one 600 wide.
        const int width = std::min(def_w < std::min(min_w, aw) ? min_w : def_w, aw);
        const int height = std::min(def_h < std::min(min_h, ah) ? min_h : def_h, ah);
        rect = QRect(available.left() + (aw - width) / 2, available.top() + (ah - height) / 2,
            width, height);
    }
    return startup_map(fit_into(available, rect, fitted_w, fitted_h), fitted_w, fitted_h);
}

QVariantMap saved_window_geometry(
    const WindowScreens &screens, const QRect &stored, int minimum_width, int minimum_height)
{
    const int min_w = normalised_size(minimum_width);
    const int min_h = normalised_size(minimum_height);
    // Tested against the full minimums, before the clamp may lower them for a small screen.
    if (stored.width() < min_w || stored.height() < min_h)
        return invalid_window_geometry();
    return geometry_map(
        clamp_window_geometry_to_available_screen(screens, stored, min_w, min_h).rect);
}

WindowScreens application_window_screens()
{
    WindowScreens screens;
    // Without a GUI application the list stays empty, which sends the geometry functions down
    // their no-screen branches.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return screens;
    const QList<QScreen *> all = QGuiApplication::screens();
    QScreen *primary = QGuiApplication::primaryScreen();
    for (int i = 0; i < all.size(); ++i) {
        // Appending in the order of the screen list keeps the index stored in primary valid for
        // available.
        screens.available.append(all.at(i)->availableGeometry());
        if (all.at(i) == primary)
            screens.primary = i;
    }
    return screens;
}

} // namespace desktop_app_controller_detail

using namespace desktop_app_controller_detail;

QVariantMap DesktopAppController::savedWindowGeometry(int minimum_width, int minimum_height) const
{
    if (!m_stateStore)
        return invalid_window_geometry();
    QString error;
    const std::optional<QString> value = m_stateStore->setting(kWindowGeometryKey, &error);
    if (!error.trimmed().isEmpty()) {
        VF_LOG_WARNING("desktop_window geometry_load_failed error={}", error);
        return invalid_window_geometry();
    }
    if (!value)
        return invalid_window_geometry();
    bool parse_error = false;
    const std::optional<QRect> stored = stored_window_rect(*value, &parse_error);
    // Only logs; the empty result is turned into the invalid map by the check that follows.
    if (parse_error)
        VF_LOG_WARNING("desktop_window geometry_invalid reason=parse_error");
    if (!stored)
        return invalid_window_geometry();
    return saved_window_geometry(
        application_window_screens(), *stored, minimum_width, minimum_height);
}

QVariantMap DesktopAppController::startupWindowGeometry(int preferred_width, int preferred_height,
    int preferred_minimum_width, int preferred_minimum_height) const
{
    // Stays empty when the store is absent, the read fails or the text is unusable, and startup
    // then uses the preferred size.
    std::optional<QRect> stored;
    if (m_stateStore) {
        QString error;
        const std::optional<QString> value = m_stateStore->setting(kWindowGeometryKey, &error);
        if (!error.trimmed().isEmpty()) {
            VF_LOG_WARNING("desktop_window geometry_load_failed error={}", error);
        } else if (value) {
            bool parse_error = false;
            stored = stored_window_rect(*value, &parse_error);
        }
    }
    return startup_window_geometry(application_window_screens(), stored, preferred_width,
        preferred_height, preferred_minimum_width, preferred_minimum_height);
}

bool DesktopAppController::saveWindowGeometry(
    int x, int y, int width, int height, int minimum_width, int minimum_height)
{
    // Undersized windows are refused before anything is written, so the previously stored geometry
    // survives.
    if (height < normalised_size(minimum_height) || width < normalised_size(minimum_width)
        || !m_stateStore)
        return false;
    // The field names and version 1 must match what stored_window_rect expects. The position is
    // stored as given, even off screen, because fitting happens on load against the screens
    // present then.
    const QJsonObject object { { QStringLiteral("schema_version"), 1 }, { QStringLiteral("x"), x },
        { QStringLiteral("y"), y }, { QStringLiteral("width"), width },
        { QStringLiteral("height"), height } };
    QString error;
    if (!m_stateStore->set_setting(kWindowGeometryKey, compact_json(object), &error)) {
        VF_LOG_WARNING("desktop_window geometry_save_failed error={}", error);
        return false;
    }
    return true;
}
