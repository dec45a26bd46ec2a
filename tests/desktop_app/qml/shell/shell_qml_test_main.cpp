#include "desktop_app/controller/desktop_app_controller_test_access.h"
#include "desktop_app/qml/frame_wait.h"
#include "desktop_app/qml/qml_warning_record.h"
#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_app/models/team_member_list_model.h"
#include "desktop_app/models/team_vault_access_entry_list_model.h"
#include "desktop_app/models/team_vault_access_member_list_model.h"
#include "desktop_app/models/team_vault_access_vault_list_model.h"
#include "desktop_app/models/team_workspace_list_model.h"
#include "desktop_app/models/transfer_queue_list_model.h"
#include "desktop_app/models/vault_entry_list_model.h"
#include "desktop_app/models/vault_workspace_list_model.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/vault/vault_record_decoders.h"
#include "desktop_client/secure_store/desktop_ipc_auth_secret.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "support/in_memory_secure_store.h"
#include "support/scripted_agent_server.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQmlIncubationController>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtQuickTest>

#include <QColor>

#include <algorithm>
#include <memory>
#include <utility>

// Qt Quick Test of the window's shell: the shared controls, the drawer and the dialogs alone,
// and Main.qml on the real controller with a scripted agent, a temporary state database and
// the in-memory secure store. Every warning of our QML is recorded; each TestCase's cleanup()
// takes the record and compares it with what its test expects.

// Makes what the engine creates in pieces a few small steps per frame of `window`, as a slow
// machine's window does: a view's rows beyond its edge stay half made across frames.
class FrameStepIncubation : public QQmlIncubationController
{
public:
    FrameStepIncubation(QQuickWindow *window, int steps)
    {
        connection_ = QObject::connect(window, &QQuickWindow::frameSwapped, window, [this, steps] {
            for (int step = 0; step < steps; ++step)
                incubateFor(0);
        });
    }
    ~FrameStepIncubation() override { QObject::disconnect(connection_); }

    int most_at_once() const { return most_; }

protected:
    void incubatingObjectCountChanged(int count) override { most_ = std::max(most_, count); }

private:
    int most_ = 0;
    QMetaObject::Connection connection_;
};

class ShellQmlTestSetup : public QObject
{
    Q_OBJECT

public:
    ShellQmlTestSetup() = default;
    ~ShellQmlTestSetup() override { reset(); }

    Q_INVOKABLE QStringList takeMessages() { return vf::test_support::qml_warnings::take(); }

    // The next frame of `item`'s window, asked for and waited for on the event loop.
    Q_INVOKABLE bool waitForFrame(QQuickItem *item, int timeoutMs = 5000)
    {
        return vf::test_support::wait_for_frame(item, timeoutMs);
    }

    // The next events of the event loop handled, at most `timeoutMs` waited for; the
    // milliseconds waited.
    Q_INVOKABLE int waitForEvents(int timeoutMs)
    {
        return vf::test_support::wait_for_events(timeoutMs);
    }

    // A fresh controller on a fresh state database. `listening`: the scripted agent serves a
    // ready, signed-out snapshot before the controller starts; otherwise nobody listens yet
    // and the start gives up after `startDeadlineMs`. `withAccount`: the controller resolves
    // the account the agent's session names, as the window's does.
    Q_INVOKABLE QObject *makeController(
        bool listening, int startDeadlineMs = 30000, bool withAccount = false)
    {
        vf::test_support::qml_warnings::record_from_now();
        // The old controller goes only once the context names the new one.
        auto old_resolver = std::move(resolver_);
        auto old_controller = std::move(controller_);
        auto old_server = std::move(server_);
        auto old_secure_store = std::move(secure_store_);
        auto old_store = std::move(store_);
        auto old_dir = std::move(dir_);
        opened_.clear();
        setBrowserOpens(true);
        dir_ = std::make_unique<QTemporaryDir>();
        store_ = std::make_unique<vorlen::desktop::SqliteDesktopStateStore>(
            dir_->filePath(QStringLiteral("state.sqlite")));
        QString error;
        if (!store_->open(&error))
            qFatal("state store: %s", qPrintable(error));
        for (auto it = pending_settings_.cbegin(); it != pending_settings_.cend(); ++it)
            (void)store_->set_setting(it.key(), it.value());
        pending_settings_.clear();
        secure_store_ = std::make_unique<vorlen::test::InMemorySecureStore>();
        const QByteArray secret
            = vorlen::desktop::load_or_create_desktop_ipc_auth_secret(secure_store_.get(), &error);
        server_ = std::make_unique<ScriptedAgentServer>(secret);
        sequence_ = 3;
        server_->set_snapshot(QJsonObject { { QStringLiteral("ready"), true } }, sequence_);
        if (listening && !server_->listen(&error))
            qFatal("scripted agent: %s", qPrintable(error));
        vorlen::desktop::DesktopAgentStartupResult startup;
        startup.endpoint = server_->endpoint();
        startup.start_pending = true;
        if (withAccount)
            resolver_ = std::make_unique<vorlen::desktop::DesktopEndpointResolver>(
                vorlen::desktop::DesktopConfig::production_defaults(), store_.get());
        controller_ = std::make_unique<DesktopAppController>(resolver_.get(), secure_store_.get(),
            QUrl(QStringLiteral("https://web.example.test")), true, store_.get(), nullptr, startup);
        // Returned to QML, an unparented object would become the garbage collector's.
        QQmlEngine::setObjectOwnership(controller_.get(), QQmlEngine::CppOwnership);
        DesktopAppControllerTestAccess(*controller_).set_start_deadline_ms(startDeadlineMs);
        if (engine_)
            engine_->rootContext()->setContextProperty(
                QStringLiteral("desktopController"), controller_.get());
        return controller_.get();
    }

    // Stored before the next makeController opens its database.
    Q_INVOKABLE void storeSettingForNextController(const QString &key, const QString &value)
    {
        pending_settings_.insert(key, value);
    }
    Q_INVOKABLE QString storedSetting(const QString &key) const
    {
        return store_ ? store_->setting(key).value_or(QString()) : QString();
    }

