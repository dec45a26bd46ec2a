/*
 * Loads JSON vector files named by build-time macros and turns their values into the types the
 * cloud tests compare against. Each file is parsed once per process and shared by reference, and
 * the small converters take single values or one whole checkpoint object from it.
 */
#pragma once

// The fixed vectors written by tools/cloud_protocol_vectors, and the checkpoints they describe.

#include "native_relay/cloud/cloud_checkpoint.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

namespace vorlen::test::cloud {

// The expectations are not fatal: an unreadable or malformed file marks the test as failed and
// yields an empty object, whose lookups then give empty defaults.
inline QJsonObject load_vectors(const char *path)
{
    QFile file(QString::fromUtf8(path));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    EXPECT_TRUE(document.isObject()) << path;
    return document.object();
}

inline const QJsonObject &protocol_vectors()
{
    // Initialised on first use and then kept, so a load failure is reported only in the first test
    // that asks.
    static const QJsonObject vectors = load_vectors(VF_CLOUD_PROTOCOL_VECTORS);
    return vectors;
}

inline const QJsonObject &checkpoint_vectors()
{
    static const QJsonObject vectors = load_vectors(VF_CLOUD_CHECKPOINT_VECTORS);
    return vectors;
}

inline QByteArray hex(const QJsonValue &value)
{
    return QByteArray::fromHex(value.toString().toLatin1());
}

// Large values may be written as strings, since a JSON integer here reads as signed 64-bit:
// 18446744073709551615 fits only in the string form. Text that is not a number gives 0.
inline quint64 u64(const QJsonValue &value)
{
    return value.isString() ? value.toString().toULongLong() : quint64(value.toInteger());
}

// Missing keys become zero or empty without an error, so a misspelt key shows up only when the
// checkpoint is compared.
inline native::CloudCheckpoint checkpoint_from(const QJsonObject &o)
{
    native::CloudCheckpoint c;
    c.checkpoint_version = qint32(o.value(u"checkpoint_version").toInteger());
    // Anything other than "receive", including a missing value, is read as send.
    c.direction = o.value(u"direction").toString() == u"receive"
                      ? native::CloudCheckpointDirection::receive
                      : native::CloudCheckpointDirection::send;
    c.transfer_id = o.value(u"transfer_id").toString();
    c.file_id = o.value(u"file_id").toString();
    c.owner_identity = o.value(u"owner_identity").toString();
    c.source_identity = o.value(u"source_identity").toString();
    c.partial_path = o.value(u"partial_path").toString();
    c.output_path = o.value(u"output_path").toString();
    c.secret_ref = o.value(u"secret_ref").toString();
    c.recipient_destination_identity = o.value(u"recipient_destination_identity").toString();
    c.generation = u64(o.value(u"generation"));
    c.attempt = u64(o.value(u"attempt"));
    c.frames_per_segment = u64(o.value(u"frames_per_segment"));
    c.file_ordinal = u64(o.value(u"file_ordinal"));
    c.next_committed_segment = u64(o.value(u"next_committed_segment"));
    c.logical_size = o.value(u"logical_size").toInteger();
    c.server_availability_cursor = o.value(u"server_availability_cursor").toInteger();
    c.commitment_chain = o.value(u"commitment_chain").toString();
    c.recipient_prefix_sha512 = o.value(u"recipient_prefix_sha512").toString();
    c.api_origin = QUrl(o.value(u"api_origin").toString());
    c.edge_origin = QUrl(o.value(u"edge_origin").toString());
    return c;
}

} // namespace vorlen::test::cloud
