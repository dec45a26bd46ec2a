#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace vorlen::native {

// The content proof beside a committed file: which commit it belongs to, its size and its
// SHA-256, as one compact JSON object. These build and check bytes only; writing is the
// caller's (temporary file, sync, rename, folder sync).

// The commit marker's path with ".sha256" appended; empty for an empty marker path.
QString relay_commit_proof_path(const QString &marker_path);
// Empty when the id is blank or longer than 256 code units, the size negative or the digest
// not 32 bytes.
QByteArray relay_commit_proof_bytes(const QString &commit_id, qint64 file_size, const QByteArray &sha256);
// The 32-byte digest when `bytes` is a proof of exactly this commit and size.
[[nodiscard]] std::optional<QByteArray> parse_relay_commit_proof(
    const QByteArray &bytes, const QString &expected_commit_id, qint64 expected_file_size);

} // namespace vorlen::native
