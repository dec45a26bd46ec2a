#pragma once

#include "devservice/dev_service.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace vorlen::devservice {

// The reply shapes every route of the service shares.
QByteArray json_bytes(const QJsonObject &object);
DevReply json_reply(int status, const QJsonObject &object);
// {"error": error} with "message" when one is given.
DevReply error_reply(int status, const QString &error, const QString &message = QString());
// The request's Content-Type without parameters, lower-cased; empty when absent.
QString media_type(const DevRequest &request);

} // namespace vorlen::devservice
