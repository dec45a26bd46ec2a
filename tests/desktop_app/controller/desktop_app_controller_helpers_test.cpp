// The controller's free helpers: agent link texts, download names, stored settings and the
// window geometry rules over given screens.

#include "desktop_app/controller/desktop_app_controller_detail.h"

#include "desktop_client/config/browser_action_router.h"

#include <QDir>
#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace desktop_app_controller_detail;

// Pins two helpers over one table of error texts. Matching ignores case and outer spaces, as "
// ENCRYPTION handshake  " shows. Authentication, encryption and empty endpoint texts count as
// immediate errors, while ordinary connection trouble does not.
TEST(DesktopAppControllerDetail, ImmediateErrorsAndSafeTexts)
{
    struct Case
    {
        QString text;
        bool immediate;
        // The text fit to show. Known failures collapse to a fixed sentence, connection wording
        // and blank input become "not available", and unrecognised text passes through trimmed.
        QString safe;
    };
    const QList<Case> cases {
        { QStringLiteral("IPC Authentication failed"), true,
            QStringLiteral("VorlenFile Agent IPC authentication failed.") },
        { QStringLiteral("  ENCRYPTION handshake  "), true,
            QStringLiteral("VorlenFile Agent IPC encryption failed.") },
        { QStringLiteral("IPC endpoint name is empty"), true,
            QStringLiteral("IPC endpoint name is empty") },
        { QStringLiteral("QLocalSocket: connection refused"), false,
            QStringLiteral("VorlenFile Agent is not available.") },
        { QStringLiteral("Remote closed"), false,
            QStringLiteral("VorlenFile Agent is not available.") },
        { QStringLiteral("ipc disconnected"), false,
            QStringLiteral("VorlenFile Agent is not available.") },
        { QStringLiteral("IPC socket error"), false,
            QStringLiteral("VorlenFile Agent is not available.") },
        { QStringLiteral("   "), false, QStringLiteral("VorlenFile Agent is not available.") },
        { QStringLiteral("  something else  "), false, QStringLiteral("something else") },
    };
    for (const Case &c : cases) {
        EXPECT_EQ(agent_ipc_failure_requires_immediate_error(c.text), c.immediate)
            << c.text.toStdString();
        // Both helpers get the raw text, so each must do its own trimming and case folding;
        // neither may count on the other having cleaned it.
        EXPECT_EQ(safe_agent_ipc_error(c.text), c.safe) << c.text.toStdString();
    }
}

// Separates a request that failed because the link went away from one that failed for its own
// reasons. Naming IPC is not enough: "Failed to write IPC request" and "IPC response id is
// missing" both mention it and still give false, as does a null string.
TEST(DesktopAppControllerDetail, RequestsLostWithTheLinkAreToldApart)
{
    const QList<std::pair<QString, bool>> cases {
        { QStringLiteral("IPC disconnected"), true },
        { QStringLiteral("  ipc client stopped "), true },
        { QStringLiteral("IPC authentication changed"), true },
        { QStringLiteral("QLocalSocket: remote closed"), true },
        { QStringLiteral("IPC socket error"), true },
        { QStringLiteral("Failed to write IPC request"), false },
        { QStringLiteral("IPC response id is missing"), false },
        { QString(), false },
    };
    for (const auto &[text, lost] : cases)
        EXPECT_EQ(agent_ipc_link_lost(text), lost) << text.toStdString();
}

TEST(DesktopAppControllerDetail, JsonIntegersAreReadLeniently)
{
    // An expected -1 means the value was refused, because -1 is the fallback handed in below. The
    // "-5" row shows that a negative number as such is still accepted.
    struct Case
    {
        QJsonValue value;
        qint64 expected;
    };
    const QList<Case> cases {
        { QJsonValue(7), 7 },
        { QJsonValue(qint64(9007199254740993LL)), 9007199254740993LL },
        { QJsonValue(QStringLiteral("42")), 42 },
        { QJsonValue(QStringLiteral("-5")), -5 },
        { QJsonValue(QStringLiteral("4x")), -1 },
        { QJsonValue(QStringLiteral("")), -1 },
        { QJsonValue(true), -1 },
        { QJsonValue(QJsonArray { 1 }), -1 },
        { QJsonValue(), -1 },
    };
    for (const Case &c : cases)
        EXPECT_EQ(json_i64_value(c.value, -1), c.expected);
}

