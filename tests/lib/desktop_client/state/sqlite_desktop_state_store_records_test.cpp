/*
 * Saves settings, vertical endpoints, account homes, the active session and workspace contexts
 * through the store's typed methods and reads them back. Where the stored form matters, a case
 * also opens a RawConnection on the same path and looks at the columns themselves. Error strings
 * are often filled beforehand, so an empty one after a call shows that the call cleared it. Steps
 * inside a case build on the rows and variables left by earlier ones, so reordering them changes
 * what later checks prove.
 */
#include "crypto_hash/digest.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "lib/desktop_client/state/state_store_test_support.h"

#include <QDateTime>

#include <gtest/gtest.h>

using namespace vorlen::desktop;
using namespace vorlen::desktop::testing;

namespace {

// Whole seconds since the epoch, the unit updated_at is stored in. Callers compare against now() -
// 5, which leaves room for a slow run between the save and the check.
qint64 now()
{
    return QDateTime::currentSecsSinceEpoch();
}

} // namespace

TEST_F(StateStoreTest, SettingsKeepKeysExactlyAsGiven)
{
    auto store = open_store();
    QString error = QStringLiteral("stale");
    ASSERT_TRUE(store->set_setting(QStringLiteral("a"), QStringLiteral("first"), &error));
    EXPECT_TRUE(error.isEmpty());
    // The second save under one key must replace the value rather than fail on the existing row.
    ASSERT_TRUE(store->set_setting(QStringLiteral("a"), QStringLiteral("second")));
    // Setting keys are not trimmed: " a " gets a row of its own beside "a", which lets the removal
    // below take one and leave the other.
    ASSERT_TRUE(store->set_setting(QStringLiteral(" a "), QStringLiteral("spaced")));
    ASSERT_TRUE(store->set_setting(QStringLiteral("empty"), QStringLiteral("")));
    // A null QString key and an empty one must name the same row: it is written here as null and
    // read below with an empty literal.
    ASSERT_TRUE(store->set_setting(QString(), QStringLiteral("empty key")));
    // Regression: a null key was stored as NULL, a row that no lookup could reach.
    ASSERT_TRUE(store->set_setting(QString(), QStringLiteral("empty key")));

    EXPECT_EQ(store->setting(QStringLiteral("a")), QStringLiteral("second"));
    EXPECT_EQ(store->setting(QStringLiteral("empty")), QStringLiteral(""));
    EXPECT_EQ(store->setting(QStringLiteral("")), QStringLiteral("empty key"));
    // A missing key and a failed read both give nullopt; only the error tells them apart. No row
    // leaves it empty, while a database failure fills it, as the closed-connection case shows.
    error = QStringLiteral("stale");
    EXPECT_EQ(store->setting(QStringLiteral("missing"), &error), std::nullopt);
    EXPECT_TRUE(error.isEmpty());

    // A null value is refused by the column and the old value stays.
    EXPECT_FALSE(store->set_setting(QStringLiteral("a"), QString(), &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(store->setting(QStringLiteral("a")), QStringLiteral("second"));

    // Removal turns away a key that is blank once trimmed, but matches any other key untrimmed, so
    // removing " a " leaves "a" with its value.
    EXPECT_FALSE(store->remove_setting(QStringLiteral("   "), &error));
    EXPECT_EQ(error, QStringLiteral("Setting key is required"));
    EXPECT_TRUE(store->remove_setting(QStringLiteral(" a "), &error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(store->setting(QStringLiteral(" a ")), std::nullopt);
    EXPECT_EQ(store->setting(QStringLiteral("a")), QStringLiteral("second"));
    // Removing a key that has no row counts as success, so callers need not look it up first.
    EXPECT_TRUE(store->remove_setting(QStringLiteral("never-stored"), &error));

    RawConnection raw(path());
    const qint64 stamped = raw.scalar(QStringLiteral("select updated_at from settings where key = "
                                                     "'a'"))
                               .toLongLong();
    EXPECT_GE(stamped, now() - 5);
    // The counts must be 1 and 0: both saves under a null key ended in one row with an empty key.
    // The second count is needed because "key = ''" is not true for NULL in SQL, so a NULL row
    // would go unnoticed by the first.
    EXPECT_EQ(raw.rows(QStringLiteral("select count(*) from settings where key = '' union all "
                                      "select count(*) from settings where key is null")),
        QStringList({ QStringLiteral("1"), QStringLiteral("0") }));
}

TEST_F(StateStoreTest, ClosedConnectionGivesTheDatabaseText)
{
    auto store = open_store();
    // Closes the connection underneath the live store, found by its name. Passing false keeps
    // QSqlDatabase::database() from opening it again, so every later call here runs against a
    // closed database.
    QSqlDatabase::database(store->connection_name(), false).close();
    QString error;
    EXPECT_FALSE(store->set_setting(QStringLiteral("k"), QStringLiteral("v"), &error));
    EXPECT_FALSE(error.isEmpty());
    // Cleared by hand so that the text checked next must come from the read and not from the
    // failed write before it.
    error.clear();
    EXPECT_EQ(store->setting(QStringLiteral("k"), &error), std::nullopt);
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(store->active_session(&error), std::nullopt);
    EXPECT_FALSE(error.isEmpty());
}

TEST(DesktopLoginIdentifierHash, TrimsLowerCasesAndHashesUnderTheLabel)
{
    // Built here from the label, a colon and the already normalised address, so the function's
    // trimming and lower-casing are checked against a digest it did not produce itself.
    const QByteArray expected
        = vorlen::crypto::sha256(QByteArrayLiteral("vorlenfile-desktop-login:user@example.com"))
              .toHex();
    EXPECT_EQ(desktop_login_identifier_hash(QStringLiteral("  User@Example.COM ")),
        QString::fromLatin1(expected));
    // SHA-256 gives 32 bytes, hence 64 hex digits.
    EXPECT_EQ(desktop_login_identifier_hash(QStringLiteral("user@example.com")).size(), 64);
    // An identifier that is blank after trimming gives an empty string, not the hash of the bare
    // label; otherwise all blank input would share one valid-looking key.
    EXPECT_TRUE(desktop_login_identifier_hash(QStringLiteral(" \t ")).isEmpty());
}

TEST_F(StateStoreTest, VerticalEndpointsAreKeyedByTheCanonicalCode)
{
    auto store = open_store();
    DesktopVerticalEndpoint endpoint;
    // Saved with spaces and in lower case, looked up as "eu1" and read back as "EU1": the save and
    // the lookup both have to bring the code to the same canonical form.
    endpoint.code = QStringLiteral(" eu1 ");
    endpoint.display_name = QStringLiteral("Europe");
    endpoint.app_base_url = QUrl(QStringLiteral("https://eu1.example"));
    endpoint.api_base_url = QUrl(QStringLiteral("https://api.eu1.example"));
    endpoint.relay_ws_url = QUrl(QStringLiteral("wss://relay.eu1.example/ws"));
    ASSERT_TRUE(store->save_vertical_endpoint(endpoint));

    QString error = QStringLiteral("stale");
    auto read = store->vertical_endpoint(QStringLiteral("eu1"), &error);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(read->code, QStringLiteral("EU1"));
    EXPECT_EQ(read->display_name, QStringLiteral("Europe"));
    EXPECT_EQ(read->api_base_url, endpoint.api_base_url);
    EXPECT_EQ(read->relay_ws_url, endpoint.relay_ws_url);
    // The route was not set on the endpoint. It is stored as NULL, which the raw query confirms,
    // and comes back as an empty URL.
    EXPECT_TRUE(read->relay_http_route.isEmpty());
    RawConnection raw(path());
    EXPECT_EQ(raw.scalar(QStringLiteral("select relay_http_route is null from vertical_endpoints")),
        QStringLiteral("1"));

    // The code is still " eu1 ", so this save lands on the existing row: the new API address is
    // read back and the row count stays at 1.
    endpoint.api_base_url = QUrl(QStringLiteral("https://api2.eu1.example"));
    ASSERT_TRUE(store->save_vertical_endpoint(endpoint));
    EXPECT_EQ(store->vertical_endpoint(QStringLiteral("EU1"))->api_base_url, endpoint.api_base_url);
    EXPECT_EQ(
        raw.scalar(QStringLiteral("select count(*) from vertical_endpoints")), QStringLiteral("1"));

    // A blank code is an error when saving but a plain miss when looking up. The error still holds
    // the refusal's text before the lookup, so finding it empty shows that the lookup cleared it.
    endpoint.code = QStringLiteral("  ");
    EXPECT_FALSE(store->save_vertical_endpoint(endpoint, &error));
    EXPECT_EQ(error, QStringLiteral("Vertical code is required"));
    EXPECT_EQ(store->vertical_endpoint(QString(), &error), std::nullopt);
    EXPECT_TRUE(error.isEmpty());
}

TEST_F(StateStoreTest, AccountHomeCacheFollowsTheAccount)
{
    auto store = open_store();
    DesktopAccountHomeCache cache;
    cache.identifier_hash = desktop_login_identifier_hash(QStringLiteral("user@example.com"));
    cache.global_account_guid = QStringLiteral("guid-1");
    cache.home_vertical = QStringLiteral(" eu1 ");
    cache.home_app_host = QStringLiteral("eu1.example");
    ASSERT_TRUE(store->save_account_home_cache(cache));
    // A second login identifier for the same account. Rows are keyed by identifier hash, so guid-1
    // now has two of them, and the later move has to reach both.
    DesktopAccountHomeCache second = cache;
    second.identifier_hash = desktop_login_identifier_hash(QStringLiteral("alias@example.com"));
    // A time given by the caller is kept, whereas the first record, which sets none, is stamped
    // with the current time by the save.
    second.updated_at = 1700000000;
    ASSERT_TRUE(store->save_account_home_cache(second));

    // The lookup takes the login identifier as typed and has to normalise and hash it the same way
    // as the stored key, despite the space and the capitals.
    auto read = store->account_home_for_identifier(QStringLiteral(" USER@example.com"));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->home_vertical, QStringLiteral("EU1"));
    EXPECT_GE(read->updated_at, now() - 5);
    EXPECT_EQ(store->account_home_for_hash(second.identifier_hash)->updated_at, 1700000000);

    // No identifier hash is set: this update picks its rows by account GUID, changes the home in
    // each and leaves their hashes alone.
    DesktopAccountHomeCache moved;
    moved.global_account_guid = QStringLiteral("guid-1");
    moved.home_vertical = QStringLiteral("us2");
    moved.home_app_host = QStringLiteral("us2.example");
    ASSERT_TRUE(store->update_account_home_cache_for_global_account(moved));
    for (const QString &hash : { cache.identifier_hash, second.identifier_hash }) {
        auto row = store->account_home_for_hash(hash);
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->home_vertical, QStringLiteral("US2"));
        EXPECT_EQ(row->home_app_host, QStringLiteral("us2.example"));
        EXPECT_EQ(row->identifier_hash, hash);
    }
    // An account with no cached rows is not an error; the update succeeds with nothing to change.
    moved.global_account_guid = QStringLiteral("nobody");
    EXPECT_TRUE(store->update_account_home_cache_for_global_account(moved));

    // Blank home verticals pass the emptiness check and are stored canonical (empty).
    DesktopAccountHomeCache blank = cache;
    blank.home_vertical = QStringLiteral("  ");
    EXPECT_TRUE(store->save_account_home_cache(blank));
    // QString treats null and empty as equal in comparisons, so this holds for either form of the
    // stored value.
    EXPECT_EQ(store->account_home_for_hash(cache.identifier_hash)->home_vertical, QString());

    // One bad record per entry, with a required field left empty. Saving needs the hash and the
    // vertical, updating needs the GUID and the vertical, so each loop empties only the fields its
    // own method checks.
    struct Invalid
    {
        const char *hash;
        const char *guid;
        const char *vertical;
    };
    QString error;
    for (const Invalid &c : { Invalid { "", "g", "EU1" }, Invalid { "h", "g", "" } }) {
        DesktopAccountHomeCache bad;
        bad.identifier_hash = QLatin1String(c.hash);
        bad.global_account_guid = QLatin1String(c.guid);
        bad.home_vertical = QLatin1String(c.vertical);
        EXPECT_FALSE(store->save_account_home_cache(bad, &error));
        EXPECT_EQ(error, QStringLiteral("Identifier hash and home vertical are required"));
    }
    // The hash column is not copied into the record here, since the update does not ask for one.
    for (const Invalid &c : { Invalid { "h", "", "EU1" }, Invalid { "h", "g", "" } }) {
        DesktopAccountHomeCache bad;
        bad.global_account_guid = QLatin1String(c.guid);
        bad.home_vertical = QLatin1String(c.vertical);
        EXPECT_FALSE(store->update_account_home_cache_for_global_account(bad, &error));
        EXPECT_EQ(error, QStringLiteral("Global account GUID and home vertical are required"));
    }

    // A blank identifier returns nullopt without touching the error, unlike the lookups above that
    // clear it. A caller that reuses an error string can therefore still find old text in it after
    // this call.
    error = QStringLiteral("left alone");
    EXPECT_EQ(store->account_home_for_identifier(QStringLiteral("   "), &error), std::nullopt);
    EXPECT_EQ(error, QStringLiteral("left alone"));
    RawConnection raw(path());
    // The addresses used here all contain "example", which a hex digest cannot, so a match would
    // mean that a readable address had been stored in place of its hash.
    EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from account_home_cache where "
                                        "identifier_hash like '%example%'")),
        QStringLiteral("0"));
}

