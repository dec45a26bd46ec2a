/*
 * Turns picked files and a folder into queued uploads to a public Vault Intake. An IPC request is
 * either handed to browser verification or becomes a request copied from runtime state, which a
 * pool worker then processes. The worker walks and proves the sources, encrypts names, registers
 * the objects with the server, writes secrets to the secure store and saves paired resume and
 * queue rows. The outcome is posted back to the runtime, where three generation counters decide
 * whether it is admitted and scheduled or its rows and secrets are removed again. File contents
 * are not sent here, just prepared for the transfer queue.
 */
#include "desktop_agent/vault/intake/desktop_agent_vault_public_intake_upload.h"

#include "core/desktop_diagnostics.h"
#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"
#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"
#include "desktop_agent/vault/desktop_agent_vault_job.h"
#include "desktop_client/secure_store/desktop_vault_transfer_sealing.h"
#include "desktop_client/secure_store/desktop_vault_upload_checkpoint.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/transfers/desktop_transfer_secret_ref.h"
#include "desktop_client/transfers/desktop_upload_source.h"
#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_crypto.h"
#include "desktop_client/vault/vault_intake_link.h"
#include "desktop_client/vault/vault_intake_upload.h"
#include "desktop_client/vault/vault_record_decoders.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QMimeDatabase>
#include <QPointer>
#include <QReadLocker>
#include <QUuid>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <optional>

