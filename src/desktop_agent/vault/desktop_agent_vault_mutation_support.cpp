/*
 * Turns encrypted Vault metadata into readable names, and names into single path segments.
 * Listings are opened in place, where an item that fails to open is skipped; the payload for a
 * change is built strictly, so one failed decryption or format check yields nothing and an error
 * text. Both go through the same decryption call with the item's parent, type and object id. The
 * functions keep no state between calls.
 */
#include "desktop_agent/vault/desktop_agent_vault_mutation_support.h"

#include <QDateTime>

#include <algorithm>

namespace vorlen::desktop::agent_detail::vault_mutation_support {

namespace {

// Overwrites the target only when the key holds a JSON string. An empty string counts and blanks
// the target; a missing key or a number leaves the old value standing.
void take_text(const QJsonObject &metadata, const char *key, QString &target)
{
    const QJsonValue value = metadata.value(QLatin1String(key));
    if (value.isString())
        target = value.toString();
}

const QString kUnusableName = QStringLiteral("vorlenfile-download");

// Dots and spaces may alternate, so one pass per kind would not do: "a. ." loses one character at
// a time until "a" is left.
QString drop_trailing_dots_and_spaces(QString text)
{
    while (!text.isEmpty() && (text.endsWith(QLatin1Char('.')) || text.endsWith(QLatin1Char(' '))))
        text.chop(1);
    return text;
}

// One file name that no file system or archive tool reads as a path or a device.
QString safe_file_name(QString name)
{
    name = name.trimmed().replace(QLatin1Char('\\'), QLatin1Char('/'));
    // With no slash, lastIndexOf gives -1 and mid(0) keeps the whole name. "C:\docs\a.txt" has
    // become "C:/docs/a.txt" by now and ends as "a.txt".
    name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1).trimmed();
    static const QString forbidden = QStringLiteral("<>:\"/\\|?*");
    for (QChar &c : name) {
        if (c.unicode() < 32 || forbidden.contains(c))
            c = QLatin1Char('_');
    }
    name = drop_trailing_dots_and_spaces(name.trimmed());
    if (name.size() > 240)
        name.truncate(240);
    // The cut at 240 can expose a new trailing dot or space, so they are dropped a second time. A
    // name such as ".." is empty by now and becomes the placeholder.
    name = drop_trailing_dots_and_spaces(name);
    return name.isEmpty() ? kUnusableName : name;
}

} // namespace

QString safe_share_path_segment(const QString &name, const QString &fallback)
{
    const QString safe = safe_file_name(name);
    // The placeholder doubles as the sign that nothing usable was left, so an item really called
    // that takes the fallback too. The fallback goes through the same cleaning.
    if (safe == kUnusableName && !fallback.trimmed().isEmpty())
        return safe_file_name(fallback);
    return safe;
}

QString join_share_relative_path(const QString &parent_path, const QString &name)
{
    const QString segment = safe_share_path_segment(name, QStringLiteral("Object"));
    const QString parent = parent_path.trimmed();
    // Only the new segment is cleaned. The parent is trimmed and otherwise kept, because its
    // slashes separate the levels above.
    return parent.isEmpty() ? segment : parent + QLatin1Char('/') + segment;
}

void decrypt_browser_metadata(vault::VaultBrowser &browser, const vault::Key32 &key,
                              const vault::VaultIntakeKeyContext &intake)
{
    for (vault::VaultFolder &folder : browser.folder_tree) {
        if (!folder.has_encrypted_metadata)
            continue;
        const vault::VaultMetadataDecryptResult opened = vault::decrypt_vault_object_metadata(
            key, folder.encrypted_metadata, browser.vault_id, folder.parent_object_id,
            QStringLiteral("folder"), intake, vault::VaultObjectUuid{folder.object_id});
        if (!opened.ok)
            continue;
        take_text(opened.metadata, "name", folder.label);
        folder.metadata_decrypted = true;
        folder.metadata_available = true;
    }
    for (vault::VaultEntry &entry : browser.entries) {
        if (!entry.has_encrypted_metadata)
            continue;
        const vault::VaultMetadataDecryptResult opened = vault::decrypt_vault_object_metadata(
            key, entry.encrypted_metadata, browser.vault_id, entry.parent_object_id, entry.type,
            intake, vault::VaultObjectUuid{entry.object_id});
        if (!opened.ok)
            continue;
        take_text(opened.metadata, "name", entry.name);
        take_text(opened.metadata, "mime_hint", entry.mime_hint);
        take_text(opened.metadata, "note", entry.note);
        // The result is ignored here, unlike in build_entry_metadata_payload: a listing still
        // shows a file whose format is not accepted.
        vault::vault_entry_set_authenticated_format_expectation(&entry, opened.metadata);
        const QString digest = vault::vault_plaintext_sha256_hex_from_metadata(opened.metadata);
        // Without a digest in the metadata, the value already in the entry stays.
        if (!digest.isEmpty())
            entry.plaintext_sha256_hex = digest;
        entry.metadata_decrypted = true;
        entry.metadata_available = true;
    }
}

