#pragma once

#include "crypto_hash/digest.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <map>
#include <set>
#include <string>

namespace vf::test_support {

// SHA-256 through OpenSSL: Qt's own is about twelve times slower, and hashing the tests' large
// files with it was most of some programs' CPU. Empty when the file cannot be read.
inline QByteArray sha256_of(QByteArrayView bytes)
{
    return vorlen::crypto::sha256(bytes);
}

inline QByteArray sha256_of_file(const QString &path)
{
    return vorlen::crypto::sha256_of_file(path);
}

// Every folder and file under `root` by relative path: "-" for a folder, else the SHA-256. The
// clean-up journal's private folder is the agent's own and is left out.
inline std::map<QString, QByteArray> tree_of(const QString &root)
{
    std::map<QString, QByteArray> tree;
    const QDir base(root);
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = base.relativeFilePath(path);
        if (relative.startsWith(QStringLiteral(".vorlenfile-cleanup-")))
            continue;
        QByteArray digest("-");
        if (!QFileInfo(path).isDir()) {
            const QByteArray sum = sha256_of_file(path);
            digest = sum.isEmpty() ? QByteArray("?") : sum.toHex();
        }
        tree[relative] = digest;
    }
    return tree;
}

// The digest of every file under `root`, as often as it occurs: where a file went does not
// matter, only that it is still somewhere.
inline std::multiset<QByteArray> file_digests_of(const QString &root)
{
    std::multiset<QByteArray> digests;
    for (const auto &[path, digest] : tree_of(root)) {
        if (digest != "-")
            digests.insert(digest);
    }
    return digests;
}

// One line per entry with a short digest, for a failure message.
inline std::string describe(const std::map<QString, QByteArray> &tree)
{
    std::string text;
    for (const auto &[path, digest] : tree)
        text += "\n  " + path.toStdString() + " " + digest.left(12).toStdString();
    return text;
}

} // namespace vf::test_support
