/*
 * Builds fake Zorvi USB cameras for umockdev tests and answers their hidraw and V4L2 ioctls.
 * Camera derives every sysfs path from its hub, devpath and node numbers, and description renders
 * the device with its video, audio and HID children as umockdev text records; rootHubs supplies
 * the two xHCI root hubs those paths hang under. Testbed owns a UMockdevTestbed: add loads
 * records, attach routes a device node's ioctls to onIoctl, which answers from a shared NodeState
 * under its mutex, and unplug sends remove uevents, deletes the same paths and clears dangling
 * links. hidState prepares a NodeState matching a camera's HID node.
 */
#include "fakedevices.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstring>

#include <linux/hidraw.h>
#include <linux/videodev2.h>
#include <unistd.h>

namespace fake {

// The bus number (hub after its first three characters) joined to devpath: hub "usb2" with devpath
// "1" gives "2-1".
QString Camera::name() const
{
    return hub.mid(3) + QLatin1Char('-') + devpath;
}

// The device's sysfs path without the /sys prefix, under the xHCI controller and its hub.
QString Camera::devicesPath() const
{
    return kXhci + QLatin1Char('/') + hub + QLatin1Char('/') + name();
}

QString Camera::syspath() const
{
    return QStringLiteral("/sys") + devicesPath();
}

QString Camera::hidDevicePath() const
{
    // Interface 4 holds the hid device named bus:VID:PID.instance; the instance defaults to hidraw
    // + 1 and is zero-padded to four digits, so hidraw 0 gives .0001.
    return devicesPath() + QStringLiteral("/%1:1.4/0003:3F5B:%2.%3")
                               .arg(name(), pid.toUpper())
                               .arg(hidInstance > 0 ? hidInstance : hidraw + 1, 4, 10, QLatin1Char('0'));
}

QString Camera::hidrawPath() const
{
    return hidDevicePath() + QStringLiteral("/hidraw/hidraw%1").arg(hidraw);
}

QString Camera::videoPath(int node) const
{
    // Video nodes sit under interface 0, the audio card under interface 2.
    return devicesPath() + QStringLiteral("/%1:1.0/video4linux/video%2").arg(name()).arg(node);
}

QString Camera::cardPath() const
{
    return devicesPath() + QStringLiteral("/%1:1.2/sound/card%2").arg(name()).arg(card);
}

QString Camera::description() const
{
    const QString dev = devicesPath();
    const QString hubIf = hub.mid(3) + QStringLiteral("-0:1.0");
    QStringList out;
    // Placeholders take the arguments in number order: %2 is the bus number, used for busnum, and
    // %7 the devpath.
    QString usbDevice = QStringLiteral("P: %1\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
                                       "A: idVendor=3f5b\nA: idProduct=%3\nA: bcdDevice=%4\n"
                                       "A: manufacturer=Zorvi\nA: product=%5\nA: speed=%6\nA: devpath=%7\n"
                                       "A: busnum=%2\nA: bDeviceClass=ef\nA: bMaxPower=896mA\n")
                            .arg(dev, hub.mid(3), pid, bcdDevice, product, speed, devpath);
    if (!serial.isEmpty())
        usbDevice += QStringLiteral("A: serial=%1\n").arg(serial);
    // The port link names the hub's port by the last devpath segment: devpath "1.3" links to
    // ...-port3.
    if (portLink)
        usbDevice += QStringLiteral("L: port=../%1/%2-port%3\n").arg(hubIf, hub, devpath.section(QLatin1Char('.'), -1));
    out << usbDevice;

    // Interface records: %3 is the plain interface number in the path, %4 the same number
    // zero-padded to two digits for bInterfaceNumber.
    auto iface = [&](int number, const char *cls) {
        return QStringLiteral("P: %1/%2:1.%3\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n"
                              "A: bInterfaceNumber=%4\nA: bInterfaceClass=%5\n")
            .arg(dev, name())
            .arg(number)
            .arg(number, 2, 10, QLatin1Char('0'))
            .arg(QLatin1String(cls));
    };
    // Video: the capture node and UVC's metadata node.
    out << iface(0, "0e");
    // The metadata node is always video + 1, with index 1 against the capture node's 0.
    for (int node : {video, video + 1}) {
        out << QStringLiteral("P: %1\nN: video%2\nE: SUBSYSTEM=video4linux\nE: DEVNAME=/dev/video%2\nA: dev=81:%2\nA: name=%3\nA: index=%4\n")
                   .arg(videoPath(node))
                   .arg(node)
                   .arg(product)
                   .arg(node - video);
    }
    // Audio card with its control device.
    out << iface(2, "01");
    out << QStringLiteral("P: %1\nE: SUBSYSTEM=sound\nA: id=K4\nA: number=%2\n").arg(cardPath()).arg(card);
    // The control device's minor is card * 32: card 1 gives dev=116:32.
    out << QStringLiteral("P: %1/controlC%2\nE: SUBSYSTEM=sound\nA: dev=116:%3\n")
               .arg(cardPath())
               .arg(card)
               .arg(card * 32);
    // HID: the interface, the hid device (what hidapi reads) and the hidraw node.
    out << iface(4, "03");
    // HID_UNIQ carries the serial, which is empty when the camera has none.
    out << QStringLiteral("P: %1\nE: SUBSYSTEM=hid\nE: DRIVER=hid-generic\nE: HID_ID=0003:00003F5B:0000%2\n"
                          "E: HID_NAME=Zorvi %3\nE: HID_PHYS=usb-0000:00:14.0-%4/input4\nE: HID_UNIQ=%5\n"
                          "H: report_descriptor=%6\n")
               .arg(hidDevicePath(), pid.toUpper(), product, devpath, serial,
                    QString::fromLatin1(vendorReportDescriptor().toHex().toUpper()));
    // From hidraw/hidrawN three levels up reaches the hid device's parent, so the link resolves to
    // the hid device itself.
    out << QStringLiteral("P: %1\nN: hidraw%2\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/hidraw%2\nA: dev=242:%2\nL: device=../../../%3\n")
               .arg(hidrawPath())
               .arg(hidraw)
               .arg(hidDevicePath().section(QLatin1Char('/'), -1));
    // Each record ends in a newline, so joining with another leaves a blank line between records.
    return out.join(QLatin1Char('\n'));
}

QString rootHubs()
{
    QStringList out;
    // Bus 1 is the 480 Mb/s hub and bus 2 the 5000 Mb/s hub, each with its own product id.
    for (const auto &[bus, speed, pid] : {std::tuple{1, "480", "0002"}, std::tuple{2, "5000", "0003"}}) {
        out << QStringLiteral("P: %1/usb%2\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor=1d6b\n"
                              "A: idProduct=%3\nA: bcdDevice=0601\nA: product=xHCI Host Controller\n"
                              "A: speed=%4\nA: devpath=0\nA: busnum=%2\nA: bDeviceClass=09\n")
                   .arg(kXhci)
                   .arg(bus)
                   .arg(QLatin1String(pid), QLatin1String(speed));
    }
    return out.join(QLatin1Char('\n'));
}

QByteArray vendorReportDescriptor()
{
    // Usage page 0xFF00, usage 1, application collection: 64-byte input and output reports;
    // then the same on usage page 0xFF01.
    return QByteArray::fromHex("0600FF0901A1011500" "26FF00750895400901" "8102090191" "02C0"
                               "0601FF0901A101" "09018102" "09019102" "C0");
}

namespace {

template <typename T>
T *resolveArg(UMockdevIoctlClient *client, GObject **keep)
{
    // Maps sizeof(T) bytes of the client's pointer argument into this process; keep receives the
    // mapped object for the caller to release, and null means the pointer could not be resolved.
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    UMockdevIoctlData *data = umockdev_ioctl_data_resolve(arg, 0, sizeof(T), nullptr);
    *keep = G_OBJECT(data);
    return data ? reinterpret_cast<T *>(data->data) : nullptr;
}

gboolean onIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user)
{
    auto *state = static_cast<NodeState *>(user);
    // A NodeState can be shared between nodes, so requests are serialized on its mutex.
    std::lock_guard lock(state->mutex);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    GObject *keep = nullptr;
    long result = 0;
    int err = 0;
    bool resolved = true; // the request carries a pointer that had to be resolved

    if (request == HIDIOCGRDESCSIZE) {
        if (auto *size = resolveArg<int>(client, &keep))
            *size = int(state->reportDescriptor.size());
    } else if (request == HIDIOCGRDESC) {
        if (auto *desc = resolveArg<hidraw_report_descriptor>(client, &keep)) {
            // Copies no more than the caller asked for and writes back the number of bytes copied.
            const auto n = std::min<std::size_t>(desc->size, state->reportDescriptor.size());
            std::memcpy(desc->value, state->reportDescriptor.constData(), n);
            desc->size = std::uint32_t(n);
        }
    } else if (request == HIDIOCGRAWINFO) {
        if (auto *info = resolveArg<hidraw_devinfo>(client, &keep)) {
            info->bustype = state->bustype;
            // The hidraw_devinfo ids are signed 16-bit fields, hence the casts.
            info->vendor = std::int16_t(state->vendor);
            info->product = std::int16_t(state->product);
        }
    } else if (request == VIDIOC_QUERYCAP && state->capabilities) {
        if (auto *cap = resolveArg<v4l2_capability>(client, &keep)) {
            std::memset(cap, 0, sizeof *cap);
            std::strcpy(reinterpret_cast<char *>(cap->driver), "uvcvideo");
            cap->capabilities = state->capabilities | V4L2_CAP_DEVICE_CAPS;
            cap->device_caps = state->capabilities;
        }
    } else if (request == VIDIOC_QUERYCTRL && !state->controls.isEmpty()) {
        if (auto *q = resolveArg<v4l2_queryctrl>(client, &keep)) {
            std::uint32_t id = q->id;
            auto it = state->controls.constEnd();
            // With NEXT_CTRL set the reply is the first control whose id is above the given one,
            // so starting from the bare flag enumerates the map in ascending id order until
            // EINVAL.
            if (id & V4L2_CTRL_FLAG_NEXT_CTRL)
                it = state->controls.upperBound(id & ~V4L2_CTRL_FLAG_NEXT_CTRL);
            else
                it = state->controls.constFind(id);
            if (it == state->controls.constEnd()) {
                result = -1;
                err = EINVAL;
            } else {
                std::memset(q, 0, sizeof *q);
                q->id = it.key();
                // Every control is reported as an integer control.
                q->type = V4L2_CTRL_TYPE_INTEGER;
                q->minimum = it->min;
                q->maximum = it->max;
                q->step = it->step;
                q->default_value = it->def;
            }
        }
    } else if ((request == VIDIOC_G_CTRL || request == VIDIOC_S_CTRL) && !state->controls.isEmpty()) {
        if (auto *c = resolveArg<v4l2_control>(client, &keep)) {
            auto it = state->controls.find(c->id);
            if (it == state->controls.end()) {
                result = -1;
                err = EINVAL;
            } else if (request == VIDIOC_G_CTRL) {
                c->value = it->value;
            } else if (c->value < it->min || c->value > it->max) {
                result = -1;
                err = ERANGE;
            } else {
                it->value = c->value;
            }
        }
    } else {
        resolved = false;
        result = -1;
        err = ENOTTY;
    }
    // A handled request whose argument could not be mapped fails with EFAULT.
    if (resolved && !keep) {
        result = -1;
        err = EFAULT;
    }
    umockdev_ioctl_client_complete(client, result, err);
    if (keep)
        g_object_unref(keep);
    // Returning TRUE marks every request as handled here, unknown ones included.
    return TRUE;
}

} // namespace

