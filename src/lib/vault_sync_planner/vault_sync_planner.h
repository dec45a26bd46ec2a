#pragma once

#include "vault_sync_planner/vault_sync_types.h"

namespace vorlen::desktop::vault_sync {

// The actions one sync pass applies, in order. Pure: reads only its argument and never fails;
// what it cannot settle safely becomes a Skip with a reason, or waits for a later pass.
[[nodiscard]] Plan plan_sync(const PlanInput &input);

// A Skip of the normalised path, every other field empty.
[[nodiscard]] Action skip_action(const QString &path, const QString &reason);

} // namespace vorlen::desktop::vault_sync
