/*
 * GoogleTest finds these overloads by argument-dependent lookup, so they sit in Qt's own
 * namespace; strings print quoted, byte arrays as hex and JSON objects as compact text.
 */
#pragma once

// Readable failure output for Qt values in these tests.

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <ostream>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &value, std::ostream *os)
{
    *os << '"' << value.toStdString() << '"';
}
inline void PrintTo(const QByteArray &value, std::ostream *os)
{
    *os << value.toHex().toStdString();
}
inline void PrintTo(const QJsonObject &value, std::ostream *os)
{
    *os << QJsonDocument(value).toJson(QJsonDocument::Compact).toStdString();
}
QT_END_NAMESPACE
