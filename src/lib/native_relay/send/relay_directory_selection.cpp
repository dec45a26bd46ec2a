#include "native_relay/send/relay_directory_selection.h"

#include "desktop_client/transfers/desktop_upload_source.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QStringDecoder>
#include <QUuid>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace vorlen::native {

namespace {

using desktop::relay::RelayBundleManifestDirectory;
using desktop::relay::RelayBundleManifestFile;
using desktop::relay::RelayFileSnapshot;

const QString kCanceled = QStringLiteral("Folder selection canceled.");
const QString kFolderChanged
    = QStringLiteral("A selected source folder changed. Select the files and folders again.");
const QString kSourceChanged
    = QStringLiteral("A selected source changed. Select the files and folders again.");
const QString kTooLarge = QStringLiteral("The selected files are too large for one transfer.");

struct SourceEntry
{
    // The device as a source identity counts it: the signed number widened, then unsigned.
    quint64 device = 0;
    quint64 inode = 0;
    bool is_directory = false;
    bool is_regular_file = false;
    bool is_symlink = false;
};

bool same_entry(const SourceEntry &a, const SourceEntry &b)
{
    return a.device == b.device && a.inode == b.inode && a.is_directory == b.is_directory
        && a.is_regular_file == b.is_regular_file && a.is_symlink == b.is_symlink;
}

SourceEntry entry_of(const struct stat &st)
{
    SourceEntry entry;
    entry.device = static_cast<quint64>(static_cast<qint64>(st.st_dev));
    entry.inode = static_cast<quint64>(st.st_ino);
    entry.is_directory = S_ISDIR(st.st_mode);
    entry.is_regular_file = S_ISREG(st.st_mode);
    entry.is_symlink = S_ISLNK(st.st_mode);
    return entry;
}

// A folder proven once, when it was opened relative to its own proven parent: its descriptor
// is the folder that was inspected, so nothing below it needs the chain above proven again.
struct SourceDirectory
{
    QString path;
    SourceEntry entry;
    int descriptor = -1;

