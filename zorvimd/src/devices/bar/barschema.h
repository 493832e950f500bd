#pragma once
// Decisions of the bar's schema detection and the wait for the paired camera's restart, kept
// apart from the device so that they can be driven without a bar.

#include "devices/bar/barexchange.h"

#include <QMutex>
#include <QString>

#include <condition_variable>
#include <functional>

namespace zmd::bar {

inline constexpr int kSchemaProbeAttempts = 9;
inline constexpr int kSchemaRetryPauseMs = 1000; // scaled by the caller
inline constexpr int kBootWindowMs = 15000;      // scaled by the caller

// What detection needs from the device. All functions must be set.
struct SchemaDetectionHooks {
    std::function<SchemaTestResult(const QString &version)> probe;
    // Age of the device object; a "nack" this early means the 1.1.0 service is not up yet.
    std::function<qint64()> ageMs;
    // Pauses between probes; returns false when the device is going away.
    std::function<bool(int ms)> pause;
    int bootWindowMs = kBootWindowMs;
    int retryPauseMs = kSchemaRetryPauseMs;
    QString deviceId;
};

// Probes "1.1.0" up to nine times (a "nack" inside the boot window counts as no answer and
// does not use up an attempt), then "1.0.0" once. Returns "1.1.0" or "1.0.0"; an empty string when a pause was cut short because
// the device is going away (nothing was decided then). confirmed (if given): the bar answered
// for the result (1.1.0 taken, or refused after the boot window and 1.0.0 taken), rather than
// 1.0.0 being the fallback after silence.
QString detectSchema(const SchemaDetectionHooks &hooks, bool *confirmed = nullptr);

// Whether switching the bar's UC profile from current to newProfile restarts it; autoUpdate is
// the bar's cached auto-update value.
bool ucProfileChangeNeedsRestart(int newProfile, int current, int autoUpdate);

// Wait for the paired camera to restart after a command. It ends only when the camera has gone
// away (its logical device was locked) and come back (the locks were all released) after
// arm(), so a release that happened before the command, or a spurious wake-up of the
// condition, does not end it; events between arm() and wait() are not lost.
class RestartWait
{
public:
    enum class Result { Restarted, TimedOut, Cancelled };

    // Before the command that makes the camera restart.
    void arm();
    // The logical device took a lock (the camera went away).
    void deviceLocked();
    // A lock was released; locksLeft is the count after the release.
    void deviceUnlocked(int locksLeft);
    // The device that waits is going away: any wait ends now and later waits at once.
    void cancel();
    Result wait(int timeoutMs);

private:
    QMutex m_mutex;
    // A std condition over the QMutex, so that thread checkers see the lock released while waiting.
    std::condition_variable_any m_condition;
    bool m_armed = false;
    bool m_wentAway = false;
    bool m_cameBack = false;
    bool m_cancelled = false;
};

} // namespace zmd::bar
