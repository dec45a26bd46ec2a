/*
 * Turns agent JSON, dialog URLs, byte counts and the compiled-in recovery word list into values
 * the desktop controller can show or use. Input that cannot be used comes back as an empty
 * optional, an empty string or an error text, so callers test the result and need no exception
 * handling. The functions keep no state between calls, except that the loaded word list stays in
 * memory for the life of the process. Its loader only fetches the bytes; all checking is in the
 * parser, which therefore also runs without the resource.
 */
#include "desktop_app/controller/desktop_app_controller_detail.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

namespace desktop_app_controller_detail {

std::optional<vorlen::native::RelayTransferPolicy> relay_policy_from_agent_json(
    const QJsonValue &value)
{
    // The agent forwards the service's own object, so the service reply's strict rules apply.
    return vorlen::native::detail::parse_relay_transfer_policy(value);
}

QString format_human_bytes(long long bytes)
{
    if (bytes <= 0)
        return {};
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    static const char *const kUnits[] = { "B", "KiB", "MiB", "GiB", "TiB", "PiB" };
    // The factor is 1/1024, so the value starts out in KiB and matches unit index 1: 1536 bytes
    // gives 1.5 and prints as "1.5 KiB".
    double value = static_cast<double>(bytes) * 0.0009765625;
    int unit = 1;
    // Index 5 is the last unit, so larger sizes stay in PiB with a number above 1024. Rounding
    // comes after the choice of unit: 1048575 bytes is 1023.999 KiB and prints as "1024.0 KiB".
    while (value >= 1024.0 && unit < 5) {
        value /= 1024.0;
        ++unit;
    }
    // QString::number ignores the user's locale.
    return QStringLiteral("%1 %2").arg(
        QString::number(value, 'f', 1), QString::fromLatin1(kUnits[unit]));
}

std::optional<vorlen::desktop::DesktopVaultSyncSafetyEvent> vault_sync_safety_event_from_json(
    const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(trimmed.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject o = document.object();
    // A missing key or a value of another type reads as "" here and as 0 in int_of, so only the
    // fields tested near the end can reject the event.
    const auto text_of = [&o](const char *key) { return o.value(QLatin1String(key)).toString(); };
    const auto int_of = [&o](const char *key) { return o.value(QLatin1String(key)).toInt(0); };
    vorlen::desktop::DesktopVaultSyncSafetyEvent event;
    // A missing or non-boolean "pending" counts as pending; only an explicit false drops the
    // event.
    event.pending = o.value(QLatin1String("pending")).toBool(true);
    event.sync_root_id = text_of("sync_root_id").trimmed();
    event.workspace_id = text_of("workspace_id").trimmed();
    event.vault_id = text_of("vault_id").trimmed();
    event.scope_object_id = text_of("scope_object_id").trimmed();
    event.reason = text_of("reason").trimmed();
    event.fingerprint = text_of("fingerprint").trimmed();
    event.title = text_of("title");
    event.message = text_of("message");
    event.local_path = text_of("local_path");
    event.affected_count = int_of("affected_count");
    event.planned_remote_deletions = int_of("planned_remote_deletions");
    event.tracked_file_items = int_of("tracked_file_items");
    event.local_files = int_of("local_files");
    event.local_dirs = int_of("local_dirs");
    event.remote_items = int_of("remote_items");
    // The agent writes the time as decimal text; a number is not its form.
    bool parsed = false;
    const qint64 created = text_of("created_at").trimmed().toLongLong(&parsed, 10);
    event.created_at = parsed ? created : 0;
    // Entries that are not text read as "" and are skipped together with the blank ones.
    for (const QJsonValue &path : o.value(QLatin1String("affected_paths")).toArray()) {
        const QString item = path.toString().trimmed();
        if (!item.isEmpty())
            event.affected_paths.append(item);
    }
    // Both ids were trimmed above, so one made of blanks counts as missing too.
    if (!event.pending || event.sync_root_id.isEmpty() || event.fingerprint.isEmpty())
        return std::nullopt;
    if (event.title.trimmed().isEmpty())
        event.title = QCoreApplication::translate("QObject", "Review Vault Sync");
    if (event.message.trimmed().isEmpty())
        event.message = QCoreApplication::translate(
            "QObject", "Review the pending Vault Sync action before continuing.");
    return event;
}

} // namespace desktop_app_controller_detail

namespace desktop_app_controller_detail {

QString local_path_from_url(const QUrl &url)
{
    if (url.isLocalFile())
        return url.toLocalFile();
    if (url.scheme().isEmpty())
        return url.toString(QUrl::PreferLocalFile);
    return {};
}

bool url_is_loopback(const QUrl &url)
{
    const QString host = url.host(QUrl::FullyDecoded).trimmed().toLower();
    if (host == QLatin1String("localhost") || host == QLatin1String("::1"))
        return true;
    // Only a dotted-quad literal counts: "127.example.com" is a name anybody may register.
    const QStringList parts = host.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (const QString &part : parts) {
        // At most three digits per part keeps toInt below from overflowing, and the digit test
        // rules out signs and blanks that toInt would accept.
        if (part.isEmpty() || part.size() > 3)
            return false;
        for (const QChar ch : part)
            if (ch < QLatin1Char('0') || ch > QLatin1Char('9'))
                return false;
        if (part.toInt() > 255)
            return false;
    }
    return parts.first().toInt() == 127;
}

VaultRecoveryWordListLoad parse_vault_recovery_word_list(const QByteArray &bytes)
{
    constexpr int kWordCount = 7776;
    VaultRecoveryWordListLoad out;
    // The outermost brackets delimit the array, so script text before and after it is cut away.
    const qsizetype open = bytes.indexOf('[');
    const qsizetype close = bytes.lastIndexOf(']');
    if (open < 0 || close < 0 || open >= close) {
        out.error = QStringLiteral("Recovery word list resource is malformed.");
        return out;
    }
    QByteArray slice = bytes.mid(open, close - open + 1);
    // The script form ends its last word with a comma, which JSON does not allow.
    if (slice.size() >= 2) {
        // Starts at the character before the closing bracket and walks back over white space. In a
        // slice ending in a comma, a line break and "]", it stops on the comma, which is then
        // removed; a second comma would still fail as JSON.
        qsizetype at = slice.size() - 2;
        while (at >= 0
            && (slice[at] == '\t' || slice[at] == '\n' || slice[at] == '\r' || slice[at] == ' '))
            --at;
        if (at >= 0 && slice[at] == ',')
            slice.remove(at, 1);
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(slice, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isArray()) {
        out.error = QStringLiteral("Recovery word list resource is not valid JSON.");
        return out;
    }
    const QJsonArray array = document.array();
    if (array.size() != kWordCount) {
        out.error = QStringLiteral("Recovery word list resource has the wrong word count.");
        return out;
    }
    QStringList words;
    words.reserve(kWordCount);
    QSet<QString> seen;
    for (const QJsonValue &value : array) {
        if (!value.isString()) {
            out.error = QStringLiteral("Recovery word list contains a non-word entry.");
            return out;
        }
        const QString word = value.toString().trimmed();
        // Requiring a word to equal its own lower-case form keeps the duplicate test exact:
        // "Apple" is refused rather than counted beside "apple".
        if (word.isEmpty() || word != word.toLower() || seen.contains(word)) {
            out.error = QStringLiteral("Recovery word list contains an invalid word.");
            return out;
        }
        seen.insert(word);
        words.append(word);
    }
    // The words are handed over only after the whole list has passed, so a result with an error
    // never holds a partial list.
    out.words = words;
    return out;
}

const VaultRecoveryWordListLoad &load_vault_recovery_word_list()
{
    // Function-local: its first use initialises it once, whichever thread comes first.
    static const VaultRecoveryWordListLoad loaded = [] {
        QFile file(QStringLiteral(":/qml/assets/vault_recovery_words.js"));
        // A failed open is remembered like a success; later calls return the same error without
        // trying again.
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            VaultRecoveryWordListLoad missing;
            missing.error = QStringLiteral("Recovery word list resource is missing.");
            return missing;
        }
        return parse_vault_recovery_word_list(file.readAll());
    }();
    return loaded;
}

} // namespace desktop_app_controller_detail