TEST_F(StateStoreTest, ActiveSessionIsOneRowReplacedOnSave)
{
    auto store = open_store();
    DesktopActiveSession session;
    session.home_vertical = QStringLiteral(" eu1");
    session.current_vertical = QStringLiteral("us2 ");
    session.app_base_url = QUrl(QStringLiteral("https://eu1.example"));
    session.secure_store_key = QStringLiteral("mobile.session.EU1");
    session.global_account_guid = QStringLiteral("guid-1");
    session.auth_stale = true;
    // Set against its default of true, so that reading false proves the column is stored and the
    // replacement below has something to reset.
    session.remembered = false;
    session.session_expires_at = 1900000000;
    session.last_validated_at = 1800000000;
    ASSERT_TRUE(store->save_active_session(session));

    QString error = QStringLiteral("stale");
    auto read = store->active_session(&error);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(read->home_vertical, QStringLiteral("EU1"));
    EXPECT_EQ(read->current_vertical, QStringLiteral("US2"));
    EXPECT_EQ(read->app_base_url, session.app_base_url);
    EXPECT_TRUE(read->api_base_url.isEmpty());
    EXPECT_EQ(read->secure_store_key, session.secure_store_key);
    EXPECT_TRUE(read->auth_stale);
    EXPECT_FALSE(read->remembered);
    EXPECT_EQ(read->session_expires_at, 1900000000);
    EXPECT_EQ(read->last_validated_at, 1800000000);
    EXPECT_GE(read->updated_at, now() - 5);

    // Leaves most fields at their defaults. Reading remembered as true again, after the first
    // session stored false, shows that the save replaces the whole row and does not merge into it.
    DesktopActiveSession next;
    next.global_account_guid = QStringLiteral("guid-2");
    next.updated_at = 1700000000;
    ASSERT_TRUE(store->save_active_session(next));
    read = store->active_session();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->global_account_guid, QStringLiteral("guid-2"));
    EXPECT_TRUE(read->remembered);
    EXPECT_EQ(read->updated_at, 1700000000);
    RawConnection raw(path());
    // Every session is saved under the fixed id "active", which is what keeps the table at one
    // row.
    EXPECT_EQ(raw.rows(QStringLiteral("select session_id from active_session")),
        QStringList { QStringLiteral("active") });

    EXPECT_TRUE(store->clear_active_session(&error));
    EXPECT_EQ(store->active_session(&error), std::nullopt);
    EXPECT_TRUE(error.isEmpty());
    // Clearing again with no row left still succeeds, so signing out twice does no harm.
    EXPECT_TRUE(store->clear_active_session(&error));
}

