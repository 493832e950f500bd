/*
 * Keeps two maps: composite devices, one per USB device id, and logical devices, which are what
 * listeners see. Logical devices are keyed by location, or by the full id when the location's
 * entry refuses a device. The monitor's queued interface events build and tear down both maps.
 * onInterfaceAdded creates a composite from its first video, audio or recovery HID interface and
 * holds plain HID interfaces until then; addCompositeDevice pairs a new device into a logical
 * device, and dropComposite and removeCompositeDevice undo this. Signals from both levels are
 * relayed to the public DeviceController under the logical id, and UpdateProtection tracks
 * firmware updates and restart windows.
 */
#include "devices/devicecontroller_p.h"
#include "usb/interfacerecord.h"

#include "devices/bar/bardevice.h"
#include "devices/camera/cameradevice.h"
#include "devices/pairing.h"
#include "devices/servicecoordinator.h"
#include "devices/deviceservicemanager.h"
#include "devices/camera/facepollingservice.h"
#include "devices/camera/thumbnailservice.h"
#include "usb/nodeaccess.h"
#include "zorvimd/logging.h"
#include "base/pooltask.h"

#include <QThread>
#include <QThreadPool>
#include <QTimer>

namespace {
// One factory shared by the whole process and replaced through setCameraServiceFactory. The
// default registers a thumbnail service and a face-polling service with the camera's service
// manager, and does nothing when the coordinator returns no manager.
DeviceController::Impl::CameraServiceFactory &cameraServiceFactory()
{
    static DeviceController::Impl::CameraServiceFactory factory = [](CameraDevice *camera, DeviceServiceManager *m) {
        if (!m)
            return;
        m->registerService(std::make_unique<ThumbnailService>(camera));
        m->registerService(std::make_unique<FacePollingService>(camera));
    };
    return factory;
}

// Rebuilds an id from its parsed parts as "vid:pid" or "vid:pid-location". addCompositeDevice
// looks up the composite under this form, so it finds the device only when the stored id already
// has this exact shape.
QString normalisedId(const QString &id)
{
    const DeviceId did(id);
    if (did.location.isEmpty())
        return did.vid + QLatin1Char(':') + did.pid;
    return did.vid + QLatin1Char(':') + did.pid + QLatin1Char('-') + did.location;
}
} // namespace

// Replaces the process-wide factory. Passing an empty function turns camera service setup off,
// because onInterfaceAdded checks the factory before calling it.
void DeviceController::Impl::setCameraServiceFactory(CameraServiceFactory factory)
{
    cameraServiceFactory() = std::move(factory);
}

// ---- construction ------------------------------------------------------------------------

DeviceController::Impl::Impl(DeviceController &o, usb::Backend &backend)
    : owner(o), catalog(DeviceCatalog::loadBuiltIn())
{
    // These types travel through queued connections, including the monitor's interface signals
    // connected below, so they must be registered before those connections can deliver them.
    qRegisterMetaType<usb::InterfaceType>("usb::InterfaceType");
    qRegisterMetaType<usb::hid::UsageType>("usb::hid::UsageType");
    qRegisterMetaType<zmd::DeviceState>("zmd::DeviceState");
    qRegisterMetaType<zmd::fw::UpgradeState>("zmd::fw::UpgradeState");
    // Each composite device gets these controllers as raw pointers. The destructor body drops
    // every composite before these members are destroyed.
    hidController = std::make_unique<usb::hid::Controller>(backend);
    uvcController = std::make_unique<usb::uvc::Controller>(backend);
    monitor = std::make_unique<DeviceMonitor>(backend);
    monitor->setSupportedVids(catalog.supportedVids);
    monitor->setSupportedPids(catalog.supportedPids);
    // A direct connection: the HID enumeration runs on whichever thread the monitor emits from,
    // without waiting for the Impl's event loop.
    connect(monitor.get(), &DeviceMonitor::devicesChanged, hidController.get(),
            [hid = hidController.get()] { hid->enumerate(); }, Qt::DirectConnection);
    // Queued connections, so both handlers run on the Impl's own thread even when a scan on a pool
    // thread emits the signal.
    connect(monitor.get(), &DeviceMonitor::interfaceAdded, this, &Impl::onInterfaceAdded, Qt::QueuedConnection);
    connect(monitor.get(), &DeviceMonitor::interfaceRemoved, this, &Impl::onInterfaceRemoved, Qt::QueuedConnection);
}

DeviceController::Impl::~Impl()
{
    // A scan still running uses the monitor and the HID layer.
    while (runningScans->load() > 0)
        QThread::msleep(5);
    // Stops further interface events from reaching this object while its maps are being emptied.
    monitor->disconnect(this);
    // Detaches every member from its logical device before any composite is freed. As a result,
    // removeCompositeDevice later finds nothing to remove and emits no deviceRemoved during
    // teardown.
    for (auto &[id, ld] : logicalDevices)
        for (CompositeDevice *d : ld->mediaDevices())
            ld->removeMediaDevice(d->id());
    // dropComposite erases the entry it is given, so each pass removes exactly one composite and
    // the loop ends once the map is empty.
    while (!compositeDevices.empty())
        dropComposite(compositeDevices.begin()->first);
    logicalDevices.clear();
}

// ---- scans and interface events ------------------------------------------------------------

void DeviceController::Impl::enumerateDevices()
{
    qCDebug(lcCtrl) << "Starting device enumeration";
    // The counter is shared rather than owned, so the pool task can still decrement it while the
    // destructor waits for it to reach zero.
    auto running = runningScans;
    ++*running;
    DeviceMonitor *mon = monitor.get();
    // The QPointer lets the scan task check whether the Impl still exists before posting the
    // finish signal back to it.
    QPointer<Impl> self(this);
    zmd::startOnPool(*QThreadPool::globalInstance(), [mon, running, self] {
        qCDebug(lcCtrl) << "Device enumeration thread started";
        mon->enumerateDevices();
        qCDebug(lcCtrl) << "Device enumeration thread completed";
        // Queued behind the interface events of this scan.
        if (self)
            QMetaObject::invokeMethod(self.data(), [self] {
                // Checked again on the Impl's thread, where the posted call runs; the Impl may
                // have gone between posting and running.
                if (self)
                    emit self->owner.enumerationFinished();
            }, Qt::QueuedConnection);
        // Decremented last, after the post, so the destructor cannot pass its wait while this task
        // still uses mon or self.
        --*running;
    });
}