std::optional<QJsonObject> build_entry_metadata_payload(
    const vault::VaultEntry &entry, const QString &fallback_name, const vault::Key32 &key,
    const vault::VaultWorkspace &workspace, const QString &fallback_parent_object_id,
    const vault::VaultIntakeKeyContext &intake, QString *name_out, QString *error)
{
    const auto fail = [error](const QString &text) -> std::optional<QJsonObject> {
        if (error)
            *error = text;
        return std::nullopt;
    };
    if (error)
        error->clear();
    // The parent is an input to the decryption below, so an entry that carries none needs the
    // caller's.
    const QString parent =
        entry.parent_object_id.isEmpty() ? fallback_parent_object_id : entry.parent_object_id;
    QJsonObject payload;
    if (entry.has_encrypted_metadata) {
        const vault::VaultMetadataDecryptResult opened = vault::decrypt_vault_object_metadata(
            key, entry.encrypted_metadata, workspace.vault_id, parent, entry.type, intake,
            vault::VaultObjectUuid{entry.object_id});
        if (!opened.ok)
            return fail(opened.error.trimmed().isEmpty()
                            ? QStringLiteral("Could not verify encrypted Vault metadata.")
                            : opened.error);
        payload = opened.metadata;
    }
    if (entry.type == QLatin1String("file")) {
        // The check writes into the entry it is given. The caller's entry is const and only the
        // verdict matters, so a copy takes the writes.
        vault::VaultEntry scratch = entry;
        if (!vault::vault_entry_set_authenticated_format_expectation(&scratch, payload))
            return fail(QStringLiteral("Vault encrypted-file format is unsupported or malformed."));
    }
    // The first non-empty name wins: the metadata's, the caller's fallback, the entry's own, then
    // a default by type.
    QString name = payload.value(QStringLiteral("name")).toString().trimmed();
    if (name.isEmpty())
        name = fallback_name.trimmed();
    if (name.isEmpty())
        name = entry.name;
    if (name.isEmpty())
        name = entry.type == QLatin1String("folder") ? QStringLiteral("Folder") : QStringLiteral("Vault file");
    if (name_out)
        *name_out = name;
    QString mime_hint = payload.value(QStringLiteral("mime_hint")).toString().trimmed();
    if (mime_hint.isEmpty())
        mime_hint = entry.mime_hint;
    // A missing or non-integer version takes the entry's, and the result is at least 1: no version
    // in the payload and 0 in the entry give 1.
    const int schema = std::max(
        1, payload.value(QStringLiteral("metadata_schema_version"))
               .toInt(entry.encrypted_metadata.metadata_schema_version));
    // These three replace what the payload held; the fields after them are added only when absent,
    // so existing values and unknown keys survive.
    payload.insert(QStringLiteral("name"), name);
    payload.insert(QStringLiteral("mime_hint"), mime_hint);
    payload.insert(QStringLiteral("metadata_schema_version"), schema);
    if (!payload.contains(QStringLiteral("client_modified_at")))
        payload.insert(QStringLiteral("client_modified_at"),
                       QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    // "report.tar.gz" splits into "report.tar" and "gz". A leading dot is no separator, so
    // ".profile" stays whole with an empty extension, and "notes." gives "notes" and an empty
    // extension.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (!payload.contains(QStringLiteral("base_name")))
        payload.insert(QStringLiteral("base_name"), dot > 0 ? name.left(dot) : name);
    if (!payload.contains(QStringLiteral("extension")))
        payload.insert(QStringLiteral("extension"),
                       dot > 0 && dot < name.size() - 1 ? name.mid(dot + 1) : QString());
    return payload;
}

} // namespace vorlen::desktop::agent_detail::vault_mutation_support