    Q_INVOKABLE bool agentListen() { return server_ && server_->listen(); }
    // The agent stopped and another one started in its place, answering the subscription with
    // a ready snapshot holding `sections` and counting its sequence from the start again.
    Q_INVOKABLE bool agentRestart(const QVariantMap &sections)
    {
        if (!server_)
            return false;
        server_->close();
        QJsonObject snapshot = QJsonObject::fromVariantMap(sections);
        snapshot.insert(QStringLiteral("ready"), true);
        sequence_ = 1;
        server_->set_snapshot(snapshot, sequence_);
        return server_->listen();
    }
    Q_INVOKABLE void agentClose()
    {
        if (server_)
            server_->close();
    }
    // A ready snapshot holding `sections`, published as the agent does after a change.
    // Returns its sequence, which the controller's agentLastSequence reaches once applied.
    Q_INVOKABLE qlonglong agentPublish(const QVariantMap &sections)
    {
        if (!server_)
            return -1;
        QJsonObject snapshot = QJsonObject::fromVariantMap(sections);
        snapshot.insert(QStringLiteral("ready"), true);
        server_->publish(QStringLiteral("agent.snapshotChanged"), ++sequence_, snapshot);
        return sequence_;
    }
    Q_INVOKABLE QVariantList agentRequests(const QString &method) const
    {
        QVariantList found;
        if (server_)
            for (const auto &request : server_->requests_for(method))
                found.append(request.params.toVariantMap());
        return found;
    }

    // How the agent answers `method` from now on: with `result`, or refused with an error.
    Q_INVOKABLE void agentAnswer(const QString &method, const QVariantMap &result)
    {
        if (server_)
            server_->script(method, ScriptedAgentServer::Answer::success(QJsonObject::fromVariantMap(result)));
    }
    Q_INVOKABLE void agentRefuse(const QString &method, const QString &code, const QString &message)
    {
        if (server_)
            server_->script(method, ScriptedAgentServer::Answer::failure(code, message));
    }

    // Every method the agent has received, in arrival order: for requests whose order matters.
    Q_INVOKABLE QStringList agentRequestMethods() const
    {
        QStringList found;
        if (server_)
            for (const auto &request : server_->requests())
                found.append(request.method);
        return found;
    }

    Q_INVOKABLE QVariantList openedUrls() const { return opened_; }
    // As on a machine without a browser: web pages fail to open until a controller is made anew.
    Q_INVOKABLE void setBrowserOpens(bool opens)
    {
        for (const QString &scheme : { QStringLiteral("https"), QStringLiteral("http") }) {
            if (opens)
                QDesktopServices::setUrlHandler(scheme, this, "open");
            else
                QDesktopServices::unsetUrlHandler(scheme);
        }
    }

    // The real queue list model for the stand-in controller, one per test program; its rows
    // are the given maps, each key a role name. A text left out is left for the model to fill.
    Q_INVOKABLE QObject *transferQueueModel()
    {
        // Returned to QML, an unparented object would become the garbage collector's.
        QQmlEngine::setObjectOwnership(&queue_model_, QQmlEngine::CppOwnership);
        return &queue_model_;
    }
    Q_INVOKABLE void setTransferQueueRows(const QVariantList &rows)
    {
        std::vector<DesktopTransferQueueItem> items;
        for (const QVariant &value : rows) {
            const QVariantMap row = value.toMap();
            DesktopTransferQueueItem item;
            const auto text = [&row](const char *key, QString &field) {
                if (row.contains(QLatin1String(key))) {
                    field = row.value(QLatin1String(key)).toString();
                    if (field.isNull())
                        field = QStringLiteral("");
                }
            };
            const auto flag = [&row](const char *key, bool &field) {
                if (row.contains(QLatin1String(key)))
                    field = row.value(QLatin1String(key)).toBool();
            };
            text("queueId", item.queueId);
            text("product", item.product);
            text("productText", item.productText);
            text("directionText", item.directionText);
            text("fileName", item.fileName);
            text("state", item.state);
            text("stateText", item.stateText);
            text("bytesText", item.bytesText);
            text("progressText", item.progressText);
            text("speedText", item.speedText);
            text("etaText", item.etaText);
            text("errorText", item.errorText);
            text("detailText", item.detailText);
            text("activityText", item.activityText);
            text("activityAnnouncement", item.activityAnnouncement);
            text("finalizationText", item.finalizationText);
            text("finalizationDetail", item.finalizationDetail);
            text("batchId", item.batchId);
            text("transportMode", item.transportMode);
            text("transferId", item.transferId);
            text("workspaceId", item.workspaceId);
            item.bytesDone = row.value(QStringLiteral("bytesDone")).toLongLong();
            item.bytesTotal = row.value(QStringLiteral("bytesTotal")).toLongLong();
            item.progress = row.value(QStringLiteral("progress")).toDouble();
            item.verificationProgress = row.value(QStringLiteral("verificationProgress")).toDouble();
            item.bundleChildDetails = QJsonArray::fromVariantList(
                row.value(QStringLiteral("bundleChildDetails")).toList());
            flag("cloudFinalizing", item.cloudFinalizing);
            flag("canCopyShareUrl", item.canCopyShareUrl);
            flag("cloudDownloadUsed", item.cloudDownloadUsed);
            flag("active", item.active);
            flag("terminal", item.terminal);
            flag("indeterminate", item.indeterminate);
            flag("canPause", item.canPause);
            flag("canResume", item.canResume);
            flag("canCancel", item.canCancel);
            flag("canClear", item.canClear);
            flag("moving", item.moving);
            items.push_back(std::move(item));
        }
        queue_model_.setItems(std::move(items));
    }

