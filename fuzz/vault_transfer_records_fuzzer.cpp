// The readers of what a vault transfer finds on disk or in a link: saved finalizations (plain
// and Vault Intake, with the sender-note envelope), download file identities, the intake token
// of a link and a pasted intake link. Never a crash or a read out of bounds; whatever a reader
// accepts survives being written and read again unchanged, and an accepted identity pair is
// well formed.
//
// A directory download tree as a service could list it goes through the planner: a plan that is
// accepted keeps every path below the root, unique, and each folder before what it holds. A
// folder upload request that is read names every folder once, each parent reachable without a
// cycle, and every file inside a listed folder.
//
// Input: a selector byte, then the text (identities: two texts split at the first NUL; links:
// selector 5 without the local-http switch, 6 with it; trees: selector 7 case-sensitive, 8
// case-insensitive, the text a JSON object {"selected": [ids], "nodes": [[id, parent, name,
// type, [child ids]]]}; selector 9: the parameters of a folder upload, as the window sends them;
// selector 10: a block store's reply, a byte giving the size of the pieces it is read in, then
// the reply).
//
// A block store's reply is read the same whether it comes whole or in pieces, before and after
// the connection ends; a body read to its end is exactly as long as its length said.

#include "core/desktop_url_rule.h"
#include "desktop_agent/vault/transfers/admission/desktop_agent_vault_directory_download_planner.h"
#include "desktop_agent/vault/transfers/admission/desktop_agent_vault_folder_upload_request.h"
#include "desktop_client/vault/vault_intake_link.h"
#include "desktop_client/vault/vault_intake_sender_note_envelope.h"
#include "native_relay/vault/vault_block_exchange.h"
#include "native_relay/vault/vault_download_output.h"
#include "native_relay/vault/vault_upload_support.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>
#include <QUrl>
#include <QUuid>

#include <algorithm>
#include <cstddef>
#include <cstdint>

using namespace vorlen::desktop::vault;

namespace {

void check_finalization(const QString &text)
{
    const auto parsed = deserialize_finalization_request(text, QString());
    if (!parsed)
        return;
    if (parsed->object_id.isEmpty() || parsed->object_id != parsed->object_id.trimmed()
        || parsed->expected_metadata_generation < 1)
        __builtin_trap();
    const QString again = serialize_finalization_request(*parsed);
    const auto reread = deserialize_finalization_request(again, parsed->object_id);
    if (!reread || serialize_finalization_request(*reread) != again)
        __builtin_trap();
}

void check_intake_finalization(const QString &text)
{
    const auto parsed = deserialize_vault_intake_finalization_request(text, QString());
    if (!parsed)
        return;
    const QString again = serialize_vault_intake_finalization_request(*parsed);
    const auto reread = deserialize_vault_intake_finalization_request(again, QString());
    if (!reread || serialize_vault_intake_finalization_request(*reread) != again
        || reread->encrypted_sender_note.has_value() != parsed->encrypted_sender_note.has_value())
        __builtin_trap();
}

void check_sender_note(const QByteArray &bytes)
{
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (!document.isObject())
        return;
    const auto note = vault_intake_sender_note_from_json(document.object());
    if (!note)
        return;
    const QJsonObject written = vault_intake_sender_note_envelope_to_json(*note);
    const auto reread = vault_intake_sender_note_from_json(written);
    if (!reread || vault_intake_sender_note_envelope_to_json(*reread) != written)
        __builtin_trap();
}

void check_identities(const QByteArray &bytes)
{
    const qsizetype split = bytes.indexOf('\0');
    const QString expected = QString::fromUtf8(split < 0 ? bytes : bytes.left(split));
    const QString actual = split < 0 ? expected : QString::fromUtf8(bytes.mid(split + 1));
    if (!vault_download_promoted_output_identity_matches(expected, actual))
        return;
    // An accepted actual identity carries all seven members as strings.
    const QJsonObject object = QJsonDocument::fromJson(actual.toUtf8()).object();
    if (object.size() != 7)
        __builtin_trap();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isString())
            __builtin_trap();
    }
    std::int64_t device = 0;
    std::int64_t inode = 0;
    (void)vault_download_identity_device_inode(actual, &device, &inode);
}

void check_token(const QString &text)
{
    const QString token = vault_intake_token_from_url(QUrl(text));
    if (token != token.trimmed())
        __builtin_trap();
}

