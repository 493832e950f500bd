#pragma once
// The bar's firmware update procedure: the bar's camera from the bundle first (when the bar
// has one), then the bar's audio system through its DFU bootloader and dfu-util. Blocking:
// runs on the logical device's worker. What it needs from the device model comes in as hooks,
// so the procedure itself knows no device classes.
//
// The DFU transfer is pinned to this bar's bootloader (serial, else port path); a bootloader
// that was already attached before the bar was told to enter DFU and that the pin cannot tell
// apart stops the update before anything is sent to the bar.

#include "firmware/dfuutil.h"
#include "zorvimd/common.h"

#include <QString>

#include <functional>

namespace fwupdate {

struct BarDfuJob {
    QString bundlePath;
    QString pid;            // PID of the bar's identifier
    bool hasSecondary = false;
    QString secondaryName;  // display name of the camera half
    zmd::fw::DfuPin pin;    // the bar's serial, else its port path
};

struct BarDfuHooks {
    std::function<void(zmd::fw::UpgradeState)> setState;
    std::function<void(const QString &)> setComponent;
    std::function<void(int)> progress;
    // One user text per failed update; the logical device ends the session with it.
    std::function<void(const QString &)> reportError;
    std::function<void()> startSession;
    std::function<void()> deviceWillRestart;
    // Writes START_DFU_MODE (03 01) to the bar.
    std::function<bool()> startDfuMode;
    // The camera step through the paired camera's command mechanism; false = not completed.
    std::function<bool(const QString &cameraImage)> updateCamera;
    // Runs fn after ms on a thread with an event loop (the logical device's).
    std::function<void(int ms, std::function<void()> fn)> later;
};

inline constexpr int kBarCameraPauseMs = 3000;
inline constexpr int kBootloaderPollMs = 1000;
inline constexpr int kBootloaderWaitMs = 120000;
inline constexpr int kDfuListTimeoutMs = 30000;
inline constexpr int kDfuTransferTimeoutMs = 300000;
inline constexpr int kDfuKillWaitMs = 5000;
inline constexpr int kBarApplyMs = 90000;

// "T" and the first run of digits of the camera half's name ("Zorvi Sonra T3 Camera" -> "T3").
QString barModelText(const QString &secondaryName);

void runBarDfuUpdate(const BarDfuJob &job, const BarDfuHooks &hooks);

} // namespace fwupdate
