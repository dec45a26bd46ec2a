#pragma once

#include "devservice/core/dev_service.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

// The vault API's strict readers of request parts and its display texts. They accept exactly
// what the clients write and nothing looser, so a sloppy client fails here first.
namespace vorlen::devservice::vault {

inline constexpr int kWrappedKeyBytes = 72;
inline constexpr int kSaltBytes = 16;
inline constexpr int kTokenBytes = 32;
inline constexpr int kMlKemPublicKeyBytes = 1184;
inline constexpr int kMlKemSealedKeyBytes = 1160;
// A wrapped ML-KEM private key: its 64-byte seed, or the whole 2400-byte key, in a secret wrap.
inline constexpr int kWrappedSeedBytes = 24 + 64 + 16;
inline constexpr int kWrappedPrivateKeyBytes = 24 + 2400 + 16;
inline constexpr int kMaxNameLength = 200;

// A lower-case UUID in its text form without braces.
bool lower_uuid(const QString &text);
// The same, and version 4 with the RFC 4122 variant: what a client may choose.
bool client_uuid(const QString &text);
QString new_uuid();

// The bytes of a JSON string in canonical padded base64 (standard alphabet); nothing for any
// other value, an empty string included.
std::optional<QByteArray> canonical_base64(const QJsonValue &value);
bool base64_of_size(const QJsonValue &value, qsizetype size);
// A whole JSON number within [min, max].
std::optional<std::int64_t> json_integer(const QJsonValue &value, std::int64_t min, std::int64_t max);

// The request body as a JSON object with application/json; nothing otherwise.
std::optional<QJsonObject> json_object_body(const DevRequest &request);
// Every key of `object` is among `allowed`.
bool keys_within(const QJsonObject &object, const QStringList &allowed);
// Query items, each key once; nothing when a key repeats or is not allowed.
std::optional<QHash<QString, QString>> query_items(const DevRequest &request, const QStringList &allowed);

// The ten-key metadata envelope as the clients write it.
bool valid_envelope(const QJsonValue &value);
// A name lookup token of version 1: base64 of 32 bytes.
bool valid_name_token(const QJsonValue &token, const QJsonValue &version);
// A private search index: versions 1 and 1, a scope id and 1 to 256 tokens of 32 bytes.
bool valid_search_index(const QJsonValue &value);
// The intake settings in the form the clients send; `code_configured`: a code is already
// held. The error code on refusal.
std::optional<QString> refuse_intake_settings(const QJsonValue &value, bool code_configured);

// Display texts the listings carry.
QString size_label(std::int64_t bytes);
QString time_label(std::int64_t epoch_seconds);
// A date for people to read (listings\' "updated_label", activity, intake cards): local time.
QString display_time_label(std::int64_t epoch_seconds);

} // namespace vorlen::devservice::vault
