/*
 * Turns user input and encrypted metadata into the values that vault changes need: intake
 * settings, cleaned share paths, readable listings and complete metadata payloads. The functions
 * keep no state between calls and report problems through optional error strings, so a caller that
 * passes null learns less about a failure. Listings are decrypted in place, with large ones spread
 * over a few threads. A payload is built from a fresh decryption of the entry and not from the
 * fields a listing filled in.
 */
#include "desktop_agent/vault/changes/desktop_agent_vault_mutation_support.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

namespace vorlen::desktop::agent_detail::vault_mutation_support {

namespace {

// A run of fewer entries is not worth a thread of its own.
constexpr std::size_t kEntriesPerDecryptionRun = 1000;
// Counts the calling thread as well, so at most three helper threads are started.
constexpr std::size_t kMaxDecryptionRuns = 4;

// A missing or non-text value leaves the target as it was, while an empty string does replace it.
void take_text(const QJsonObject &metadata, const char *key, QString &target)
{
    const QJsonValue value = metadata.value(QLatin1String(key));
    if (value.isString())
        target = value.toString();
}

// Also serves as a marker: safe_share_path_segment compares against it to see that nothing usable
// was left of a name.
const QString kUnusableName = QStringLiteral("vorlenfile-download");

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
    // Keeps only the last path part, so "a\b\c.txt" becomes "c.txt". Without a slash lastIndexOf
    // gives -1 and the whole name stays; a name ending in a slash becomes empty.
    name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1).trimmed();
    static const QString forbidden = QStringLiteral("<>:\"/\\|?*");
    for (QChar &c : name) {
        if (c.unicode() < 32 || forbidden.contains(c))
            c = QLatin1Char('_');
    }
    name = drop_trailing_dots_and_spaces(name.trimmed());
    if (name.size() > 240)
        name.truncate(240);
    name = drop_trailing_dots_and_spaces(name);
    return name.isEmpty() ? kUnusableName : name;
}

} // namespace

// An empty result has two meanings: blank text gives nullopt with no error, and unusable text
// gives nullopt with an error. A caller that must tell them apart has to pass error and look at
// it.
std::optional<std::int64_t> parse_vault_size_text(QString text, QString *error)
{
    if (error && !error->isEmpty())
        error->clear();
    text = text.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    text.remove(QLatin1Char(',')); // never a decimal mark here
    text = text.toLower();
    struct Unit
    {
        const char *suffix;
        double factor;
    };
    // "b" ends every other unit, so it is tried last.
    static const Unit units[] = {{"kib", 1024.0}, {"kb", 1000.0}, {"mib", 1048576.0}, {"mb", 1000000.0},
                                 {"gib", 1073741824.0}, {"gb", 1000000000.0}, {"b", 1.0}};
    // Text without a unit is read as bytes, so "2048" is 2048, "1,500 KB" is 1500000 and "1.5 GiB"
    // is 1610612736. A unit not in the table fails: "5 tb" loses only its "b", and "5 t" is not a
    // number.
    double factor = 1.0;
    for (const Unit &unit : units) {
        if (text.endsWith(QLatin1String(unit.suffix))) {
            text.chop(static_cast<qsizetype>(qstrlen(unit.suffix)));
            factor = unit.factor;
            break;
        }
    }
    bool read = false;
    // The C locale keeps the point as the decimal mark whatever the user's language. The finite
    // test below is needed because text such as "inf" can be read as a number.
    const double number = QLocale::c().toDouble(text.trimmed(), &read);
    if (!read || !std::isfinite(number) || number <= 0) {
        if (error)
            *error = QStringLiteral("Maximum upload size must be a positive number.");
        return std::nullopt;
    }
    const double bytes = number * factor;
    // The limit is 2^63, one more than the largest int64 value. That largest value has no exact
    // double, so the test uses >= against 2^63, and it must come before llround, whose result
    // would not fit.
    if (bytes >= 9223372036854775808.0) {
        if (error)
            *error = QStringLiteral("Maximum upload size is too large.");
        return std::nullopt;
    }
    return static_cast<std::int64_t>(std::llround(bytes));
}

// Settings are returned even when a check fails, so the caller must read error before using them.
// If access_code_text is given, it replaces the access_code parameter as the source of the code.
vault::VaultIntakeSettings build_vault_intake_settings(const QJsonObject &params, QString *access_code_text,
                                                       QString *error, bool access_code_already_set)
{
    vault::VaultIntakeSettings settings;
    const auto flag = [&params](const char *key, bool fallback) {
        return params.value(QLatin1String(key)).toBool(fallback);
    };
    settings.instructions = params.value(QStringLiteral("vault_intake_instructions")).toString().trimmed();
    settings.require_sender_note = flag("require_sender_note", false);
    settings.require_access_code = flag("require_access_code", false);
    // The one switch that is on when the request leaves it out.
    settings.require_human_verification = flag("require_human_verification", true);
    settings.auto_expire = flag("auto_expire", false);
    // Missing gives 30 days, and zero or a negative number is raised to 1.
    settings.expire_after_days = std::max(1, params.value(QStringLiteral("expire_after_days")).toInt(30));
    settings.notify_on_upload = flag("notify_on_upload", false);
    settings.allow_directory_uploads = flag("allow_directory_uploads", false);
    QString targets = params.value(QStringLiteral("notify_targets_text")).toString();
    // Commas, semicolons and line breaks all separate targets, so "one, two;;three" gives three
    // entries and the empty part is dropped.
    targets.replace(QLatin1Char(','), QLatin1Char('\n')).replace(QLatin1Char(';'), QLatin1Char('\n'));
    for (const QString &part : targets.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (!part.trimmed().isEmpty())
            settings.notify_targets.push_back(part.trimmed());
    }
    // Kept apart from error so that a bad size is noticed even when the caller passed no error
    // string.
    QString size_error;
    settings.max_upload_size_bytes =
        parse_vault_size_text(params.value(QStringLiteral("max_upload_size_text")).toString(), &size_error);
    const auto fail = [error, &settings](const QString &text) {
        if (error)
            *error = text;
        return settings;
    };
    if (!size_error.isEmpty())
        return fail(size_error);
    const QString code = access_code_text ? access_code_text->trimmed()
                                          : params.value(QStringLiteral("access_code")).toString().trimmed();
    // A blank code is accepted when one is already set, so other settings can be changed without
    // typing it again.
    if (settings.require_access_code && code.isEmpty() && !access_code_already_set)
        return fail(QStringLiteral("Enter an access code before requiring Vault Intake access protection."));
    if (settings.notify_on_upload && settings.notify_targets.empty())
        return fail(QStringLiteral("Enter at least one notification target."));
    // The trimmed code is written back only after all checks have passed; on failure the caller's
    // text stays as it was.
    if (access_code_text)
        *access_code_text = code;
    if (error && !error->isEmpty())
        error->clear();
    return settings;
}

