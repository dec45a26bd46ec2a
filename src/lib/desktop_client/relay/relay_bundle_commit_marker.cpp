#include "desktop_client/relay/relay_bundle_commit_marker.h"

namespace vorlen::desktop::relay {

QByteArray relay_bundle_commit_marker(
    const QString &commit_id, qint64 size, RelayBundleCommitMarkerState state)
{
    if (commit_id.trimmed().isEmpty() || size < 0)
        return {};
    const char *word = nullptr;
    switch (state) {
    case RelayBundleCommitMarkerState::prepared:
        word = ":prepared";
        break;
    case RelayBundleCommitMarkerState::committed:
        word = ":committed";
        break;
    case RelayBundleCommitMarkerState::none:
        return {};
    }
    // The id goes in as given: a trimmed id would name another child's marker.
    return commit_id.toUtf8() + ':' + QByteArray::number(size) + word;
}

RelayBundleCommitMarkerState relay_bundle_commit_marker_state(
    const QByteArray &marker, const QString &commit_id, qint64 size)
{
    if (marker.isEmpty())
        return RelayBundleCommitMarkerState::none;
    if (marker == relay_bundle_commit_marker(commit_id, size, RelayBundleCommitMarkerState::prepared))
        return RelayBundleCommitMarkerState::prepared;
    if (marker == relay_bundle_commit_marker(commit_id, size, RelayBundleCommitMarkerState::committed))
        return RelayBundleCommitMarkerState::committed;
    return RelayBundleCommitMarkerState::none;
}

RelayBundleCommitRecoveryState relay_bundle_commit_recovery_state(const QByteArray &marker,
    const QString &commit_id, qint64 size, bool final_intact, bool final_exists,
    bool partial_exists)
{
    using Recovery = RelayBundleCommitRecoveryState;
    switch (relay_bundle_commit_marker_state(marker, commit_id, size)) {
    case RelayBundleCommitMarkerState::none:
        return marker.isEmpty() && !final_exists ? Recovery::redownload : Recovery::inconsistent;
    case RelayBundleCommitMarkerState::committed:
        return !partial_exists && final_intact ? Recovery::committed : Recovery::inconsistent;
    case RelayBundleCommitMarkerState::prepared:
        if (!partial_exists && final_intact)
            return Recovery::prepared_complete;
        if (!final_exists && (partial_exists || size == 0))
            return Recovery::redownload;
        return Recovery::inconsistent;
    }
    return Recovery::inconsistent;
}

} // namespace vorlen::desktop::relay
