/*
 * A signal handler writes the signal's number into a non-blocking socket pair, and a notifier on
 * the other end lets the event loop read it and quit the application. The descriptors are
 * process-wide because a handler receives no object pointer, so the instance that opens them owns
 * them until its destructor runs. Setup opens the pair before registering handlers, and teardown
 * runs the other way round.
 */
#include "core/termination_signals.h"

#include "core/desktop_diagnostics.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace vorlen::desktop {

namespace {

// [0] is read by the main thread, [1] written by the handler.
int g_signal_fds[2] = { -1, -1 };

constexpr int kSignals[] = { SIGTERM, SIGINT };

extern "C" void on_termination_signal(int number)
{
    // The handler can interrupt code between a failed call and its look at errno, which write may
    // overwrite.
    const int saved_errno = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    // A full pipe means a quit is already pending; nothing else is safe to do here.
    [[maybe_unused]] const ssize_t written = ::write(g_signal_fds[1], &byte, 1);
    errno = saved_errno;
}

void close_fds()
{
    for (int &fd : g_signal_fds) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

} // namespace

TerminationSignals::TerminationSignals(QString log_area, QObject *parent)
    : QObject(parent)
    , log_area_(std::move(log_area))
{
    // A second instance leaves installed_ false, so its destructor touches neither the handlers
    // nor the descriptors of the first.
    if (g_signal_fds[0] >= 0) {
        VF_LOG_WARNING("{} termination_signals already_installed", log_area_);
        return;
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signal_fds) != 0) {
        VF_LOG_WARNING("{} termination_signals socketpair_failed errno={}", log_area_, errno);
        g_signal_fds[0] = g_signal_fds[1] = -1;
        return;
    }
    struct sigaction action = {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : kSignals) {
        if (::sigaction(number, &action, nullptr) != 0)
            VF_LOG_WARNING("{} termination_signals sigaction_failed signal={} errno={}",
                log_area_, number, errno);
    }
    notifier_ = std::make_unique<QSocketNotifier>(g_signal_fds[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this,
        &TerminationSignals::on_readable);
    installed_ = true;
}

TerminationSignals::~TerminationSignals()
{
    if (!installed_)
        return;
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    // Handlers go before the descriptors close, or a late signal would write to a closed or reused
    // one.
    for (const int number : kSignals)
        ::sigaction(number, &action, nullptr);
    notifier_.reset();
    close_fds();
}

void TerminationSignals::on_readable()
{
    unsigned char bytes[16];
    const ssize_t read = ::read(g_signal_fds[0], bytes, sizeof(bytes));
    if (read <= 0)
        return;
    // Signals that pile up share one quit, and only the newest is logged: SIGTERM then SIGINT
    // reads bytes 15 and 2, and logs 2.
    VF_LOG_INFO("{} termination_signal signal={}", log_area_,
                static_cast<int>(bytes[read - 1]));
    QCoreApplication::quit();
}

} // namespace vorlen::desktop
