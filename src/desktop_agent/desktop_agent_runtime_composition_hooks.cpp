/*
 * Builds the small callbacks that decide whether work may run, and the table of sign-in error
 * texts.
 */
#include "desktop_agent_runtime_composition_hooks.h"

#include "desktop_agent_runtime_support.h"

namespace vorlen::desktop::agent_detail {

std::function<bool()> make_background_work_predicate(AgentBackgroundWorkFlags flags)
{
    // The flags are read again at each call. A null one never blocks work, and a priority depth of
    // 1 blocks it until the count is back at 0.
    return [flags = std::move(flags)] {
        if (flags.runtime_stopping && flags.runtime_stopping->load())
            return false;
        if (flags.update_activity && flags.update_activity->load())
            return false;
        if (flags.system_suspended && flags.system_suspended->load())
            return false;
        return !flags.priority_depth || flags.priority_depth->load() == 0;
    };
}

std::function<bool()> make_new_work_admission_predicate(const AgentUpdatesState &updates)
{
    // Holds a reference, so the updates state must outlive the predicate.
    return [&updates] { return !updates.hard_gate_active && !updates.installing; };
}

AgentSignInErrorTexts make_sign_in_error_texts()
{
    return {&runtime_support::login_error_message, &runtime_support::challenge_error_message};
}

} // namespace vorlen::desktop::agent_detail
