#pragma once

#include "zorvimd/devicelock.h"

#include <QString>

#include <functional>

class QObject;

namespace cli {

// Takes lock for key on the event loop: at once, then every 100 ms until waitSeconds have
// passed (0: one try). Nothing sleeps, so signals and the devices are served meanwhile. done
// gets Acquired, Busy (the wait ran out) or Error, once; nothing more happens after context goes.
void acquireDeviceLock(QObject *context, zmd::DeviceLock &lock, const QString &key, int waitSeconds,
                       std::function<void(zmd::DeviceLock::Result)> done);

} // namespace cli
