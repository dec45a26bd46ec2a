/*
 * Runs control requests through a supplied executor, logs the outcome and turns a refusal into a
 * sentence for the user. perform() hands back the reply unjudged; response_ok() is the step that
 * decides whether it succeeded and words the error. The coordinator_detail helpers keep no state:
 * they parse numbers strictly, check a sender's admission and open its encrypted descriptor with
 * the key and locator the admission carries.
 */
#include "native_relay/cloud/cloud_transfer_coordinator.h"

#include "core/desktop_diagnostics.h"
#include "crypto_hash/digest.h"
#include "native_relay/cloud/cloud_transfer_coordinator_p.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"

#include <cmath>
#include <utility>

namespace vorlen::native {

using desktop::diagnostic_fingerprint;
using desktop::diagnostic_text;

// The trailing underscore marks parameters where names would clash: secure_store and control are
// the members, and checkpoint_store is built on the same store.
CloudTransferCoordinator::CloudTransferCoordinator(NativeSecureStore &secure_store_,
    CloudControlExecutor control_, QUrl api_origin, bool allow_loopback_http)
    : secure_store(secure_store_)
    , checkpoint_store(secure_store_)
    , control(std::move(control_))
    , default_api_origin(std::move(api_origin))
    , allow_loopback_http_(allow_loopback_http)
{
}

bool CloudTransferCoordinator::response_ok(
    const CloudControlResponse &response, QString *error, const QString &operation)
{
    if (response.status >= 200 && response.status <= 299)
        return true;
    // Only the code is read: the service's own words never reach the user.
    const QString code = response.body.value(QStringLiteral("error")).toString();
    // Any code without wording of its own, or none at all, falls back to the operation's name:
    // "Cloud upload" gives "Cloud upload was rejected." On success the function has already
    // returned and *error is untouched.
    QString message;
    if (code == QLatin1String("cloud_storage_limit"))
        message = QStringLiteral("There is not enough account storage. Manage retained files or "
                                 "choose a Dero Zaru.");
    else if (code == QLatin1String("cloud_transfer_limit"))
        message = QStringLiteral("The selected funding does not cover this transfer. Review your "
                                 "limits or choose another funding option.");
    else if (code == QLatin1String("cloud_dero_zaru_unavailable"))
        message = QStringLiteral("This Dero Zaru is unavailable or reserved by another transfer.");
    else if (code == QLatin1String("cloud_dero_zaru_attempt_limit"))
        message = QStringLiteral("This Dero Zaru has reached its cloud upload attempt limit. Use "
                                 "Live delivery or another Dero Zaru.");
    else
        message = operation + QStringLiteral(" was rejected.");
    if (error)
        *error = message;
    return false;
}

QString CloudTransferCoordinator::locator_hash(const QString &locator, QString *error)
{
    const QByteArray digest = crypto::sha256(locator.toUtf8());
    // A wrong length is treated as a failed digest, and the caller gets an empty string. On
    // success the result is 64 lower-case hex characters.
    if (digest.size() != crypto::kSha256Bytes) {
        if (error)
            *error = QStringLiteral("Could not hash the cloud recipient locator.");
        return {};
    }
    return QString::fromLatin1(digest.toHex());
}

CloudControlResponse CloudTransferCoordinator::perform(
    const CloudControlRequest &request, const QString &label, const QString &transfer_id)
{
    // Without an executor, a default-constructed response is logged and returned like any other,
    // where calling the empty function would throw.
    const CloudControlResponse response = control ? control(request) : CloudControlResponse {};
    const QString code = response.body.value(QStringLiteral("error")).toString();
    if (response.status >= 200 && response.status <= 299) {
        VF_LOG_INFO("cloud_control ok route={} transfer_fp={} status={}", label,
            diagnostic_fingerprint(transfer_id), response.status);
    } else {
        VF_LOG_WARNING("cloud_control failed route={} transfer_fp={} status={} error_code={}",
            label, diagnostic_fingerprint(transfer_id), response.status, diagnostic_text(code));
    }
    return response;
}

} // namespace vorlen::native