// Both kinds of slash separate folders and only the last part is kept. Reserved characters and
// control characters such as tab become underscores, trailing dots and spaces are dropped, and a
// name with nothing left becomes "vorlenfile-download".
TEST(DesktopAppControllerDetail, DownloadFileNamesAreSafe)
{
    struct Case
    {
        QString name;
        QString expected;
    };
    // The last row pins the order of steps. Its 300 characters are cut to 240, which leaves 238
    // y's followed by ". ", and that tail must then go as well, giving 238. Stripping only before
    // the cut would let a name end in a space.
    const QList<Case> cases {
        { QStringLiteral("report.pdf"), QStringLiteral("report.pdf") },
        { QStringLiteral("a/b\\c/ . .. "), QStringLiteral("vorlenfile-download") },
        { QStringLiteral("dir\\name.txt"), QStringLiteral("name.txt") },
        { QStringLiteral("what: now?.txt. . "), QStringLiteral("what_ now_.txt") },
        { QStringLiteral("a<b>c\"d|e*f"), QStringLiteral("a_b_c_d_e_f") },
        { QStringLiteral("tab\there"), QStringLiteral("tab_here") },
        { QStringLiteral(""), QStringLiteral("vorlenfile-download") },
        { QString(300, QLatin1Char('x')), QString(240, QLatin1Char('x')) },
        { QString(238, QLatin1Char('y')) + QStringLiteral(". ") + QString(60, QLatin1Char('z')),
            QString(238, QLatin1Char('y')) },
    };
    for (const Case &c : cases)
        EXPECT_EQ(safe_relay_download_file_name(c.name), c.expected) << c.name.toStdString();
}

TEST(DesktopAppControllerDetail, SuggestedDownloadUrls)
{
    // The folder is removed when this object is destroyed, so it has to live until the loop is
    // done; otherwise the first row would fall back to home.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Taken from the running account, so the expected fallback holds on whichever machine runs the
    // test.
    const QUrl home = QUrl::fromLocalFile(QDir::homePath());
    struct Case
    {
        QUrl folder;
        QUrl expected;
    };
    // Only an existing local folder is kept. A missing one, a web address and an empty URL all
    // resolve to the home folder.
    const QList<Case> cases {
        { QUrl::fromLocalFile(dir.path()), QUrl::fromLocalFile(dir.path()) },
        { QUrl::fromLocalFile(dir.filePath(QStringLiteral("missing"))), home },
        { QUrl(QStringLiteral("https://example.test/folder")), home },
        { QUrl(), home },
    };
    for (const Case &c : cases) {
        EXPECT_EQ(suggested_download_folder_url(c.folder), c.expected);
        // The file URL must build on the resolved folder, not the requested one: for the missing
        // folder it is f.bin inside home.
        EXPECT_EQ(suggested_download_file_url(QStringLiteral("f.bin"), c.folder),
            QUrl::fromLocalFile(c.expected.toLocalFile() + QStringLiteral("/f.bin")));
    }
}

