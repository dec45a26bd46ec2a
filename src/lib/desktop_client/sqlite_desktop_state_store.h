#pragma once

#include "desktop_client/desktop_account_home_cache.h"
#include "desktop_client/desktop_active_session.h"
#include "desktop_client/desktop_secure_store_cleanup_intent.h"
#include "desktop_client/desktop_vertical_endpoint.h"
#include "desktop_client/desktop_workspace_context.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QThread;

namespace vorlen::desktop {

inline constexpr const char *kDesktopStateDatabaseFileName = "vorlenfile-desktop.sqlite";

// The state database of a profile below `base` (the application data location, or a test
// folder): "<base>/vorlenfile-desktop.sqlite" for the default profile, else
// "<base>/profiles/<id>/vorlenfile-desktop.sqlite". The id must pass
// `canonical_desktop_profile_id`; otherwise the result is empty and *error says why.
QString desktop_state_path_in(
    const QString &base, const QString &profile_id, QString *error = nullptr);
// The same below the writable application data location.
QString desktop_state_default_path(const QString &profile_id, QString *error = nullptr);

// Key of a login identifier in the account home cache: a SHA-256 of the trimmed,
// lower-cased identifier under a fixed label, as 64 hex digits; empty for a blank one.
QString desktop_login_identifier_hash(const QString &identifier);

class SqliteDesktopStateStorePrivate;

// The one way to the local state database: one SQLite file per profile, one named
// connection per object, usable only on the thread that owns it. Every operation takes an
// optional error text last; success clears it, a read that finds nothing returns no value
// with an empty text.
class SqliteDesktopStateStore
{
public:
    explicit SqliteDesktopStateStore(QString database_path);
    ~SqliteDesktopStateStore();
    SqliteDesktopStateStore(const SqliteDesktopStateStore &) = delete;
    SqliteDesktopStateStore &operator=(const SqliteDesktopStateStore &) = delete;

    const QString &database_path() const;
    const QString &connection_name() const;
    // Null until `open` succeeds.
    QThread *owner_thread() const;

    // Connection and threading.
    [[nodiscard]] bool open(QString *error = nullptr);
    [[nodiscard]] bool move_to_thread(QThread *target, QString *error = nullptr);
    bool exec_sql(const QString &sql, QString *error = nullptr) const;

    // Settings.
    bool set_setting(const QString &key, const QString &value, QString *error = nullptr);
    bool remove_setting(const QString &key, QString *error = nullptr);
    std::optional<QString> setting(const QString &key, QString *error = nullptr) const;

    // Vertical endpoints and the account home cache.
    bool save_vertical_endpoint(const DesktopVerticalEndpoint &endpoint, QString *error = nullptr);
    std::optional<DesktopVerticalEndpoint> vertical_endpoint(
        const QString &code, QString *error = nullptr) const;
    bool save_account_home_cache(const DesktopAccountHomeCache &cache, QString *error = nullptr);
    bool update_account_home_cache_for_global_account(
        const DesktopAccountHomeCache &cache, QString *error = nullptr);
    std::optional<DesktopAccountHomeCache> account_home_for_identifier(
        const QString &identifier, QString *error = nullptr) const;
    std::optional<DesktopAccountHomeCache> account_home_for_hash(
        const QString &identifier_hash, QString *error = nullptr) const;

    // Active session and workspace contexts.
    bool save_active_session(const DesktopActiveSession &session, QString *error = nullptr);
    std::optional<DesktopActiveSession> active_session(QString *error = nullptr) const;
    bool clear_active_session(QString *error = nullptr);
    bool save_workspace_context(const DesktopWorkspaceContext &context, QString *error = nullptr);
    std::optional<DesktopWorkspaceContext> workspace_context(const QString &global_account_guid,
        const QString &workspace_id, QString *error = nullptr) const;
    bool set_active_workspace(
        const QString &global_account_guid, const QString &workspace_id, QString *error = nullptr);
    std::optional<DesktopWorkspaceContext> active_workspace_context(
        const QString &global_account_guid, QString *error = nullptr) const;

    // Secure-store clean-up queue. References are bound unchanged, never trimmed.
    bool enqueue_secure_store_cleanup(
        const QStringList &refs, const QString &reason, QString *error = nullptr);
    std::vector<DesktopSecureStoreCleanupIntent> pending_secure_store_cleanup(
        std::int64_t now, QString *error = nullptr) const;
    bool finish_secure_store_cleanup(const QString &ref, QString *error = nullptr);
    bool retry_secure_store_cleanup(const QString &ref, std::int64_t now, QString *error = nullptr);
    bool defer_secure_store_cleanup(const QString &ref, std::int64_t now, QString *error = nullptr);
    // Whether the check ran; *live is "in use" unless a successful check found it free.
    [[nodiscard]] bool secure_store_ref_is_live(
        const QString &ref, bool *live, QString *error = nullptr) const;
    std::int32_t secure_store_cleanup_count(QString *error = nullptr) const;

private:
    // Schema steps run by `open`, in their own file.
    bool migrate(QString *error);
    bool ensure_column(const QString &table, const QString &column, const QString &declaration,
        QString *error) const;
    bool migrate_relay_resume_transfers(QString *error) const;
    bool migrate_vault_intake_columns(QString *error) const;
    bool migrate_sensitive_relay_share_metadata_v2(QString *error) const;
    bool migrate_secure_store_cleanup(QString *error) const;

    std::unique_ptr<SqliteDesktopStateStorePrivate> d;
};

} // namespace vorlen::desktop
