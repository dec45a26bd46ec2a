#pragma once

#include "devservice/core/dev_service_host.h"
#include "native_client/serialized_http_client.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <gtest/gtest.h>

#include <utility>

// What the devservice's own tests share: a plain HTTP caller and a service with two regions.
namespace vorlen::devservice::test {

struct Reply
{
    int status = 0;
    QJsonObject body;
    QByteArray raw;
    HeaderPairs headers;
};

// A plain HTTP caller, so the service is checked on its own terms rather than through the
// clients it stands in for.
class Caller
{
public:
    explicit Caller(QUrl base)
        : base_(std::move(base))
    {
    }

    Reply call(const QByteArray &method, const QString &path, const QByteArray &body = {},
        const QByteArray &content_type = {}, const QByteArray &cookie = {})
    {
        QNetworkRequest request(base_.resolved(QUrl(path)));
        if (!content_type.isEmpty())
            request.setRawHeader("Content-Type", content_type);
        if (!cookie.isEmpty())
            request.setRawHeader("Cookie", "vf_sid=" + cookie);
        const native::SerializedHttpResponse response
            = method == "GET" ? http_.get(request, 5000, -1) : http_.post(request, body, 5000, -1);
        return { response.http_status, QJsonDocument::fromJson(response.body).object(),
            response.body, response.headers };
    }
    Reply post_json(const QString &path, const QJsonObject &object, const QByteArray &cookie = {})
    {
        return call("POST", path, QJsonDocument(object).toJson(QJsonDocument::Compact),
            "application/json", cookie);
    }

private:
    QUrl base_;
    native::SerializedHttpClient http_;
};

class DevServiceTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(host.started()); }

    DevServiceHost host { { QStringLiteral("EU"), QStringLiteral("US") } };
    Caller eu { host.base_url(QStringLiteral("EU")) };
    Caller us { host.base_url(QStringLiteral("US")) };
};

} // namespace vorlen::devservice::test
