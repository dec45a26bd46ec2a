#include "native_client/account_model.h"

namespace vorlen::native {

AccountModel::AccountModel(QObject *parent, int request_timeout_ms)
    : QObject(parent)
    , request_timeout_ms_(request_timeout_ms)
{
}

void AccountModel::apply(const QJsonObject & /*result*/) { }

void AccountModel::reset() { }

} // namespace vorlen::native
