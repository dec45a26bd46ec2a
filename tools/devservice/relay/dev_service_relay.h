#pragma once

#include "devservice/core/dev_service.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <utility>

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
    // Only the SHA-256 of a session token is kept, as a real service keeps it: a state file
    // that leaks lets nobody act as the sender. The token itself goes out once, in the reply.
    struct Token
    {
        QString hash; // lower-case hex
        std::int64_t expires_at = 0;

        // A new token: its value for the reply, its hash kept here.
        static std::pair<Token, QString> issue(std::int64_t expires_at);
        // Compared in constant time, so the answer's timing says nothing of the stored hash.
        [[nodiscard]] bool matches(const QString &token) const;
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
        QString bundle_id; // set for a bundle's child
        int ordinal = 0;
        QString uploader_grant_hash; // hex of SHA-256, children only
        QString receiver_capability_hash;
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

    struct Bundle
    {
        QString owner;
        QString scope;
        QString region;
        std::int64_t total_size = 0;
        QString locator_hash;
        QString manifest_ciphertext; // as sent: canonical base64url
        QString finalize_capability_hash;
        QString cancel_capability_hash;
        QString fp_auth_code;
        QStringList children; // child transfer ids in ordinal order
        std::int64_t expires_at = 0;
        int max_streams = 1;
        bool finalized = false;
        bool cancelled = false;
    };

    DevRelaySettings settings;
    QHash<QString, Bundle> bundles; // by bundle id
    QHash<QString, SingleLink> single_links; // by locator hash
    QHash<QString, AuthCode> auth_codes; // by code
    QHash<QString, Transfer> transfers; // by transfer id
};

// The stored form of a relay session token.
QString dev_relay_token_hash(const QString &token);

} // namespace vorlen::devservice
