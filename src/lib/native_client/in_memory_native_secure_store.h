#pragma once

#include "native_client/native_secure_store.h"

#include <QHash>
#include <QMutex>

namespace vorlen::native {

// Keeps items in process memory only: for secrets that must not outlive the process (a
// registration's temporary session) and for tests.
class InMemoryNativeSecureStore : public NativeSecureStore
{
public:
    [[nodiscard]] bool write_text(
        const QString &key, const QString &value, QString *error) override;
    [[nodiscard]] std::optional<QString> read_text(const QString &key, QString *error) override;
    [[nodiscard]] bool remove(const QString &key, QString *error) override;

private:
    QMutex mutex_;
    QHash<QString, QString> items_;
};

} // namespace vorlen::native
