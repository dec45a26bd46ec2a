#pragma once

#include <QJsonObject>
#include <QString>

// Success envelopes that carry the outcome flag and the snapshot reflecting it, so the window
// redraws without waiting for the next agent.snapshotChanged. A refusal is "ok": false inside
// a success envelope, never an error envelope.
namespace vorlen::desktop::agent_detail {

// Vault snapshot responses leave out their copy of the vault section (it stays inside
// "snapshot") when its folder listing holds more entries than this.
inline constexpr int vault_response_single_copy_entries = 1000;

QJsonObject make_agent_relay_snapshot_response(const QString &id, bool ok,
                                               const QJsonObject &snapshot);
QJsonObject make_agent_vault_snapshot_response(const QString &id, bool ok,
                                               const QJsonObject &snapshot);
QJsonObject make_agent_vault_move_destination_response(const QString &id, bool ok,
                                                       const QJsonObject &snapshot,
                                                       const QJsonObject &browser,
                                                       const QString &error);
QJsonObject make_agent_teams_snapshot_response(const QString &id, bool ok,
                                               const QJsonObject &snapshot);
QJsonObject make_agent_updates_snapshot_response(const QString &id, bool ok,
                                                 const QJsonObject &snapshot);
QJsonObject make_agent_auth_snapshot_response(const QString &id, bool ok,
                                              const QJsonObject &snapshot);
QJsonObject make_agent_auth_confirmation_snapshot_response(const QString &id, bool confirmed,
                                                           const QJsonObject &snapshot);

// A vault action turned down because another one runs.
QString vault_action_busy_text();
// An answer that leaves the state it carries as it was (turned down while another action runs,
// or superseded by a newer one or a reset, whose texts the state keeps) says why in its own
// "error".
QJsonObject with_answer_text(QJsonObject response, const QString &text);

} // namespace vorlen::desktop::agent_detail
