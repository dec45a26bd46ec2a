// The readers of the teams client's three list replies and the three access record decoders
// against any input: never a crash, a throw or a read out of bounds, a failure always has a
// sentence, and no service text reaches a result.

#include "desktop_client/session/desktop_http_failure.h"
#include "desktop_client/teams/teams_client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>

using namespace vorlen::desktop::teams;

namespace {

// Builds a reply from the input, hands it to one list reader or to the access record decoders, and
// holds what comes back to its rules. The first byte picks the reader and the headers, the second
// the status, and the rest is the body. check accepts only the caller's fallback or one of three
// fixed sentences as an error, so text taken from the body cannot pass as one.
template <typename Result>
void check(const Result &result, const QString &fallback)
{
    static const QStringList kFixed{
        QStringLiteral("Sign in required"),
        QStringLiteral("Request was rate limited. Wait a moment and try again."),
        vorlen::desktop::desktop_cloudflare_challenge_message(),
    };
    // ok and an empty error go together: a success with a sentence traps just as a failure without
    // one does.
    if (result.ok != result.error.isEmpty())
        __builtin_trap();
    if (!result.ok && result.error != fallback && !kFixed.contains(result.error))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    static const int kStatuses[] = {200, 201, 204, 302, 400, 401, 403, 404, 409, 429, 500, 502};
    TeamsReply reply;
    reply.sent = true;
    // The table has 12 entries, so a byte of 17 picks index 5, which is 401.
    reply.status = kStatuses[data[1] % (sizeof(kStatuses) / sizeof(kStatuses[0]))];
    // The header bits lie above the two that choose the reader, so they combine freely: 0x32 is
    // case 2 with an HTML type and a challenge.
    reply.content_type = (data[0] & 0x10) ? QByteArray("text/html") : QByteArray("application/json");
    reply.cf_mitigated = (data[0] & 0x20) ? QByteArray("challenge") : QByteArray();
    reply.body = QByteArray(reinterpret_cast<const char *>(data + 2), static_cast<qsizetype>(size - 2));
    switch (data[0] % 4) {
    case 0:
        check(team_workspaces_from_reply(reply), QStringLiteral("Could not load team workspaces."));
        break;
    case 1:
        check(team_members_from_reply(reply), QStringLiteral("Could not load team members."));
        break;
    case 2: {
        const TeamVaultAccessResult result = team_vault_access_from_reply(reply);
        check(result, QStringLiteral("Could not load team Vault access."));
        // The vaults are checked whether or not the result is ok, so a failed reading cannot leave
        // an incomplete one behind.
        for (const TeamVaultAccessVault &vault : result.vaults) {
            if (vault.vault_id.isEmpty() || vault.authorization_generation.isEmpty())
                __builtin_trap();
        }
        break;
    }
    default: {
        // The decoders take an object, so status and headers play no part here, and a body that is
        // no object is read as an empty one.
        const QJsonObject object = QJsonDocument::fromJson(reply.body).object();
        (void)team_vault_access_vault_from_json(object);
        (void)team_vault_access_member_from_json(object);
        if (const auto entry = team_vault_access_entry_from_json(object)) {
            // The permission is taken from the written form, so an accepted entry must both have
            // been read as one of the three words and be written as one.
            const QString p = team_vault_access_entry_to_json(*entry).value(QStringLiteral("permission")).toString();
            if (p != u"read" && p != u"write" && p != u"manage")
                __builtin_trap();
        }
        break;
    }
    }
    return 0;
}