    // The real teams list models for the stand-in controller, one set per test program, by the
    // controller's property name. Rows are maps keyed by the records' field names; a field left
    // out keeps the record's default, and nothing is normalised, so a test can hand the screen
    // values the agent's reader would never let through.
    Q_INVOKABLE QObject *teamsModel(const QString &name)
    {
        QObject *model = nullptr;
        if (name == QLatin1String("teamWorkspaces"))
            model = &team_workspaces_;
        else if (name == QLatin1String("teamMembers"))
            model = &team_members_;
        else if (name == QLatin1String("teamVaultAccessVaults"))
            model = &team_vaults_;
        else if (name == QLatin1String("teamVaultAccessMembers"))
            model = &team_vault_members_;
        else if (name == QLatin1String("teamVaultAccessEntries"))
            model = &team_entries_;
        if (model)
            QQmlEngine::setObjectOwnership(model, QQmlEngine::CppOwnership);
        return model;
    }
    Q_INVOKABLE void setTeamWorkspaceRows(const QVariantList &rows, const QString &selectedId)
    {
        using vorlen::desktop::teams::TeamWorkspace;
        std::vector<TeamWorkspace> items;
        for (const QVariant &value : rows) {
            const QVariantMap row = value.toMap();
            TeamWorkspace w;
            text(row, "workspace_id", w.workspace_id);
            text(row, "name", w.name);
            text(row, "owner_email", w.owner_email);
            text(row, "role", w.role);
            text(row, "home_vertical", w.home_vertical);
            text(row, "home_vertical_display_name", w.home_vertical_display_name);
            text(row, "home_app_host", w.home_app_host);
            if (row.contains(QStringLiteral("open_url")))
                w.open_url = QUrl(row.value(QStringLiteral("open_url")).toString());
            flag(row, "private_workspace", w.private_workspace);
            flag(row, "is_owner", w.is_owner);
            flag(row, "remote_access", w.remote_access);
            flag(row, "access_ready", w.access_ready);
            items.push_back(std::move(w));
        }
        team_workspaces_.setWorkspaces(std::move(items));
        team_workspaces_.setSelectedWorkspaceId(selectedId);
    }
    Q_INVOKABLE int setTeamMemberRows(const QVariantList &rows)
    {
        using vorlen::desktop::teams::TeamMember;
        std::vector<TeamMember> items;
        for (const QVariant &value : rows) {
            const QVariantMap row = value.toMap();
            TeamMember m;
            text(row, "member_id", m.member_id);
            text(row, "email", m.email);
            text(row, "role", m.role);
            text(row, "status", m.status);
            flag(row, "is_team_owner", m.is_team_owner);
            flag(row, "is_self", m.is_self);
            flag(row, "can_edit_role", m.can_edit_role);
            flag(row, "can_remove", m.can_remove);
            items.push_back(std::move(m));
        }
        team_members_.setMembers(std::move(items));
        return team_members_.rowCount();
    }
    Q_INVOKABLE int setTeamVaultRows(const QVariantList &rows)
    {
        using vorlen::desktop::teams::TeamVaultAccessVault;
        std::vector<TeamVaultAccessVault> items;
        for (const QVariant &value : rows) {
            const QVariantMap row = value.toMap();
            TeamVaultAccessVault v;
            text(row, "vault_id", v.vault_id);
            text(row, "name", v.name);
            items.push_back(std::move(v));
        }
        team_vaults_.setVaults(std::move(items));
        return team_vaults_.rowCount();
    }
    Q_INVOKABLE int setTeamVaultMemberRows(const QVariantList &rows)
    {
        using vorlen::desktop::teams::TeamVaultAccessMember;
        std::vector<TeamVaultAccessMember> items;
        for (const QVariant &value : rows) {
            const QVariantMap row = value.toMap();
            TeamVaultAccessMember m;
            text(row, "member_id", m.member_id);
            text(row, "email", m.email);
            text(row, "status", m.status);
            text(row, "team_role", m.team_role);
            flag(row, "is_team_owner", m.is_team_owner);
            items.push_back(std::move(m));
        }
        team_vault_members_.setMembers(std::move(items));
        return team_vault_members_.rowCount();
    }
    // Returns the rows the entry model shows once filtered to `selectedVaultId`.
    Q_INVOKABLE int setTeamVaultAccessRows(const QVariantList &rows, const QString &selectedVaultId)
    {
        using vorlen::desktop::teams::TeamVaultAccessEntry;
        std::vector<TeamVaultAccessEntry> items;
        for (const QVariant &value : rows) {
            const QVariantMap row = value.toMap();
            TeamVaultAccessEntry e;
            text(row, "vault_id", e.vault_id);
            text(row, "vault_name", e.vault_name);
            text(row, "member_id", e.member_id);
            text(row, "member_email", e.member_email);
            text(row, "member_status", e.member_status);
            text(row, "team_role", e.team_role);
            text(row, "permission", e.permission);
            text(row, "permission_label", e.permission_label);
            flag(row, "has_tmk_grant", e.has_tmk_grant);
            flag(row, "can_modify", e.can_modify);
            items.push_back(std::move(e));
        }
        team_entries_.setEntries(std::move(items));
        team_entries_.setSelectedVaultId(selectedVaultId);
        return team_entries_.rowCount();
    }
    Q_INVOKABLE int selectTeamVault(const QString &vaultId)
    {
        team_entries_.setSelectedVaultId(vaultId);
        return team_entries_.rowCount();
    }

    // The real vault list models for the stand-in controller, one pair per test program, by
    // the controller's property name ("vaultWorkspaces", "vaultEntries"). Rows are the agent's
    // snapshot records, read by the window's own decoders, so roles cannot drift.
    Q_INVOKABLE QObject *vaultModel(const QString &name)
    {
        QObject *model = nullptr;
        if (name == QLatin1String("vaultWorkspaces"))
            model = &vault_workspaces_;
        else if (name == QLatin1String("vaultEntries"))
            model = &vault_entries_;
        if (model)
            QQmlEngine::setObjectOwnership(model, QQmlEngine::CppOwnership);
        return model;
    }
    Q_INVOKABLE int setVaultWorkspaceRows(const QVariantList &rows, const QString &selectedId)
    {
        vault_workspaces_.setWorkspaces(
            vorlen::desktop::vault::vault_workspaces_from_json(QJsonArray::fromVariantList(rows)));
        vault_workspaces_.setSelectedWorkspaceId(selectedId);
        return vault_workspaces_.rowCount();
    }
    Q_INVOKABLE int setVaultEntryRows(const QVariantList &rows, const QString &selectedId,
                                      const QStringList &checkedIds)
    {
        vault_entries_.setEntries(
            vorlen::desktop::vault::vault_entries_from_json(QJsonArray::fromVariantList(rows)));
        vault_entries_.setSelectedObjectId(selectedId);
        vault_entries_.setCheckedObjectIds(QSet<QString>(checkedIds.begin(), checkedIds.end()));
        return vault_entries_.rowCount();
    }

    // The first object under `root` (itself included) that is a `className`, such as the
    // widget-free stand-in a platform dialog shows; null when there is none.
    Q_INVOKABLE QObject *findObjectOfClass(QObject *root, const QString &className) const
    {
        if (!root)
            return nullptr;
        if (root->inherits(className.toLatin1().constData()))
            return root;
        for (QObject *child : root->children())
            if (QObject *found = findObjectOfClass(child, className))
                return found;
        return nullptr;
    }

