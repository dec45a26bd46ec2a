/*
 * Supplies JSON shaped like the agent's vault snapshot and a base fixture that drives a real
 * controller against a scripted agent. The builders derive names and ids from a short id, and a
 * test changes single keys of the result before publishing it. A test calls start() first, since
 * it creates the controller and the access object that the other helpers use. Snapshots then go
 * out through publish() under a rising sequence number, and vault_requests() reads back what
 * reached the agent. Time is the plain member now_, which the controller reads through its vault
 * clock.
 */
#pragma once

#include "desktop_app_controller_fixture.h"

#include "support/qt_gtest_printers.h"

#include <QAbstractItemModelTester>
#include <QJsonArray>

#include <functional>

// Builders of the agent's vault section and a controller signed in beside the scripted agent.
namespace vault_test_support {

inline QString text(const char *value)
{
    return QString::fromUtf8(value);
}

// Without a name the texts all follow from the id: "w1" gives vault "vault-w1", name "Vault w1"
// and root "root-w1". Tests rely on these derived names in their expectations.
inline QJsonObject workspace_json(const char *id, const char *name = nullptr)
{
    return { { QStringLiteral("workspace_id"), text(id) },
        { QStringLiteral("vault_id"), QStringLiteral("vault-") + text(id) },
        { QStringLiteral("name"), name ? text(name) : QStringLiteral("Vault ") + text(id) },
        { QStringLiteral("scope_label"), QStringLiteral("Personal") },
        { QStringLiteral("root_object_id"), QStringLiteral("root-") + text(id) } };
}

// A null name becomes "name-" plus the id, so "a" is listed as "name-a".
inline QJsonObject entry_json(const char *id, const char *type = "file", const char *name = nullptr)
{
    return { { QStringLiteral("object_id"), text(id) }, { QStringLiteral("type"), text(type) },
        { QStringLiteral("name"), name ? text(name) : QStringLiteral("name-") + text(id) } };
}

inline QJsonObject folder_json(const char *id, const char *label)
{
    return { { QStringLiteral("object_id"), text(id) }, { QStringLiteral("label"), text(label) } };
}

// An unlocked vault w1 (of w1 and w2) showing the folder "root" with the given entries.
inline QJsonObject vault_section(
    const QJsonArray &entries = {}, const QJsonArray &path = { folder_json("root", "") })
{
    // The browser's current folder is the last element of the path, or "root" when the path is
    // empty. The outer current_object_id stays "root" whatever path is given, so a test that
    // browses deeper has to replace it itself.
    return {
        { QStringLiteral("workspaces"), QJsonArray { workspace_json("w1"), workspace_json("w2") } },
        { QStringLiteral("selected_workspace_id"), QStringLiteral("w1") },
        { QStringLiteral("unlocked"), true }, { QStringLiteral("key_material_unlocked"), true },
        { QStringLiteral("current_object_id"), QStringLiteral("root") },
        { QStringLiteral("browser_loaded"), true },
        { QStringLiteral("browser"),
            QJsonObject { { QStringLiteral("vault_id"), QStringLiteral("vault-w1") },
                { QStringLiteral("current_object_id"),
                    path.isEmpty() ? QStringLiteral("root")
                                   : path.last().toObject().value(QStringLiteral("object_id")) },
                { QStringLiteral("folder_tree"), path }, { QStringLiteral("entries"), entries } } }
    };
}

// The object is taken by value, so the caller's section stays as it was; an existing key is
// replaced.
inline QJsonObject with(QJsonObject object, const QString &key, const QJsonValue &value)
{
    object.insert(key, value);
    return object;
}

inline QJsonArray entries(std::initializer_list<QJsonObject> list)
{
    QJsonArray out;
    for (const QJsonObject &e : list)
        out.append(e);
    return out;
}

class VaultFixture : public ControllerFixture
{
protected:
    // A controller linked to the scripted agent and signed in.
    void start()
    {
        controller_ = make_ready();
        access_ = std::make_unique<DesktopAppControllerTestAccess>(*controller_);
        access_->set_signed_in(true);
        // The lambda reads now_ at each call, so adding to now_ moves the controller's vault time
        // at once and no test has to sleep.
        access_->set_vault_clock([this] { return now_; });
    }

    // Publishes the section as the agent does and waits until the controller applied it.
    void publish(const QJsonObject &vault)
    {
        // The number is raised before sending, so the first snapshot carries 101. Waiting for
        // exactly this number lets a test check right afterwards that a snapshot was applied or
        // deliberately ignored.
        sequence_ += 1;
        server_->publish(QStringLiteral("agent.snapshotChanged"), sequence_,
            QJsonObject { { QStringLiteral("ready"), true }, { QStringLiteral("vault"), vault } });
        ASSERT_TRUE(vf::test_support::wait_until(
            [&] { return controller_->agentLastSequence() == sequence_; }));
    }

    // Every vault request the agent has seen, once the link has carried a marker after them.
    QList<ScriptedAgentServer::Request> vault_requests()
    {
        // Requests travel in order on the one link, so once the marker shows up at the agent, the
        // vault requests sent before it have arrived too. This is what makes a check for no
        // request meaningful. The marker's own method lacks the "vault." prefix and is filtered
        // out below.
        const QString marker = access_->client()->send_request(QStringLiteral("test.marker"), {});
        // An empty id: the link was down when the marker was sent, so it never reaches the agent.
        EXPECT_FALSE(marker.isEmpty()) << "the window's link to the agent is not connected";
        EXPECT_TRUE(vf::test_support::wait_until([&] {
            for (const auto &request : server_->requests())
                if (request.id == marker)
                    return true;
            return false;
        }));
        QList<ScriptedAgentServer::Request> out;
        for (const auto &request : server_->requests())
            if (request.method.startsWith(QLatin1String("vault.")))
                out.append(request);
        return out;
    }
    QStringList vault_methods()
    {
        QStringList out;
        for (const auto &request : vault_requests())
            out.append(request.method);
        return out;
    }
    // Waits until no vault request is outstanding.
    bool settle()
    {
        // An answer the script holds back keeps its request outstanding, so a test completes or
        // drops held requests before it settles.
        return vf::test_support::wait_until([&] { return !access_->vault_pending(); });
    }
    QAbstractItemModel *entries_model() const
    {
        return qobject_cast<QAbstractItemModel *>(controller_->vaultEntries());
    }
    QAbstractItemModel *workspaces_model() const
    {
        return qobject_cast<QAbstractItemModel *>(controller_->vaultWorkspaces());
    }
    QStringList entry_ids() const
    {
        QStringList ids;
        QAbstractItemModel *model = entries_model();
        for (int row = 0; row < model->rowCount(); ++row)
            ids.append(model->index(row, 0).data(Qt::UserRole + 1).toString());
        return ids;
    }

    // Members are destroyed in reverse order, so access_, which is built on the controller, goes
    // before controller_.
    std::unique_ptr<DesktopAppController> controller_;
    std::unique_ptr<DesktopAppControllerTestAccess> access_;
    qint64 sequence_ = 100;
    // Counted in milliseconds: the thirty-second refresh throttle is tested with steps of 29999
    // and 1.
    qint64 now_ = 1'000'000;
};

} // namespace vault_test_support
