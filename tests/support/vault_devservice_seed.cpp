/*
 * Seeds a dev service with accounts, vaults, folders, files, intake uploads and share links, doing
 * the client-side encryption here and sending the results through VaultClient or as POSTs to the
 * /__dev/ control paths. An account comes first, its first personal vault fills in its keys, and
 * the ids and root key in the returned SeedVault feed the later calls. An upload runs prepare,
 * then put and complete for each block, then finalize. Steps that can fail return nullopt or false
 * and leave the reason in last_error_, while metadata that cannot be sealed in the shared helpers
 * ends the program.
 */
#include "support/vault_devservice_seed.h"

#include "native_client/serialized_http_client.h"

#include "client_side_crypto/vault_encryption.h"
#include "crypto_hash/digest.h"
#include "desktop_client/vault/vault_download_auth.h"
#include "desktop_client/vault/vault_encrypted_metadata.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QNetworkRequest>
#include <QUuid>

#include <map>
#include <mutex>

namespace vorlen::desktop::vault::testing {

// Describes the whole vault as seen by a member who can write: no scope object, and the root
// object as search scope, which is also what folder() and upload_file() index under by default.
// The display name is a fixed text and does not follow the name the vault was created with.
QJsonObject seed_vault_list_record(const SeedVault &vault)
{
    return QJsonObject{{QStringLiteral("id"), vault.vault_id},
                       {QStringLiteral("workspace_id"), vault.vault_id},
                       {QStringLiteral("display_name"), QStringLiteral("Archive")},
                       {QStringLiteral("workspace_type"), QStringLiteral("personal")},
                       {QStringLiteral("root_object_id"), vault.root_object_id},
                       {QStringLiteral("scope_object_id"), QString()},
                       {QStringLiteral("search_scope_object_id"), vault.root_object_id},
                       {QStringLiteral("is_shared_scope"), false},
                       {QStringLiteral("can_write"), true},
                       {QStringLiteral("authorization_generation"), vault.authorization_generation}};
}

namespace {

// Lower-case UUID without braces, for objects whose id is chosen on this side. Because folder()
// and stored_files() know the id before the service does, they can bind it into the very first
// envelope, which upload_file() cannot.
QString new_object_id()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

// The tag is computed with the file key over the whole manifest, so the manifest needs its object
// id, sizes and every block before this is called. The upload methods therefore call it after
// their block loop; a block added later would not be covered by the tag.
VaultEncryptedFileFormat v1_format(const Key32 &file_key, const vorlen::vault::VaultV1Manifest &manifest)
{
    const vorlen::vault::Tag32 tag = vorlen::vault::make_vault_v1_manifest_auth_tag(file_key, manifest);
    VaultEncryptedFileFormat format;
    format.format_id = QString::fromLatin1(kVaultV1FormatId);
    format.format_version = 1;
    format.chunk_nonce_scheme = QString::fromLatin1(kVaultV1ChunkNonceScheme);
    format.manifest_auth_algorithm = QString::fromLatin1(kVaultV1ManifestAuthAlgorithm);
    format.manifest_auth_tag_b64 = QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(tag.data()), static_cast<qsizetype>(tag.size()))
            .toBase64());
    return format;
}

// The final envelope binds the object and commits to the format it was stored in.
QJsonObject committed_payload(QJsonObject payload, const QString &object_id,
                              const VaultEncryptedFileFormat &format)
{
    // Uploads also pass these five format values separately as encrypted_file_format, so both
    // places must be filled from the same `format`. The payload is taken by value, and the
    // caller's own object stays as it was.
    payload.insert(QStringLiteral("object_uuid"), object_id);
    payload.insert(QStringLiteral("format_id"), format.format_id);
    payload.insert(QStringLiteral("format_version"), format.format_version);
    payload.insert(QStringLiteral("chunk_nonce_scheme"), format.chunk_nonce_scheme);
    payload.insert(QStringLiteral("manifest_auth_algorithm"), format.manifest_auth_algorithm);
    payload.insert(QStringLiteral("manifest_auth_tag_b64"), format.manifest_auth_tag_b64);
    return payload;
}

// Argon2id at the vault's cost takes most of a second and a quarter GiB of memory, and nearly
// every vault test seeds an account: each password's key is derived once per process, with one
// salt of its own, and every account made from it still gets a fresh UMK and access key pair.
struct PassphraseKey
{
    // Salt and key belong together: user_key_material() sends the salt along with the wrapped UMK,
    // and only that salt with the same password gives this key again.
    vorlen::vault::Array16 salt{};
    Key32 kek{};
};

// Returns a copy, so the caller holds nothing inside the map once the lock is released. The cache
// is keyed by the password alone; account() builds the password from the username, so the same
// username in several tests of one process costs one derivation.
PassphraseKey passphrase_key(const QString &password)
{
    static std::mutex mutex;
    static std::map<QString, PassphraseKey> keys;
    // The lock is held through the derivation as well, so two threads asking for the same new
    // password derive it once and get the same salt. The price is that a thread asking for another
    // password waits too.
    const std::lock_guard lock(mutex);
    const auto known = keys.find(password);
    if (known != keys.end())
        return known->second;
    PassphraseKey key;
    key.salt = vorlen::vault::random_salt_16();
    const QByteArray utf8 = password.toUtf8();
    key.kek = vorlen::vault::derive_passphrase_kek_argon2id(
        std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())), key.salt,
        vorlen::vault::kVaultArgon2idOpsLimit, vorlen::vault::kVaultArgon2idMemLimit);
    keys.emplace(password, key);
    return key;
}

// The same material create_user_key_material makes, around the password's shared key. Empty
// inputs go to it, so that they fail with its words.
VaultUserKeyMaterialCreateResult user_key_material(const QString &password,
                                                   const QString &recovery_phrase)
{
    // Only the phrase is trimmed for this test: a phrase made of blanks goes to
    // create_user_key_material(), while a password made of blanks carries on below.
    if (password.isEmpty() || recovery_phrase.trimmed().isEmpty())
        return create_user_key_material(password, recovery_phrase);
    namespace crypto = vorlen::vault;
    const PassphraseKey key = passphrase_key(password);
    VaultUserKeyMaterialCreateResult r;
    // The UMK must exist before the enrollment, which is made from it. It is then wrapped twice,
    // under the password's key and under the recovery key, so either of the two alone is enough to
    // get it back.
    r.umk = crypto::generate_random_key_32();
    const QByteArray phrase = recovery_phrase.toUtf8();
    const Key32 recovery_key = crypto::derive_recovery_wrap_key(
        std::string_view(phrase.constData(), static_cast<std::size_t>(phrase.size())));
    const crypto::MemberVaultEnrollmentPq enrollment
        = crypto::create_member_vault_enrollment_ml_kem_768(r.umk);
    // This is the cached salt that belongs to the password's key, not a new one. With any other
    // salt the password would derive a different key and the wrapped UMK next to it would not
    // open.
    r.umk_salt_b64 = encode_vault_b64(key.salt);
    r.wrapped_umk_b64 = encode_vault_b64(crypto::wrap_key_xchacha20poly1305(key.kek, r.umk));
    r.wrapped_recovery_umk_b64
        = encode_vault_b64(crypto::wrap_key_xchacha20poly1305(recovery_key, r.umk));
    r.wrapped_access_private_key_b64 = encode_vault_b64(enrollment.wrapped_access_private_key);
    r.access_public_key_b64 = encode_vault_b64(enrollment.access_public_key);
    r.access_public_key = enrollment.access_public_key;
    r.umk_wrap_algorithm = 1;
    r.access_key_algorithm = enrollment.access_key_algorithm;
    r.ok = true;
    return r;
}

} // namespace

