/*
 * A device controller whose catalog comes from the built-in list and whose supported vendor IDs
 * start from that catalog but can be replaced. Every query answers empty or Unknown, and
 * enumeration reports completion at once.
 */
#include "zorvimd/devicecontroller.h"
#include "zorvimd/logging.h"

DeviceController::DeviceController(QObject *parent)
    : QObject(parent), m_catalog(DeviceCatalog::loadBuiltIn()), m_supportedVids(m_catalog.supportedVids)
{
}

DeviceController::~DeviceController() = default;

void DeviceController::setSupportedVids(const QStringList &vids)
{
    m_supportedVids = vids;
}

QStringList DeviceController::getDeviceIds() const
{
    return {};
}

QVariantMap DeviceController::getVolatileDetails(const QString &) const
{
    return {};
}

zmd::DeviceType DeviceController::getDeviceType(const QString &) const
{
    return zmd::DeviceType::Unknown;
}

void DeviceController::enumerateDevices()
{
    emit enumerationFinished();
}
