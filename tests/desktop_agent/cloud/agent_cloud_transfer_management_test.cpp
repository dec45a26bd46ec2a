/*
 * Pins the JSON view built from a Cloud transfer reply, and the refusals a caller gets before a
 * request is queued. The first test feeds literal replies straight to the view function and
 * compares compact text. The second drives the service through a harness that wires it to a
 * session, an endpoint resolver and a worker pool, and reads the answer as soon as the call
 * returns. Each refusal is matched on code, message and retry flag.
 */
#include "desktop_agent/cloud/desktop_agent_cloud_transfer_management_service.h"
#include "desktop_agent/cloud/desktop_agent_cloud_transfer_view.h"

#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace agent_cloud_transfer_management_test {

using vorlen::desktop::DesktopConfig;
using vorlen::desktop::DesktopEndpointResolver;
using vorlen::desktop::agent_detail::AgentCloudTransferManagementService;
using vorlen::desktop::agent_detail::AgentIpcBlockingWorkerPool;
using vorlen::desktop::agent_detail::AgentSessionState;

// Text that does not parse, or whose top level is not an object, becomes an empty object, so a
// typo in a literal shows up as a mismatched view and not as a parse error.
QJsonObject object_of(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

QString compact(const QJsonObject &o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

TEST(AgentCloudTransferManagement, TheWindowSeesOnlyTheAllowListedView)
{
    struct Case { const char *name; const char *reply; const char *data; };
    // Expected keys are in alphabetical order because QJsonObject keeps them sorted. In the first
    // case 7 and "s" are dropped as non-objects, while {"transfer_id":9} stays as {} because its
    // id is not a string. In the last case items is an object, so the reply is read as a single
    // transfer.
    const Case cases[] = {
        {"page with a skipped item and a cursor",
         R"({"items":[{"transfer_id":"a","friendly_name":"<i>x</i>","owner":"o","expires_at":5},7,"s",{"transfer_id":9}],"cursor":"c2"})",
         R"({"cursor":"c2","transfers":[{"expires_at":5,"friendly_name":"<i>x</i>","id":"a"},{}]})"},
        {"page without a cursor", R"({"items":[]})", R"({"transfers":[]})"},
        {"null cursor copied", R"({"items":[],"cursor":null})", R"({"cursor":null,"transfers":[]})"},
        {"one transfer under its key", R"({"transfer":{"transfer_id":"t","funding":"recipient","upload_state":3,"token":"s"}})",
         R"({"transfer":{"funding":"recipient","id":"t","upload_state":3}})"},
        {"one transfer at the top level", R"({"transfer_id":"t","password_enabled":false,"region":"EU"})",
         R"({"transfer":{"id":"t","password_enabled":false}})"},
        {"empty reply of a revocation", "{}", R"({"transfer":{}})"},
        {"items not an array", R"({"items":{"transfer_id":"a"},"transfer_id":"b"})", R"({"transfer":{"id":"b"}})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compact(vorlen::desktop::agent_detail::cloud_transfer_reply_data(object_of(c.reply))),
                  QString::fromLatin1(c.data));
    }
}

struct Harness
{
    AgentSessionState session;
    AgentIpcBlockingWorkerPool pool;
    std::unique_ptr<DesktopEndpointResolver> resolver;
    // Holds raw pointers to the session, resolver and pool, so it is declared after them and
    // destroyed before them.
    std::unique_ptr<AgentCloudTransferManagementService> service;

    explicit Harness(const QString &api = QStringLiteral("https://api.example.test"))
    {
        DesktopConfig config;
        config.bootstrap_api_base_url = QUrl(api);
        config.bootstrap_app_base_url = QUrl(api);
        resolver = std::make_unique<DesktopEndpointResolver>(config, nullptr);
        service = std::make_unique<AgentCloudTransferManagementService>(
            AgentCloudTransferManagementService::Dependencies{&session, resolver.get(), nullptr, &pool, nullptr, {}, {}, {}});
    }
    // Suits requests that are answered before handle_ipc returns: the callback writes to locals by
    // reference, so a later reply would touch dead variables.
    QJsonObject call(const QString &method, const QJsonObject &params = {})
    {
        QJsonObject answer;
        int replies = 0;
        service->handle_ipc(vorlen::desktop::ipc::make_request(QStringLiteral("r1"), method, params),
                            [&](QJsonObject r) { answer = r; ++replies; });
        EXPECT_EQ(replies, 1);
        return answer;
    }
};

void expect_error(const QJsonObject &response, const char *code, const char *message, bool retryable)
{
    const auto parsed = vorlen::desktop::ipc::parse_response(response);
    EXPECT_FALSE(parsed.ok);
    EXPECT_EQ(parsed.error_code, QString::fromLatin1(code));
    EXPECT_EQ(parsed.error_message, QString::fromLatin1(message));
    EXPECT_EQ(parsed.retryable, retryable);
}

TEST(AgentCloudTransferManagement, RefusalsBeforeAnyNetworkWork)
{
    // The five methods in the loop below plus cloudTransfers.options.
    EXPECT_EQ(AgentCloudTransferManagementService::ipc_methods().size(), 6);
    Harness h;
    for (const char *method : {"cloudTransfers.list", "cloudTransfers.get", "cloudTransfers.rename",
                               "cloudTransfers.revoke", "cloudTransfers.extendExpiry"}) {
        SCOPED_TRACE(method);
        expect_error(h.call(QString::fromLatin1(method)), "authentication_required",
                     "Sign in to manage Cloud transfers.", false);
    }
    // Signed out, options still run; a stopping pool takes no more work.
    h.pool.stop(1000);
    expect_error(h.call(QStringLiteral("cloudTransfers.options")), "busy",
                 "Cloud transfer request could not be queued.", true);

    // A second harness is needed because the first pool is stopped. This pool still runs, so the
    // refusal comes from the ftp scheme.
    Harness ftp(QStringLiteral("ftp://api.example.test"));
    expect_error(ftp.call(QStringLiteral("cloudTransfers.options")), "endpoint_unavailable",
                 "Cloud transfer service is unavailable.", true);
}

} // namespace agent_cloud_transfer_management_test
