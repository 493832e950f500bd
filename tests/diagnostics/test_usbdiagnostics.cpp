// The USB diagnostics services and tree model on the virtual bus: nodes and roles, the paired
// locations answered through the device controller, refresh after a plug and an unplug, and
// the edge cases of the device maps.

#include "support/emulator.h"

#include "diagnostics/usbenumerationservice.h"
#include "usb/backend.h"
#include "usb/os/virtual/virtualbackend.h"
#include "zorvimd/devicecontroller.h"
#include "zorvimd/usbdebugservice.h"
#include "zorvimd/usbtreemodel.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

// init builds a fresh emulator, backend and controller before each test function, and cleanup
// destroys them afterwards, so no state passes between tests.
class TestUsbDiagnostics : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void treeNodesAndRoles();
    void treeInPortOrder();
    void pairedLocations();
    void refreshAfterPlugAndUnplug();
    void unknownDeviceDetails();
    void deviceMapEdgeCases_data();
    void deviceMapEdgeCases();
    void treeDisplayText_data();
    void treeDisplayText();

private:
    QString locationOf(const QVariantList &tree, const QString &pid) const;

    // The backend is made from the emulator's socket path, and the controller from *backend.
    std::unique_ptr<Emulator> emu;
    std::unique_ptr<usb::Backend> backend;
    std::unique_ptr<DeviceController> ctrl;
};

void TestUsbDiagnostics::init()
{
    emu = std::make_unique<Emulator>();
    QVERIFY(emu->start());
    // The t3audio and t3cam entries share serial ST3B0042 and have their last two arguments
    // crossed.
    QVERIFY(emu->plug(cameraDevice("cam1", "4068", "LK4A0012", "2", "usb2-port2", "usb1-port2")));
    QVERIFY(emu->plug(barAudioDevice("t3audio", "4074", "ST3B0042", "3.2", "usb1-port3", "usb2-port3")));
    QVERIFY(emu->plug(cameraDevice("t3cam", "4079", "ST3B0042", "3.1", "usb2-port3", "usb1-port3")));
    backend = usb::makeVirtualBackend(emu->socketPath());
    ctrl = std::make_unique<DeviceController>(*backend);
    ctrl->startMonitoring();
    ctrl->enumerateDevices();
    // The camera and the paired bar.
    QTRY_COMPARE_WITH_TIMEOUT(ctrl->getDeviceIds().size(), 2, 20000);
    // Waiting for an attached_id ensures the pairing is resolved before any test asks for paired
    // locations.
    QTRY_VERIFY_WITH_TIMEOUT(
        [this] {
            for (const QString &id : ctrl->getDeviceIds())
                if (!ctrl->getVolatileDetails(id).value("attached_id").toString().isEmpty())
                    return true;
            return false;
        }(),
        20000);
}

void TestUsbDiagnostics::cleanup()
{
    // The controller goes first because it holds a reference to the backend; then the backend,
    // then the emulator whose socket the backend uses.
    ctrl.reset();
    backend.reset();
    emu.reset();
}

QString TestUsbDiagnostics::locationOf(const QVariantList &tree, const QString &pid) const
{
    // Returns the location of the first entry with that productId, or an empty string if none
    // matches.
    for (const QVariant &v : tree)
        if (v.toMap().value("productId").toString() == pid)
            return v.toMap().value("locationId").toString();
    return {};
}

// A device plugged again comes last from the enumeration; the tree keeps port order.
void TestUsbDiagnostics::treeInPortOrder()
{
    QVariantList devices;
    // The ids are given unsorted. In the expected order each part is compared as a number, so 1-9
    // comes before 1-10, and 1-2 comes before 1-2.3.
    for (const char *location : {"1-10", "1-2.3", "1-2", "2-1", "1-9"})
        devices << QVariantMap{{QStringLiteral("locationId"), QString::fromLatin1(location)},
                               {QStringLiteral("deviceId"), QString::fromLatin1(location)}};
    USBTreeModel model;
    model.updateDevices(devices);
    // All five devices, including those on bus 2, sit under the single bus node at row 0.
    const QModelIndex bus = model.index(0, 0);
    QStringList order;
    for (int row = 0; row < model.rowCount(bus); ++row)
        order << model.index(row, 0, bus).data(USBTreeModel::DeviceIdRole).toString();
    QCOMPARE(order, QStringList({"1-2", "1-2.3", "1-9", "1-10", "2-1"}));
}

