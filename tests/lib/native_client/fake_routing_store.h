/*
 * Keeps routing records in memory for tests of code that takes an EndpointRoutingStore. Selections
 * and account routes sit in two hash maps keyed by the record's own vertical or identifier hash,
 * and the active session route sits in one optional. Each load reads what the matching save put
 * there, and an absent record comes back as an empty optional.
 */
#pragma once

#include "native_client/endpoint_resolver.h"

#include <QHash>

namespace vorlen::native {

// Routing memory in a hash map, with a switch that makes account saves fail.
class FakeRoutingStore : public EndpointRoutingStore
{
public:
    std::optional<EndpointSelection> load_vertical_endpoint(const QString &vertical) override
    {
        return verticals.contains(vertical) ? std::optional(verticals.value(vertical))
                                            : std::nullopt;
    }
    std::optional<AccountRoute> load_account_route(const QString &hash) override
    {
        return routes.contains(hash) ? std::optional(routes.value(hash)) : std::nullopt;
    }
    std::optional<ActiveSessionRoute> load_active_session_route() override { return active; }
    bool clear_routes(QString *) override { return true; }
    bool save_vertical_endpoint(const EndpointSelection &selection, QString *) override
    {
        verticals.insert(selection.vertical, selection);
        return true;
    }
    bool save_account_route(const AccountRoute &route, QString *) override
    {
        // The refusal comes before the insert, so an earlier route for the same hash stays as it
        // was. The error string is not written.
        if (fail_account_save)
            return false;
        routes.insert(route.identifier_hash, route);
        return true;
    }
    bool save_active_session_route(const ActiveSessionRoute &route, QString *) override
    {
        active = route;
        return true;
    }
    bool clear_active_session_route(QString *) override
    {
        active.reset();
        return true;
    }

    QHash<QString, EndpointSelection> verticals;
    QHash<QString, AccountRoute> routes;
    std::optional<ActiveSessionRoute> active;
    bool fail_account_save = false;
};

} // namespace vorlen::native
