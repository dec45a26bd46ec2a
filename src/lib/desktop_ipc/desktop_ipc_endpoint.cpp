/*
 * Turns a profile name into the path of the agent's local socket, and makes one-off paths for
 * ingress sockets. A profile is first brought to its canonical form, then reduced to characters
 * that fit a file name, then placed in the user's runtime directory or, without one, in /tmp. The
 * result depends only on the profile, the environment and the user, so separate processes reach
 * the same path without talking to each other.
 */
#include "desktop_ipc/desktop_ipc_endpoint.h"

#include "crypto_hash/digest.h"
#include "desktop_client/config/desktop_profile_id.h"

#include <QDir>
#include <QUuid>

#include <unistd.h>

namespace vorlen::desktop::ipc {

namespace {

bool allowed_profile_unit(char16_t u)
{
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')
           || u == '.' || u == '_' || u == '-';
}

QString socket_name(const QString &sanitized)
{
    return QString::fromLatin1(kEndpointDomainPrefix) + QLatin1String(".desktop.agent.")
           + sanitized;
}

} // namespace

QString sanitized_profile_id(const QString &profile)
{
    const QString trimmed = profile.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("default");
    QString collapsed;
    collapsed.reserve(trimmed.size());
    for (const QChar c : trimmed) {
        // Runs of refused characters shrink to one dash, as do dashes already in the name: "my
        // work//x" becomes "my-work-x".
        const char16_t u = allowed_profile_unit(c.unicode()) ? c.unicode() : u'-';
        if (u == u'-' && collapsed.endsWith(QLatin1Char('-')))
            continue;
        collapsed.append(QChar(u));
    }
    qsizetype begin = 0;
    qsizetype end = collapsed.size();
    while (begin < end && collapsed.at(begin) == QLatin1Char('-'))
        ++begin;
    while (end > begin && collapsed.at(end - 1) == QLatin1Char('-'))
        --end;
    const QString stripped = collapsed.mid(begin, end - begin);
    // A name made only of refused characters, such as "///", has nothing left by now.
    if (stripped.isEmpty())
        return QStringLiteral("default");
    if (stripped.size() <= kMaxSanitizedProfileIdLength)
        return stripped;
    // The hash covers the name before its characters were replaced, so long names that differ only
    // there or past the cut stay apart. 63 characters, a dash and 16 hex digits make exactly the
    // limit of 80.
    const QByteArray digest = vorlen::crypto::sha256(trimmed.toUtf8()).toHex();
    return stripped.left(63) + QLatin1Char('-') + QString::fromLatin1(digest.left(16));
}

QString endpoint_name_for_profile(const QString &profile)
{
    const std::optional<QString> canonical = canonical_desktop_profile_id(profile);
    if (!canonical)
        return {};
    const QString name = socket_name(sanitized_profile_id(*canonical));
    const QString runtime_dir = qEnvironmentVariable("XDG_RUNTIME_DIR").trimmed();
    if (!runtime_dir.isEmpty()) {
        QString cleaned = QDir::cleanPath(runtime_dir);
        // cleanPath leaves a trailing slash only on the root, which would otherwise give "//name".
        if (cleaned.endsWith(QLatin1Char('/')))
            cleaned.chop(1);
        return cleaned + QLatin1Char('/') + name;
    }
    // /tmp is shared between users, so the user id goes into the name.
    return QStringLiteral("/tmp/%1.%2.desktop.agent.%3")
        .arg(QString::fromLatin1(kEndpointDomainPrefix))
        .arg(static_cast<qulonglong>(::getuid()))
        .arg(sanitized_profile_id(*canonical));
}

QString fresh_peer_ingress_endpoint()
{
    // The prefix has 20 characters and a UUID without braces 36, together the 56 that the
    // enrolment client checks for.
    return QString::fromLatin1(kPeerIngressEndpointPrefix)
           + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace vorlen::desktop::ipc
