#pragma once

// An agent's log read as it grows: each call reads only the bytes written since the last one,
// so a waiter that checks often costs the agent's cores nothing like a re-read of the whole log.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <sys/stat.h>

namespace vf::test_support {

class AgentLogTail
{
public:
    explicit AgentLogTail(QString path) : path_(std::move(path)) { }

    // The whole lines written since the last call; a line still being written waits for the
    // next. A rotated log is read to its end before the new file is opened.
    QByteArray take_new()
    {
        QByteArray out;
        for (int turn = 0; turn < 2; ++turn) {
            if (!file_.isOpen()) {
                file_.setFileName(path_);
                if (!file_.open(QIODevice::ReadOnly))
                    return take_lines(out);
                struct stat st {};
                inode_ = ::fstat(file_.handle(), &st) == 0 ? st.st_ino : 0;
            }
            out += file_.readAll();
            struct stat now {};
            const bool rotated = ::stat(QFile::encodeName(path_).constData(), &now) != 0 || now.st_ino != inode_;
            if (!rotated)
                break;
            out += file_.readAll();
            file_.close();
        }
        return take_lines(out);
    }

private:
    QByteArray take_lines(const QByteArray &read)
    {
        partial_ += read;
        const qsizetype end = partial_.lastIndexOf('\n');
        if (end < 0)
            return {};
        QByteArray lines = partial_.left(end + 1);
        partial_.remove(0, end + 1);
        return lines;
    }

    QString path_;
    QFile file_;
    ino_t inode_ = 0;
    QByteArray partial_;
};

} // namespace vf::test_support