    // Main.qml in a context of its own whose `desktopController` is the given object.
    Q_INVOKABLE QObject *createWindow(QObject *controller)
    {
        vf::test_support::qml_warnings::record_from_now();
        auto *context = new QQmlContext(engine_->rootContext(), this);
        context->setContextProperty(QStringLiteral("desktopController"), controller);
        QQmlComponent component(engine_, QUrl(QStringLiteral("qrc:/qml/Main.qml")));
        QObject *window = component.create(context);
        if (!window) {
            qWarning("Main.qml: %s", qPrintable(component.errorString()));
            delete context;
            return nullptr;
        }
        context->setParent(window);
        QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
        return window;
    }
    // An object made from `source` (QML text) in a context of its own whose `desktopController`
    // is the given object, as the window makes its screens; its visual parent is `parent`.
    Q_INVOKABLE QObject *createWithController(const QString &source, QObject *controller,
        QQuickItem *parent, const QVariantMap &properties = {})
    {
        vf::test_support::qml_warnings::record_from_now();
        auto *context = new QQmlContext(engine_->rootContext(), this);
        context->setContextProperty(QStringLiteral("desktopController"), controller);
        QQmlComponent component(engine_);
        component.setData(source.toUtf8(), QUrl(QStringLiteral("qrc:/with_controller.qml")));
        // Parented before it completes, as a screen declared inside the window is.
        QObject *made = component.beginCreate(context);
        if (!made) {
            qWarning("createWithController: %s", qPrintable(component.errorString()));
            delete context;
            return nullptr;
        }
        component.setInitialProperties(made, properties);
        if (auto *item = qobject_cast<QQuickItem *>(made))
            item->setParentItem(parent);
        component.completeCreate();
        context->setParent(made);
        QQmlEngine::setObjectOwnership(made, QQmlEngine::CppOwnership);
        return made;
    }

    // A fresh owner-only folder holding `paths` (a trailing "/" makes a folder, anything else a
    // small file), for the file dialogs, which refuse selections that do not exist.
    Q_INVOKABLE QUrl makeFileTree(const QStringList &paths)
    {
        files_ = std::make_unique<QTemporaryDir>();
        if (!files_->isValid())
            return {};
        const QDir root(files_->path());
        for (const QString &path : paths) {
            if (path.endsWith(QLatin1Char('/'))) {
                root.mkpath(path);
                continue;
            }
            root.mkpath(QFileInfo(root.filePath(path)).path());
            QFile file(root.filePath(path));
            if (!file.open(QIODevice::WriteOnly) || file.write("x") != 1)
                return {};
        }
        return QUrl::fromLocalFile(files_->path());
    }

    // From now until `window` goes, the engine makes objects in pieces, `steps` per frame.
    Q_INVOKABLE void incubateStepsPerFrame(QObject *window, int steps)
    {
        auto *quick = qobject_cast<QQuickWindow *>(window);
        if (!quick || !engine_)
            return;
        step_incubation_ = std::make_unique<FrameStepIncubation>(quick, steps);
        engine_->setIncubationController(step_incubation_.get());
        connect(quick, &QObject::destroyed, this, [this] {
            if (engine_ && engine_->incubationController() == step_incubation_.get())
                engine_->setIncubationController(nullptr);
            step_incubation_.reset();
        });
    }

    // Objects the engine is making in pieces now.
    Q_INVOKABLE int incubatingNow() const
    {
        const QQmlIncubationController *controller = engine_ ? engine_->incubationController() : nullptr;
        return controller ? controller->incubatingObjectCount() : 0;
    }

    // The most objects the per-frame steps had under way at once.
    Q_INVOKABLE int incubatedInStepsMost() const
    {
        return step_incubation_ ? step_incubation_->most_at_once() : 0;
    }

    // Deleted on the next event-loop pass (a TestCase wait), not under the caller's feet.
    Q_INVOKABLE void destroyWindow(QObject *window)
    {
        if (window)
            window->deleteLater();
    }

    Q_INVOKABLE QString saveScreenshot(QObject *window, const QString &name)
    {
        auto *quick = qobject_cast<QQuickWindow *>(window);
        if (!quick)
            return {};
        const QString folder = QStringLiteral(VF_SCREENSHOT_DIR);
        QDir().mkpath(folder);
        const QString path = folder + QLatin1Char('/') + name;
        last_grab_ = quick->grabWindow();
        // Lossless either way; zlib's fastest level, where its default took a tenth of the CPU
        // of a program of screens.
        return last_grab_.save(path, "PNG", 80) ? path : QString();
    }
    // A pixel of the last screenshot, in the window's logical coordinates.
    Q_INVOKABLE QColor grabbedPixel(int x, int y) const
    {
        const qreal ratio = last_grab_.devicePixelRatio();
        return last_grab_.pixelColor(qRound(x * ratio), qRound(y * ratio));
    }

    // The mean lightness (0 to 1) of the last screenshot, and whether it holds more than one
    // colour; every fourth pixel of every fourth row is enough for both.
    Q_INVOKABLE double grabbedMeanLightness() const
    {
        double sum = 0;
        qint64 count = 0;
        for (int y = 0; y < last_grab_.height(); y += 4)
            for (int x = 0; x < last_grab_.width(); x += 4, ++count)
                sum += last_grab_.pixelColor(x, y).lightnessF();
        return count ? sum / double(count) : 0;
    }
    Q_INVOKABLE bool grabbedHasSeveralColours() const
    {
        if (last_grab_.isNull())
            return false;
        const QRgb first = last_grab_.pixel(0, 0);
        for (int y = 0; y < last_grab_.height(); y += 4)
            for (int x = 0; x < last_grab_.width(); x += 4)
                if (last_grab_.pixel(x, y) != first)
                    return true;
        return false;
    }

    // Every visible, enabled control the user cannot reach, one line each: outside the window,
    // cut off by a clipping parent or by the top of its scrolling area, out of that area's
    // extent, or covered at its centre by another control drawn above it. With `scope`, only controls under it are checked (an
    // open modal dialog); otherwise every control outside the window's popup layer.
    Q_INVOKABLE QStringList unreachableControls(QObject *window, QQuickItem *scope = nullptr) const
    {
        auto *quick = qobject_cast<QQuickWindow *>(window);
        if (!quick)
            return { QStringLiteral("not a window") };
        std::vector<QQuickItem *> controls;
        collect_controls(quick->contentItem(), controls);
        const QRectF window_rect(0, 0, quick->width(), quick->height());
        QStringList problems;
        for (std::size_t i = 0; i < controls.size(); ++i) {
            QQuickItem *control = controls[i];
            if (scope ? !is_under(control, scope) : in_popup_layer(control))
                continue;
            const QString problem = reach_problem(control, window_rect);
            if (!problem.isEmpty()) {
                problems.append(describe(control) + QStringLiteral(": ") + problem);
                continue;
            }
            const QRectF shown = shown_rect(control, window_rect);
            const QPointF centre = control->mapToScene(
                QPointF(control->width() / 2, control->height() / 2));
            if (!shown.contains(centre))
                continue;
            for (std::size_t j = i + 1; j < controls.size(); ++j) {
                QQuickItem *above = controls[j];
                if (is_under(above, control) || is_under(control, above))
                    continue;
                if (shown_rect(above, window_rect).contains(centre)) {
                    problems.append(describe(control) + QStringLiteral(": covered by ")
                                    + describe(above));
                    break;
                }
            }
        }
        return problems;
    }

