/*
 * Tests AppSettingsManager against a QSettings store that is cleared before each test. It checks
 * that defaults are read without writing anything, that each logging switch signals and persists
 * only on a real change, and how the value setters behave. It also covers setters that write
 * through without signalling and fields that do not survive into a new instance. Switch getters
 * and setters are reached by name through the meta-object. Each kSwitches entry must therefore
 * match an invokable get<Key>/set<Key> pair and a <key>Changed signal. SignalLog records, in
 * order, every signal the class itself declares.
 */
#include "shell/appsettingsmanager.h"

#include "isolatedprofile.h"

#include <QMetaMethod>
#include <QSettings>
#include <QSignalSpy>

namespace {

// The 33 logging switches in signal order; only the application ones start on.
const QStringList kSwitches = {
    "ApplicationLogging",          "BarDeviceLogging",          "CameraDeviceLogging",
    "DeviceManagementLogging",     "UsbLogging",                "ViewModelLogging",
    "CameraPollingLogging",        "QmlLogging",                "FirmwareUpdateLogging",
    "CameraThumbnailsLogging",     "CameraVideoStreamingLogging", "CameraLifecycleLogging",
    "CameraFirmwareLogging",       "CameraVideoLogging",        "CameraSettingsLogging",
    "CameraFencingLogging",        "CameraEPtzLogging",         "CameraTilingLogging",
    "CameraAutoframingLogging",    "CameraPeopleCountLogging",  "AudioLifecycleLogging",
    "AudioFirmwareLogging",        "AudioSettingsLogging",      "DeviceEnumerationLogging",
    "DeviceMonitoringLogging",     "LogicalDeviceLogging",      "BarPairingLogging",
    "BarCoordinationLogging",      "SystemApplicationLogging",  "SystemDeviceManagementLogging",
    "SystemUsbLogging",            "SystemUiLogging",           "UsbDiagnosticsLogging"};

// True only for the two switches that start on. Tests compare against this rather than against
// anything stored.
bool defaultOf(const QString &key)
{
    return key == "ApplicationLogging" || key == "SystemApplicationLogging";
}

// Builds the first half of a change-signal name: "UsbLogging" becomes "usbLogging", and the caller
// appends "Changed". The key must be non-empty.
QByteArray lowerFirst(const QString &key)
{
    QByteArray name = key.toLatin1();
    name[0] = char(QChar::toLower(char16_t(name[0])));
    return name;
}

// Calls get<key>() by name, for example "getUsbLogging". A missing invokable aborts the run with
// qFatal instead of returning false, which would be indistinguishable from a real false value.
bool callGetter(AppSettingsManager &m, const QString &key)
{
    bool value = false;
    const bool ok = QMetaObject::invokeMethod(&m, QByteArray("get" + key.toLatin1()).constData(),
                                              Q_RETURN_ARG(bool, value));
    if (!ok)
        qFatal("no invokable getter for %s", qPrintable(key));
    return value;
}

// Calls set<key>(bool) by name. A missing invokable aborts the run, just as in callGetter.
void callSetter(AppSettingsManager &m, const QString &key, bool value)
{
    if (!QMetaObject::invokeMethod(&m, QByteArray("set" + key.toLatin1()).constData(), Q_ARG(bool, value)))
        qFatal("no invokable setter for %s", qPrintable(key));
}

// Records signal names in emission order.
class SignalLog : public QObject {
    Q_OBJECT
public:
    // Starts at methodOffset() so that only signals declared by the source's own class are
    // connected, not QObject's own signals such as destroyed. The slot is looked up by signature
    // to use the QMetaMethod overload of connect.
    explicit SignalLog(QObject *source)
    {
        const QMetaObject *mo = source->metaObject();
        const QMetaMethod record = metaObject()->method(metaObject()->indexOfSlot("record()"));
        for (int i = mo->methodOffset(); i < mo->methodCount(); ++i) {
            const QMetaMethod m = mo->method(i);
            if (m.methodType() == QMetaMethod::Signal)
                connect(source, m, this, record);
        }
    }
    QStringList names;
public slots:
    // senderSignalIndex() indexes the sender's meta-object, so name() gives the bare signal name
    // such as "logLevelChanged".
    void record() { names << QString::fromLatin1(sender()->metaObject()->method(senderSignalIndex()).name()); }
};

} // namespace

class TestAppSettingsManager : public QObject {
    Q_OBJECT
private slots:
    // Every test begins with an empty store, so the default values and "nothing written" checks do
    // not depend on earlier tests.
    void init() { QSettings().clear(); }
    void freshProfile();
    void switchSignalsAndStore_data();
    void switchSignalsAndStore();
    void valueSettersSignalOnlyOnChange();
    void unsignalledSettersWriteThrough();
    void perRunFieldsStartFresh();
};

void TestAppSettingsManager::freshProfile()
{
    // The store is the per-user file of the "zorvi" domain.
    QVERIFY2(QSettings().fileName().contains("/zorvi/"), qPrintable(QSettings().fileName()));

    // The whole fresh profile is read through one manager; none of these reads may create a key.
    AppSettingsManager m;
    for (const QString &key : kSwitches)
        QVERIFY2(callGetter(m, key) == defaultOf(key), qPrintable(key));
    QCOMPARE(m.getLogLevel(), 0);
    QCOMPARE(m.getLogDebugToFile(), false);
    QCOMPARE(m.getDebugCategories(), QString());
    QCOMPARE(m.getUseCustomCategories(), false);
    QCOMPARE(m.getPrettyPrintJson(), false);
    QCOMPARE(m.getPollingEnabled(), true);
    QCOMPARE(m.getShowFaceLabels(), false);
    QCOMPARE(m.getShowDistance(), false);
    QCOMPARE(m.getUsePercentageUnits(), true);
    // Reading defaults writes nothing.
    QVERIFY(QSettings().allKeys().isEmpty());
}

