#pragma once

#include "desktop_client/secure_store/secure_store.h"

#include <QString>

namespace vorlen::test {

// Checks with GoogleTest that write, read, remove, key listing and the IPC secret custody all
// fail on `store` with exactly `expected_error` (e.g. without a Secret Service, or locked).
void expect_every_secure_store_operation_fails(desktop::SecureStore &store,
                                               const QString &expected_error);

} // namespace vorlen::test
