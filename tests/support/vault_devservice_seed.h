#pragma once

#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_crypto.h"
#include "devservice/core/dev_service_host.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace vorlen::desktop::vault::testing {

// An account as its owner holds it after unlocking: the session and, once made, the user key
// material (the UMK and the access public key) that later vaults and grants use.
struct SeedAccount
{
    QString username;
    QString cookie;
    QString password; // the Vault password
    QString recovery_phrase;
    bool has_key_material = false;
    Key32 umk{};
    Bytes access_public_key;
};

struct SeedVault
{
    QString vault_id;
    QString root_object_id;
    QString team_id;
    bool is_vault_intake = false;
    QString authorization_generation = QStringLiteral("1");
    Key32 root_dir_key{};
    Key32 tmk{};
    VaultIntakeKeyContext intake;
};

// The personal workspace record the service lists for this vault, as `/api/v1/vault/list` gives
// it: a case changes a field of it to make the list say something else.
QJsonObject seed_vault_list_record(const SeedVault &vault);

struct SeedObject
{
    QString object_id;
    QString parent_object_id;
    QString name;
};

// A finished file upload: the key and format the download side needs.
struct SeedFile
{
    QString object_id;
    QString parent_object_id;
    QString name;
    Key32 file_key{};
    VaultEncryptedFileFormat format;
};

// A finished anonymous intake upload: what the owner needs to open the file and its note.
struct SeedIntakeFile
{
    QString object_id;
    QString name;
    Key32 file_key{};
    VaultEncryptedFileFormat format;
    std::optional<VaultIntakeSenderNoteEnvelope> encrypted_sender_note;
};

// What an anonymous sender tells the intake: its note and code travel with every call.
struct SeedIntakeSender
{
    QString sender_note;
    QString access_code;
    QString upload_prepare_token; // a verified challenge's; empty: the helper passes one
};

// A share link made with real keys, and the secrets the share-link service keeps to itself.
struct SeedShareLink
{
    VaultCreateShareLinkRequest request;
    QString public_locator_hash_b64;
    Key32 locator{};
    Key32 fragment_secret{};
    Key32 guest_key{};
    VaultShareLink created; // empty until created
};

// One request to a block URL, with no cookie and no redirect followed.
struct SeedBlockReply
{
    int status = 0;
    QByteArray body;
    qint64 content_length = -1; // as announced
};

// A folder granted to a second account: its objects' metadata is made with the folder's own
// scope key, which is sealed to the grantee's access key.
struct SeedSharedFolder
{
    SeedObject folder;
    Key32 scope_key{};
    std::vector<SeedObject> children;
};

// Creates vaults through the real client with real key material, as the provisioning service
// would; the service's control surface stands in only for what another party does (team
// membership, grants). Every call blocks; failures come back empty with last_error() set.
class VaultDevServiceSeed
{
public:
    explicit VaultDevServiceSeed(devservice::DevServiceHost &host, QString region = QString());

    // A signed-in account of the service, added when it is new. Its secrets are made from the
    // username, so a test can unlock with them.
    [[nodiscard]] SeedAccount account(const QString &username);
    [[nodiscard]] VaultClientConfig config(const SeedAccount &account,
                                           const QString &authorization_generation = QString()) const;

    // The account's first personal vault, with user key material made from its password and
    // recovery phrase.
    [[nodiscard]] std::optional<SeedVault> first_personal_vault(SeedAccount &account,
                                                                const QString &name);
    // A further personal vault under the held UMK; its request carries no user key material.
    [[nodiscard]] std::optional<SeedVault> personal_vault(const SeedAccount &account,
                                                          const QString &name);
    // A Vault Intake vault (personal) with its key pair and settings.
    [[nodiscard]] std::optional<SeedVault> intake_vault(const SeedAccount &account,
                                                        const QString &name,
                                                        const VaultIntakeSettings &settings,
                                                        const QString &access_code);
    // A team vault made by `creator`, with the creator's and the owner's TMK grants. Both need
    // key material; the team is set up on the service first.
    [[nodiscard]] std::optional<SeedVault> team_vault(const SeedAccount &creator,
                                                      const SeedAccount &owner,
                                                      const QString &team_id, const QString &name);
    // A folder under `parent_object_id` (the root when empty), its metadata made with `key`
    // (the root directory key when null) and indexed for search within `search_scope_id`
    // (the vault's root when empty).
    [[nodiscard]] std::optional<SeedObject> folder(const SeedAccount &account,
                                                   const SeedVault &vault,
                                                   const QString &parent_object_id,
                                                   const QString &name,
                                                   const Key32 *key = nullptr,
                                                   const QString &search_scope_id = QString());
    // A folder of `vault` granted to `grantee` (who gets key material of its own first), with
    // child folders made under the folder's scope key.
    [[nodiscard]] std::optional<SeedSharedFolder>
    shared_folder(const SeedAccount &owner, const SeedVault &vault, SeedAccount &grantee,
                  const QString &name, bool can_write, const QStringList &child_names);

