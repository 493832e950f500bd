/*
 * Tries a device lock without blocking the event loop: one try at once, then a 100 ms timer owned
 * by context retries until a result other than Busy comes or the deadline passes. done is called
 * once, and the timer is then stopped and disposed of.
 */
#include "cli/lockwait.h"

#include <QDeadlineTimer>
#include <QTimer>

namespace cli {

void acquireDeviceLock(QObject *context, zmd::DeviceLock &lock, const QString &key, int waitSeconds,
                       std::function<void(zmd::DeviceLock::Result)> done)
{
    // A negative waitSeconds is treated as 0, so the deadline has already expired and the first
    // Busy result is final.
    const QDeadlineTimer deadline(qint64(qMax(0, waitSeconds)) * 1000);
    auto *poll = new QTimer(context);
    poll->setInterval(100);
    auto attempt = [&lock, poll, key, deadline, done] {
        const auto result = lock.acquire(key, 0);
        if (result == zmd::DeviceLock::Result::Busy && !deadline.hasExpired())
            return; // the next tick tries again
        poll->stop();
        poll->deleteLater();
        done(result);
    };
    QObject::connect(poll, &QTimer::timeout, context, attempt);
    poll->start();
    attempt();
}

} // namespace cli
