#include "desktop_agent/runtime/desktop_agent_termination_signals.h"

#include "core/desktop_diagnostics.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorlen::desktop::agent_detail {

namespace {

// [0] is read by the main thread, [1] written by the handler.
int g_signal_fds[2] = { -1, -1 };

constexpr int kSignals[] = { SIGTERM, SIGINT };

extern "C" void on_termination_signal(int number)
{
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

AgentTerminationSignals::AgentTerminationSignals(QObject *parent)
    : QObject(parent)
{
    if (g_signal_fds[0] >= 0) {
        VF_LOG_WARNING("desktop_agent termination_signals already_installed");
        return;
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signal_fds) != 0) {
        VF_LOG_WARNING("desktop_agent termination_signals socketpair_failed errno={}", errno);
        g_signal_fds[0] = g_signal_fds[1] = -1;
        return;
    }
    struct sigaction action = {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : kSignals) {
        if (::sigaction(number, &action, nullptr) != 0)
            VF_LOG_WARNING("desktop_agent termination_signals sigaction_failed signal={} errno={}",
                number, errno);
    }
    notifier_ = std::make_unique<QSocketNotifier>(g_signal_fds[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this,
        &AgentTerminationSignals::on_readable);
    installed_ = true;
}

AgentTerminationSignals::~AgentTerminationSignals()
{
    if (!installed_)
        return;
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int number : kSignals)
        ::sigaction(number, &action, nullptr);
    notifier_.reset();
    close_fds();
}

void AgentTerminationSignals::on_readable()
{
    unsigned char bytes[16];
    const ssize_t read = ::read(g_signal_fds[0], bytes, sizeof(bytes));
    if (read <= 0)
        return;
    VF_LOG_INFO("desktop_agent termination_signal signal={}", static_cast<int>(bytes[read - 1]));
    QCoreApplication::quit();
}

} // namespace vorlen::desktop::agent_detail