    // What a user would see wrong in the window's layout now, one line each: two visible texts
    // or controls, neither inside the other, that overlap by more than a pixel (a notice on the
    // overlay layer counts over enabled controls only); an enabled control out of reach; a
    // single-line text elided although its box holds all of it; a button squeezed below its
    // natural width so that its label is cut inside a word. With `scope` (an open modal dialog)
    // only what lies under it; otherwise everything but the popups, notices included.
    Q_INVOKABLE QStringList layoutProblems(QObject *window, QQuickItem *scope = nullptr) const
    {
        auto *quick = qobject_cast<QQuickWindow *>(window);
        if (!quick)
            return { QStringLiteral("not a window") };
        const QRectF window_rect(0, 0, quick->width(), quick->height());
        std::vector<QQuickItem *> shown;
        collect_shown(quick->contentItem(), shown);
        struct Placed
        {
            QQuickItem *item;
            QRectF rect;
        };
        std::vector<Placed> placed;
        QStringList problems;
        for (QQuickItem *item : shown) {
            if (scope ? !is_under(item, scope) : in_popup(item))
                continue;
            const bool text = is_text(item);
            if (!text && !is_interactive(item))
                continue;
            if (text && item->property("text").toString().isEmpty())
                continue;
            if (is_interactive(item) && item->isEnabled()) {
                const QString problem = reach_problem(item, window_rect);
                if (!problem.isEmpty())
                    problems.append(describe(item) + QStringLiteral(": ") + problem);
            }
            if (item->inherits("QQuickText")) {
                const QString problem = elision_problem(item);
                if (!problem.isEmpty())
                    problems.append(describe(item) + QStringLiteral(": ") + problem);
                const QString cut = word_cut_problem(item);
                if (!cut.isEmpty())
                    problems.append(describe(item) + QStringLiteral(": ") + cut);
            }
            QRectF rect = shown_rect(item, window_rect);
            if (item->inherits("QQuickText")) {
                rect = painted_text_rect(item) & window_rect;
                for (const QQuickItem *up = item; up && !rect.isEmpty(); up = up->parentItem())
                    if (up->clip())
                        rect &= scene_rect(up);
            }
            if (rect.width() > 1 && rect.height() > 1)
                placed.push_back({ item, rect });
        }
        for (std::size_t i = 0; i < placed.size(); ++i)
            for (std::size_t j = i + 1; j < placed.size(); ++j) {
                const Placed &a = placed[i];
                const Placed &b = placed[j];
                if (is_under(a.item, b.item) || is_under(b.item, a.item))
                    continue;
                // A notice is drawn over the screen by design; it may hide a text there, never
                // a control the user could press next.
                const bool a_notice = in_popup_layer(a.item);
                if (a_notice != in_popup_layer(b.item)) {
                    const QQuickItem *other = a_notice ? b.item : a.item;
                    if (!is_interactive(other) || !other->isEnabled())
                        continue;
                }
                const QRectF both = a.rect & b.rect;
                if (both.width() > 1 && both.height() > 1)
                    problems.append(describe(a.item) + QStringLiteral(" overlaps ")
                                    + describe(b.item));
            }
        return problems;
    }

