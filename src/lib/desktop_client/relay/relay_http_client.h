#pragma once

#include "desktop_client/relay/relay_client_config.h"
#include "desktop_client/relay/relay_http_records.h"

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QUrl>

class QNetworkReply;

namespace vorlen::desktop::relay {

// The relay service's REST client. Every operation sends one request, blocks its thread in a
// local event loop until the reply or http_timeout_ms, and reports everything in its result: it
// never throws, logs or retries. A client belongs to the thread that built it.
class RelayHttpClient : public QObject
{
    Q_OBJECT

public:
    RelayHttpClient(RelayClientConfig config, QNetworkAccessManager *manager = nullptr,
        QObject *parent = nullptr);
    ~RelayHttpClient() override;

    [[nodiscard]] RelayConnectionMetaResult get_connection_meta();
    [[nodiscard]] CreateFilePassAuthorizationResult create_dero_zaru_authorization(
        const CreateFilePassAuthorizationRequest &request);
    [[nodiscard]] ReleaseFilePassAuthorizationResult release_dero_zaru_authorization(
        const ReleaseFilePassAuthorizationRequest &request);
    [[nodiscard]] ReleaseFilePassAuthorizationResult renew_dero_zaru_authorization(
        const ReleaseFilePassAuthorizationRequest &request);
    [[nodiscard]] CreateRelaySessionResult create_transfer_session(
        const CreateRelaySessionRequest &request);
    [[nodiscard]] RefreshRelaySessionResult refresh_transfer_session(
        const RefreshRelaySessionRequest &request);
    [[nodiscard]] CancelRelaySessionResult cancel_transfer_session(
        const CancelRelaySessionRequest &request);
    [[nodiscard]] PutRelaySingleLinkResult put_single_link(const PutRelaySingleLinkRequest &request);
    // Anonymous: no cookie goes out and none is taken from the reply.
    [[nodiscard]] GetRelaySingleLinkResult get_single_link(const QString &locator);
    [[nodiscard]] CreateRelayBundleResult create_bundle(const CreateRelayBundleRequest &request);
    [[nodiscard]] CreateRelayBundleResult refresh_bundle(const RefreshRelayBundleRequest &request);
    [[nodiscard]] RelayBundleOperationResult finalize_bundle(const FinalizeRelayBundleRequest &request);
    [[nodiscard]] RelayBundleOperationResult cancel_bundle(const CancelRelayBundleRequest &request);
    // Anonymous, like the single-link look-up.
    [[nodiscard]] FetchRelayBundleManifestResult fetch_bundle_manifest(const QString &locator);

    // The cookie the client sends now: the configured one or the last one the service rotated.
    [[nodiscard]] QString session_cookie() const { return config_.session_cookie; }

private:
    // One finished exchange as the operations read it.
    struct Exchange
    {
        bool sent = false; // false: the address was refused and nothing went out
        int http_status = 0;
        QJsonObject object; // empty unless the body is a JSON object
        QByteArray body;
        QNetworkReply *reply = nullptr; // released by the operation's Exchange destructor
        ~Exchange();
        Exchange() = default;
        Exchange(const Exchange &) = delete;
        Exchange &operator=(const Exchange &) = delete;
    };
    enum class Body { none, form, json };

    void send(Exchange &exchange, const QByteArray &verb, const QString &path, Body kind,
        const QByteArray &payload, bool anonymous, bool *timed_out = nullptr);
    void send_form(Exchange &exchange, const QString &path,
        const QList<std::pair<QString, QString>> &pairs);
    void send_json(Exchange &exchange, const QByteArray &verb, const QString &path,
        const QJsonObject &object);
    void adopt_cookie(QNetworkReply *reply);
    // Fills error (when still empty) and returns the category of a failed exchange.
    [[nodiscard]] static RelayErrorCategory classify(const Exchange &exchange, QString &error);

    // `refused_error`: what a refused address reports.
    template <typename Result>
    void fail(Result &result, const Exchange &exchange,
        const QString &refused_error = QStringLiteral("invalid_relay_endpoint")) const;

    RelayClientConfig config_;
    QNetworkAccessManager owned_network_;
    QNetworkAccessManager *network_;
};

} // namespace vorlen::desktop::relay
