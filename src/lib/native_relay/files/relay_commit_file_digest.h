#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QFile;

namespace vorlen::native {

// What the system says a file is; a change of content, size, mode or links changes it.
// Only regular files have one.
struct RelayCommitFileIdentity
{
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;
    std::int64_t changed_seconds = 0;
    std::int64_t changed_nanoseconds = 0;

    friend bool operator==(const RelayCommitFileIdentity &, const RelayCommitFileIdentity &) = default;
};

// What a receive file lane proves of a finished file: its identity at the last durable write
// and the SHA-256 of its bytes, so the commit need not read it again.
struct RelayStreamedWriteProof
{
    RelayCommitFileIdentity identity;
    QByteArray sha256;
};

// The entry at `path` itself (a link there has no identity); its folders resolve as usual.
std::optional<RelayCommitFileIdentity> relay_commit_file_identity(const QString &path);
// Only on the thread that owns `file`, and only while it is open.
std::optional<RelayCommitFileIdentity> relay_commit_open_file_identity(const QFile &file);
std::optional<RelayCommitFileIdentity> relay_commit_descriptor_identity(int descriptor);

// The SHA-256 of one committed file, read at most 1 MiB per step and tied to the identity the
// file had when it was opened: any change, replacement or move of the file fails it for good.
class RelayCommitFileDigest
{
public:
    enum AdvanceResult : int { More = 0, Finished = 1, Interrupted = 2, Failed = 3 };

    RelayCommitFileDigest(const QString &path, qint64 expected_size);
    ~RelayCommitFileDigest();
    RelayCommitFileDigest(RelayCommitFileDigest &&) noexcept;
    RelayCommitFileDigest &operator=(RelayCommitFileDigest &&) noexcept;
    RelayCommitFileDigest(const RelayCommitFileDigest &) = delete;
    RelayCommitFileDigest &operator=(const RelayCommitFileDigest &) = delete;

    int advance(const std::function<bool()> &keep_going = {});
    QByteArray digest() const;
    qint64 bytes_read() const;
    [[nodiscard]] bool unchanged() const;
    // Takes a digest computed while the file was written instead of reading it again.
    [[nodiscard]] bool adopt_identity(const RelayCommitFileIdentity &identity, const QByteArray &sha256);
    [[nodiscard]] bool adopt_verified_digest(const RelayCommitFileIdentity &identity, const QByteArray &sha256);
    [[nodiscard]] bool adopt_streamed_completion(const RelayStreamedWriteProof &proof);
    // Follows the file to the name it was moved to; its data must not have changed.
    [[nodiscard]] bool rebind_path(const QString &new_path);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace vorlen::native