QString safe_share_path_segment(const QString &name, const QString &fallback)
{
    const QString safe = safe_file_name(name);
    if (safe == kUnusableName && !fallback.trimmed().isEmpty())
        return safe_file_name(fallback);
    return safe;
}

// Only the new segment is cleaned, so parent_path must already be made of cleaned segments. Parent
// "docs" and name "a/b.txt" give "docs/b.txt", and a blank parent adds no leading slash.
QString join_share_relative_path(const QString &parent_path, const QString &name)
{
    const QString segment = safe_share_path_segment(name, QStringLiteral("Object"));
    const QString parent = parent_path.trimmed();
    return parent.isEmpty() ? segment : parent + QLatin1Char('/') + segment;
}

// Works in place and reports no errors. An item that does not open keeps its old text and flags,
// so metadata_decrypted is how a reader tells the two apart.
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
    // Runs on several threads without a lock. That holds because each call writes only to entries
    // in its own range and the ranges do not overlap; any new write to shared data here would need
    // protection.
    const auto open_entries = [&browser, &key, &intake](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            vault::VaultEntry &entry = browser.entries[i];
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
            // An entry keeps the digest it already had when the metadata offers none.
            if (!digest.isEmpty())
                entry.plaintext_sha256_hex = digest;
            entry.metadata_decrypted = true;
            entry.metadata_available = true;
        }
    };
    // Each entry opens on its own, so a large folder is split into a few contiguous runs.
    const std::size_t total = browser.entries.size();
    // With 2500 entries and 8 hardware threads this is min(2, 4, 4) = 2; with 12000 and 16 it is
    // min(12, 4, 8) = 4. hardware_concurrency may return 0, which the inner max turns into 1, so
    // runs - 1 below cannot wrap.
    const std::size_t runs = total < kEntriesPerDecryptionRun
        ? 1
        : std::min<std::size_t>({total / kEntriesPerDecryptionRun, kMaxDecryptionRuns,
                                 std::max(1u, std::thread::hardware_concurrency() / 2)});
    std::vector<std::thread> helpers;
    helpers.reserve(runs - 1);
    // Each run starts where the one before it ends, and the last ends at total, so rounding loses
    // no entry. For 2500 entries in 2 runs, the helper takes 1250 to 2499 and the caller 0 to
    // 1249.
    for (std::size_t run = 1; run < runs; ++run)
        helpers.emplace_back(open_entries, total * run / runs, total * (run + 1) / runs);
    open_entries(0, total / runs);
    // The helpers use browser, key and intake by reference, so they must finish before this
    // function returns.
    for (std::thread &helper : helpers)
        helper.join();
}

// Starts from the decrypted metadata and fills gaps, so fields this code does not know are carried
// over. On failure it returns nullopt and sets error if one was given.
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
    // The entry's own parent wins; the fallback is only for entries that carry none.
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
        // The check writes into the entry it is given, so it works on a copy. Only its verdict is
        // used, and the caller's entry stays unchanged.
        vault::VaultEntry scratch = entry;
        if (!vault::vault_entry_set_authenticated_format_expectation(&scratch, payload))
            return fail(QStringLiteral("Vault encrypted-file format is unsupported or malformed."));
    }
    // The name is the first non-empty one of the decrypted name, the caller's fallback, the
    // entry's name and a generic word for its type.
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
    // The version in the metadata goes before the one stored with the encrypted data, and the
    // result is at least 1.
    const int schema = std::max(
        1, payload.value(QStringLiteral("metadata_schema_version"))
               .toInt(entry.encrypted_metadata.metadata_schema_version));
    payload.insert(QStringLiteral("name"), name);
    payload.insert(QStringLiteral("mime_hint"), mime_hint);
    payload.insert(QStringLiteral("metadata_schema_version"), schema);
    if (!payload.contains(QStringLiteral("client_modified_at")))
        payload.insert(QStringLiteral("client_modified_at"),
                       QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    // A dot in first place does not start an extension: ".env" has base ".env" and no extension.
    // "a.tar.gz" splits into "a.tar" and "gz", and "a." gives "a" with an empty extension. Values
    // already in the payload are kept.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (!payload.contains(QStringLiteral("base_name")))
        payload.insert(QStringLiteral("base_name"), dot > 0 ? name.left(dot) : name);
    if (!payload.contains(QStringLiteral("extension")))
        payload.insert(QStringLiteral("extension"),
                       dot > 0 && dot < name.size() - 1 ? name.mid(dot + 1) : QString());
    return payload;
}

} // namespace vorlen::desktop::agent_detail::vault_mutation_support
