/*
 * Interface for one device's background work: an id that is its registry key, a name used in logs,
 * start and stop control, and status reporting.
 */
#pragma once
// Background work that belongs to one device (thumbnail reader, face polling).

#include <QMetaType>
#include <QString>

class IDeviceService {
public:
    enum class ServiceStatus : int { Stopped = 0, Starting = 1, Running = 2, Stopping = 3, Error = 4 };

    virtual ~IDeviceService() = default;
    virtual QString serviceId() const = 0;
    virtual QString serviceName() const = 0;
    virtual bool start() = 0;
    virtual void stop(bool wait) = 0;
    virtual bool isRunning() const = 0;
    virtual ServiceStatus status() const = 0;
    virtual QString lastError() const = 0;
};

// Lets ServiceStatus travel as a queued signal argument.
Q_DECLARE_METATYPE(IDeviceService::ServiceStatus)
