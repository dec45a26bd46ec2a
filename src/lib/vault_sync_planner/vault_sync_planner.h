#pragma once

#include "vault_sync_planner/vault_sync_types.h"

#include <functional>
#include <span>

namespace vorlen::desktop::vault_sync {

// The actions one sync pass applies, in order. Pure: reads only its argument and never fails;
// what it cannot settle safely becomes a Skip with a reason, or waits for a later pass.
[[nodiscard]] Plan plan_sync(const PlanInput &input);

// A Skip of the normalised path, every other field empty.
[[nodiscard]] Action skip_action(const QString &path, const QString &reason);

namespace planner {

// Runs body(begin, end) over slices of [0, count), side by side from `parallel_from` entries on
// (negative: the planner's own threshold); each slice writes only its own positions, so the
// outcome is that of one walk. The sync pass uses it too.
void for_each_slice(qsizetype count, const std::function<void(qsizetype, qsizetype)> &body,
    qsizetype parallel_from = -1);

// Runs each job once: each on a thread of its own when `side_by_side`, else one after another
// on the calling thread.
void run_each(std::span<const std::function<void()>> jobs, bool side_by_side);

} // namespace planner

} // namespace vorlen::desktop::vault_sync
