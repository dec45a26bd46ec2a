#pragma once

#include "devservice/core/dev_service.h"
#include "devservice/vault/dev_service_vault.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>

namespace vorlen::devservice {

// One vault API request: the caller, the service's state and the shared checks that every
// route runs. Lives only while the service's lock is held.
struct DevService::VaultRoutes
{
    using Record = Vault::VaultRecord;
    using Object = Vault::Object;

    // What the caller may do in one vault.
    struct Access
    {
        bool any = false; // holds a grant of some kind
        bool full = false; // owner or team member: the whole vault
        bool owner = false; // the personal vault's owner or the team's owner
        bool revoked = false;
        QList<const Vault::ScopeGrant *> scopes; // shared folders, when not `full`
    };

    DevService &service;
    Vault &v;
    const DevRequest &request;
    QString region;
    QString guid;
    std::int64_t now = 0;

    // Entry: nothing for paths that are not the vault API's.
    std::optional<DevReply> route();

    // Shared checks.
    static DevReply refuse(int status, const QString &code, const QString &why);
    static DevReply invalid(const QString &why);
    void purge();
    Access access_of(const Record &vault) const;
    // The vault the caller may reach, or the refusal: 404 without a grant, 403 when revoked.
    std::optional<DevReply> refuse_vault(const QString &id, Record **vault, Access *access);
    // The generation header rule: required equal on writes, equal when present on reads.
    std::optional<DevReply> refuse_generation(const Record &vault, bool write) const;
    // What every object write checks first: some write access at all, then the generation.
    std::optional<DevReply> refuse_object_write(const Record &vault, const Access &access) const;
    bool in_scope(const Record &vault, const Access &access, const QString &object_id) const;
    bool can_write_at(const Record &vault, const Access &access, const QString &object_id) const;
    // The live folder's id when it is one; the root of the first grant otherwise.
    static bool at_or_below(const Record &vault, const QString &object_id, const QString &top);
    static QStringList ancestors(const Record &vault, const QString &object_id); // top first
    static QStringList subtree(const Record &vault, const QString &object_id); // object first
    static bool live(const Record &vault, const QString &object_id);
    std::int64_t stored_bytes_of(const QString &account) const;
    QString email_of(const QString &account) const;
    QString team_owner(const Record &vault) const;
    void record(Record &vault, const QString &type, const Object *target, std::int64_t bytes_before = 0,
        std::int64_t bytes_after = 0);

    // JSON the routes answer with.
    QJsonObject storage_json(const Record &vault, bool owner) const;
    QJsonObject entry_json(const Record &vault, const Object &object) const;
    QJsonObject folder_json(const Record &vault, const Object &object, bool active) const;
    static QString id_path(const Record &vault, const QString &object_id, const QString &top);
    static QJsonObject deletion_json(std::int64_t deleting_at, std::int64_t fully_deleted_at);
    QJsonObject unlock_json(const Vault::UserKeyMaterial &material, const QString &wrap_type) const;

    // The routes.
    DevReply list();
    DevReply unlock_user();
    DevReply create_vault();
    DevReply delete_vault(Record &vault, const Access &access);
    DevReply restore_vault(Record &vault, const Access &access);
    DevReply unlock_vault(Record &vault, const Access &access);
    DevReply unlock_scope(Record &vault, const Access &access, const QString &scope_id);
    DevReply overview(Record &vault, const Access &access);
    DevReply browser(Record &vault, const Access &access);
    DevReply search(Record &vault, const Access &access);
    DevReply activity(Record &vault, const Access &access);
    DevReply intakes(Record &vault, const Access &access);
    DevReply folders(Record &vault, const Access &access);
    DevReply create_folder(Record &vault, const Access &access, const QJsonObject &body);
    DevReply rename_object(Record &vault, const Access &access, const QJsonObject &body);
    DevReply move_objects(Record &vault, const Access &access, const QJsonObject &body);
    DevReply delete_objects(Record &vault, const Access &access);
    DevReply restore_objects(Record &vault, const Access &access);
};

} // namespace vorlen::devservice
