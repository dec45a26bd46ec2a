#pragma once

#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_types.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>

namespace vorlen::native {

struct RelayBundlePreparationResult
{
    bool ok = false;
    QJsonObject secrets; // only when ok: keys, capabilities, grants and the sealed manifest
    QString error; // shown to the user
};

// Checks the files of a bundle send against its safe state and makes every secret of the bundle.
class RelayBundlePreparation
{
public:
    // Gets a copy of each file, which it may refresh, and the result's error text, which it may
    // set; false stops the preparation.
    using Verify = std::function<bool(desktop::relay::RelayFileSnapshot &file, QString &error)>;

    RelayBundlePreparation() = delete;

    // directory_manifest: for a folder send, the version-2 manifest of the tree, its files in
    // child order; empty for a flat send.
    [[nodiscard]] static RelayBundlePreparationResult prepare_sender(
        const desktop::relay::RelayBundleSafeState &safe_state,
        const QList<desktop::relay::RelayFileSnapshot> &files, const Verify &verify,
        const QJsonObject &directory_manifest);
};

} // namespace vorlen::native
