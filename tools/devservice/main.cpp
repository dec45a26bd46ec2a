/*
 * Reads the command line, sets up one DevService, starts its listeners on loopback and runs the Qt
 * event loop until a stop signal ends it. The setup order matters: the data folder comes before
 * the kept state that needs it, and accounts are made before the listeners start. The addresses
 * are printed after the start, since port 0 leaves the choice of port to the system. Bad options
 * or unusable state exit with 2, a failed listen with 1.
 */
#include "devservice/core/dev_service.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QMutex>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTextStream>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// End 0 is written by the signal handler and end 1 is watched by the event loop. Both stay -1
// until the pair is made.
int stop_signal_pipe[2] = { -1, -1 };

// A signal handler may call very little, and write() is among the calls allowed there. So the
// handler sends one byte and leaves the quitting to the event loop, which runs ordinary code.
void on_stop_signal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(stop_signal_pipe[0], &byte, 1);
}

// SIGTERM and SIGINT end the event loop, so the temporary folders of the block and object
// stores are removed as the service is destroyed instead of piling up under /tmp.
void quit_on_stop_signals(QCoreApplication &app)
{
    // Without a socket pair no handlers are installed, and the signals keep their default action
    // of ending the process at once.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stop_signal_pipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(stop_signal_pipe[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] { app.quit(); });
    // The handlers go in last, when both ends of the pair and the notifier exist to carry the
    // byte.
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // A system call interrupted by the signal is restarted rather than failing with EINTR in code
    // that does not expect it.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

// Lines announced from the listeners' threads: one write each, so lines never interleave.
void announce_line(const QString &line)
{
    // The lock covers the write and the flush together, so a reader of standard output sees each
    // line whole and without delay.
    static QMutex mutex;
    const QByteArray bytes = line.toUtf8() + '\n';
    QMutexLocker lock(&mutex);
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

} // namespace

// The local stand-in for the service, for scripts/run and manual testing.
int main(int argc, char **argv)
{
    vorlen::devservice::keep_relay_messages_in_heap();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vorlenfile-devservice"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Local stand-in for the VorlenFile service: sign-in, registration, session, relay, "
        "cloud-transfer and vault (/api/v1/vault/, /api/v1/vaults/) endpoints on loopback, with "
        "the /__dev/ control surface (/__dev/relay/ for the relay's switches, /__dev/cloud/ for "
        "the cloud transfers' options, settings, faults, holds, clock, moves, seeds, clean-up, "
        "state and log, parked holds (GET holds), progress, process, objects/damage, objects/lose, segments/fail, rate-limit; "
        "/__dev/blob/<name> (PUT, GET, DELETE) on the object store; /__dev/vault/ for the vault's: generation, revoke, "
        "teams, team-grants, shared-scopes, user-key-material, tamper, objects, storage, uploads, "
        "blocks/faults, blocks/hold, GET state and blocks/log; /__dev/clock moves the service "
        "clock). Each region also has a block store for vault block bodies and a cloud edge on "
        "ports of their own, and one cloud object store serves every region."));
    parser.addHelpOption();
    const QCommandLineOption port_option(QStringLiteral("port"),
        QStringLiteral("Port of the first region (0: any free port)."), QStringLiteral("port"),
        QStringLiteral("0"));
    const QCommandLineOption region_option(QStringLiteral("region"),
        QStringLiteral("Region code; repeat for more regions, each on the next port."),
        QStringLiteral("code"));
    const QCommandLineOption data_dir_option(QStringLiteral("data-dir"),
        QStringLiteral("Folder for the vault's block bodies (default: a private temporary folder)."),
        QStringLiteral("path"));
    const QCommandLineOption objects_option(QStringLiteral("cloud-objects"),
        QStringLiteral("Folder of the cloud object store (default: a temporary folder removed at exit)."),
        QStringLiteral("folder"));
    const QCommandLineOption keep_state_option(QStringLiteral("keep-state"),
        QStringLiteral("Keep accounts, sessions, teams, vaults and cloud transfers in the data "
                       "folder's state.json (cloud objects in its cloud-objects/ unless "
                       "--cloud-objects names a folder): loaded at start, written after changes "
                       "and at exit. Needs --data-dir; a file that cannot be loaded stops the start."));
    const QCommandLineOption try_out_option(QStringLiteral("try-out"),
        QStringLiteral("For a person trying the app: the registration page (/auth?mode=register), "
                       "verification mail kept at /__dev/mailbox, and a line on standard output "
                       "for each mail (\"mail ADDRESS LINK\") and each sign-in check page "
                       "(\"check URL\")."));
    const QCommandLineOption ready_account_option(QStringLiteral("ready-account"),
        QStringLiteral("Create the verified account NAME / NAME@example.test with a random "
                       "password, printed as \"account NAME EMAIL PASSWORD\"; repeatable."),
        QStringLiteral("name"));
    parser.addOption(try_out_option);
    parser.addOption(ready_account_option);
    parser.addOption(port_option);
    parser.addOption(region_option);
    parser.addOption(data_dir_option);
    parser.addOption(objects_option);
    parser.addOption(keep_state_option);
    parser.process(app);

    bool port_ok = false;
    const uint port = parser.value(port_option).toUInt(&port_ok);
    // The upper bound matters for the later cast to quint16, where 65536 would wrap to 0 and mean
    // any free port. An empty, negative or non-numeric value already fails in toUInt.
    if (!port_ok || port > 65535) {
        QTextStream(stderr) << "vorlenfile-devservice: invalid port\n";
        return 2;
    }
    QStringList regions = parser.values(region_option);
    if (regions.isEmpty())
        regions = { QStringLiteral("EU"), QStringLiteral("US") };

    // Declared after the application object, so it is destroyed before it on every return below.
    vorlen::devservice::DevService service;
    if (parser.isSet(data_dir_option) && !service.set_data_dir(parser.value(data_dir_option))) {
        QTextStream(stderr) << "vorlenfile-devservice: the data folder cannot be used\n";
        return 2;
    }
    service.set_cloud_objects_folder(parser.value(objects_option));
    if (parser.isSet(keep_state_option)) {
        if (!parser.isSet(data_dir_option)) {
            QTextStream(stderr) << "vorlenfile-devservice: --keep-state needs --data-dir\n";
            return 2;
        }
        // Never a fresh start over a user's kept state that did not load.
        const QString refused = service.keep_state();
        // An empty string means the state was loaded or there was none to refuse; any other text
        // is the reason shown to the user.
        if (!refused.isEmpty()) {
            QTextStream(stderr) << "vorlenfile-devservice: the kept state cannot be loaded: " << refused
                                << "\nMove the file away to start afresh.\n";
            return 2;
        }
        for (const QString &warning : service.kept_state_warnings())
            QTextStream(stderr) << "vorlenfile-devservice: warning: kept state " << warning << '\n';
    }
    // Given to the service before it starts. The function is called from other threads, which is
    // why it takes its own lock.
    if (parser.isSet(try_out_option))
        service.set_try_out(announce_line);
    QList<std::pair<QString, QString>> ready_accounts;
    for (const QString &name : parser.values(ready_account_option)) {
        // One lower-case letter and up to 31 more characters: "ann-1" passes, while "Ann", "1ann"
        // and a name of 33 letters do not. A rejected name leaves the password empty without
        // asking the service, so the check below covers both refusals.
        static const QRegularExpression valid(QStringLiteral("^[a-z][a-z0-9_-]{0,31}$"));
        const QString password
            = valid.match(name).hasMatch() ? service.add_ready_account(name) : QString();
        if (password.isEmpty()) {
            QTextStream(stderr) << "vorlenfile-devservice: invalid account name\n";
            return 2;
        }
        ready_accounts.append({ name, password });
    }
    if (!service.start(regions, QHostAddress::LocalHost, static_cast<quint16>(port))) {
        QTextStream(stderr) << "vorlenfile-devservice: could not listen\n";
        return 1;
    }
    // This stream keeps its own buffer, so the lines below may not appear until the flush that
    // comes with "ready".
    QTextStream out(stdout);
    // "region CODE URL" stays exactly three words: scripts and independent clients read it so.
    for (const QString &region : service.regions())
        out << "region " << region << ' ' << service.base_url(region).toString() << '\n';
    for (const QString &region : service.regions())
        out << "blocks " << region << ' ' << service.block_url(region).toString() << '\n';
    for (const QString &region : service.regions())
        out << "edge " << region << ' ' << service.cloud_edge_url(region).toString() << '\n';
    out << "objects " << service.cloud_object_store_url().toString() << '\n';
    for (const auto &[name, password] : ready_accounts)
        out << "account " << name << ' ' << name << "@example.test " << password << '\n';
    // Installed before "ready" is printed: a script that waits for that word can then send SIGTERM
    // and still get the orderly end, in which exec() returns and the service is destroyed.
    quit_on_stop_signals(app);
    out << "ready" << Qt::endl;
    return app.exec();
}