// Handles one interface event. It rewrites the record's name for display, drops audio from PIDs
// the catalog ignores, finds or creates the composite device, and adds the interface together with
// any HID interfaces held for this id. Only a device created by this event is then paired into a
// logical device.
void DeviceController::Impl::onInterfaceAdded(usb::InterfaceType type, QJsonObject record)
{
    // The name is replaced only when vid, pid and name are all present. The rewritten record is
    // what the device receives, and what is stored if the interface has to wait.
    if (record.contains(usb::record::kVid) && record.contains(usb::record::kPid)
        && record.contains(usb::record::kName))
        record.insert(usb::record::kName, catalog.displayName(record.value(usb::record::kVid).toString(),
                                                                  record.value(usb::record::kPid).toString(),
                                                                  record.value(usb::record::kName).toString()));
    const QString id = record.value(usb::record::kDeviceId).toString();
    const DeviceId did(id);
    if (type == usb::InterfaceType::UAC && catalog.ignoreUacPids.contains(did.pid)) {
        qCInfo(lcCtrl) << "Ignoring UAC interface for device" << id << "(microphone filtered)";
        return;
    }
    qCInfo(lcCtrl) << "Interface added:" << type << "for device" << id;
    // The lock is held from here to the end of the method, including pairing in
    // addCompositeDevice; every early return releases it.
    QMutexLocker locker(&mutex);

    bool created = false;
    CompositeDevice *device = compositeDevice(id);
    if (!device) {
        // Recovery is decided by PID alone. A recovery PID creates a camera even from a HID
        // interface, named from the catalog's recovery table.
        const bool recovery = catalog.recoveryPids.contains(did.pid);
        std::shared_ptr<CompositeDevice> made;
        switch (type) {
        case usb::InterfaceType::HID:
            // A normal HID interface cannot create a device on its own. It waits under its id
            // until a video or audio interface with the same id creates one, or until its own
            // removal event deletes it.
            if (!recovery) {
                pendingHidInterfaces[id].append({type, record});
                return;
            }
            made = std::make_shared<CameraDevice>(id, hidController.get(), uvcController.get());
            made->setRecovery(true);
            made->setName(catalog.recoveryPids.value(did.pid));
            break;
        case usb::InterfaceType::UVC:
        case usb::InterfaceType::UAC:
            // The catalog decides the kind: the audio function of a camera that keeps its
            // microphone may well arrive before its video.
            if (type == usb::InterfaceType::UVC || catalog.cameraOnlyPids.contains(did.pid)) {
                made = std::make_shared<CameraDevice>(id, hidController.get(), uvcController.get());
            } else {
                // The third argument is -1 when background reads are off, 5000 while update
                // protection is active, and 100 otherwise. It is fixed when the bar is created.
                auto bar = std::make_shared<BarDevice>(id, hidController.get(),
                                                       !backgroundReads ? -1 : protection.active() ? 5000 : 100);
                // The cache may be null if setSchemaCacheFile was given an empty path; the bar
                // keeps whatever cache was current at creation.
                bar->setSchemaCache(schemaCache);
                made = std::move(bar);
            }
            break;
        default:
            qCWarning(lcCtrl) << "Couldn't create device." << type;
            return;
        }
        device = made.get();
        // Creation only ever makes a CameraDevice or a BarDevice, so anything that is not a camera
        // is logged as a bar.
        const zmd::DeviceType kind = qobject_cast<CameraDevice *>(device) ? zmd::DeviceType::Camera : zmd::DeviceType::Bar;
        qCInfo(lcCtrl) << "Created composite device" << id << kind;
        compositeDevices[id] = made;
        created = true;
        // Registered before services are set up, because the factory asks the coordinator for this
        // id's service manager.
        ServiceCoordinator::instance().registerDevice(device);
        if (auto *camera = qobject_cast<CameraDevice *>(device)) {
            qCDebug(lcCtrl) << "Setting up services for camera device" << id;
            if (cameraServiceFactory())
                cameraServiceFactory()(camera, ServiceCoordinator::instance().getServiceManager(id));
            qCDebug(lcCtrl) << "Services registered for camera" << id;
        }
        // Queued and bound to the id rather than the pointer, so the handler still works after the
        // device has been dropped during its restart.
        connect(device, &CompositeDevice::deviceWillRestart, this, [this, id] { onDeviceWillRestart(id); },
                Qt::QueuedConnection);
    }

    // A node that exists but may not be opened: remembered for the listing, said once per node.
    auto noteDenied = [&](const QString &path) {
        // A node is recorded only when it is not already listed for this id and really refuses
        // access, so nodeAccessDenied fires once per node until its removal clears the entry.
        if (deniedNodes.value(id).contains(path) || !usb::nodeAccessDenied(path))
            return;
        deniedNodes[id].append(path);
        qCWarning(lcCtrl).noquote() << "No access to" << path << "of device" << id
                                    << "- the udev rules are not installed";
        emit owner.nodeAccessDenied(path);
    };
    // Adds one interface to the device. For HID, it first refreshes the HID cache when the cache
    // knows no usage pages for the path. On failure it checks whether the node refused access.
    auto addOne = [&](usb::InterfaceType t, const QJsonObject &r) {
        // The HID cache may predate this device when a plug and an unplug kept the count.
        if (t == usb::InterfaceType::HID
            && hidController->getUsagePages(r.value(usb::record::kPath).toString()).isEmpty())
            hidController->enumerate();
        if (device->addInterface(t, r)) {
            qCDebug(lcCtrl) << "Added interface" << t << r.value(usb::record::kPath).toString() << id;
            return true;
        }
        qCDebug(lcCtrl) << "Couldn't add interface" << t << "to device" << id;
        noteDenied(r.value(usb::record::kPath).toString());
        return false;
    };
    // The held HID interfaces are handed over and taken off the waiting list only when the
    // triggering interface was added. On failure they stay waiting for a later interface of the
    // same id.
    if (addOne(type, record)) {
        const auto pending = pendingHidInterfaces.take(id);
        for (const auto &[t, r] : pending)
            addOne(t, r);
    } else {
        // The HID nodes waiting for this device are just as closed to the user: name them too.
        for (const auto &[t, r] : pendingHidInterfaces.value(id))
            noteDenied(r.value(usb::record::kPath).toString());
    }

    if (created) {
        // The pairing keys are the lowercased serial plus up to two lowercased pairing keys, all
        // from the record that created the device. Example: serial "AB" and one key "Cd" give
        // ["ab", "cd"]. Later interfaces of the same id join the device without pairing it again.
        const QString serial = record.value(usb::record::kSerialNumber).toString().toLower();
        QStringList keys{serial};
        for (const char *k : {usb::record::kPairingKey0, usb::record::kPairingKey1})
            if (record.contains(QLatin1String(k)))
                keys << record.value(QLatin1String(k)).toString().toLower();
        addCompositeDevice(id, serial, keys);
    }
}

