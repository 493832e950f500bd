/*
 * A QML-facing wrapper that owns a USB debug service and a tree model, both created as children of
 * this object. Whenever the service reports a new device tree, updateDeviceTree pulls the tree,
 * hands it to the model, records the device count and re-emits. Device state changes are forwarded
 * unchanged. Each query method passes through to the service, and logs a warning and returns an
 * empty value when the service pointer is null.
 */
#include "viewmodels/usbdebugmanager.h"

#include "zorvimd/logging.h"
#include "zorvimd/usbdebugservice.h"
#include "zorvimd/usbtreemodel.h"

USBDebugManager::USBDebugManager(DeviceController *controller, usb::Backend &backend, QObject *parent)
    : QObject(parent), m_service(new USBDebugService(controller, backend, this)), m_model(new USBTreeModel(this))
{
    // Each deviceTreeChanged from the service rebuilds the model and the count through
    // updateDeviceTree.
    connect(m_service, &USBDebugService::deviceTreeChanged, this, &USBDebugManager::updateDeviceTree);
    // Signal-to-signal connection: state changes reach QML with the same arguments.
    connect(m_service, &USBDebugService::deviceStateChanged, this, &USBDebugManager::deviceStateChanged);
}

USBDebugManager::~USBDebugManager() = default;

QObject *USBDebugManager::treeModel() const
{
    return m_model;
}

void USBDebugManager::updateDeviceTree()
{
    const QVariantList devices = m_service ? m_service->getUSBDeviceTree() : QVariantList{};
    m_model->updateDevices(devices);
    // The deviceCount property notifies on deviceTreeChanged, so the count has to be stored before
    // the emit below.
    m_deviceCount = int(devices.size());
    qCInfo(lcSystemUsb) << "Device tree updated with" << m_deviceCount << "devices";
    emit deviceTreeChanged();
}

QVariantMap USBDebugManager::getDeviceDetails(const QString &deviceId)
{
    if (!m_service) {
        qCWarning(lcSystemUsb) << "Cannot get device details: service is null";
        return {};
    }
    return m_service->getDeviceDetails(deviceId);
}

void USBDebugManager::refreshDevices()
{
    qCInfo(lcSystemUsb) << "Refresh devices requested from QML";
    if (!m_service) {
        qCWarning(lcSystemUsb) << "Cannot refresh devices: service is null";
        return;
    }
    m_service->refreshDevices();
}

QVariantMap USBDebugManager::getRawData(const QString &deviceId)
{
    if (!m_service) {
        qCWarning(lcSystemUsb) << "Cannot get raw data: service is null";
        return {};
    }
    return m_service->getRawEnumerationData(deviceId);
}

QVariantList USBDebugManager::getDeviceList()
{
    if (!m_service) {
        qCWarning(lcSystemUsb) << "Cannot get device list: service is null";
        return {};
    }
    // Returns the same data updateDeviceTree gives the model, asked fresh from the service rather
    // than taken from the model.
    return m_service->getUSBDeviceTree();
}

QString USBDebugManager::getPairedDeviceLocationId(const QString &locationId)
{
    if (!m_service) {
        qCWarning(lcSystemUsb) << "Cannot get paired device: service is null";
        return {};
    }
    return m_service->getPairedDeviceLocationId(locationId);
}
