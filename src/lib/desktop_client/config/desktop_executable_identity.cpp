/*
 * Builds an identity for an executable by settling its path first and then hashing its bytes block
 * by block. Each failing step fills `error` and returns at once, so the digest is set only after
 * the whole file has been read and the hash finalised. Validity is then judged from those three
 * fields alone, without touching the file again.
 */
#include "desktop_client/config/desktop_executable_identity.h"

#include "crypto_hash/digest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace vorlen::desktop {

namespace {

// One block is held in memory at a time, so a large executable costs no more memory than a small
// one.
constexpr qint64 kReadChunkBytes = 1048576;

} // namespace

bool DesktopExecutableIdentity::valid() const
{
    // SHA-256 gives 32 bytes, which is 64 hex digits.
    return !path.trimmed().isEmpty() && sha256.size() == 64 && error.trimmed().isEmpty();
}

QString DesktopExecutableIdentity::fingerprint() const
{
    return sha256.left(12);
}

QString stable_executable_path(const QString &path)
{
    const QFileInfo info(path.trimmed());
    const QString canonical = info.canonicalFilePath();
    if (!canonical.isEmpty())
        return canonical;
    return QDir::cleanPath(info.absoluteFilePath());
}

DesktopExecutableIdentity desktop_executable_identity(const QString &path)
{
    DesktopExecutableIdentity identity;
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty()) {
        identity.error = QStringLiteral("Executable path is empty.");
        return identity;
    }
    // Set before the checks below, so that a failed identity still tells which file was meant.
    identity.path = stable_executable_path(trimmed);

    const QFileInfo info(trimmed);
    if (!info.exists() || !info.isFile()) {
        identity.error = QStringLiteral("Executable was not found: %1").arg(identity.path);
        return identity;
    }
    QFile file(trimmed);
    if (!file.open(QIODevice::ReadOnly)) {
        identity.error = QStringLiteral("Could not read executable %1: %2")
                             .arg(identity.path, file.errorString());
        return identity;
    }
    vorlen::crypto::Digest digest(vorlen::crypto::HashAlgorithm::Sha256);
    while (!file.atEnd()) {
        const QByteArray chunk = file.read(kReadChunkBytes);
        // An empty block means either a read error or the end of the file, so the error has to be
        // tested before the loop may end normally.
        if (chunk.isEmpty() && file.error() != QFileDevice::NoError) {
            identity.error = QStringLiteral("Could not hash executable %1: %2")
                                 .arg(identity.path, file.errorString());
            return identity;
        }
        if (chunk.isEmpty())
            break;
        if (!digest.update(chunk)) {
            identity.error = QStringLiteral("Could not hash executable %1.").arg(identity.path);
            return identity;
        }
    }
    const std::optional<QByteArray> result = digest.finalize();
    if (result)
        identity.sha256 = QString::fromLatin1(result->toHex());
    else
        identity.error = QStringLiteral("Could not hash executable %1.").arg(identity.path);
    return identity;
}

} // namespace vorlen::desktop