void TestUsbDiagnostics::treeNodesAndRoles()
{
    USBDebugService service(ctrl.get(), *backend);
    const QVariantList tree = service.getUSBDeviceTree();
    // The controller counts two devices, but the tree lists each USB device, so the two halves of
    // the bar are separate entries.
    QCOMPARE(tree.size(), 3);
    // Each tree map is the device map plus the two keys named in the trailing comment.
    for (const QVariant &v : tree)
        QCOMPARE(v.toMap().keys().size(), USBDebugService::deviceMapKeys().size() + 2); // + displayName, indentLevel

    USBTreeModel model;
    // The tester checks the model's consistency on every change and reports failures through
    // QtTest.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.updateDevices(tree);

    const QHash<int, QByteArray> roles = model.roleNames();
    // deviceId sits at Qt::UserRole + 1, while the other roles are numbered 0 to 8 in the order
    // listed.
    QCOMPARE(roles.value(Qt::UserRole + 1), QByteArray("deviceId"));
    const QList<QPair<int, QByteArray>> expectedRoles{{0, "display"}, {1, "nodeType"}, {2, "vid"}, {3, "pid"},
                                                      {4, "location"}, {5, "serial"}, {6, "state"},
                                                      {7, "capabilities"}, {8, "rawData"}};
    for (const auto &[number, name] : expectedRoles)
        QCOMPARE(roles.value(number), name);

    QCOMPARE(model.rowCount(), 1);
    const QModelIndex bus = model.index(0, 0);
    QCOMPARE(bus.data(USBTreeModel::DisplayRole).toString(), QString("USB Bus"));
    QCOMPARE(bus.data(USBTreeModel::NodeTypeRole).toInt(), int(USBTreeModel::BusNode));
    QCOMPARE(model.rowCount(bus), 3);

    QModelIndex camera;
    for (int row = 0; row < model.rowCount(bus); ++row) {
        const QModelIndex i = model.index(row, 0, bus);
        QCOMPARE(i.data(USBTreeModel::NodeTypeRole).toInt(), int(USBTreeModel::DeviceNode));
        QCOMPARE(model.parent(i), bus);
        if (i.data(USBTreeModel::PidRole).toString() == "4068")
            camera = i;
    }
    QVERIFY(camera.isValid());
    const QString location = camera.data(USBTreeModel::LocationRole).toString();
    QVERIFY(!location.isEmpty());
    QCOMPARE(camera.data(USBTreeModel::VidRole).toString(), QString("3f5b"));
    QCOMPARE(camera.data(USBTreeModel::SerialRole).toString(), QString("LK4A0012"));
    // The device id is vid:pid, a dash and the location. The display text is the product name
    // followed by " (3f5b:4068) @ " and the location.
    QCOMPARE(camera.data(USBTreeModel::DeviceIdRole).toString(), "3f5b:4068-" + location);
    QCOMPARE(camera.data(USBTreeModel::DisplayRole).toString(),
             camera.data(USBTreeModel::RawDataRole).toMap().value("productName").toString() + " (3f5b:4068) @ " + location);
    const QVariantMap raw = camera.data(USBTreeModel::RawDataRole).toMap();
    QCOMPARE(raw.value("speed").toString(), QString("SuperSpeed"));
    // usb2 matches the prefix of the first port argument given to cam1 in init.
    QCOMPARE(raw.value("parentHubId").toString(), QString("usb2"));
    QCOMPARE(raw.value("depth").toInt(), 1);

    QStringList interfaces;
    for (int row = 0; row < model.rowCount(camera); ++row) {
        const QModelIndex i = model.index(row, 0, camera);
        QCOMPARE(i.data(USBTreeModel::NodeTypeRole).toInt(), int(USBTreeModel::InterfaceNode));
        interfaces << i.data(USBTreeModel::DisplayRole).toString();
    }
    // HID comes before UVC, and each class name is spelled out in parentheses.
    QCOMPARE(interfaces, (QStringList{"HID Interface (Human Interface Device)", "UVC Interface (USB Video Class)"}));

    // Details come from the cache the tree filled.
    QCOMPARE(service.getDeviceDetails("3f5b:4068-" + location).value("serialNumber").toString(), QString("LK4A0012"));
}

