#pragma once

// Domain-separation labels mixed into derivations, tags and associated data. They are a
// stored and wire format: senders, receivers and the service compare the same bytes, so a
// label never changes once data exists. Each carries a static_assert on its required length.

#include <string_view>

namespace vorlen::crypto::labels {

constexpr std::size_t label_length(std::string_view label)
{
    return label.size();
}

// A label whose only zero byte is its last one.
constexpr bool zero_terminated(std::string_view label)
{
    return !label.empty() && label.find('\0') == label.size() - 1;
}

// Vault key derivations.
inline constexpr std::string_view kVaultRecoveryWrapDomain = "vorlenfile.vault.recovery-wrap.v1";
static_assert(label_length(kVaultRecoveryWrapDomain) == 33);
inline constexpr std::string_view kVaultMetadataKeyInfo = "vorlenfile.vault.metadata.v1";
static_assert(label_length(kVaultMetadataKeyInfo) == 28);
inline constexpr std::string_view kVaultNameLookupKeyInfo = "vorlenfile.vault.name-lookup.v1";
static_assert(label_length(kVaultNameLookupKeyInfo) == 31);
inline constexpr std::string_view kVaultSearchKeyInfo = "vorlenfile.vault.search.v1";
static_assert(label_length(kVaultSearchKeyInfo) == 26);
// Heads the digest that names a vault download's block layout across runs.
inline constexpr std::string_view kVaultDownloadLayoutDigest = "vorlenfile.vault.download-layout.1";
static_assert(label_length(kVaultDownloadLayoutDigest) == 34);

// Vault associated data.
inline constexpr std::string_view kVaultMetadataAadV1 = "vorlenfile.vault.meta.v1";
static_assert(label_length(kVaultMetadataAadV1) == 24);
inline constexpr std::string_view kVaultMetadataAadV2 = "vorlenfile.vault.meta.v2";
static_assert(label_length(kVaultMetadataAadV2) == 24);
inline constexpr std::string_view kVaultIntakeSenderNoteAad = "vorlenfile.vault.sender-note-ad.v1";
static_assert(label_length(kVaultIntakeSenderNoteAad) == 34);
inline constexpr std::string_view kVaultChunkAadPrefix = "vorlenfile.blk-aad.v1";
static_assert(label_length(kVaultChunkAadPrefix) == 21);

// Vault V1 manifest authentication.
inline constexpr std::string_view kVaultManifestPreimageLabel = "vorlenfile.vault.manifest.v1";
static_assert(label_length(kVaultManifestPreimageLabel) == 28);
inline constexpr std::string_view kVaultManifestAuthLabel = "vorlenfile.vault.manifest-auth.v1";
static_assert(label_length(kVaultManifestAuthLabel) == 33);

// Relay frame version 2 associated data.
inline constexpr std::string_view k_relay_frame_aad_domain = "vorlenfile.relay.frame.v2";
static_assert(label_length(k_relay_frame_aad_domain) == 25);

// Local IPC channel: the first element of every handshake payload and key-derivation input.
inline constexpr std::string_view kIpcCryptoContext = "vorlenfile.desktop.ipc.crypto.v1";
static_assert(label_length(kIpcCryptoContext) == 32);
inline constexpr std::string_view kIpcClientHelloMac = "ipc-client-hello";
static_assert(label_length(kIpcClientHelloMac) == 16);
inline constexpr std::string_view kIpcServerHelloMac = "ipc-server-hello";
static_assert(label_length(kIpcServerHelloMac) == 16);
inline constexpr std::string_view kIpcTranscript = "ipc-hs-transcript1";
static_assert(label_length(kIpcTranscript) == 18);
inline constexpr std::string_view kIpcClientToServerKey = "ipc-key-c2s-xchacha1";
static_assert(label_length(kIpcClientToServerKey) == 20);
inline constexpr std::string_view kIpcServerToClientKey = "ipc-key-s2c-xchacha1";
static_assert(label_length(kIpcServerToClientKey) == 20);
inline constexpr std::string_view kIpcClientToServerNoncePrefix = "ipc-nonce-prefix-c2s-xchacha1";
static_assert(label_length(kIpcClientToServerNoncePrefix) == 29);
inline constexpr std::string_view kIpcServerToClientNoncePrefix = "ipc-nonce-prefix-s2c-xchacha1";
static_assert(label_length(kIpcServerToClientNoncePrefix) == 29);
// First line of the canonical form each IPC envelope kind is signed over.
inline constexpr std::string_view kIpcRequestAuth = "request";
static_assert(label_length(kIpcRequestAuth) == 7);
inline constexpr std::string_view kIpcResponseAuth = "response";
static_assert(label_length(kIpcResponseAuth) == 8);
inline constexpr std::string_view kIpcEventAuth = "event";
static_assert(label_length(kIpcEventAuth) == 5);
// Derives the per-endpoint key that signs peer enrolment messages.
inline constexpr std::string_view kIpcPeerEnrollmentKey = "vorlenfile.ipc.peer.enrollment.key.1";
static_assert(label_length(kIpcPeerEnrollmentKey) == 36);
// Vault share links, version 2: the public locator hash and the three wrap keys.
inline constexpr std::string_view kVaultSharePublicLocatorHash = "vorlenfile.vault.share-loc.v2";
static_assert(label_length(kVaultSharePublicLocatorHash) == 29);
inline constexpr std::string_view kVaultShareManagementLocatorWrap =
    "vorlenfile.vault.share.manage-locator-wrap.v2";
static_assert(label_length(kVaultShareManagementLocatorWrap) == 45);
inline constexpr std::string_view kVaultShareManagementSecretWrap =
    "vorlenfile.vault.share.manage-secret-wrap.v2";
static_assert(label_length(kVaultShareManagementSecretWrap) == 44);
inline constexpr std::string_view kVaultShareGuestWrap = "vorlenfile.vault.share.guestwrap";
static_assert(label_length(kVaultShareGuestWrap) == 32);

// Vault name lookup and private search tokens; the service holds tokens made with them.
inline constexpr std::string_view kVaultNameLookupTokenDomain = "vorlenfile.vault.nametoken";
static_assert(label_length(kVaultNameLookupTokenDomain) == 26);
inline constexpr std::string_view kVaultSearchTokenDomain = "vorlenfile.vault.searchtoken";
static_assert(label_length(kVaultSearchTokenDomain) == 28);

// Relay single-file links, bundles and the fixed-v1 resume profile. Senders and receivers
// of different builds derive the same keys and tags from them.
inline constexpr std::string_view kRelaySingleLinkDescriptorKey = "vorlenfile.relay.single-link.v1";
static_assert(label_length(kRelaySingleLinkDescriptorKey) == 31);
inline constexpr std::string_view kRelaySingleLinkDescriptorAad =
    "vorlenfile.relay.single-link.descr.v1";
static_assert(label_length(kRelaySingleLinkDescriptorAad) == 37);
inline constexpr std::string_view kRelayBundleManifest = "vorlenfile.relay.bundle.manifest.v1";
static_assert(label_length(kRelayBundleManifest) == 35);
inline constexpr std::string_view kRelayBundleFinalizeCapability =
    "vorlenfile.relay.bundle.finalize-capability.v1";
static_assert(label_length(kRelayBundleFinalizeCapability) == 46);
inline constexpr std::string_view kRelayBundleCancelCapability =
    "vorlenfile.relay.bundle.cancel-capability.v1";
static_assert(label_length(kRelayBundleCancelCapability) == 44);
inline constexpr std::string_view kRelayBundleChildReceiverCapability =
    "vorlenfile.relay.bundle.child-receiver-capability.v1";
static_assert(label_length(kRelayBundleChildReceiverCapability) == 52);
inline constexpr std::string_view kRelayBundleChildContent = "vorlenfile.relay.bundle.child-content.v1";
static_assert(label_length(kRelayBundleChildContent) == 40);
inline constexpr std::string_view kRelayBundleLocalState = "vorlenfile.relay.bundle.local-state.v1";
static_assert(label_length(kRelayBundleLocalState) == 38);
inline constexpr std::string_view kRelayFixedProfileTag = "vorlenfile.relay.fixed-v1.profile-tag";
static_assert(label_length(kRelayFixedProfileTag) == 37);
inline constexpr std::string_view kRelayFixedCheckpointTag = "vorlenfile.relay.fixed-v1.checkpoint-tag";
static_assert(label_length(kRelayFixedCheckpointTag) == 40);

// Cloud transfers: every key and check of a transfer is derived from its job key under one of
// these. The service and both peers compare the same bytes; five end in a zero byte.
inline constexpr std::string_view kCloudSegmentKey{"vorlenfile.cloud.segment-frame-key.v1\0", 38};
static_assert(label_length(kCloudSegmentKey) == 38);
static_assert(zero_terminated(kCloudSegmentKey));
inline constexpr std::string_view kCloudRecipientProof{"vorlenfile.cloud.recipient-proof.v1\0", 36};
static_assert(label_length(kCloudRecipientProof) == 36);
static_assert(zero_terminated(kCloudRecipientProof));
inline constexpr std::string_view kCloudCommitmentChain{"vorlenfile.cloud.commitment-chain.v1\0", 37};
static_assert(label_length(kCloudCommitmentChain) == 37);
static_assert(zero_terminated(kCloudCommitmentChain));
inline constexpr std::string_view kCloudDescriptorKey = "vorlenfile.cloud.descriptor.aead-key.v01";
static_assert(label_length(kCloudDescriptorKey) == 40);
static_assert(kCloudDescriptorKey.find('\0') == std::string_view::npos);
inline constexpr std::string_view kCloudDescriptorAad{"vorlenfile.cloud.descriptor.bound.v1\0", 37};
static_assert(label_length(kCloudDescriptorAad) == 37);
static_assert(zero_terminated(kCloudDescriptorAad));
inline constexpr std::string_view kCloudFinalManifestKey =
    "vorlenfile.cloud.final-manifest.aead-key.v01";
static_assert(label_length(kCloudFinalManifestKey) == 44);
static_assert(kCloudFinalManifestKey.find('\0') == std::string_view::npos);
inline constexpr std::string_view kCloudFinalManifestAad{
    "vorlenfile.cloud.final-manifest.bound.v1\0", 41};
static_assert(label_length(kCloudFinalManifestAad) == 41);
static_assert(zero_terminated(kCloudFinalManifestAad));
// Binds a protected upload staging record to its file, kind and segment.
inline constexpr std::string_view kCloudStagingBinding = "vorlenfile.cstage.v1";
static_assert(label_length(kCloudStagingBinding) == 20);
static_assert(kCloudStagingBinding.find('\0') == std::string_view::npos);

} // namespace vorlen::crypto::labels
