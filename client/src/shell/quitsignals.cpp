/*
 * Carries signals to the Qt event loop through a socket pair. The handler only writes the signal
 * number as one byte, and a notifier on the other end reads it back on the event loop. There it
 * either emits the active relay's received() or exits the loop with 128 + the number. ensurePipe
 * builds the pair once and is shared by quitOnSignals and SignalRelay, which both install the same
 * handler. The relay keeps the actions it replaced and restores them when it is destroyed.
 */
#include "shell/quitsignals.h"

#include "zorvimd/logging.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>

namespace shell {
namespace {
// The handler writes to end 0 and the notifier reads end 1; both stay -1 until ensurePipe
// succeeds.
int g_pipe[2] = {-1, -1};
QPointer<SignalRelay> g_relay;

void onSignal(int number)
{
    const unsigned char byte = static_cast<unsigned char>(number);
    // Async-signal-safe; a full socket already holds a request.
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[0], &byte, 1);
}

bool ensurePipe()
{
    if (g_pipe[0] >= 0)
        return true;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) != 0) {
        qCWarning(lcApp) << "Couldn't set up the signal handlers";
        return false;
    }
    auto *notifier = new QSocketNotifier(g_pipe[1], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        unsigned char number = 0;
        // The socket is non-blocking, so this drains every queued byte and then stops on EAGAIN.
        // Several signals that arrive between wakeups are all handled.
        while (::read(g_pipe[1], &number, 1) == 1) {
            if (g_relay && g_relay->handles(number)) {
                emit g_relay->received(number);
                continue;
            }
            qCInfo(lcApp) << "Received signal" << int(number) << "- quitting";
            // For example, SIGTERM (15) gives exit code 143.
            QCoreApplication::exit(128 + number);
        }
    });
    return true;
}

struct sigaction handlerAction()
{
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls the signal interrupts restart instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    return action;
}
} // namespace

void quitOnSignals(std::initializer_list<int> signalNumbers)
{
    if (!ensurePipe())
        return;
    const struct sigaction action = handlerAction();
    for (int number : signalNumbers)
        ::sigaction(number, &action, nullptr);
}

SignalRelay::SignalRelay(std::initializer_list<int> signalNumbers, QObject *parent) : QObject(parent)
{
    // A second relay installs nothing, so its handles() is false for every signal.
    if (g_relay) {
        qCWarning(lcApp) << "A signal relay is already active";
        return;
    }
    if (!ensurePipe())
        return;
    g_relay = this;
    const struct sigaction action = handlerAction();
    for (int number : signalNumbers) {
        struct sigaction previous = {};
        // Only signals whose action was actually replaced are recorded, and these are exactly what
        // handles() reports and the destructor restores.
        if (::sigaction(number, &action, &previous) == 0)
            m_previous.append({number, previous});
    }
}

SignalRelay::~SignalRelay()
{
    for (const auto &[number, previous] : std::as_const(m_previous))
        ::sigaction(number, &previous, nullptr);
    if (g_relay == this)
        g_relay = nullptr;
}

bool SignalRelay::handles(int signalNumber) const
{
    for (const auto &entry : m_previous)
        if (entry.first == signalNumber)
            return true;
    return false;
}

QString SignalRelay::signalName(int signalNumber)
{
    switch (signalNumber) {
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    default:
        return QStringLiteral("signal %1").arg(signalNumber);
    }
}

} // namespace shell
