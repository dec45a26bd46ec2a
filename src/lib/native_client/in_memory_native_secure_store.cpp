/*
 * Holds text items in a hash guarded by one mutex. Each operation checks the key before it takes
 * the lock, so a refused key leaves the items untouched and sets the error, while an accepted one
 * clears it.
 */
#include "native_client/in_memory_native_secure_store.h"

#include <QMutexLocker>

namespace vorlen::native {

namespace {

bool refuse_invalid_key(const QString &key, QString *error)
{
    if (native_secure_store_key_is_valid(key))
        return false;
    if (error)
        *error = QStringLiteral("Invalid secure-store key");
    return true;
}

void clear_error(QString *error)
{
    if (error && !error->isEmpty())
        error->clear();
}

} // namespace

bool InMemoryNativeSecureStore::write_text(const QString &key, const QString &value, QString *error)
{
    if (refuse_invalid_key(key, error))
        return false;
    QMutexLocker lock(&mutex_);
    items_.insert(key, value);
    clear_error(error);
    return true;
}

std::optional<QString> InMemoryNativeSecureStore::read_text(const QString &key, QString *error)
{
    if (refuse_invalid_key(key, error))
        return std::nullopt;
    QMutexLocker lock(&mutex_);
    // Cleared before the lookup, so a missing item returns nothing with an empty error, which
    // callers can tell from a refused key.
    clear_error(error);
    const auto it = items_.constFind(key);
    if (it == items_.constEnd())
        return std::nullopt;
    return *it;
}

bool InMemoryNativeSecureStore::remove(const QString &key, QString *error)
{
    if (refuse_invalid_key(key, error))
        return false;
    QMutexLocker lock(&mutex_);
    // Removing an absent key does nothing and still counts as success.
    items_.remove(key);
    clear_error(error);
    return true;
}

} // namespace vorlen::native