// Places a newly created composite device into a logical device and announces the result.
// Non-pairable PIDs go to the logical device of their location. Pairable ones are first matched
// against every existing logical device, then fall back to the location's entry, and finally to a
// new entry.
void DeviceController::Impl::addCompositeDevice(const QString &id, const QString &serial, const QStringList &keys)
{
    // If the lookup misses, the composite stays in the map but belongs to no logical device, and
    // nothing is announced.
    CompositeDevice *device = compositeDevice(normalisedId(id));
    if (!device)
        return;
    qCInfo(lcCtrl).noquote() << "+++ Pairing composite device" << id << device->name() << "S/N:" << serial
                             << "using keys:\n" << "  " + keys.join(QStringLiteral("\n    "));
    qCDebug(lcCtrl) << "Starting pairing logic for device ID:" << id;
    const DeviceId did(id);
    const QString location = did.location;

    if (!pairing::isPairablePid(did.pid)) {
        qCInfo(lcCtrl) << "Device" << id << "with PID" << did.pid
                       << "is not a pairable device - creating standalone LogicalDevice";
        auto it = logicalDevices.find(location);
        // The first device at this location gets a fresh logical device that owns it, and
        // deviceAdded is emitted for the location.
        if (it == logicalDevices.end()) {
            LogicalDevice *ld = createLogicalDevice(location, serial, keys, device);
            qCInfo(lcCtrl) << "Created NEW standalone logical device" << location;
            qCInfo(lcCtrl) << "+++ Added standalone composite device" << id;
            connectCompositeRelays(device, ld->id());
            emit owner.deviceAdded(ld->id());
            return;
        }
        qCInfo(lcCtrl) << "Found EXISTING standalone logical device" << location;
        // addMediaDevice can refuse. A refused device still gets a logical device of its own
        // through placeRefusedDevice.
        if (it->second->addMediaDevice(device)) {
            qCInfo(lcCtrl) << "+++ Added standalone composite device" << id;
            connectCompositeRelays(device, location);
            emit owner.deviceDetailsChanged(location);
            return;
        }
        placeRefusedDevice(id, serial, keys, device);
        return;
    }

    qCInfo(lcCtrl) << "Device" << id << "with PID" << did.pid
                   << "is a pairable Sonra bar component - proceeding with pairing logic";
    // The candidates are built in map order, and order keeps the same indices, so match.index maps
    // back to its LogicalDevice.
    QList<pairing::Candidate> candidates;
    QList<LogicalDevice *> order;
    for (const auto &[ldId, ld] : logicalDevices) {
        CompositeDevice *primary = ld->primaryDevice();
        candidates.append({ldId, ld->pairingKeys(), primary ? DeviceId(primary->id()).pid : QString(),
                           int(ld->mediaDevices().size()), ld->formerMembers(), ld->isLocked()});
        order.append(ld.get());
    }
    // The callback reads each candidate's known details without starting device reads. The final
    // argument tells the matcher whether the new device is a camera.
    const pairing::Match match = pairing::findCandidate(id, serial, keys, candidates, [&order](int i) {
        const QVariantMap d = order[i]->getDetails(false);
        return qMakePair(d.value(QString::fromLatin1(details::kName)).toString(),
                         d.value(QString::fromLatin1(details::kId)).toString());
    }, qobject_cast<CameraDevice *>(device) != nullptr);
    if (match.found()) {
        LogicalDevice *candidate = order[match.index];
        qCInfo(lcCtrl) << "Pairing successful using method:" << match.method;
        // A matched logical device can still refuse the device; the code then falls through to the
        // location-keyed path below.
        if (candidate->addMediaDevice(device)) {
            pairedInto(device, candidate);
            return;
        }
        qCWarning(lcCtrl) << "    This means we're trying to add a second device of the same type";
        qCWarning(lcCtrl) << "    Creating NEW LogicalDevice instead";
    }
    qCInfo(lcCtrl) << "No match found - will create new logical device with ID:" << location;
    auto it = logicalDevices.find(location);
    // Also tried after a refused match. A second refusal sends the device to placeRefusedDevice.
    if (it != logicalDevices.end()) {
        if (it->second->addMediaDevice(device)) {
            // The logical device keyed by this location takes it after all.
            pairedInto(device, it->second.get());
            return;
        }
        placeRefusedDevice(id, serial, keys, device);
        return;
    }
    LogicalDevice *ld = createLogicalDevice(location, serial, keys, device);
    qCInfo(lcCtrl) << "Created NEW logical device" << ld->id() << "for device" << id;
    announceNewLogicalDevice(device, ld);
}

// Callers first check that ldId is absent. On an existing key, emplace keeps the old entry and the
// device is added to it. Logical-device signals are wired here once; composite relays are wired by
// the callers.
LogicalDevice *DeviceController::Impl::createLogicalDevice(const QString &ldId, const QString &serial,
                                                           const QStringList &keys, CompositeDevice *device)
{
    auto it = logicalDevices.emplace(ldId, std::make_unique<LogicalDevice>(ldId, serial, keys)).first;
    LogicalDevice *ld = it->second.get();
    ld->addMediaDevice(device);
    connectLogicalDevice(ld);
    return ld;
}

void DeviceController::Impl::placeRefusedDevice(const QString &id, const QString &serial, const QStringList &keys,
                                                CompositeDevice *device)
{
    // The location's logical device holds another device of this kind: the device still gets
    // one of its own, keyed by its full id, rather than stay open and invisible.
    qCWarning(lcCtrl) << "Logical device" << DeviceId(id).location << "already exists and refused" << id;
    // Keyed by the full composite id, so a later attempt for the same id reuses this entry instead
    // of creating another one.
    auto it = logicalDevices.find(id);
    if (it != logicalDevices.end()) {
        if (it->second->addMediaDevice(device))
            pairedInto(device, it->second.get());
        else
            qCWarning(lcCtrl) << "Logical device" << id << "refused its own device";
        return;
    }
    LogicalDevice *ld = createLogicalDevice(id, serial, keys, device);
    qCInfo(lcCtrl) << "Created NEW logical device" << ld->id() << "for device" << id;
    announceNewLogicalDevice(device, ld);
}

// Used whenever a device joins an existing logical device. Relays point at that logical id, and
// listeners get deviceDetailsChanged rather than deviceAdded.
void DeviceController::Impl::pairedInto(CompositeDevice *device, LogicalDevice *ld)
{
    connectCompositeRelays(device, ld->id());
    qCInfo(lcCtrl) << "+++ Added composite device" << device->id();
    qCInfo(lcCtrl) << "*** Pairing completed for EXISTING LogicalDevice" << ld->id();
    qCInfo(lcCtrl) << "    LogicalDevice now has" << ld->mediaDevices().size() << "devices";
    qCInfo(lcCtrl) << "    Emitting deviceDetailsChanged (NOT deviceAdded)";
    emit owner.deviceDetailsChanged(ld->id());
}

// Only a brand-new logical device gets deviceAdded. A device with a pairing PID from the catalog
// also starts the logical device's pairing timer first.
void DeviceController::Impl::announceNewLogicalDevice(CompositeDevice *device, LogicalDevice *ld)
{
    connectCompositeRelays(device, ld->id());
    qCInfo(lcCtrl) << "+++ Added composite device" << device->id();
    if (catalog.pairingPids.contains(DeviceId(device->id()).pid))
        ld->startPairingTimer();
    qCInfo(lcCtrl) << "*** EMITTING deviceAdded signal for LogicalDevice:" << ld->id();
    qCInfo(lcCtrl) << "    This should appear in the Devices menu";
    emit owner.deviceAdded(ld->id());
}

