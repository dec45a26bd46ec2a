#pragma once

#include "desktop_client/relay/relay_file_placement.h"
#include "native_relay/files/relay_commit_file_digest.h"
#include "native_relay/governor/transfer_resources.h"

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QString>

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QFile;

namespace vorlen::native {

// Bytes on their way into or out of a transfer file, paid for by a governor grant.
struct TransferFileBuffer
{
    std::shared_ptr<TransferMemoryReservation> reservation;
    // Keeps storage alive that `bytes` may point into; empty for buffers a read produced.
    std::shared_ptr<const void> keepalive;
    QByteArray bytes;
    // The producer's own value; carried, never read here.
    std::uint64_t caller_value = 0;
};

using TransferFileCreationReceipt = std::function<bool(const QString &identity, QString *error)>;

// A transfer file held by a kept descriptor. Before every read or write it proves that the
// descriptor still holds the file it opened and that the path still leads there without a
// link, so a file swapped at its name never receives our bytes. One operation at a time.
class TransferFileIo
{
public:
    struct GatherStats
    {
        std::int64_t frames = 0;
        std::int64_t file_sync_operations = 0;
        std::int64_t parent_sync_operations = 0;
        // Where the batch's time went, in nanoseconds: the write, the file's sync, the
        // folder's sync.
        std::int64_t write_ns = 0;
        std::int64_t file_sync_ns = 0;
        std::int64_t parent_sync_ns = 0;
    };

    using OpenMode = desktop::relay::RelayNoFollowFileOpenMode;

    ~TransferFileIo();
    TransferFileIo(const TransferFileIo &) = delete;
    TransferFileIo &operator=(const TransferFileIo &) = delete;

    [[nodiscard]] static std::unique_ptr<TransferFileIo> open(const QString &path, OpenMode mode,
        QString *error, const TransferFileCreationReceipt &creation_receipt = {});
    // Takes over a file the caller opened and proved; only on the thread that owns `file`.
    [[nodiscard]] static std::unique_ptr<TransferFileIo> duplicate_certified(
        const QFile &file, const QString &path, QString *error);

    [[nodiscard]] bool matches_path(QString *error);
    [[nodiscard]] bool write_durable(std::int64_t offset, const TransferFileBuffer &buffer,
        QString *error);
    [[nodiscard]] bool write_uncommitted(std::int64_t offset, const TransferFileBuffer &buffer,
        QString *error);
    [[nodiscard]] bool write_gather_durable(std::int64_t offset,
        const QList<TransferFileBuffer> &buffers, QString *error, GatherStats *stats);
    [[nodiscard]] bool resize_durable(std::int64_t size, QString *error);
    [[nodiscard]] bool sync(QString *error);
    // The size the file is expected to reach: the first write after it reserves the disk space
    // up to it, without changing the file's size, so later writes allocate nothing.
    void set_extent_hint(std::int64_t size) { extent_hint_ = size; }
    [[nodiscard]] std::optional<TransferFileBuffer> read(std::int64_t offset,
        std::int64_t length, std::shared_ptr<TransferMemoryReservation> reservation,
        QString *error, std::uint64_t region_offset = 0);
    [[nodiscard]] std::optional<std::int64_t> size(QString *error);
    [[nodiscard]] bool close(QString *error);
    [[nodiscard]] std::optional<RelayCommitFileIdentity> content_identity() const;

    const QString &path() const { return path_; }
    const QString &identity() const { return identity_; }
    bool closed() const { return closed_; }

private:
    explicit TransferFileIo(QString path);

    bool descriptor_matches() const;
    bool path_matches() const;
    bool write_one(std::int64_t offset, const TransferFileBuffer &buffer, bool durable);
    void reserve_extent(std::int64_t offset);
    int direct_descriptor();
    // Writes the vectors whole, through the direct descriptor when they and `offset` are
    // page-aligned and it takes them, else the usual way; says which in `went_direct`.
    bool write_around_cache(iovec *vectors, int count, std::int64_t offset, bool *went_direct);

    QString path_;
    QString identity_;
    int descriptor_ = -1;
    QIODevice::OpenMode open_mode_ = QIODevice::NotOpen;
    bool closed_ = true;
    std::atomic_bool busy_ {false};
    bool close_succeeded_ = true;
    std::int64_t extent_hint_ = 0;
    // A second descriptor of the same file that bypasses the page cache; -2 until tried, -1
    // where the file system refuses it.
    int direct_descriptor_ = -2;
};

namespace transfer_file_io_detail {

// A test seam for the system calls of transfer files: asked before each one, it may fail the
// call with an errno or let it move at most `limit` bytes (a short transfer).
// `link` is the naming of a new file after its creation receipt.
enum class TransferFileCall : std::int32_t { read = 0, write = 1, sync = 2, resize = 3, close = 4, link = 5 };
struct TransferFileFault
{
    int error = 0;
    std::int64_t limit = -1;
};
using TransferFileFaultHook = std::function<TransferFileFault(TransferFileCall)>;
void set_transfer_file_fault_hook(TransferFileFaultHook hook);

} // namespace transfer_file_io_detail

} // namespace vorlen::native
