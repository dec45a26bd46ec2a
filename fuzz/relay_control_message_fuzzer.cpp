// Both relay server-message parsers and the close-reason redirect against any text: they must
// never crash, throw or read out of bounds.

#include "desktop_client/relay/relay_protocol.h"

#include <cstddef>
#include <cstdint>

using namespace vorlen::desktop::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data),
                                           static_cast<qsizetype>(size));
    const RelayUploadServerMessageParseResult upload = parse_relay_upload_server_message(text);
    const RelayDownloadServerMessageParseResult download = parse_relay_download_server_message(text);
    // Both sides read one document: they agree on whether it is an object.
    if (upload.ok != download.ok)
        __builtin_trap();
    const std::optional<QUrl> redirect = relay_redirect_url_from_close_reason(text);
    if (redirect && (!redirect->isValid() || redirect->isEmpty()))
        __builtin_trap();
    return 0;
}
