/*
 * Converts a queue record's payload text to JSON, reservation ids and sealed bundle state, and
 * back. The functions that change a record parse the whole payload, edit a copy and write the
 * complete text again, so keys they don't know survive. The sealed local state depends on the safe
 * state in the same payload: sealing and opening both read the bundle id and direction from there
 * and give up without it. Nothing is saved here; a changed record exists only in memory until the
 * caller stores it.
 */
#include "desktop_agent/relay/desktop_agent_relay_payload.h"

#include "desktop_client/relay/relay_base64url.h"
#include "desktop_client/relay/relay_bundle_local_state.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QUuid>

namespace vorlen::desktop::agent_detail {

namespace {

const QString kSafeStateKey = QStringLiteral("bundle_safe_state");
const QString kCiphertextKey = QStringLiteral("bundle_local_state_ciphertext");
constexpr qsizetype kLocalStateKeyBytes = 32;

std::optional<relay::RelayBundleSafeState> safe_state_of(const QJsonObject &payload)
{
    // A missing key reads as an undefined value, so it ends the same way as a value of the wrong
    // type.
    const QJsonValue value = payload.value(kSafeStateKey);
    if (!value.isObject())
        return std::nullopt;
    return relay::relay_bundle_safe_state_from_json(value.toObject());
}

// Only a whole UUID, bare or in braces: the parser alone would accept trailing characters.
QString uuid_text(const QString &text)
{
    const QString trimmed = text.trimmed();
    // A bare UUID has 36 characters and a braced one 38. A bare UUID with one extra character has
    // 37 and is refused before the parser sees it.
    const bool braced = trimmed.size() == 38 && trimmed.startsWith(QLatin1Char('{'))
        && trimmed.endsWith(QLatin1Char('}'));
    if (trimmed.size() != 36 && !braced)
        return {};
    const QUuid uuid = QUuid::fromString(trimmed);
    // Text that doesn't parse and the all-zero UUID both come out null, so neither counts as an
    // id. The single spelling lets callers compare ids as plain text.
    return uuid.isNull() ? QString() : uuid.toString(QUuid::WithoutBraces).toLower();
}

} // namespace

QJsonObject json_object_from_compact(QString text)
{
    return desktop_transfer_queue_payload_object(text);
}

QString compact_json(const QJsonObject &object)
{
    if (object.isEmpty())
        return {};
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString bundle_local_state_key_text(const QByteArray &key)
{
    if (key.size() != kLocalStateKeyBytes)
        return {};
    return relay::relay_base64url_encode(key);
}

std::optional<QByteArray> bundle_local_state_key_from_text(const QString &text)
{
    // The strict decoder accepts only the one canonical spelling, so a padded or
    // standard-alphabet copy of a key can never open a state sealed under it.
    const QByteArray key = relay::relay_base64url_decode_strict(text);
    // This also catches an empty decode result, since its length is 0 and not 32.
    if (key.size() != kLocalStateKeyBytes)
        return std::nullopt;
    return key;
}

bool store_bundle_local_state(
    DesktopTransferQueueRecord *record, const QByteArray &key, const QJsonObject &local_state)
{
    if (record == nullptr)
        return false;
    QJsonObject payload = json_object_from_compact(record->payload_json);
    const auto safe_state = safe_state_of(payload);
    if (!safe_state)
        return false;
    const QByteArray sealed = relay::relay_bundle_encrypt_local_state(
        local_state, key, safe_state->bundle_id, safe_state->direction);
    if (sealed.isEmpty())
        return false;
    // The record is first written after sealing has produced bytes; every earlier return has
    // changed only the parsed copy.
    payload.insert(kCiphertextKey, relay::relay_base64url_encode(sealed));
    record->payload_json = compact_json(payload);
    return true;
}

std::optional<QJsonObject> bundle_local_state_from_record(
    const DesktopTransferQueueRecord &record, const QString &key_text)
{
    const auto key = bundle_local_state_key_from_text(key_text);
    if (!key)
        return std::nullopt;
    const QJsonObject payload = json_object_from_compact(record.payload_json);
    const auto safe_state = safe_state_of(payload);
    if (!safe_state)
        return std::nullopt;
    const QJsonValue stored = payload.value(kCiphertextKey);
    if (!stored.isString())
        return std::nullopt;
    const QByteArray sealed = relay::relay_base64url_decode_strict(stored.toString());
    if (sealed.isEmpty())
        return std::nullopt;
    // The id and direction must equal those used for sealing, so rewriting either in the safe
    // state makes the stored ciphertext unreadable.
    return relay::relay_bundle_decrypt_local_state(
        sealed, *key, safe_state->bundle_id, safe_state->direction);
}

QString release_finished_bundle_send_secret(DesktopTransferQueueRecord *record)
{
    // The record must not be null, and its state isn't examined: the caller decides that the send
    // is finished.
    QJsonObject payload = json_object_from_compact(record->payload_json);
    // Cloud parents keep theirs: their saved links are opened with it after completion.
    if (record->direction != DesktopTransferQueueDirection::send || !payload.value(QStringLiteral("bundle")).toBool()
        || payload.value(QStringLiteral("cloud_parent_draft")).toBool()
        || payload.value(QStringLiteral("transport_mode")).toString() == QLatin1String("cloud_backed"))
        return {};
    // Copied out before the field is cleared, because the caller needs it to find the secret,
    // which is not deleted here. A blank reference also answers empty, although the ciphertext is
    // still removed.
    const QString released = record->secret_ref.trimmed();
    record->secret_ref.clear();
    payload.remove(kCiphertextKey);
    record->payload_json = compact_json(payload);
    return released;
}

QString dero_zaru_reservation_id(const DesktopTransferQueueRecord &record)
{
    const QJsonDocument document = QJsonDocument::fromJson(record.payload_json.toUtf8());
    if (document.isObject()) {
        const QString from_payload = uuid_text(
            document.object().value(QStringLiteral("dero_zaru_reservation_id")).toString());
        if (!from_payload.isEmpty())
            return from_payload;
    }
    // For "a:b:<uuid>" the text after the second colon is tried; without a colon the whole queue
    // id is.
    const qsizetype colon = record.queue_id.lastIndexOf(QLatin1Char(':'));
    return uuid_text(colon < 0 ? record.queue_id : record.queue_id.mid(colon + 1));
}

bool is_decimal_dero_zaru_id(const QString &text)
{
    // " 42 " passes, while "0", "042" and empty text fail. Length is unlimited, so a match doesn't
    // promise that the number fits an integer type.
    static const QRegularExpression decimal(QStringLiteral("^[1-9][0-9]*$"));
    return decimal.match(text.trimmed()).hasMatch();
}

} // namespace vorlen::desktop::agent_detail
