#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

namespace vf::test_support {

// A second program (platform_test_helper write-lock) that tries a whole-file write lock,
// "ofd" or "posix" (classic F_SETLK), and holds it until it is stopped. `locked` says whether
// it got it; the lock goes when the object does.
class FileWriteLockProcess
{
public:
    FileWriteLockProcess(const QString &helper, const QString &kind, const QString &path)
    {
        process_.start(helper, {QStringLiteral("write-lock"), kind, path});
        if (!process_.waitForStarted(10000))
            return;
        while (!process_.canReadLine() && process_.state() == QProcess::Running)
            process_.waitForReadyRead(10000);
        if (!process_.canReadLine())
            process_.waitForFinished(10000);
        answer_ = QString::fromUtf8(process_.readLine()).trimmed();
    }
    ~FileWriteLockProcess() { release(); }
    FileWriteLockProcess(const FileWriteLockProcess &) = delete;
    FileWriteLockProcess &operator=(const FileWriteLockProcess &) = delete;

    bool locked() const { return answer_ == QStringLiteral("locked"); }
    const QString &answer() const { return answer_; }

    void release()
    {
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.closeWriteChannel();
        if (!process_.waitForFinished(10000)) {
            process_.kill();
            process_.waitForFinished(10000);
        }
    }

private:
    QProcess process_;
    QString answer_;
};

} // namespace vf::test_support
