#pragma once

#include "desktop_client/relay/relay_types.h"
#include "desktop_client/state/desktop_vault_sync_safety_event.h"
#include "desktop_client/transfers/desktop_transfer_queue_record.h"
#include "native_client/workspace_relay_policy.h"

#include <QByteArray>
#include <QFileInfo>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

#include <optional>

// Free functions of the desktop controller, kept apart so they can be tested on their own.
namespace desktop_app_controller_detail {

// The relay transfer policy the agent passes on from the service, accepted only when it is
// internally consistent; anything else is no policy.
[[nodiscard]] std::optional<vorlen::native::RelayTransferPolicy> relay_policy_from_agent_json(
    const QJsonValue &value);

// The state-database setting that holds "always agree" to the Cloud delivery policy, and the
// policy revision it agreed to; another revision reads as not agreed.
inline const QString cloud_policy_preference_key
    = QStringLiteral("cloud_transfer_always_agree_policy_revision");
inline const QString cloud_policy_revision = QStringLiteral("1");

// Agent link texts.
[[nodiscard]] bool agent_ipc_failure_requires_immediate_error(const QString &text);
[[nodiscard]] QString safe_agent_ipc_error(const QString &text);
// True for the IPC client's texts that finish a request because the agent link went away.
[[nodiscard]] bool agent_ipc_link_lost(const QString &text);
[[nodiscard]] qint64 json_i64_value(const QJsonValue &value, qint64 fallback);
[[nodiscard]] QString fallback_error(const QString &text, const QString &fallback);

// Transfer queue keys: the agent's own rules, so the window folds records under its keys.
[[nodiscard]] QString relay_resume_key(
    vorlen::desktop::relay::RelayTransferDirection direction, const QString &id);
[[nodiscard]] QString relay_queue_id_for_resume(
    vorlen::desktop::relay::RelayTransferDirection direction, const QString &id);
// "sync:ROOT" names the Vault Sync row of ROOT; a blank root names none.
[[nodiscard]] std::optional<QString> sync_root_id_from_queue_id(const QString &id);
[[nodiscard]] QString sync_queue_id_for_root(const QString &root);
// The sync root a Vault Sync transfer's batch id names ("vault-sync:ROOT", blanks trimmed
// around the whole and the root); none for any other batch.
[[nodiscard]] std::optional<QString> vault_sync_root_id_from_batch_id(const QString &batch_id);

// Sizes the relay screen shows: "" for 0 or less, bytes below 1 KiB, then KiB up to TiB with
// two decimals below 10 and one above.
[[nodiscard]] QString human_size_text(qint64 bytes);

// Send staging: a chosen file as the screen stages it, the URLs a drop or a dialog hands over,
// and whether a staged file is still the one chosen.
[[nodiscard]] vorlen::desktop::relay::RelayFileSnapshot relay_file_snapshot_from_info(
    const QFileInfo &info);
[[nodiscard]] QUrl url_from_variant(const QVariant &value);
[[nodiscard]] QList<QUrl> urls_from_variant(const QVariant &value);
[[nodiscard]] bool relay_source_file_matches(
    const vorlen::desktop::relay::RelayFileSnapshot &snapshot, bool allow_empty);

// Whether the relay screen lists a transfer: every unfinished one, and a live one that failed
// after its retries only while its failed queue record can still resume it.
[[nodiscard]] bool relay_transfer_visible_in_workspace(
    const vorlen::desktop::relay::RelayTransferSnapshot &snapshot,
    const vorlen::desktop::DesktopTransferQueueRecord *record);

// The Cloud transfer list in the order the Cloud screen's sort value names: "name",
// "name_desc", "expiry", "size", anything else by creation, newest first.
[[nodiscard]] QVariantList sorted_cloud_transfers(QVariantList transfers, const QString &sort);
// Whether Cloud row a goes before row b in that order.
[[nodiscard]] bool cloud_transfer_precedes(
    const QVariantMap &a, const QVariantMap &b, const QString &sort);

// Downloads.
[[nodiscard]] QUrl suggested_download_folder_url(const QUrl &folder);
[[nodiscard]] QUrl suggested_download_file_url(const QString &name, const QUrl &folder);
[[nodiscard]] QString safe_relay_download_file_name(const QString &name);
bool copy_text_to_system_clipboard(const QString &text);

// Settings.
[[nodiscard]] bool app_setting_bool_value(const std::optional<QString> &value, bool fallback);
// Stored retention days: trimmed, base 10, 32 bits, clamped to 0..3650; nothing when the
// text does not parse.
[[nodiscard]] std::optional<int> app_setting_retention_days(const QString &value);

// Vault texts and records.
// Binary units with one decimal and "." as the point whatever the locale; "" for 0 or less.
[[nodiscard]] QString format_human_bytes(long long bytes);
// A dialog URL as a local path: a file URL's path, a URL without a scheme as written; any
// other URL gives "".
[[nodiscard]] QString local_path_from_url(const QUrl &url);
// The agent's rule for an API base that needs no browser step: "localhost", "::1" or an IPv4
// literal in 127.0.0.0/8.
[[nodiscard]] bool url_is_loopback(const QUrl &url);
// The recovery word list: its 7776 words, or none and the reason it is unusable.
struct VaultRecoveryWordListLoad
{
    QStringList words;
    QString error;
};
[[nodiscard]] VaultRecoveryWordListLoad parse_vault_recovery_word_list(const QByteArray &bytes);
// Reads and checks the compiled-in list once per process.
[[nodiscard]] const VaultRecoveryWordListLoad &load_vault_recovery_word_list();
// The safety review the agent publishes, or nothing when it is not a pending review.
[[nodiscard]] std::optional<vorlen::desktop::DesktopVaultSyncSafetyEvent>
vault_sync_safety_event_from_json(const QString &text);

// Window geometry. Screens are given as their available rectangles, so the rules run
// without a display; the invokables pass the real screens.
struct WindowScreens
{
    QList<QRect> available;
    int primary = -1; // index into available; -1 when there is none
};

struct FittedWindowGeometry
{
    QRect rect;
    int minimum_width = 0;
    int minimum_height = 0;
};

[[nodiscard]] QVariantMap invalid_window_geometry();
[[nodiscard]] bool read_json_int(const QJsonObject &object, const QString &key, int *out);
[[nodiscard]] int primary_window_geometry_screen(const WindowScreens &screens);
[[nodiscard]] int window_geometry_screen_for_rect(const WindowScreens &screens, const QRect &rect);
[[nodiscard]] FittedWindowGeometry clamp_window_geometry_to_available_screen(
    const WindowScreens &screens, const QRect &rect, int minimum_width, int minimum_height);
[[nodiscard]] QString compact_json(const QJsonObject &object);
// The stored entry read as a rectangle, or nothing; `parse_error` tells a text that is not
// a JSON object apart from one with the wrong members.
[[nodiscard]] std::optional<QRect> stored_window_rect(const QString &text, bool *parse_error);
[[nodiscard]] QVariantMap startup_window_geometry(const WindowScreens &screens,
    const std::optional<QRect> &stored, int preferred_width, int preferred_height,
    int minimum_width, int minimum_height);
[[nodiscard]] QVariantMap saved_window_geometry(
    const WindowScreens &screens, const QRect &stored, int minimum_width, int minimum_height);
// The screens of the running application (none without a GUI application).
[[nodiscard]] WindowScreens application_window_screens();

} // namespace desktop_app_controller_detail
