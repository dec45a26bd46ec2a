// The vault's anonymous routes: branding logos and the public Vault Intake, named by tokens.
#include "devservice/vault/dev_service_vault.h"
#include "devservice/core/dev_service_reply.h"
#include "devservice/vault/dev_vault_checks.h"
#include "devservice/vault/dev_vault_routes.h"

namespace vorlen::devservice {

using namespace vault;

std::optional<DevReply> DevService::VaultRoutes::route_public()
{
    const QString &path = request.path;
    if (path.startsWith(QLatin1String("/api/v1/vault-branding/"))) {
        if (request.method != "GET")
            return refuse(405, QStringLiteral("method_not_allowed"), QStringLiteral("wrong method"));
        const QString token = path.mid(23);
        purge();
        for (const Record &vault : std::as_const(v.vaults)) {
            if (!vault.logo.isEmpty() && vault.logo_token == token && vault.branding_enabled) {
                DevReply reply;
                reply.headers.append(std::pair<QByteArray, QByteArray>("Content-Type", vault.logo_content_type.toLatin1()));
                reply.headers.append(std::pair<QByteArray, QByteArray>("X-Content-Type-Options", "nosniff"));
                reply.body = vault.logo;
                return reply;
            }
        }
        return refuse(404, QStringLiteral("not_found"), QStringLiteral("no such logo"));
    }
    return refuse(404, QStringLiteral("vault_intake_not_found"), QStringLiteral("no such intake"));
}

} // namespace vorlen::devservice
