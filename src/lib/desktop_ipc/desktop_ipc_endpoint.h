#pragma once

#include <QString>

namespace vorlen::desktop::ipc {

// Reverse-domain prefix of the socket names; short because a socket path holds 107 bytes.
inline constexpr auto kEndpointDomainPrefix = "io.vorlen";
inline constexpr auto kPeerIngressEndpointPrefix = "/tmp/vf-ingress-mac-";
inline constexpr int kPeerIngressEndpointLength = 56;
inline constexpr int kMaxSanitizedProfileIdLength = 80;

[[nodiscard]] QString sanitized_profile_id(const QString &profile);
// The agent's socket for the profile. The profile passes the one profile-id rule first, so
// "" and "default" meet at the same socket; a profile the rule refuses gives an empty name.
[[nodiscard]] QString endpoint_name_for_profile(const QString &profile);
[[nodiscard]] QString fresh_peer_ingress_endpoint();

} // namespace vorlen::desktop::ipc
