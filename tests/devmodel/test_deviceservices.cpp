// Per-device service registries and the process-wide coordinator.

#include "devices/bar/bardevice.h"
#include "devices/deviceservicemanager.h"
#include "devices/servicecoordinator.h"

#include <QSignalSpy>
#include <QtTest>

namespace {
// Counters shared by every FakeService in a test, so the test can see what the registry did with
// services it keeps or refuses; a Probe must outlive each service that points at it.
struct Probe {
    int stops = 0;
    int destroyed = 0;
};

// Minimal service whose running flag comes from its constructor. Each stop() call adds to
// probe->stops, and its destructor adds to probe->destroyed.
class FakeService : public IDeviceService {
public:
    FakeService(QString id, Probe *probe, bool running) : m_id(std::move(id)), m_probe(probe), m_running(running) {}
    ~FakeService() override { ++m_probe->destroyed; }
    QString serviceId() const override { return m_id; }
    QString serviceName() const override { return m_id + " service"; }
    // Returns the assigned value, so start always reports success.
    bool start() override { return m_running = true; }
    void stop(bool) override
    {
        ++m_probe->stops;
        m_running = false;
    }
    bool isRunning() const override { return m_running; }
    ServiceStatus status() const override { return m_running ? ServiceStatus::Running : ServiceStatus::Stopped; }
    QString lastError() const override { return {}; }

private:
    QString m_id;
    Probe *m_probe;
    bool m_running;
};
} // namespace

class TestDeviceServices : public QObject {
    Q_OBJECT
private slots:
    void registryRules();
    void coordinatorLifecycle();
};

// Checks that the registry refuses null and duplicate ids, and that it stops and reports only the
// services that are running.
void TestDeviceServices::registryRules()
{
    Probe probe;
    DeviceServiceManager m(nullptr);
    QSignalSpy status(&m, &DeviceServiceManager::serviceStatusChanged);
    QVERIFY(!m.registerService(nullptr));
    QVERIFY(m.registerService(std::make_unique<FakeService>("thumbnail", &probe, false)));
    QVERIFY(m.registerService(std::make_unique<FakeService>("facePolling", &probe, true)));
    // A duplicate key is refused and the service handed over is destroyed.
    QVERIFY(!m.registerService(std::make_unique<FakeService>("thumbnail", &probe, true)));
    // Only the refused duplicate has been destroyed; the first "thumbnail" stays registered.
    QCOMPARE(probe.destroyed, 1);
    // The expected list puts "facePolling" first, although it was registered second.
    QCOMPARE(m.serviceIds(), (QStringList{"facePolling", "thumbnail"}));

    m.stopAll(true); // only the running one stops and reports
    QCOMPARE(probe.stops, 1);
    QCOMPARE(status.count(), 1);
    QCOMPARE(status.at(0).at(0).toString(), QString("facePolling"));
    m.stopAll(true);
    // A second stopAll finds nothing running, so it emits no further status change.
    QCOMPARE(status.count(), 1);
}

// Checks device registration, single shutdown and unregistering, then what the destructor does
// when shutdown was never called.
void TestDeviceServices::coordinatorLifecycle()
{
    Probe probe;
    // Declared outside both coordinator scopes, so the device outlives each coordinator that
    // registers it.
    BarDevice device("3f5b:4060-aa_4", nullptr, 100);
    {
        ServiceCoordinator c;
        QSignalSpy registered(&c, &ServiceCoordinator::deviceRegistered);
        QSignalSpy unregistered(&c, &ServiceCoordinator::deviceUnregistered);
        QSignalSpy stopped(&c, &ServiceCoordinator::allServicesStopped);
        QVERIFY(!c.registerDevice(nullptr));
        QVERIFY(c.registerDevice(&device));
        QVERIFY(!c.registerDevice(&device));
        QCOMPARE(registered.count(), 1);
        // Managers are looked up by device id. The result is used unchecked because the device was
        // registered just above.
        c.getServiceManager(device.id())->registerService(std::make_unique<FakeService>("thumbnail", &probe, true));
        QVERIFY(!c.getServiceManager("nope"));

        c.shutdown();
        c.shutdown(); // once only
        QCOMPARE(stopped.count(), 1);
        QCOMPARE(probe.stops, 1);

        BarDevice other("3f5b:4060-aa_5", nullptr, 100);
        c.unregisterDevice(&other); // not registered: nothing
        QCOMPARE(unregistered.count(), 0);
        c.unregisterDevice(&device);
        QCOMPARE(unregistered.count(), 1);
        // Unregistering the device destroys its manager and the "thumbnail" service it owns.
        QCOMPARE(probe.destroyed, 1);
        QVERIFY(ServiceCoordinator::isAlive());
    }
    QVERIFY(!ServiceCoordinator::isAlive());

    // Destroyed without shutdown: the critical lines, then the services are stopped.
    {
        ServiceCoordinator c;
        QVERIFY(c.registerDevice(&device));
        c.getServiceManager(device.id())->registerService(std::make_unique<FakeService>("facePolling", &probe, true));
        // These expectations must be set before the closing brace, because the destructor logs the
        // messages there.
        QTest::ignoreMessage(QtCriticalMsg, "ServiceCoordinator destroyed without explicit shutdown() call");
        QTest::ignoreMessage(QtCriticalMsg, "This indicates static destruction order issue - devices may be destroyed");
        QTest::ignoreMessage(QtCriticalMsg, "Call ServiceCoordinator::instance().shutdown() in MainApplication destructor");
    }
    // Both counters reach 2 because the coordinator's destructor stopped and destroyed
    // "facePolling".
    QCOMPARE(probe.stops, 2);
    QCOMPARE(probe.destroyed, 2);
}

QTEST_GUILESS_MAIN(TestDeviceServices)
#include "test_deviceservices.moc"
