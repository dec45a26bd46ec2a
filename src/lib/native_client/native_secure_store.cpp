/*
 * Supplies the store interface's default concurrency answer and the key check, which accepts or
 * refuses a key as it stands.
 */
#include "native_client/native_secure_store.h"

#include <QRegularExpression>

namespace vorlen::native {

NativeSecureStore::~NativeSecureStore() = default;

int NativeSecureStore::concurrency_model() const
{
    return 0;
}

bool native_secure_store_key_is_valid(const QString &key)
{
    static const QRegularExpression pattern(
        QStringLiteral("\\A[A-Za-z0-9][A-Za-z0-9._:-]{0,127}\\z"));
    return pattern.match(key).hasMatch();
}

} // namespace vorlen::native
