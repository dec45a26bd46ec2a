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

    // The public intake's upload call, which names its vault by the intake's token.
    struct IntakeCall
    {
        Vault::Intake *intake = nullptr;
    };

    DevService &service;
    Vault &v;
    const DevRequest &request;
    QString region;
    QString guid;
    std::int64_t now = 0;
    std::optional<IntakeCall> intake_call = std::nullopt;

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
    DevReply sync_snapshot(Record &vault, const Access &access);
    DevReply prepare_upload(Record &vault, const Access &access);
    DevReply refresh_upload(Record &vault, const Access &access);
    DevReply complete_upload(Record &vault, const Access &access);
    DevReply finalize_upload(Record &vault, const Access &access);
    DevReply prepare_download(Record &vault, const Access &access);
    DevReply settings(Record &vault, const Access &access);
    DevReply update_settings(Record &vault, const Access &access);
    DevReply update_branding(Record &vault, const Access &access);
    DevReply upload_logo(Record &vault, const Access &access);
    DevReply delete_logo(Record &vault, const Access &access);
    DevReply list_share_links(Record &vault, const Access &access);
    DevReply create_share_link(Record &vault, const Access &access);
    DevReply revoke_share_link(Record &vault, const Access &access, const QString &link_id);
    QJsonObject share_link_json(const Record &vault, const Access &access, const Vault::ShareLink &link) const;
    DevReply intake_sender_note(Record &vault, const Access &access, const QString &object_id);
    QJsonObject settings_json(const Record &vault, const Access &access) const;
    QJsonObject branding_json(const Record &vault) const;
    // Anonymous routes: a branding logo by its address and the public intake by its token.
    std::optional<DevReply> route_public();
    // The intake's rules on what a sender sends with each upload call: note, access code,
    // folders. The refusal, if any.
    std::optional<DevReply> refuse_intake_rules(const Record &vault, const QJsonObject &body, bool directories) const;
    // The intake by its token when it takes uploads now.
    Vault::Intake *active_intake(const QString &token, Record **vault);
    // The block bodies of every revision of an object that leaves the store.
    static void drop_bodies(const Object &object);
    // An unfinished upload given up: its bodies, and the PUT URLs that would still fill them.
    void drop_upload(const QString &object_id);
    // The object's upload, just finalised, leaves the open ones and is kept for a repeat of its
    // finalisation.
    void set_aside_finished_upload(const QString &object_id);
    // An object that leaves the store takes its finished upload's records with it: they name
    // bodies that went with the object, and a kept state holding them could not be read back.
    void forget_finished_uploads(const QString &vault_id, const QString &object_id);
    // A vault that leaves the store takes its upload sessions and uploads, open ones' bodies too.
    void forget_uploads_of_vault(const QString &vault_id);
    // A new upload session.
    void add_session(const Vault::UploadSession &session);
    static void add_tombstone(Record &vault, const Vault::Tombstone &tombstone);
    // The sign-in behind this request's cookie; empty without one.
    QString client() const;
    // Earlier revisions beyond the vault's count go, with their bodies.
    static void trim_revisions(Record &vault, Object &object);

    // Upload sessions: the open upload a body names, or the refusal (404 unknown, 403 another
    // session's, 409 the vault pending deletion); `keys` are required, the session token
    // optional. A finished upload set aside answers for its own session.
    std::optional<DevReply> refuse_upload(
        Record &vault, const QJsonObject &body, const QStringList &keys, Vault::Upload **upload);
    // A new block URL for one block, with its capability stored.
    QJsonObject block_target(const QString &vault_id, const QString &object_id, int version,
        const Vault::StoredBlock &block, int index, const QByteArray &method);
    // Cipher bytes of the account's open uploads, which count against its quota.
    std::int64_t planned_bytes_of(const QString &account) const;
};

} // namespace vorlen::devservice