// The region selects the base URL for client calls and control calls alike, so one seed object
// works against one region of the host.
VaultDevServiceSeed::VaultDevServiceSeed(devservice::DevServiceHost &host, QString region)
    : host_(host)
    , region_(std::move(region))
{
}

// The vault password and recovery phrase follow from the username, so a second call for the same
// name returns the same ones with a newly opened session. No UMK or access key is set here:
// first_personal_vault() fills them in, and the methods that wrap or seal with the account's keys
// need that to have happened.
SeedAccount VaultDevServiceSeed::account(const QString &username)
{
    SeedAccount account;
    account.username = username;
    account.password = QStringLiteral("vault password of ") + username;
    account.recovery_phrase = QStringLiteral("recovery phrase of ") + username;
    account.cookie = host_.service().open_session(username);
    // An empty cookie is taken to mean that the service does not know the user yet: the account is
    // added and the session opened again. A name that already has an account is thus reused and
    // not added twice. If the second attempt yields nothing either, the account is returned with
    // an empty cookie.
    if (account.cookie.isEmpty()) {
        devservice::DevAccount added;
        added.username = username;
        added.email = username + QStringLiteral("@example.test");
        // This differs from the vault password set above, so a test that mixes up signing in and
        // unlocking does not pass by chance.
        added.password = QStringLiteral("sign-in password of ") + username;
        host_.service().add_account(added);
        account.cookie = host_.service().open_session(username);
    }
    return account;
}

// Calls on an existing vault pass the generation held in its SeedVault, while create() has no
// vault yet and relies on the default argument. allow_local_http comes out false for a loopback
// address and true for any other; a host name is not parsed by QHostAddress, counts as not
// loopback and so gives true as well.
VaultClientConfig VaultDevServiceSeed::config(const SeedAccount &account,
                                              const QString &authorization_generation) const
{
    VaultClientConfig c;
    c.api_base_url = host_.base_url(region_);
    c.session_cookie = account.cookie;
    c.timeout_ms = 10000;
    c.authorization_generation = authorization_generation;
    // A service put on a non-loopback address of this machine stays plain http, as in the
    // agents' test configuration.
    c.allow_local_http = !QHostAddress(c.api_base_url.host()).isLoopback();
    return c;
}

// Posts a JSON body to one of the service's control paths and returns the raw HTTP status, which
// callers must check themselves. Neither a cookie nor a vault generation goes with the request, so
// it works without a signed-in account.
int VaultDevServiceSeed::control(const QString &path, const QJsonObject &body)
{
    // The paths passed in begin with a slash, so resolved() replaces whatever path the base URL
    // has and keeps its scheme, host and port.
    QNetworkRequest request(host_.base_url(region_).resolved(QUrl(path)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    native::SerializedHttpClient http;
    const native::SerializedHttpResponse response
        = http.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact), 10000, -1);
    // Success does not clear last_error_, so its text means something only right after a step has
    // reported failure.
    if (response.http_status < 200 || response.http_status > 299)
        last_error_ = QStringLiteral("%1 answered %2: %3")
                          .arg(path)
                          .arg(response.http_status)
                          .arg(QString::fromUtf8(response.body));
    return response.http_status;
}

// Seals a folder's name under `key`, bound to its vault and parent. An empty object_id selects the
// v1 envelope, as create() needs for a root; a known id selects v2. The generation is written as
// given, so the caller decides whether this is a first envelope (1) or a successor.
VaultEncryptedMetadata VaultDevServiceSeed::folder_metadata(const Key32 &key,
                                                            const QString &vault_id,
                                                            const QString &parent_object_id,
                                                            const QString &object_id,
                                                            const QString &name,
                                                            int generation) const
{
    // The root's id is the service's to choose: its envelope binds no object id (version 1).
    const VaultMetadataEncryptResult sealed = encrypt_vault_object_metadata(
        key, build_vault_metadata_payload(name, QStringLiteral("inode/directory"), 0), vault_id,
        parent_object_id, QStringLiteral("folder"), VaultMetadataGeneration(generation),
        VaultMetadataSchemaVersion(1), VaultObjectUuid(object_id),
        object_id.isEmpty() ? VaultMetadataAead::v1 : VaultMetadataAead::v2);
    // qFatal ends the program, so callers get sealed metadata or do not get control back, and none
    // of them checks for an error.
    if (!sealed.ok)
        qFatal("seeding could not encrypt metadata: %s", qPrintable(sealed.error));
    return sealed.metadata;
}

// The common last step of every vault kind: the caller has already put the root key in `vault` and
// its wrapped form in `request`, and the root's metadata and lookup token are added here. `vault`
// is a copy that is returned only when the service accepted the request, so a caller never sees
// one with half its ids.
std::optional<SeedVault> VaultDevServiceSeed::create(const SeedAccount &account,
                                                     VaultCreateVaultRequest request,
                                                     SeedVault vault)
{
    // The vault's id is the service's to choose, so the root's own metadata binds none yet.
    request.encrypted_metadata
        = folder_metadata(vault.root_dir_key, QString(), QString(), QString(), request.name, 1);
    // The vault and parent ids are empty for the same reason as in the metadata above, and both
    // must use the same name, which is why it is read from the request.
    request.name_lookup_token_b64 = make_vault_name_lookup_token_b64(
        vault.root_dir_key, QString(), QString(), QStringLiteral("folder"), request.name);
    VaultClient client(config(account));
    const VaultCreateVaultResult created = client.create_vault(request);
    if (!created.ok) {
        last_error_ = QStringLiteral("create_vault: %1 %2 %3")
                          .arg(created.http_status)
                          .arg(created.error_code, created.error);
        return std::nullopt;
    }
    // From here on the vault can be used: folder(), upload_file() and stored_files() bind vault_id
    // into their metadata and fall back to root_object_id when no parent is given. The
    // authorization generation is not read from the answer and stays as it came in with `vault`.
    vault.vault_id = created.vault_id;
    vault.root_object_id = created.root_object_id;
    vault.team_id = created.team_id;
    vault.is_vault_intake = created.is_vault_intake;
    return vault;
}