namespace vorlen::native::coordinator_detail {

// Accepts only a whole JSON number in qint64 range: 5.0 gives 5, while 5.5 and the string "5" give
// nothing. The range test must come before the cast, because converting an out-of-range double to
// an integer is undefined behaviour.
std::optional<qint64> json_integer(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // 2^63 is exactly representable and already out of range.
    if (!std::isfinite(number) || std::floor(number) != number || number < -9223372036854775808.0
        || number >= 9223372036854775808.0)
        return std::nullopt;
    return static_cast<qint64>(number);
}

std::optional<qint64> decimal_text(const QJsonValue &value)
{
    if (!value.isString())
        return std::nullopt;
    const QString text = value.toString();
    bool ok = false;
    const qint64 number = text.toLongLong(&ok, 10);
    // Writing the number back and comparing admits a single spelling per value: "7" passes, "07",
    // "+7" and " 7" do not. "9223372036854775808" overflows, so ok is false.
    if (!ok || number < 0 || QString::number(number) != text)
        return std::nullopt;
    return number;
}

bool valid_sender_admission(const CloudSenderAdmission &admission)
{
    const QJsonValue mode = admission.create_body.value(QStringLiteral("upload_processing_mode"));
    // An absent mode is allowed, but a JSON null is not: it is neither undefined nor a string.
    if (!mode.isUndefined()
        && (!mode.isString()
            || (mode.toString() != QLatin1String("confirmed_v1")
                && mode.toString() != QLatin1String("background_v1"))))
        return false;
    if (admission.owner_identity.trimmed().isEmpty() || admission.transfer_id.isEmpty()
        || admission.locator.isEmpty() || admission.job_key.size() != cloud_transfer::kJobKeyBytes
        || admission.generation == 0 || admission.attempt == 0)
        return false;
    switch (admission.frames_per_segment) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 32:
        break;
    default:
        return false;
    }
    // A send without files is valid only at version 2 and with at least one directory.
    if (admission.files.isEmpty() && (admission.version != 2 || admission.directories.isEmpty()))
        return false;
    for (const CloudSenderFile &file : admission.files) {
        // A file of size 0 passes; only a negative size is refused.
        if (file.file_id.isEmpty() || file.name.isEmpty() || file.path.isEmpty()
            || file.source_identity.isEmpty() || file.size < 0)
            return false;
    }
    return true;
}

bool background_sender(const CloudSenderAdmission &admission)
{
    const QJsonValue mode = admission.create_body.value(QStringLiteral("upload_processing_mode"));
    return mode.isString() && mode.toString() == QLatin1String("background_v1");
}

std::optional<QJsonObject> open_admission_descriptor(const CloudSenderAdmission &admission)
{
    const QJsonValue text = admission.create_body.value(QStringLiteral("encrypted_descriptor"));
    if (!text.isString())
        return std::nullopt;
    // Without the abort flag Qt skips characters outside the alphabet, so a damaged text would
    // decode to other bytes; with it, the function returns nothing.
    const auto decoded = QByteArray::fromBase64Encoding(text.toString().toLatin1(),
        QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return cloud_transfer::decrypt_descriptor(
        decoded.decoded, admission.job_key, admission.locator, 2);
}

// Sixty-four characters, as long as a hex SHA-256 digest such as locator_hash returns.
QString initial_commitment()
{
    return QString(64, u'0');
}

QString send_secret_ref(const QString &transfer_id, const QString &file_id)
{
    // The two-argument arg() fills both places in one pass, so a "%2" inside transfer_id is not
    // replaced. Ids t1 and f1 give "cloud-context:send:t1:f1".
    return QStringLiteral("cloud-context:send:%1:%2").arg(transfer_id, file_id);
}

} // namespace vorlen::native::coordinator_detail
