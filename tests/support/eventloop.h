#pragma once
// Event-loop waits for benchmarks and fixtures that have no QSignalSpy to wait on.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

namespace fake {

// Runs the event loop until pred() holds or timeoutMs pass; false on timeout.
template <class Pred>
bool spinUntil(Pred pred, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

} // namespace fake
