/*
 * Raising and lowering the protection: announcements count open restart windows, and every
 * lowering request goes through tryLower, which keeps protection up while a device is upgrading or
 * a window is still open.
 */
#include "devices/updateprotection.h"

void UpdateProtection::restartAnnounced()
{
    m_active = true;
    ++m_openRestartWindows;
}

void UpdateProtection::updateStarted()
{
    m_active = true;
}

UpdateProtection::Decision UpdateProtection::restartWindowEnded(const QString &upgradingHere)
{
    // Guarded so that an extra window end cannot drive the count below zero.
    if (m_openRestartWindows > 0)
        --m_openRestartWindows;
    return tryLower(upgradingHere);
}

UpdateProtection::Decision UpdateProtection::release()
{
    return tryLower({});
}

UpdateProtection::Decision UpdateProtection::tryLower(const QString &upgradingHere)
{
    Decision d;
    // Another device's update needs the protection as much as this device's own.
    d.upgrading = upgradingHere.isEmpty() && m_upgrading ? m_upgrading() : upgradingHere;
    if (!d.upgrading.isEmpty())
        return d;
    if (m_openRestartWindows > 0) {
        d.restartPending = true;
        return d;
    }
    m_active = false;
    d.lowered = true;
    return d;
}