// A pasted intake link: either nothing, or a token with an origin the URL rule takes, and a
// page on that origin that names the same token.
void check_intake_link(const QString &text, bool allow_local_http)
{
    const ParsedVaultIntakeLink link = parse_vault_intake_link(
        text, QUrl(QStringLiteral("https://app.example:8443/")), allow_local_http);
    if (link.token.isEmpty()) {
        if (!link.api_base_url.isEmpty() || !link.public_url.isEmpty())
            __builtin_trap();
        return;
    }
    if (link.token != link.token.trimmed() || link.api_base_url.host().isEmpty()
        || !vorlen::desktop::desktop_url_is_allowed(link.api_base_url, allow_local_http)
        || !link.api_base_url.path().isEmpty() || vault_intake_token_from_url(link.public_url) != link.token
        || link.public_url.host() != link.api_base_url.host())
        __builtin_trap();
}

QString fold(const QString &path, bool case_insensitive)
{
    return case_insensitive ? path.toCaseFolded() : path;
}

bool safe_relative_path(const QString &path)
{
    if (path.isEmpty())
        return false;
    for (const QString &segment : path.split(u'/')) {
        if (segment.isEmpty() || segment == u"." || segment == u".." || segment.toUtf8().size() > 255
            || segment.contains(u'\\'))
            return false;
        for (const QChar c : segment) {
            if (c.unicode() < 0x20 || c.isSurrogate())
                return false;
        }
    }
    return true;
}

void check_directory_plan(const QByteArray &bytes, bool case_insensitive)
{
    using namespace vorlen::desktop::agent_detail;
    static QTemporaryDir root;
    const QJsonObject input = QJsonDocument::fromJson(bytes).object();
    QStringList selected;
    for (const QJsonValue &id : input.value(QStringLiteral("selected")).toArray())
        selected.append(id.toString());
    QHash<QString, AgentVaultDirectoryDownloadPlannerNode> nodes;
    for (const QJsonValue &value : input.value(QStringLiteral("nodes")).toArray()) {
        const QJsonArray n = value.toArray();
        AgentVaultDirectoryDownloadPlannerNode node{n.at(0).toString(), n.at(1).toString(), n.at(2).toString(),
                                                    n.at(3).toString(), {}};
        for (const QJsonValue &child : n.at(4).toArray())
            node.child_ids.append(child.toString());
        nodes.insert(node.object_id, node);
    }
    const AgentVaultDirectoryDownloadPlannerResult plan = agent_vault_directory_download_plan(
        root.path(), selected, nodes,
        vorlen::desktop::vault_sync::LocalPathPolicy{vorlen::desktop::vault_sync::LocalPathPlatform::Posix,
                                                     case_insensitive});
    if (!QDir(root.path()).isEmpty())
        __builtin_trap();
    if (!plan.ok) {
        if (plan.error.isEmpty())
            __builtin_trap();
        return;
    }
    QSet<QString> keys;
    QSet<QString> folders;
    for (const QString &path : plan.directories) {
        const qsizetype slash = path.lastIndexOf(u'/');
        if (!safe_relative_path(path) || keys.contains(fold(path, case_insensitive))
            || (slash >= 0 && !folders.contains(path.left(slash))))
            __builtin_trap();
        keys.insert(fold(path, case_insensitive));
        folders.insert(path);
    }
    for (auto it = plan.files.constBegin(); it != plan.files.constEnd(); ++it) {
        const QString &path = it.value();
        const qsizetype slash = path.lastIndexOf(u'/');
        if (!nodes.contains(it.key()) || !safe_relative_path(path) || keys.contains(fold(path, case_insensitive))
            || (slash >= 0 && !folders.contains(path.left(slash))))
            __builtin_trap();
        keys.insert(fold(path, case_insensitive));
    }
}