// Enrols the account and creates its vault in one request: besides the wrapped root key it carries
// the salt, both wraps of the UMK and the access key pair. Later vaults of the same account go
// through personal_vault(), which sends none of this.
std::optional<SeedVault> VaultDevServiceSeed::first_personal_vault(SeedAccount &account,
                                                                   const QString &name)
{
    const VaultUserKeyMaterialCreateResult material
        = user_key_material(account.password, account.recovery_phrase);
    // An empty password or recovery phrase ends here, before anything has been sent.
    if (!material.ok) {
        last_error_ = material.error;
        return std::nullopt;
    }
    SeedVault vault;
    vault.root_dir_key = vorlen::vault::generate_random_key_32();
    VaultCreateVaultRequest request;
    request.name = name;
    request.umk_wrap_algorithm = material.umk_wrap_algorithm;
    request.umk_salt_b64 = material.umk_salt_b64;
    request.wrapped_umk_b64 = material.wrapped_umk_b64;
    request.wrapped_recovery_umk_b64 = material.wrapped_recovery_umk_b64;
    request.wrapped_access_private_key_b64 = material.wrapped_access_private_key_b64;
    request.access_public_key_b64 = material.access_public_key_b64;
    request.access_key_algorithm = material.access_key_algorithm;
    // This closes the chain of keys: the password's key opens the UMK, the UMK opens the root key,
    // and the root key opens folder names and wrapped file keys.
    request.wrapped_root_dir_key_b64 = wrap_vault_key_b64(material.umk, vault.root_dir_key);
    std::optional<SeedVault> created = create(account, request, vault);
    // The account takes over the keys only after the service has accepted them. Had a failed
    // attempt stored its UMK, later vaults would be wrapped under a key that the service holds no
    // wrapped copy of. After a failure the call can simply be repeated and makes new material.
    if (created) {
        account.has_key_material = true;
        account.umk = material.umk;
        account.access_public_key = material.access_public_key;
    }
    return created;
}

// Needs an account that has been through first_personal_vault(). Only the new root key, wrapped
// under account.umk, is sent, so an account without its UMK would produce a wrap that its password
// cannot lead back to.
std::optional<SeedVault> VaultDevServiceSeed::personal_vault(const SeedAccount &account,
                                                             const QString &name)
{
    SeedVault vault;
    vault.root_dir_key = vorlen::vault::generate_random_key_32();
    VaultCreateVaultRequest request;
    request.name = name;
    request.wrapped_root_dir_key_b64 = wrap_vault_key_b64(account.umk, vault.root_dir_key);
    return create(account, request, vault);
}

// Like personal_vault(), with a key pair for outside senders added, so it needs the account's UMK
// too. Senders seal to the public key, and opening what they sent takes the private key, which
// goes to the service only wrapped under the UMK.
std::optional<SeedVault> VaultDevServiceSeed::intake_vault(const SeedAccount &account,
                                                           const QString &name,
                                                           const VaultIntakeSettings &settings,
                                                           const QString &access_code)
{
    SeedVault vault;
    vault.root_dir_key = vorlen::vault::generate_random_key_32();
    const VaultIntakeCreateKeyMaterial intake = create_vault_intake_key_material(account.umk);
    // The raw pair stays in the seed, so a test can open what a sender sealed without unwrapping
    // the private key first.
    vault.intake = {intake.private_key, intake.public_key, intake.algorithm};
    VaultCreateVaultRequest request;
    request.name = name;
    request.is_vault_intake = true;
    request.wrapped_root_dir_key_b64 = wrap_vault_key_b64(account.umk, vault.root_dir_key);
    request.vault_intake_public_key_b64 = intake.public_key_b64;
    request.wrapped_vault_intake_private_key_b64 = intake.wrapped_private_key_b64;
    request.vault_intake_key_algorithm = intake.algorithm;
    // The flag marks the settings as given; both are set together so that the caller's settings
    // count as part of the request.
    request.has_vault_intake_settings = true;
    request.vault_intake_settings = settings;
    request.vault_intake_access_code = access_code;
    return create(account, request, vault);
}

// Registers the team through the control path first and then creates the vault as `creator`. Both
// accounts need their access key pair by then, so each must have been through
// first_personal_vault(). When creator and owner are the same account, the team has one member
// entry and the request one sealed key.
std::optional<SeedVault> VaultDevServiceSeed::team_vault(const SeedAccount &creator,
                                                         const SeedAccount &owner,
                                                         const QString &team_id,
                                                         const QString &name)
{
    // A creator who is not the owner needs a role that creates team vaults.
    QJsonArray members{QJsonObject{{QStringLiteral("username"), creator.username},
                                   {QStringLiteral("role"), QStringLiteral("Manage Teams")}}};
    if (owner.username != creator.username)
        members.append(owner.username);
    // Integer division keeps the first digit of the status: 201 / 100 is 2 and passes, 404 / 100
    // is 4 and fails. control() has already stored the reason in last_error_.
    if (control(QStringLiteral("/__dev/vault/teams"),
                {{QStringLiteral("team_id"), team_id},
                 {QStringLiteral("owner"), owner.username},
                 {QStringLiteral("members"), members}})
        / 100 != 2)
        return std::nullopt;
    SeedVault vault;
    vault.root_dir_key = vorlen::vault::generate_random_key_32();
    // In a team vault the TMK takes the place of the UMK: it wraps the root key, and is itself
    // sealed to each member's public access key. Every member opens the same root key this way
    // without sharing a personal key.
    vault.tmk = vorlen::vault::generate_random_key_32();
    VaultCreateVaultRequest request;
    request.name = name;
    request.team_id = team_id;
    request.wrapped_root_dir_key_b64 = wrap_vault_key_b64(vault.tmk, vault.root_dir_key);
    request.sealed_tmk_b64 = seal_team_member_tmk_grant_b64(creator.access_public_key, vault.tmk);
    // A separate owner gets a grant of the same TMK, sealed to their own access key. For a creator
    // who is also the owner the grant above is already theirs.
    if (owner.username != creator.username)
        request.owner_sealed_tmk_b64
            = seal_team_member_tmk_grant_b64(owner.access_public_key, vault.tmk);
    return create(creator, request, vault);
}

