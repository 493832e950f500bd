/*
 * Front for the USB diagnostics view. It forwards tree and detail queries to a
 * USBDiagnosticsService it owns and relays that service's two signals. A single-shot 200 ms timer
 * gathers backend change events and controller device additions and removals into one
 * refreshDevices call. getPairedDeviceLocationId finds the partner of a location id by scanning
 * the controller's volatile device details.
 */
#include "zorvimd/usbdebugservice.h"

#include "diagnostics/usbdiagnosticsservice.h"
#include "diagnostics/usbenumerationservice.h"
#include "usb/backend.h"
#include "zorvimd/common.h"
#include "zorvimd/devicecontroller.h"
#include "zorvimd/logging.h"

#include <QTimer>

namespace {
// Hot-plug events come in bursts; one refresh follows a burst.
constexpr int kRefreshDelayMs = 200;

// Returns the text after the last '-', or the whole id when there is no dash; for example "a-b-1c"
// gives "1c".
QString afterLastDash(const QString &id)
{
    return id.section(QLatin1Char('-'), -1);
}
} // namespace

USBDebugService::USBDebugService(DeviceController *controller, usb::Backend &backend, QObject *parent)
    : QObject(parent), m_controller(controller), m_diagnostics(new USBDiagnosticsService(backend, this)),
      m_refreshTimer(new QTimer(this))
{
    connect(m_diagnostics, &USBDiagnosticsService::deviceTreeChanged, this, &USBDebugService::deviceTreeChanged);
    connect(m_diagnostics, &USBDiagnosticsService::deviceStateChanged, this, &USBDebugService::deviceStateChanged);
    m_refreshTimer->setSingleShot(true);
    m_refreshTimer->setInterval(kRefreshDelayMs);
    connect(m_refreshTimer, &QTimer::timeout, this, &USBDebugService::refreshDevices);
    // A diagnostics view follows plugs and unplugs of any USB device, once monitoring runs.
    connect(&backend, &usb::Backend::changed, m_refreshTimer, qOverload<>(&QTimer::start), Qt::QueuedConnection);
    if (controller) {
        // The pairing answer changes when the maker's devices come and go.
        connect(controller, &DeviceController::deviceAdded, m_refreshTimer, qOverload<>(&QTimer::start));
        connect(controller, &DeviceController::deviceRemoved, m_refreshTimer, qOverload<>(&QTimer::start));
    }
    qCInfo(lcSystemUsb) << "USBDebugService initialized (using new USBDiagnosticsService)";
}

USBDebugService::~USBDebugService() = default;

const QStringList &USBDebugService::deviceMapKeys()
{
    return USBEnumerationService::USBDeviceInfo::mapKeys();
}

QVariantList USBDebugService::getUSBDeviceTree()
{
    return m_diagnostics->getUSBDeviceTree();
}

QVariantMap USBDebugService::getDeviceDetails(const QString &deviceId)
{
    return m_diagnostics->getDeviceDetails(deviceId);
}

void USBDebugService::refreshDevices()
{
    // Stops a pending timer, so a direct call is not followed by a second refresh for the same
    // burst.
    m_refreshTimer->stop();
    m_diagnostics->refreshDevices();
}

QVariantMap USBDebugService::getRawEnumerationData(const QString &deviceId)
{
    // Returns the same cached map as getDeviceDetails.
    return m_diagnostics->getDeviceDetails(deviceId);
}

QString USBDebugService::getPairedDeviceLocationId(const QString &locationId) const
{
    if (!m_controller) {
        qCWarning(lcSystemUsb) << "getPairedDeviceLocationId: controller is null";
        return {};
    }
    QString key = locationId;
    // The "0x" prefix is removed case-insensitively, so "0X14200000" and "14200000" search for the
    // same text.
    if (key.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        key = key.mid(2);
    if (key.isEmpty())
        return {};
    // Matching is by substring, and the first device in getDeviceIds order wins. For example, with
    // key "14200000", own id "x-14200000" and attached id "y-14300000", the result is "14300000".
    // A device without an attached id never matches.
    for (const QString &id : m_controller->getDeviceIds()) {
        const QVariantMap d = m_controller->getVolatileDetails(id);
        const QString own = d.value(QString::fromLatin1(details::kId)).toString();
        const QString attached = d.value(QString::fromLatin1(details::kAttachedId)).toString();
        if (own.contains(key) && !attached.isEmpty())
            return afterLastDash(attached);
        if (!attached.isEmpty() && attached.contains(key))
            return afterLastDash(own);
    }
    return {};
}