void TestUsbDiagnostics::pairedLocations()
{
    USBDebugService service(ctrl.get(), *backend);
    const QVariantList tree = service.getUSBDeviceTree();
    const QString audio = locationOf(tree, "4074");
    const QString camera = locationOf(tree, "4079");
    const QString k4 = locationOf(tree, "4068");
    QVERIFY(!audio.isEmpty() && !camera.isEmpty() && !k4.isEmpty());
    // Pairing works both ways: each half of the bar returns the other's location.
    QCOMPARE(service.getPairedDeviceLocationId(audio), camera);
    QCOMPARE(service.getPairedDeviceLocationId(camera), audio);
    // The same with "0x" in front, any case.
    QCOMPARE(service.getPairedDeviceLocationId("0x" + audio), camera);
    QCOMPARE(service.getPairedDeviceLocationId("0X" + camera), audio);
    // The 4068 camera has no partner, and an empty location finds nothing.
    QCOMPARE(service.getPairedDeviceLocationId(k4), QString());
    QCOMPARE(service.getPairedDeviceLocationId(QString()), QString());

    ctrl.reset(); // the controller goes away first: no answer, no crash
    // ignoreMessage also fails the test if this exact warning is never emitted.
    QTest::ignoreMessage(QtWarningMsg, "getPairedDeviceLocationId: controller is null");
    QCOMPARE(service.getPairedDeviceLocationId(audio), QString());
}

void TestUsbDiagnostics::refreshAfterPlugAndUnplug()
{
    USBDebugService service(ctrl.get(), *backend);
    QCOMPARE(service.getUSBDeviceTree().size(), 3);
    QSignalSpy changed(&service, &USBDebugService::deviceTreeChanged);

    QVERIFY(emu->plug(barAudioDevice("t1", "4060", "ST1C0007", "4", "usb1-port4", "usb2-port4")));
    // At least one emission is required, not exactly one.
    QTRY_VERIFY_WITH_TIMEOUT(changed.count() >= 1, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(service.getUSBDeviceTree().size(), 4, 20000);

    changed.clear();
    QVERIFY(emu->unplug("t3cam"));
    QTRY_VERIFY_WITH_TIMEOUT(changed.count() >= 1, 20000);
    // The camera's interfaces leave one by one: the tree is read once all of them are gone.
    QTRY_COMPARE_WITH_TIMEOUT(service.getUSBDeviceTree().size(), 3, 20000);
    const QVariantList tree = service.getUSBDeviceTree();
    // The unplugged camera's pid no longer appears in the tree.
    QCOMPARE(locationOf(tree, "4079"), QString());
    // The bar's audio half has lost its partner.
    QTRY_COMPARE_WITH_TIMEOUT(service.getPairedDeviceLocationId(locationOf(tree, "4074")), QString(), 20000);
}

void TestUsbDiagnostics::unknownDeviceDetails()
{
    USBDebugService service(ctrl.get(), *backend);
    // Listing the tree fills the cache that getDeviceDetails reads.
    service.getUSBDeviceTree();
    QTest::ignoreMessage(QtWarningMsg, "Device not found in cache: \"3f5b:ffff-nowhere\"");
    // An unknown id logs the warning with the id in quotes and returns an empty map.
    QVERIFY(service.getDeviceDetails("3f5b:ffff-nowhere").isEmpty());
    // A refresh empties the cache: what was listed must be listed again.
    const QString id = service.getUSBDeviceTree().value(0).toMap().value("deviceId").toString();
    service.refreshDevices();
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QString("Device not found in cache: \"%1\"").arg(id)));
    // The id was valid before the refresh, so the empty answer can only come from the cache being
    // emptied.
    QVERIFY(service.getDeviceDetails(id).isEmpty());
}

