#include "desktop_agent/vault/desktop_agent_vault_mutation_support.h"

namespace vorlen::desktop::agent_detail::vault_mutation_support {

namespace {

void take_text(const QJsonObject &metadata, const char *key, QString &target)
{
    const QJsonValue value = metadata.value(QLatin1String(key));
    if (value.isString())
        target = value.toString();
}

} // namespace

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
        vault::vault_entry_set_authenticated_format_expectation(&entry, opened.metadata);
        const QString digest = vault::vault_plaintext_sha256_hex_from_metadata(opened.metadata);
        if (!digest.isEmpty())
            entry.plaintext_sha256_hex = digest;
        entry.metadata_decrypted = true;
        entry.metadata_available = true;
    }
}

} // namespace vorlen::desktop::agent_detail::vault_mutation_support
