#pragma once

#include <QJsonArray>

#include <vector>

namespace vorlen::desktop {

// The JSON array of a record list, each element written by `encode`, in order.
template<typename Record, typename Encoder>
[[nodiscard]] QJsonArray encode_json_list(const std::vector<Record> &records, Encoder encode)
{
    QJsonArray array;
    for (const Record &record : records)
        array.append(encode(record));
    return array;
}

} // namespace vorlen::desktop
