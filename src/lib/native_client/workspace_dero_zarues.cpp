#include "native_client/workspace_dero_zarues.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cmath>

namespace vorlen::native {

namespace {

const QRegularExpression &canonical_positive_decimal()
{
    static const QRegularExpression expression(QStringLiteral("^[1-9][0-9]*$"));
    return expression;
}

std::int64_t safe_positive_size_from_json(const QJsonValue &value)
{
    if (value.isDouble()) {
        const double number = value.toDouble();
        if (std::trunc(number) != number || number <= 0 || number > 9007199254740991.0)
            return 0;
        return static_cast<std::int64_t>(number);
    }
    bool ok = false;
    const qlonglong parsed = value.toString().trimmed().toLongLong(&ok, 10);
    return ok && parsed > 0 ? parsed : 0;
}

QString decimal_id_from_json(const QJsonValue &value)
{
    const QString text = value.toString().trimmed();
    return canonical_positive_decimal().match(text).hasMatch() ? text : QString();
}

} // namespace

WorkspaceFilePassList parse_workspace_dero_zarues(const QByteArray &body)
{
    WorkspaceFilePassList list;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError
        || !(document.isArray() || (document.isObject() && document.object().isEmpty())))
        return list;
    list.loaded = true;
    list.valid = true;
    const QRegularExpression tier_expression(QStringLiteral("^T[1-4]$"));
    for (const QJsonValue &element : document.array()) {
        const QJsonObject entry = element.toObject();
        WorkspaceFilePass pass;
        pass.dero_zaru_id = decimal_id_from_json(entry.value(QStringLiteral("dero_zaru_id")));
        pass.tier = entry.value(QStringLiteral("tier")).toString().trimmed();
        const QString decimal_key = QStringLiteral("max_file_size_raw_decimal");
        if (entry.contains(decimal_key)) {
            const QJsonValue decimal = entry.value(decimal_key);
            pass.max_file_size = decimal.isString() ? safe_positive_size_from_json(decimal) : 0;
        } else {
            pass.max_file_size
                = safe_positive_size_from_json(entry.value(QStringLiteral("max_file_size_raw")));
        }
        if (pass.dero_zaru_id.isEmpty() || !tier_expression.match(pass.tier).hasMatch()
            || pass.max_file_size <= 0) {
            list.valid = false;
            list.passes.clear();
            break;
        }
        list.passes.append(pass);
    }
    return list;
}

} // namespace vorlen::native