// Reverses onInterfaceAdded for one interface. It removes the interface by path from the HID
// waiting list and from the denied-node list, then from the composite device, and drops the device
// once it has no interfaces left.
void DeviceController::Impl::onInterfaceRemoved(usb::InterfaceType type, const QJsonObject &record)
{
    const QString id = record.value(usb::record::kDeviceId).toString();
    QMutexLocker locker(&mutex);
    // A HID interface that never got its device leaves the waiting list.
    auto pending = pendingHidInterfaces.find(id);
    if (pending != pendingHidInterfaces.end()) {
        const QString path = record.value(usb::record::kPath).toString();
        // Matched by path, since the removal record need not equal the stored one field for field.
        pending->removeIf([&](const auto &p) { return p.second.value(usb::record::kPath).toString() == path; });
        if (pending->isEmpty())
            pendingHidInterfaces.erase(pending);
    }
    auto denied = deniedNodes.find(id);
    if (denied != deniedNodes.end()) {
        denied->removeAll(record.value(usb::record::kPath).toString());
        if (denied->isEmpty())
            deniedNodes.erase(denied);
    }
    CompositeDevice *device = compositeDevice(id);
    if (!device)
        return;
    if (device->removeInterface(type, record))
        qCDebug(lcCtrl) << "Removed interface" << type << "from device" << id;
    if (!device->hasInterfaces()) {
        qCInfo(lcCtrl) << "Removing device" << id;
        dropComposite(id);
    }
}

// Tears down one composite device in a fixed order. It forgets the device's denied nodes, takes
// its relay connections, unregisters it from the coordinator, and detaches it from logical
// devices, which may erase and announce empty ones. Only after freeing it does it cut the relays.
void DeviceController::Impl::dropComposite(const QString &compositeId)
{
    auto it = compositeDevices.find(compositeId);
    if (it == compositeDevices.end())
        return;
    deniedNodes.remove(compositeId);
    const QList<QMetaObject::Connection> relays = compositeConnections.take(compositeId);
    // The coordinator may already be gone at shutdown; unregistering is then skipped.
    if (ServiceCoordinator::isAlive())
        ServiceCoordinator::instance().unregisterDevice(it->second.get());
    removeCompositeDevice(compositeId);
    // Moved out before the erase. reset() releases this reference, and the device is destroyed
    // here only if no other shared_ptr still holds it.
    std::shared_ptr<CompositeDevice> device = std::move(it->second);
    compositeDevices.erase(it);
    // The relays stay until the device is gone: its destruction waits for the task that is
    // running, and a change that task completes (a setter acknowledged just before the device
    // dropped off) must still reach the listeners.
    device.reset();
    for (const auto &c : relays)
        QObject::disconnect(c);
}

// Removes the member from every logical device that holds it. A logical device left empty is
// erased and announced with deviceRemoved unless it is locked; a locked one stays in the map with
// no members until it unlocks.
void DeviceController::Impl::removeCompositeDevice(const QString &id)
{
    // Erasure is deferred to a second loop, so the map is not modified while the first loop
    // iterates over it.
    QStringList scheduled;
    for (auto &[ldId, ld] : logicalDevices) {
        if (!ld->removeMediaDevice(id))
            continue;
        qCDebug(lcCtrl) << "Removed media device from logical device" << ldId;
        if (!ld->mediaDevices().isEmpty())
            qCDebug(lcCtrl) << "Logical device is not empty";
        else if (ld->isLocked())
            qCDebug(lcCtrl) << "Logical device" << ldId << "is empty but" << "is locked, not removing it.";
        else
            scheduled << ldId;
    }
    for (const QString &ldId : scheduled) {
        auto it = logicalDevices.find(ldId);
        const QString name = it->second->name();
        // Unplugged in the middle of its update (not a restart the update announced): the
        // worker's own failure can no longer reach the session, so end it here, or the update
        // protection would stay on for good.
        if (it->second->deviceState() == zmd::DeviceState::Upgrading) {
            qCWarning(lcCtrl) << "Logical device" << ldId << "removed during its firmware update - the update failed";
            it->second->reportFwUpgradeError(QStringLiteral("The device was disconnected during the firmware update."));
        }
        // Emitted while the entry still exists; the name was copied above, so the signal carries
        // it even though the entry is erased next.
        emit owner.deviceRemoved(ldId, name);
        logicalDevices.erase(it);
        qCDebug(lcCtrl) << "Logical device" << ldId << "removed";
    }
}

// ---- relays and protection -----------------------------------------------------------------

void DeviceController::Impl::connectLogicalDevice(LogicalDevice *ld)
{
    // Every relay is queued and captures the logical id by value, so the owner's signals are
    // emitted on the Impl's thread under that id.
    const QString id = ld->id();
    qCDebug(lcCtrl) << "Setting up LogicalDevice signal connections for" << id;
    DeviceController *o = &owner;
    const auto q = Qt::QueuedConnection;
    // When a logical device unlocks, an entry that is empty and unlocked is erased here, because
    // removeCompositeDevice skipped it while it was locked.
    connect(ld, &LogicalDevice::lockChanged, this, [this, o, id](bool locked) {
        emit o->deviceLockChanged(id, locked);
        if (locked)
            return;
        // A device whose watchdog gave up does not come back: drop its empty entry.
        QMutexLocker locker(&mutex);
        auto it = logicalDevices.find(id);
        if (it != logicalDevices.end() && it->second->mediaDevices().isEmpty() && !it->second->isLocked()) {
            const QString name = it->second->name();
            emit o->deviceRemoved(id, name);
            logicalDevices.erase(it);
            qCDebug(lcCtrl) << "Logical device" << id << "removed";
        }
    }, q);
    connect(ld, &LogicalDevice::deviceDetailsChanged, this, [o, id] { emit o->deviceDetailsChanged(id); }, q);
    connect(ld, &LogicalDevice::deviceStateChanged, this, [this, o, id](zmd::DeviceState s) {
        // Entering Upgrading raises update protection before listeners hear of the state change,
        // so getVolatileDetails already returns nothing to them.
        if (s == zmd::DeviceState::Upgrading) {
            protection.updateStarted();
            qCInfo(lcCtrl) << "Firmware update started for" << id << "- background work disabled";
        }
        emit o->deviceStateChanged(id, s);
    }, q);
    connect(ld, &LogicalDevice::fwUpgradeStateChanged, this,
            [o, id](zmd::fw::UpgradeState s) { emit o->fwUpgradeStateChanged(id, s); }, q);
    connect(ld, &LogicalDevice::fwUpgradeProgressChanged, this,
            [o, id](int p) { emit o->fwUpgradeProgressChanged(id, p); }, q);
    connect(ld, &LogicalDevice::errorStringChanged, this,
            [o, id](const QString &e) { emit o->errorStringChanged(id, e); }, q);
    connect(ld, &LogicalDevice::fwUpgradeErrorOccured, this, [this, o, id] {
        qCInfo(lcCtrl) << "Firmware update failed/timed out for" << id << "- clearing flag immediately";
        // release() reports any device still upgrading and whether protection actually dropped.
        // Only an actual drop refreshes every logical device's details.
        const UpdateProtection::Decision d = protection.release();
        if (!d.upgrading.isEmpty())
            qCInfo(lcCtrl) << "Logical device" << d.upgrading << "still upgrading - keeping protection active";
        if (d.lowered)
            protectionLowered();
        emit o->fwUpgradeErrorOccured(id);
    }, q);
    connect(ld, &LogicalDevice::fwUpgradeCompleted, this, [this, o, id] {
        qCInfo(lcCtrl) << "Firmware update completed for" << id;
        qCInfo(lcCtrl) << "Waiting" << 7000 << "ms for device stabilization before refresh";
        // Sequence after completion: fwUpgradeCompleted goes out at once; 7000 ms later (scaled) a
        // rescan starts; 2000 ms after that protection is released.
        QTimer::singleShot(zmd::scaledMs(7000), this, [this, id] {
            qCInfo(lcCtrl) << "Device stabilization period elapsed for" << id;
            qCInfo(lcCtrl) << "Starting device re-enumeration after firmware update completion";
            enumerateDevices();
            QTimer::singleShot(zmd::scaledMs(2000), this, [this] {
                const UpdateProtection::Decision d = protection.release();
                if (!d.upgrading.isEmpty())
                    qCInfo(lcCtrl) << "Logical device" << d.upgrading << "still upgrading - keeping protection active";
                // A restart window still open lowers it itself when it ends.
                if (d.lowered) {
                    qCInfo(lcCtrl) << "Firmware update flag cleared - device re-enumeration complete";
                    protectionLowered();
                }
            });
        });
        emit o->fwUpgradeCompleted(id);
    }, q);
    connect(ld, &LogicalDevice::fwUpdateComponentChanged, this,
            [o, id](const QString &c) { emit o->fwUpdateComponentChanged(id, c); }, q);
    connect(ld, &LogicalDevice::factoryResetFinished, this, [o, id](bool ok) { emit o->factoryResetFinished(id, ok); }, q);
    qCDebug(lcCtrl) << "LogicalDevice signal connections complete for" << id;
}