// The optional arguments fall back to the vault's root: an empty parent or search scope means the
// root object, and a null key the root key. shared_folder() passes all three for the folders
// inside a shared one, which are sealed under the scope's key.
std::optional<SeedObject> VaultDevServiceSeed::folder(const SeedAccount &account,
                                                      const SeedVault &vault,
                                                      const QString &parent_object_id,
                                                      const QString &name, const Key32 *key,
                                                      const QString &search_scope_id)
{
    const Key32 &folder_key = key ? *key : vault.root_dir_key;
    // The parent is resolved once and read from `object` afterwards. Request, metadata and lookup
    // token must all name the same parent, so using the possibly empty argument further down would
    // bind the wrong one.
    SeedObject object{new_object_id(),
                      parent_object_id.isEmpty() ? vault.root_object_id : parent_object_id, name};
    VaultCreateFolderRequest request;
    request.parent_object_id = object.parent_object_id;
    request.client_object_id = object.object_id;
    request.encrypted_metadata = folder_metadata(folder_key, vault.vault_id,
                                                 object.parent_object_id, object.object_id, name, 1);
    request.name_lookup_token_b64 = make_vault_name_lookup_token_b64(
        folder_key, vault.vault_id, object.parent_object_id, QStringLiteral("folder"), name);
    // The index is built with the same key as the metadata but for a search scope rather than for
    // the parent, so folders at different depths share one scope.
    request.search_index = build_vault_private_search_index(
        folder_key, search_scope_id.isEmpty() ? vault.root_object_id : search_scope_id, name,
        QString());
    VaultClient client(config(account, vault.authorization_generation));
    const VaultMutationResult created = client.create_folder(vault.vault_id, request);
    if (!created.ok) {
        last_error_ = QStringLiteral("create_folder: %1 %2 %3")
                          .arg(created.http_status)
                          .arg(created.error_code, created.error);
        return std::nullopt;
    }
    return object;
}

// Splits a file into blocks of 33554432 bytes with a shorter last one, each 16 bytes longer once
// encrypted. For 70000000 bytes the count is (70000000 + 33554431) / 33554432 = 3, with plain
// sizes 33554432, 33554432 and 2891136; the last is 2891152 encrypted.
std::vector<VaultUploadBlockDescriptor> VaultDevServiceSeed::block_plan(qint64 size)
{
    // The same number is written out in upload_file(), intake_prepare_request() and
    // intake_upload(), as the announced block size and as the slice offset. All of them must
    // change together, or slices would no longer line up with the planned blocks.
    constexpr qint64 kBlock = 33554432;
    // An empty file still gets one block, with plain size 0 and encrypted size 16; the rounding
    // formula alone would give none and the upload loops would have nothing to send.
    const qint64 count = size == 0 ? 1 : (size + kBlock - 1) / kBlock;
    std::vector<VaultUploadBlockDescriptor> blocks;
    for (qint64 i = 0; i < count; ++i) {
        const qint64 plain = std::min(kBlock, size - i * kBlock);
        blocks.push_back({static_cast<int>(i), QStringLiteral("part-%1").arg(i), plain, plain + 16,
                          QStringLiteral("application/octet-stream")});
    }
    return blocks;
}

// Sends one request and waits for it in a local event loop, so other events of this thread are
// handled meanwhile. No account cookie is added, only the headers passed in. The status is 0 when
// no HTTP answer arrived, which the upload methods treat like any other failed put.
SeedBlockReply VaultDevServiceSeed::block_request(
    const QByteArray &verb, const QUrl &url,
    const std::vector<std::pair<QString, QString>> &headers, const QByteArray &body)
{
    QNetworkAccessManager network;
    QNetworkRequest request(url);
    // A redirect is handed back with its own 3xx status and not followed, so the caller sees what
    // this very URL answered.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    for (const auto &[name, value] : headers)
        request.setRawHeader(name.toUtf8(), value.toUtf8());
    // A GET goes out without `body`; every other verb carries it.
    QNetworkReply *reply = verb == "GET" ? network.get(request)
                                         : network.sendCustomRequest(request, verb, body);
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    // Whichever comes first ends the wait, the finished reply or the 60 second limit. Without the
    // timer a service that never answers would hold the test in exec() for good.
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(60000);
    loop.exec();
    SeedBlockReply out;
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    out.body = reply->readAll();
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    // -1 says that the answer had no length header, which keeps it apart from a stated length of
    // 0.
    out.content_length = length.isValid() ? length.toLongLong() : -1;
    // After a time-out the transfer is still running and has to be stopped before the reply is
    // deleted. Everything returned has been read by now, since abort() closes the reply.
    reply->abort();
    delete reply;
    return out;
}

