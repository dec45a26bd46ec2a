#pragma once

#include "desktop_client/relay/relay_bundle_manifest.h"
#include "desktop_client/relay/relay_types.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace vorlen::native {

// A send selection turned into a bundle: every accepted folder and file with a fresh id, the
// files' captured identities, and what was left out with its reason.
struct RelayDirectorySelection
{
    bool ok = false;
    desktop::relay::RelayBundleManifest manifest;
    QList<desktop::relay::RelayFileSnapshot> files;
    QStringList omissions; // "path: reason", in walk order
    QString error; // the fatal stop; empty when ok
};

inline constexpr int kRelaySelectionMaxDepth = 128;
inline constexpr int kRelaySelectionMaxFileStreams = 10000;
inline constexpr qint64 kRelaySelectionMaxMetadataBytes = 1048576;

// The transfer's limits; the benchmark lifts them to time a walk over a larger tree.
struct RelaySelectionLimits
{
    int max_file_streams = kRelaySelectionMaxFileStreams;
    qint64 max_metadata_bytes = kRelaySelectionMaxMetadataBytes;
};

// Walks the chosen paths without following a link: every folder is opened relative to its
// proven parent, every file through the upload source guard and proven to be the entry that was
// inspected; files are proven on up to eight threads and reported in walk order. Blocking;
// `cancel` may be empty and is asked on the calling thread only. `after_inspection` is a test
// seam called with an item's path between its inspection and its opening (for a listed file, on
// the thread that proves it).
[[nodiscard]] RelayDirectorySelection relay_scan_directory_selection(const QList<QString> &paths,
    const std::function<bool()> &cancel,
    const std::function<void(const QString &)> &after_inspection = {},
    const RelaySelectionLimits &limits = {});

// Bytes of `text` as a compact JSON document writes it inside its quotes: the manifest's
// metadata estimate, counted without writing it. Exposed for tests.
qint64 relay_selection_json_text_bytes(QStringView text);
// Bytes of a version-2 manifest's compact JSON document, counted without writing it; -1 for
// another version.
qint64 relay_selection_manifest_bytes(const desktop::relay::RelayBundleManifest &manifest);

} // namespace vorlen::native