void check_folder_upload_request(const QByteArray &bytes)
{
    using namespace vorlen::desktop::agent_detail;
    const FolderUploadRequestReading read = read_folder_upload_request(QJsonDocument::fromJson(bytes).object());
    if (!read.error.isEmpty()) {
        static const QStringList texts{QStringLiteral("Open a Vault folder before uploading."),
                                       QStringLiteral("Folder upload metadata is incomplete."),
                                       QStringLiteral("Folder upload parents could not be resolved."),
                                       QStringLiteral("Folder upload file metadata is incomplete.")};
        if (!texts.contains(read.error))
            __builtin_trap();
        return;
    }
    if (read.parent_object_id.isEmpty() || read.directories.empty())
        __builtin_trap();
    QHash<QString, QString> parent_of;
    for (const FolderUploadDirectory &directory : read.directories) {
        if (directory.client_directory_id.isEmpty() || directory.name.isEmpty()
            || parent_of.contains(directory.client_directory_id)
            || QUuid::fromString(directory.client_object_id).isNull())
            __builtin_trap();
        parent_of.insert(directory.client_directory_id, directory.parent_client_directory_id);
    }
    for (auto it = parent_of.constBegin(); it != parent_of.constEnd(); ++it) {
        int steps = 0;
        for (QString at = it.value(); !at.isEmpty(); at = parent_of.value(at)) {
            if (!parent_of.contains(at) || ++steps > parent_of.size())
                __builtin_trap();
        }
    }
    for (const FolderUploadFile &file : read.files) {
        if (file.local_path.isEmpty() || !parent_of.contains(file.parent_client_directory_id))
            __builtin_trap();
    }
    for (const FolderUploadSkippedItem &item : read.skipped) {
        if (item.item_count < 1 || item.message.isEmpty())
            __builtin_trap();
    }
}

struct BlockReplyReading
{
    VaultBlockReplyReader::State state = VaultBlockReplyReader::State::head;
    int status = 0;
    VaultBlockHeaders headers;
    QByteArray body;
    int network_error = 0;

    bool operator==(const BlockReplyReading &) const = default;
};

BlockReplyReading read_block_reply(const QByteArray &reply, qsizetype piece, bool ended)
{
    BlockReplyReading reading;
    VaultBlockReplyHandlers handlers;
    handlers.body = [&reading](const char *data, qint64 size) {
        reading.body.append(data, size);
        return QString();
    };
    VaultBlockReplyReader reader(handlers);
    for (qsizetype at = 0; at < reply.size(); at += piece)
        reader.feed(reply.constData() + at, std::min(piece, reply.size() - at));
    if (ended)
        reader.end();
    reading.state = reader.state();
    reading.status = reader.status();
    reading.headers = reader.headers();
    reading.network_error = reader.network_error();
    return reading;
}

void check_block_reply(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    const qsizetype piece = 1 + static_cast<unsigned char>(bytes.front()) % 64;
    const QByteArray reply = bytes.mid(1);
    for (const bool ended : {false, true}) {
        const BlockReplyReading whole = read_block_reply(reply, std::max<qsizetype>(reply.size(), 1), ended);
        if (read_block_reply(reply, piece, ended) != whole)
            __builtin_trap();
        if (whole.state == VaultBlockReplyReader::State::done) {
            if (whole.status < 200 || whole.status > 999)
                __builtin_trap();
            const QList<QByteArray> lengths = vault_block_header_values(whole.headers, "Content-Length");
            const bool framed_by_length = lengths.size() == 1
                && vault_block_header_values(whole.headers, "Transfer-Encoding").isEmpty()
                && whole.status != 204 && whole.status != 304;
            bool number = false;
            const qint64 length = framed_by_length ? lengths.front().toLongLong(&number) : -1;
            if (number && lengths.front().size() <= 18
                && std::all_of(lengths.front().begin(), lengths.front().end(), [](char c) { return c >= '0' && c <= '9'; })
                && whole.body.size() != length)
                __builtin_trap();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), static_cast<qsizetype>(size - 1));
    const QString text = QString::fromUtf8(bytes);
    switch (data[0] % 11) {
    case 0:
        check_finalization(text);
        break;
    case 1:
        check_intake_finalization(text);
        break;
    case 2:
        check_sender_note(bytes);
        break;
    case 3:
        check_identities(bytes);
        break;
    case 4:
        check_token(text);
        break;
    case 5:
        check_intake_link(text, false);
        break;
    case 6:
        check_intake_link(text, true);
        break;
    case 7:
        check_directory_plan(bytes, false);
        break;
    case 8:
        check_directory_plan(bytes, true);
        break;
    case 9:
        check_folder_upload_request(bytes);
        break;
    default:
        check_block_reply(bytes);
        break;
    }
    return 0;
}
