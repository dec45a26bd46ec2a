/*
 * Persists the client's active session and each account's workspace details and workspace choice
 * in SQLite. The session is one row under a fixed key; workspace_contexts has one row per account
 * and workspace, and active_workspace has one row per account naming the chosen workspace. The
 * save methods are upserts, so saving again replaces the stored values. active_workspace_context
 * follows the choice from active_workspace into workspace_contexts, so a choice yields a result
 * only when save_workspace_context has stored the matching row. Account and workspace ids are
 * trimmed for both writing and reading, which keeps the keys of the two tables comparable.
 */
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/state/sqlite_desktop_state_store_p.h"

namespace vorlen::desktop {

using namespace state_store;

namespace {

// Each save, read and delete of the session uses this one key, so the table never gains a second
// session row through this class's session methods here.
const QString kActiveSessionId = QStringLiteral("active");

// Maps a blank workspace id to the private workspace, so callers may leave it out: "  " becomes
// the private id, while " w1 " becomes "w1".
QString workspace_id_or_private(const QString &workspace_id)
{
    const QString trimmed = workspace_id.trimmed();
    return trimmed.isEmpty() ? QString::fromLatin1(kDesktopPrivateWorkspaceId) : trimmed;
}

QString workspace_ids_required()
{
    return QStringLiteral("Global account GUID and workspace ID are required");
}

} // namespace

// Writes the whole session over the stored one. Nothing is merged with the old row, so a caller
// changing one field must pass the other fields too, usually by starting from active_session().
bool SqliteDesktopStateStore::save_active_session(
    const DesktopActiveSession &session, QString *error)
{
    QSqlQuery query(d->connection());
    query.prepare(QStringLiteral(
        "insert into active_session(session_id, home_vertical, current_vertical, app_base_url, "
        "api_base_url, secure_store_key, global_account_guid, auth_stale, remembered, "
        "session_expires_at, last_validated_at, updated_at) values(:session_id, :home_vertical, "
        ":current_vertical, :app_base_url, :api_base_url, :secure_store_key, "
        ":global_account_guid, :auth_stale, :remembered, :session_expires_at, "
        ":last_validated_at, :updated_at) on conflict(session_id) do update set home_vertical = "
        "excluded.home_vertical, current_vertical = excluded.current_vertical, app_base_url = "
        "excluded.app_base_url, api_base_url = excluded.api_base_url, secure_store_key = "
        "excluded.secure_store_key, global_account_guid = excluded.global_account_guid, "
        "auth_stale = excluded.auth_stale, remembered = excluded.remembered, session_expires_at "
        "= excluded.session_expires_at, last_validated_at = excluded.last_validated_at, "
        "updated_at = excluded.updated_at"));
    query.bindValue(QStringLiteral(":session_id"), kActiveSessionId);
    // Vertical codes are put in canonical form only when written. active_session() returns the
    // stored text as it stands, so the value read back can differ from the one passed in.
    query.bindValue(
        QStringLiteral(":home_vertical"), canonical_vertical_code(session.home_vertical));
    query.bindValue(
        QStringLiteral(":current_vertical"), canonical_vertical_code(session.current_vertical));
    query.bindValue(QStringLiteral(":app_base_url"), url_or_null(session.app_base_url));
    query.bindValue(QStringLiteral(":api_base_url"), url_or_null(session.api_base_url));
    query.bindValue(QStringLiteral(":secure_store_key"), session.secure_store_key);
    query.bindValue(QStringLiteral(":global_account_guid"), session.global_account_guid);
    // Flags are stored as 1 or 0, and the reader treats any nonzero integer as true.
    query.bindValue(QStringLiteral(":auth_stale"), session.auth_stale ? 1 : 0);
    query.bindValue(QStringLiteral(":remembered"), session.remembered ? 1 : 0);
    query.bindValue(
        QStringLiteral(":session_expires_at"), QVariant::fromValue(session.session_expires_at));
    query.bindValue(
        QStringLiteral(":last_validated_at"), QVariant::fromValue(session.last_validated_at));
    query.bindValue(
        QStringLiteral(":updated_at"), QVariant::fromValue(stamp_or_now(session.updated_at)));
    return exec_query(query, error);
}

// Returns nothing both when no session is stored and when the read fails; only the error output
// can tell a caller which it was.
std::optional<DesktopActiveSession> SqliteDesktopStateStore::active_session(QString *error) const
{
    // Read for every transfer a client starts: through SQLite's own API.
    KeptSqliteStatement query(d.get(),
        "select home_vertical, current_vertical, app_base_url, api_base_url, secure_store_key, "
        "global_account_guid, auth_stale, remembered, session_expires_at, last_validated_at, "
        "updated_at from active_session where session_id = ?1");
    // Bound parameters count from 1 here, while the result columns below count from 0 in the order
    // of the select list. Adding a column in the middle of the list shifts each later index.
    query.bind(1, kActiveSessionId);
    if (!query.next_row(error))
        return std::nullopt;
    DesktopActiveSession session;
    session.home_vertical = query.text(0);
    session.current_vertical = query.text(1);
    session.app_base_url = url_from_text(query.text(2));
    session.api_base_url = url_from_text(query.text(3));
    session.secure_store_key = query.text(4);
    session.global_account_guid = query.text(5);
    session.auth_stale = query.integer(6) != 0;
    session.remembered = query.integer(7) != 0;
    session.session_expires_at = query.integer(8);
    session.last_validated_at = query.integer(9);
    session.updated_at = query.integer(10);
    return session;
}

// Deletes only the session row. Workspace contexts and workspace choices stay, so they are still
// there when the same account is used again. Clearing when nothing is stored is not an error.
bool SqliteDesktopStateStore::clear_active_session(QString *error)
{
    QSqlQuery query(d->connection());
    query.prepare(QStringLiteral("delete from active_session where session_id = :session_id"));
    query.bindValue(QStringLiteral(":session_id"), kActiveSessionId);
    return exec_query(query, error);
}

// Inserts or replaces the context for one account and workspace. The conflict key is that pair, so
// one account can hold several workspaces and the same workspace id can appear under several
// accounts.
bool SqliteDesktopStateStore::save_workspace_context(
    const DesktopWorkspaceContext &context, QString *error)
{
    const QString guid = context.global_account_guid.trimmed();
    QString workspace_id = context.workspace_id.trimmed();
    const bool team = context.kind == DesktopWorkspaceContext::Kind::Team;
    // Only a private context may omit its workspace id. A private context with " " is stored under
    // the private id, whereas a team context with " " keeps an empty id and is refused by the next
    // check, instead of overwriting the private row.
    if (workspace_id.isEmpty() && !team)
        workspace_id = QString::fromLatin1(kDesktopPrivateWorkspaceId);
    if (guid.isEmpty() || workspace_id.isEmpty()) {
        set_error(error, workspace_ids_required());
        return false;
    }
    QSqlQuery query(d->connection());
    query.prepare(QStringLiteral(
        "insert into workspace_contexts(global_account_guid, workspace_id, kind, display_name, "
        "home_vertical, home_app_host, home_vertical_display_name, current_vertical, open_url, "
        "remote_access, access_ready, updated_at) values(:global_account_guid, :workspace_id, "
        ":kind, :display_name, :home_vertical, :home_app_host, :home_vertical_display_name, "
        ":current_vertical, :open_url, :remote_access, :access_ready, :updated_at) on "
        "conflict(global_account_guid, workspace_id) do update set kind = excluded.kind, "
        "display_name = excluded.display_name, home_vertical = excluded.home_vertical, "
        "home_app_host = excluded.home_app_host, home_vertical_display_name = "
        "excluded.home_vertical_display_name, current_vertical = excluded.current_vertical, "
        "open_url = excluded.open_url, remote_access = excluded.remote_access, access_ready = "
        "excluded.access_ready, updated_at = excluded.updated_at"));
    query.bindValue(QStringLiteral(":global_account_guid"), guid);
    query.bindValue(QStringLiteral(":workspace_id"), workspace_id);
    // The kind is written as one of two fixed words, which workspace_context() turns back into the
    // enum.
    query.bindValue(
        QStringLiteral(":kind"), team ? QStringLiteral("team") : QStringLiteral("private"));
    query.bindValue(QStringLiteral(":display_name"), context.display_name);
    query.bindValue(
        QStringLiteral(":home_vertical"), canonical_vertical_code(context.home_vertical));
    query.bindValue(QStringLiteral(":home_app_host"), context.home_app_host);
    query.bindValue(
        QStringLiteral(":home_vertical_display_name"), context.home_vertical_display_name);
    query.bindValue(
        QStringLiteral(":current_vertical"), canonical_vertical_code(context.current_vertical));
    query.bindValue(QStringLiteral(":open_url"), url_or_null(context.open_url));
    query.bindValue(QStringLiteral(":remote_access"), context.remote_access ? 1 : 0);
    query.bindValue(QStringLiteral(":access_ready"), context.access_ready ? 1 : 0);
    query.bindValue(
        QStringLiteral(":updated_at"), QVariant::fromValue(stamp_or_now(context.updated_at)));
    return exec_query(query, error);
}

// Looks up one context by the same trimmed pair that save_workspace_context() writes. A blank
// workspace id means the private workspace here as well.
std::optional<DesktopWorkspaceContext> SqliteDesktopStateStore::workspace_context(
    const QString &global_account_guid, const QString &workspace_id, QString *error) const
{
    QSqlQuery query(d->connection());
    query.prepare(QStringLiteral(
        "select global_account_guid, workspace_id, kind, display_name, home_vertical, "
        "home_app_host, home_vertical_display_name, current_vertical, open_url, remote_access, "
        "access_ready, updated_at from workspace_contexts where global_account_guid = "
        ":global_account_guid and workspace_id = :workspace_id"));
    query.bindValue(QStringLiteral(":global_account_guid"), global_account_guid.trimmed());
    query.bindValue(QStringLiteral(":workspace_id"), workspace_id_or_private(workspace_id));
    // A failed query and a missing row both end here, so an empty result alone does not prove that
    // the context is absent.
    if (!exec_query(query, error) || !query.next())
        return std::nullopt;
    DesktopWorkspaceContext context;
    context.global_account_guid = query.value(0).toString();
    context.workspace_id = query.value(1).toString();
    // Only "team", ignoring case and surrounding spaces, reads as Team: " TEAM " does, while an
    // empty or unknown word falls back to Private.
    context.kind
        = query.value(2).toString().trimmed().compare(QLatin1String("team"), Qt::CaseInsensitive)
            == 0
        ? DesktopWorkspaceContext::Kind::Team
        : DesktopWorkspaceContext::Kind::Private;
    context.display_name = query.value(3).toString();
    context.home_vertical = query.value(4).toString();
    context.home_app_host = query.value(5).toString();
    context.home_vertical_display_name = query.value(6).toString();
    context.current_vertical = query.value(7).toString();
    context.open_url = url_from_column(query.value(8));
    context.remote_access = query.value(9).toLongLong() != 0;
    context.access_ready = query.value(10).toLongLong() != 0;
    context.updated_at = query.value(11).toLongLong();
    return context;
}

// Records which workspace an account has chosen, replacing its earlier choice. It does not look in
// workspace_contexts, so a choice can be stored before its context; until then
// active_workspace_context() returns nothing.
bool SqliteDesktopStateStore::set_active_workspace(
    const QString &global_account_guid, const QString &workspace_id, QString *error)
{
    const QString guid = global_account_guid.trimmed();
    // Only the account can be missing at this point, because a blank workspace id is turned into
    // the private one when it is bound.
    if (guid.isEmpty()) {
        set_error(error, workspace_ids_required());
        return false;
    }
    QSqlQuery query(d->connection());
    query.prepare(QStringLiteral(
        "insert into active_workspace(global_account_guid, workspace_id, updated_at) "
        "values(:global_account_guid, :workspace_id, :updated_at) on "
        "conflict(global_account_guid) do update set workspace_id = excluded.workspace_id, "
        "updated_at = excluded.updated_at"));
    query.bindValue(QStringLiteral(":global_account_guid"), guid);
    query.bindValue(QStringLiteral(":workspace_id"), workspace_id_or_private(workspace_id));
    query.bindValue(QStringLiteral(":updated_at"), QVariant::fromValue(now_seconds()));
    return exec_query(query, error);
}

// Resolves the account's choice in two steps: first the chosen id, then the context stored for it.
std::optional<DesktopWorkspaceContext> SqliteDesktopStateStore::active_workspace_context(
    const QString &global_account_guid, QString *error) const
{
    const QString guid = global_account_guid.trimmed();
    // An account without a stored choice uses the private workspace. That default survives only if
    // the query below succeeds and finds no row; a failed query returns nothing rather than
    // falling back.
    QString workspace_id = QString::fromLatin1(kDesktopPrivateWorkspaceId);
    {
        // The inner block destroys this query, and so releases its statement, before
        // workspace_context() runs its own on the same connection.
        QSqlQuery query(d->connection());
        query.prepare(QStringLiteral("select workspace_id from active_workspace where "
                                     "global_account_guid = :global_account_guid"));
        query.bindValue(QStringLiteral(":global_account_guid"), guid);
        if (!exec_query(query, error))
            return std::nullopt;
        if (query.next())
            workspace_id = query.value(0).toString();
    }
    // Can still return nothing, since neither the default nor a stored choice guarantees a context
    // row.
    return workspace_context(guid, workspace_id, error);
}

} // namespace vorlen::desktop
