#pragma once

#include "desktop_client/secure_store/secure_store.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <string>
#include <vector>

namespace vorlen::desktop {

// Status values of secure-store failures. They keep the numbers callers and logs already know
// from other platforms, so one set of texts serves every store.
inline constexpr int secure_store_status_verify_failed = -67808;
inline constexpr int secure_store_status_decode = -26275;
inline constexpr int secure_store_status_interaction_not_allowed = -25308;
inline constexpr int secure_store_status_auth_failed = -25293;
inline constexpr int secure_store_status_not_available = -25291;
inline constexpr int secure_store_status_user_canceled = -128;
inline constexpr int secure_store_status_param = -50;
// Any other failure reported by the Secret Service; its own message is kept.
inline constexpr int secure_store_status_internal = -2070;

// The text of a status alone, as log lines carry it. `platform_message` is used for a status
// without a fixed text when it is not empty.
QString security_error_message(int status, const QString &platform_message = QString());
// The message followed by " (OSStatus %1)": what operations put into their error text.
QString security_error_text(int status, const QString &platform_message = QString());

// The lock file that the agent and the window both take while one of them creates or repairs
// the IPC secret of `service`. It never depends on the application's name: the folder is the
// one the IPC endpoint rule uses, XDG_RUNTIME_DIR or else /tmp with the user id in the name.
[[nodiscard]] QString secure_store_service_lock_path(const QString &service);

// Runs with the D-Bus paths of the items a search found, before any of them is read or
// removed. Another thread or process may remove one in between; a test does it here.
using SecretServiceFoundItems = std::function<void(const QStringList &item_paths)>;

// The store on the freedesktop Secret Service (libsecret): one item per key, with the
// attributes service = the profile's service name and account = the key name. It never
// prompts: a locked or missing default collection fails instead of asking to unlock or create.
// An item removed between a search and the step on it counts as absent, never as a failure.
class SecretServiceSecureStore final : public SecureStore
{
public:
    // A threshold outside 500..120000 ms becomes 3500 ms; it only picks the log line.
    SecretServiceSecureStore(const QString &service, int timeout_ms,
                             SecretServiceFoundItems found_items = {});

    int concurrency_model() const override;
    bool write_text(const QString &key, const QString &value, QString *error) override;
    [[nodiscard]] std::optional<QString> read_text(const QString &key, QString *error) override;
    bool remove(const QString &key, QString *error) override;
    bool supports_key_listing() const override;
    [[nodiscard]] std::optional<QStringList> keys_with_prefix(const QString &prefix,
                                                              QString *error) override;

    // Adds the IPC secret item unless one exists; true when it exists afterwards. Atomic
    // across processes: the search and the add run under a per-service file lock.
    bool create_ipc_secret_if_absent(const QString &secret, QString *error);
    // Overwrites the IPC secret item only while it still holds `expected` (the damaged text
    // the caller read), so two processes repairing it at once keep one secret.
    bool replace_ipc_secret_if_unchanged(const QString &expected, const QString &secret,
                                         QString *error);

    // Both programs read the IPC secret through the same per-user Secret Service, which keeps
    // no per-application access list: there is nothing to grant. Clears `error`.
    bool prepare_shared_ipc_access(QString *error, bool interactive);

    QString service() const { return m_service; }
    int slow_threshold_ms() const { return m_slow_threshold_ms; }

private:
    void found(const std::vector<std::string> &item_paths) const;

    QString m_service;
    int m_slow_threshold_ms;
    SecretServiceFoundItems m_found_items;
};

} // namespace vorlen::desktop
