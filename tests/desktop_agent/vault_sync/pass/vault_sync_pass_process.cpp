// One sync pass in a process of its own, so a kill test can end it at one of the agent's crash
// points (VF_TEST_CRASH_POINT "name@n") and run it again on the same database and folder. The
// context arrives as one JSON line on standard input (keys and the cookie never on the command
// line); the result leaves as one JSON line on standard output.

#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"
#include "desktop_agent/vault_sync/pass/vault_sync_worker.h"
#include "native_relay/governor/transfer_resources.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

using namespace vorlen::desktop;

// Decodes one base64 field of the context, so "AQID" becomes the bytes 1, 2, 3. It reports no
// error: a missing or non-string value gives empty bytes, and Qt's default decoding skips
// characters outside the alphabet, so a damaged field shows up only as a wrong length.
vault::Bytes pass_process_bytes(const QJsonValue &value)
{
    const QByteArray raw = QByteArray::fromBase64(value.toString().toLatin1());
    return vault::Bytes(raw.cbegin(), raw.cend());
}

} // namespace

// Exit code 2 means the input was unusable and no pass ran. A pass that returned exits with 0 even
// when it failed, so the caller has to read "ok" in the output line.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Armed ahead of the worker call, so the setting is in place before the pass can reach a crash
    // point.
    agent_detail::arm_agent_test_crash_point();
    std::string line;
    std::getline(std::cin, line);
    const QJsonObject spec = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    // Closed input, malformed JSON, a JSON array and a bare {} all arrive here as an empty object.
    if (spec.isEmpty()) {
        std::fputs("vault_sync_pass_process: no context on standard input\n", stderr);
        return 2;
    }

    vault_sync::VaultSyncWorkerContext context;
    // A rerun on the same database gets a new run id; only the ids taken from the input line stay
    // the same between processes.
    context.run_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QJsonObject root = spec.value(QStringLiteral("root")).toObject();
    context.root.sync_root_id = root.value(QStringLiteral("sync_root_id")).toString();
    context.root.workspace_id = root.value(QStringLiteral("workspace_id")).toString();
    context.root.vault_id = root.value(QStringLiteral("vault_id")).toString();
    context.root.scope_object_id = root.value(QStringLiteral("scope_object_id")).toString();
    context.root.local_path = root.value(QStringLiteral("local_path")).toString();
    // Copied from the root so that the two cannot disagree. The workspace's root object has its
    // own field, because the synced scope may be another object.
    context.workspace.vault_id = context.root.vault_id;
    context.workspace.workspace_id = context.root.workspace_id;
    context.workspace.root_object_id
        = spec.value(QStringLiteral("vault_root_object_id")).toString();
    context.workspace.can_write = true;
    context.vault_config.api_base_url = QUrl(spec.value(QStringLiteral("api_base_url")).toString());
    context.vault_config.session_cookie = spec.value(QStringLiteral("session_cookie")).toString();
    context.vault_config.authorization_generation
        = spec.value(QStringLiteral("authorization_generation")).toString();
    context.vault_config.allow_local_http = true;
    context.state_database_path = spec.value(QStringLiteral("database")).toString();
    context.search_scope_object_id
        = spec.value(QStringLiteral("search_scope_object_id")).toString();
    const vault::Bytes key = pass_process_bytes(spec.value(QStringLiteral("metadata_key_b64")));
    // std::copy below checks no bounds: a longer key would write past the fixed-size array, and a
    // shorter one would leave its tail unset.
    if (key.size() != context.metadata_key.size()) {
        std::fputs("vault_sync_pass_process: the metadata key is not 32 bytes\n", stderr);
        return 2;
    }
    std::copy(key.cbegin(), key.cend(), context.metadata_key.begin());
    const QJsonObject intake = spec.value(QStringLiteral("intake")).toObject();
    context.intake_key_context.private_key
        = pass_process_bytes(intake.value(QStringLiteral("private_key_b64")));
    context.intake_key_context.public_key
        = pass_process_bytes(intake.value(QStringLiteral("public_key_b64")));
    context.intake_key_context.algorithm = intake.value(QStringLiteral("algorithm")).toInt();
    // Nothing in main raises this flag, so the process has no cancel path of its own.
    context.cancel_flag = std::make_shared<std::atomic_bool>(false);
    context.transfer_resources = std::make_shared<vorlen::native::TransferResources>(
        vorlen::native::TransferResourceLimits {});
    context.local_path_policy_override
        = vault_sync::LocalPathPolicy { vault_sync::LocalPathPlatform::Posix, false };

    const vault_sync::VaultSyncWorkerResult result = vault_sync::run_vault_sync_worker(context, {});
    // Uploads and downloads leave as counts only, not as specs.
    const QJsonObject out { { QStringLiteral("ok"), result.ok },
        { QStringLiteral("message"), result.message },
        { QStringLiteral("replan_requested"), result.replan_requested },
        { QStringLiteral("http_status"), result.http_status },
        { QStringLiteral("error_code"), result.error_code },
        { QStringLiteral("deletions"), result.deletions },
        { QStringLiteral("remote_deletes"), result.remote_deletes },
        { QStringLiteral("uploads"), static_cast<int>(result.upload_specs.size()) },
        { QStringLiteral("downloads"), static_cast<int>(result.download_specs.size()) } };
    // Compact JSON escapes line breaks inside strings, so the appended newline is the only one and
    // the reader can take exactly one line.
    std::fputs(QJsonDocument(out).toJson(QJsonDocument::Compact).append('\n').constData(), stdout);
    std::fflush(stdout);
    return 0;
}
