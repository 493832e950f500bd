/*
 * Decides which settings schema a bar speaks, and when its paired camera has come back after a
 * restart. detectSchema only drives the probe, pause and age hooks it is given: it probes 1.1.0
 * first and ends at 1.0.0. ucProfileChangeNeedsRestart is a pure rule over profiles 0 to 3.
 * RestartWait is a small state machine under one mutex: arm() clears the flags, deviceLocked() and
 * then deviceUnlocked() with no locks left mark the return, and wait() blocks on the condition
 * until that return, a cancel or the deadline, and then disarms.
 */
#include "devices/bar/barschema.h"

#include "wire/barsettingsmessages.h"
#include "zorvimd/logging.h"

#include <chrono>
#include <mutex>

namespace zmd::bar {

QString detectSchema(const SchemaDetectionHooks &hooks, bool *confirmed)
{
    if (confirmed)
        *confirmed = false;
    const QString v110 = QString::fromLatin1(kSchema110);
    SchemaTestResult last = SchemaTestResult::NoResponse;
    bool nackedAfterBoot = false;
    // A "nack" inside the boot window does not use up an attempt: a bar refuses 1.1.0 for
    // its first 15 s, longer than nine probes take, and would otherwise be taken for a 1.0.0
    // bar until the next refresh a minute later. Bounded by the window itself.
    const int maxBootRetries = hooks.retryPauseMs > 0 ? hooks.bootWindowMs / hooks.retryPauseMs + 1 : 0;
    // With the default 15000 ms window and 1000 ms pause, maxBootRetries is 15000 / 1000 + 1 = 16,
    // so there are at most 9 + 16 = 25 probes of 1.1.0. A pause of zero or less allows no boot
    // retries and avoids the division.
    int bootRetries = 0;
    int probes = 0;
    for (int attempt = 1; attempt <= kSchemaProbeAttempts; ++attempt) {
        // probes counts every probe, retried ones included, so every probe except the first is
        // preceded by a pause. A refused pause returns empty, with *confirmed still false.
        if (probes++ > 0) {
            qCDebug(lcBar) << "Schema 1.1.0 no response on attempt" << probes - 1 << "- waiting"
                           << hooks.retryPauseMs << "ms before retry";
            if (!hooks.pause(hooks.retryPauseMs))
                return {};
        }
        last = hooks.probe(v110);
        if (last == SchemaTestResult::Supported) {
            qCInfo(lcBar) << "Device" << hooks.deviceId << "supports schema version 1.1.0"
                          << "(confirmed on attempt" << probes << ")";
            if (confirmed)
                *confirmed = true;
            return v110;
        }
        if (last == SchemaTestResult::NotSupported) {
            const qint64 age = hooks.ageMs();
            if (age >= hooks.bootWindowMs) {
                qCInfo(lcBar) << "Schema 1.1.0 explicitly not supported (NACK) - falling back to 1.0.0";
                nackedAfterBoot = true;
                break;
            }
            qCDebug(lcBar).noquote() << QStringLiteral("Schema 1.1.0 NACK during boot window (%1ms < %2ms) - treating "
                                                       "as NoResponse, retrying")
                                            .arg(age)
                                            .arg(hooks.bootWindowMs);
            last = SchemaTestResult::NoResponse;
            // Once the boot retries are used up, a nack inside the window uses up an attempt, just
            // as silence does.
            if (bootRetries < maxBootRetries) {
                ++bootRetries;
                --attempt;
            }
        }
    }
    // The warning is logged only when the last 1.1.0 probe got silence, not when the bar refused
    // after the boot window.
    if (!nackedAfterBoot && last == SchemaTestResult::NoResponse)
        qCWarning(lcBar) << "Schema 1.1.0 got no response after" << kSchemaProbeAttempts << "attempts for device"
                         << hooks.deviceId << "- falling back to 1.0.0";

    // 1.0.0 is returned whether or not this single probe answers. *confirmed becomes true only
    // when the bar refused 1.1.0 after the window and then answered 1.0.0.
    if (hooks.probe(QString::fromLatin1(kSchema100)) == SchemaTestResult::Supported) {
        qCInfo(lcBar) << "Device" << hooks.deviceId << "supports schema version 1.0.0";
        if (confirmed)
            *confirmed = nackedAfterBoot;
    } else {
        qCWarning(lcBar) << "Both schema versions failed for device" << hooks.deviceId << "- defaulting to 1.0.0";
    }
    return QString::fromLatin1(kSchema100);
}

// Profiles outside 0..3, and no change, never restart. Examples: 1→3 restarts; 0→1 restarts
// because it crosses 0; 1→2 restarts only when autoUpdate is 0 or less.
bool ucProfileChangeNeedsRestart(int newProfile, int current, int autoUpdate)
{
    if (newProfile < 0 || newProfile >= 4 || newProfile == current)
        return false;
    if (newProfile == 3 || current == 3)
        return true;
    if ((newProfile == 0) != (current == 0))
        return true;
    return newProfile == 2 && autoUpdate < 1;
}

// Clears the flags, so a lock or release from before the command cannot end the next wait.
// m_cancelled is not cleared, which keeps a cancel sticky.
void RestartWait::arm()
{
    QMutexLocker lock(&m_mutex);
    m_armed = true;
    m_wentAway = false;
    m_cameBack = false;
}

void RestartWait::deviceLocked()
{
    QMutexLocker lock(&m_mutex);
    if (m_armed)
        m_wentAway = true;
}

// A release counts only when the device first went away after arm() and no lock remains. For
// example, with two locks, releasing one leaves locksLeft 1 and changes nothing.
void RestartWait::deviceUnlocked(int locksLeft)
{
    QMutexLocker lock(&m_mutex);
    if (!m_armed || !m_wentAway || locksLeft > 0)
        return;
    m_cameBack = true;
    m_condition.notify_all();
}

void RestartWait::cancel()
{
    QMutexLocker lock(&m_mutex);
    m_cancelled = true;
    m_condition.notify_all();
}

// A negative timeout waits without limit. A timeout of 0 returns TimedOut unless the return has
// already happened. Cancelled wins over Restarted when both are set. wait_until releases the mutex
// while blocked, and the flags are rechecked after each wake-up. Disarming at the end makes later
// lock events count for nothing until the next arm().
RestartWait::Result RestartWait::wait(int timeoutMs)
{
    std::unique_lock<QMutex> lock(m_mutex);
    const bool noLimit = timeoutMs < 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(noLimit ? 0 : timeoutMs);
    Result result = Result::TimedOut;
    for (;;) {
        if (m_cancelled) {
            result = Result::Cancelled;
            break;
        }
        if (m_cameBack) {
            result = Result::Restarted;
            break;
        }
        if (!noLimit && std::chrono::steady_clock::now() >= until)
            break;
        if (noLimit)
            m_condition.wait(lock);
        else
            m_condition.wait_until(lock, until);
    }
    m_armed = false;
    return result;
}

} // namespace zmd::bar
