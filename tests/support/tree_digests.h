#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <map>
#include <string>

namespace vf::test_support {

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
            QFile in(path);
            QCryptographicHash hash(QCryptographicHash::Sha256);
            digest = in.open(QIODevice::ReadOnly) && hash.addData(&in) ? hash.result().toHex() : QByteArray("?");
        }
        tree[relative] = digest;
    }
    return tree;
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
