/*
 * Turns the signals of a LocalRpcAsyncClient into data that a test can inspect after the event
 * loop has run. The constructor connects five signals to lambdas that append a text line to one
 * shared log, and three of them also keep the full object in a typed list. The log shows how
 * signals of different kinds interleave, which the separate lists can't.
 */
#pragma once

#include "desktop_ipc/local_rpc_async_client.h"

#include <QObject>

#include <algorithm>
#include <string>
#include <vector>

namespace vorlen::desktop::ipc {

// Records every signal in order, as one line each.
struct AsyncClientRecorder
{
    explicit AsyncClientRecorder(LocalRpcAsyncClient &client)
    {
        // The inner parentheses are needed because << binds tighter than ?:.
        QObject::connect(&client, &LocalRpcAsyncClient::connection_changed, &context,
                         [this](bool c) { log << (c ? "connected" : "disconnected"); });
        QObject::connect(&client, &LocalRpcAsyncClient::request_accepted, &context,
                         [this](const QString &, const QString &id) {
                             log << "accepted " + id.toStdString();
                         });
        QObject::connect(&client, &LocalRpcAsyncClient::request_finished, &context,
                         [this](const RpcResponse &r) {
                             finished.push_back(r);
                             log << "finished " + r.id.toStdString();
                         });
        QObject::connect(&client, &LocalRpcAsyncClient::event_received, &context,
                         [this](const RpcEvent &e) {
                             events.push_back(e);
                             log << "event " + e.event.toStdString() + " "
                                        + std::to_string(e.sequence);
                         });
        QObject::connect(&client, &LocalRpcAsyncClient::transport_error, &context,
                         [this](const QString &e) {
                             errors.push_back(e);
                             log << "error " + e.toStdString();
                         });
    }
    // Matches a whole line, not a part of it: "event agent.x 3" is found only with its sequence
    // number.
    bool has_line(const std::string &line) const
    {
        return std::find(log.lines.begin(), log.lines.end(), line) != log.lines.end();
    }

    struct Log
    {
        std::vector<std::string> lines;
        // One << adds one line, so a chained second << starts a new line instead of extending the
        // first.
        Log &operator<<(const std::string &line)
        {
            lines.push_back(line);
            return *this;
        }
    } log;
    std::vector<RpcResponse> finished;
    std::vector<RpcEvent> events;
    std::vector<QString> errors;
    // Declared last so that it is destroyed first: that cuts the connections before the lists the
    // lambdas write to are gone.
    QObject context;
};

} // namespace vorlen::desktop::ipc