namespace {
// Each camera change signal and the controller signal that carries it with the logical id.
using CameraSignal = void (CameraDevice::*)(int);
using ControllerSignal = void (DeviceController::*)(QString, int);
// connectCompositeRelays connects each pair with one generic lambda. A camera int signal added
// here is relayed without more code, provided the controller has a matching (QString, int) signal.
const std::pair<CameraSignal, ControllerSignal> kCameraRelays[] = {
    {&CameraDevice::ePtzAutoFramingChanged, &DeviceController::ePtzAutoFramingChanged},
    {&CameraDevice::ePtzTilingChanged, &DeviceController::ePtzTilingChanged},
    {&CameraDevice::ePtzMaxZoomChanged, &DeviceController::ePtzMaxZoomChanged},
    {&CameraDevice::ePtzMirroringChanged, &DeviceController::ePtzMirroringChanged},
    {&CameraDevice::microphoneActiveChanged, &DeviceController::microphoneActiveChanged},
    {&CameraDevice::ePtzHMirroringChanged, &DeviceController::ePtzHMirroringChanged},
    {&CameraDevice::ePtzRotate180Changed, &DeviceController::ePtzRotate180Changed},
    {&CameraDevice::goToEPtzPositionChanged, &DeviceController::goToEPtzPositionChanged},
    {&CameraDevice::saveToEPtzPositionChanged, &DeviceController::saveToEPtzPositionChanged},
    {&CameraDevice::maxMaxZoomChanged, &DeviceController::maxMaxZoomChanged},
    {&CameraDevice::usbStandardChanged, &DeviceController::usbStandardChanged},
    {&CameraDevice::lensOptionsChanged, &DeviceController::lensOptionsChanged},
    {&CameraDevice::lensPositionChanged, &DeviceController::lensPositionChanged},
    {&CameraDevice::peopleCountChanged, &DeviceController::peopleCountChanged},
    {&CameraDevice::snapshotReady, &DeviceController::snapshotReady},
};
} // namespace

// Rewires a composite's signals to the logical id it now belongs to. Old connections for this
// composite id are cut first, so calling again after re-pairing neither relays twice nor uses a
// stale id. The list is kept so that dropComposite can cut it.
void DeviceController::Impl::connectCompositeRelays(CompositeDevice *device, const QString &ldId)
{
    DeviceController *o = &owner;
    const auto q = Qt::QueuedConnection;
    QList<QMetaObject::Connection> &conns = compositeConnections[device->id()];
    for (const auto &c : std::as_const(conns))
        QObject::disconnect(c);
    conns.clear();
    const QString id = ldId;
    conns << connect(device, &CompositeDevice::ucProfileChanged, this, [o, id](int v) { emit o->ucProfileChanged(id, v); }, q);
    conns << connect(device, &CompositeDevice::fwAutoUpdateChanged, this, [o, id](int v) { emit o->fwAutoUpdateChanged(id, v); }, q);
    if (auto *bar = qobject_cast<BarDevice *>(device)) {
        conns << connect(bar, &BarDevice::hidSettingsChanged, this,
                         [o, id](const QJsonObject &s) { emit o->hidSettingsChanged(id, s); }, q);
        conns << connect(bar, &BarDevice::hidSettingsWriteFinished, this,
                         [o, id](bool ok, const QString &e) { emit o->hidSettingsWriteFinished(id, ok, e); }, q);
    }
    if (auto *cam = qobject_cast<CameraDevice *>(device)) {
        conns << connect(cam, &CameraDevice::uvcSettingsChanged, this,
                         [o, id](const QJsonObject &s) { emit o->uvcSettingsChanged(id, s); }, q);
        for (const auto &[from, to] : kCameraRelays)
            conns << connect(cam, from, this, [o, id, to = to](int v) { emit (o->*to)(id, v); }, q);
        conns << connect(cam, &CameraDevice::thumbnailDownloadFailed, this,
                         [o, id](int index, bool missing) { emit o->thumbnailDownloadFailed(id, index, missing); }, q);
    }
}

// Raises protection for a restart, then ends the window 3000 ms (scaled) later. If the logical
// device is still Upgrading, its id is passed so that protection stays on while that update runs.
void DeviceController::Impl::onDeviceWillRestart(const QString &compositeId)
{
    qCInfo(lcCtrl) << "Device restart initiated for" << compositeId << "- enabling protection";
    protection.restartAnnounced();
    QTimer::singleShot(zmd::scaledMs(3000), this, [this, compositeId] {
        // Looked up by composite id first. A device that has dropped off during its restart is no
        // longer a member, so the location's logical device stands in.
        LogicalDevice *ld = logicalDeviceOf(compositeId);
        if (!ld) {
            // The device is away: its logical device is the one that kept its location.
            ld = logicalDevice(DeviceId(compositeId).location);
        }
        const UpdateProtection::Decision d =
            protection.restartWindowEnded(ld && ld->deviceState() == zmd::DeviceState::Upgrading ? ld->id() : QString());
        if (!d.upgrading.isEmpty())
            qCInfo(lcCtrl) << "Logical device" << d.upgrading << "still upgrading - keeping protection active";
        else if (d.restartPending)
            qCInfo(lcCtrl) << "Another device restart is still protected - keeping protection active";
        else
            qCInfo(lcCtrl) << "Device restart protection cleared for" << compositeId;
        if (d.lowered)
            protectionLowered();
    });
}

