#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <optional>

namespace vorlen::desktop::relay {

// One bundle carries several files under one job key: every per-purpose key and capability is
// derived from it, the service sees only hashes of the capabilities and the manifest sealed.

struct RelayBundleManifestFile
{
    QString child_id;
    qint64 size = 0;
    QString file_name;
    QString parent_id; // version 2 only
};

struct RelayBundleManifestDirectory
{
    QString directory_id;
    QString parent_id;
    QString name;
};

struct RelayBundleManifest
{
    qint32 version = 1;
    QList<RelayBundleManifestFile> files;
    QList<RelayBundleManifestDirectory> directories; // version 2 only
};

struct RelayBundleLink
{
    bool valid = false;
    qint32 version = 1;
    QUrl origin;
    QString job_locator;
    QByteArray job_key; // secret
    QString error;
};

inline constexpr qint32 kRelayBundleMaxManifestVersion = 2;
inline constexpr qsizetype kRelayBundleMaxManifestBytes = 1048576;
inline constexpr int kRelayBundleMaxDirectoryDepth = 128;

QByteArray relay_bundle_generate_job_key();
QByteArray relay_bundle_generate_local_state_key();
QByteArray relay_bundle_generate_capability();
QString relay_bundle_generate_locator();

QByteArray relay_bundle_finalize_capability(const QByteArray &job_key);
QByteArray relay_bundle_cancel_capability(const QByteArray &job_key);
QByteArray relay_bundle_child_receiver_capability(const QByteArray &job_key, const QString &child_id);
QByteArray relay_bundle_child_content_key(
    const QByteArray &job_key, const QString &child_id, const QString &binding);

QJsonObject relay_bundle_manifest_to_json(const RelayBundleManifest &manifest);
// Every rule of the format must hold; otherwise no manifest.
std::optional<RelayBundleManifest> relay_bundle_manifest_from_json(const QJsonObject &object);
// A version-1 file name that every platform can hold as one file name, in NFC.
std::optional<QString> relay_bundle_safe_flat_destination_name(const QString &name);
// A version-2 name: non-empty, not "." or "..", no "/" or NUL, well-formed UTF-16.
bool relay_bundle_valid_segment(const QString &name);

QByteArray relay_bundle_encrypt_manifest(
    const RelayBundleManifest &manifest, const QByteArray &job_key, const QString &locator);
[[nodiscard]] std::optional<RelayBundleManifest> relay_bundle_decrypt_manifest(const QByteArray &sealed,
    const QByteArray &job_key, const QString &locator, qint32 max_version);
[[nodiscard]] std::optional<RelayBundleManifest> relay_bundle_decrypt_linked_manifest(
    const QByteArray &sealed, const RelayBundleLink &link);

QUrl relay_bundle_share_url(const QUrl &origin, const QString &locator, const QByteArray &job_key, qint32 version);
RelayBundleLink parse_relay_bundle_link(const QString &text, qint32 max_version);

namespace detail {

// One HKDF-SHA-256 block from a 32-byte key; empty for any other key size.
QByteArray domain_key(const QByteArray &input_key, const QByteArray &info);
bool reserved_windows_name(const QString &name);
QByteArray manifest_aad(const QString &locator);
// Sealing with a given nonce, so fixed vectors can pin the whole format.
QByteArray seal_manifest_with_nonce(const RelayBundleManifest &manifest, const QByteArray &job_key,
    const QString &locator, const QByteArray &nonce);

} // namespace detail

} // namespace vorlen::desktop::relay