namespace vorlen::desktop::agent_detail {

namespace {

// 32 MiB of plain bytes per block. The block count, the descriptors sent to the server and the
// chunk size in the resume row all use this value, so they must change together.
constexpr std::int64_t kIntakeBlockSize = 33554432;
// Stands in the workspace column of these rows, since a public intake upload has no workspace of
// its own here.
const QString kIntakeWorkspaceId = QStringLiteral("public-vault-intake");
const QString kLoopbackPlaceholder = QStringLiteral("dev-humancheck-placeholder-value-z");

QString new_id() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower(); }

// Secret names end in the transfer id, and each file gets a fresh one, so two files of one batch
// never share an item. The sender note and access code follow the same scheme, which means they
// are stored once per file.
QString upload_key_ref(const QString &id) { return QStringLiteral("vf_vault_upload_key:%1").arg(id.trimmed()); }
QString sender_note_ref(const QString &id)
{
    return QStringLiteral("vf_vault_public_sender_note:%1").arg(id.trimmed());
}
QString access_code_ref(const QString &id)
{
    return QStringLiteral("vf_vault_public_access_code:%1").arg(id.trimmed());
}

// A folder to be created in the intake. Entries are kept parents first, and the selected root is
// the one entry with an empty parent id.
struct PendingDirectory
{
    QString client_directory_id;
    // Chosen here, before the server is asked, because the folder's metadata is encrypted with
    // this id as an input. The server's reply is later checked against it.
    QString client_object_id;
    QString parent_client_directory_id;
    QString name;
};

// A file that passed the link and identity check, with what the request and the resume row need
// from it.
struct PendingFile
{
    QString absolute_path;
    QString file_name;
    QString relative_path;
    // Empty for a file picked on its own; otherwise the client id of the folder that holds it,
    // down to the root's id for files directly inside the selection.
    QString parent_client_directory_id;
    // Size and modification time come from the proven snapshot and not from the earlier directory
    // listing, so they belong to the same reading as the identity below.
    qint64 size = 0;
    qint64 last_modified_ms = 0;
    QString source_identity_json;
    int block_count = 0;
    // Fresh for each file. It leaves in two forms: sealed to the intake's public key for the
    // server, and as text in the secure store so that a restart can go on with the upload.
    vault::Key32 file_key{};
};

// The file's folder is reached from "/" one name at a time without following a link, so a
// link anywhere on the way, or one swapped in after the walk listed it, sends nothing.
std::optional<DesktopUploadSourceSnapshot> prove_without_links(const QString &absolute_path, QString *error)
{
    // For "/home/u/a.txt" the parts are "home", "u" and "a.txt": the loop opens the first two as
    // folders, and the last name goes to the guard. A null return from here leaves `error`
    // untouched, which add_file reads as "skip" and not as a failure.
    const QString cleaned = QDir::cleanPath(absolute_path);
    if (!cleaned.startsWith(QLatin1Char('/')))
        return std::nullopt;
    const QStringList parts = cleaned.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return std::nullopt;
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    // Each name is opened relative to the folder already held, so renaming or relinking an earlier
    // part of the path cannot redirect the later steps. O_NOFOLLOW makes the open fail on a link,
    // and the previous descriptor is closed whether or not the next one opened.
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        const int next = ::openat(fd, parts[i].toUtf8().constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        if (next < 0)
            return std::nullopt;
        fd = next;
    }
    DesktopUploadSourceGuard guard;
    // Proving relative to the open folder keeps the last step tied to the chain just walked.
    // Passing the full path to a fresh open would resolve every folder again.
    auto proven = guard.prove_at(fd, parts.last().toUtf8(), cleaned, error, false,
                                 desktop_vault_upload_source_mode(QString()));
    ::close(fd);
    return proven;
}

// Adds one file; false ends the preparation with `error`. A file that cannot be sent counts
// as skipped.
bool add_file(const QFileInfo &info, const QString &relative_path, const QString &parent_id, qint64 *total,
              std::vector<PendingFile> *files, int *skipped, QString *error)
{
    // Cheap first filter on the listing. An empty file stops here too, so it counts as skipped and
    // does not end the batch.
    if (!info.exists() || info.isSymLink() || !info.isFile() || info.size() <= 0) {
        ++*skipped;
        return true;
    }
    QString open_error;
    const std::optional<DesktopUploadSourceSnapshot> proven =
        prove_without_links(info.absoluteFilePath(), &open_error);
    // Two outcomes share the missing snapshot. Without an error text the file is left out and the
    // rest goes on; with one, the whole preparation ends and shows that text.
    if (!proven) {
        // Reached through a link: left out as a link is.
        const QString trimmed = open_error.trimmed();
        if (trimmed.isEmpty()) {
            ++*skipped;
            return true;
        }
        *error = trimmed;
        return false;
    }
    if (proven->size < 0) {
        *error = QStringLiteral("Selected files are too large.");
        return false;
    }
    PendingFile file;
    file.absolute_path = info.absoluteFilePath();
    file.file_name = info.fileName();
    // A blank relative path falls back to the bare file name, so the resume row has a path to show
    // in either case.
    file.relative_path = relative_path.trimmed().isEmpty() ? file.file_name : relative_path;
    file.parent_client_directory_id = parent_id;
    file.size = proven->size;
    file.last_modified_ms = proven->last_modified_ms;
    file.source_identity_json = desktop_upload_source_identity_to_json(proven->identity);
    // Rounds up. 70,000,000 bytes give (70,000,000 + 33,554,431) / 33,554,432 = 3 blocks, while
    // exactly 33,554,432 bytes give 1 and not 2.
    file.block_count = static_cast<int>((file.size + kIntakeBlockSize - 1) / kIntakeBlockSize);
    file.file_key = vault::generate_vault_file_key();
    *total += file.size;
    files->push_back(std::move(file));
    return true;
}

// Fewer separators first, then by code unit: a parent always comes before its children.
bool intake_directory_before(const QString &a, const QString &b)
{
    // "z" has no separator and "a/b" has one, so "z" sorts first although "a" is the smaller
    // letter. Equal depths compare by text, which makes the order repeatable.
    const auto depth_a = a.count(QLatin1Char('/'));
    const auto depth_b = b.count(QLatin1Char('/'));
    if (depth_a != depth_b)
        return depth_a < depth_b;
    return a < b;
}

// Uses the injected factory if there is one, else the platform's store. An exception becomes a
// null pointer, so callers have a single failure to test for.
std::unique_ptr<SecureStore> open_store(const PublicVaultIntakeUploadPreparationRequest &request,
                                        const PublicVaultIntakeSecureStoreFactory &make_store)
{
    try {
        return make_store ? make_store(request.secure_store_service, request.secure_store_timeout_ms)
                          : make_platform_secure_store(request.secure_store_service, request.secure_store_timeout_ms);
    } catch (...) {
        return nullptr;
    }
}

// Runs on a pool worker and works from the request alone, never from runtime state. The order
// matters: local checks and encryption come first, then the server call, then the secrets, then
// the rows. A refusal before the server call therefore leaves nothing behind, and a failed secret
// or row write removes the secrets already written.
PublicVaultIntakeUploadPreparationResult prepare(const PublicVaultIntakeUploadPreparationRequest &request,
                                                 const PublicVaultIntakeSecureStoreFactory &make_store)
{
    PublicVaultIntakeUploadPreparationResult result;
    // Drops the collected records, so a failed result never carries rows that a caller could
    // admit. The skipped count stays as it was.
    const auto fail = [&result](const QString &error) {
        result.ok = false;
        result.error = error.trimmed().isEmpty() ? QStringLiteral("Could not prepare Vault Intake upload.") : error;
        result.resume_records.clear();
        result.queue_records.clear();
        return result;
    };
    const vault::VaultIntakeManifest &manifest = request.manifest;
    const vault::VaultIntakeSettings &settings = manifest.settings;
    // The trimmed texts are what gets checked, sent and stored, so a note of blanks counts as
    // missing.
    const QString note = request.sender_note.trimmed();
    const QString code = request.access_code.trimmed();
    if (manifest.vault_id.trimmed().isEmpty())
        return fail(QStringLiteral("Load a Vault Intake link first."));
    if (settings.require_sender_note && note.isEmpty())
        return fail(QStringLiteral("Sender note is required."));
    // Counts UTF-16 units after trimming: 1000 pass, 1001 do not, and a character outside the
    // basic plane counts as two.
    if (note.size() > 1000)
        return fail(QStringLiteral("Sender note must be 1000 characters or fewer."));
    if (settings.require_access_code && code.isEmpty())
        return fail(QStringLiteral("Access code is required."));
    // On a loopback host the missing token is let through here, and the request carries a
    // placeholder instead. Elsewhere the token has to come with the batch.
    if (settings.require_human_verification && !request.api_host_loopback && request.upload_prepare_token.isEmpty())
        return fail(QStringLiteral("Complete browser verification before preparing this upload."));
    // Decoded once, before any file is touched, since each folder name, file name and file key is
    // encrypted to it. Text that decodes to nothing ends the batch here.
    const vault::Bytes public_key = vault::decode_vault_b64(manifest.vault_intake_public_key_b64.trimmed());
    if (public_key.empty())
        return fail(QStringLiteral("Vault Intake key material is invalid."));

    std::vector<PendingDirectory> directories;
    std::vector<PendingFile> files;
    qint64 total = 0;
    QString error;
    const QString folder = request.folder_path.trimmed();
    if (!folder.isEmpty()) {
        if (!settings.allow_directory_uploads)
            return fail(QStringLiteral("This Vault Intake does not allow folder uploads."));
        const QFileInfo root_info(folder);
        if (!root_info.exists() || !root_info.isDir())
            return fail(QStringLiteral("Select a local folder."));
        const QString root_path = root_info.absoluteFilePath();
        QString root_name = root_info.fileName();
        // A selection such as "/" has no last name, yet the root folder needs one for its metadata
        // and for the relative paths.
        if (root_name.trimmed().isEmpty())
            root_name = QStringLiteral("Uploaded Folder");
        PendingDirectory root{QStringLiteral("d-%1").arg(new_id()), new_id(), QString(), root_name};
        // Maps a path relative to the selection onto its client id. The empty path stands for the
        // selected root, so direct children find their parent the same way as deeper ones.
        QHash<QString, QString> ids{{QString(), root.client_directory_id}};
        directories.push_back(root);
        QList<QPair<QString, QFileInfo>> dirs;
        QList<QPair<QString, QFileInfo>> found;
        const QDir base(root_path);
        // Hidden entries are included. Links are not followed, so a linked folder is listed and
        // counted as skipped below, but its contents are never walked.
        QDirIterator it(root_path, QDir::Dirs | QDir::Files | QDir::Drives | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            const QFileInfo info = it.fileInfo();
            const QString relative = base.relativeFilePath(info.absoluteFilePath());
            if (info.isSymLink() || (!info.isFile() && !info.isDir())) {
                ++result.skipped_count;
                continue;
            }
            (info.isDir() ? dirs : found).append({relative, info});
        }
        // Iteration order does not promise parents first, and the loop below can look up a
        // parent's id only after that parent was inserted.
        std::sort(dirs.begin(), dirs.end(),
                  [](const auto &a, const auto &b) { return intake_directory_before(a.first, b.first); });
        // "a/b/c.txt" looks up "a/b". "c.txt" has the path ".", which is turned into the empty key
        // and so finds the root. A parent that is not in the map also yields the root's id.
        const auto parent_id_of = [&ids, &root](const QString &relative) {
            QString parent = QFileInfo(relative).path();
            if (parent == QLatin1String("."))
                parent.clear();
            return ids.value(parent, root.client_directory_id);
        };
        for (const auto &[relative, info] : std::as_const(dirs)) {
            PendingDirectory directory{QStringLiteral("d-%1").arg(new_id()), new_id(), parent_id_of(relative),
                                       info.fileName()};
            ids.insert(relative, directory.client_directory_id);
            directories.push_back(directory);
        }
        // Runs after the folder loop because by then the map holds every listed folder, so the
        // files themselves need no sorting. With a selection named "docs", the file "a/x.txt" is
        // recorded as "docs/a/x.txt".
        for (const auto &[relative, info] : std::as_const(found)) {
            if (!add_file(info, root_name + QLatin1Char('/') + relative, parent_id_of(relative), &total, &files,
                          &result.skipped_count, &error))
                return fail(error);
        }
    }
    // Individually picked files are added after the folder's and have no parent folder. A folder
    // in this list is counted as skipped and not walked; folders come in through folder_path.
    for (const QString &path : request.file_paths) {
        const QFileInfo info(path.trimmed());
        if (info.exists() && info.isDir() && !info.isSymLink()) {
            ++result.skipped_count;
            continue;
        }
        if (!add_file(info, info.fileName(), QString(), &total, &files, &result.skipped_count, &error))
            return fail(error);
    }
    // Folders alone are not enough: a selection holding nothing but subfolders ends here, before
    // anything is sent.
    if (files.empty()) {
        return fail(result.skipped_count > 0 ? QStringLiteral("Empty files are not supported.")
                                             : QStringLiteral("Select files or a folder."));
    }
    // Without a limit in the manifest any total passes, and a total equal to the limit passes too.
    // Skipped files are not part of the sum.
    if (settings.max_upload_size_bytes && total > *settings.max_upload_size_bytes)
        return fail(QStringLiteral("Selected files exceed this Vault Intake size limit."));

    vault::VaultIntakePrepareUploadRequest prepare_request;
    prepare_request.sender_note = note;
    prepare_request.access_code = code;
    prepare_request.upload_prepare_token = request.upload_prepare_token;
    // Sent just in the case the earlier check let through: verification is required, no token came
    // along, and the host is loopback.
    if (request.upload_prepare_token.isEmpty() && settings.require_human_verification && request.api_host_loopback)
        prepare_request.human_verification_token = kLoopbackPlaceholder;
    // Keeps the parents-first order of `directories`, so the request names a folder before any
    // folder that refers to it as parent.
    for (const PendingDirectory &directory : directories) {
        // Folder metadata is encrypted with the object id chosen here. Files below pass an empty
        // id and the v1 form, since their object ids are not known until the server replies.
        const auto encrypted = vault::encrypt_vault_intake_object_metadata(
            public_key, vault::build_vault_metadata_payload(directory.name, QStringLiteral("inode/directory"), 0),
            manifest.vault_id, QStringLiteral("folder"), vault::VaultMetadataGeneration(1),
            vault::VaultMetadataSchemaVersion(1), vault::VaultRecipientKeyVersion(1),
            vault::VaultObjectUuid(directory.client_object_id), vault::VaultMetadataAead::v2);
        if (!encrypted.ok)
            return fail(encrypted.error);
        vault::VaultIntakePrepareUploadDirectory entry;
        entry.client_directory_id = directory.client_directory_id;
        entry.client_object_id = directory.client_object_id;
        entry.parent_client_directory_id = directory.parent_client_directory_id;
        entry.encrypted_metadata = encrypted.metadata;
        // Made without the folder's name as input, so the value cannot be matched to a name. The
        // same holds for files.
        entry.name_lookup_token_b64 = vault::make_vault_intake_name_lookup_token_b64();
        entry.name_lookup_token_version = 1;
        prepare_request.directories.push_back(std::move(entry));
    }
    const QMimeDatabase mime;
    for (const PendingFile &file : files) {
        vault::VaultIntakePrepareUploadFile entry;
        // For the 70,000,000 byte file the three plain sizes are 33,554,432, 33,554,432 and
        // 2,891,136. They add up to the file size again.
        for (int j = 0; j < file.block_count; ++j) {
            vault::VaultUploadBlockDescriptor block;
            block.block_index = j;
            block.blob_guid = QStringLiteral("part-%1").arg(j);
            block.plain_byte_size =
                std::clamp<std::int64_t>(file.size - std::int64_t(j) * kIntakeBlockSize, 0, kIntakeBlockSize);
            // Each block grows by 16 bytes when encrypted, so the last block of that example is
            // announced as 2,891,152 bytes.
            block.cipher_byte_size = block.plain_byte_size + 16;
            block.content_type = QStringLiteral("application/octet-stream");
            entry.blocks.push_back(std::move(block));
        }
        const QString mime_name = mime.mimeTypeForFile(file.absolute_path).name();
        const auto encrypted = vault::encrypt_vault_intake_object_metadata(
            public_key, vault::build_vault_metadata_payload(file.file_name, mime_name, file.last_modified_ms),
            manifest.vault_id, QStringLiteral("file"), vault::VaultMetadataGeneration(1),
            vault::VaultMetadataSchemaVersion(1), vault::VaultRecipientKeyVersion(1), vault::VaultObjectUuid(QString()),
            vault::VaultMetadataAead::v1);
        if (!encrypted.ok)
            return fail(encrypted.error);
        entry.parent_client_directory_id = file.parent_client_directory_id;
        entry.encrypted_metadata = encrypted.metadata;
        entry.name_lookup_token_b64 = vault::make_vault_intake_name_lookup_token_b64();
        entry.name_lookup_token_version = 1;
        entry.plain_byte_size = file.size;
        entry.block_size_bytes = kIntakeBlockSize;
        entry.block_count = file.block_count;
        // The server receives the key just in this sealed form. The plain key stays on this
        // machine and goes to the secure store further down.
        entry.sealed_file_key_b64 = vault::seal_vault_key_for_vault_intake_b64(public_key, file.file_key);
        entry.key_wrap_version = 3;
        prepare_request.files.push_back(std::move(entry));
    }

    vault::VaultClientConfig config;
    config.api_base_url = request.public_vault_intake_api_base_url;
    config.timeout_ms = request.http_timeout_ms;
    config.client_release = QStringLiteral("desktop/3");
    config.allow_local_http = request.allow_local_http;
    // Built for this one call from the link's API address; no account or session value is put into
    // its configuration.
    vault::VaultClient client(config);
    const QString token = vault::vault_intake_token_from_url(request.public_vault_intake_url);
    // The replies for files are matched to `files` by position, so a different count cannot be
    // assigned and ends the batch.
    const vault::VaultPrepareUploadResult prepared = client.public_vault_intake_prepare_upload(token, prepare_request);
    if (!prepared.ok || prepared.files.size() != files.size())
        return fail(prepared.error.trimmed().isEmpty() ? QStringLiteral("Could not prepare Vault Intake upload.")
                                                               : prepared.error.trimmed());
    if (prepared.directories.size() != directories.size())
        return fail(QStringLiteral("Vault Intake folder preparation was incomplete."));
    // Folders are matched by client id and not by position. A newly created folder must carry the
    // object id its metadata was encrypted with; one reported as not created may have another id.
    for (const vault::VaultPreparedUploadDirectory &returned : prepared.directories) {
        const auto sent = std::find_if(directories.begin(), directories.end(), [&returned](const PendingDirectory &d) {
            return d.client_directory_id == returned.client_directory_id;
        });
        if (sent == directories.end() || returned.object_id.trimmed().isEmpty()
            || (returned.created && returned.object_id.trimmed() != sent->client_object_id.trimmed()))
            return fail(QStringLiteral("Vault Intake folder preparation returned an unexpected folder."));
    }
    // From here on the token returned by the server is used, not the one that came with the
    // request. The rows need it to continue, so a reply without one is refused.
    if (prepared.upload_prepare_token.isEmpty())
        return fail(QStringLiteral("Vault Intake upload session was not returned."));

    // The store is opened before any record is built, because both the sealing key and the file
    // keys live in it.
    const std::unique_ptr<SecureStore> store = open_store(request, make_store);
    if (!store)
        return fail(QStringLiteral("Secure storage is required for restart-resumable Vault Intake uploads."));
    // The batch's one prepare token is sealed into each of its rows and committed with them,
    // rather than written to the Secret Service once per file.
    QString key_error;
    const std::optional<vorlen::vault::Key32> seal_key
        = desktop_vault_transfer_seal_key(*store, request.secure_store_service, &key_error);
    if (!seal_key)
        return fail(key_error.trimmed().isEmpty() ? QStringLiteral("Could not save Vault Intake resume metadata.")
                                                  : key_error.trimmed());

    // One batch id and one timestamp serve all rows below, which lets files queued together be
    // recognised as a group.
    const QString batch_id = new_id();
    QList<QPair<QString, QString>> secrets;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (std::size_t j = 0; j < files.size(); ++j) {
        const PendingFile &file = files[j];
        const QString object_id = prepared.files[j].object_id.trimmed();
        // A file the server gave no object for is skipped, and the others still go on. If that
        // happens to all of them, the check after the loop fails the batch.
        if (object_id.isEmpty()) {
            ++result.skipped_count;
            continue;
        }
        DesktopVaultResumeRecord resume;
        resume.transfer_id = new_id();
        resume.direction = vault::VaultTransferDirection::upload;
        resume.workspace_id = kIntakeWorkspaceId;
        resume.vault_id = manifest.vault_id;
        resume.object_id = object_id;
        resume.local_path = file.absolute_path;
        resume.display_name = file.file_name;
        resume.batch_id = batch_id;
        resume.relative_path = file.relative_path;
        resume.file_size = file.size;
        resume.file_last_modified_ms = file.last_modified_ms;
        resume.source_identity_json = file.source_identity_json;
        resume.chunk_size = kIntakeBlockSize;
        resume.chunk_count = file.block_count;
        resume.bytes_total = file.size;
        // The server already knows this object, so the transfer can begin with the blocks and does
        // not have to prepare again.
        resume.prepared = true;
        resume.resume_eligible = true;
        resume.auto_resume = true;
        // The row holds the name of the secret and not the key itself. The value is written to the
        // store after the loop.
        resume.upload_file_key_ref = upload_key_ref(resume.transfer_id);
        resume.public_vault_intake_upload = true;
        resume.public_vault_intake_url = request.public_vault_intake_url;
        resume.public_vault_intake_api_base_url = request.public_vault_intake_api_base_url;
        resume.vault_intake_public_key_b64 = manifest.vault_intake_public_key_b64;
        // The binding is built from this row's transfer id, so the token is sealed anew for each
        // row and not sealed once and copied. A failure here comes before the first secret is
        // written, so there is nothing to undo.
        resume.upload_prepare_token_ref = seal_desktop_vault_transfer_secret(
            *seal_key, desktop_vault_upload_prepare_token_binding(resume.transfer_id), prepared.upload_prepare_token);
        if (resume.upload_prepare_token_ref.isEmpty())
            return fail(QStringLiteral("Could not save Vault Intake resume metadata."));
        // An empty reference means that no note was given; the clean-up skips it. The access code
        // works the same way.
        resume.sender_note_ref = note.isEmpty() ? QString() : sender_note_ref(resume.transfer_id);
        resume.access_code_ref = code.isEmpty() ? QString() : access_code_ref(resume.transfer_id);
        resume.require_human_verification = settings.require_human_verification;
        resume.upload_format_version = 3;
        const QByteArray raw(reinterpret_cast<const char *>(file.file_key.data()),
                             static_cast<qsizetype>(file.file_key.size()));
        // Secrets are collected first and written after the loop, so a row that fails to build
        // leaves no earlier item in the store.
        secrets.append({resume.upload_file_key_ref, encode_base64url_text(raw)});
        if (!note.isEmpty())
            secrets.append({resume.sender_note_ref, note});
        if (!code.isEmpty())
            secrets.append({resume.access_code_ref, code});
        DesktopTransferQueueRecord queue = make_public_vault_intake_queue_record(resume);
        // Replaces the time the helper took for each record, so that all rows of the batch carry
        // the same one.
        queue.created_at = now;
        queue.updated_at = now;
        result.queue_records.push_back(std::move(queue));
        result.resume_records.push_back(std::move(resume));
    }
    if (result.resume_records.empty())
        return fail(QStringLiteral("Could not queue Vault Intake uploads."));

    // Held from the first secret until the rows commit or the secrets are gone, so the orphan
    // sweep never judges a secret whose rows are about to land.
    QReadLocker publication(&desktop_vault_upload_key_publication_lock());
    QStringList written;
    // Takes back the items listed in `written`. Results of the removals are ignored, since the
    // caller is already reporting the error that led here.
    const auto remove_written = [&store, &written] {
        for (const QString &key : std::as_const(written))
            store->remove(key, nullptr);
    };
    for (const auto &[key, value] : std::as_const(secrets)) {
        QString write_error;
        bool ok = false;
        try {
            ok = store->write_text(key, value, &write_error);
        } catch (...) {
            // A throwing store is treated like one that returned false, so the items written
            // before it are removed too.
            ok = false;
        }
        if (!ok) {
            remove_written();
            return fail(write_error.trimmed().isEmpty() ? QStringLiteral("Could not save Vault Intake resume metadata.")
                                                        : write_error.trimmed());
        }
        written.append(key);
        // Hit once per batch, after the first secret: the state in which a secret exists but its
        // row does not.
        if (written.size() == 1)
            agent_test_crash_point("vault.intake.secret_written");
    }
    // Without an open state database the batch still succeeds, with its records in memory alone
    // and `persisted` left unset.
    if (request.persist_records && !request.state_database_path.trimmed().isEmpty()) {
        SqliteDesktopStateStore state(request.state_database_path);
        QString save_error;
        // Both lists go in with one call, so a resume row and its queue row are saved together. If
        // the save fails, the secrets go as well, since no row would refer to them.
        if (!state.open(&save_error)
            || !state.save_vault_resume_and_transfer_queue_records(result.resume_records, result.queue_records,
                                                                  &save_error)) {
            remove_written();
            return fail(save_error.trimmed().isEmpty() ? QStringLiteral("Could not save Vault Intake upload queue.")
                                                       : save_error.trimmed());
        }
        // Tells the clean-up whether there are rows to delete or just secrets.
        result.persisted = true;
    }
    result.ok = true;
    return result;
}

} // namespace