// Goes the whole way of a client upload. The metadata is sealed twice: first without an object id
// so that the service can name the object, and again at the end with that id, the file format and
// the content's digest. Metadata and file key are sealed under the vault's root key whatever the
// parent is, as there is no key argument like the one in folder().
std::optional<SeedFile> VaultDevServiceSeed::upload_file(const SeedAccount &account,
                                                         const SeedVault &vault,
                                                         const QString &parent_object_id,
                                                         const QString &name,
                                                         const QByteArray &content)
{
    // Every result type used here has the header fields, so one helper serves prepare, complete
    // and finalize; it returns nullopt so that a caller can store the text and leave in one
    // statement.
    const auto fail = [this](const QString &what, const VaultResultHeader &r) {
        last_error_ = QStringLiteral("%1: %2 %3 %4").arg(what).arg(r.http_status).arg(r.error_code, r.error);
        return std::nullopt;
    };
    SeedFile file;
    file.parent_object_id = parent_object_id.isEmpty() ? vault.root_object_id : parent_object_id;
    file.name = name;
    // Each file has a random key of its own. It encrypts the blocks and authenticates the
    // manifest, and the service receives it only wrapped under the root key.
    file.file_key = generate_vault_file_key();
    const QJsonObject payload
        = build_vault_metadata_payload(name, QStringLiteral("application/octet-stream"), 0);
    // The service names the object, so the first envelope binds no object id yet.
    const VaultMetadataEncryptResult first = encrypt_vault_object_metadata(
        vault.root_dir_key, payload, vault.vault_id, file.parent_object_id, QStringLiteral("file"),
        VaultMetadataGeneration(1), VaultMetadataSchemaVersion(1), VaultObjectUuid(QString()),
        VaultMetadataAead::v1);
    if (!first.ok) {
        last_error_ = first.error;
        return std::nullopt;
    }
    VaultPrepareUploadFile planned;
    planned.parent_object_id = file.parent_object_id;
    planned.encrypted_metadata = first.metadata;
    planned.name_lookup_token_b64 = make_vault_name_lookup_token_b64(
        vault.root_dir_key, vault.vault_id, file.parent_object_id, QStringLiteral("file"), name);
    planned.search_index
        = build_vault_private_search_index(vault.root_dir_key, vault.root_object_id, name, QString());
    planned.plain_byte_size = content.size();
    planned.block_size_bytes = 33554432;
    planned.blocks = block_plan(content.size());
    planned.block_count = static_cast<int>(planned.blocks.size());
    planned.wrapped_file_key_b64 = wrap_vault_file_key_b64(vault.root_dir_key, file.file_key);
    VaultPrepareUploadRequest request;
    request.files = {planned};

    VaultClient client(config(account, vault.authorization_generation));
    const VaultPrepareUploadResult prepared = client.prepare_upload(vault.vault_id, request);
    // An accepted answer without files is refused as well, because files[0] is read from here on.
    if (!prepared.ok || prepared.files.empty())
        return fail(QStringLiteral("prepare_upload"), prepared);
    // Block encryption and manifest both take this id, so no content can be encrypted before the
    // prepare has been answered.
    file.object_id = prepared.files[0].object_id.trimmed();
    // A revision of an existing object finalises on top of the generation it already has.
    const int stored_generation = prepared.files[0].has_encrypted_metadata
        ? prepared.files[0].encrypted_metadata.metadata_generation
        : 1;
    const QString token = prepared.upload_prepare_token;
    vorlen::vault::VaultV1Manifest manifest;
    manifest.object_id = vault_object_id_bytes(file.object_id);
    manifest.plain_byte_size = static_cast<std::uint64_t>(content.size());
    // Blocks go up one at a time, each put and reported complete before the next starts. An early
    // return therefore leaves an upload on the service that has some of its blocks and was never
    // finalised.
    for (const VaultUploadBlockDescriptor &b : planned.blocks) {
        // Targets are looked up by block index, so the order in which the service lists them does
        // not matter. If an index occurs twice, the later one is used.
        const VaultUploadTarget *target = nullptr;
        for (const VaultUploadTarget &t : prepared.files[0].uploads) {
            if (t.block_index == b.block_index)
                target = &t;
        }
        if (!target) {
            last_error_ = QStringLiteral("Upload preparation did not return every block URL.");
            return std::nullopt;
        }
        // The slice starts at index times block size: block 2 of a 70000000 byte file begins at
        // 67108864 and has the 2891136 bytes that are left. The index goes into the encryption
        // too, so a block cannot be sealed under one number and sent under another.
        const VaultFileChunkEncryptResult sealed = encrypt_vault_file_chunk(
            file.file_key, file.object_id, b.block_index,
            QByteArrayView(content).sliced(b.block_index * qint64(33554432), b.plain_byte_size));
        // Method, URL and headers are taken from the target as the service gave them; nothing
        // about the storage address is assumed here.
        const SeedBlockReply put
            = block_request(target->method.toUtf8(), target->url, target->required_headers, sealed.data);
        if (put.status != 200 && put.status != 201 && put.status != 204) {
            last_error_ = QStringLiteral("block put %1: %2").arg(put.status).arg(QString::fromUtf8(put.body));
            return std::nullopt;
        }
        VaultCompleteUploadRequest complete;
        complete.object_id = file.object_id;
        complete.upload_prepare_token = token;
        // `done` is a copy, so clearing its blob_guid leaves the planned block as it was announced
        // in the prepare.
        VaultUploadBlockDescriptor done = b;
        done.blob_guid.clear();
        complete.blocks = {done};
        const VaultCompleteUploadResult completed = client.complete_upload(vault.vault_id, complete);
        if (!completed.ok)
            return fail(QStringLiteral("complete_upload"), completed);
        // The sizes come from the plan, not from the sealed bytes, so the manifest is right only
        // as long as encryption adds exactly the 16 bytes that block_plan() counts.
        manifest.cipher_byte_size += static_cast<std::uint64_t>(b.cipher_byte_size);
        manifest.blocks.push_back({static_cast<std::uint64_t>(b.block_index),
                                   static_cast<std::uint64_t>(b.plain_byte_size),
                                   static_cast<std::uint64_t>(b.cipher_byte_size)});
    }
    // The loop has added every block by now, so the tag covers the complete manifest.
    file.format = v1_format(file.file_key, manifest);
    // The transfer worker commits the plaintext digest too; Vault Sync proves moves by it.
    QJsonObject committed = committed_payload(payload, file.object_id, file.format);
    committed.insert(QStringLiteral("plaintext_sha256_b64"),
        QString::fromLatin1(vorlen::crypto::sha256(content).toBase64()));
    // This envelope replaces the prepare's one: the generation goes up by one, and v2 is possible
    // because the object id is known.
    const VaultMetadataEncryptResult last = encrypt_vault_object_metadata(
        vault.root_dir_key, committed, vault.vault_id, file.parent_object_id,
        QStringLiteral("file"), VaultMetadataGeneration(stored_generation + 1), VaultMetadataSchemaVersion(1),
        VaultObjectUuid(file.object_id), VaultMetadataAead::v2);
    if (!last.ok) {
        last_error_ = last.error;
        return std::nullopt;
    }
    VaultFinalizeUploadRequest finalize;
    finalize.object_id = file.object_id;
    finalize.upload_prepare_token = token;
    // The service is told which generation the new envelope replaces, while the envelope itself
    // carries one more. Both come from stored_generation and must stay one apart.
    finalize.expected_metadata_generation = stored_generation;
    finalize.encrypted_metadata = last.metadata;
    finalize.encrypted_file_format = file.format;
    const VaultFinalizeUploadResult finalized = client.finalize_upload(vault.vault_id, finalize);
    // Acceptance alone is not enough: a file that is not ready for download is reported as a
    // failure, and last_error_ may then show a successful status.
    if (!finalized.ok || !finalized.ready_for_download)
        return fail(QStringLiteral("finalize_upload"), finalized);
    return file;
}

