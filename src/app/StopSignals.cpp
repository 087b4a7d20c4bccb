/*
 * Turns SIGTERM and SIGINT into the Qt signal stopRequested: the handler writes the signal's
 * number as one byte into a socket pair, and a notifier on the other end wakes onReadable on the
 * event loop, which emits once per byte. The pair is file-wide, so a second instance sets up
 * nothing.
 */
#include "app/StopSignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The handler's end and the notifier's end; -1 while none is set up.
int s_pair[2] = {-1, -1};

constexpr int Stops[] = {SIGTERM, SIGINT};

void onSignal(int signal)
{
    // The interrupted code may read errno right after the signal, and write can change it.
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    // A full pair means a stop is told already.
    [[maybe_unused]] const ssize_t written = ::write(s_pair[0], &number, 1);
    errno = saved;
}

} // namespace

StopSignals::StopSignals(QObject *parent)
    : QObject(parent)
{
    if (s_pair[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, s_pair) != 0)
        return;
    m_notifier = new QSocketNotifier(s_pair[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &StopSignals::onReadable);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND puts back the default action after the first delivery; SA_RESTART resumes
    // interrupted system calls.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    m_valid = true;
    for (int signal : Stops)
        m_valid = ::sigaction(signal, &action, nullptr) == 0 && m_valid;
}

StopSignals::~StopSignals()
{
    if (!m_notifier)
        return;
    // Default handling comes back before the pair closes, so a late signal never writes to a
    // closed descriptor.
    for (int signal : Stops)
        ::signal(signal, SIG_DFL);
    delete m_notifier;
    ::close(s_pair[0]);
    ::close(s_pair[1]);
    s_pair[0] = s_pair[1] = -1;
}

QString StopSignals::name(int signal)
{
    switch (signal) {
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGINT:
        return QStringLiteral("SIGINT");
    default:
        return QStringLiteral("signal %1").arg(signal);
    }
}

void StopSignals::onReadable()
{
    unsigned char number = 0;
    // The nonblocking end returns -1 once drained, ending the loop.
    while (::read(s_pair[1], &number, 1) == 1)
        emit stopRequested(number);
}