// Uses the URL alphabet and drops the padding: 32 bytes become 43 characters instead of 44.
// Whoever reads the text back must accept it without the trailing "=".
QString encode_base64url_text(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Derives the queue row from the resume row. Both share the transfer id, which is how a queue
// entry leads back to its resume data; the queue id is that id behind "vault:".
DesktopTransferQueueRecord make_public_vault_intake_queue_record(const DesktopVaultResumeRecord &resume)
{
    DesktopTransferQueueRecord record;
    record.queue_id = QStringLiteral("vault:%1").arg(resume.transfer_id.trimmed());
    record.product = DesktopTransferQueueProduct::vault;
    record.direction = DesktopTransferQueueDirection::upload;
    record.state = DesktopTransferQueueState::queued;
    record.workspace_id = resume.workspace_id;
    record.transfer_id = resume.transfer_id;
    record.resume_id = resume.transfer_id;
    record.display_name = resume.display_name;
    record.batch_id = resume.batch_id;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    record.created_at = now;
    record.updated_at = now;
    return record;
}

// The worker's entry point. It turns any exception into a result with an error text, so none
// escapes into the pool and the caller still gets an answer to pass on.
PublicVaultIntakeUploadPreparationResult prepare_public_vault_intake_upload_in_worker(
    const PublicVaultIntakeUploadPreparationRequest &request, const PublicVaultIntakeSecureStoreFactory &make_store)
{
    try {
        return prepare(request, make_store);
    } catch (const std::exception &error) {
        PublicVaultIntakeUploadPreparationResult result;
        const QString text = QString::fromUtf8(error.what()).trimmed();
        result.error = text.isEmpty() ? QStringLiteral("Could not prepare Vault Intake upload.") : text;
        return result;
    } catch (...) {
        PublicVaultIntakeUploadPreparationResult result;
        result.error = QStringLiteral("Could not prepare Vault Intake upload.");
        return result;
    }
}

// Undoes a successful preparation that nobody will admit. Rows go first and secrets second, so a
// row that can be deleted is gone before the key it refers to. Without records there is nothing to
// undo.
void cleanup_public_vault_intake_upload_in_worker(const PublicVaultIntakeUploadPreparationRequest &request,
                                                  const PublicVaultIntakeUploadPreparationResult &result,
                                                  const PublicVaultIntakeSecureStoreFactory &make_store)
{
    if (result.resume_records.empty())
        return;
    if (result.persisted && request.persist_records && !request.state_database_path.trimmed().isEmpty()) {
        SqliteDesktopStateStore state(request.state_database_path);
        QString error;
        // If the database does not open, each row counts as left over: three files give 3 queue
        // rows and 3 resume rows, so the log reports 6. The secrets are removed all the same.
        const bool opened = state.open(&error);
        int left = 0;
        for (const DesktopTransferQueueRecord &queue : result.queue_records)
            left += opened && state.remove_transfer_queue_record(queue.queue_id, &error) ? 0 : 1;
        for (const DesktopVaultResumeRecord &resume : result.resume_records)
            left += opened && state.remove_vault_resume_record(resume.transfer_id, &error) ? 0 : 1;
        // Rows this clean-up cannot delete come back at the next start: the log says so.
        if (left != 0)
            VF_LOG_WARNING("desktop_agent vault intake_upload_cleanup_incomplete rows_left={} error={}", left,
                           diagnostic_text(error));
    }
    const std::unique_ptr<SecureStore> store = open_store(request, make_store);
    if (!store)
        return;
    for (const DesktopVaultResumeRecord &resume : result.resume_records) {
        // A reference can be an item name or sealed text held in the row itself. Sealed text names
        // no item in the store, so it is passed over.
        for (const QString &ref : {resume.upload_file_key_ref, resume.sender_note_ref, resume.access_code_ref}) {
            if (!ref.trimmed().isEmpty() && !desktop_is_sealed_transfer_secret(ref))
                store->remove(ref, nullptr);
        }
        // A damaged token column may name any item, the sealing key's own among them.
        if (desktop_is_item_upload_prepare_token_ref(resume.upload_prepare_token_ref))
            store->remove(resume.upload_prepare_token_ref, nullptr);
    }
}

// Shared by the public object and by the callbacks in flight. Each callback holds a shared
// pointer, so a worker finishing late still finds its dependencies.
struct AgentVaultPublicVaultIntakeUploads::Impl : std::enable_shared_from_this<Impl>
{
    explicit Impl(Dependencies dependencies)
        : deps(std::move(dependencies))
    {}

    Dependencies deps;

    AgentVaultState &state() { return *deps.runtime.state; }
    QJsonObject publish() { return deps.publish_snapshot ? deps.publish_snapshot() : QJsonObject(); }

    // The message is stored before the snapshot is published, so a snapshot drawn from the state
    // can show it. The callback may be empty; the state is updated either way.
    void fail(const Callback &done, const QString &message)
    {
        state().public_vault_intake_error = message;
        const QJsonObject snapshot = publish();
        if (done)
            done(false, snapshot);
    }

    // Judges the API address from the loaded link, not the link's own address. The vault library's
    // test is the fallback when no check was injected.
    bool api_host_loopback()
    {
        const QString host = state().public_vault_intake_api_base_url.host(QUrl::FullyDecoded);
        return deps.is_loopback_host ? deps.is_loopback_host(host) : vault::vault_intake_host_is_loopback(host);
    }

    void apply(const PublicVaultIntakeUploadPreparationRequest &request, std::uint64_t worker_generation,
               std::uint64_t load_generation, std::uint64_t upload_generation,
               PublicVaultIntakeUploadPreparationResult result, const Callback &done);
};

// Second half of an upload, posted back to the runtime. The three numbers were read when the work
// was queued, and a change in any one of them makes the result stale. A stale result is answered
// with false and leaves the error text alone, since that now belongs to a newer state.
void AgentVaultPublicVaultIntakeUploads::Impl::apply(const PublicVaultIntakeUploadPreparationRequest &request,
                                                     std::uint64_t worker_generation, std::uint64_t load_generation,
                                                     std::uint64_t upload_generation,
                                                     PublicVaultIntakeUploadPreparationResult result,
                                                     const Callback &done)
{
    auto &r = deps.runtime;
    AgentVaultState &s = state();
    if (*r.worker_generation != worker_generation || *r.public_intake_load_generation != load_generation
        || *r.public_intake_upload_generation != upload_generation) {
        // The link or the vault state changed meanwhile: nothing of this batch may run.
        if (result.ok) {
            auto make_store = deps.make_secure_store;
            // The lambda copies the request and the result, so both are still intact here if the
            // pool refuses the work. In that case the clean-up runs on the spot instead of being
            // dropped.
            if (!deps.worker_pool->enqueue([request, result, make_store] {
                    cleanup_public_vault_intake_upload_in_worker(request, result, make_store);
                }))
                cleanup_public_vault_intake_upload_in_worker(request, result, make_store);
        }
        const QJsonObject snapshot = publish();
        if (done)
            done(false, snapshot);
        return;
    }
    if (!result.ok) {
        const QString fallback = QStringLiteral("Could not prepare Vault Intake upload.");
        if (deps.error_text) {
            s.public_vault_intake_error = deps.error_text(result.error, fallback);
        } else {
            s.public_vault_intake_error = result.error.trimmed().isEmpty() ? fallback : result.error.trimmed();
        }
        return fail(done, s.public_vault_intake_error);
    }
    // The records are handed over before the scheduler is called, so a pass started by it can find
    // them.
    if (deps.publish_admission)
        deps.publish_admission(result.resume_records, result.queue_records);
    // The same text field also reports a partial success: 3 queued and 1 left out read "Queued 3
    // Vault Intake file(s); skipped 1 item(s)." A batch with nothing skipped clears an older
    // message.
    if (result.skipped_count > 0)
        s.public_vault_intake_error = QStringLiteral("Queued %1 Vault Intake file(s); skipped %2 item(s).")
                                          .arg(result.resume_records.size())
                                          .arg(result.skipped_count);
    else
        s.public_vault_intake_error.clear();
    // Taking the first record relies on prepare never returning ok with an empty list. The batch
    // id is logged as a fingerprint, without file names or paths.
    VF_LOG_INFO("desktop_agent vault public_intake_upload_queued batch_fp={} files={} skipped={}",
                diagnostic_fingerprint(result.resume_records.front().batch_id, 12), result.resume_records.size(),
                result.skipped_count);
    if (deps.schedule)
        deps.schedule();
    const QJsonObject snapshot = publish();
    if (done)
        done(true, snapshot);
}

AgentVaultPublicVaultIntakeUploads::AgentVaultPublicVaultIntakeUploads(Dependencies dependencies)
    : d(std::make_shared<Impl>(std::move(dependencies)))
{}

AgentVaultPublicVaultIntakeUploads::~AgentVaultPublicVaultIntakeUploads() = default;

// Entry from IPC. It reads the parameters and chooses the route; the checks on note, code and
// storage happen further on, and the reply is sent through the callback built here.
void AgentVaultPublicVaultIntakeUploads::handle_upload(const QJsonObject &request, AgentIpcReply reply)
{
    const QJsonObject params = ipc::request_params(request);
    const QString request_id = ipc::request_id(request);
    QStringList file_paths;
    // Entries that are not strings convert to an empty text and are dropped along with blank ones.
    for (const QJsonValue &value : params.value(QStringLiteral("file_paths")).toArray()) {
        const QString path = value.toString().trimmed();
        if (!path.isEmpty())
            file_paths.append(path);
    }
    const QString folder_path = params.value(QStringLiteral("folder_path")).toString();
    const QString sender_note = params.value(QStringLiteral("sender_note")).toString();
    const QString access_code = params.value(QStringLiteral("access_code")).toString();
    std::shared_ptr<Impl> self = d;
    // Holds the shared state, so the reply can still be built if the public object is gone by the
    // time the work ends.
    Callback done = [self, reply, request_id](bool ok, const QJsonObject &snapshot) {
        if (reply && self->deps.response_builder)
            reply(self->deps.response_builder(request_id, ok, snapshot));
    };
    const std::optional<vault::VaultIntakeManifest> manifest =
        vault::vault_intake_manifest_from_json(d->state().public_vault_intake_manifest);
    // Verification comes first when the loaded manifest asks for it and the host is not loopback.
    // Without a verification handler the batch goes on with no token, and prepare then refuses it
    // with its own message.
    if (d->state().public_vault_intake_manifest_loaded && manifest && manifest->settings.require_human_verification
        && !d->api_host_loopback() && d->deps.enqueue_verification)
        return d->deps.enqueue_verification(file_paths, folder_path, sender_note, access_code, std::move(done));
    enqueue_upload_batch(AgentPublicVaultIntakeUploadBatch{file_paths, folder_path, sender_note, access_code, QString()},
                         std::move(done));
}

// Also the way in for a batch that already has its token. Refusals that need no disk or network
// are made here, so the user gets them without waiting for a worker; prepare repeats the note and
// code checks on the trimmed texts.
void AgentVaultPublicVaultIntakeUploads::enqueue_upload_batch(AgentPublicVaultIntakeUploadBatch batch, Callback done)
{
    AgentVaultState &s = d->state();
    const std::optional<vault::VaultIntakeManifest> manifest =
        s.public_vault_intake_manifest_loaded ? vault::vault_intake_manifest_from_json(s.public_vault_intake_manifest)
                                              : std::nullopt;
    if (!manifest)
        return d->fail(done, QStringLiteral("Load a Vault Intake link first."));
    if (manifest->settings.require_sender_note && batch.sender_note.trimmed().isEmpty())
        return d->fail(done, QStringLiteral("Sender note is required."));
    if (manifest->settings.require_access_code && batch.access_code.trimmed().isEmpty())
        return d->fail(done, QStringLiteral("Access code is required."));
    if (!d->deps.session || !d->deps.session->secure_store_available)
        return d->fail(done, QStringLiteral("Secure storage is required for restart-resumable Vault Intake uploads."));
    // Everything the worker needs is copied now. It runs beside the runtime, where a new link
    // could replace the manifest and addresses halfway through.
    PublicVaultIntakeUploadPreparationRequest request;
    request.file_paths = batch.file_paths;
    request.folder_path = batch.folder_path;
    request.sender_note = batch.sender_note;
    request.access_code = batch.access_code;
    request.upload_prepare_token = batch.upload_prepare_token;
    request.manifest = *manifest;
    request.public_vault_intake_url = s.public_vault_intake_url;
    request.public_vault_intake_api_base_url = s.public_vault_intake_api_base_url;
    request.http_timeout_ms = d->deps.http_timeout_ms;
    request.allow_local_http = d->deps.allow_local_http;
    request.api_host_loopback = d->api_host_loopback();
    request.secure_store_service = d->deps.session->secure_store_service;
    request.secure_store_timeout_ms = d->deps.secure_store_timeout_ms;
    request.state_database_path = d->deps.session->state_store_path;
    // With the state database closed the worker skips saving, and the records reach the queue
    // through the admission step alone.
    request.persist_records = d->deps.session->state_store_open;
    auto &r = d->deps.runtime;
    // Read together with the copied state above, so a mismatch in apply means that this very copy
    // is out of date.
    const std::uint64_t worker_generation = *r.worker_generation;
    const std::uint64_t load_generation = *r.public_intake_load_generation;
    const std::uint64_t upload_generation = *r.public_intake_upload_generation;
    std::shared_ptr<Impl> self = d;
    const QPointer<QObject> context(d->deps.context);
    const bool queued = d->deps.worker_pool->enqueue(
        [self, context, request, worker_generation, load_generation, upload_generation, done]() mutable {
            PublicVaultIntakeUploadPreparationResult result =
                prepare_public_vault_intake_upload_in_worker(request, self->deps.make_secure_store);
            if (result.ok)
                agent_test_crash_point("vault.intake.prepared");
            // With the context gone there is nobody to post to, so the rows and secrets just
            // written are taken back here and the callback is not called.
            if (!context) {
                if (result.ok)
                    cleanup_public_vault_intake_upload_in_worker(request, result, self->deps.make_secure_store);
                return;
            }
            post_to_runtime(context, [self, request, worker_generation, load_generation, upload_generation,
                                      result = std::move(result), done = std::move(done)]() mutable {
                self->apply(request, worker_generation, load_generation, upload_generation, std::move(result), done);
            });
        });
    // The lambda took its own copy of the callback, so this one is still usable when the pool
    // turns the work away. The caller gets an answer in that case too.
    if (!queued)
        d->fail(done, QStringLiteral("IPC worker is unavailable."));
}

} // namespace vorlen::desktop::agent_detail
