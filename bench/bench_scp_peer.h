#pragma once

// scp beside a relay benchmark: the plain tool a user would otherwise reach for, with the
// cipher strength of the relay's frames, timed into the folder under test.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

#include <pwd.h>
#include <unistd.h>

#include <chrono>

namespace vf::bench {

// scp of the same file into the same folder, through an sshd of this run's own that serves the
// one connection on ssh's standard streams (no listening port), with AES-256-GCM like the relay's
// frames; written, not synced, as scp leaves it. Set up once, with keys of its own.
class ScpPeer
{
public:
    explicit ScpPeer(const QString &folder) : work_(QDir(folder).filePath(QStringLiteral("scp-bench-XXXXXX")))
    {
        sshd_ = QFile::exists(QStringLiteral("/usr/sbin/sshd")) ? QStringLiteral("/usr/sbin/sshd") : QString();
        if (!work_.isValid() || sshd_.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("scp")).isEmpty())
            return;
        QDir().mkpath(QStringLiteral("/run/sshd")); // sshd's privilege separation folder
        for (const char *key : {"host", "user"}) {
            QProcess keygen;
            keygen.start(QStringLiteral("ssh-keygen"), {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
                                                        QStringLiteral("-N"), QString(), QStringLiteral("-f"),
                                                        work_.filePath(QString::fromLatin1(key))});
            if (!keygen.waitForFinished(30000) || keygen.exitCode() != 0)
                return;
        }
        QFile::copy(work_.filePath(QStringLiteral("user.pub")), work_.filePath(QStringLiteral("authorized_keys")));
        QFile config(work_.filePath(QStringLiteral("sshd_config")));
        if (!config.open(QIODevice::WriteOnly))
            return;
        config.write(QStringLiteral("HostKey %1\nAuthorizedKeysFile %2\nPasswordAuthentication no\n"
                                    "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\nStrictModes no\n"
                                    "UsePAM no\nSubsystem sftp internal-sftp\nPidFile none\nLogLevel ERROR\n"
                                    "Ciphers aes256-gcm@openssh.com\n")
                         .arg(work_.filePath(QStringLiteral("host")), work_.filePath(QStringLiteral("authorized_keys")))
                         .toUtf8());
        ready_ = true;
    }

    [[nodiscard]] bool ready() const { return ready_; }

    // Seconds, or a negative number when it failed.
    double copy(const QString &source)
    {
        const QString out = work_.filePath(QStringLiteral("copy.bin"));
        QFile::remove(out);
        QProcess scp;
        scp.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const auto start = std::chrono::steady_clock::now();
        scp.start(QStringLiteral("scp"),
                  {QStringLiteral("-q"), QStringLiteral("-i"), work_.filePath(QStringLiteral("user")), QStringLiteral("-o"),
                   QStringLiteral("UserKnownHostsFile=/dev/null"), QStringLiteral("-o"),
                   QStringLiteral("StrictHostKeyChecking=no"), QStringLiteral("-o"), QStringLiteral("LogLevel=ERROR"),
                   QStringLiteral("-o"),
                   QStringLiteral("ProxyCommand=%1 -i -f %2").arg(sshd_, work_.filePath(QStringLiteral("sshd_config"))),
                   QStringLiteral("-c"), QStringLiteral("aes256-gcm@openssh.com"), source,
                   user_ + QStringLiteral("@localhost:") + out});
        const bool ended = scp.waitForFinished(600000);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const bool ok = ended && scp.exitStatus() == QProcess::NormalExit && scp.exitCode() == 0
            && QFileInfo(out).size() == QFileInfo(source).size();
        QFile::remove(out);
        return ok ? seconds : -1;
    }

private:
    QTemporaryDir work_;
    QString sshd_;
    QString user_ = QString::fromLocal8Bit(::getpwuid(::getuid()) ? ::getpwuid(::getuid())->pw_name : "root");
    bool ready_ = false;
};

} // namespace vf::bench
