/*
 * Takes the "k" item out of share links, whether they come as a QUrl or sit anywhere inside a JSON
 * payload. The payload entry point parses the text, walks the value tree recursively, writes back
 * just the containers that changed, and finally searches the serialized result once more as plain
 * text. A string that parses as a URL with a "k" fragment item loses that item alone, while a
 * string that merely contains the marker is emptied whole.
 */
#include "desktop_client/transfers/relay_share_url_scrub.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QUrlQuery>

namespace vorlen::desktop {

namespace {

// The URL whose decoded fragment, read as a query string, has a "k" item; nothing else.
bool url_fragment_has_key(const QUrl &url)
{
    if (!url.isValid())
        return false;
    const QString fragment = url.fragment(QUrl::FullyDecoded);
    if (fragment.isEmpty())
        return false;
    return QUrlQuery(fragment).hasQueryItem(QStringLiteral("k"));
}

} // namespace

bool relay_share_url_needs_scrub(const QString &share_url)
{
    return share_url.contains(QLatin1String("#k="), Qt::CaseSensitive)
        || share_url.contains(QLatin1String("&k="), Qt::CaseSensitive);
}

QString relay_share_url_without_key(QUrl url)
{
    if (url.isEmpty())
        return QString();
    const QString fragment = url.fragment(QUrl::FullyDecoded);
    if (!fragment.isEmpty()) {
        QUrlQuery items(fragment);
        // Duplicates go too: "a=1&k=x&b=2&k=y" becomes "a=1&b=2", and "k=x" alone leaves nothing.
        items.removeAllQueryItems(QStringLiteral("k"));
        const QString rest = items.toString(QUrl::FullyEncoded);
        // No item left: drop the fragment rather than leave a lone "#".
        url.setFragment(rest.isEmpty() ? QString() : rest, QUrl::StrictMode);
    }
    if (url.isEmpty())
        return QString();
    return url.toString();
}

bool scrub_relay_queue_payload_value(QJsonValue *value)
{
    if (!value)
        return false;
    if (value->isString()) {
        const QString text = value->toString();
        const QUrl url(text, QUrl::TolerantMode);
        if (url_fragment_has_key(url)) {
            *value = relay_share_url_without_key(url);
            return true;
        }
        // The marker is present but the text did not parse as a URL with a "k" item, so the extent
        // of the key is unknown and the whole string goes.
        if (relay_share_url_needs_scrub(text)) {
            *value = QString();
            return true;
        }
        return false;
    }
    if (value->isArray()) {
        QJsonArray array = value->toArray();
        bool changed = false;
        for (qsizetype i = 0; i < array.size(); ++i) {
            // at() gives a copy, so a scrubbed element has to be put back with replace().
            QJsonValue element = array.at(i);
            if (scrub_relay_queue_payload_value(&element)) {
                array.replace(i, element);
                changed = true;
            }
        }
        if (changed)
            *value = array;
        return changed;
    }
    if (value->isObject()) {
        QJsonObject object = value->toObject();
        bool changed = false;
        for (auto it = object.begin(); it != object.end(); ++it) {
            QJsonValue member = it.value();
            if (scrub_relay_queue_payload_value(&member)) {
                // Assigning through the iterator replaces the value under an existing name, so no
                // member is added and the iteration stays valid.
                it.value() = member;
                changed = true;
            }
        }
        if (changed)
            *value = object;
        return changed;
    }
    return false;
}

QString scrubbed_relay_queue_payload(const QString &payload_json)
{
    if (payload_json.trimmed().isEmpty())
        return payload_json;
    QJsonParseError parse_error;
    const QJsonDocument document = QJsonDocument::fromJson(payload_json.toUtf8(), &parse_error);
    if (parse_error.error != QJsonParseError::NoError
        || (!document.isObject() && !document.isArray())) {
        // Text that is not a JSON object or array cannot be edited value by value: it is kept as
        // it is or dropped entirely.
        return relay_share_url_needs_scrub(payload_json) ? QString() : payload_json;
    }
    QJsonValue root
        = document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
    const bool changed = scrub_relay_queue_payload_value(&root);
    const QString serialized = QString::fromUtf8(root.isObject()
            ? QJsonDocument(root.toObject()).toJson(QJsonDocument::Compact)
            : QJsonDocument(root.toArray()).toJson(QJsonDocument::Compact));
    // A key the scrub could not take out (for example in a member name) drops the payload.
    if (relay_share_url_needs_scrub(serialized))
        return QString();
    // Without a change the caller gets its own text back, not the compact form, so spacing and
    // member order survive.
    return changed ? serialized : payload_json;
}

} // namespace vorlen::desktop