TEST_F(StateStoreTest, WorkspaceContextsAndTheActiveWorkspace)
{
    auto store = open_store();
    // Neither a workspace id nor a kind is given. For a private workspace the store fills in the
    // id "private_workspace", while the account GUID is trimmed and the vertical upper-cased.
    DesktopWorkspaceContext personal;
    personal.global_account_guid = QStringLiteral(" guid-1 ");
    personal.display_name = QStringLiteral("Mine");
    personal.home_vertical = QStringLiteral("eu1");
    ASSERT_TRUE(store->save_workspace_context(personal));

    QString error = QStringLiteral("stale");
    // No active-workspace row: the personal workspace is the active one.
    auto active = store->active_workspace_context(QStringLiteral("guid-1"), &error);
    ASSERT_TRUE(active.has_value());
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(active->workspace_id, QStringLiteral("private_workspace"));
    EXPECT_EQ(active->kind, DesktopWorkspaceContext::Kind::Private);
    EXPECT_EQ(active->home_vertical, QStringLiteral("EU1"));
    EXPECT_TRUE(active->access_ready);
    EXPECT_FALSE(active->remote_access);

    // A team has no default id to fall back on, so the same omission is refused here until
    // workspace_id is set.
    DesktopWorkspaceContext team;
    team.global_account_guid = QStringLiteral("guid-1");
    team.kind = DesktopWorkspaceContext::Kind::Team;
    EXPECT_FALSE(store->save_workspace_context(team, &error));
    EXPECT_EQ(error, QStringLiteral("Global account GUID and workspace ID are required"));
    team.workspace_id = QStringLiteral(" team-7 ");
    team.open_url = QUrl(QStringLiteral("https://team.example/w/7"));
    team.remote_access = true;
    team.access_ready = false;
    team.updated_at = 1700000000;
    ASSERT_TRUE(store->save_workspace_context(team, &error));
    // The account is given with a trailing space and the team was saved as " team-7 "; both sides
    // are trimmed, so the ids still meet.
    ASSERT_TRUE(store->set_active_workspace(QStringLiteral("guid-1 "), QStringLiteral("team-7")));
    active = store->active_workspace_context(QStringLiteral("guid-1"));
    ASSERT_TRUE(active.has_value());
    EXPECT_EQ(active->workspace_id, QStringLiteral("team-7"));
    EXPECT_EQ(active->kind, DesktopWorkspaceContext::Kind::Team);
    EXPECT_EQ(active->open_url, team.open_url);
    EXPECT_TRUE(active->remote_access);
    EXPECT_FALSE(active->access_ready);
    EXPECT_EQ(active->updated_at, 1700000000);

    // A blank workspace id is accepted and makes the private workspace active again, whereas a
    // blank account GUID is refused just below.
    ASSERT_TRUE(store->set_active_workspace(QStringLiteral("guid-1"), QStringLiteral("   ")));
    EXPECT_EQ(store->active_workspace_context(QStringLiteral("guid-1"))->workspace_id,
        QStringLiteral("private_workspace"));
    EXPECT_FALSE(store->set_active_workspace(QStringLiteral(" "), QStringLiteral("x"), &error));
    EXPECT_EQ(error, QStringLiteral("Global account GUID and workspace ID are required"));

    // A kind stored with other spelling still reads as a team.
    RawConnection raw(path());
    // exec() hands back the error text, so an empty string means that the update ran.
    ASSERT_EQ(raw.exec(QStringLiteral("update workspace_contexts set kind = ' Team ' where "
                                      "workspace_id = 'team-7'")),
        QString());
    EXPECT_EQ(store->workspace_context(QStringLiteral("guid-1"), QStringLiteral("team-7"))->kind,
        DesktopWorkspaceContext::Kind::Team);
    EXPECT_EQ(raw.scalar(QStringLiteral("select open_url is null from workspace_contexts where "
                                        "workspace_id = 'private_workspace'")),
        QStringLiteral("1"));

    // The fallback to the private workspace needs a saved row: an account with none gets nullopt
    // and a cleared error, not a made-up context.
    error = QStringLiteral("stale");
    EXPECT_EQ(
        store->active_workspace_context(QStringLiteral("guid-unknown"), &error), std::nullopt);
    EXPECT_TRUE(error.isEmpty());
}