void DeviceController::Impl::protectionLowered()
{
    // The ids are collected under the lock and emitted after it is released, so the mutex is not
    // held while listeners run.
    QStringList ids;
    {
        QMutexLocker locker(&mutex);
        for (const auto &[id, ld] : logicalDevices)
            ids << id;
    }
    for (const QString &id : std::as_const(ids))
        emit owner.deviceDetailsChanged(id);
}

// Returns the first logical device in map order that is Upgrading, or an empty string when none
// is.
QString DeviceController::Impl::upgradingDevice() const
{
    for (const auto &[id, ld] : logicalDevices)
        if (ld->deviceState() == zmd::DeviceState::Upgrading)
            return id;
    return {};
}

// ---- lookups ---------------------------------------------------------------------------------

LogicalDevice *DeviceController::Impl::logicalDevice(const QString &id) const
{
    auto it = logicalDevices.find(id);
    return it == logicalDevices.end() ? nullptr : it->second.get();
}

// A linear search over every member of every logical device; it returns null when the composite
// belongs to none.
LogicalDevice *DeviceController::Impl::logicalDeviceOf(const QString &compositeId) const
{
    for (const auto &[id, ld] : logicalDevices)
        for (CompositeDevice *d : ld->mediaDevices())
            if (d->id() == compositeId)
                return ld.get();
    return nullptr;
}

CompositeDevice *DeviceController::Impl::compositeDevice(const QString &id) const
{
    auto it = compositeDevices.find(id);
    return it == compositeDevices.end() ? nullptr : it->second.get();
}

// Picks the first member of the logical device that fits kind; Primary takes the first member in
// mediaDevices order. It returns null, with a debug line naming signature and id, for a missing or
// locked logical device, a member of the wrong kind, or a recovery member when checkRecovery is
// set.
CompositeDevice *DeviceController::Impl::target(const char *signature, const QString &id, Target kind,
                                                bool checkRecovery) const
{
    LogicalDevice *ld = logicalDevice(id);
    CompositeDevice *member = nullptr;
    if (ld && !ld->isLocked()) {
        for (CompositeDevice *d : ld->mediaDevices()) {
            if (kind == Target::Primary
                || (kind == Target::Camera && qobject_cast<CameraDevice *>(d))
                || (kind == Target::Bar && qobject_cast<BarDevice *>(d))) {
                member = d;
                break;
            }
        }
        if (member && checkRecovery && member->isRecovery())
            member = nullptr;
    }
    if (!member)
        qCDebug(lcCtrl) << signature << "feature not supported" << "key:" << id;
    return member;
}

QVariantMap DeviceController::Impl::getVolatileDetails(const QString &id, bool startReads)
{
    // While protection is active, every id gets an empty map, so callers start no reads and see no
    // details during an update.
    if (protection.active()) {
        qCDebug(lcCtrl) << "Skipping getVolatileDetails for" << id << "- firmware update in progress";
        return {};
    }
    LogicalDevice *ld = logicalDevice(id);
    return ld ? ld->getDetails(startReads) : QVariantMap{};
}

// Calls deviceTypeFor with the primary's PID and the known details, without starting reads. A
// second member makes an audio-and-video device count as a bar.
zmd::DeviceType DeviceController::Impl::getDeviceType(const QString &id)
{
    LogicalDevice *ld = logicalDevice(id);
    if (!ld)
        return zmd::DeviceType::Unknown;
    CompositeDevice *primary = ld->primaryDevice();
    return deviceTypeFor(catalog, primary ? DeviceId(primary->id()).pid : QString(), ld->getDetails(false),
                         ld->secondaryDevice() != nullptr);
}

// ---- public object -----------------------------------------------------------------------------

DeviceController::DeviceController(usb::Backend &backend, QObject *parent)
    : QObject(parent), d(std::make_unique<Impl>(*this, backend))
{
}

// Gives callers outside the class the private Impl; the pointer is valid only while the controller
// lives.
DeviceController::Impl *controllerImpl(const DeviceController &controller)
{
    return controller.d.get();
}

DeviceController::~DeviceController() = default;

const DeviceCatalog &DeviceController::catalog() const
{
    return d->catalog;
}

void DeviceController::setSupportedVids(const QStringList &vids)
{
    d->monitor->setSupportedVids(vids);
}

QStringList DeviceController::supportedVids() const
{
    return d->monitor->supportedVids();
}

QStringList DeviceController::getDeviceIds() const
{
    QStringList ids;
    for (const auto &[id, ld] : d->logicalDevices)
        ids << id;
    return ids;
}

QVariantMap DeviceController::getVolatileDetails(const QString &id) const
{
    return d->getVolatileDetails(id);
}

void DeviceController::setBackgroundReads(bool enabled)
{
    d->backgroundReads = enabled;
}

void DeviceController::setSchemaCacheFile(const QString &path)
{
    // An empty path turns the cache off for bars created from now on; bars that already exist keep
    // the cache they were given.
    d->schemaCache = path.isEmpty() ? nullptr : std::make_shared<zmd::bar::SchemaCache>(path);
}

QVariantMap DeviceController::getKnownDetails(const QString &id) const
{
    // Same as getVolatileDetails, including the protection check, but it never starts the first
    // firmware read.
    return d->getVolatileDetails(id, false);
}

zmd::DeviceType DeviceController::getDeviceType(const QString &id) const
{
    return d->getDeviceType(id);
}

CameraDevice *DeviceController::getCameraDevice(const QString &id) const
{
    LogicalDevice *ld = d->logicalDevice(id);
    if (!ld)
        return nullptr;
    // With two members the secondary is the camera candidate, with one the primary; qobject_cast
    // gives null when that member is not a camera.
    CompositeDevice *dev = ld->secondaryDevice() ? ld->secondaryDevice() : ld->primaryDevice();
    return qobject_cast<CameraDevice *>(dev);
}

// Lists the denied node paths of every member, in member order; an unknown id gives an empty list.
QStringList DeviceController::getInaccessibleNodes(const QString &id) const
{
    QMutexLocker locker(&d->mutex);
    LogicalDevice *ld = d->logicalDevice(id);
    if (!ld)
        return {};
    QStringList nodes;
    for (CompositeDevice *member : ld->mediaDevices())
        nodes << d->deniedNodes.value(member->id());
    return nodes;
}

QString DeviceController::getSerialNumber(const QString &id) const
{
    LogicalDevice *ld = d->logicalDevice(id);
    return ld ? ld->serialNumber() : QString();
}

bool DeviceController::resetFactoryParameters(const QString &id)
{
    LogicalDevice *ld = d->logicalDevice(id);
    return ld ? ld->resetFactoryParameters() : false;
}

bool DeviceController::isFwUpdateInProgress() const
{
    return d->protection.active();
}

void DeviceController::enumerateDevices()
{
    d->enumerateDevices();
}

void DeviceController::startMonitoring()
{
    d->monitor->startMonitoring();
}