    SourceDirectory() = default;
    SourceDirectory(const SourceDirectory &) = delete;
    SourceDirectory &operator=(const SourceDirectory &) = delete;
    ~SourceDirectory()
    {
        if (descriptor >= 0)
            ::close(descriptor);
    }
};

// Names are looked up with the bytes the listing gave, never re-normalised, so an entry is
// found on any file system.
QByteArray lookup_name(const QString &path, const SourceDirectory *parent)
{
    if (!parent)
        return QFile::encodeName(path);
    if (path == parent->path)
        return QByteArrayLiteral(".");
    return QFile::encodeName(QFileInfo(path).fileName());
}

std::optional<SourceEntry> inspect_entry(const QString &path, const SourceDirectory *parent)
{
    const QByteArray name = lookup_name(path, parent);
    struct stat st {};
    const int rc = parent ? ::fstatat(parent->descriptor, name.constData(), &st, AT_SYMLINK_NOFOLLOW)
                          : ::lstat(name.constData(), &st);
    if (rc != 0)
        return std::nullopt;
    return entry_of(st);
}

std::shared_ptr<SourceDirectory> bind_directory(const QString &path,
    const std::shared_ptr<SourceDirectory> &parent, const SourceEntry &expected)
{
    auto directory = std::make_shared<SourceDirectory>();
    directory->path = path;
    const QByteArray name = lookup_name(path, parent.get());
    const int flags = O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW;
    do {
        directory->descriptor = parent ? ::openat(parent->descriptor, name.constData(), flags)
                                       : ::open(name.constData(), flags);
    } while (directory->descriptor < 0 && errno == EINTR);
    if (directory->descriptor < 0)
        return nullptr;
    struct stat st {};
    if (::fstat(directory->descriptor, &st) != 0)
        return nullptr;
    const SourceEntry opened = entry_of(st);
    if (!opened.is_directory || opened.is_symlink || !same_entry(opened, expected))
        return nullptr;
    directory->entry = opened;
    return directory;
}

struct Pending
{
    QString path;
    QString parent_id;
    int depth = 1;
    std::shared_ptr<SourceDirectory> parent_directory;
    // What the listing said the entry is, and its name's bytes there; a chosen path has neither.
    unsigned char listed_type = DT_UNKNOWN;
    QByteArray listed_name;
};

struct ListedChild
{
    QString path;
    QByteArray name;
    unsigned char type = DT_UNKNOWN;
};

struct Listing
{
    std::vector<ListedChild> children;
    QStringList undecodable; // paths shown for names that are not UTF-8
    bool complete = false;
    bool canceled = false;
};

Listing list_directory(const SourceDirectory &directory, const std::function<bool()> &cancel)
{
    Listing listing;
    const int fd = ::openat(directory.descriptor, ".", O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (fd < 0)
        return listing;
    DIR *stream = ::fdopendir(fd);
    if (!stream) {
        ::close(fd);
        return listing;
    }
    const QDir base(directory.path);
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(stream);
        if (!entry) {
            listing.complete = errno == 0;
            break;
        }
        const QByteArray raw(entry->d_name);
        if (raw == "." || raw == "..")
            continue;
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString name = decoder.decode(raw);
        // A name that cannot round-trip could never be opened again by its text.
        if (decoder.hasError() || name.toUtf8() != raw)
            listing.undecodable.append(base.filePath(QString::fromUtf8(raw)));
        else
            listing.children.push_back({ base.filePath(name), raw, entry->d_type });
        if (cancel && cancel()) {
            listing.canceled = true;
            break;
        }
    }
    ::closedir(stream);
    return listing;
}

QString item_name(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    return name.isEmpty() ? QStringLiteral("Folder") : name.normalized(QString::NormalizationForm_C);
}

// A manifest record's line: its compact JSON object of text members and a newline, counted
// without building it, as the walk counts one per item.
qint64 record_bytes(std::initializer_list<std::pair<QLatin1StringView, QStringView>> members)
{
    qint64 bytes = 2 + 1; // braces, newline
    for (const auto &[key, value] : members)
        bytes += (key.size() + 2) + 1 + (relay_selection_json_text_bytes(value) + 2) + 1;
    return bytes - (members.size() > 0 ? 1 : 0);
}

// The roots' parent chains from "/" down, each directory proven before the next is opened.
std::shared_ptr<SourceDirectory> bind_ancestors(const QString &path)
{
    QStringList ancestors { QFileInfo(path).absolutePath() };
    for (;;) {
        const QString up = QFileInfo(ancestors.first()).absolutePath();
        if (up == ancestors.first())
            break;
        ancestors.prepend(up);
    }
    std::shared_ptr<SourceDirectory> previous;
    for (const QString &ancestor : std::as_const(ancestors)) {
        const auto entry = inspect_entry(ancestor, previous.get());
        if (!entry || !entry->is_directory || entry->is_symlink)
            return nullptr;
        previous = bind_directory(ancestor, previous, *entry);
        if (!previous)
            return nullptr;
    }
    return previous;
}

QStringList chosen_roots(const QList<QString> &paths)
{
    QStringList roots;
    QSet<QString> seen;
    for (const QString &path : paths) {
        const QString root = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
        if (!seen.contains(root)) {
            seen.insert(root);
            roots.append(root);
        }
    }
    // A root inside another chosen folder is reached by that folder's walk.
    QSet<QString> folders;
    for (const QString &root : std::as_const(roots)) {
        const QFileInfo info(root);
        if (info.isDir() && !info.isSymLink())
            folders.insert(root);
    }
    QStringList kept;
    for (const QString &root : std::as_const(roots)) {
        bool inside = false;
        for (QString up = QFileInfo(root).absolutePath(); !inside; up = QFileInfo(up).absolutePath()) {
            inside = up != root && folders.contains(up);
            if (up == QFileInfo(up).absolutePath())
                break;
        }
        if (!inside)
            kept.append(root);
    }
    return kept;
}

} // namespace

