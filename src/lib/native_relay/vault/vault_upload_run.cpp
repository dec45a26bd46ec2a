/*
 * Uploads one file to a vault, either by replaying a saved finalization or by a full run: bind to
 * the source file, prepare or refresh the service session, send the blocks, settle the file's
 * SHA-256, seal the final metadata and finalize. runUpload drives these steps, while the worker's
 * request, snapshot and shared stop flags carry state between them. One source guard lives through
 * the full run and is checked again around service calls, so a change to the file can be noticed
 * before the finalization goes out. The finalization is saved before it is sent, which is what
 * makes the replay possible.
 */
#include "native_relay/files/transfer_source_hash_thread.h"
#include "native_relay/vault/vault_block_stage.h"
#include "native_relay/vault/vault_direct_api_exchange.h"
#include "native_relay/vault/vault_transfer_worker.h"
#include "native_relay/vault/vault_upload_support.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/transfers/desktop_upload_source.h"
#include "desktop_client/vault/vault_crypto.h"
#include "desktop_client/vault/vault_download_auth.h"
#include "desktop_client/vault/vault_encrypted_metadata.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"

#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QJsonDocument>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include <unistd.h>

namespace vorlen::desktop::vault {

namespace {

// Below this a file's hash does not run beside its blocks.
constexpr qint64 kUploadHashBesideMinBytes = 1048576;

// Leaves by exception, so scope guards still act on the way out, among them the two that zero the
// run's key copies. Only the text travels in the exception: a caller that has an HTTP status or
// error code must put it in the snapshot first.
[[noreturn]] void upload_fail(const QString &text)
{
    throw std::runtime_error(text.toStdString());
}

// Trims before it decides, so a text of blanks alone counts as missing: "  " gives the fallback,
// while " busy " gives "busy".
QString or_fallback(const QString &text, const char *fallback)
{
    const QString trimmed = text.trimmed();
    return trimmed.isEmpty() ? QString::fromUtf8(fallback) : trimmed;
}

// Comes before upload_fail when the service refuses a call, since the exception would otherwise
// lose the status, code and category.
void upload_copy_failure(VaultTransferSnapshot &snapshot, const VaultResultHeader &result)
{
    snapshot.http_status = result.http_status;
    snapshot.error_code = result.error_code;
    snapshot.error_category = result.error_category;
}

// A Vault Sync upload whose parent folder the service no longer has ends with the text the sync
// engine answers by mapping the root's folders again; any other upload keeps its own text.
QString prepare_failure_text(const QString &batch_id, const VaultResultHeader &result, const QString &text)
{
    // All three conditions must hold: a 404 with another error code, or this code under another
    // status, keeps the given text.
    if (vault_sync::sync_root_id_from_batch_id(batch_id) && result.http_status == 404
        && result.error_code.trimmed() == QLatin1String("vault_object_not_found"))
        return QStringLiteral("Invalid parent folder");
    return text;
}

// Reads an open descriptor at the device's own position without moving the descriptor's, so
// the database can look at a guarded file's bytes without opening its path again.
class DescriptorPeekDevice final : public QIODevice
{
public:
    explicit DescriptorPeekDevice(int descriptor)
        : descriptor_(descriptor)
    {
    }
    // Random access is what makes pos() move on with each read. A sequential QIODevice reports
    // position 0 throughout, and readData would then return the start of the file again and again.
    bool isSequential() const override { return false; }

protected:
    qint64 readData(char *data, qint64 max) override
    {
        for (;;) {
            // pread takes its offset as an argument and leaves the descriptor's own offset alone,
            // so other readers of the guarded file are not disturbed. A read interrupted by a
            // signal is tried again; other errors become -1, which QIODevice treats as a failed
            // read.
            const ssize_t got = ::pread(descriptor_, data, static_cast<size_t>(max), pos());
            if (got >= 0)
                return got;
            if (errno != EINTR)
                return -1;
        }
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    // Borrowed, not owned: the device never closes it, so the guard's file must stay open for as
    // long as the device is in use.
    int descriptor_ = -1;
};

// The database's name patterns, read once: literal names and "*.<suffix>" patterns lower-cased
// for look-ups, every other pattern as it is.
struct MimeNamePatterns
{
    QSet<QString> literals;
    // Kept with the leading dot, so "*.tar.gz" is stored as ".tar.gz" and a look-up can use the
    // tail of a name from a dot onwards as it stands.
    QSet<QString> suffixes;
    QStringList others;
};

bool mime_pattern_is_wild(QStringView text)
{
    return text.contains(u'*') || text.contains(u'?') || text.contains(u'[');
}

// Sorts a pattern by how it can be looked up. "README" becomes the literal "readme" and "*.Tar.GZ"
// the suffix ".tar.gz", both found by hash. "*.[ch]" starts like a suffix but has a wildcard after
// the dot, so it joins "core.*" among the others, which need a regular expression.
void add_mime_name_pattern(MimeNamePatterns &read, const QString &pattern)
{
    if (!mime_pattern_is_wild(pattern))
        read.literals.insert(pattern.toLower());
    else if (pattern.startsWith(QLatin1String("*.")) && !mime_pattern_is_wild(QStringView(pattern).mid(2)))
        read.suffixes.insert(pattern.mid(1).toLower());
    else
        read.others.append(pattern);
}

// The patterns of every folder the database reads, from the "globs2" list each folder's cache
// was made with ("weight:type:pattern[:flags]" a line); false when a folder has none. Asking the
// database instead loads every type's whole description, translations and all, for the life of
// the process: about 8 MiB.
bool read_mime_glob_lists(MimeNamePatterns &read)
{
    const QStringList folders = QStandardPaths::locateAll(QStandardPaths::GenericDataLocation,
        QStringLiteral("mime"), QStandardPaths::LocateDirectory);
    if (folders.isEmpty())
        return false;
    for (const QString &folder : folders) {
        QFile list(folder + QStringLiteral("/globs2"));
        // One missing list fails the whole read. A partial set would lack patterns the database
        // knows, and mime_name_may_match could then answer false for a name that does match.
        if (!list.open(QIODevice::ReadOnly | QIODevice::Text))
            return false;
        while (!list.atEnd()) {
            const QString line = QString::fromUtf8(list.readLine()).trimmed();
            if (line.isEmpty() || line.startsWith(u'#'))
                continue;
            // The first two colons end the weight and the type, and the rest is the pattern. In
            // "50:text/x-csrc:*.c" they sit at 2 and 14, which leaves "*.c". A line with fewer
            // than two colons is skipped.
            const qsizetype weight_end = line.indexOf(u':');
            const qsizetype type_end = weight_end < 0 ? -1 : line.indexOf(u':', weight_end + 1);
            if (type_end < 0)
                continue;
            const QString pattern = line.mid(type_end + 1);
            if (pattern.isEmpty() || pattern == QLatin1String("__NOGLOBS__"))
                continue;
            // A colon may end the pattern or begin its flags: both readings are kept, since a
            // pattern too many only sends a name to the database.
            add_mime_name_pattern(read, pattern);
            // For "*.C:cs" the whole text was added above as the suffix ".c:cs", and this adds the
            // part before the last colon as ".c". Requiring flags > 0 keeps a pattern that starts
            // with its only colon from adding an empty one.
            if (const qsizetype flags = pattern.lastIndexOf(u':'); flags > 0)
                add_mime_name_pattern(read, pattern.left(flags));
        }
    }
    return true;
}

const MimeNamePatterns &mime_name_patterns()
{
    // A function-local static is initialised once even if several threads arrive together, and it
    // is const afterwards, so the threads can share it without a lock.
    static const MimeNamePatterns patterns = [] {
        MimeNamePatterns read;
        if (read_mime_glob_lists(read))
            return read;
        // The failed read may already have added the patterns of earlier folders, so the fallback
        // starts again from an empty set.
        read = MimeNamePatterns();
        const QMimeDatabase database;
        for (const QMimeType &type : database.allMimeTypes()) {
            for (const QString &pattern : type.globPatterns())
                add_mime_name_pattern(read, pattern);
        }
        return read;
    }();
    return patterns;
}

// Whether any name pattern of the database could match `name`, every pattern taken without case:
// never false where the database's own matching finds one. The database compiles its few
// wildcard patterns anew on each look-up that reaches them, which is every name without a known
// suffix; these are compiled once a thread.
bool mime_name_may_match(const QString &name)
{
    const MimeNamePatterns &patterns = mime_name_patterns();
    const QString lower = name.toLower();
    if (patterns.literals.contains(lower))
        return true;
    // Tries each tail that starts at a dot, longest first: "backup.tar.gz" looks up ".tar.gz" and
    // then ".gz". A name without a dot skips the loop and goes on to the wildcard patterns.
    for (qsizetype dot = lower.indexOf(u'.'); dot >= 0; dot = lower.indexOf(u'.', dot + 1)) {
        if (patterns.suffixes.contains(lower.mid(dot)))
            return true;
    }
    thread_local const std::vector<QRegularExpression> others = [&patterns] {
        std::vector<QRegularExpression> compiled;
        for (const QString &pattern : patterns.others)
            compiled.emplace_back(QRegularExpression::wildcardToRegularExpression(pattern),
                QRegularExpression::CaseInsensitiveOption);
        return compiled;
    }();
    // wildcardToRegularExpression anchors its result, so a pattern has to cover the whole name and
    // not just a part of it. The name goes in with its own case because the expressions ignore
    // case.
    return std::any_of(others.begin(), others.end(),
        [&name](const QRegularExpression &pattern) { return pattern.match(name).hasMatch(); });
}

} // namespace

// Judges the type from the guard's open descriptor where there is one, so the bytes looked at
// belong to the file being uploaded even if the path has since come to name another. Without a
// usable descriptor or device it falls back to a look-up by path.
QString upload_source_mime_type(const DesktopUploadSourceGuard &guard, const QString &path)
{
    const QMimeDatabase database;
    const int descriptor = guard.file.isOpen() ? guard.file.handle() : -1;
    if (descriptor < 0)
        return database.mimeTypeForFile(path).name();
    DescriptorPeekDevice device(descriptor);
    if (!device.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return database.mimeTypeForFile(path).name();
    // A name no pattern matches leaves the bytes alone to decide, as the database would.
    const QString name = path.mid(path.lastIndexOf(u'/') + 1);
    return database.mimeTypeForFileNameAndData(mime_name_may_match(name) ? path : QString(), &device).name();
}

// Splits a file into blocks numbered from 0 in file order; the number times the block size is a
// block's offset. With block size B, a file of 2B + 5 bytes gives three blocks of B, B and 5 plain
// bytes, the last with a cipher size of 21. The same plan goes into the prepare and refresh
// requests and the signed manifest, so its rules must not differ between a first run and a resumed
// one.
std::vector<VaultUploadBlockDescriptor> vault_upload_block_plan(qint64 file_size)
{
    const qint64 size = std::max<qint64>(file_size, 0);
    // Rounds up, but never below one block: an empty file still gets block 0, with 0 plain bytes
    // and 16 cipher bytes. A negative size was raised to 0 just before.
    const qint64 count = std::max<qint64>(1, (size + kVaultUploadBlockSize - 1) / kVaultUploadBlockSize);
    std::vector<VaultUploadBlockDescriptor> blocks;
    blocks.reserve(static_cast<std::size_t>(count));
    for (qint64 i = 0; i < count; ++i) {
        VaultUploadBlockDescriptor block;
        block.block_index = static_cast<int>(i);
        block.blob_guid = QStringLiteral("part-%1").arg(i);
        // The clamp gives each block before the last the full block size and the last one whatever
        // remains.
        block.plain_byte_size
            = std::clamp<qint64>(size - i * kVaultUploadBlockSize, 0, kVaultUploadBlockSize);
        block.cipher_byte_size = block.plain_byte_size + 16;
        block.content_type = QStringLiteral("application/octet-stream");
        blocks.push_back(block);
    }
    return blocks;
}

// Turns the block plan into a manifest, has a tag computed over it with the file key, and returns
// the tag in base64 beside the format names. The tag covers the object id, the sizes and the block
// list, so these must be the values the blocks were uploaded with. Bad input throws before a tag
// is made.
VaultEncryptedFileFormat make_vault_v1_encrypted_file_format(const Key32 &file_key,
    const QString &object_id, qint64 plain_size,
    const std::vector<VaultUploadBlockDescriptor> &blocks)
{
    const auto invalid = [] { upload_fail(QStringLiteral("Vault v1 upload format is invalid.")); };
    const QUuid uuid = QUuid::fromString(object_id.trimmed());
    if (uuid.isNull() || plain_size < 0 || blocks.empty())
        invalid();
    const QByteArray rfc = uuid.toRfc4122();
    // The copy below writes as many bytes as rfc holds into the manifest's id, so the length is
    // settled first.
    if (rfc.size() != 16)
        invalid();
    vorlen::vault::VaultV1Manifest manifest;
    std::copy(rfc.begin(), rfc.end(), manifest.object_id.begin());
    manifest.plain_byte_size = static_cast<std::uint64_t>(plain_size);
    manifest.chunk_size = static_cast<std::uint64_t>(kVaultUploadBlockSize);
    std::int64_t cipher_total = 0;
    for (std::size_t j = 0; j < blocks.size(); ++j) {
        const auto &b = blocks[j];
        // A block's number must equal its position in the list, and its cipher size must be its
        // plain size plus 16. The sum is tested by subtraction, before the addition, because a
        // signed total that overflowed would be undefined behaviour.
        if (b.block_index != static_cast<int>(j) || b.plain_byte_size < 0
            || b.cipher_byte_size < 16 || b.cipher_byte_size != b.plain_byte_size + 16
            || cipher_total > std::numeric_limits<std::int64_t>::max() - b.cipher_byte_size)
            invalid();
        cipher_total += b.cipher_byte_size;
        manifest.blocks.push_back({static_cast<std::uint64_t>(b.block_index),
            static_cast<std::uint64_t>(b.plain_byte_size),
            static_cast<std::uint64_t>(b.cipher_byte_size)});
    }
    manifest.cipher_byte_size = static_cast<std::uint64_t>(cipher_total);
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

// Has three outcomes. True means the guard holds the file and the snapshot carries its identity;
// false after the changed() path means the file is no longer the one this upload began with, and
// the snapshot says so; other open failures throw. The caller turns false into a paused transfer,
// so an upload is never resumed over different content.
bool open_bound_upload_source(DesktopUploadSourceGuard &guard, const QString &path,
    bool allow_empty, const QString &source_identity_json, bool resuming,
    const std::shared_ptr<native::TransferStageStop> &stop, VaultTransferSnapshot &snapshot,
    QString &error)
{
    // Switches off every form of resuming in the snapshot, since the blocks already sent belong to
    // the earlier content. The lease is given up here too: on Linux a program opening a leased
    // file for writing is held up until the lease goes.
    const auto changed = [&](const QString &text) {
        error = text;
        guard.release_linux_read_lease();
        snapshot.resume_eligible = false;
        snapshot.can_resume = false;
        snapshot.auto_resume = false;
        snapshot.failure_reason = VaultTransferFailureReason::upload_source_changed;
        snapshot.safe_error_message = text.trimmed();
        return false;
    };
    const auto mode = desktop_vault_upload_source_mode(source_identity_json);
    const std::weak_ptr<native::TransferStageStop> weak = stop;
    // The callback holds only a weak pointer, so the guard does not keep the stop flags alive and
    // a late call finds nothing to set. source_changed is set before cancelled, so a thread that
    // sees this cancellation can already tell that the file caused it.
    if (!guard.open(path, &error, allow_empty, mode, true, [weak] {
            if (const auto flags = weak.lock()) {
                flags->source_changed = true;
                flags->cancelled = true;
            }
        })) {
        if (guard.failure_kind == DesktopUploadSourceFailure::Changed)
            return changed(error);
        // A locked file throws like other open failures, but the reason is recorded first so the
        // snapshot can tell "in use" from the rest.
        if (guard.failure_kind == DesktopUploadSourceFailure::Locked)
            snapshot.failure_reason = VaultTransferFailureReason::upload_source_in_use;
        upload_fail(or_fallback(error, "Could not open the selected file."));
    }
    const QString saved_text = source_identity_json.trimmed();
    const auto saved = desktop_upload_source_identity_from_json(saved_text);
    QString verify_error;
    // The saved text is kept as it was, not written anew from the file, so the upload stays bound
    // to the identity it started with across resumes.
    if (saved && guard.verify_saved_identity(*saved, &verify_error)) {
        snapshot.source_identity_json = source_identity_json;
        return true;
    }
    // Only a fresh upload with no saved text may take the file as it finds it. A resumed upload
    // without an identity, or a saved text that cannot be parsed, falls through to changed(),
    // because nothing proves that earlier blocks came from this file.
    if (!saved && !resuming && saved_text.isEmpty()) {
        snapshot.source_identity_json
            = desktop_upload_source_identity_to_json(guard.snapshot.identity);
        return !snapshot.source_identity_json.isEmpty();
    }
    return changed(desktop_upload_source_changed_error_message(guard.path));
}

// Packs what a hash needs to run apart from the guard: the path, the identity to hold the file to,
// and shares in the lease, resources and stop flags. Both the hash thread and the hash on the
// calling thread are started from it, so the two read under the same conditions.
native::TransferSourceHashRequest upload_source_hash_request(DesktopUploadSourceGuard &guard,
    const std::shared_ptr<native::TransferResources> &resources,
    const std::shared_ptr<native::TransferStageStop> &stop,
    const std::function<bool()> &priority_ready, const std::function<void(bool)> &memory_wait)
{
    // The request takes its own share of the lease, so the lease can last as long as the reader
    // needs it. If the guard holds a lease that cannot be shared, the run throws rather than hash
    // without that protection; a guard without a lease passes a null one.
    const auto lease = guard.retain_read_lease();
    if (guard.linux_lease_held && !lease)
        upload_fail(QStringLiteral("Could not retain the selected file reader."));
    native::TransferSourceHashRequest request;
    request.path = guard.path;
    request.identity = guard.snapshot.identity;
    request.read_lease = lease;
    request.resources = resources;
    request.stop = stop;
    request.can_proceed = priority_ready;
    request.waiting_for_memory_changed = memory_wait;
    // Reads of 4 MiB.
    request.read_size = 4194304;
    return request;
}

// Turns a hash result into one of three outcomes: a digest with ok set, a result without ok for a
// stop or a changed source, or an exception for any other hashing failure. Callers must look at
// ok, not at the digest, since the digest is filled in even when the check after it fails.
SourceDigest settle_upload_source_hash(DesktopUploadSourceGuard &guard,
    const native::TransferSourceHashResult &hashed,
    const std::shared_ptr<native::TransferStageStop> &stop, QString *error)
{
    SourceDigest out;
    if (hashed.ok) {
        out.digest = hashed.sha256;
        // The digest counts only if the file is still unchanged once the hash is done; otherwise
        // it could describe content that no longer matches the uploaded blocks.
        out.ok = guard.verify_content_unchanged(error);
        return out;
    }
    if (error)
        *error = hashed.error;
    // A failure during a pause or cancellation is an expected end and goes back to the caller,
    // which works out which state to publish.
    const bool stopped = stop->cancelled.load() || stop->paused.load() || hashed.source_changed;
    if (!stopped)
        upload_fail(or_fallback(hashed.error, "Could not hash the selected file."));
    return out;
}

// Hashes on the calling thread and returns only when the hash has ended. Unlike the hash started
// ahead, it reports waits for memory through the callback as they happen.
SourceDigest sha256_upload_source(DesktopUploadSourceGuard &guard,
    const std::shared_ptr<native::TransferResources> &resources,
    const std::shared_ptr<native::TransferStageStop> &stop,
    const std::function<bool()> &priority_ready, QString *error,
    const std::function<void(bool)> &memory_wait)
{
    const native::TransferSourceHashResult hashed = native::transfer_source_sha256(
        upload_source_hash_request(guard, resources, stop, priority_ready, memory_wait));
    return settle_upload_source_hash(guard, hashed, stop, error);
}

// Ends an upload whose file has changed as paused, with the reason as its message. The lease goes
// first so that a program waiting to write to the file can go on, and the snapshot is marked
// before publish so the published state already carries the cause. Progress so far is kept.
void VaultTransferWorker::pauseChangedUpload(
    DesktopUploadSourceGuard &source, const QString &reason, qint64 file_size, int block_count)
{
    source.release_linux_read_lease();
    pause_for_changed_upload_source(snapshot, reason);
    publish(VaultTransferState::paused, snapshot.bytes_done, file_size, snapshot.chunks_done,
        block_count, -1, reason);
}

// A false answer has already published the paused state, so the caller must simply return and not
// publish again.
bool VaultTransferWorker::uploadSourceUnchanged(
    DesktopUploadSourceGuard &source, qint64 file_size, int block_count)
{
    QString error;
    if (source.verify_content_unchanged(&error))
        return true;
    pauseChangedUpload(source, error, file_size, block_count);
    return false;
}

// Starts the file hash beside the blocks when that pays, and otherwise leaves upload_digest empty;
// finishedUploadDigest reads that as a sign to find the digest another way. A file of exactly
// 1048576 bytes still waits, while one byte more may get a thread. No memory callback is passed,
// because finishedUploadDigest polls the thread for its waits instead.
void VaultTransferWorker::startUploadDigestAhead(DesktopUploadSourceGuard &source,
    const std::shared_ptr<native::TransferResources> &resources,
    const VaultTransferPriorityGate &priority_ready)
{
    // Clears what an earlier run may have left, so its digest cannot be taken for this file's.
    upload_digest.reset();
    upload_digest_beside_blocks = false;
    // A small file is hashed on the lane once its block is out: a thread of its own would cost
    // more than its hash, and the file's one read is still warm.
    if (source.snapshot.size <= kUploadHashBesideMinBytes)
        return;
    // Under tight memory the hash waits for the blocks, so it never takes memory a block needs.
    if (!resources || resources->snapshot().memory_constrained)
        return;
    // On a thread of its own: the hash is one long sequential pass, and this thread spends much
    // of the upload in calls and commits that would otherwise leave it idle.
    upload_digest = std::make_unique<native::TransferSourceHashThread>(
        upload_source_hash_request(source, resources, stop, priority_ready, {}));
}

// Gives the file's SHA-256 once the blocks are up, or nullopt after publishing why the run has to
// stop. It takes the first source that applies: the digest from sealing the whole file in one
// read, the thread started ahead, or a new hash here. Each of them is followed by a check that the
// file has not changed, so the digest and the sent blocks describe the same content.
std::optional<QByteArray> VaultTransferWorker::finishedUploadDigest(DesktopUploadSourceGuard &source,
    const QString &path, const std::shared_ptr<native::TransferResources> &resources,
    const VaultTransferPriorityGate &priority_ready, qint64 file_size, int block_count)
{
    // Checked before any waiting or hashing, so a file already known to have changed costs no
    // further read.
    if (!uploadSourceUnchanged(source, file_size, block_count))
        return std::nullopt;
    QString error;
    const auto memory_wait = [this](bool waiting) { set_waiting_for_transfer_memory(waiting); };
    SourceDigest digest;
    if (!upload_digest && sealed_file_digest) {
        // The bytes went up from one read of the whole file: theirs is the digest, while the
        // path still names that file, unchanged since.
        digest.digest = *sealed_file_digest;
        digest.ok = source.verify_content_unchanged(&error);
    } else if (upload_digest) {
        // The hash begun beside the upload: its wait for memory shows from now on.
        if (upload_digest->finished())
            upload_digest_beside_blocks = true;
        // Waits in steps of a millisecond so the memory state shown to the user follows the hash
        // thread. There is no separate test for pause or cancel: the thread was handed the same
        // stop flags, and the loop ends when it finishes.
        while (!upload_digest->wait_for(std::chrono::milliseconds(1)))
            set_waiting_for_transfer_memory(upload_digest->waiting_for_memory());
        set_waiting_for_transfer_memory(false);
        // beside_blocks is true only if the hash had already finished when this method first
        // looked, so the log shows whether the upload had to wait for it.
        VF_LOG_INFO("desktop_vault upload_source_hashed transfer_fp={} beside_blocks={}",
            diagnostic_fingerprint(snapshot.transfer_id), upload_digest_beside_blocks.load());
        const native::TransferSourceHashResult hashed = upload_digest->result();
        // Drops the thread object once its result has been copied out, before settling, which may
        // throw.
        upload_digest.reset();
        digest = settle_upload_source_hash(source, hashed, stop, &error);
    } else {
        digest = sha256_upload_source(source, resources, stop, priority_ready, &error, memory_wait);
    }
    if (digest.ok)
        return digest.digest;
    // Cancel wins over pause. A pause counts as the user's only while source_changed is clear:
    // with both set, the code goes on to the changed-file pause below, which carries its own
    // reason.
    if (cancel_requested.load() || (pause_requested.load() && !stop->source_changed.load())) {
        publish(cancel_requested.load() ? VaultTransferState::cancelled : VaultTransferState::paused,
            -1, -1, -1, -1, -1, QString());
        return std::nullopt;
    }
    pauseChangedUpload(source,
        error.isEmpty() ? desktop_upload_source_changed_error_message(path) : error, file_size,
        block_count);
    return std::nullopt;
}

void VaultTransferWorker::completeUpload(
    DesktopUploadSourceGuard &source, qint64 file_size, int block_count)
{
    // Called once the service has finalized the upload: it holds the bytes proven the file's
    // before the finalization went out. A change or removal of the file from then on is the
    // file's next state, which its owner sees next, not a stop of a transfer already done:
    // reported stopped, it left a version in the vault its sync root kept no row of, and a file
    // removed meanwhile came back down.
    QString changed;
    // The answer decides only whether a line is logged; the transfer is published as completed
    // either way.
    if (!source.verify_content_unchanged(&changed))
        VF_LOG_INFO("desktop_vault upload_source_changed_after_finalize transfer_fp={}",
            diagnostic_fingerprint(snapshot.transfer_id));
    source.release_linux_read_lease();
    publish(VaultTransferState::completed, file_size, file_size, block_count, block_count, -1,
        QString());
}

// Runs the whole upload on the worker's thread. It returns after publishing completed, paused or
// cancelled, and throws for hard failures. The order matters: the session is saved before blocks
// are sent, the digest is taken after the last block, and the finalization is saved before it goes
// out.
void VaultTransferWorker::runUpload()
{
    auto &r = upload_request;
    if (r.upload_format_version != 1)
        upload_fail(QStringLiteral("This Vault upload was queued by an older client and cannot be resumed safely. Start this upload again."));

    // The lane's calls ride its own kept connection, as its block PUTs do.
    const auto make_client = [&] {
        auto client = std::make_unique<VaultClient>(r.client_config);
        client->set_api_exchange(vault_direct_api_exchange);
        // These pointers aim at single flags but share ownership of the whole stop object, so the
        // flags stay valid for as long as the client holds them.
        client->set_transfer_stop_flags(std::shared_ptr<std::atomic_bool>(stop, &stop->cancelled),
            std::shared_ptr<std::atomic_bool>(stop, &stop->paused));
        return client;
    };

    // A saved finalization is only replayed; the source is not opened again.
    if (!r.finalize_upload_request_json.trimmed().isEmpty()) {
        // Reaching this branch means an earlier run got as far as saving its finalization, so no
        // file, key or block is needed, only the request and its token. Either one missing ends
        // the run before a client is made.
        auto request = deserialize_finalization_request(r.finalize_upload_request_json, QString());
        if (!request)
            upload_fail(QStringLiteral("The saved Vault finalization request is invalid. Start this upload again."));
        if (r.upload_prepare_token.isEmpty())
            upload_fail(QStringLiteral("The saved Vault upload session is incomplete. Start this upload again."));
        // The token travels apart from the saved JSON and is put back here, before the request is
        // sent.
        request->upload_prepare_token = r.upload_prepare_token;
        const auto client = make_client();
        const VaultFinalizeUploadResult result = client->finalize_upload(r.vault_id, *request);
        upload_copy_failure(snapshot, result);
        validate_replayed_v1_finalization_response(*request, result);
        snapshot.object_id = request->object_id;
        // Cleared before completed is published, so the finished snapshot no longer offers a
        // request to replay.
        snapshot.finalize_upload_request_json.clear();
        publish(VaultTransferState::completed, -1, -1, -1, -1, -1, QString());
        return;
    }

    DesktopUploadSourceGuard guard;
    const QString path = QFileInfo(r.local_path).absoluteFilePath();
    // Either a saved session or one counted block makes this a resume, and a resume must prove
    // that its file and key are the ones it began with.
    const bool resuming = r.prepared || r.chunks_done > 0;
    QString error;
    if (!open_bound_upload_source(
            guard, path, true, r.source_identity_json, resuming, stop, snapshot, error)) {
        publish(VaultTransferState::paused, 0, std::max<qint64>(0, guard.snapshot.size), 0, 0, -1,
            error);
        return;
    }
    // A new key would not open the blocks already sent, so a resume without its key cannot go on
    // and is barred from being tried again automatically.
    if (resuming && !r.has_file_key) {
        snapshot.resume_eligible = false;
        snapshot.auto_resume = false;
        upload_fail(QStringLiteral("The Vault upload resume key is missing. Start this upload again."));
    }
    const qint64 file_size = guard.snapshot.size;
    const std::vector<VaultUploadBlockDescriptor> descriptors = vault_upload_block_plan(file_size);
    const int block_count = static_cast<int>(descriptors.size());
    snapshot.chunk_size = kVaultUploadBlockSize;
    snapshot.bytes_total = file_size;
    snapshot.file_last_modified_ms = guard.snapshot.last_modified_ms;

    const auto client = make_client();
    // Only a guard with a read lease wires the source-changed flag into the client, so a change
    // seen through the lease can stop a call in progress.
    if (guard.read_lease)
        client->set_upload_source_change_stop(
            std::shared_ptr<std::atomic_bool>(stop, &stop->source_changed));
    const QString stored_name = r.file_name.trimmed().isEmpty() ? QFileInfo(path).fileName()
                                                                : r.file_name.trimmed();
    // A resumed upload must go on with the key of its first run; only an upload without one gets a
    // new key.
    Key32 file_key = r.has_file_key ? r.file_key : generate_vault_file_key();
    struct KeyWipe
    {
        Key32 &key;
        // Works on the run's own copy through a reference and also acts when an exception leaves
        // the run. The key in the request is a separate value and stays as it is.
        ~KeyWipe() { key.fill(0); }
    } wipe {file_key};
    publish(VaultTransferState::preparing, 0, file_size, 0, block_count, -1, QString());
    // The hash starts with the upload and runs beside the calls and blocks; its result is only
    // taken once every block is on the service.
    startUploadDigestAhead(guard, r.resources, r.background_priority_ready);

    const QString mime = upload_source_mime_type(guard, path);
    // Derived once: the run seals two envelopes and opens those the service answers with.
    Key32 metadata_key {};
    // Derived only with the vault key at hand. The places that seal or open with it each check
    // vault_key_available first.
    if (r.vault_key_available)
        metadata_key = vorlen::vault::derive_vault_metadata_key(r.vault_key);
    struct MetadataKeyWipe
    {
        Key32 &key;
        ~MetadataKeyWipe() { key.fill(0); }
    } metadata_wipe {metadata_key};
    // Built once from the name, type and time. It is sealed as it stands for the prepare call,
    // then copied and extended with the digest and format for the finalization.
    const QJsonObject payload
        = build_vault_metadata_payload(stored_name, mime, guard.snapshot.last_modified_ms);
    const QString transfer_fp = diagnostic_fingerprint(r.transfer_id);
    const QString vault_fp = diagnostic_fingerprint(r.vault_id);

    VaultEncryptedMetadata current_metadata;
    bool metadata_known = false;
    // Opens an envelope from the service and checks it against this run's vault, parent and file
    // name. A mismatch throws, with the operation in the text to tell which answer was at fault;
    // the log gets fingerprints instead of the names and ids.
    const auto validate_upload_metadata = [&](const VaultEncryptedMetadata &metadata,
                                              const char *operation) {
        if (!r.vault_key_available)
            upload_fail(QStringLiteral("Unlock key material before validating Vault upload metadata."));
        // Envelopes after the first bind the object the service named.
        const QString expected_uuid
            = metadata.metadata_aead_alg >= 2 ? snapshot.object_id.trimmed() : QString();
        const VaultMetadataValidationResult checked
            = validate_vault_object_metadata_with_metadata_key(metadata_key, metadata, r.vault_id,
                r.parent_object_id, QStringLiteral("file"), stored_name, {},
                VaultObjectUuid(expected_uuid));
        if (checked.ok)
            return;
        const QString text = or_fallback(checked.error, "Could not validate Vault upload metadata.");
        VF_LOG_WARNING("desktop_vault_transfer metadata_validation_failed transfer_fp={} vault_fp={} "
                       "object_fp={} parent_fp={} relative_path_fp={} operation={} generation={} "
                       "schema={} error={}",
            transfer_fp, vault_fp, diagnostic_fingerprint(snapshot.object_id),
            diagnostic_fingerprint(r.parent_object_id), diagnostic_fingerprint(r.relative_path),
            operation, metadata.metadata_generation, metadata.metadata_schema_version, text);
        upload_fail(QStringLiteral("%1 (operation: %2)").arg(text, QLatin1String(operation)));
    };
    // The service's answer carrying the very envelope this run sealed (and proved open) holds
    // nothing to open again; any other envelope is opened and checked in full.
    const auto validate_answered_metadata = [&](const VaultEncryptedMetadata &metadata,
                                                const VaultEncryptedMetadata &sealed,
                                                const char *operation) {
        if (metadata != sealed)
            validate_upload_metadata(metadata, operation);
    };
    // Takes over the envelope of a refresh answer as the current one. If the answer has none, the
    // earlier metadata and metadata_known stay as they were. It also runs for refreshes made
    // during the blocks, so the generation used for the finalization follows the latest answer.
    const auto adopt_refreshed_metadata = [&](const VaultRefreshUploadResult &result,
                                              const char *operation) {
        if (!result.has_encrypted_metadata) {
            VF_LOG_DEBUG("desktop_vault_transfer metadata_refresh_missing transfer_fp={} vault_fp={} "
                         "object_fp={} parent_fp={} relative_path_fp={} operation={}",
                transfer_fp, vault_fp, diagnostic_fingerprint(snapshot.object_id),
                diagnostic_fingerprint(r.parent_object_id),
                diagnostic_fingerprint(r.relative_path), operation);
            return;
        }
        if (r.vault_key_available)
            validate_upload_metadata(result.encrypted_metadata, operation);
        else
            VF_LOG_DEBUG("desktop_vault_transfer metadata_validation_skipped transfer_fp={} "
                         "vault_fp={} object_fp={} parent_fp={} relative_path_fp={} operation={} "
                         "reason=missing_root_key",
                transfer_fp, vault_fp, diagnostic_fingerprint(snapshot.object_id),
                diagnostic_fingerprint(r.parent_object_id),
                diagnostic_fingerprint(r.relative_path), operation);
        // Assigned only after validation, which throws on a mismatch, so a rejected envelope never
        // becomes the base for the final one.
        current_metadata = result.encrypted_metadata;
        metadata_known = true;
    };
    // Stands before service calls, so that none is begun for a stopped transfer. With a lease
    // held, a stop gives the lease up before throwing, so a program waiting to write is not kept
    // waiting while the run unwinds.
    const auto check_source = [&] {
        require_active_upload_source(guard, stop);
        if (guard.read_lease && (stop->cancelled.load() || stop->paused.load())) {
            guard.release_linux_read_lease();
            throw native::TransferStageCancelled();
        }
    };

    QString object_id;
    QString token = r.upload_prepare_token;
    bool session_deferred = false;
    std::vector<VaultUploadTarget> targets;
    std::vector<int> on_server;
    // A saved session is refreshed: the same object, new targets, and a list of the blocks the
    // service already holds. Without one, a new object is prepared from a sealed envelope. Both
    // ways leave object_id, token and targets set for the block stage, but only the refresh fills
    // on_server.
    if (r.prepared && !r.object_id.trimmed().isEmpty()) {
        object_id = r.object_id.trimmed();
        check_source();
        VaultRefreshUploadRequest refresh {object_id, token, QString(), descriptors};
        const VaultRefreshUploadResult refreshed = client->refresh_upload(r.vault_id, refresh);
        require_active_upload_source(guard, stop);
        if (!refreshed.ok) {
            upload_copy_failure(snapshot, refreshed);
            upload_fail(or_fallback(refreshed.error, "Could not refresh Vault upload."));
        }
        targets = refreshed.uploads;
        // Blocks the service already has are passed to the block stage apart from the targets for
        // the rest.
        on_server = refreshed.skipped_completed_block_indexes;
        adopt_refreshed_metadata(refreshed, "refresh_upload");
    } else {
        if (!r.vault_key_available)
            upload_fail(QStringLiteral("Unlock key material before preparing Vault upload metadata."));
        // The seal proves it opens under this key and binding; name and binding are this run's
        // own, so the envelope is not opened again before it goes.
        const VaultMetadataEncryptResult first = encrypt_vault_object_metadata_with_metadata_key(
            metadata_key, payload, r.vault_id, r.parent_object_id, QStringLiteral("file"),
            VaultMetadataGeneration(1), VaultMetadataSchemaVersion(1), VaultObjectUuid(QString()),
            VaultMetadataAead::v1);
        if (!first.ok)
            upload_fail(first.error);
        VaultPrepareUploadFile planned;
        planned.parent_object_id = r.parent_object_id;
        planned.encrypted_metadata = first.metadata;
        // Derived from the key, vault, parent, kind and name, so it must be built from the same
        // stored_name that goes into the sealed metadata.
        planned.name_lookup_token_b64 = make_vault_name_lookup_token_b64(
            r.vault_key, r.vault_id, r.parent_object_id, QStringLiteral("file"), stored_name);
        planned.name_lookup_token_version = 1;
        // The search index falls back to the parent folder as its scope when the request names
        // none.
        const QString scope = r.search_scope_object_id.trimmed().isEmpty()
            ? r.parent_object_id
            : r.search_scope_object_id.trimmed();
        planned.search_index = build_vault_private_search_index(r.vault_key, scope, stored_name,
            payload.value(QStringLiteral("extension")).toString());
        planned.plain_byte_size = file_size;
        planned.block_size_bytes = kVaultUploadBlockSize;
        planned.block_count = block_count;
        planned.wrapped_file_key_b64 = wrap_vault_file_key_b64(r.vault_key, file_key);
        planned.key_wrap_version = 1;
        planned.blocks = descriptors;
        VaultPrepareUploadRequest prepare;
        // A token from an earlier attempt is offered again; the token in the answer replaces it
        // for the rest of the run.
        prepare.upload_prepare_token = r.upload_prepare_token;
        prepare.files = {planned};
        check_source();
        const VaultPrepareUploadResult prepared = client->prepare_upload(r.vault_id, prepare);
        require_active_upload_source(guard, stop);
        // An answer marked ok still has to name a file and its object id, because the blocks and
        // the finalization are tied to that id.
        if (!prepared.ok || prepared.files.empty() || prepared.files[0].object_id.trimmed().isEmpty()) {
            upload_copy_failure(snapshot, prepared);
            const QString text = prepare_failure_text(
                r.batch_id, prepared, or_fallback(prepared.error, "Could not prepare Vault upload."));
            VF_LOG_WARNING("desktop_vault prepare_upload_failed transfer_fp={} vault_fp={} "
                           "relative_path_fp={} file_fp={} size={} status={} error={}",
                transfer_fp, vault_fp, diagnostic_fingerprint(r.relative_path),
                diagnostic_fingerprint(stored_name), file_size, prepared.http_status, text);
            upload_fail(text);
        }
        token = prepared.upload_prepare_token;
        object_id = prepared.files[0].object_id.trimmed();
        // From here on the snapshot names the object, whichever later step ends the run. The check
        // of later envelopes also reads the id from there.
        snapshot.object_id = object_id;
        require_active_upload_source(guard, stop);
        // A small file's one block: the session's own commit would be followed at once by the
        // finalization's, and sent again from its start the block costs next to nothing.
        session_deferred = block_count == 1 && file_size <= native::kVaultBlockStagesHereBytes && !resuming
            && !token.isEmpty() && r.persist_session_and_finalize
            && r.defer_upload_session && r.defer_upload_session();
        // Kept on the worker as well as in the local flag. When set, the session is not saved now
        // but together with the finalization, in one callback further down.
        upload_session_deferred = session_deferred;
        // A missing token fails even a deferred session. Otherwise the session must be saved
        // before the first block goes out, or a restart could not find the blocks already sent;
        // where no callback is set, this step is passed over.
        if (token.isEmpty()
            || (!session_deferred && r.persist_upload_session && !r.persist_upload_session(snapshot, token)))
            upload_fail(QStringLiteral("Could not save the Vault upload session for retry."));
        targets = prepared.files[0].uploads;
        if (!prepared.files[0].has_encrypted_metadata)
            upload_fail(QStringLiteral("Could not validate Vault upload metadata."));
        // Adopted before it is validated, unlike in the refresh path, but a mismatch throws on the
        // line after next and nothing in between uses it.
        current_metadata = prepared.files[0].encrypted_metadata;
        metadata_known = true;
        validate_answered_metadata(current_metadata, first.metadata, "prepare_upload_response");
    }
    snapshot.object_id = object_id;
    // A sync upload goes up only over the version its pass planned against: a revision another
    // device finalised meanwhile is kept beside this edit by the next pass, never overwritten.
    if (vault_sync::sync_root_id_from_batch_id(r.batch_id) && metadata_known
        && current_metadata.metadata_generation != std::max(1, r.metadata_generation)) {
        // Planned against generation 3 and answered with 4, the run stops here before a block is
        // sent; a planned generation of 0 counts as 1. The fields are filled in by hand because
        // the service call itself succeeded and left no conflict to copy.
        snapshot.http_status = 409;
        snapshot.error_code = QStringLiteral("vault_metadata_generation_stale");
        snapshot.error_category.clear();
        VF_LOG_WARNING("desktop_vault upload_base_changed_failed transfer_fp={} vault_fp={} "
                       "relative_path_fp={} status=409 planned_generation={} current_generation={}",
            transfer_fp, vault_fp, diagnostic_fingerprint(r.relative_path), r.metadata_generation,
            current_metadata.metadata_generation);
        upload_fail(QStringLiteral("The Vault file changed after this upload was planned."));
    }
    publish(VaultTransferState::preparing, 0, file_size, 0, block_count, -1, QString());

    // Worked out from the real size and block count as well as the requested parallelism.
    const int block_workers
        = vault_transfer_block_workers(r.parallelism, file_size, block_count, kVaultUploadBlockSize);
    VF_LOG_INFO("desktop_vault transfer_parallelism transfer_fp={} direction=upload file_size={} "
                "chunk_size={} chunks={} block_workers={}",
        transfer_fp, file_size, kVaultUploadBlockSize, block_count, block_workers);

    // Handed to the block stage to get a new target for a single block. A refusal by the service
    // or an unusable URL comes back as nullopt with a text, while a stopped transfer or a rejected
    // envelope leaves as an exception, so the block stage must allow for both.
    const RefreshTarget refresh_target = [&](int index, const VaultUploadBlockDescriptor &descriptor,
                                             QString *out) -> std::optional<VaultUploadTarget> {
        check_source();
        const VaultRefreshUploadResult refreshed = client->refresh_upload(
            r.vault_id, VaultRefreshUploadRequest {object_id, token, QString(), {descriptor}});
        require_active_upload_source(guard, stop);
        if (!refreshed.ok) {
            upload_copy_failure(snapshot, refreshed);
            if (out)
                *out = or_fallback(refreshed.error, "Could not refresh Vault upload.");
            return std::nullopt;
        }
        adopt_refreshed_metadata(refreshed, "refresh_upload");
        // The answer is searched by block number and not by position, and a block without a valid
        // URL is caught just below.
        const VaultUploadTarget target = upload_for_block(refreshed.uploads, index);
        if (!target.url.isValid()) {
            if (out)
                *out = QStringLiteral("Upload preparation did not return every block URL.");
            return std::nullopt;
        }
        return target;
    };
    // Tells the service that one block has arrived, with its plain and cipher sizes. Failure is
    // returned, not thrown, with the status copied to the snapshot and a text left for the caller.
    const CompleteBlock complete_block = [&](int index, qint64 plain, qint64 cipher, QString *out) {
        VaultUploadBlockDescriptor done;
        done.block_index = index;
        done.plain_byte_size = plain;
        done.cipher_byte_size = cipher;
        done.content_type = QStringLiteral("application/octet-stream");
        const VaultCompleteUploadResult completed = client->complete_upload(
            r.vault_id, VaultCompleteUploadRequest {object_id, token, QString(), {done}});
        if (!completed.ok) {
            upload_copy_failure(snapshot, completed);
            if (out)
                *out = or_fallback(completed.error, "Could not finalize a Vault block.");
        }
        return completed.ok;
    };
    // The two callbacks capture this run's locals by reference, so they may be used only until
    // this call returns.
    runUploadBlocks(guard, file_key, object_id, kVaultUploadBlockSize, block_count, on_server,
        targets, descriptors, block_workers, refresh_target, complete_block);
    // A stop during the blocks shows up as the snapshot's state, already set by then, so the run
    // just returns. Going on would finalize an object whose blocks may not all be there.
    if (snapshot.state == VaultTransferState::paused || snapshot.state == VaultTransferState::cancelled)
        return;

    const std::optional<QByteArray> digest = finishedUploadDigest(
        guard, path, r.resources, r.background_priority_ready, file_size, block_count);
    // finishedUploadDigest has published the reason already.
    if (!digest)
        return;

    if (!r.vault_key_available)
        upload_fail(QStringLiteral("Unlock key material before finalizing a Vault v1 upload."));
    const VaultEncryptedFileFormat format
        = make_vault_v1_encrypted_file_format(file_key, object_id, file_size, descriptors);
    // Extends a copy of the first payload, so name, type and time stay as prepared. The digest,
    // object id and format details can only be added now, after the blocks and the tag are done.
    QJsonObject final_payload = payload;
    final_payload.insert(QStringLiteral("plaintext_sha256_b64"),
        QString::fromLatin1(digest->toBase64()));
    final_payload.insert(QStringLiteral("object_uuid"), object_id);
    final_payload.insert(QStringLiteral("format_id"), format.format_id);
    final_payload.insert(QStringLiteral("format_version"), format.format_version);
    final_payload.insert(QStringLiteral("chunk_nonce_scheme"), format.chunk_nonce_scheme);
    final_payload.insert(QStringLiteral("manifest_auth_algorithm"), format.manifest_auth_algorithm);
    final_payload.insert(QStringLiteral("manifest_auth_tag_b64"), format.manifest_auth_tag_b64);
    // The service's own generation is the base when it is known, and the request's otherwise,
    // never below 1. From a current generation of 1 the final envelope is sealed as 2 and the
    // finalization expects 1.
    const int generation = metadata_known ? std::max(1, current_metadata.metadata_generation)
                                          : std::max(1, r.metadata_generation);
    const int schema = metadata_known ? std::max(1, current_metadata.metadata_schema_version) : 1;
    // Sealed under v2 with the object id bound in. The first envelope had to use v1 with an empty
    // id, because the service names the object only in its answer to prepare.
    const VaultMetadataEncryptResult last = encrypt_vault_object_metadata_with_metadata_key(
        metadata_key, final_payload, r.vault_id, r.parent_object_id, QStringLiteral("file"),
        VaultMetadataGeneration(generation + 1), VaultMetadataSchemaVersion(schema),
        VaultObjectUuid(object_id), VaultMetadataAead::v2);
    if (!last.ok)
        upload_fail(or_fallback(last.error, "Could not finalize Vault upload metadata."));
    VaultFinalizeUploadRequest finalize;
    finalize.object_id = object_id;
    finalize.upload_prepare_token = token;
    // Carries the generation before the increment, so the request states which version it means to
    // replace.
    finalize.expected_metadata_generation = generation;
    finalize.encrypted_metadata = last.metadata;
    finalize.encrypted_file_format = format;

    require_active_upload_source(guard, stop);
    // Saved before sending: if the answer is lost, a later run given this JSON repeats the same
    // request through the replay branch, without reading the file again.
    snapshot.finalize_upload_request_json = serialize_finalization_request(finalize);
    // A deferred session is saved here in one step with the finalization, so neither is stored
    // without the other being offered. Otherwise the session is on record already and only the
    // finalization is added. A failed save ends the run before the request goes out.
    if (session_deferred
            ? !r.persist_session_and_finalize(snapshot, token, snapshot.finalize_upload_request_json)
            : (r.persist_finalize_request
                  && !r.persist_finalize_request(snapshot, snapshot.finalize_upload_request_json)))
        upload_fail(QStringLiteral("Could not save the Vault finalization request for retry."));
    // The last look at pause and cancel before finalizing is announced. The saved request remains,
    // so a paused upload can be finished by replay.
    if (cancel_requested.load() || pause_requested.load()) {
        guard.release_linux_read_lease();
        publish(cancel_requested.load() ? VaultTransferState::cancelled : VaultTransferState::paused,
            -1, -1, -1, -1, -1, QString());
        return;
    }
    publish(VaultTransferState::finalizing, snapshot.bytes_done, file_size, snapshot.chunks_done,
        block_count, -1, QString());
    // Sits directly before the call, after the save and the publish, so that a file change or stop
    // during those steps can still be met.
    admit_active_upload_request(guard, stop);
    const VaultFinalizeUploadResult finalized = client->finalize_upload(r.vault_id, finalize);
    if (!finalized.ok || finalized.object_id.trimmed().isEmpty()) {
        upload_copy_failure(snapshot, finalized);
        upload_fail(or_fallback(finalized.error, "Could not finalize Vault upload."));
    }
    // An answer without an envelope is accepted. One equal to the sealed envelope needs no
    // opening, and a different one is checked in full.
    if (finalized.has_encrypted_metadata)
        validate_answered_metadata(
            finalized.encrypted_metadata, last.metadata, "finalize_upload_response");
    // The snapshot gets the digest in hex, while the sealed metadata holds the same bytes in
    // base64.
    snapshot.plaintext_sha256 = QString::fromLatin1(digest->toHex());
    completeUpload(guard, file_size, block_count);
}

} // namespace vorlen::desktop::vault