// Acts like an unplug and replug of the primary member: it drops the member now, clears the
// monitor's state, and 2000 ms (scaled) later re-adds the member's still-known interfaces and
// rescans.
void DeviceController::reconnectDevice(const QString &id)
{
    qCInfo(lcCtrl) << "Manually reconnecting device:" << id;
    QMutexLocker locker(&d->mutex);
    LogicalDevice *ld = d->logicalDevice(id);
    if (!ld) {
        qCWarning(lcCtrl) << "Cannot reconnect: logical device not found:" << id;
        return;
    }
    CompositeDevice *primary = ld->primaryDevice();
    if (!primary) {
        qCWarning(lcCtrl) << "Cannot reconnect: no primary device found for:" << id;
        return;
    }
    const QString cid = primary->id();
    if (!d->compositeDevice(cid)) {
        qCWarning(lcCtrl) << "Cannot reconnect: composite device not found:" << cid;
        return;
    }
    qCInfo(lcCtrl) << "Disconnecting device" << cid;
    primary->removeAllInterfaces();
    qCInfo(lcCtrl) << "Removing device" << cid;
    d->dropComposite(cid);
    d->monitor->clearDeviceState();
    // Parented to the Impl, so the timer never fires after the Impl is gone.
    QTimer::singleShot(zmd::scaledMs(2000), d.get(), [this, cid] {
        qCInfo(lcCtrl) << "Starting device re-enumeration after reconnect";
        // The monitor still knows the interfaces and would not report them again: hand the
        // ones that are still present back in, then scan for anything that changed meanwhile.
        if (!d->compositeDevice(cid)) {
            // Re-adds interfaces only if nothing has recreated the device in the meantime.
            // onInterfaceAdded then creates and pairs it as a new device.
            for (const auto &[type, record] : d->monitor->knownInterfaces())
                if (record.value(usb::record::kDeviceId).toString() == cid)
                    d->onInterfaceAdded(type, record);
        }
        d->enumerateDevices();
    });
}

// Drops every member of the logical device. The ids are copied first because each drop changes the
// member list. The last drop erases and announces the logical device unless it is locked.
void DeviceController::disconnectDevice(const QString &id)
{
    qCInfo(lcCtrl) << "Disconnecting device:" << id;
    QMutexLocker locker(&d->mutex);
    LogicalDevice *ld = d->logicalDevice(id);
    if (!ld) {
        qCWarning(lcCtrl) << "Cannot disconnect: logical device not found:" << id;
        return;
    }
    const QList<CompositeDevice *> members = ld->mediaDevices();
    qCInfo(lcCtrl) << "Disconnecting logical device" << id << members.size() << "composite devices";
    QStringList ids;
    for (CompositeDevice *m : members)
        ids << m->id();
    qCInfo(lcCtrl) << "Found composite devices to disconnect:" << ids;
    int count = 0;
    for (const QString &cid : ids) {
        qCInfo(lcCtrl) << "Disconnecting composite device" << cid;
        CompositeDevice *dev = d->compositeDevice(cid);
        if (!dev) {
            qCWarning(lcCtrl) << "Cannot disconnect composite device - not found:" << cid;
            continue;
        }
        dev->removeAllInterfaces();
        d->dropComposite(cid);
        ++count;
    }
    qCInfo(lcCtrl) << "Device disconnected successfully - removed" << count;
}

// ---- operation fan-out ---------------------------------------------------------------------------

using T = DeviceController::Impl::Target;

namespace {
// Runs fn on the camera that id names; targetAs logs a missing or foreign target.
template <typename Fn>
void onCamera(DeviceController::Impl &d, const char *function, const QString &id, Fn &&fn)
{
    if (auto *c = d.targetAs<CameraDevice>(function, id, T::Camera))
        fn(*c);
}
} // namespace

void DeviceController::getUvcSettings(const QString &id)
{
    onCamera(*d, Q_FUNC_INFO, id, [](CameraDevice &c) { c.get_uvcSettings(); });
}
void DeviceController::setUvcSettings(const QString &id, const QJsonObject &s)
{
    onCamera(*d, Q_FUNC_INFO, id, [&](CameraDevice &c) { c.set_uvcSettings(s); });
}
void DeviceController::setUvcImageSettingsToDefault(const QString &id)
{
    // UVC exchanges run on the camera's video pool like every other image-settings request,
    // never on the caller's (window) thread; the re-read queues behind them.
    if (auto *c = d->targetAs<CameraDevice>(Q_FUNC_INFO, id, T::Camera)) {
        c->runOnUvcPool([c] { c->setUvcImageSettingsToDefault(); });
        c->get_uvcSettings();
    }
}
void DeviceController::getEPtzAutoFraming(const QString &id)
{
    onCamera(*d, Q_FUNC_INFO, id, [](CameraDevice &c) { c.get_ePtzAutoFraming(); });
}
void DeviceController::setEPtzAutoFraming(const QString &id, bool v)
{
    // The flag is sent to the camera as 1 or 0.
    onCamera(*d, Q_FUNC_INFO, id, [&](CameraDevice &c) { c.set_ePtzAutoFraming(v ? 1 : 0); });
}
void DeviceController::getEPtzTiling(const QString &id)
{
    onCamera(*d, Q_FUNC_INFO, id, [](CameraDevice &c) { c.get_ePtzTiling(); });
}
void DeviceController::setEPtzTiling(const QString &id, int v)
{
    onCamera(*d, Q_FUNC_INFO, id, [&](CameraDevice &c) { c.set_ePtzTiling(v); });
}
void DeviceController::getEPtzMaxZoom(const QString &id)
{
    onCamera(*d, Q_FUNC_INFO, id, [](CameraDevice &c) { c.get_ePtzMaxZoom(); });
}
void DeviceController::setEPtzMaxZoom(const QString &id, int v)
{
    onCamera(*d, Q_FUNC_INFO, id, [&](CameraDevice &c) { c.set_ePtzMaxZoom(v); });
}
void DeviceController::getEPtzMirroring(const QString &id)
{
    onCamera(*d, Q_FUNC_INFO, id, [](CameraDevice &c) { c.get_ePtzMirroring(); });
}
void DeviceController::setEPtzHMirroring(const QString &id, int v)
{
    onCamera(*d, Q_FUNC_INFO, id, [&](CameraDevice &c) { c.set_ePtzHMirroring(v); });
}
void DeviceController::setEPtzRotate180(const QString &id, int v)
{
    onCamera(*d, Q_FUNC_INFO, id, [&](CameraDevice &c) { c.set_ePtzRotate180(v); });
}
void DeviceController::goToEPtzPosition(const QString &id, const unsigned char &p)
{
    // The position index is widened from unsigned char to int, so the camera receives 0 to 255.
    onCamera(*d, Q_FUNC_INFO, id, [&](CameraDevice &c) { c.set_goToEPtzPosition(int(p)); });
}
void DeviceController::saveToEPtzPosition(const QString &id, const unsigned char &p)
{
    onCamera(*d, Q_FUNC_INFO, id, [&](CameraDevice &c) { c.set_saveToEPtzPosition(int(p)); });
}
void DeviceController::getMaxMaxZoom(const QString &id)
{
    onCamera(*d, Q_FUNC_INFO, id, [](CameraDevice &c) { c.get_maxMaxZoom(); });
}
void DeviceController::getMicrophoneActive(const QString &id)
{
    onCamera(*d, Q_FUNC_INFO, id, [](CameraDevice &c) { c.get_microphoneActive(); });
}
void DeviceController::setMicrophoneActive(const QString &id, int v)
{
    onCamera(*d, Q_FUNC_INFO, id, [&](CameraDevice &c) { c.set_microphoneActive(v); });
}
void DeviceController::getLensOptions(const QString &id)
{
    onCamera(*d, Q_FUNC_INFO, id, [](CameraDevice &c) { c.get_lensOptions(); });
}
void DeviceController::getLensPosition(const QString &id)
{
    onCamera(*d, Q_FUNC_INFO, id, [](CameraDevice &c) { c.get_lensPosition(); });
}
void DeviceController::setLensPosition(const QString &id, int v)
{
    onCamera(*d, Q_FUNC_INFO, id, [&](CameraDevice &c) { c.set_lensPosition(v); });
}
void DeviceController::getPeopleCount(const QString &id)
{
    onCamera(*d, Q_FUNC_INFO, id, [](CameraDevice &c) { c.get_peopleCount(); });
}

