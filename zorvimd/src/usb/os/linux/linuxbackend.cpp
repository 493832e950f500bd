/*
 * Implements the platform backend on Linux with libudev, hidapi and V4L2. enumerate first collects
 * the USB devices of the requested vendors, keyed by sysfs path. It then attaches hidraw nodes,
 * video capture nodes and sound cards to the device that owns them, as interface records. hidapi
 * init, enumeration and open run under one process-wide mutex, and each HID handle carries an
 * identity string, so a reused node can be recognised. UVC controls go through V4L2 ioctls on an
 * opened node. Hot-plug monitoring is created on the first startMonitoring and turns udev add and
 * remove events into one coalesced changed().
 */
#include "usb/os/linux/linuxbackend.h"

#include "usb/interfacerecord.h"

#include "usb/os/linux/sysfsinfo.h"
#include "zorvimd/common.h"
#include "zorvimd/logging.h"

#include <QHash>
#include <QJsonArray>
#include <QMutex>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <functional>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <hidapi.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace usb {
namespace {

// One deleter is overloaded for each libudev type, so each of the four smart-pointer aliases drops
// its reference with the matching unref call.
struct UdevUnref {
    void operator()(udev *u) const { udev_unref(u); }
    void operator()(udev_enumerate *e) const { udev_enumerate_unref(e); }
    void operator()(udev_device *d) const { udev_device_unref(d); }
    void operator()(udev_monitor *m) const { udev_monitor_unref(m); }
};
using UdevPtr = std::unique_ptr<udev, UdevUnref>;
using EnumeratePtr = std::unique_ptr<udev_enumerate, UdevUnref>;
using DevicePtr = std::unique_ptr<udev_device, UdevUnref>;
using MonitorPtr = std::unique_ptr<udev_monitor, UdevUnref>;

// A null pointer becomes a null QString, so missing udev values read as empty everywhere below.
QString str(const char *s)
{
    return s ? QString::fromUtf8(s) : QString();
}

// sysfs values end with a newline, which trimmed removes. A missing attribute yields an empty
// string.
QString sysattr(udev_device *dev, const char *name)
{
    return str(udev_device_get_sysattr_value(dev, name)).trimmed();
}

// The call is retried when a signal interrupts it. The last result is returned, and errno still
// describes a real failure.
int xioctl(int fd, unsigned long request, void *arg)
{
    int r;
    do {
        r = ::ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Calls fn for every device of a subsystem (all devices when subsystem is null) below parent
// (anywhere when parent is null), in udev's order.
void forEachDevice(udev *ctx, const char *subsystem, udev_device *parent,
                   const std::function<void(udev_device *)> &fn)
{
    // A failure to create or scan the enumeration ends quietly, without calling fn.
    EnumeratePtr en(udev_enumerate_new(ctx));
    if (!en)
        return;
    if (subsystem)
        udev_enumerate_add_match_subsystem(en.get(), subsystem);
    if (parent)
        udev_enumerate_add_match_parent(en.get(), parent);
    if (udev_enumerate_scan_devices(en.get()) < 0)
        return;
    udev_list_entry *entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en.get()))
    {
        // A device that disappears between the scan and this lookup yields null and is skipped.
        // Each device reference is dropped after fn returns, so fn must not keep the pointer.
        DevicePtr dev(udev_device_new_from_syspath(ctx, udev_list_entry_get_name(entry)));
        if (dev)
            fn(dev.get());
    }
}

udev_device *usbParent(udev_device *dev)
{
    // The parent returned is borrowed from dev and is released together with it, so callers never
    // unref it.
    return udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device");
}

bool isUsbDevice(udev_device *dev)
{
    return qstrcmp(udev_device_get_subsystem(dev), "usb") == 0
        && qstrcmp(udev_device_get_devtype(dev), "usb_device") == 0;
}

// Path of the root hub above a USB device, relative to /sys/devices.
QString rootHubPath(udev_device *usbDev)
{
    udev_device *root = usbDev;
    // The walk climbs until no USB-device parent remains, which leaves root at the root hub, or at
    // usbDev itself when it is one.
    while (udev_device *up = usbParent(root))
        root = up;
    QString devpath = str(udev_device_get_devpath(root));
    const QString prefix = QStringLiteral("/devices/");
    // For example, "/devices/pci0000:00/0000:00:14.0/usb2" becomes "pci0000:00/0000:00:14.0/usb2".
    if (devpath.startsWith(prefix))
        devpath.remove(0, prefix.size());
    return devpath;
}

QString locationOf(udev_device *usbDev)
{
    return makeLocationId(rootHubPath(usbDev), sysattr(usbDev, "devpath"));
}

QString readLink(const QString &path)
{
    char buf[4096];
    const QByteArray local = path.toLocal8Bit();
    // One byte is reserved and the length is passed explicitly, because readlink does not
    // terminate the string. A failure or an empty target yields an empty string.
    const ssize_t n = ::readlink(local.constData(), buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    return QString::fromLocal8Bit(buf, int(n));
}

// Kernel name of the hub that owns the peer of the port the device is plugged into: the
// other half of a USB 3 connector. Empty when the port has no peer.
QString peerHubName(udev_device *usbDev, udev_device *hub)
{
    QStringList candidates;
    const QString devSys = str(udev_device_get_syspath(usbDev));
    candidates << devSys + QStringLiteral("/port/peer");

    // Kernels or trees without the device's "port" link: the port directory sits in the hub's
    // interface ("2-1:1.0", "2-0:1.0" for the root hub usb2) as "<hub>-port<N>".
    const QString hubSys = str(udev_device_get_syspath(hub));
    const QString hubName = str(udev_device_get_sysname(hub));
    // The last element of the port chain is the port on the parent hub: devpath "2.1" gives "1".
    const QString port = sysattr(usbDev, "devpath").section(QLatin1Char('.'), -1);
    if (DIR *dir = ::opendir(hubSys.toLocal8Bit().constData())) {
        while (dirent *e = ::readdir(dir)) {
            const QString name = QString::fromLocal8Bit(e->d_name);
            if (name.endsWith(QLatin1String(":1.0")))
                candidates << QStringLiteral("%1/%2/%3-port%4/peer").arg(hubSys, name, hubName, port);
        }
        ::closedir(dir);
    }
    // The candidates are tried in order, the device's own port link first, and the first link that
    // reads wins. If the hub directory cannot be opened, only that first candidate remains.
    for (const QString &link : std::as_const(candidates)) {
        const QString target = readLink(link);
        if (!target.isEmpty())
            return lnx::hubNameFromPortName(target.section(QLatin1Char('/'), -1));
    }
    return {};
}

// The fields every record of a USB function shares; HID records have no location.
// Returns an empty object when the location cannot be built.
QJsonObject baseRecord(udev_device *usbDev, const QString &path, bool withLocation)
{
    // Vendor and product are lowercased, so "ABCD" and "abcd" compare equal. device_id is
    // "vid:pid", with "-" and the location appended when a location is required, for example
    // "abcd:12ef-<8 hex>_2.1".
    const QString vid = sysattr(usbDev, "idVendor").toLower();
    const QString pid = sysattr(usbDev, "idProduct").toLower();
    QJsonObject rec;
    rec.insert(usb::record::kPath, path);
    rec.insert(usb::record::kVid, vid);
    rec.insert(usb::record::kPid, pid);
    rec.insert(usb::record::kHardwareId,
               makeHardwareId(vid, pid, sysattr(usbDev, "bcdDevice")));
    QString deviceId = vid + QLatin1Char(':') + pid;
    if (withLocation) {
        const QString location = locationOf(usbDev);
        if (location.isEmpty()) {
            qCDebug(lcEnm) << "No location for" << path;
            // An empty object makes callers drop the device or function entirely, instead of
            // keeping a record without a location.
            return {};
        }
        rec.insert(usb::record::kLocation, location);
        deviceId += QLatin1Char('-') + location;
    }
    rec.insert(usb::record::kDeviceId, deviceId);
    return rec;
}

QJsonObject usbDeviceRecord(udev *ctx, udev_device *usbDev)
{
    QJsonObject rec = baseRecord(usbDev, str(udev_device_get_syspath(usbDev)), true);
    if (rec.isEmpty())
        return rec;
    const QString deviceId = rec.value(usb::record::kDeviceId).toString();
    const QString product = sysattr(usbDev, "product");
    if (!product.isEmpty())
        rec.insert(usb::record::kName, product);
    // Root hubs have no USB parent, so they get no serial or pairing keys. Key 0 is the parent
    // hub's kernel name, and key 1 is its peer hub's name, which is empty when there is no peer.
    if (udev_device *hub = usbParent(usbDev)) {
        const QString serial = sysattr(usbDev, "serial");
        if (serial.isEmpty())
            qCDebug(lcEnm) << "No serial number";
        else
            rec.insert(usb::record::kSerialNumber, serial);
        rec.insert(usb::record::kPairingKey0, str(udev_device_get_sysname(hub)));
        rec.insert(usb::record::kPairingKey1, peerHubName(usbDev, hub));
    }
    // The key is left out when busnum or devpath does not parse.
    const QString dfuPath = makeDfuPortPath(sysattr(usbDev, "busnum"), sysattr(usbDev, "devpath"));
    if (!dfuPath.isEmpty())
        rec.insert(usb::record::kDfuPortPath, dfuPath);
    // The sysfs speed is text such as "480", which is why it is wrapped as a JSON string.
    const int speed = usbSpeedFromMbps(QJsonValue(sysattr(usbDev, "speed")));
    rec.insert(usb::record::kUsbSpeed, speed);
    qCDebug(lcEnm) << "USB speed detected for" << deviceId << ":" << speed;

    QJsonArray children;
    const QString self = str(udev_device_get_syspath(usbDev));
    // A parent match also returns the parent itself, so the device's own syspath is skipped. Every
    // other device below it, in any subsystem, is listed trimmed and lowercased.
    forEachDevice(ctx, nullptr, usbDev, [&](udev_device *child) {
        const QString path = str(udev_device_get_syspath(child));
        if (path != self)
            children.append(path.trimmed().toLower());
    });
    rec.insert(usb::record::kChildren, children);
    return rec;
}

QJsonObject functionRecord(udev_device *usbDev, const QString &path, const char *kind, const QString &name)
{
    // Functions share the device's base fields and location, so a function without a location is
    // dropped like its device.
    QJsonObject rec = baseRecord(usbDev, path, true);
    if (rec.isEmpty())
        return rec;
    if (!name.isEmpty())
        rec.insert(usb::record::kName, name);
    const int speed = usbSpeedFromMbps(QJsonValue(sysattr(usbDev, "speed")));
    rec.insert(usb::record::kUsbSpeed, speed);
    qCDebug(lcEnm) << "USB speed detected for" << kind << "interface"
                   << rec.value(usb::record::kDeviceId).toString() << ":" << speed
                   << "(0=USB3.0, 1=USB2.0)";
    return rec;
}

// Only video capture nodes count as the camera: UVC also exposes a metadata node per camera.
bool isCaptureNode(udev_device *dev)
{
    if (const char *caps = udev_device_get_property_value(dev, "ID_V4L_CAPABILITIES"))
        return QByteArray(caps).contains(":capture:");
    if (const char *node = udev_device_get_devnode(dev)) {
        const int fd = ::open(node, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            v4l2_capability cap{};
            const int r = xioctl(fd, VIDIOC_QUERYCAP, &cap);
            ::close(fd);
            if (r == 0) {
                // When the driver reports per-node capabilities, device_caps describe this node
                // alone, so a metadata node of a capture device answers false.
                const quint32 c = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
                return (c & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) != 0;
            }
        }
    }
    // No access to the node: the capture node of a UVC function is its first one.
    return sysattr(dev, "index") == QLatin1String("0");
}

bool isSoundCard(udev_device *dev)
{
    const QString name = str(udev_device_get_sysname(dev));
    // Only "card" followed by digits passes: "card1" yes, "controlC1" and "pcmC1D0p" no. A bare
    // "card" leaves nothing to parse and fails.
    if (!name.startsWith(QLatin1String("card")))
        return false;
    bool ok = false;
    name.mid(4).toUInt(&ok);
    return ok;
}

// Identity of the device behind an open hidraw node: HIDIOCGRAWINFO plus the owning USB device
// (its sysfs path and serial), so a node name reused by another device reads differently.
QString hidIdentity(const QString &path)
{
    const QByteArray local = path.toLocal8Bit();
    QString info = QStringLiteral("?");
    const int fd = ::open(local.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        hidraw_devinfo di{};
        if (xioctl(fd, HIDIOCGRAWINFO, &di) == 0) {
            // For example, bus type 3, vendor 0xabcd and product 0x12ef give "0003:abcd:12ef". The
            // text stays "?" when the open or the ioctl fails.
            info = QStringLiteral("%1:%2:%3")
                       .arg(di.bustype, 4, 16, QLatin1Char('0'))
                       .arg(quint16(di.vendor), 4, 16, QLatin1Char('0'))
                       .arg(quint16(di.product), 4, 16, QLatin1Char('0'));
        }
        ::close(fd);
    }

    QString owner;
    UdevPtr ctx(udev_new());
    if (ctx) {
        DevicePtr dev;
        struct stat st {};
        if (::stat(local.constData(), &st) == 0 && S_ISCHR(st.st_mode)) {
            // The node's device number finds its udev device directly. The answer is kept only if
            // it belongs to hidraw. Otherwise, or when stat fails, the lookup below by the last
            // path element is used.
            dev.reset(udev_device_new_from_devnum(ctx.get(), 'c', st.st_rdev));
            if (dev && qstrcmp(udev_device_get_subsystem(dev.get()), "hidraw") != 0)
                dev.reset();
        }
        if (!dev) {
            const QByteArray sysname = path.section(QLatin1Char('/'), -1).toLocal8Bit();
            dev.reset(udev_device_new_from_subsystem_sysname(ctx.get(), "hidraw", sysname.constData()));
        }
        if (dev) {
            // A USB owner contributes its syspath and serial, joined by "#". Other HID devices
            // contribute their parent's syspath. The result is "info@owner", with an empty owner
            // when nothing was found.
            if (udev_device *usbDev = usbParent(dev.get()))
                owner = str(udev_device_get_syspath(usbDev)) + QLatin1Char('#') + sysattr(usbDev, "serial");
            else if (udev_device *hid = udev_device_get_parent(dev.get()))
                owner = str(udev_device_get_syspath(hid));
        }
    }
    return info + QLatin1Char('@') + owner;
}

// Owns the hidapi device and closes it on destruction. Transfers return hidapi's results
// unchanged: -1 on error, and 0 from a read that timed out. The identity is computed once, when
// the handle is opened.
class HidrawHandle final : public HidHandle {
public:
    HidrawHandle(hid_device *dev, QString identity) : m_dev(dev), m_identity(std::move(identity)) {}
    ~HidrawHandle() override { hid_close(m_dev); }

    int write(const std::uint8_t *data, std::size_t length) override
    {
        return hid_write(m_dev, data, length);
    }
    int read(std::uint8_t *buffer, std::size_t length, int timeoutMs) override
    {
        return hid_read_timeout(m_dev, buffer, length, timeoutMs);
    }
    QString identity() const override { return m_identity; }

private:
    hid_device *m_dev;
    QString m_identity;
};

class V4l2Handle final : public UvcHandle {
public:
    // Takes ownership of the descriptor and closes it in the destructor.
    V4l2Handle(int fd, QString path) : m_fd(fd), m_path(std::move(path)) {}
    ~V4l2Handle() override { ::close(m_fd); }

    bool query(const QString &control, UvcControl &out) override
    {
        // A name without a V4L2 id gives 0 and fails early, without any ioctl.
        const unsigned int id = lnx::v4l2ControlId(control);
        if (!id) {
            qCWarning(lcUvc) << "Unknown control" << control;
            return false;
        }
        v4l2_queryctrl q{};
        q.id = id;
        if (xioctl(m_fd, VIDIOC_QUERYCTRL, &q) < 0) {
            qCDebug(lcUvc) << "VIDIOC_QUERYCTRL failed for" << control << ":" << qt_error_string(errno);
            return false;
        }
        if (q.flags & V4L2_CTRL_FLAG_DISABLED) {
            qCDebug(lcUvc) << "Control disabled:" << control;
            return false;
        }
        // The output is reset before it is filled, so a reused object keeps no value from an
        // earlier query.
        out = UvcControl{};
        out.hasRange = true;
        out.min = q.minimum;
        out.max = q.maximum;
        out.step = q.step;
        out.hasDefault = true;
        out.defaultValue = q.default_value;
        v4l2_control c{};
        c.id = id;
        // A failed read of the current value still returns true, with hasValue false, because
        // range and default are already known.
        if (xioctl(m_fd, VIDIOC_G_CTRL, &c) == 0) {
            out.hasValue = true;
            out.value = c.value;
        } else {
            qCDebug(lcUvc) << "VIDIOC_G_CTRL failed for" << control << ":" << qt_error_string(errno);
        }
        return true;
    }

    bool set(const QString &control, int value) override
    {
        const unsigned int id = lnx::v4l2ControlId(control);
        if (!id) {
            qCWarning(lcUvc) << "Unknown control" << control;
            return false;
        }
        v4l2_control c{};
        c.id = id;
        c.value = value;
        if (xioctl(m_fd, VIDIOC_S_CTRL, &c) < 0) {
            qCWarning(lcUvc) << "VIDIOC_S_CTRL failed for" << control << "on" << m_path << ":"
                             << qt_error_string(errno);
            return false;
        }
        return true;
    }

private:
    int m_fd;
    QString m_path;
};

// Hot-plug: a udev netlink monitor read through a socket notifier. The events of one plug come
// in a burst; they are folded into one changed() by a short timer.
class UdevMonitor final : public QObject {
public:
    explicit UdevMonitor(Backend *backend) : m_backend(backend)
    {
        m_udev.reset(udev_new());
        if (m_udev)
            m_monitor.reset(udev_monitor_new_from_netlink(m_udev.get(), "udev"));
        bool ok = m_monitor != nullptr;
        // Each step runs only if the previous ones succeeded, so any failure leaves fd at -1 and
        // ends in the fatal error. The four subsystems are the ones that enumerate scans.
        for (const char *subsystem : {"usb", "hidraw", "video4linux", "sound"}) {
            if (ok)
                ok = udev_monitor_filter_add_match_subsystem_devtype(m_monitor.get(), subsystem, nullptr) >= 0;
        }
        if (ok)
            ok = udev_monitor_enable_receiving(m_monitor.get()) >= 0;
        const int fd = ok ? udev_monitor_get_fd(m_monitor.get()) : -1;
        if (fd < 0)
            ZVX_FATAL(lcDmon, QStringLiteral("Cannot register for device change notifications"));

        // The single-shot 10 ms timer turns a burst of events into one changed() of the backend.
        m_coalesce.setSingleShot(true);
        m_coalesce.setInterval(10);
        connect(&m_coalesce, &QTimer::timeout, m_backend, &Backend::changed);
        m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &UdevMonitor::drain);
    }

private:
    void drain()
    {
        // The loop reads until no event is left, so the notifier does not fire again for events
        // already queued.
        while (DevicePtr dev{udev_monitor_receive_device(m_monitor.get())}) {
            const char *action = udev_device_get_action(dev.get());
            qCDebug(lcDmon) << "udev" << action << udev_device_get_syspath(dev.get());
            // Only add and remove events count. A running timer is not restarted, so changed()
            // fires 10 ms after the first event of a burst. Events arriving later in the burst
            // start a new timer once it has fired.
            if ((qstrcmp(action, "add") == 0 || qstrcmp(action, "remove") == 0) && !m_coalesce.isActive())
                m_coalesce.start();
        }
    }

    Backend *m_backend;
    UdevPtr m_udev;
    MonitorPtr m_monitor;
    QSocketNotifier *m_notifier = nullptr;
    QTimer m_coalesce;
};

class LinuxBackend final : public Backend {
public:
    LinuxBackend()
    {
        QMutexLocker hidapi(&hidapiGlobalLock());
        // Initialisation runs under the process-wide lock that also guards enumeration and open.
        if (hid_init() != 0)
            ZVX_FATAL(lcHid, QStringLiteral("Couldn't initialize hidapi"));
        qCInfo(lcHid) << qPrintable(QStringLiteral("hidapi v%1 initialized").arg(QString::fromUtf8(hid_version_str())));
    }
    ~LinuxBackend() override
    {
        // The monitor is destroyed first, so no changed() can be queued while hidapi is being shut
        // down.
        m_monitor.reset();
        QMutexLocker hidapi(&hidapiGlobalLock());
        hid_exit();
    }