Testbed::Testbed() : m_tb(umockdev_testbed_new()) {}

Testbed::~Testbed()
{
    // Handlers are released before the testbed they are attached to.
    for (UMockdevIoctlBase *h : std::as_const(m_handlers))
        g_object_unref(h);
    g_object_unref(m_tb);
}

bool Testbed::add(const QString &description)
{
    GError *error = nullptr;
    const bool ok = umockdev_testbed_add_from_string(m_tb, description.toUtf8().constData(), &error);
    if (!ok) {
        // The error message is printed when umockdev supplied one, otherwise "?".
        qWarning("umockdev: %s", error ? error->message : "?");
        g_clear_error(&error);
    }
    return ok;
}

// Maps a /sys-rooted path into the testbed's root directory.
static QString testbedPath(UMockdevTestbed *tb, const QString &sysPath)
{
    gchar *root = umockdev_testbed_get_root_dir(tb);
    const QString path = QString::fromLocal8Bit(root) + sysPath;
    g_free(root);
    return path;
}

bool Testbed::mkdirs(const QString &sysPath)
{
    return QDir().mkpath(testbedPath(m_tb, sysPath));
}

bool Testbed::symlink(const QString &target, const QString &sysLinkPath)
{
    // The target is stored as given, so a relative target resolves from the link's directory; an
    // existing link makes this return false.
    return ::symlink(target.toLocal8Bit().constData(), testbedPath(m_tb, sysLinkPath).toLocal8Bit().constData()) == 0;
}

