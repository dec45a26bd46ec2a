#pragma once

#include <QString>

namespace vorlen::desktop::vault {

// The five fields every vault result record begins with. `error` is a user-safe sentence,
// non-empty exactly when `ok` is false.
struct VaultResultHeader
{
    bool ok = false;
    int http_status = 0;
    QString error_code;
    QString error_category;
    QString error;
};

} // namespace vorlen::desktop::vault