void TestAppSettingsManager::switchSignalsAndStore_data()
{
    QTest::addColumn<QString>("key");
    for (const QString &key : kSwitches)
        QTest::newRow(qPrintable(key)) << key;
}

// Runs once per switch. Setting the default changes nothing, with no signal and no key. Flipping
// it emits the switch's own signal and then loggingSettingsChanged, stores the value, and shows it
// to a second manager. Repeating the same value emits nothing more.
void TestAppSettingsManager::switchSignalsAndStore()
{
    QFETCH(QString, key);
    AppSettingsManager m;
    SignalLog log(&m);
    const QString own = QString::fromLatin1(lowerFirst(key) + "Changed");

    callSetter(m, key, defaultOf(key));
    QVERIFY2(log.names.isEmpty(), qPrintable(log.names.join(',')));
    QVERIFY(QSettings().allKeys().isEmpty());

    callSetter(m, key, !defaultOf(key));
    QCOMPARE(log.names, QStringList({own, "loggingSettingsChanged"}));
    QCOMPARE(QSettings().value(key).toBool(), !defaultOf(key));
    // A separate instance sees the change, so the value comes from the store rather than from the
    // first object.
    AppSettingsManager other;
    QCOMPARE(callGetter(other, key), !defaultOf(key));

    // Same value again: the signal count stays at the two from the flip.
    callSetter(m, key, !defaultOf(key));
    QCOMPARE(log.names.size(), 2);
}

// Setting each field to its default is silent. Changing it emits exactly one signal per setter, in
// call order, and a repeated equal LogLevel adds none.
void TestAppSettingsManager::valueSettersSignalOnlyOnChange()
{
    AppSettingsManager m;
    SignalLog log(&m);
    m.setLogLevel(0);
    m.setPollingEnabled(true);
    m.setShowFaceLabels(false);
    m.setShowDistance(false);
    m.setUsePercentageUnits(true);
    QVERIFY2(log.names.isEmpty(), qPrintable(log.names.join(',')));

    m.setLogLevel(4);
    m.setPollingEnabled(false);
    m.setShowFaceLabels(true);
    m.setShowDistance(true);
    m.setUsePercentageUnits(false);
    QCOMPARE(log.names, QStringList({"logLevelChanged", "pollingEnabledChanged", "showFaceLabelsChanged",
                                     "showDistanceChanged", "usePercentageUnitsChanged"}));
    // LogLevel is persisted under the key "LogLevel".
    QCOMPARE(QSettings().value("LogLevel").toInt(), 4);
    m.setLogLevel(4);
    QCOMPARE(log.names.size(), 5);

    // The QML properties go through the same setters.
    QVERIFY(m.setProperty("showDistance", false));
    // setProperty on the QML name reaches the same setter and emits the same change signal.
    QCOMPARE(log.names.last(), QString("showDistanceChanged"));
}

// These four setters persist their values but emit no signal at all, even when DebugCategories is
// set twice to the same text.
void TestAppSettingsManager::unsignalledSettersWriteThrough()
{
    AppSettingsManager m;
    SignalLog log(&m);
    m.setLogDebugToFile(true);
    m.setDebugCategories("app, ctrl");
    m.setUseCustomCategories(true);
    m.setPrettyPrintJson(true);
    m.setDebugCategories("app, ctrl");
    QVERIFY2(log.names.isEmpty(), qPrintable(log.names.join(',')));

    QSettings store;
    QCOMPARE(store.value("LogDebugToFile").toBool(), true);
    QCOMPARE(store.value("DebugCategories").toString(), QString("app, ctrl"));
    QCOMPARE(store.value("UseCustomCategories").toBool(), true);
    QCOMPARE(store.value("PrettyPrintJson").toBool(), true);

    // Nothing is cached: a change made elsewhere is seen at once.
    store.setValue("DebugCategories", "hid");
    store.setValue("LogLevel", 6);
    store.sync();
    // The getters read the store on each call, so values written and synced through another
    // QSettings object show up immediately.
    QCOMPARE(m.getDebugCategories(), QString("hid"));
    QCOMPARE(m.getLogLevel(), 6);
}

// Polling, face labels, distance and percentage units are held by the instance only. A new manager
// sees their defaults, and the store never receives a key for them.
void TestAppSettingsManager::perRunFieldsStartFresh()
{
    {
        AppSettingsManager m;
        m.setUsePercentageUnits(false);
        m.setPollingEnabled(false);
        m.setShowFaceLabels(true);
        m.setShowDistance(true);
    }
    AppSettingsManager next;
    QCOMPARE(next.getUsePercentageUnits(), true);
    QCOMPARE(next.getPollingEnabled(), true);
    QCOMPARE(next.getShowFaceLabels(), false);
    QCOMPARE(next.getShowDistance(), false);
    QVERIFY(QSettings().allKeys().isEmpty());
}

// Runs inside the temporary profile, so QSettings() here and inside AppSettingsManager open the
// same throw-away file.
ZVX_ISOLATED_TEST_MAIN(TestAppSettingsManager)
#include "test_appsettingsmanager.moc"
