#pragma once

#include <QByteArray>
#include <QRandomGenerator>

#include <cstring>
#include <vector>

namespace vf::test_support {

// `size` random bytes in one fill. A call to the locked global generator and a detaching
// operator[] per byte cost seconds per file in the unoptimised test programs.
inline QByteArray random_bytes(qint64 size, QRandomGenerator &generator = *QRandomGenerator::global())
{
    QByteArray bytes(size, Qt::Uninitialized);
    std::vector<quint32> words(static_cast<std::size_t>((size + 3) / 4));
    generator.fillRange(words.data(), static_cast<qsizetype>(words.size()));
    if (size > 0)
        std::memcpy(bytes.data(), words.data(), static_cast<std::size_t>(size));
    return bytes;
}

} // namespace vf::test_support
