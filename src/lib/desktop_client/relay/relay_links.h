#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <optional>

namespace vorlen::desktop::relay {

// The link a recipient opens for one live transfer: the relay endpoint with its channel token
// and, for an encrypted stream, the content key and the fixed-v1 resume attempt. The
// endpoint is outside input: it passes the URL rule before any socket opens.
struct RelayDownloadLink
{
    bool valid = false;
    QUrl endpoint;
    QString token;
    bool encrypted = false;
    QByteArray content_key; // secret
    QString content_key_text; // secret
    QString resume_profile;
    QString encryption_attempt_id;
    QString error;
};

// A link that stays the same for a whole transfer: its locator names a sealed descriptor at the
// service, its key opens it. The origin passes the URL rule before the look-up is sent.
struct RelaySingleLink
{
    bool valid = false;
    QUrl origin;
    QString locator;
    QByteArray key; // secret
    QString error;
};

struct RelaySingleLinkDescriptor
{
    qint32 version = 1;
    QString transfer_id;
    QString direct_url_token; // secret
    QString encryption;
    QByteArray content_key; // secret
    QString resume_profile;
    QString encryption_attempt_id;
};

// The origin of the links the agent rebuilds from a saved endpoint; a reserved name that never
// resolves, since only the fragment is ever read.
inline constexpr char kRelayResumeLinkOrigin[] = "https://resume.relay.invalid";

RelayDownloadLink parse_relay_download_link(const QString &link);
QUrl relay_share_url(const QUrl &origin, const QString &direct_url_token);
QUrl relay_encrypted_share_url(const QUrl &origin, const QString &direct_url_token,
    const QByteArray &content_key, const QString &encryption_attempt_id);
QString relay_download_link_for_resume(
    const QUrl &endpoint, const QString &content_key_text, const QString &encryption_attempt_id);

QString relay_single_link_generate_locator();
QByteArray relay_single_link_generate_key();
QString relay_single_link_locator_hash(const QString &locator);
QUrl relay_single_link_share_url(const QUrl &origin, const QString &locator, const QByteArray &key);
RelaySingleLink parse_relay_single_link(const QString &link);
[[nodiscard]] std::optional<QString> relay_single_link_encrypt_descriptor(
    const RelaySingleLinkDescriptor &descriptor, const QString &locator, const QByteArray &link_key);
[[nodiscard]] std::optional<RelaySingleLinkDescriptor> relay_single_link_decrypt_descriptor(
    const QString &sealed, const QString &locator, const QByteArray &link_key,
    const QString &expected_transfer_id);

namespace detail {

QString download_fragment_value(const QString &link, const QString &key);
bool download_fragment_has_key(const QString &link, const QString &key);
bool valid_descriptor(const RelaySingleLinkDescriptor &descriptor);
bool valid_transfer_id(const QString &transfer_id);
QByteArray descriptor_key(const QByteArray &link_key);
QByteArray descriptor_aad(const QString &locator, const QString &transfer_id);
// Shared by the single-file and bundle links: an http(s) origin with a host and no user
// information; the share URL built on it (query cleared, "/dl" appended to the path, the
// given fragment); the origin a parsed link names (trailing "/dl", query and fragment dropped).
bool relay_link_http_origin(const QUrl &url);
QUrl relay_link_share_url(const QUrl &origin, const QString &fragment);
QUrl relay_link_origin(const QUrl &link);
// The three fragment items of a link, each exactly once and nothing else beside them.
struct RelayLinkAccessItems
{
    QString version;
    QString locator;
    QString key;
};
std::optional<RelayLinkAccessItems> relay_link_access_items(const QUrl &link, const QString &version_key);
// Sealing with a given nonce, so fixed vectors can pin the whole format.
std::optional<QString> seal_descriptor_with_nonce(const RelaySingleLinkDescriptor &descriptor,
    const QString &locator, const QByteArray &link_key, const QByteArray &nonce);

} // namespace detail

} // namespace vorlen::desktop::relay
