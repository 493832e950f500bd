#pragma once
// The controller's protection while devices restart or update: background work and volatile
// details pause while it is up. A restart announcement opens a window of 3000 ms, an update
// start raises it too; it comes down only when no window is open and no logical device is
// still upgrading, whichever event asks.

#include <QString>

#include <atomic>
#include <functional>

class UpdateProtection {
public:
    // The id of a logical device that is still upgrading, or an empty text.
    using Upgrading = std::function<QString()>;

    explicit UpdateProtection(Upgrading upgrading) : m_upgrading(std::move(upgrading)) {}

    // Read by worker threads; every change happens on the controller's thread.
    bool active() const { return m_active.load(); }

    void restartAnnounced();
    void updateStarted();

    struct Decision {
        bool lowered = false;
        QString upgrading;          // kept for this device's update
        bool restartPending = false; // kept for another device's restart window
    };
    // A restart window has run out; upgradingHere, when not empty, names the restarting
    // device's own logical device still upgrading.
    Decision restartWindowEnded(const QString &upgradingHere = {});
    // An update failed, or settled after its completion: lower unless something still needs it.
    Decision release();

private:
    Decision tryLower(const QString &upgradingHere);

    Upgrading m_upgrading;
    std::atomic<bool> m_active{false};
    int m_openRestartWindows = 0;
};
