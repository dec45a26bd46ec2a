#pragma once

#include "desktop_client/relay/relay_bundle_manifest.h"

#include <QHash>
#include <QList>
#include <QString>

namespace vorlen::desktop::relay {

// Where the files of a received bundle go: names that every file system can hold, unique within
// their folder (ignoring case) and the same on every run for the same manifest and folder.

struct RelayBundleDestinationNamesResult
{
    bool ok = false;
    QStringList names; // one per manifest file, in manifest order
    QString error;
};

struct RelayBundleDestinationPathsResult
{
    bool ok = false;
    QHash<QString, QString> directory_paths; // directory id -> relative path
    QStringList file_paths; // one per manifest file, in manifest order
    QString error;
};

// Version-1 manifests: one flat name per file; a later file that collides gets " (n)".
[[nodiscard]] RelayBundleDestinationNamesResult relay_bundle_destination_names(
    const RelayBundleManifest &manifest);
// A version-2 name made safe to store: never empty, never "." or "..", at most 255 UTF-8 bytes.
[[nodiscard]] QString relay_bundle_portable_name(const QString &name);
// Relative "/"-separated paths for every folder and file; existing_names are the entries already
// in the destination folder, which always keep their names.
[[nodiscard]] RelayBundleDestinationPathsResult relay_bundle_destination_paths(
    const RelayBundleManifest &manifest, const QStringList &existing_names);

// The longest prefix of text, cut at whole characters, whose UTF-8 form has at most limit bytes;
// empty when not even its first character fits.
[[nodiscard]] QString truncate_utf8(QString text, qint64 limit);

namespace detail {

// The collision name of base for n >= 2, at most 255 UTF-8 bytes.
QString relay_bundle_suffix_name(const QString &base, int n);

} // namespace detail

} // namespace vorlen::desktop::relay
