#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <iostream>
#include <string>

namespace vorlen::tools::relay_peer {

// One JSON line per event on standard output, flushed so a driving process sees it at once.
inline void print(const QJsonObject &line)
{
    std::cout << QJsonDocument(line).toJson(QJsonDocument::Compact).toStdString() << std::endl;
}

inline QJsonObject failed(const QString &category, const QString &message)
{
    return { { QStringLiteral("event"), QStringLiteral("failed") },
        { QStringLiteral("category"), category }, { QStringLiteral("message"), message } };
}

inline QString read_stdin_line()
{
    std::string line;
    std::getline(std::cin, line);
    return QString::fromStdString(line).trimmed();
}

} // namespace vorlen::tools::relay_peer
