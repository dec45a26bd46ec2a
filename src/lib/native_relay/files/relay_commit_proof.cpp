/*
 * Builds and checks the compact JSON proof that ties a commit id and file size to a SHA-256. The
 * parser accepts only the four members the builder writes, compares id and size with the caller's
 * expectations, and hands back the raw digest.
 */
#include "native_relay/files/relay_commit_proof.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

namespace vorlen::native {

namespace {

constexpr qsizetype kMaxCommitIdUnits = 256;
// Leaves room for the longest id: 256 units, each escaped to 6 bytes, take 1536.
constexpr qsizetype kMaxProofBytes = 4096;

bool lowercase_hex64(const QString &text)
{
    if (text.size() != 64)
        return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f')))
            return false;
    }
    return true;
}

} // namespace

QString relay_commit_proof_path(const QString &marker_path)
{
    if (marker_path.isEmpty())
        return {};
    return marker_path + QStringLiteral(".sha256");
}

QByteArray relay_commit_proof_bytes(const QString &commit_id, qint64 file_size, const QByteArray &sha256)
{
    // Trimming serves only the test for a blank id. The id is stored with its spaces, and the
    // parser compares it exactly.
    if (commit_id.trimmed().isEmpty() || file_size < 0 || commit_id.size() > kMaxCommitIdUnits
        || sha256.size() != 32) {
        return {};
    }
    // QJsonObject keeps its keys sorted, which is the member order of the format.
    QJsonObject object;
    object.insert(QStringLiteral("commit_id"), commit_id);
    // A string, so every 64-bit size survives readers that hold numbers as doubles.
    object.insert(QStringLiteral("file_size"), QString::number(file_size));
    object.insert(QStringLiteral("schema_version"), 1);
    object.insert(QStringLiteral("sha256"), QString::fromLatin1(sha256.toHex()));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<QByteArray> parse_relay_commit_proof(
    const QByteArray &bytes, const QString &expected_commit_id, qint64 expected_file_size)
{
    if (bytes.isEmpty() || bytes.size() > kMaxProofBytes || expected_file_size < 0
        || expected_commit_id.isEmpty()) {
        return std::nullopt;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    static const QSet<QString> keys = {QStringLiteral("schema_version"), QStringLiteral("commit_id"),
        QStringLiteral("file_size"), QStringLiteral("sha256")};
    // An equal count together with the loop below means exactly these keys: a missing one fails
    // here, a foreign one there.
    if (object.size() != keys.size())
        return std::nullopt;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!keys.contains(it.key()))
            return std::nullopt;
    }
    const QJsonValue version = object.value(QStringLiteral("schema_version"));
    if (!version.isDouble() || version.toDouble() != 1.0)
        return std::nullopt;
    // A missing or non-string id reads as empty and cannot match, since an empty expected id was
    // refused above.
    if (object.value(QStringLiteral("commit_id")).toString() != expected_commit_id)
        return std::nullopt;
    const QJsonValue size = object.value(QStringLiteral("file_size"));
    // Compared as text, so for a size of 42 both the number 42 and the string "042" are refused.
    if (!size.isString() || size.toString() != QString::number(expected_file_size))
        return std::nullopt;
    const QJsonValue digest = object.value(QStringLiteral("sha256"));
    if (!digest.isString() || !lowercase_hex64(digest.toString()))
        return std::nullopt;
    // fromHex() skips characters that are not hex digits, so it is the check above that guarantees
    // 32 bytes.
    return QByteArray::fromHex(digest.toString().toLatin1());
}

} // namespace vorlen::native