void DeviceController::presetDownload(const QString &id, int index)
{
    if (auto *c = d->targetAs<CameraDevice>(Q_FUNC_INFO, id, T::Camera))
        c->set_thumbnailDownload(index);
}

QImage DeviceController::getThumbnail(const QString &id, int index)
{
    // Called from Qt's image-loading thread too: the device maps change under this lock, and
    // the camera is not dropped while its image is copied out.
    QMutexLocker locker(&d->mutex);
    auto *c = d->targetAs<CameraDevice>(Q_FUNC_INFO, id, T::Camera);
    return c ? c->getThumbnail(index) : QImage();
}

QByteArray DeviceController::getThumbnailFile(const QString &id, int index)
{
    auto *c = d->targetAs<CameraDevice>(Q_FUNC_INFO, id, T::Camera);
    return c ? c->getThumbnailFile(index) : QByteArray();
}

bool DeviceController::loadThumbnailFromCache(const QString &id, int index)
{
    auto *c = d->targetAs<CameraDevice>(Q_FUNC_INFO, id, T::Camera);
    return c && c->loadThumbnailFromCache(index);
}

CameraFencing *DeviceController::getCameraFencing(const QString &id)
{
    // Fencing comes from the primary member, whatever kind of device it is.
    CompositeDevice *p = d->target(Q_FUNC_INFO, id, T::Primary);
    return p ? p->getCameraFencing() : nullptr;
}

void DeviceController::getHidSettings(const QString &id)
{
    if (auto *b = d->targetAs<BarDevice>(Q_FUNC_INFO, id, T::Bar))
        b->get_hidSettings();
}

void DeviceController::setHidSettings(const QString &id, const QJsonObject &settings)
{
    if (auto *b = d->targetAs<BarDevice>(Q_FUNC_INFO, id, T::Bar))
        b->set_hidSettings(settings);
}

QJsonObject DeviceController::getHidSettingsObject(const QString &id)
{
    auto *b = d->targetAs<BarDevice>(Q_FUNC_INFO, id, T::Bar);
    return b ? b->getHidSettingsObject() : QJsonObject{};
}

QString DeviceController::getRawHidSettingsJson(const QString &id)
{
    auto *b = d->targetAs<BarDevice>(Q_FUNC_INFO, id, T::Bar);
    return b ? b->getRawHidSettingsJson() : QStringLiteral("{}");
}

QVariantMap DeviceController::getFlattenedHidSettings(const QString &id)
{
    auto *b = d->targetAs<BarDevice>(Q_FUNC_INFO, id, T::Bar);
    return b ? b->flattenedHidSettings() : QVariantMap{};
}

void DeviceController::getUcProfile(const QString &id)
{
    if (auto *p = d->target(Q_FUNC_INFO, id, T::Primary))
        p->get_ucProfile();
}

void DeviceController::setUcProfile(const QString &id, int value)
{
    if (auto *p = d->target(Q_FUNC_INFO, id, T::Primary))
        p->set_ucProfile(value);
}

void DeviceController::getFwAutoUpdate(const QString &id)
{
    if (auto *p = d->target(Q_FUNC_INFO, id, T::Primary))
        p->get_fwAutoUpdate();
}

void DeviceController::setFwAutoUpdate(const QString &id, int value)
{
    if (auto *p = d->target(Q_FUNC_INFO, id, T::Primary))
        p->set_fwAutoUpdate(value);
}

bool DeviceController::ucProfileCanToggleAutoUpdate(const QString &id, int profile)
{
    auto *p = d->target(Q_FUNC_INFO, id, T::Primary);
    // For a known, unlocked device the answer is CompositeDevice's rule, under which every profile
    // except 2 can toggle; otherwise it is false.
    return p ? p->ucProfileCanToggleAutoUpdate(profile) : false;
}

bool DeviceController::ucProfileChangeNeedsRestart(const QString &id, int profile)
{
    auto *p = d->target(Q_FUNC_INFO, id, T::Primary);
    return p ? p->ucProfileChangeNeedsRestart(profile) : false;
}

void DeviceController::startFwUpgrade(const QString &id, const QString &path)
{
    // Passes false for checkRecovery, so an update can be started on a member that is in recovery.
    if (auto *p = d->target(Q_FUNC_INFO, id, T::Primary, false))
        p->startFwUpgrade(path);
}

void DeviceController::sendFwUpgrade(const QString &id)
{
    if (auto *p = d->target(Q_FUNC_INFO, id, T::Primary, false))
        p->sendFwUpgrade();
}

// Two paths. While the camera's transfer runs, its own abort ends the session and the method
// returns. Otherwise any camera abort runs, an Upgrading logical device has the error reported
// with message, and the upgrade state is reset to None.
void DeviceController::abortFwUpgrade(const QString &id, const QString &message)
{
    LogicalDevice *ld = d->logicalDevice(id);
    if (!ld)
        return;
    CameraDevice *camera = ld->cameraMember();
    if (camera && camera->isFwTransferRunning()) {
        camera->abortFwUpgrade(); // reports the end of the session itself
        return;
    }
    // Between an accepted start and the send: cancels the send and gives the camera its
    // background readers back.
    if (camera)
        camera->abortFwUpgrade();
    if (ld->deviceState() == zmd::DeviceState::Upgrading)
        ld->reportFwUpgradeError(message);
    ld->setFwUpgradeState(zmd::fw::UpgradeState::None);
}

QVariantMap DeviceController::getDetails(const QString &id) const
{
    LogicalDevice *ld = d->logicalDevice(id);
    // Unlike getVolatileDetails, this ignores update protection and may start the first firmware
    // read.
    return ld ? ld->getDetails() : QVariantMap{};
}