TEST(DesktopAppControllerDetail, BooleanAndRetentionTexts)
{
    // Each text is read twice, with true and then false as the fallback, and the pair holds both
    // results. { true, false } therefore means the text was not understood and the fallback came
    // through, while equal values mean the text itself decided.
    const QList<std::pair<std::optional<QString>, std::pair<bool, bool>>> booleans {
        { std::nullopt, { true, false } },
        { QStringLiteral(" TRUE "), { true, true } },
        { QStringLiteral("yes"), { true, true } },
        { QStringLiteral("On"), { true, true } },
        { QStringLiteral("1"), { true, true } },
        { QStringLiteral("0"), { false, false } },
        { QStringLiteral("off"), { false, false } },
        { QStringLiteral("No"), { false, false } },
        { QStringLiteral("false"), { false, false } },
        { QStringLiteral("maybe"), { true, false } },
        { QStringLiteral(""), { true, false } },
    };
    for (const auto &[text, results] : booleans) {
        EXPECT_EQ(app_setting_bool_value(text, true), results.first);
        EXPECT_EQ(app_setting_bool_value(text, false), results.second);
    }
    // Parsing comes first, then clamping to 0..3650. 2147483647 still fits an int and is clamped
    // to 3650; 2147483648 does not fit, so it gives no value instead of the maximum. "-4" parses
    // and is raised to 0, whereas "12days" and "1.5" are refused outright.
    const QList<std::pair<QString, std::optional<int>>> days {
        { QStringLiteral("30"), 30 },
        { QStringLiteral(" 7 "), 7 },
        { QStringLiteral("+9"), 9 },
        { QStringLiteral("-4"), 0 },
        { QStringLiteral("0"), 0 },
        { QStringLiteral("1"), 1 },
        { QStringLiteral("3650"), 3650 },
        { QStringLiteral("3651"), 3650 },
        { QStringLiteral("2147483647"), 3650 },
        { QStringLiteral("2147483648"), std::nullopt },
        { QStringLiteral("12days"), std::nullopt },
        { QStringLiteral(""), std::nullopt },
        { QStringLiteral("1.5"), std::nullopt },
    };
    for (const auto &[text, expected] : days)
        EXPECT_EQ(app_setting_retention_days(text), expected) << text.toStdString();
}

TEST(DesktopAppControllerDetail, BrowserActionUrls)
{
    // The base carries a path and a query on purpose: the expected addresses contain neither, so a
    // target replaces them and is not appended to "/base/path".
    const vorlen::desktop::BrowserActionRouter router(
        QUrl(QStringLiteral("https://web.example.test/base/path?q=1")));
    // The position in this list is the numeric value of the action, since the loop casts the index
    // to the enum. Reordering or inserting an enumerator means changing this list in the same way.
    const QStringList expected {
        QStringLiteral("https://web.example.test/auth?mode=register"),
        QStringLiteral("https://web.example.test/auth-reset"),
        QStringLiteral("https://web.example.test/auth-reset"),
        QStringLiteral("https://web.example.test/dashboard/account_security"),
        QStringLiteral("https://web.example.test/dash"),
        QStringLiteral("https://web.example.test/dash"),
        QStringLiteral("https://web.example.test/dash"),
        QStringLiteral("https://web.example.test/dashboard/account_migration"),
        QStringLiteral("https://web.example.test/pricing#passes"),
        QStringLiteral("https://web.example.test/verification"),
        QStringLiteral("https://web.example.test/desktop-guide"),
        QStringLiteral("https://web.example.test/terms#file-passes-and-payments"),
    };
    for (int action = 0; action < expected.size(); ++action)
        EXPECT_EQ(router.url_for(static_cast<vorlen::desktop::BrowserAction>(action)).toString(),
            expected.at(action))
            << action;
    // 12 is the first value past the table and -1 lies before it; both must fall back to the base
    // address. A newly added action would take the value 12 and break this check.
    EXPECT_EQ(
        router.url_for(static_cast<vorlen::desktop::BrowserAction>(12)), router.web_base_url());
    EXPECT_EQ(
        router.url_for(static_cast<vorlen::desktop::BrowserAction>(-1)), router.web_base_url());
}