void TestUsbDiagnostics::deviceMapEdgeCases_data()
{
    QTest::addColumn<QJsonObject>("usbRecord");
    QTest::addColumn<QJsonObject>("facts");
    QTest::addColumn<QVariantMap>("expected"); // keys of the map form that must have these values

    // Only the usb record is set on the device; facts are a second source passed alongside it.
    const QJsonObject k4{{"vid", "3F5B"}, {"pid", "4068"}, {"location", "ab_2"}, {"name", "Lumo K4"},
                         {"hardware_id", "USB\\VID_3F5B&PID_4068&REV_0102"}, {"usb_speed", 0}};
    // The upper-case VID 3F5B is still recognised as the maker's. With no facts, usb_speed 0 gives
    // SuperSpeed and the class stays Unknown.
    QTest::newRow("maker VID in upper case") << k4 << QJsonObject{}
                                             << QVariantMap{{"isZorviDevice", true}, {"isHub", false},
                                                            {"speed", "SuperSpeed"}, {"deviceClass", "Unknown"},
                                                            {"productName", "Lumo K4"}};
    // With no name, the product name falls back to "USB Device vid:pid". With no facts, usb_speed
    // 1 gives Unknown, and the port number and depth default to 0.
    QTest::newRow("no name, USB 2.0 without facts")
        << QJsonObject{{"vid", "046d"}, {"pid", "085e"}, {"usb_speed", 1}} << QJsonObject{}
        << QVariantMap{{"productName", "USB Device 046d:085e"}, {"isZorviDevice", false}, {"speed", "Unknown"},
                       {"portNumber", 0}, {"depth", 0}};
    // A lower-case hardware id naming a USB 2.0 hub is enough to set isHub.
    QTest::newRow("Windows hub id") << QJsonObject{{"vid", "8087"}, {"pid", "0024"}, {"hardware_id", "usb\\usb20_hub"}}
                                    << QJsonObject{} << QVariantMap{{"isHub", true}};
    // Class code 9 makes a Hub, and 480 Mbps reads as High Speed. The snake_case fact keys land in
    // camelCase map keys, for example max_power_ma as maxPower.
    QTest::newRow("hub by class, with facts")
        << QJsonObject{{"vid", "05e3"}, {"pid", "0610"}}
        << QJsonObject{{"class_code", 9}, {"speed_mbps", 480}, {"manufacturer", "GenesysLogic"},
                       {"max_power_ma", 100}, {"bcd_device", "9223"}, {"depth", 1}, {"port_number", 4},
                       {"parent_hub", "usb1"}}
        << QVariantMap{{"isHub", true},          {"deviceClass", "Hub"}, {"deviceClassCode", 9},
                       {"speed", "High Speed"},  {"manufacturer", "GenesysLogic"}, {"maxPower", 100},
                       {"bcdDevice", "9223"},    {"depth", 1}, {"portNumber", 4}, {"parentHubId", "usb1"}};
    // Together with the next two rows, 1.5, 12 and 10000 Mbps map to Low Speed, Full Speed and
    // SuperSpeed+.
    QTest::newRow("speeds") << QJsonObject{{"vid", "1"}} << QJsonObject{{"speed_mbps", 1.5}}
                            << QVariantMap{{"speed", "Low Speed"}};
    QTest::newRow("full speed") << QJsonObject{{"vid", "1"}} << QJsonObject{{"speed_mbps", 12}}
                                << QVariantMap{{"speed", "Full Speed"}};
    QTest::newRow("superspeed plus") << QJsonObject{{"vid", "1"}} << QJsonObject{{"speed_mbps", 10000}}
                                     << QVariantMap{{"speed", "SuperSpeed+"}};
}

void TestUsbDiagnostics::deviceMapEdgeCases()
{
    QFETCH(QJsonObject, usbRecord);
    QFETCH(QJsonObject, facts);
    QFETCH(QVariantMap, expected);
    usb::PlatformDevice device;
    device.usb = usbRecord;
    const QVariantMap map = USBEnumerationService::fromPlatformDevice(device, facts).toMap();
    // The count rules out extra keys and the loop rules out missing ones, so the map holds exactly
    // deviceMapKeys. Only the listed expected values are compared.
    QCOMPARE(map.keys().size(), USBDebugService::deviceMapKeys().size());
    for (const QString &key : USBDebugService::deviceMapKeys())
        QVERIFY2(map.contains(key), qPrintable(key));
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QCOMPARE(map.value(it.key()), it.value());
}

void TestUsbDiagnostics::treeDisplayText_data()
{
    QTest::addColumn<QVariantMap>("device");
    QTest::addColumn<QString>("display");
    // A locationId adds " @ " and the location; a missing or empty one leaves the suffix off, as
    // the next rows show.
    QTest::newRow("documented keys") << QVariantMap{{"name", "Cam"}, {"vid", "3f5b"}, {"pid", "4068"}, {"locationId", "a_1"}}
                                     << "Cam (3f5b:4068) @ a_1";
    QTest::newRow("no location, no suffix") << QVariantMap{{"name", "Cam"}, {"vid", "3f5b"}, {"pid", "4068"}}
                                            << "Cam (3f5b:4068)";
    // The diagnostics service's maps name these productName, vendorId, productId.
    QTest::newRow("service map") << QVariantMap{{"productName", "Hub"}, {"vendorId", "05e3"}, {"productId", "0610"},
                                                {"locationId", ""}}
                                 << "Hub (05e3:0610)";
    // Without a name, "Unknown Device" is used.
    QTest::newRow("no name") << QVariantMap{{"vid", "1"}, {"pid", "2"}} << "Unknown Device (1:2)";
}

void TestUsbDiagnostics::treeDisplayText()
{
    QFETCH(QVariantMap, device);
    QFETCH(QString, display);
    QCOMPARE(USBTreeModel::deviceDisplayText(device), display);
    // A known class gets its long name in parentheses; DFU gets none.
    QCOMPARE(USBTreeModel::interfaceDisplayText("UAC"), QString("UAC Interface (USB Audio Class)"));
    QCOMPARE(USBTreeModel::interfaceDisplayText("DFU"), QString("DFU Interface"));
}

QTEST_GUILESS_MAIN(TestUsbDiagnostics)
#include "test_usbdiagnostics.moc"