// Puts file entries into a folder without uploading any bytes, in one control call for the whole
// list. `names` and `contents` run in parallel: contents.at() throws when there are fewer contents
// than names, and surplus contents are ignored. A failure to seal any entry returns before the
// call, so nothing has been stored then.
bool VaultDevServiceSeed::stored_files(const SeedVault &vault, const QString &parent_object_id,
                                       const QStringList &names, const std::vector<QByteArray> &contents)
{
    const QString parent = parent_object_id.isEmpty() ? vault.root_object_id : parent_object_id;
    QJsonArray objects;
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QByteArray &content = contents.at(static_cast<std::size_t>(i));
        // The id is made on this side, so the first envelope can already be the v2 form with the
        // id and format bound in.
        const QString object_id = new_object_id();
        vorlen::vault::VaultV1Manifest manifest;
        manifest.object_id = vault_object_id_bytes(object_id);
        manifest.plain_byte_size = static_cast<std::uint64_t>(content.size());
        // Only the sizes matter for the manifest; the plan is the same one a real upload would
        // announce, though no block is encrypted.
        for (const VaultUploadBlockDescriptor &b : block_plan(content.size())) {
            manifest.cipher_byte_size += static_cast<std::uint64_t>(b.cipher_byte_size);
            manifest.blocks.push_back({static_cast<std::uint64_t>(b.block_index),
                                       static_cast<std::uint64_t>(b.plain_byte_size),
                                       static_cast<std::uint64_t>(b.cipher_byte_size)});
        }
        // The file key is made only to compute a genuine tag and is then dropped. It is neither
        // returned nor sent, so these entries suit tests of listing, searching and moving rather
        // than of reading content.
        QJsonObject committed = committed_payload(
            build_vault_metadata_payload(names[i], QStringLiteral("application/octet-stream"), 0), object_id,
            v1_format(generate_vault_file_key(), manifest));
        committed.insert(QStringLiteral("plaintext_sha256_b64"),
            QString::fromLatin1(vorlen::crypto::sha256(content).toBase64()));
        // Generation 2: the prepare's envelope, then the finalize's, as an upload leaves it.
        const VaultMetadataEncryptResult sealed = encrypt_vault_object_metadata(vault.root_dir_key,
            committed, vault.vault_id, parent, QStringLiteral("file"), VaultMetadataGeneration(2),
            VaultMetadataSchemaVersion(1), VaultObjectUuid(object_id), VaultMetadataAead::v2);
        if (!sealed.ok) {
            last_error_ = sealed.error;
            return false;
        }
        // The stored size is the sum of the encrypted blocks: 10 bytes of content are entered as
        // 10 plain and 26 stored, an empty file as 0 and 16.
        objects.append(QJsonObject{
            {QStringLiteral("id"), object_id},
            {QStringLiteral("type"), QStringLiteral("file")},
            {QStringLiteral("encrypted_metadata"), vault_encrypted_metadata_to_json(sealed.metadata)},
            {QStringLiteral("name_lookup_token_b64"),
             make_vault_name_lookup_token_b64(vault.root_dir_key, vault.vault_id, parent,
                                              QStringLiteral("file"), names[i])},
            {QStringLiteral("search_index"),
             build_vault_private_search_index(vault.root_dir_key, vault.root_object_id, names[i], QString())},
            {QStringLiteral("plain_byte_size"), static_cast<qint64>(content.size())},
            {QStringLiteral("stored_byte_size"), static_cast<qint64>(manifest.cipher_byte_size)}});
    }
    const int status = control(QStringLiteral("/__dev/vault/objects"),
        {{QStringLiteral("vault_id"), vault.vault_id}, {QStringLiteral("parent_object_id"), parent},
         {QStringLiteral("objects"), objects}});
    return status >= 200 && status <= 299;
}

// Reads the token of the vault's first intake straight from the host's state, with no request. An
// array without entries needs no check of its own: QJsonArray::at(0) then gives an undefined
// value, which turns into an empty object and an empty string.
QString VaultDevServiceSeed::intake_token(const SeedVault &vault)
{
    const QString token = host_.service()
                              .vault_state(vault.vault_id)
                              .value(QStringLiteral("intakes"))
                              .toArray()
                              .at(0)
                              .toObject()
                              .value(QStringLiteral("token"))
                              .toString();
    if (token.isEmpty())
        last_error_ = QStringLiteral("the vault has no intake");
    return token;
}

// Builds the prepare request without sending it. `file_key` is an output: the key made here must
// be the one that encrypts the blocks and makes the tag later, so intake_upload() passes its
// SeedIntakeFile's field.
VaultIntakePrepareUploadRequest VaultDevServiceSeed::intake_prepare_request(
    const QString &vault_id, const Bytes &public_key, const QString &parent_object_id,
    const QString &name, const QByteArray &content, const SeedIntakeSender &sender,
    Key32 &file_key)
{
    file_key = generate_vault_file_key();
    // A sender has only the public key, so the metadata is sealed to that instead of to the root
    // key. The object id is empty because the service names the object in its answer.
    const VaultMetadataEncryptResult metadata = encrypt_vault_intake_object_metadata(
        public_key, build_vault_metadata_payload(name, QStringLiteral("application/octet-stream"), 0),
        vault_id, QStringLiteral("file"), VaultMetadataGeneration(1), VaultMetadataSchemaVersion(1),
        VaultRecipientKeyVersion(1), VaultObjectUuid(QString()), VaultMetadataAead::v1);
    if (!metadata.ok)
        qFatal("seeding could not encrypt intake metadata: %s", qPrintable(metadata.error));
    VaultIntakePrepareUploadFile file;
    file.parent_object_id = parent_object_id;
    // The sender holds no vault key, so its lookup token is only a random one.
    file.name_lookup_token_b64 = make_vault_intake_name_lookup_token_b64();
    file.encrypted_metadata = metadata.metadata;
    file.plain_byte_size = content.size();
    file.block_size_bytes = 33554432;
    // Plan and count come from the same function as in upload_file(), so intake files are cut at
    // the same places.
    file.blocks = block_plan(content.size());
    file.block_count = static_cast<int>(file.blocks.size());
    file.sealed_file_key_b64 = seal_vault_key_for_vault_intake_b64(public_key, file_key);
    file.key_wrap_version = 3; // sealed to the intake's ML-KEM key
    VaultIntakePrepareUploadRequest request;
    request.sender_note = sender.sender_note;
    request.access_code = sender.access_code;
    request.upload_prepare_token = sender.upload_prepare_token;
    request.files = {file};
    return request;
}

