#pragma once

#include <QString>

#include <optional>

// The four persisted Vault Sync settings: their keys in the settings table, their text forms and
// how a stored text reads back. Stored text is outside input: whatever it holds, a reader gets a
// value in range and never an error.
namespace vorlen::desktop::vault_sync_settings {

inline constexpr bool kPauseOnEmptyScanDefault = true;
inline constexpr bool kRestoreLocalDeletesDefault = false;
inline constexpr bool kTrashAutoPruneDefault = true;
inline constexpr int kTrashRetentionDaysDefault = 14;
inline constexpr int kTrashRetentionDaysMinimum = 0;
inline constexpr int kTrashRetentionDaysMaximum = 3650;

[[nodiscard]] QString pause_on_empty_scan_key();
[[nodiscard]] QString restore_local_deletes_key();
[[nodiscard]] QString trash_auto_prune_key();
[[nodiscard]] QString trash_retention_days_key();

// "true" or "false".
[[nodiscard]] QString bool_text(bool value);
// The decimal text.
[[nodiscard]] QString int_text(int value);

// Trimmed, any case: "1", "true", "yes", "on" and "0", "false", "no", "off"; anything else, or
// nothing stored, is the default.
[[nodiscard]] bool bool_value(const std::optional<QString> &stored, bool default_value);
// Trimmed, base 10, fitting 32 bits, then clamped into minimum..maximum; anything else, or
// nothing stored, is the default.
[[nodiscard]] int int_value(const std::optional<QString> &stored, int default_value, int minimum,
                            int maximum);

// The retention as every reader takes it: default 14, 0 to 3650 days.
[[nodiscard]] int trash_retention_days_value(const std::optional<QString> &stored);
[[nodiscard]] int clamp_trash_retention_days(int days);

} // namespace vorlen::desktop::vault_sync_settings
