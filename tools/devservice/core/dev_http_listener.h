#pragma once

#include "devservice/core/dev_service.h"
#include "devservice/relay/dev_relay_broker.h"

#include <QAbstractHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QString>
#include <QTcpSocket>
#include <QWebSocket>

#include <memory>
#include <utility>

namespace vorlen::devservice {

// One region's port: every request goes to the service, every WebSocket upgrade to the relay
// broker.
class DevHttpListener : public QAbstractHttpServer
{
public:
    DevHttpListener(DevService *service, QString region)
        : service_(service)
        , region_(std::move(region))
    {
        // Always connected: without a receiver the server drops every upgrade.
        connect(this, &QAbstractHttpServer::newWebSocketConnection, this, [this] {
            while (hasPendingWebSocketConnections()) {
                std::unique_ptr<QWebSocket> socket = nextPendingWebSocketConnection();
                if (!socket || !service_->relay_broker())
                    continue;
                // Looked up before the release: the order a call's arguments are worked out in
                // is the compiler's to choose.
                QAbstractSocket *const connection = connection_of(*socket);
                service_->relay_broker()->accept(socket.release(), authority_, connection);
            }
        });
    }

    QString region() const { return region_; }

    // The TCP connection under an upgraded socket, which the server keeps as its own child.
    QAbstractSocket *connection_of(const QWebSocket &socket) const
    {
        for (QTcpSocket *tcp : findChildren<QTcpSocket *>()) {
            if (tcp->localPort() == socket.localPort() && tcp->peerPort() == socket.peerPort()
                && tcp->peerAddress() == socket.peerAddress())
                return tcp;
        }
        return nullptr;
    }

    void set_authority(const QString &authority) { authority_ = authority; }

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override
    {
        service_->handle(region_, request, socket);
        return true;
    }
    void missingHandler(const QHttpServerRequest &, QTcpSocket *) override { }

public:
    static QHttpServerResponder responder(const QHttpServerRequest &request, QTcpSocket *socket)
    {
        return makeResponder(request, socket);
    }

private:
    DevService *service_;
    QString region_;
    QString authority_;
};

} // namespace vorlen::devservice