namespace {

// primary is an index into the list; -1 stands for no primary screen.
WindowScreens screens(QList<QRect> available, int primary = 0)
{
    return { std::move(available), primary };
}

// Builds the whole expected map. QVariantMap equality compares keys as well as values, so a
// missing or additional key in the result fails the test.
QVariantMap startup(int x, int y, int w, int h, int mw, int mh)
{
    return { { QStringLiteral("valid"), true }, { QStringLiteral("x"), x },
        { QStringLiteral("y"), y }, { QStringLiteral("width"), w }, { QStringLiteral("height"), h },
        { QStringLiteral("minimum_width"), mw }, { QStringLiteral("minimum_height"), mh } };
}

// Has no minimum size keys, unlike the startup map, so a saved geometry that carried them would
// not compare equal.
QVariantMap saved(int x, int y, int w, int h)
{
    return { { QStringLiteral("valid"), true }, { QStringLiteral("x"), x },
        { QStringLiteral("y"), y }, { QStringLiteral("width"), w },
        { QStringLiteral("height"), h } };
}

} // namespace

TEST(DesktopAppControllerDetail, StartupGeometryTable)
{
    const QRect laptop(0, 25, 1440, 875);
    // Touches the right edge of the laptop screen, whose area ends at x = 1440, so a window at x =
    // 1500 lies wholly on this one.
    const QRect second(1440, 0, 1920, 1080);
    struct Case
    {
        const char *what;
        WindowScreens screens;
        // Empty when nothing was stored, in which case the default size is placed instead.
        std::optional<QRect> stored;
        QVariantMap expected;
    };
    // Centring on the laptop gives x = (1440 - 1180) / 2 = 130 and y = 25 + (875 - 760) / 2 = 82,
    // with the half pixel dropped. A window from a vanished screen is pushed back until it fits: x
    // = 1440 - 1000 = 440, y = 25 + 875 - 700 = 200. The minimum shrinks with the screen too, so
    // an 800 wide screen lowers 900 to 800. Without screens the default size at the origin serves
    // as the area, hence x = 1180 - 900 = 280.
    const QList<Case> cases {
        { "centred default", screens({ laptop }), std::nullopt,
            startup(130, 82, 1180, 760, 900, 560) },
        { "small screen", screens({ QRect(0, 0, 800, 600) }), std::nullopt,
            startup(0, 0, 800, 600, 800, 560) },
        { "stored below the minimum is enlarged", screens({ laptop }), QRect(100, 100, 500, 400),
            startup(100, 100, 900, 560, 900, 560) },
        { "stored on the second screen stays there", screens({ laptop, second }),
            QRect(1500, 100, 1000, 700), startup(1500, 100, 1000, 700, 900, 560) },
        { "screen gone: primary, moved inside", screens({ laptop, second }, 0),
            QRect(5000, 3000, 1000, 700), startup(440, 200, 1000, 700, 900, 560) },
        { "too large: shrunk to the area at its corner", screens({ laptop }),
            QRect(-50, -50, 3000, 2000), startup(0, 25, 1440, 875, 900, 560) },
        { "zero size stored is ignored", screens({ laptop }), QRect(10, 10, 0, 0),
            startup(130, 82, 1180, 760, 900, 560) },
        { "no screens: the area at the origin", screens({}, -1), std::nullopt,
            startup(0, 0, 1180, 760, 900, 560) },
        { "no screens, stored too far", screens({}, -1), QRect(4000, -5, 300, 300),
            startup(280, 0, 900, 560, 900, 560) },
        { "no primary: the first screen", screens({ QRect(0, 0, 800, 600) }, -1), std::nullopt,
            startup(0, 0, 800, 600, 800, 560) },
    };
    for (const Case &c : cases)
        EXPECT_EQ(startup_window_geometry(c.screens, c.stored, 1180, 760, 900, 560), c.expected)
            << c.what;
    // Sizes below 2 count as 1.
    EXPECT_EQ(startup_window_geometry(screens({}, -1), std::nullopt, 0, -3, 0, 1),
        startup(0, 0, 1, 1, 1, 1));
}

