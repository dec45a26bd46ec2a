#include "desktop_client/relay/relay_bundle_destinations.h"

#include <QSet>

namespace vorlen::desktop::relay {

namespace {

constexpr qsizetype kMaxNameBytes = 255;

qsizetype utf8_size(const QString &text)
{
    return text.toUtf8().size();
}

QString folded(const QString &name)
{
    return name.toCaseFolded();
}

// The first free collision name of base in used (base itself when free), which is then taken.
QString claim_name(const QString &base, QSet<QString> &used)
{
    QString candidate = base;
    for (int n = 2; used.contains(folded(candidate)); ++n)
        candidate = detail::relay_bundle_suffix_name(base, n);
    used.insert(folded(candidate));
    return candidate;
}

} // namespace

QString truncate_utf8(QString text, qint64 limit)
{
    // Cuts whole characters off the end until the UTF-8 form fits; never leaves half a pair.
    while (!text.isEmpty() && utf8_size(text) > limit) {
        text.chop(1);
        if (!text.isEmpty() && text.back().isHighSurrogate())
            text.chop(1);
    }
    return text;
}

namespace detail {

QString relay_bundle_suffix_name(const QString &base, int n)
{
    const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
    const bool has_extension = dot >= 0;
    const QString stem = has_extension ? base.left(dot) : base;
    const QString marker = QStringLiteral(" (%1)").arg(n);
    QString tail = marker;
    if (has_extension) {
        const QString extension = truncate_utf8(base.mid(dot + 1), 253 - utf8_size(marker));
        if (!extension.isEmpty())
            tail = marker + QLatin1Char('.') + extension;
    }
    return truncate_utf8(stem, kMaxNameBytes - utf8_size(tail)) + tail;
}

} // namespace detail

RelayBundleDestinationNamesResult relay_bundle_destination_names(const RelayBundleManifest &manifest)
{
    RelayBundleDestinationNamesResult result;
    const auto checked = relay_bundle_manifest_from_json(relay_bundle_manifest_to_json(manifest));
    if (!checked || checked->version != 1) {
        result.error = QStringLiteral("Bundle manifest is invalid.");
        return result;
    }
    QSet<QString> used;
    QStringList names;
    for (const RelayBundleManifestFile &file : checked->files) {
        const QString base = relay_bundle_safe_flat_destination_name(file.file_name).value_or(QString());
        QString candidate = base;
        for (int n = 2; used.contains(folded(candidate)); ++n) {
            candidate = detail::relay_bundle_suffix_name(base, n);
            if (utf8_size(candidate) > kMaxNameBytes
                || !relay_bundle_safe_flat_destination_name(candidate)) {
                result.error = QStringLiteral("Bundle file name cannot be safely stored.");
                return result;
            }
        }
        used.insert(folded(candidate));
        names.append(candidate);
    }
    result.ok = true;
    result.names = names;
    return result;
}

QString relay_bundle_portable_name(const QString &name)
{
    QString portable = name.normalized(QString::NormalizationForm_C);
    for (QChar &c : portable) {
        const char16_t u = c.unicode();
        if (u <= 0x1f || u == 0x7f || QStringView(u"\\/:*?\"<>|").contains(c))
            c = QLatin1Char('_');
    }
    portable = portable.trimmed();
    while (portable.endsWith(QLatin1Char('.')) || portable.endsWith(QLatin1Char(' ')))
        portable.chop(1);
    if (portable.isEmpty() || portable == QLatin1String(".") || portable == QLatin1String(".."))
        portable = QStringLiteral("file");
    if (detail::reserved_windows_name(portable))
        portable.prepend(QLatin1Char('_'));
    return truncate_utf8(portable, kMaxNameBytes);
}

RelayBundleDestinationPathsResult relay_bundle_destination_paths(
    const RelayBundleManifest &manifest, const QStringList &existing_names)
{
    RelayBundleDestinationPathsResult result;
    const auto checked = relay_bundle_manifest_from_json(relay_bundle_manifest_to_json(manifest));
    if (!checked) {
        result.error = QStringLiteral("Directory transfer metadata is invalid.");
        return result;
    }
    const bool portable = checked->version == 2;
    auto base_name = [portable](const QString &raw) {
        return portable ? relay_bundle_portable_name(raw)
                        : raw.normalized(QString::NormalizationForm_C);
    };

    QHash<QString, QSet<QString>> used; // parent id -> case-folded names taken in that folder
    QSet<QString> &top = used[QString()];
    for (const QString &existing : existing_names)
        top.insert(folded(existing.normalized(QString::NormalizationForm_C)));

    QHash<QString, QString> names;
    QHash<QString, QString> parents;
    for (const RelayBundleManifestDirectory &directory : checked->directories) {
        names.insert(directory.directory_id,
            claim_name(base_name(directory.name), used[directory.parent_id]));
        parents.insert(directory.directory_id, directory.parent_id);
    }
    // The manifest reader has refused loops, unknown parents and chains deeper than the limit.
    for (const RelayBundleManifestDirectory &directory : checked->directories) {
        QStringList chain;
        for (QString id = directory.directory_id; !id.isEmpty(); id = parents.value(id))
            chain.prepend(names.value(id));
        result.directory_paths.insert(directory.directory_id, chain.join(QLatin1Char('/')));
    }
    for (const RelayBundleManifestFile &file : checked->files) {
        const QString name = claim_name(base_name(file.file_name), used[file.parent_id]);
        result.file_paths.append(file.parent_id.isEmpty()
                ? name
                : result.directory_paths.value(file.parent_id) + QLatin1Char('/') + name);
    }
    result.ok = true;
    return result;
}

} // namespace vorlen::desktop::relay