    // A file uploaded as the transfer worker does it: blocks of 32 MiB named "part-N", each
    // encrypted and put to its target, completed one by one, then finalised with the V1
    // manifest tag and final metadata that commits to the format.
    [[nodiscard]] std::optional<SeedFile> upload_file(const SeedAccount &account,
                                                      const SeedVault &vault,
                                                      const QString &parent_object_id,
                                                      const QString &name,
                                                      const QByteArray &content);
    // Files as a finished upload leaves them (one revision, the final metadata committing to
    // the format and the plaintext digest), put into the service's state through its control
    // surface in one call: for trees too many to upload one by one. No block is stored, so
    // none of them can be downloaded. `names` and `contents` pair by index.
    [[nodiscard]] bool stored_files(const SeedVault &vault, const QString &parent_object_id,
                                    const QStringList &names, const std::vector<QByteArray> &contents);
    // The token an intake vault's public address names it by.
    [[nodiscard]] QString intake_token(const SeedVault &vault);
    // The prepare body of one file as an anonymous sender makes it (metadata and file key sealed
    // to the intake's public key, a random name token), for a vault whose manifest reports
    // `vault_id` and `public_key`; the file key is drawn into `file_key`.
    [[nodiscard]] static VaultIntakePrepareUploadRequest
    intake_prepare_request(const QString &vault_id, const Bytes &public_key,
                           const QString &parent_object_id, const QString &name,
                           const QByteArray &content, const SeedIntakeSender &sender,
                           Key32 &file_key);
    // An upload to the intake named by `token` by a sender holding no cookie: the manifest is
    // loaded, a challenge is passed (unless the sender brings a verified one), the blocks are
    // put, completed and finalised with the V1 manifest tag, committing metadata and, when the
    // sender wrote one, the note sealed to the intake. The file lands under `parent_object_id`
    // (the intake vault's root, which the sender's link names).
    [[nodiscard]] std::optional<SeedIntakeFile> intake_upload(const QString &token,
                                                              const QString &parent_object_id,
                                                              const QString &name,
                                                              const QByteArray &content,
                                                              SeedIntakeSender sender);
    // A share link of `file` as the share-link service makes it: a fresh locator, fragment
    // secret and guest key, the management wraps under the root directory key, the file key
    // wrapped for the guest. `share_link_request` only builds it; `share_link` creates it too.
    [[nodiscard]] static SeedShareLink share_link_request(const SeedVault &vault,
                                                          const SeedFile &file,
                                                          int expires_in_days,
                                                          int max_downloads = 0);
    [[nodiscard]] std::optional<SeedShareLink> share_link(const SeedAccount &account,
                                                          const SeedVault &vault,
                                                          const SeedFile &file,
                                                          int expires_in_days,
                                                          int max_downloads = 0);

    // The block plan of a file of `size` bytes, as the transfer worker makes it.
    [[nodiscard]] static std::vector<VaultUploadBlockDescriptor> block_plan(qint64 size);
    [[nodiscard]] static SeedBlockReply block_request(
        const QByteArray &verb, const QUrl &url,
        const std::vector<std::pair<QString, QString>> &headers, const QByteArray &body);

    // The rename request of an object as the browser builds it, under `key`.
    [[nodiscard]] VaultRenameObjectRequest rename_request(const SeedVault &vault,
                                                          const SeedObject &object,
                                                          const QString &new_name,
                                                          int metadata_generation,
                                                          const Key32 *key = nullptr) const;
    // One move metadata update of an object into `destination`.
    [[nodiscard]] VaultMoveMetadataUpdate move_update(const SeedVault &vault,
                                                      const SeedObject &object,
                                                      const QString &destination,
                                                      int expected_generation) const;

    // POSTs a JSON body to the service's control surface; the reply's status.
    int control(const QString &path, const QJsonObject &body);

    [[nodiscard]] QString last_error() const { return last_error_; }

private:
    [[nodiscard]] std::optional<SeedVault> create(const SeedAccount &account,
                                                  VaultCreateVaultRequest request,
                                                  SeedVault vault);
    [[nodiscard]] VaultEncryptedMetadata folder_metadata(const Key32 &key, const QString &vault_id,
                                                         const QString &parent_object_id,
                                                         const QString &object_id,
                                                         const QString &name,
                                                         int generation) const;

    devservice::DevServiceHost &host_;
    QString region_;
    QString last_error_;
};

} // namespace vorlen::desktop::vault::testing
