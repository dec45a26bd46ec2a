#pragma once

#include <QString>

#include <optional>

namespace vorlen::desktop {

// One profile means one endpoint, one data folder and one secure-store name, so every one
// of those derives its name through this rule:
// - blank (after trimming) or "default" is the default profile, returned as "";
// - anything else must be made of [A-Za-z0-9._-] only, not be "." or "..", and be left
//   unchanged by the endpoint sanitising (no leading, trailing or doubled '-', 80 at most).
// Returns the canonical id, or nothing with *error set to a sentence naming the rule.
[[nodiscard]] std::optional<QString> canonical_desktop_profile_id(const QString &profile_id,
                                                                  QString *error = nullptr);

inline bool desktop_profile_id_is_valid(const QString &profile_id)
{
    return canonical_desktop_profile_id(profile_id).has_value();
}

} // namespace vorlen::desktop
