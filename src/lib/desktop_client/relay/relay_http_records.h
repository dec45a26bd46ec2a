#pragma once

// The records of the relay REST client, kept apart from the client so that the transfer logic
// that reads them needs no network header.

#include "desktop_client/relay/relay_types.h"
#include "native_client/relay_bundle_delivery_status.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

namespace vorlen::desktop::relay {

// Every record starts with ok and http_status and ends with error_category and error; the last
// two are filled only when ok is false. error is the service's code, never shown to a user.
struct RelayConnectionMetaResult
{
    bool ok = false;
    int http_status = 0;
    QUrl ws_url;
    QUrl http_route; // absolute
    RelayErrorCategory error_category = RelayErrorCategory::none;
    QString error;
};

struct CreateFilePassAuthorizationRequest
{
    qint64 file_size = 0;
    QString team_id; // empty: the personal workspace
    QString dero_zaru_id;
    QString reservation_id;
};

struct CreateFilePassAuthorizationResult
{
    bool ok = false;
    int http_status = 0;
    QString auth_code;
    QString dero_zaru_id;
    RelayErrorCategory error_category = RelayErrorCategory::none;
    QString error;
};

// Used by release and renew.
struct ReleaseFilePassAuthorizationRequest
{
    QString auth_code;
    QString reservation_id;
    QString team_id;
};

struct ReleaseFilePassAuthorizationResult
{
    bool ok = false;
    bool released = false;
    int http_status = 0;
    RelayErrorCategory error_category = RelayErrorCategory::none;
    QString error;
};

struct CreateRelaySessionRequest
{
    qint64 file_size = 0;
    QString file_name;
    QString team_id;
    QString fp_auth_code;
};

struct CreateRelaySessionResult
{
    bool ok = false;
    int http_status = 0;
    QString transfer_id;
    QString relay_session_token;
    qint64 relay_token_expires_at = 0;
    QString relay_vertical;
    QString relay_admission_mode;
    QString single_link_lookup;
    RelayErrorCategory error_category = RelayErrorCategory::none;
    QString error;
};

struct RefreshRelaySessionRequest
{
    QString transfer_id;
    qint64 file_size = 0; // 0: the caller has no size
};

struct RefreshRelaySessionResult
{
    bool ok = false;
    int http_status = 0;
    QString transfer_id;
    QUrl transfer_url;
    QString relay_session_token;
    qint64 relay_token_expires_at = 0;
    QString relay_vertical;
    QString relay_admission_mode;
    RelayErrorCategory error_category = RelayErrorCategory::none;
    QString error;
};

struct CancelRelaySessionRequest
{
    QString transfer_id;
};

struct CancelRelaySessionResult
{
    bool ok = false;
    int http_status = 0;
    RelayErrorCategory error_category = RelayErrorCategory::none;
    QString error;
};

struct PutRelaySingleLinkRequest
{
    QString locator;
    QString transfer_id;
    QString encrypted_descriptor; // base64url of the sealed descriptor
    qint64 expected_revision = 0; // the revision being replaced; 0 for a new link
};

struct PutRelaySingleLinkResult
{
    bool ok = false;
    int http_status = 0;
    QString transfer_id; // as echoed
    qint64 revision = 0;
    qint64 expires_at = 0;
    RelayErrorCategory error_category = RelayErrorCategory::none;
    QString error;
};

struct GetRelaySingleLinkResult
{
    bool ok = false;
    int http_status = 0;
    QString transfer_id;
    QString encrypted_descriptor; // as received
    qint64 revision = 0;
    qint64 expires_at = 0;
    RelayErrorCategory error_category = RelayErrorCategory::none;
    QString error;
};

// Bundles: a parent transfer whose children are relay transfers of their own. The service
// holds only hashes of the capabilities; the sender later presents a capability itself.
struct CreateRelayBundleChildRequest
{
    int ordinal = 0;
    QString child_transfer_id;
    qint64 file_size = 0;
    QByteArray uploader_grant_hash; // 32 bytes
    QByteArray receiver_capability_hash; // 32 bytes
};

struct CreateRelayBundleRequest
{
    QString bundle_id; // also the parent transfer id
    QString workspace_id;
    qint64 total_size = 0;
    QByteArray locator_hash; // 32 bytes
    QByteArray manifest_ciphertext;
    QByteArray finalize_capability_hash; // 32 bytes
    QByteArray cancel_capability_hash; // 32 bytes
    QString fp_auth_code; // may be empty
    QString dero_zaru_reservation_id; // may be empty
    QList<CreateRelayBundleChildRequest> children;
};

struct CreateRelayBundleChildResult
{
    int ordinal = 0;
    QString child_transfer_id;
    qint64 file_size = 0;
    QString status;
    QString relay_session_token; // empty unless the child is pending
    qint64 relay_token_expires_at = 0; // seconds since the epoch; 0 unless pending
};

// Returned by create and refresh.
struct CreateRelayBundleResult
{
    bool ok = false;
    int http_status = 0;
    QString bundle_id;
    QString parent_transfer_id;
    QUrl transfer_url;
    QString relay_vertical;
    QString status;
    qint64 expires_at = 0;
    int retry_after_ms = 0;
    int max_concurrent_relay_streams = 1;
    QList<CreateRelayBundleChildResult> children;
    QString relay_admission_mode;
    RelayErrorCategory error_category = RelayErrorCategory::none;
    QString error;
};

struct RefreshRelayBundleRequest
{
    QString bundle_id;
    QString dero_zaru_reservation_id; // may be empty
};

struct FinalizeRelayBundleRequest
{
    QString bundle_id;
    QByteArray finalize_capability; // secret
};

struct CancelRelayBundleRequest
{
    QString bundle_id;
    QByteArray cancel_capability; // secret
};

// Returned by finalize and cancel.
struct RelayBundleOperationResult
{
    bool ok = false;
    int http_status = 0;
    RelayErrorCategory error_category = RelayErrorCategory::none;
    QString error;
    QList<RelayBundleChildDeliveryState> children;
    bool children_reported = false; // the reply listed the children's delivery states
};

struct FetchRelayBundleManifestResult
{
    struct Child
    {
        int ordinal = 0;
        QString child_transfer_id;
        qint64 file_size = 0;
    };

    bool ok = false;
    int http_status = 0;
    int network_error = 0; // the reply's network error code, 0 for none
    bool timed_out = false;
    bool retryable = false;
    int retry_after_ms = 0;
    QString bundle_id;
    QUrl transfer_url;
    QByteArray manifest_ciphertext;
    int max_concurrent_relay_streams = 1;
    QList<Child> children;
    RelayErrorCategory error_category = RelayErrorCategory::none;
    QString error;
};

} // namespace vorlen::desktop::relay
