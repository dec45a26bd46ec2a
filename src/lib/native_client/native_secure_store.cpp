#include "native_client/native_secure_store.h"

namespace vorlen::native {

NativeSecureStore::~NativeSecureStore() = default;

int NativeSecureStore::concurrency_model() const
{
    return 0;
}

} // namespace vorlen::native