qint64 relay_selection_json_text_bytes(QStringView text)
{
    qint64 bytes = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text[i].unicode();
        if (u < 0x80) {
            if (u == '"' || u == '\\' || u == '\b' || u == '\f' || u == '\n' || u == '\r'
                || u == '\t')
                bytes += 2;
            else
                bytes += u < 0x20 ? 6 : 1;
        } else if (u < 0x800) {
            bytes += 2;
        } else if (QChar::isHighSurrogate(u) && i + 1 < text.size()
            && QChar::isLowSurrogate(text[i + 1].unicode())) {
            bytes += 4;
            ++i;
        } else if (QChar::isSurrogate(u)) {
            bytes += 6; // written as an escape
        } else {
            bytes += 3;
        }
    }
    return bytes;
}

namespace {

// A listed file waiting for its proof: opened in its proven folder by the source guard, shown
// to be the entry inspected there and still reached by its path.
struct FileProof
{
    QString path;
    QByteArray name;
    std::shared_ptr<SourceDirectory> folder;
    SourceEntry entry;
    QString id;
    QString display_name;
    // A listed file is inspected with its proof, off the walk's thread.
    bool inspect = false;
    const std::function<void(const QString &)> *after_inspection = nullptr;

    enum class Outcome { omitted, changed, proven } outcome = Outcome::omitted;
    QString error;
    qint64 size = 0;
    qint64 last_modified_ms = 0;
    QString identity_json;
};

void prove_file(FileProof &proof)
{
    if (proof.inspect) {
        const auto entry = inspect_entry(proof.path, proof.folder.get());
        if (!entry || entry->is_symlink || !entry->is_regular_file) {
            // Left out as the walk leaves out what it finds so; a folder where the listing saw
            // a file means the source changed under the walk.
            proof.outcome = entry && entry->is_directory ? FileProof::Outcome::changed
                                                         : FileProof::Outcome::omitted;
            proof.error = !entry ? QStringLiteral("This item cannot be inspected.")
                : entry->is_symlink ? QStringLiteral("Links are not transferred.")
                                    : QStringLiteral("This item type is not supported.");
            return;
        }
        proof.entry = *entry;
        proof.display_name = item_name(proof.path);
        proof.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        if (proof.after_inspection && *proof.after_inspection)
            (*proof.after_inspection)(proof.path);
    }
    // The checks a local source makes when it opens, on the file as its proven folder holds it;
    // the send opens it again by its path.
    desktop::DesktopUploadSourceGuard guard;
    const auto taken = guard.prove_at(proof.folder->descriptor, proof.name, proof.path,
        &proof.error, true, desktop::desktop_relay_upload_source_mode(QString()));
    if (!taken) {
        proof.outcome = FileProof::Outcome::omitted;
        return;
    }
    // Opened in its proven folder, the file is the entry inspected there; the path the send
    // opens it by later must still lead to it, or the folders above were swapped.
    const auto at_path = inspect_entry(proof.path, nullptr);
    if (static_cast<quint64>(taken->device) != proof.entry.device
        || taken->inode != proof.entry.inode || !at_path || !same_entry(proof.entry, *at_path)) {
        proof.outcome = FileProof::Outcome::changed;
        return;
    }
    proof.size = taken->size;
    proof.last_modified_ms = taken->last_modified_ms;
    proof.identity_json = desktop::desktop_upload_source_identity_to_json(taken->identity);
    proof.outcome = FileProof::Outcome::proven;
}

// Proofs are system calls on distinct files: they run side by side, while the walk, its order
// and its stops stay on the caller's thread.
constexpr std::size_t kParallelProofsFrom = 64;
constexpr unsigned kMaxProofThreads = 8;

// What the walk found, in walk order; files carry the index of their proof.
struct WalkEvent
{
    enum class Kind { omission, directory, file, stop } kind;
    QString path;
    QString text; // the omission's reason or the stop's error
    RelayBundleManifestDirectory directory;
    std::size_t proof = 0;
    QString name;
    QString parent_id;
};

// Files wait for their proofs in batches; a batch holds its folders open, so it stays small.
constexpr std::size_t kProofBatch = 2048;
constexpr std::size_t kProofBatchFolders = 64;

// One batch of the walk: its events in walk order and its files' proofs, which its own threads
// make while the walk goes on collecting the next batch.
struct ProofBatch
{
    std::vector<WalkEvent> events;
    std::vector<FileProof> proofs;
    std::size_t folders = 0;
    std::atomic<std::size_t> next { 0 };
    std::atomic<bool> canceled { false };
    std::vector<std::thread> threads;

