#pragma once

#include "desktop_client/state/desktop_vault_sync_safety_event.h"

#include <QString>

#include <optional>

namespace vorlen::desktop::vault_sync {

// The settings key under which a root's pending safety review is kept; empty for a blank id.
[[nodiscard]] QString vault_sync_safety_pending_key(const QString &sync_root_id);

// The settings key under which the user's "apply" or "revert" of one review is kept: bound to
// the review's fingerprint, so a changed emptying asks again. Empty when either part is blank.
[[nodiscard]] QString vault_sync_safety_decision_key(
    const QString &sync_root_id, const QString &fingerprint);

// A stored pending review read back. Nothing for blank text, text that is not a JSON object,
// a review that is not pending, or one without its root id or fingerprint; a blank title or
// message gets the standard one.
[[nodiscard]] std::optional<DesktopVaultSyncSafetyEvent>
vault_sync_safety_event_from_json(const QString &text);

} // namespace vorlen::desktop::vault_sync