    // Lists that open with empty space above their first row, one line each: a vertical list at
    // its start whose first row lies more than 24 pixels below the lowest text or control above
    // it (its tool row). With `scope`, only lists under it; otherwise those outside popups.
    Q_INVOKABLE QStringList listGapProblems(QObject *window, QQuickItem *scope = nullptr) const
    {
        auto *quick = qobject_cast<QQuickWindow *>(window);
        if (!quick)
            return { QStringLiteral("not a window") };
        std::vector<QQuickItem *> shown;
        collect_shown(quick->contentItem(), shown);
        QStringList problems;
        for (QQuickItem *list : shown) {
            if (!list->inherits("QQuickListView") || (scope ? !is_under(list, scope) : in_popup(list)))
                continue;
            if (list->property("orientation").toInt() != Qt::Vertical || list->property("count").toInt() <= 0)
                continue;
            if (list->property("contentY").toReal() > list->property("originY").toReal() + 0.5)
                continue;
            QQuickItem *first = nullptr;
            QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, first), Q_ARG(int, 0));
            if (!first || !first->isVisible())
                continue;
            const QRectF list_rect = scene_rect(list);
            const qreal first_top = first->mapToScene(QPointF(0, 0)).y();
            // The tool row: what is drawn above the list in its own panel, the nearest ancestor
            // that holds anything above it.
            for (const QQuickItem *panel = list->parentItem(); panel; panel = panel->parentItem()) {
                qreal lowest = -1;
                const QQuickItem *tool = nullptr;
                for (QQuickItem *item : shown) {
                    if (!is_under(item, panel) || is_under(item, list) || is_under(list, item))
                        continue;
                    if (!(is_text(item) && !item->property("text").toString().isEmpty()) && !is_interactive(item))
                        continue;
                    const QRectF rect = scene_rect(item);
                    if (rect.bottom() > list_rect.top() + 0.5 || rect.right() <= list_rect.left()
                        || rect.left() >= list_rect.right() || rect.height() < 1)
                        continue;
                    if (rect.bottom() > lowest) {
                        lowest = rect.bottom();
                        tool = item;
                    }
                }
                if (!tool)
                    continue;
                const qreal gap = first_top - lowest;
                if (gap > 24.5)
                    problems.append(QStringLiteral("%1 leaves %2 px empty between %3 and its first row")
                                        .arg(describe(list)).arg(qRound(gap)).arg(describe(tool)));
                break;
            }
        }
        return problems;
    }

    // Each dialog's own controls cut by its frame: under `scope`, a visible control (enabled or
    // not) only partly shown inside the window and every clipping parent, such as a tile cut by
    // the bottom of its scroll area. With `texts`, its texts too, shown only in part or not at all.
    Q_INVOKABLE QStringList cutControls(QObject *window, QQuickItem *scope, bool texts = false) const
    {
        auto *quick = qobject_cast<QQuickWindow *>(window);
        if (!quick || !scope)
            return { QStringLiteral("no window or dialog") };
        std::vector<QQuickItem *> shown;
        collect_shown(scope, shown);
        const QRectF window_rect(0, 0, quick->width(), quick->height());
        QStringList problems;
        for (QQuickItem *item : shown) {
            const bool text = texts && is_text(item) && !item->property("text").toString().isEmpty();
            if ((!is_interactive(item) && !text) || shown_opacity(item) < 0.01)
                continue;
            const QRectF whole = text ? painted_text_rect(item) : scene_rect(item);
            QRectF part = whole & window_rect;
            for (const QQuickItem *up = item->parentItem(); up && !part.isEmpty(); up = up->parentItem())
                if (up->clip())
                    part &= scene_rect(up);
            if (part.width() < 1 || part.height() < 1) {
                // A text the frame hides whole is cut as well: the card's details show every value.
                if (text)
                    problems.append(describe(item) + QStringLiteral(": hidden by a frame around it"));
                continue;
            }
            if (part.width() + 0.5 < whole.width() || part.height() + 0.5 < whole.height())
                problems.append(describe(item) + QStringLiteral(": cut by a frame around it, %1x%2 of it shown")
                                    .arg(part.width()).arg(part.height()));
        }
        return problems;
    }

    // Hovering: the controls and hover areas a pointer can rest on, under `scope` or outside the
    // popups; tooltips then open at once and without their fades, so a check sees where they
    // settle and the next one starts with none left open.
    Q_INVOKABLE QVariantList hoverTargets(QObject *window, QQuickItem *scope = nullptr)
    {
        auto *quick = qobject_cast<QQuickWindow *>(window);
        QVariantList targets;
        if (!quick)
            return targets;
        std::vector<QQuickItem *> shown;
        collect_shown(quick->contentItem(), shown);
        for (QQuickItem *item : shown) {
            if (scope ? !is_under(item, scope) : in_popup(item))
                continue;
            if (!item->isEnabled() || shown_opacity(item) < 0.01)
                continue;
            const bool hover_control = is_interactive(item) && item->property("hoverEnabled").toBool();
            bool handler = false;
            for (QObject *child : item->children())
                if (child->inherits("QQuickHoverHandler") && child->property("enabled").toBool())
                    handler = true;
            if (hover_control || handler)
                targets.append(QVariant::fromValue(static_cast<QObject *>(item)));
        }
        return targets;
    }
    Q_INVOKABLE void quickToolTips(QObject *window)
    {
        QList<QObject *> tips;
        if (window)
            tips += window->findChildren<QObject *>();
        if (engine_)
            tips += engine_->findChildren<QObject *>(Qt::FindDirectChildrenOnly);
        for (QObject *tip : tips) {
            if (!tip->inherits("QQuickToolTip"))
                continue;
            tip->setProperty("delay", 0);
            QQmlProperty::write(tip, QStringLiteral("enter"), QVariant::fromValue<QObject *>(nullptr));
            QQmlProperty::write(tip, QStringLiteral("exit"), QVariant::fromValue<QObject *>(nullptr));
        }
    }
    // The popups on the window's overlay shown now, by their items.
    Q_INVOKABLE QVariantList openPopupItems(QObject *window) const
    {
        auto *quick = qobject_cast<QQuickWindow *>(window);
        QVariantList open;
        if (!quick)
            return open;
        // The overlay is a child of the content item, above the screens.
        for (QQuickItem *item : quick->contentItem()->childItems())
            if (item->inherits("QQuickOverlay"))
                for (QQuickItem *popup : item->childItems())
                    if (popup->inherits("QQuickPopupItem") && popup->isVisible())
                        open.append(QVariant::fromValue(static_cast<QObject *>(popup)));
        return open;
    }
    // What the popups opened by hovering `target` (those not in `before`) cover: another enabled
    // control that is shown (under `scope`, the open modal dialog, when there is one), or each
    // other.
    Q_INVOKABLE QStringList hoverPopupProblems(QObject *window, QQuickItem *target,
                                               const QVariantList &before, QQuickItem *scope = nullptr) const
    {
        auto *quick = qobject_cast<QQuickWindow *>(window);
        if (!quick || !target)
            return { QStringLiteral("no window or target") };
        const QRectF window_rect(0, 0, quick->width(), quick->height());
        std::vector<QQuickItem *> opened;
        for (const QVariant &value : openPopupItems(window)) {
            auto *popup = qobject_cast<QQuickItem *>(value.value<QObject *>());
            if (popup && !before.contains(value))
                opened.push_back(popup);
        }
        std::vector<QQuickItem *> controls;
        collect_controls(quick->contentItem(), controls);
        for (const QVariant &value : before)
            if (auto *popup = qobject_cast<QQuickItem *>(value.value<QObject *>()))
                collect_controls(popup, controls);
        QStringList problems;
        for (std::size_t i = 0; i < opened.size(); ++i) {
            QQuickItem *popup = opened[i];
            const QRectF rect = scene_rect(popup) & window_rect;
            const QString text = popup_text(popup);
            for (QQuickItem *control : controls) {
                if (is_under(control, popup) || is_under(control, target) || is_under(target, control))
                    continue;
                if (in_popup_layer(control) && !is_under_any(control, before))
                    continue;
                if (scope && !is_under(control, scope))
                    continue;
                const QRectF both = rect & shown_rect(control, window_rect);
                if (both.width() > 1 && both.height() > 1)
                    problems.append(QStringLiteral("the popup \"%1\" opened by hovering %2 covers %3")
                                        .arg(text, describe(target), describe(control)));
            }
            for (std::size_t j = i + 1; j < opened.size(); ++j) {
                const QRectF both = rect & scene_rect(opened[j]);
                if (both.width() > 1 && both.height() > 1)
                    problems.append(QStringLiteral("the popups \"%1\" and \"%2\" opened by hovering %3 overlap")
                                        .arg(text, popup_text(opened[j]), describe(target)));
            }
        }
        return problems;
    }

    // The window's property of the same name, for a test split by its environment.
    Q_INVOKABLE QString environment(const QString &name) const
    {
        return qEnvironmentVariable(name.toUtf8().constData());
    }

public slots:
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        engine_ = engine;
        engine->addImportPath(QStringLiteral("qrc:/"));
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine->rootContext()->setContextProperty(QStringLiteral("qmlTestSetup"), this);
        makeController(true);
    }
    void cleanupTestCase() { reset(); }
    void open(const QUrl &url) { opened_.append(url.toString()); }

