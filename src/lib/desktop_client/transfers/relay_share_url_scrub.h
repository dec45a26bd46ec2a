#pragma once

#include <QString>
#include <QUrl>

class QJsonValue;

namespace vorlen::desktop {

// A share link carries its key as the "k" item of its fragment. That key never reaches the
// state database: relay queue payloads and relay resume share URLs are scrubbed before
// they are written, and the schema's version 2 step scrubbed older rows.

// True when the text holds key material ("#k=" or "&k=", case-sensitive).
bool relay_share_url_needs_scrub(const QString &share_url);

// The URL's text with every "k" item taken out of its fragment.
QString relay_share_url_without_key(QUrl url);

// The payload to store: unchanged when it holds no key, with every key-bearing link
// scrubbed otherwise, and empty text when the key cannot be taken out reliably.
QString scrubbed_relay_queue_payload(const QString &payload_json);

// Scrubs one JSON value in place (recursively); returns whether it changed anything.
bool scrub_relay_queue_payload_value(QJsonValue *value);

} // namespace vorlen::desktop
