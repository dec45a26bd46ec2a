#pragma once

#include <QByteArray>
#include <QString>

namespace vorlen::devservice {

// A digest taken as bytes arrive, through libcrypto: Qt's own SHA-256 and SHA-512 would cap every
// stored body far below what the clients move, and the figures would measure the stand-in.
class DevStreamHash
{
public:
    enum Algorithm { Sha256, Sha512 };

    explicit DevStreamHash(Algorithm algorithm);
    ~DevStreamHash();
    DevStreamHash(const DevStreamHash &) = delete;
    DevStreamHash &operator=(const DevStreamHash &) = delete;

    void reset();
    void add(const char *data, qsizetype size);
    void add(const QByteArray &bytes) { add(bytes.constData(), bytes.size()); }
    // The raw digest; the hash starts over afterwards.
    QByteArray result();
    // Lower-case hex; the hash starts over afterwards.
    QString hex() { return QString::fromLatin1(result().toHex()); }

private:
    Algorithm algorithm_;
    void *context_;
};

} // namespace vorlen::devservice