private:
    static bool is_interactive(const QQuickItem *item)
    {
        static const char *const kinds[] = { "QQuickAbstractButton", "QQuickTextInput",
            "QQuickTextEdit", "QQuickComboBox", "QQuickSpinBox", "QQuickSlider",
            "QQuickRangeSlider", "QQuickDial" };
        for (const char *kind : kinds)
            if (item->inherits(kind))
                return true;
        return false;
    }
    static qreal shown_opacity(const QQuickItem *item)
    {
        qreal opacity = 1;
        for (; item; item = item->parentItem())
            opacity *= item->opacity();
        return opacity;
    }
    // In paint order: siblings by z, a parent before its children.
    static void collect_controls(QQuickItem *item, std::vector<QQuickItem *> &out)
    {
        if (!item->isVisible() || item->opacity() < 0.01)
            return;
        if (is_interactive(item) && item->isEnabled() && item->width() > 0 && item->height() > 0
            && shown_opacity(item) >= 0.01)
            out.push_back(item);
        QList<QQuickItem *> children = item->childItems();
        std::stable_sort(children.begin(), children.end(),
                         [](const QQuickItem *a, const QQuickItem *b) { return a->z() < b->z(); });
        for (QQuickItem *child : children)
            collect_controls(child, out);
    }
    static bool is_text(const QQuickItem *item)
    {
        return item->inherits("QQuickText") || item->inherits("QQuickTextInput")
            || item->inherits("QQuickTextEdit");
    }
    // Every item drawn now, however faint: visible, not transparent, with an area.
    static void collect_shown(QQuickItem *item, std::vector<QQuickItem *> &out)
    {
        if (!item->isVisible() || item->opacity() < 0.01)
            return;
        if (item->width() > 0 && item->height() > 0)
            out.push_back(item);
        for (QQuickItem *child : item->childItems())
            collect_shown(child, out);
    }
    // Inside an open popup's own item (a dialog, a menu, a tooltip), as opposed to what the
    // window puts on its overlay layer directly.
    static bool in_popup(const QQuickItem *item)
    {
        for (; item; item = item->parentItem())
            if (item->inherits("QQuickPopupItem"))
                return true;
        return false;
    }
    // Where a text's glyphs are, in scene coordinates: its content box placed by its alignment.
    // A text wider than its item, not elided, spills beyond it, and so does this rect.
    static QRectF painted_text_rect(const QQuickItem *item)
    {
        const qreal content_width = item->property("contentWidth").toReal();
        const qreal content_height = item->property("contentHeight").toReal();
        const qreal left = item->property("leftPadding").toReal();
        const qreal right = item->property("rightPadding").toReal();
        const qreal top = item->property("topPadding").toReal();
        const qreal bottom = item->property("bottomPadding").toReal();
        const int horizontal = item->property("effectiveHorizontalAlignment").toInt();
        const int vertical = item->property("verticalAlignment").toInt();
        const qreal room_x = item->width() - left - right;
        const qreal room_y = item->height() - top - bottom;
        qreal x = left;
        if (horizontal & Qt::AlignRight)
            x = left + room_x - content_width;
        else if (horizontal & Qt::AlignHCenter)
            x = left + (room_x - content_width) / 2;
        qreal y = top;
        if (vertical & Qt::AlignBottom)
            y = top + room_y - content_height;
        else if (vertical & Qt::AlignVCenter)
            y = top + (room_y - content_height) / 2;
        return item->mapRectToScene(QRectF(x, y, content_width, content_height));
    }
    static bool is_word_character(QChar c) { return c.isLetterOrNumber(); }
    static QString elision_problem(QQuickItem *item)
    {
        if (!item->property("truncated").toBool())
            return {};
        const int wrap = item->property("wrapMode").toInt();
        const int lines = item->property("maximumLineCount").toInt();
        if (wrap != 0 && lines != 1)
            return {};
        const QString text = item->property("text").toString();
        const QFont font = item->property("font").value<QFont>();
        const QFontMetricsF metrics(font);
        const qreal room = item->width() - item->property("leftPadding").toReal()
            - item->property("rightPadding").toReal();
        // The text's own measure of itself, as its layout would give it.
        const qreal natural = item->implicitWidth() - item->property("leftPadding").toReal()
            - item->property("rightPadding").toReal();
        if (natural <= room)
            return QStringLiteral("elided although its box holds all of it (%1 of %2 wide)")
                .arg(natural).arg(room);
        // A button's label: the button was given less than it asks for.
        const QQuickItem *button = item->parentItem();
        for (int up = 0; button && up < 2 && !button->inherits("QQuickAbstractButton"); ++up)
            button = button->parentItem();
        if (!button || !button->inherits("QQuickAbstractButton")
            || button->width() + 0.5 >= button->implicitWidth())
            return {};
        const QString elided = metrics.elidedText(text, Qt::ElideRight, room);
        const qsizetype kept = elided.size() - 1;
        if (kept <= 0 || kept >= text.size())
            return {};
        if (is_word_character(text.at(kept - 1)) && is_word_character(text.at(kept)))
            return QStringLiteral("label cut inside a word: its button is %1 wide of the %2 it asks for")
                .arg(button->width()).arg(button->implicitWidth());
        return {};
    }
    static bool is_under_any(const QQuickItem *item, const QVariantList &ancestors)
    {
        for (const QVariant &value : ancestors)
            if (is_under(item, qobject_cast<QQuickItem *>(value.value<QObject *>())))
                return true;
        return false;
    }
    // The first text shown in a popup, to name it.
    static QString popup_text(QQuickItem *popup)
    {
        std::vector<QQuickItem *> shown;
        collect_shown(popup, shown);
        for (QQuickItem *item : shown)
            if (is_text(item) && !item->property("text").toString().isEmpty())
                return item->property("text").toString().left(40);
        return QString();
    }
    // Status texts and header pills: a text whose own name or whose near ancestors' names speak
    // of a status or a pill.
    static bool is_status_text(const QQuickItem *item)
    {
        int up = 0;
        for (const QQuickItem *at = item; at && up < 4; at = at->parentItem(), ++up) {
            const QString name = at->objectName();
            if (name.contains(QLatin1String("status"), Qt::CaseInsensitive)
                || name.contains(QLatin1String("pill"), Qt::CaseInsensitive))
                return true;
        }
        return false;
    }
    // A one-line status text or pill elided inside a word: where the text's own elision cuts it,
    // a letter or digit on both sides of the cut.
    static QString word_cut_problem(QQuickItem *item)
    {
        if (!item->property("truncated").toBool() || !is_status_text(item))
            return {};
        const int wrap = item->property("wrapMode").toInt();
        const int lines = item->property("maximumLineCount").toInt();
        if (wrap != 0 && lines != 1)
            return {};
        const QString text = item->property("text").toString();
        const QFontMetricsF metrics(item->property("font").value<QFont>());
        const qreal room = item->width() - item->property("leftPadding").toReal()
            - item->property("rightPadding").toReal();
        int mode = item->property("elide").toInt();
        // ElideNone (3): cut at the right edge as it is drawn.
        if (mode < 0 || mode > 2)
            mode = Qt::ElideRight;
        const QString elided = metrics.elidedText(text, Qt::TextElideMode(mode), room);
        const qsizetype mark = elided.indexOf(QChar(0x2026));
        if (mark < 0)
            return {};
        const qsizetype head = mark;
        const qsizetype tail = elided.size() - mark - 1;
        const auto cut_at = [&](qsizetype at) {
            return at > 0 && at < text.size() && is_word_character(text.at(at - 1))
                && is_word_character(text.at(at));
        };
        if ((head > 0 && cut_at(head)) || (tail > 0 && cut_at(text.size() - tail)) || (head == 0 && tail == 0))
            return QStringLiteral("elided inside a word as \"%1\"").arg(elided);
        return {};
    }
    static bool is_under(const QQuickItem *item, const QQuickItem *ancestor)
    {
        for (; item; item = item->parentItem())
            if (item == ancestor)
                return true;
        return false;
    }
    static bool in_popup_layer(const QQuickItem *item)
    {
        for (; item; item = item->parentItem())
            if (item->inherits("QQuickOverlay"))
                return true;
        return false;
    }
    static QRectF scene_rect(const QQuickItem *item)
    {
        return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    }
    // The part of the item on screen now: inside the window and every clipping parent.
    static QRectF shown_rect(const QQuickItem *item, const QRectF &window_rect)
    {
        QRectF rect = scene_rect(item) & window_rect;
        for (const QQuickItem *up = item->parentItem(); up && !rect.isEmpty(); up = up->parentItem())
            if (up->clip())
                rect &= scene_rect(up);
        return rect;
    }
    static bool inside(const QRectF &inner, const QRectF &outer)
    {
        return inner.left() >= outer.left() - 0.5 && inner.top() >= outer.top() - 0.5
            && inner.right() <= outer.right() + 0.5 && inner.bottom() <= outer.bottom() + 0.5;
    }
    // Empty when the whole item can be brought on screen, scrolling where it sits in a
    // scrolling area; else what stops it.
    static QString reach_problem(const QQuickItem *item, const QRectF &window_rect)
    {
        const QRectF rect = scene_rect(item);
        for (const QQuickItem *up = item->parentItem(); up; up = up->parentItem()) {
            if (up->inherits("QQuickFlickable")) {
                const QQuickItem *content = up->property("contentItem").value<QQuickItem *>();
                const QRectF in_content = content ? content->mapRectFromScene(rect) : QRectF();
                const qreal origin_x = up->property("originX").toReal();
                const qreal origin_y = up->property("originY").toReal();
                const QRectF extent(origin_x, origin_y,
                    std::max(up->property("contentWidth").toReal(), up->width()),
                    std::max(up->property("contentHeight").toReal(), up->height()));
                if (content && !inside(in_content, extent))
                    return QStringLiteral("outside the scrolling area %1").arg(describe(up));
                // A screen is shown from its start; a control cut by the top edge of the area
                // it scrolls in means the area opened scrolled, hiding what sits above it.
                const QRectF viewport = scene_rect(up);
                if (rect.top() < viewport.top() - 0.5 && rect.bottom() > viewport.top() + 0.5)
                    return QStringLiteral("cut off at the top of %1").arg(describe(up));
                return reach_problem(up, window_rect);
            }
            if (up->clip() && !inside(rect, scene_rect(up)))
                return QStringLiteral("cut off by %1").arg(describe(up));
        }
        return inside(rect, window_rect) ? QString() : QStringLiteral("outside the window");
    }
    static QString describe(const QQuickItem *item)
    {
        QStringList path;
        for (const QQuickItem *up = item; up && path.size() < 4; up = up->parentItem())
            if (!up->objectName().isEmpty())
                path.prepend(up->objectName());
        const QString text = item->property("text").toString().left(30);
        const QRectF rect = scene_rect(item);
        return QStringLiteral("%1 %2 \"%3\" at %4,%5 %6x%7")
            .arg(QString::fromLatin1(item->metaObject()->className()).section(QLatin1Char('_'), 0, 0),
                 path.join(QLatin1Char('/')), text)
            .arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
    }

    static void text(const QVariantMap &row, const char *key, QString &field)
    {
        if (row.contains(QLatin1String(key)))
            field = row.value(QLatin1String(key)).toString();
    }
    static void flag(const QVariantMap &row, const char *key, bool &field)
    {
        if (row.contains(QLatin1String(key)))
            field = row.value(QLatin1String(key)).toBool();
    }

    void reset()
    {
        controller_.reset();
        resolver_.reset();
        server_.reset();
        secure_store_.reset();
        store_.reset();
        dir_.reset();
        opened_.clear();
    }

    QQmlEngine *engine_ = nullptr;
    std::unique_ptr<FrameStepIncubation> step_incubation_;
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<QTemporaryDir> files_;
    std::unique_ptr<vorlen::desktop::SqliteDesktopStateStore> store_;
    std::unique_ptr<vorlen::test::InMemorySecureStore> secure_store_;
    std::unique_ptr<ScriptedAgentServer> server_;
    std::unique_ptr<vorlen::desktop::DesktopEndpointResolver> resolver_;
    std::unique_ptr<DesktopAppController> controller_;
    QHash<QString, QString> pending_settings_;
    qint64 sequence_ = 0;
    QVariantList opened_;
    TransferQueueListModel queue_model_;
    TeamWorkspaceListModel team_workspaces_;
    TeamMemberListModel team_members_;
    TeamVaultAccessVaultListModel team_vaults_;
    TeamVaultAccessMemberListModel team_vault_members_;
    TeamVaultAccessEntryListModel team_entries_;
    VaultWorkspaceListModel vault_workspaces_;
    VaultEntryListModel vault_entries_;
    QImage last_grab_;
};

int main(int argc, char **argv)
{
    // One large screen without frame margins, so the window's sizes are its own.
    QTemporaryDir config_dir;
    const QString config = config_dir.filePath(QStringLiteral("offscreen.json"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return 2;
    file.write(R"({"synchronousWindowSystemEvents": true, "windowFrameMargins": false,
        "screens": [{"name": "shell", "x": 0, "y": 0, "width": 1920, "height": 1200,
                     "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    file.close();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(config));
    qputenv("QT_QUICK_BACKEND", "software");
    QApplication app(argc, argv);
    vf::test_support::qml_warnings::install_before_tests();
    ShellQmlTestSetup setup;
    for (const QString &scheme : { QStringLiteral("https"), QStringLiteral("http") })
        QDesktopServices::setUrlHandler(scheme, &setup, "open");
    const int failed = quick_test_main_with_setup(argc, argv, "shell_qml", VF_QML_TEST_DIR, &setup);
    for (const QString &scheme : { QStringLiteral("https"), QStringLiteral("http") })
        QDesktopServices::unsetUrlHandler(scheme);
    return failed;
}

#include "shell_qml_test_main.moc"
