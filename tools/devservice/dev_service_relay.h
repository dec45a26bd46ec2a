#pragma once

#include "devservice/dev_service.h"

#include <QHash>
#include <QString>

#include <cstdint>

namespace vorlen::devservice {

// The relay's REST state, guarded by the service's mutex.
struct DevService::Relay
{
    struct AuthCode
    {
        QString owner; // account guid
        QString scope; // "" the user, else a team id
        QString dero_zaru_id;
        std::int64_t pass_limit = 0;
        QString reservation_id;
        std::int64_t lease_expires_at = 0;
        bool released = false;
        QString transfer_id; // bound by create-transfer-session
    };
    struct Token
    {
        QString value;
        std::int64_t expires_at = 0;
    };
    struct Transfer
    {
        QString owner;
        QString scope;
        QString region;
        std::int64_t file_size = 0;
        QString file_name;
        QString fp_auth_code;
        Token token;
        Token previous_token;
        std::int64_t link_expires_at = 0; // the share link's end, set at creation
        bool streaming = false; // the broker has begun the stream and not finished it
        bool complete = false;
        bool cancelled = false;
    };

    struct SingleLink
    {
        QString transfer_id;
        QString encrypted_descriptor;
        std::int64_t revision = 0;
    };

    DevRelaySettings settings;
    QHash<QString, SingleLink> single_links; // by locator hash
    QHash<QString, AuthCode> auth_codes; // by code
    QHash<QString, Transfer> transfers; // by transfer id
};

} // namespace vorlen::devservice