    ~ProofBatch() { join(); }

    void start()
    {
        const unsigned count = proofs.size() < kParallelProofsFrom
            ? 1
            : std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, kMaxProofThreads);
        for (unsigned t = 0; t < count && !proofs.empty(); ++t) {
            threads.emplace_back([this] {
                for (std::size_t i = next++; i < proofs.size(); i = next++) {
                    if (canceled.load())
                        return;
                    prove_file(proofs[i]);
                }
            });
        }
    }
    void join()
    {
        for (std::thread &thread : threads)
            thread.join();
        threads.clear();
    }
};

} // namespace

qint64 relay_selection_manifest_bytes(const desktop::relay::RelayBundleManifest &manifest)
{
    if (manifest.version != 2)
        return -1;
    const auto commas = [](qsizetype records) { return records > 0 ? records - 1 : 0; };
    // {"directories":[...],"files":[...],"version":2}
    qint64 bytes = 41 + commas(manifest.directories.size()) + commas(manifest.files.size());
    for (const RelayBundleManifestDirectory &directory : manifest.directories) {
        bytes += record_bytes({ { QLatin1StringView("directory_id"), directory.directory_id },
                     { QLatin1StringView("parent_id"), directory.parent_id },
                     { QLatin1StringView("name"), directory.name } })
            - 1;
    }
    for (const RelayBundleManifestFile &file : manifest.files) {
        bytes += record_bytes({ { QLatin1StringView("child_id"), file.child_id },
                     { QLatin1StringView("parent_id"), file.parent_id },
                     { QLatin1StringView("file_name"), file.file_name },
                     { QLatin1StringView("size"), QString::number(file.size) } })
            - 1;
    }
    return bytes;
}

