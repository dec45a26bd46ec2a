#pragma once

#include "native_client/serialized_http_client.h"

#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <utility>

namespace vorlen::native {

struct AccountClientConfig
{
    QUrl api_base_url;
    QString session_cookie; // empty: signed out
    std::function<void(const QString &)> on_session_cookie_rotated;
    std::int32_t timeout_ms = 15000;
    // Plain http beyond loopback, as the configuration allows it for a local service.
    bool allow_local_http = false;
    // Milliseconds of a monotonic clock; empty selects the steady clock.
    std::function<std::int64_t()> clock_ms;
};

struct AccountResult
{
    bool ok = false;
    std::int32_t http_status = 0;
    QString error_code;
    QString error_message;
    QJsonObject data;
};

// The signed-in user's account operations, one dotted operation name per route. Blocking;
// used by one thread at a time.
class AccountClient
{
public:
    explicit AccountClient(AccountClientConfig config);
    AccountClient(const AccountClient &) = delete;
    AccountClient &operator=(const AccountClient &) = delete;

    [[nodiscard]] AccountResult execute(const QString &operation, const QJsonObject &parameters);
    [[nodiscard]] AccountResult request(
        const QString &operation, const QJsonObject &parameters, std::int32_t timeout_ms);

    [[nodiscard]] QString session_cookie() const { return config_.session_cookie; }

private:
    [[nodiscard]] std::int64_t now_ms() const;
    [[nodiscard]] AccountResult load_settings();

    AccountClientConfig config_;
    SerializedHttpClient http_client_;
};

// The four account-wide settings keys, in their fixed order.
[[nodiscard]] const QStringList &account_settings_keys();

} // namespace vorlen::native