// Saving is stricter about size than startup: a rectangle below the minimum is rejected as
// invalid, while startup enlarges the same 500 x 400 to 900 x 560.
TEST(DesktopAppControllerDetail, SavedGeometryTable)
{
    const QRect laptop(0, 25, 1440, 875);
    EXPECT_EQ(saved_window_geometry(screens({ laptop }), QRect(100, 100, 500, 400), 900, 560),
        invalid_window_geometry());
    EXPECT_EQ(saved_window_geometry(screens({ laptop }), QRect(100, 100, 1000, 700), 900, 560),
        saved(100, 100, 1000, 700));
    // Too far right and down, so it is moved and keeps its size: x = 1440 - 1000 = 440, y = 900 -
    // 700 = 200.
    EXPECT_EQ(saved_window_geometry(screens({ laptop }), QRect(900, 600, 1000, 700), 900, 560),
        saved(440, 200, 1000, 700));
    // With no screens there is nothing to fit against and the negative position is kept. Startup
    // differs here, as it moves a stored -5 to 0.
    EXPECT_EQ(saved_window_geometry(screens({}, -1), QRect(-9, -9, 1000, 700), 900, 560),
        saved(-9, -9, 1000, 700));
}

TEST(DesktopAppControllerDetail, ScreenChoiceAndAbsurdScreens)
{
    // The second screen is the primary, so a result of 0 cannot come from falling back to the
    // primary.
    const WindowScreens two = screens({ QRect(0, 0, 1000, 1000), QRect(1000, 0, 1000, 1000) }, 1);
    // 100 columns lie on the first screen and 200 on the second, so the larger overlap wins even
    // though the window starts on the first.
    EXPECT_EQ(window_geometry_screen_for_rect(two, QRect(900, 0, 300, 300)), 1);
    // Columns 850 to 999 and 1000 to 1149 give 150 on each side, so this is an even split as well.
    EXPECT_EQ(window_geometry_screen_for_rect(two, QRect(850, 0, 300, 300)), 0);
    // A tie keeps the earlier screen.
    EXPECT_EQ(window_geometry_screen_for_rect(two, QRect(900, 0, 200, 300)), 0);
    // Touches neither screen, so the primary is chosen.
    EXPECT_EQ(window_geometry_screen_for_rect(two, QRect(-500, -500, 10, 10)), 1);
    // An area without any size must still give a defined result: the window takes the screen's
    // corner and zero size, and both minimums drop to 0 so that they do not exceed the area.
    const WindowScreens empty_screen = screens({ QRect(10, 20, 0, 0) });
    const FittedWindowGeometry fitted
        = clamp_window_geometry_to_available_screen(empty_screen, QRect(0, 0, 50, 50), 900, 560);
    EXPECT_EQ(fitted.rect, QRect(10, 20, 0, 0));
    EXPECT_EQ(fitted.minimum_width, 0);
    EXPECT_EQ(fitted.minimum_height, 0);
}

