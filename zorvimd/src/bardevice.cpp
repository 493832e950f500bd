/*
 * The audio half of a bar, with most of its commands answering as unavailable: settings reads and
 * writes only log at debug level, firmware updates log a warning, the profile and auto-update
 * getters return INT_MIN and their setters false. Camera fencing is borrowed from the camera
 * paired in the same logical device.
 */
#include "bardevice.h"

#include "cameradevice.h"
#include "logicaldevice.h"
#include "zorvimd/logging.h"

#include <QJsonDocument>

#include <climits>

BarDevice::BarDevice(const QString &id, usb::hid::Controller *hid, int startDelayMs, QObject *parent)
    : CompositeDevice(id, hid, nullptr, parent), m_startDelayMs(startDelayMs)
{
    // One usage page per HID role; CompositeDevice is given no second controller.
    m_usagePages.insert(usb::hid::Primary, {0xFF00});
    m_usagePages.insert(usb::hid::Secondary, {0xFF02});
    m_usagePages.insert(usb::hid::Aux, {0xFFAA});
    m_age.start();
}

BarDevice::~BarDevice()
{
    stopWorkers();
}

void BarDevice::get_hidSettings()
{
    qCDebug(lcBar) << "Bar settings protocol is not available in this build for" << id();
}

void BarDevice::set_hidSettings(const QJsonObject &)
{
    qCDebug(lcBar) << "Bar settings protocol is not available in this build for" << id();
}

QString BarDevice::getRawHidSettingsJson() const
{
    if (m_hidSettings.isEmpty())
        return QStringLiteral("{}");
    return QString::fromUtf8(QJsonDocument(m_hidSettings).toJson(QJsonDocument::Compact));
}

void BarDevice::startFwUpgrade(const QString &)
{
    qCWarning(lcBar) << "Bar firmware update is not available in this build";
}

void BarDevice::sendFwUpgrade()
{
    qCWarning(lcBar) << "Bar firmware update is not available in this build";
}

bool BarDevice::ucProfileChangeNeedsRestart(int)
{
    return false;
}

CameraFencing *BarDevice::getCameraFencing() const
{
    // Null at either step (no logical device yet, or no camera member) gives null; the bar never
    // supplies a fencing object of its own.
    LogicalDevice *ld = logicalDevice();
    CameraDevice *camera = ld ? ld->cameraMember() : nullptr;
    return camera ? camera->getCameraFencing() : nullptr;
}

int BarDevice::get_ucProfile_()
{
    return INT_MIN;
}

bool BarDevice::set_ucProfile_(const int &)
{
    return false;
}

int BarDevice::get_fwAutoUpdate_()
{
    return INT_MIN;
}

bool BarDevice::set_fwAutoUpdate_(const int &)
{
    return false;
}