RelayDirectorySelection relay_scan_directory_selection(const QList<QString> &paths,
    const std::function<bool()> &cancel, const std::function<void(const QString &)> &after_inspection,
    const RelaySelectionLimits &limits)
{
    RelayDirectorySelection result;
    result.manifest.version = 2;
    const auto stop = [&result](const QString &text) {
        result.ok = false;
        result.error = text;
        return result;
    };
    const auto omit = [&result](const QString &path, const QString &reason) {
        result.omissions.append(path + QStringLiteral(": ") + reason);
    };
    qint64 metadata = 64;
    int streams = 0;
    qint64 total = 0;

    // The batch being collected, and the one being proven meanwhile.
    auto batch = std::make_unique<ProofBatch>();
    std::unique_ptr<ProofBatch> proving;
    const auto event = [&batch](WalkEvent::Kind kind, const QString &path, const QString &text) {
        WalkEvent e { kind, path, text, {}, 0, {}, {} };
        batch->events.push_back(std::move(e));
    };
    // Waits for the batch being proven, then takes its events in walk order: the first stop
    // there ends the walk as it would have ended it at that item. Empty while the walk goes on.
    const auto settle = [&]() -> std::optional<QString> {
        if (!proving)
            return std::nullopt;
        const std::unique_ptr<ProofBatch> done = std::move(proving);
        done->join();
        if (done->canceled.load())
            return kCanceled;
        const std::vector<FileProof> &proofs = done->proofs;
        for (const WalkEvent &e : done->events) {
            switch (e.kind) {
            case WalkEvent::Kind::stop:
                return e.text;
            case WalkEvent::Kind::omission:
                omit(e.path, e.text);
                continue;
            case WalkEvent::Kind::directory:
                result.manifest.directories.append(e.directory);
                metadata += record_bytes({ { QLatin1StringView("directory_id"), e.directory.directory_id },
                    { QLatin1StringView("parent_id"), e.directory.parent_id },
                    { QLatin1StringView("name"), e.directory.name } });
                break;
            case WalkEvent::Kind::file: {
                const FileProof &proof = proofs[e.proof];
                if (proof.outcome == FileProof::Outcome::omitted) {
                    omit(e.path, proof.error);
                    continue;
                }
                if (proof.outcome == FileProof::Outcome::changed)
                    return kSourceChanged;
                const qint64 size = proof.size;
                if (size < 0 || size > std::numeric_limits<qint64>::max() - total)
                    return kTooLarge;
                total += size;
                if (size > 0 && ++streams > limits.max_file_streams)
                    return QStringLiteral("The selection exceeds the Zazuv file-stream limit.");
                RelayFileSnapshot snapshot;
                snapshot.local_path = e.path;
                snapshot.display_name = proof.display_name;
                snapshot.size = size;
                snapshot.last_modified_ms = proof.last_modified_ms;
                snapshot.source_identity_json = proof.identity_json;
                snapshot.source_id = proof.id;
                result.files.append(snapshot);
                result.manifest.files.append(
                    RelayBundleManifestFile { proof.id, size, proof.display_name, e.parent_id });
                metadata += record_bytes({ { QLatin1StringView("child_id"), proof.id },
                    { QLatin1StringView("parent_id"), e.parent_id },
                    { QLatin1StringView("file_name"), proof.display_name },
                    { QLatin1StringView("size"), QString::number(size) } });
                break;
            }
            }
            if (metadata > limits.max_metadata_bytes)
                return QStringLiteral("The selected tree exceeds the transfer metadata limit.");
        }
        return std::nullopt;
    };
    // Hands the collected batch to its provers once the one before it is taken.
    const auto hand_over = [&]() -> std::optional<QString> {
        if (const auto stopped = settle())
            return stopped;
        proving = std::move(batch);
        proving->start();
        batch = std::make_unique<ProofBatch>();
        return std::nullopt;
    };
    // Asked on this thread only, as the caller expects; the provers hear of it through their batch.
    const auto canceled = [&] {
        if (!cancel || !cancel())
            return false;
        if (proving)
            proving->canceled.store(true);
        return true;
    };

    std::vector<Pending> stack;
    const QStringList roots = chosen_roots(paths);
    for (auto it = roots.crbegin(); it != roots.crend(); ++it)
        stack.push_back({ *it, QString(), 1, nullptr, DT_UNKNOWN, {} });

    while (!stack.empty()) {
        if (batch->proofs.size() >= kProofBatch || batch->folders >= kProofBatchFolders) {
            if (const auto stopped = hand_over())
                return stop(*stopped);
        }
        if (canceled()) {
            event(WalkEvent::Kind::stop, {}, kCanceled);
            break;
        }
        Pending item = std::move(stack.back());
        stack.pop_back();
        if (!item.parent_directory) {
            item.parent_directory = bind_ancestors(item.path);
            if (!item.parent_directory) {
                event(WalkEvent::Kind::omission, item.path,
                    QStringLiteral("This item's source ancestors cannot be read safely."));
                continue;
            }
        }
        if (item.listed_type == DT_REG) {
            FileProof proof;
            proof.path = item.path;
            proof.name = item.listed_name;
            if (batch->proofs.empty() || batch->proofs.back().folder != item.parent_directory)
                ++batch->folders;
            proof.folder = item.parent_directory;
            proof.inspect = true;
            proof.after_inspection = &after_inspection;
            WalkEvent file { WalkEvent::Kind::file, item.path, {}, {}, batch->proofs.size(), {},
                item.parent_id };
            batch->proofs.push_back(std::move(proof));
            batch->events.push_back(std::move(file));
            continue;
        }
        const auto entry = inspect_entry(item.path, item.parent_directory.get());
        if (!entry) {
            event(WalkEvent::Kind::omission, item.path, QStringLiteral("This item cannot be inspected."));
            continue;
        }
        if (entry->is_symlink) {
            event(WalkEvent::Kind::omission, item.path, QStringLiteral("Links are not transferred."));
            continue;
        }
        if (!entry->is_directory && !entry->is_regular_file) {
            event(WalkEvent::Kind::omission, item.path, QStringLiteral("This item type is not supported."));
            continue;
        }
        const QString name = item_name(item.path);
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        if (after_inspection)
            after_inspection(item.path);

        if (entry->is_directory) {
            if (item.depth > kRelaySelectionMaxDepth) {
                event(WalkEvent::Kind::stop, {},
                    QStringLiteral("The selected tree exceeds the directory depth limit."));
                break;
            }
            const auto directory = bind_directory(item.path, item.parent_directory, *entry);
            if (!directory) {
                event(WalkEvent::Kind::omission, item.path,
                    QStringLiteral("This folder cannot be read. Its contents are omitted."));
                continue;
            }
            Listing listing = list_directory(*directory, cancel);
            if (listing.canceled) {
                event(WalkEvent::Kind::stop, {}, kCanceled);
                break;
            }
            // Still the folder its parent holds under that name, or the listed paths mislead.
            const auto listed = inspect_entry(item.path, item.parent_directory.get());
            if (!listed || !same_entry(*listed, directory->entry)) {
                event(WalkEvent::Kind::stop, {}, kFolderChanged);
                break;
            }
            if (!listing.complete) {
                event(WalkEvent::Kind::omission, item.path,
                    QStringLiteral("This folder could not be fully scanned. Its contents are omitted."));
                continue;
            }
            std::sort(listing.children.begin(), listing.children.end(),
                [](const ListedChild &a, const ListedChild &b) { return a.path < b.path; });
            for (const QString &path : std::as_const(listing.undecodable))
                event(WalkEvent::Kind::omission, path, QStringLiteral("This item cannot be inspected."));
            WalkEvent folder { WalkEvent::Kind::directory, item.path, {},
                RelayBundleManifestDirectory { id, item.parent_id, name }, 0, {}, {} };
            batch->events.push_back(std::move(folder));
            for (auto it = listing.children.crbegin(); it != listing.children.crend(); ++it)
                stack.push_back({ it->path, id, item.depth + 1, directory, it->type, it->name });
        } else {
            FileProof proof;
            proof.path = item.path;
            proof.name = lookup_name(item.path, item.parent_directory.get());
            if (batch->proofs.empty() || batch->proofs.back().folder != item.parent_directory)
                ++batch->folders;
            proof.folder = item.parent_directory;
            proof.entry = *entry;
            proof.id = id;
            proof.display_name = name;
            WalkEvent file { WalkEvent::Kind::file, item.path, {}, {}, batch->proofs.size(), name,
                item.parent_id };
            batch->proofs.push_back(std::move(proof));
            batch->events.push_back(std::move(file));
        }
    }
    if (const auto stopped = hand_over())
        return stop(*stopped);
    if (const auto stopped = settle())
        return stop(*stopped);

    // A manifest larger than the format allows is refused by its reader; counted, it need not be
    // written out to learn that.
    if ((result.manifest.files.isEmpty() && result.manifest.directories.isEmpty())
        || relay_selection_manifest_bytes(result.manifest) > desktop::relay::kRelayBundleMaxManifestBytes
        || !desktop::relay::relay_bundle_manifest_from_json(
            desktop::relay::relay_bundle_manifest_to_json(result.manifest)))
        return stop(QStringLiteral("No transferable files or folders were selected."));
    result.ok = true;
    return result;
}

} // namespace vorlen::native
