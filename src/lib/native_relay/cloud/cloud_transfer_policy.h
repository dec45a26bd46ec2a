#pragma once

// What the service grants a cloud transfer for its files' concurrency, read one way for the
// coordinator and the agent alike.

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <optional>

namespace vorlen::cloud_transfer {

struct CloudFileConcurrencyPolicy
{
    std::int32_t max_concurrent_relay_streams = 0;
    QString relay_admission_mode;
};

// One of the admission modes the service may grant a cloud sender.
[[nodiscard]] bool valid_admission_mode(const QString &mode);
// A JSON number holding exactly an integer from 1 to 10; nothing for any other value.
[[nodiscard]] std::optional<int> file_stream_limit(const QJsonValue &value);
// {"max_concurrent_relay_streams", "relay_admission_mode"}, both valid, or nothing.
[[nodiscard]] std::optional<CloudFileConcurrencyPolicy> file_concurrency_policy(
    const QJsonObject &json);

} // namespace vorlen::cloud_transfer
