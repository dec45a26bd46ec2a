#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace vorlen::desktop::relay {

// A bundle child's commit marker: a few bytes written before and after the final rename, from
// which a restart tells how far an interrupted commit got.

enum class RelayBundleCommitMarkerState { none = 0, prepared = 1, committed = 2 };

enum class RelayBundleCommitRecoveryState {
    inconsistent = 0,
    redownload = 1,
    prepared_complete = 2,
    committed = 3,
};

// "<commit id>:<size>:prepared" or ":committed", no line end; empty for a blank commit id, a
// negative size or the state none.
[[nodiscard]] QByteArray relay_bundle_commit_marker(
    const QString &commit_id, qint64 size, RelayBundleCommitMarkerState state);
[[nodiscard]] RelayBundleCommitMarkerState relay_bundle_commit_marker_state(
    const QByteArray &marker, const QString &commit_id, qint64 size);
// final_intact: a regular file (not a link) of the child's size at the final name;
// final_exists, partial_exists: any entry at all at those names.
[[nodiscard]] RelayBundleCommitRecoveryState relay_bundle_commit_recovery_state(
    const QByteArray &marker, const QString &commit_id, qint64 size, bool final_intact,
    bool final_exists, bool partial_exists);

} // namespace vorlen::desktop::relay