bool Testbed::attach(const QString &devnode, std::shared_ptr<NodeState> state)
{
    UMockdevIoctlBase *handler = umockdev_ioctl_base_new();
    // The handler holds only a raw pointer to the state; keeping the shared_ptr in m_states keeps
    // it alive as long as the handler, even when attaching fails.
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(onIoctl), state.get());
    GError *error = nullptr;
    const bool ok = umockdev_testbed_attach_ioctl(m_tb, devnode.toUtf8().constData(), handler, &error);
    if (!ok) {
        qWarning("umockdev attach %s: %s", qPrintable(devnode), error ? error->message : "?");
        g_clear_error(&error);
    }
    m_handlers << handler;
    m_states << std::move(state);
    return ok;
}

int Testbed::deviceFd(const QString &devnode) const
{
    return umockdev_testbed_get_dev_fd(m_tb, devnode.toUtf8().constData());
}

void Testbed::unplug(const Camera &cam)
{
    const QString sys = QStringLiteral("/sys");
    // Children come before their parents and the device itself last, mirroring the paths
    // description creates.
    const QStringList nodes = {
        sys + cam.hidrawPath(),
        sys + cam.hidDevicePath(),
        sys + cam.devicesPath() + QStringLiteral("/%1:1.4").arg(cam.name()),
        sys + cam.videoPath(cam.video + 1),
        sys + cam.videoPath(cam.video),
        sys + cam.devicesPath() + QStringLiteral("/%1:1.0").arg(cam.name()),
        sys + cam.cardPath() + QStringLiteral("/controlC%1").arg(cam.card),
        sys + cam.cardPath(),
        sys + cam.devicesPath() + QStringLiteral("/%1:1.2").arg(cam.name()),
        cam.syspath(),
    };
    // All remove uevents go out before any node is deleted.
    for (const QString &node : nodes)
        umockdev_testbed_uevent(m_tb, node.toUtf8().constData(), "remove");
    for (const QString &node : nodes)
        umockdev_testbed_remove_device(m_tb, node.toUtf8().constData());

    // umockdev leaves the bus, class and dev-number links of removed devices behind; a device
    // plugged again under the same names needs them gone.
    gchar *root = umockdev_testbed_get_root_dir(m_tb);
    const QString rootSys = QString::fromLocal8Bit(root) + QStringLiteral("/sys");
    g_free(root);
    QStringList dirs;
    for (const QString &bus : QDir(rootSys + QStringLiteral("/bus")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        dirs << rootSys + QStringLiteral("/bus/") + bus + QStringLiteral("/devices");
    for (const QString &cls : QDir(rootSys + QStringLiteral("/class")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        dirs << rootSys + QStringLiteral("/class/") + cls;
    dirs << rootSys + QStringLiteral("/dev/char") << rootSys + QStringLiteral("/dev/block");
    for (const QString &dir : std::as_const(dirs)) {
        // QDir::System is needed for broken symlinks to be listed; exists() follows the link, so a
        // symlink that does not exist is dangling.
        for (const QFileInfo &fi : QDir(dir).entryInfoList(QDir::System | QDir::AllEntries | QDir::NoDotAndDotDot)) {
            if (fi.isSymLink() && !fi.exists())
                QFile::remove(fi.filePath());
        }
    }
}

std::shared_ptr<NodeState> hidState(const Camera &cam)
{
    auto state = std::make_shared<NodeState>();
    state->reportDescriptor = vendorReportDescriptor();
    state->vendor = 0x3f5b;
    // The hex pid string gives the product id: "4068" becomes 0x4068; an unparsable pid gives 0.
    state->product = std::uint16_t(cam.pid.toUShort(nullptr, 16));
    return state;
}

} // namespace fake
