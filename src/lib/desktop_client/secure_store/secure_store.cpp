#include "desktop_client/secure_store/secure_store.h"

#include "desktop_client/config/desktop_profile_id.h"
#include "desktop_client/secure_store/secret_service_secure_store.h"

namespace vorlen::desktop {

bool SecureStore::supports_key_listing() const
{
    return false;
}

std::optional<QStringList> SecureStore::keys_with_prefix(const QString &, QString *error)
{
    if (error)
        *error = QStringLiteral("Secure-store key listing is not supported.");
    return std::nullopt;
}

QString desktop_secure_store_service_name(const QString &profile)
{
    // The profile id rule is shared with the configuration and the data folder, so "default"
    // and a blank profile name the same items.
    const QString id = canonical_desktop_profile_id(profile).value_or(profile.trimmed());
    if (id.isEmpty())
        return QStringLiteral("VorlenFileDesktop");
    if (id.startsWith(QLatin1String("config-")))
        return QStringLiteral("VorlenFileDesktop.config.") + id.mid(7);
    return QStringLiteral("VorlenFileDesktop.") + id;
}

std::unique_ptr<SecureStore> make_platform_secure_store(const QString &service, int timeout_ms)
{
    return std::make_unique<SecretServiceSecureStore>(service, timeout_ms);
}

} // namespace vorlen::desktop