// Uploads as an outside sender who knows nothing but the intake's token: the client has no cookie,
// and vault id and public key come from the public manifest. `sender` is a copy, so the token
// filled in below does not reach the caller's object.
std::optional<SeedIntakeFile> VaultDevServiceSeed::intake_upload(const QString &token,
                                                                 const QString &parent_object_id,
                                                                 const QString &name,
                                                                 const QByteArray &content,
                                                                 SeedIntakeSender sender)
{
    const auto fail = [this](const QString &what, const VaultResultHeader &r) {
        last_error_ = QStringLiteral("%1: %2 %3 %4").arg(what).arg(r.http_status).arg(r.error_code, r.error);
        return std::nullopt;
    };
    VaultClientConfig anonymous;
    anonymous.api_base_url = host_.base_url(region_);
    anonymous.timeout_ms = 10000;
    VaultClient client(anonymous);
    const VaultIntakeManifestResult manifest = client.public_vault_intake_manifest(token);
    if (!manifest.ok)
        return fail(QStringLiteral("public_vault_intake_manifest"), manifest);
    const QByteArray raw_key
        = QByteArray::fromBase64(manifest.manifest.vault_intake_public_key_b64.toLatin1());
    const Bytes public_key(raw_key.begin(), raw_key.end());
    const QString vault_id = manifest.manifest.vault_id;
    // A caller that brings its own prepare token skips the challenge and goes straight to the
    // prepare, which also lets a test try a particular token.
    if (sender.upload_prepare_token.isEmpty()) {
        // The human check is another party's: the control surface passes it.
        const VaultIntakeVerificationChallengeResult challenge
            = client.public_vault_intake_create_verification_challenge(token);
        if (!challenge.ok)
            return fail(QStringLiteral("create_verification_challenge"), challenge);
        // The control call runs only for a challenge that is not verified yet. If it fails,
        // control() has set last_error_, so nullopt is returned without going through fail().
        if (!challenge.verified
            && control(QStringLiteral("/__dev/vault/intake/challenges"),
                       {{QStringLiteral("challenge_id"), challenge.challenge_id},
                        {QStringLiteral("status"), QStringLiteral("verified")}})
                       / 100
                != 2)
            return std::nullopt;
        sender.upload_prepare_token = challenge.upload_prepare_token;
    }

    SeedIntakeFile file;
    file.name = name;
    // The request is kept for the whole upload, since its planned blocks drive the loop below.
    const VaultIntakePrepareUploadRequest request
        = intake_prepare_request(vault_id, public_key, parent_object_id, name,
                                 content, sender, file.file_key);
    const VaultPrepareUploadResult prepared = client.public_vault_intake_prepare_upload(token, request);
    // Besides an empty file list, a blank object id is refused, as blocks, manifest and final
    // envelope are all bound to it.
    if (!prepared.ok || prepared.files.empty() || prepared.files[0].object_id.trimmed().isEmpty())
        return fail(QStringLiteral("public_vault_intake_prepare_upload"), prepared);
    file.object_id = prepared.files[0].object_id.trimmed();
    // The prepare may answer with a token of its own, which then replaces the challenge's; if it
    // sends none, the earlier one stays in use. Complete and finalize must both use this choice.
    const QString upload_token = prepared.upload_prepare_token.isEmpty()
        ? sender.upload_prepare_token
        : prepared.upload_prepare_token;
    // A reported generation below 1 counts as 1, so the final envelope is at least generation 2.
    const int stored_generation = prepared.files[0].has_encrypted_metadata
        ? std::max(1, prepared.files[0].encrypted_metadata.metadata_generation)
        : 1;
    vorlen::vault::VaultV1Manifest plan;
    plan.object_id = vault_object_id_bytes(file.object_id);
    plan.plain_byte_size = static_cast<std::uint64_t>(content.size());
    for (const VaultUploadBlockDescriptor &b : request.files[0].blocks) {
        const VaultUploadTarget *target = nullptr;
        for (const VaultUploadTarget &t : prepared.files[0].uploads) {
            if (t.block_index == b.block_index)
                target = &t;
        }
        if (!target) {
            last_error_ = QStringLiteral("Vault Intake preparation did not return every block URL.");
            return std::nullopt;
        }
        // Blocks are encrypted as in upload_file(), with the file key and object id; only the
        // metadata and the key itself are sealed differently for an intake.
        const VaultFileChunkEncryptResult sealed = encrypt_vault_file_chunk(
            file.file_key, file.object_id, b.block_index,
            QByteArrayView(content).sliced(b.block_index * qint64(33554432), b.plain_byte_size));
        const SeedBlockReply put = block_request(target->method.toUtf8(), target->url,
                                                 target->required_headers, sealed.data);
        if (put.status / 100 != 2) {
            last_error_ = QStringLiteral("block put %1: %2").arg(put.status).arg(QString::fromUtf8(put.body));
            return std::nullopt;
        }
        // There is no session to remember the sender, so access code, note and token are sent
        // again with every block and once more when finalising.
        VaultIntakeCompleteUploadRequest complete;
        complete.sender_note = sender.sender_note;
        complete.access_code = sender.access_code;
        complete.upload_prepare_token = upload_token;
        complete.object_id = file.object_id;
        VaultUploadBlockDescriptor done = b;
        done.blob_guid.clear();
        complete.blocks = {done};
        const VaultCompleteUploadResult completed
            = client.public_vault_intake_complete_upload(token, complete);
        if (!completed.ok)
            return fail(QStringLiteral("public_vault_intake_complete_upload"), completed);
        plan.cipher_byte_size += static_cast<std::uint64_t>(b.cipher_byte_size);
        plan.blocks.push_back({static_cast<std::uint64_t>(b.block_index),
                               static_cast<std::uint64_t>(b.plain_byte_size),
                               static_cast<std::uint64_t>(b.cipher_byte_size)});
    }
    file.format = v1_format(file.file_key, plan);
    // The final envelope binds the object id and the format as in upload_file(), but it is sealed
    // to the intake's public key, uses v1 and carries no plaintext digest.
    const VaultMetadataEncryptResult last = encrypt_vault_intake_object_metadata(
        public_key,
        committed_payload(build_vault_metadata_payload(name, QStringLiteral("application/octet-stream"), 0),
                          file.object_id, file.format),
        vault_id, QStringLiteral("file"), VaultMetadataGeneration(stored_generation + 1),
        VaultMetadataSchemaVersion(1), VaultRecipientKeyVersion(1), VaultObjectUuid(file.object_id),
        VaultMetadataAead::v1);
    if (!last.ok) {
        last_error_ = last.error;
        return std::nullopt;
    }
    VaultIntakeFinalizeUploadRequest finalize;
    finalize.finalize.object_id = file.object_id;
    finalize.finalize.expected_metadata_generation = stored_generation;
    finalize.finalize.encrypted_metadata = last.metadata;
    finalize.finalize.encrypted_file_format = file.format;
    finalize.sender_note = sender.sender_note;
    finalize.access_code = sender.access_code;
    finalize.upload_prepare_token = upload_token;
    // The note's envelope is bound to the object id, so it can be made only after the prepare. A
    // note that is empty or all blanks gets no envelope. A copy stays in the returned file for
    // tests to compare or open.
    if (!sender.sender_note.trimmed().isEmpty()) {
        const VaultIntakeSenderNoteEncryptResult note = encrypt_vault_intake_sender_note(
            public_key, sender.sender_note, vault_id, VaultObjectUuid(file.object_id),
            VaultRecipientKeyVersion(1));
        if (!note.ok) {
            last_error_ = note.error;
            return std::nullopt;
        }
        finalize.encrypted_sender_note = note.envelope;
        file.encrypted_sender_note = note.envelope;
    }
    const VaultFinalizeUploadResult finalized = client.public_vault_intake_finalize_upload(token, finalize);
    if (!finalized.ok || !finalized.ready_for_download)
        return fail(QStringLiteral("public_vault_intake_finalize_upload"), finalized);
    return file;
}