    QString name() const override { return QStringLiteral("linux"); }

    QJsonObject usbDeviceFacts(const QJsonObject &usbRecord) override
    {
        // The USB device record's path is its syspath.
        return lnx::usbDeviceFactsFromSysfs(usbRecord.value(usb::record::kPath).toString());
    }

    // An empty vendor list accepts every vendor.
    QList<PlatformDevice> enumerate(const QStringList &vids) override
    {
        UdevPtr ctx(udev_new());
        if (!ctx) {
            qCWarning(lcEnm) << "Can't create a udev context";
            return {};
        }
        QList<PlatformDevice> devices;
        QHash<QString, qsizetype> bySyspath;
        forEachDevice(ctx.get(), "usb", nullptr, [&](udev_device *dev) {
            if (!isUsbDevice(dev))
                return;
            const QString vid = sysattr(dev, "idVendor").toLower();
            if (!vids.isEmpty() && !vids.contains(vid))
                return;
            PlatformDevice pd;
            pd.usb = usbDeviceRecord(ctx.get(), dev);
            if (pd.usb.isEmpty())
                return;
            // The kernel numbers each enumeration on a bus anew: a device that restarted
            // between two listings has another number.
            bool busOk = false, numOk = false;
            const quint64 bus = sysattr(dev, "busnum").toULongLong(&busOk);
            const quint64 num = sysattr(dev, "devnum").toULongLong(&numOk);
            // For example, bus 2 and devnum 5 give 0x20005. If either number fails to parse,
            // instance keeps its default.
            if (busOk && numOk)
                pd.instance = (bus << 16) | num;
            // The index is stored, not a pointer. The list is not grown after this pass, so the
            // pointers ownerOf returns stay valid through the later passes.
            bySyspath.insert(str(udev_device_get_syspath(dev)), devices.size());
            devices.append(pd);
        });
        // With no matching USB device, there is nothing to attach interfaces to.
        if (devices.isEmpty())
            return devices;

        // Finds the PlatformDevice owning an interface node; null for foreign devices.
        auto ownerOf = [&](udev_device *node, udev_device **usbDev) -> PlatformDevice * {
            *usbDev = usbParent(node);
            // A node whose USB device is missing from the map belongs to another vendor or to a
            // device whose record was dropped, and it is ignored.
            if (!*usbDev)
                return nullptr;
            const auto it = bySyspath.constFind(str(udev_device_get_syspath(*usbDev)));
            return it == bySyspath.cend() ? nullptr : &devices[*it];
        };

        forEachDevice(ctx.get(), "hidraw", nullptr, [&](udev_device *node) {
            udev_device *usbDev = nullptr;
            PlatformDevice *pd = ownerOf(node, &usbDev);
            const QString devnode = str(udev_device_get_devnode(node));
            if (!pd || devnode.isEmpty())
                return;
            // HID records have no location, so baseRecord cannot empty them and no check is
            // needed.
            pd->hid.append(baseRecord(usbDev, devnode, false));
        });
        forEachDevice(ctx.get(), "video4linux", nullptr, [&](udev_device *node) {
            udev_device *usbDev = nullptr;
            PlatformDevice *pd = ownerOf(node, &usbDev);
            const QString devnode = str(udev_device_get_devnode(node));
            if (!pd || devnode.isEmpty() || !isCaptureNode(node))
                return;
            const QJsonObject rec = functionRecord(usbDev, devnode, "UVC", sysattr(node, "name"));
            if (!rec.isEmpty())
                pd->uvc.append(rec);
        });
        forEachDevice(ctx.get(), "sound", nullptr, [&](udev_device *node) {
            if (!isSoundCard(node))
                return;
            udev_device *usbDev = nullptr;
            PlatformDevice *pd = ownerOf(node, &usbDev);
            if (!pd)
                return;
            QString name = sysattr(node, "id");
            if (name.isEmpty())
                name = sysattr(node, "name");
            // A sound card has no single device node, so its record's path is the card's syspath.
            // The name prefers the card's id over its longer name.
            const QJsonObject rec = functionRecord(usbDev, str(udev_device_get_syspath(node)), "UAC", name);
            if (!rec.isEmpty())
                pd->uac.append(rec);
        });
        return devices;
    }