// Reading a stored rectangle is strict, unlike json_i64_value: a number held as text is refused,
// and so are a bool, a missing field, a missing or different schema_version and a value outside
// the int range.
TEST(DesktopAppControllerDetail, StoredGeometryValues)
{
    struct Case
    {
        QString text;
        std::optional<QRect> expected;
        // Tells text that is not a JSON object from an object with unusable fields. "[1,2]" is
        // valid JSON and still sets it; a wrong schema_version gives no rectangle but leaves it
        // false.
        bool parse_error;
    };
    // Fractions round half away from zero, so 100.5 becomes 101 and -100.5 becomes -101. Both ends
    // of the int range are accepted for a position, and 2147483648, one past the top, is refused.
    const QList<Case> cases {
        { QStringLiteral(R"({"height":700,"schema_version":1,"width":1000,"x":10,"y":20})"),
            QRect(10, 20, 1000, 700), false },
        { QStringLiteral(R"({"height":700,"schema_version":1,"width":1000,"x":"100","y":20})"),
            std::nullopt, false },
        { QStringLiteral(R"({"height":700,"schema_version":2,"width":1000,"x":10,"y":20})"),
            std::nullopt, false },
        { QStringLiteral(R"({"height":700,"width":1000,"x":10,"y":20})"), std::nullopt, false },
        { QStringLiteral(R"({"height":700,"schema_version":1,"width":1e12,"x":10,"y":20})"),
            std::nullopt, false },
        { QStringLiteral(R"({"height":true,"schema_version":1,"width":1000,"x":10,"y":20})"),
            std::nullopt, false },
        { QStringLiteral(R"({"height":700,"schema_version":1,"width":1000,"y":20})"), std::nullopt,
            false },
        { QStringLiteral(R"({"height":700,"schema_version":1,"width":1000,"x":100.5,"y":-100.5})"),
            QRect(101, -101, 1000, 700), false },
        { QStringLiteral(
              R"({"height":1,"schema_version":1,"width":1,"x":2147483647,"y":-2147483648})"),
            QRect(2147483647, -2147483648, 1, 1), false },
        { QStringLiteral(R"({"height":700,"schema_version":1,"width":1000,"x":2147483648,"y":0})"),
            std::nullopt, false },
        { QStringLiteral("[1,2]"), std::nullopt, true },
        { QStringLiteral("{not json"), std::nullopt, true },
    };
    for (const Case &c : cases) {
        // Declared inside the loop so that a flag set by one case cannot carry over into the next.
        bool parse_error = false;
        EXPECT_EQ(stored_window_rect(c.text, &parse_error), c.expected) << c.text.toStdString();
        EXPECT_EQ(parse_error, c.parse_error) << c.text.toStdString();
    }
    // QJsonObject keeps its keys sorted, so the output does not depend on insertion order and
    // equal geometries give equal text.
    EXPECT_EQ(compact_json(QJsonObject { { QStringLiteral("y"), 2 }, { QStringLiteral("x"), 1 } }),
        QStringLiteral(R"({"x":1,"y":2})"));
}

TEST(DesktopAppControllerDetail, CloudTransferOrder)
{
    // created_at is passed as text while the expiry and size are integers, so sorting by age has
    // to cope with a numeric string.
    const auto entry = [](const char *id, const char *name, qint64 created, qint64 expires,
                           qint64 bytes) {
        return QVariant(QVariantMap { { QStringLiteral("id"), QString::fromLatin1(id) },
            { QStringLiteral("friendly_name"), QString::fromLatin1(name) },
            { QStringLiteral("created_at"), QString::number(created) },
            { QStringLiteral("expires_at"), expires },
            { QStringLiteral("accounted_bytes"), bytes } });
    };
    // The values are chosen to collide: b and d share a name apart from case and also a size, c
    // and d share a creation time, c has no name, and the expiries 0 and -1 of a and d both count
    // as undated.
    const QVariantList list { entry("a", "beta", 3, 0, 10), entry("b", "Alpha", 1, 9000000000, 30),
        entry("c", "", 2, 50, 20), entry("d", "alpha", 2, -1, 30) };
    const auto ids = [](const QVariantList &sorted) {
        QStringList out;
        for (const QVariant &v : sorted)
            out.append(v.toMap().value(QStringLiteral("id")).toString());
        return out.join(QLatin1Char(','));
    };
    // "name_desc" is not "name" reversed: d stays ahead of b in both, because the id rule for
    // equal names does not flip. "size" puts the largest first, and an unknown sort key behaves
    // like "recent", newest first.
    struct Case
    {
        const char *sort;
        const char *order;
    };
    // Equal names by id descending; undated expiries after dated ones; ties keep their order.
    for (const Case &c : QList<Case> { { "name", "d,b,a,c" }, { "name_desc", "c,a,d,b" },
             { "expiry", "c,b,a,d" }, { "size", "b,d,c,a" }, { "recent", "a,c,d,b" },
             { "anything", "a,c,d,b" } })
        EXPECT_EQ(ids(sorted_cloud_transfers(list, QString::fromLatin1(c.sort))),
            QString::fromLatin1(c.order))
            << c.sort;
}
