/*
 * Names the keys of the persisted settings, writes their values as text and reads that text back.
 * The readers take an optional, where no value means nothing was stored, and fall back to a
 * default instead of failing.
 */
#include "desktop_client/vault_sync/vault_sync_settings.h"

#include "desktop_client/state/desktop_setting_text.h"

#include <algorithm>

namespace vorlen::desktop::vault_sync_settings {

QString pause_on_empty_scan_key()
{
    return QStringLiteral("app.vault_sync.pause_on_empty_scan.v1");
}

QString restore_local_deletes_key()
{
    return QStringLiteral("app.vault_sync.restore_local_deletes.v1");
}

QString trash_auto_prune_key()
{
    return QStringLiteral("app.vault_sync.trash.auto_prune.v1");
}

QString trash_retention_days_key()
{
    return QStringLiteral("app.vault_sync.trash.retention_days.v1");
}

QString bool_text(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString int_text(int value)
{
    return QString::number(value);
}

bool bool_value(const std::optional<QString> &stored, bool default_value)
{
    return desktop_setting_bool_value(stored, default_value);
}

// With bounds 0 and 3650, "-5" gives 0, " 30 " gives 30 and "9999" gives 3650, while "30 days"
// gives the default. The default is returned as passed, without clamping, so it must already lie
// in the range.
int int_value(const std::optional<QString> &stored, int default_value, int minimum, int maximum)
{
    if (!stored)
        return default_value;
    bool ok = false;
    // toInt refuses what does not fit 32 bits, a fraction and trailing text alike.
    const int value = stored->trimmed().toInt(&ok, 10);
    if (!ok)
        return default_value;
    if (value < minimum)
        return minimum;
    if (value > maximum)
        return maximum;
    return value;
}

int trash_retention_days_value(const std::optional<QString> &stored)
{
    return int_value(stored, kTrashRetentionDaysDefault, kTrashRetentionDaysMinimum,
                     kTrashRetentionDaysMaximum);
}

// For a number already in hand; it keeps to the same bounds as the reader of stored text.
int clamp_trash_retention_days(int days)
{
    return std::clamp(days, kTrashRetentionDaysMinimum, kTrashRetentionDaysMaximum);
}

} // namespace vorlen::desktop::vault_sync_settings
