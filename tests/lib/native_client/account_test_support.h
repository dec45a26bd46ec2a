#pragma once

#include "devservice/core/dev_service_host.h"
#include "native_client/form_encoding.h"
#include "native_client/serialized_http_client.h"
#include "native_client/session_cookie.h"

#include <QNetworkRequest>

namespace vorlen::native::testing {

// Signs an account of the devservice in over its desktop form and returns the session cookie.
inline QString sign_in(devservice::DevServiceHost &host, const QString &username,
    const QString &password)
{
    devservice::DevAccount account;
    account.username = username;
    account.email = username + QStringLiteral("@example.test");
    account.password = password;
    host.service().add_account(account);
    host.service().set_require_desktop_login_challenge(false);
    QNetworkRequest request(host.base_url().resolved(QUrl(QStringLiteral("/api/v1/desktop-login"))));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    SerializedHttpClient http;
    const SerializedHttpResponse response = http.post(request,
        encode_form_fields({ { QStringLiteral("username"), username },
            { QStringLiteral("password"), password }, { QStringLiteral("remember_me"), QStringLiteral("false") },
            { QStringLiteral("desktop_login_challenge_id"), QString() } }),
        5000, -1);
    return session_cookie_from_set_cookie_headers(response.headers);
}

} // namespace vorlen::native::testing
