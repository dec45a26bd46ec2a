#pragma once

// Every log an agent wrote, searched byte for byte for what a test must never find there in
// clear: the test's names, paths, ids and secrets, and each session cookie the devservice saw.

#include "devservice/core/dev_service.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace vf::test_support {

// The cookie values of every request the service received (short ones, such as flags, left out).
inline QStringList session_cookies_seen(const vorlen::devservice::DevService &service)
{
    QStringList values;
    for (const vorlen::devservice::DevRequest &request : service.requests()) {
        for (const QByteArray &cookies : request.header_values("Cookie")) {
            for (const QByteArray &cookie : cookies.split(';')) {
                const QByteArray value = cookie.mid(cookie.indexOf('=') + 1).trimmed();
                if (value.size() >= 16)
                    values << QString::fromLatin1(value);
            }
        }
    }
    values.removeDuplicates();
    return values;
}

// Blank values are skipped; at least one log must exist.
inline void expect_logs_hold_nothing_in_clear(const QString &log_dir, QStringList values,
                                              const vorlen::devservice::DevService &service)
{
    values << session_cookies_seen(service);
    values.removeDuplicates();
    QDirIterator it(log_dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    int scanned = 0;
    while (it.hasNext()) {
        QFile log(it.next());
        ASSERT_TRUE(log.open(QIODevice::ReadOnly)) << log.fileName().toStdString();
        const QByteArray text = log.readAll();
        ++scanned;
        for (const QString &value : std::as_const(values)) {
            if (!value.trimmed().isEmpty()) {
                EXPECT_FALSE(text.contains(value.toUtf8())) << value.toStdString() << " in " << log.fileName().toStdString();
            }
        }
    }
    EXPECT_GT(scanned, 0) << log_dir.toStdString();
}

} // namespace vf::test_support