// Makes a link's secrets and its request without sending it, so a test can change the request
// first. The locator and fragment secret derive the key that opens the guest key, and the guest
// key opens the shown name and the file key. Someone holding the link can thus read this one file
// without the vault's root key.
SeedShareLink VaultDevServiceSeed::share_link_request(const SeedVault &vault, const SeedFile &file,
                                                      int expires_in_days, int max_downloads)
{
    SeedShareLink link;
    link.locator = generate_vault_share_public_locator();
    link.fragment_secret = generate_vault_share_fragment_secret();
    link.guest_key = generate_vault_share_guest_key();
    // Both management keys are derived from the root key and this hash, so each link has its own
    // pair. They let a holder of the root key recover the locator and the fragment secret, and
    // with them the whole link.
    const Key32 hash = derive_vault_share_public_locator_hash(link.locator);
    link.public_locator_hash_b64 = vault_key_to_base64(hash);
    const QJsonObject shown{{QStringLiteral("name"), file.name}};
    VaultCreateShareLinkRequest &r = link.request;
    r.target_object_id = file.object_id;
    r.public_locator_b64 = vault_key_to_base64(link.locator);
    r.management_locator_wrapped_b64 = wrap_vault_key_b64(
        derive_vault_share_management_locator_wrap_key(vault.root_dir_key, hash), link.locator);
    r.management_secret_wrapped_b64 = wrap_vault_key_b64(
        derive_vault_share_management_secret_wrap_key(vault.root_dir_key, hash), link.fragment_secret);
    r.guest_key_wrapped_b64 = wrap_vault_key_b64(
        derive_vault_share_guest_wrap_key(link.fragment_secret, link.locator), link.guest_key);
    r.public_metadata_wrapped_b64 = wrap_vault_share_public_metadata_b64(link.guest_key, shown);
    r.expires_in_days = expires_in_days;
    r.max_downloads = max_downloads;
    // The file key is wrapped again under the guest key, and the stored file is not encrypted
    // anew. The single item is the same object as the target, with the same shown name.
    r.items = {{file.object_id, wrap_vault_key_b64(link.guest_key, file.file_key),
                wrap_vault_share_public_metadata_b64(link.guest_key, shown)}};
    return link;
}

// Sends what share_link_request() built and returns it together with the service's record. The
// secrets exist in clear only in this result, and `created` is filled only on success.
std::optional<SeedShareLink> VaultDevServiceSeed::share_link(const SeedAccount &account,
                                                             const SeedVault &vault,
                                                             const SeedFile &file,
                                                             int expires_in_days, int max_downloads)
{
    SeedShareLink link = share_link_request(vault, file, expires_in_days, max_downloads);
    VaultClient client(config(account, vault.authorization_generation));
    const VaultCreateShareLinkResult created = client.create_share_link(vault.vault_id, link.request);
    if (!created.ok) {
        last_error_ = QStringLiteral("create_share_link: %1 %2 %3")
                          .arg(created.http_status)
                          .arg(created.error_code, created.error);
        return std::nullopt;
    }
    link.created = created.share_link;
    return link;
}

// Shares a folder in the vault's root with another account. The folder itself is sealed under the
// root key, its children under a new scope key that the grantee receives sealed. A failure part of
// the way returns nullopt but leaves on the service whatever had been created by then.
std::optional<SeedSharedFolder>
VaultDevServiceSeed::shared_folder(const SeedAccount &owner, const SeedVault &vault,
                                   SeedAccount &grantee, const QString &name, bool can_write,
                                   const QStringList &child_names)
{
    // The scope key is sealed to the grantee's public access key, so a grantee without one is
    // given a vault of their own first. That call fills in the grantee's keys, which is why the
    // parameter is not const.
    if (!grantee.has_key_material
        && !first_personal_vault(grantee, QStringLiteral("Own vault of ") + grantee.username))
        return std::nullopt;
    const std::optional<SeedObject> folder_object = folder(owner, vault, QString(), name);
    if (!folder_object)
        return std::nullopt;
    SeedSharedFolder shared;
    shared.folder = *folder_object;
    shared.scope_key = vorlen::vault::generate_random_key_32();
    // The grant names the folder by its id, so it can only follow the folder's creation.
    if (control(QStringLiteral("/__dev/vault/shared-scopes"),
                {{QStringLiteral("vault_id"), vault.vault_id},
                 {QStringLiteral("scope_object_id"), shared.folder.object_id},
                 {QStringLiteral("username"), grantee.username},
                 {QStringLiteral("wrapped_scope_key_b64"),
                  seal_team_member_tmk_grant_b64(grantee.access_public_key, shared.scope_key)},
                 {QStringLiteral("wrap_algorithm"), 2},
                 {QStringLiteral("scope_key_wrap_mode"), QStringLiteral("member_access_key")},
                 {QStringLiteral("can_write"), can_write}})
            / 100
        != 2)
        return std::nullopt;
    // Scope key and shared folder are passed as key and search scope, so the grantee can read and
    // search the children's names without holding the vault's root key.
    for (const QString &child : child_names) {
        const std::optional<SeedObject> made = folder(owner, vault, shared.folder.object_id, child,
                                                      &shared.scope_key, shared.folder.object_id);
        if (!made)
            return std::nullopt;
        shared.children.push_back(*made);
    }
    return shared;
}

// Builds the request without sending it. metadata_generation is written into the new envelope as
// it is, unlike in move_update(), which adds the one itself. The type is fixed to folder in
// metadata and token, so this does not fit a file. `object` keeps its old name.
VaultRenameObjectRequest VaultDevServiceSeed::rename_request(const SeedVault &vault,
                                                             const SeedObject &object,
                                                             const QString &new_name,
                                                             int metadata_generation,
                                                             const Key32 *key) const
{
    const Key32 &folder_key = key ? *key : vault.root_dir_key;
    VaultRenameObjectRequest request;
    request.object_id = object.object_id;
    request.encrypted_metadata = folder_metadata(folder_key, vault.vault_id,
                                                 object.parent_object_id, object.object_id,
                                                 new_name, metadata_generation);
    request.name_lookup_token_b64 = make_vault_name_lookup_token_b64(
        folder_key, vault.vault_id, object.parent_object_id, QStringLiteral("folder"), new_name);
    request.search_index
        = build_vault_private_search_index(folder_key, vault.root_object_id, new_name, QString());
    return request;
}

// Metadata and lookup token are bound to the parent, so a move has to make both again for the
// destination, even though the name stays. An expected generation of 1 gives an envelope of
// generation 2. `destination` is used as given: an empty one is not turned into the root, unlike
// in folder().
VaultMoveMetadataUpdate VaultDevServiceSeed::move_update(const SeedVault &vault,
                                                         const SeedObject &object,
                                                         const QString &destination,
                                                         int expected_generation) const
{
    VaultMoveMetadataUpdate update;
    update.object_id = object.object_id;
    update.expected_metadata_generation = expected_generation;
    update.encrypted_metadata = folder_metadata(vault.root_dir_key, vault.vault_id, destination,
                                                object.object_id, object.name,
                                                expected_generation + 1);
    update.name_lookup_token_b64 = make_vault_name_lookup_token_b64(
        vault.root_dir_key, vault.vault_id, destination, QStringLiteral("folder"), object.name);
    // The search index depends on the name and the search scope but not on the parent, so it is
    // built for the same scope as before the move.
    update.search_index
        = build_vault_private_search_index(vault.root_dir_key, vault.root_object_id, object.name,
                                           QString());
    return update;
}

} // namespace vorlen::desktop::vault::testing
