#pragma once

#include "native_client/native_secure_store.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace vorlen::desktop {

// The desktop's secure store: the native interface plus key listing.
class SecureStore : public native::NativeSecureStore
{
public:
    // Whether keys_with_prefix can enumerate keys.
    virtual bool supports_key_listing() const;
    // Every key starting with `prefix` (case-sensitive), first occurrences only; nothing with
    // `error` set on failure.
    [[nodiscard]] virtual std::optional<QStringList> keys_with_prefix(const QString &prefix,
                                                                      QString *error);
};

// The service name that groups one profile's items; both executables of a profile use it.
QString desktop_secure_store_service_name(const QString &profile);

// The platform store (the Secret Service). Its operations fail with "Secure store is not
// available" when no Secret Service runs; there is no plain-text fallback.
std::unique_ptr<SecureStore> make_platform_secure_store(const QString &service, int timeout_ms);

} // namespace vorlen::desktop