    QList<HidCollection> hidCollections() override
    {
        QList<HidCollection> result;
        QMutexLocker hidapi(&hidapiGlobalLock());
        // Vendor and product 0 list every HID collection. Entries are kept as hidapi returns them,
        // so a path listed for several usage pages yields several entries.
        hid_device_info *list = hid_enumerate(0, 0);
        for (hid_device_info *it = list; it; it = it->next)
            result.append({QString::fromLocal8Bit(it->path), it->usage_page});
        hid_free_enumeration(list);
        return result;
    }

    std::unique_ptr<HidHandle> hidOpen(const QString &path) override
    {
        hid_device *dev = nullptr;
        {
            QMutexLocker hidapi(&hidapiGlobalLock());
            // Only the hidapi call is held under the lock. The identity is read afterwards through
            // separate opens of the node.
            dev = hid_open_path(path.toLocal8Bit().constData());
        }
        if (!dev) {
            qCDebug(lcHid) << "hid_open_path failed for" << path;
            return nullptr;
        }
        return std::make_unique<HidrawHandle>(dev, hidIdentity(path));
    }

    std::unique_ptr<UvcHandle> uvcOpen(const QString &path) override
    {
        const int fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            qCWarning(lcUvc) << "open" << "Couldn't open device" << path << ":" << qt_error_string(errno);
            return nullptr;
        }
        // Ownership of the descriptor passes to the handle, which closes it.
        return std::make_unique<V4l2Handle>(fd, path);
    }

    void startMonitoring() override
    {
        // The mutex makes concurrent first calls build a single monitor. Its notifier and timer
        // belong to the calling thread, which therefore needs a running event loop.
        QMutexLocker lock(&m_monitorMutex);
        // Made on first use, not at construction: a udev monitor only sees the events of the
        // environment (real or emulated) present when it is created.
        if (!m_monitor)
            m_monitor = std::make_unique<UdevMonitor>(this);
    }

private:
    QMutex m_monitorMutex;
    std::unique_ptr<UdevMonitor> m_monitor;
};

} // namespace

QMutex &hidapiGlobalLock()
{
    // A function-local static is initialised once, on first use, and is shared by every backend in
    // the process.
    static QMutex lock;
    return lock;
}

std::unique_ptr<Backend> makeLinuxBackend()
{
    // Constructing the backend runs hid_init, and a failure there is fatal.
    return std::make_unique<LinuxBackend>();
}
} // namespace usb
