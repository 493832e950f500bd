// The application object as the user interface sees it: the QML-callable methods, the
// properties, the registered singletons, enumerations and types, and the logging rules that
// follow the settings. One MainApplication per process, started as zvx starts it, in a
// throw-away profile.
#include "shell/appsettingsmanager.h"
#include "mainapplication.h"
#include "support/throwawayprofile.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QMetaProperty>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <memory>

// Drives the single MainApplication that main() has already started. State left by one test is
// seen by the tests that follow, such as clipboard contents, folders under the data location and
// logging switches.
class TestMainApplication : public QObject {
    Q_OBJECT
public:
    // The application is not owned here; main() keeps it alive for the whole qExec run.
    explicit TestMainApplication(MainApplication *app) : m_app(app) {}

private slots:
    void versionAndAppInfo();
    void licenses();
    void quickControlsStyle();
    void clipboard();
    void files();
    void removeDeviceThumbnails();
    void setRootWindow();
    void qmlRegistrations();
    void rootContextProperties();
    void loggingRulesFollowSwitches();

private:
    MainApplication *m_app;
};

void TestMainApplication::versionAndAppInfo()
{
    const QVariantMap info{{"name", "Zorvi Camera Controller"}, {"version", "v1.11.1"}};
    QCOMPARE(m_app->getAppInfo(), info);
    QCOMPARE(m_app->property("appInfo").toMap(), info);
    QCOMPARE(m_app->getVersionInfo(),
             (QVariantMap{{"build_num", "-b7"}, {"branch_name", "-release"}, {"commit_info", "-va06z55i-4"}}));
    // The full string joins the parts in a fixed order: "Version " + "v1.11.1" + "-release" +
    // "-b7" + "-va06z55i-4", that is version, branch, build number, then commit.
    QCOMPARE(m_app->getFullVersionString(), QStringLiteral("Version v1.11.1-release-b7-va06z55i-4"));
    // --debug was given; the other flags were not.
    QCOMPARE(m_app->property("debugMode").toBool(), true);
    // False because main() passed only --debug and --vids, not the options behind these flags.
    for (const char *flag : {"startMinimized", "devMode", "auInstallType", "testmode"})
        QVERIFY2(!m_app->property(flag).toBool(), flag);
    // The flags come from the command line; the user interface cannot change them.
    for (const char *name : {"appInfo", "startMinimized", "devMode", "auInstallType", "testmode", "debugMode"}) {
        const QMetaObject *mo = m_app->metaObject();
        const QMetaProperty p = mo->property(mo->indexOfProperty(name));
        // Checked through the meta-object, so each property must be declared without a write
        // accessor; a setter that merely ignored the value would not pass.
        QVERIFY2(p.isValid() && p.isReadable() && !p.isWritable(), name);
        // appInfo is constant and needs no notify signal; the flags must still have one so QML
        // bindings on them stay valid.
        QVERIFY2(QString(name) == "appInfo" ? p.isConstant() : p.hasNotifySignal(), name);
    }
    // setProperty on a read-only declared property returns false, and the value read back is
    // unchanged.
    QVERIFY(!m_app->setProperty("debugMode", false));
    QCOMPARE(m_app->property("debugMode").toBool(), true);
}

void TestMainApplication::licenses()
{
    // Sorted first because the test does not rely on the order in which the names are listed.
    QStringList names = m_app->property("licenses").toStringList();
    names.sort();
    QCOMPARE(names, (QStringList{"EULA", "HIDAPI", "Qt", "Qt_Third_party"}));
    QVERIFY(!m_app->getLicenseText("EULA").isEmpty());

    // ignoreMessage fails the test unless this exact warning appears, so an unknown name must both
    // warn and return an empty string.
    QTest::ignoreMessage(QtWarningMsg, "Can't open license file: \"NoSuchLicense\"");
    QVERIFY(m_app->getLicenseText("NoSuchLicense").isEmpty());
}

void TestMainApplication::quickControlsStyle()
{
    // Quick Controls reads its style from this one resource path.
    QFile conf(QStringLiteral(":/qtquickcontrols2.conf"));
    // Fails if the configuration file is not compiled into the program's resources.
    QVERIFY(conf.open(QIODevice::ReadOnly));
    const QByteArray text = conf.readAll();
    QVERIFY(text.contains("Style=Material"));
    QVERIFY(text.contains("Theme=Light"));
}

void TestMainApplication::clipboard()
{
    m_app->setClipboardText("some text");
    QCOMPARE(m_app->getClipboardText(), QStringLiteral("some text"));
    m_app->copyLicenseToClipboard("HIDAPI");
    // The clipboard then holds exactly the text getLicenseText returns for the same name.
    QCOMPARE(m_app->getClipboardText(), m_app->getLicenseText("HIDAPI"));
    // A licence that cannot be read leaves an empty clipboard, not the previous text.
    QTest::ignoreMessage(QtWarningMsg, "Can't open license file: \"NoSuchLicense\"");
    m_app->copyLicenseToClipboard("NoSuchLicense");
    QCOMPARE(m_app->getClipboardText(), QString());
}

void TestMainApplication::files()
{
    QCOMPARE(m_app->getAppLocalDataLocation(), QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));
    QTemporaryDir tmp;
    const QString deep = tmp.filePath("a/b/c");
    // Three levels deep, so creation has to make every missing parent, not only the last folder.
    QVERIFY(!m_app->fileExists(deep));
    m_app->createDirectoryIfNotExists(deep);
    QVERIFY(QFileInfo(deep).isDir());
    QVERIFY(m_app->fileExists(deep));
    m_app->createDirectoryIfNotExists(deep); // already there: nothing changes
    QVERIFY(QFileInfo(deep).isDir());
}

void TestMainApplication::removeDeviceThumbnails()
{
    // This location lies inside the throw-away profile, so the folders made and removed here touch
    // nothing of the user's.
    const QString base = m_app->getAppLocalDataLocation();
    // Two serials, so removing one can be checked not to reach its sibling folder.
    for (const char *serial : {"LK4A0012", "ST3B0042"}) {
        QVERIFY(QDir(base).mkpath(QString(serial) + "/sub"));
        QFile f(base + "/" + serial + "/sub/thumb_preset_0.jpg");
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    // The whole serial folder goes, together with its nested subfolder and file.
    m_app->removeDeviceThumbnails("LK4A0012");
    QVERIFY(!QFileInfo::exists(base + "/LK4A0012"));
    QVERIFY(QFileInfo::exists(base + "/ST3B0042/sub/thumb_preset_0.jpg"));
    // No serial, or one that names a parent folder, removes nothing.
    for (const char *serial : {"", "..", "."})
        m_app->removeDeviceThumbnails(serial);
    // An empty serial or "." would resolve to the data folder itself and ".." to its parent; the
    // surviving file shows none of them deleted anything.
    QVERIFY(QFileInfo::exists(base + "/ST3B0042/sub/thumb_preset_0.jpg"));
}

void TestMainApplication::setRootWindow()
{
    // Both a null pointer and a non-window object must log this exact critical message.
    QTest::ignoreMessage(QtCriticalMsg, "Failed to get root window.");
    m_app->setRootWindow(nullptr);
    QObject notAWindow;
    QTest::ignoreMessage(QtCriticalMsg, "Failed to get root window.");
    m_app->setRootWindow(&notAWindow);
    // A window is accepted without a word; the same watch sees the refusal of a non-window.
    static QStringList criticals;
    criticals.clear();
    // The previous handler is kept and put back before the comparisons, so the test framework's
    // own message handling is restored.
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &m) {
        if (type == QtCriticalMsg)
            criticals << m;
    });
    QWindow window;
    m_app->setRootWindow(&window);
    // Copied between the two calls, so the window's silence and the non-window's message are
    // checked separately.
    const QStringList forWindow = criticals;
    m_app->setRootWindow(&notAWindow);
    qInstallMessageHandler(previous);
    QCOMPARE(forWindow, QStringList());
    QCOMPARE(criticals, QStringList{"Failed to get root window."});
}

void TestMainApplication::qmlRegistrations()
{
    // A fresh engine, separate from the window's: the ZORVI import must resolve here too, so the
    // types cannot depend on the window's engine.
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQml
        import ZORVI 1.0
        QtObject {
            property string version: MainApplication.getFullVersionString()
            property bool percent: AppSettingsManager.usePercentageUnits
            property int zones: TimezoneHelper.timezoneIds.length
            property string background: Theme.background
            property int done: FirmWare.UpgradeState.Done
            property int bar: ZorviDevice.DeviceType.Bar
            property int resetting: ZorviDevice.DeviceState.FactoryResetting
            property bool unscopedBar: ZorviDevice.Bar === undefined
            property bool unscopedDone: FirmWare.Done === undefined
            property CertificateHelper helper: CertificateHelper {}
            property int maxCertificateSize: helper.maxCertificateSize
        })",
                      QUrl("qrc:/test/registrations.qml"));
    // create() hands ownership of the root object to the caller, so unique_ptr deletes it at the
    // end of the test.
    std::unique_ptr<QObject> object(component.create());
    // On failure the component's error text becomes the message, naming whichever name did not
    // resolve.
    QVERIFY2(object, qPrintable(component.errorString()));
    QCOMPARE(object->property("version").toString(), m_app->getFullVersionString());
    QCOMPARE(object->property("percent").toBool(), true);
    QVERIFY(object->property("zones").toInt() > 0);
    QVERIFY(!object->property("background").toString().isEmpty());
    // These numbers are the C++ enumerator values, read in QML through the scoped names.
    QCOMPARE(object->property("done").toInt(), 7);
    QCOMPARE(object->property("bar").toInt(), 2);
    QCOMPARE(object->property("resetting").toInt(), 3);
    // Scoped enumerations only: their value names do not leak into the namespace.
    QCOMPARE(object->property("unscopedBar").toBool(), true);
    QCOMPARE(object->property("unscopedDone").toBool(), true);
    // Read through an instance made in QML, so CertificateHelper must be creatable, unlike the
    // singletons used above.
    QCOMPARE(object->property("maxCertificateSize").toInt(), 10240);
}

void TestMainApplication::rootContextProperties()
{
    // The last top-level window that has a QML context is taken; windows without one are skipped.
    QWindow *root = nullptr;
    for (QWindow *w : QGuiApplication::topLevelWindows())
        if (qmlContext(w))
            root = w;
    QVERIFY(root);
    QVERIFY(root->isVisible());
    QVERIFY(!QGuiApplication::windowIcon().pixmap(32).isNull());
    QQmlContext *context = qmlContext(root);
    // The type is compared as well as the value, so a year held as a string or a double would
    // fail.
    QCOMPARE(context->contextProperty("CURRENT_YEAR").typeId(), QMetaType::Int);
    QCOMPARE(context->contextProperty("CURRENT_YEAR").toInt(), 2026);
    // Valid but null: the property exists with a null object, so QML reads null instead of meeting
    // an undefined name.
    const QVariant camera = context->contextProperty("USE_QML_CAMERA");
    QVERIFY(camera.isValid());
    QCOMPARE(camera.value<QObject *>(), nullptr);
}

void TestMainApplication::loggingRulesFollowSwitches()
{
    // Debug mode: a switch that goes on opens its categories at once, and closes them again.
    AppSettingsManager *settings = m_app->settings();
    // Categories created here by name are filtered by the same logging rules the application
    // installs, so their state shows those rules.
    const QLoggingCategory eptz("Camera.EPtz");
    const QLoggingCategory app("app_");
    QVERIFY(app.isDebugEnabled()); // "ApplicationLogging" is on in a fresh profile
    QVERIFY(!eptz.isDebugEnabled());
    // The setter applies the rule at once; the check follows with no restart or reload in between.
    settings->setCameraEPtzLogging(true);
    QVERIFY(eptz.isDebugEnabled() && eptz.isInfoEnabled());
    settings->setCameraEPtzLogging(false);
    QVERIFY(!eptz.isDebugEnabled());
    // The log level presets count only outside debug mode.
    settings->setLogLevel(3);
    QVERIFY(!QLoggingCategory("ctrl").isDebugEnabled());
    // Put back to 0, the value the test assumes at its start.
    settings->setLogLevel(0);
}

int main(int argc, char **argv)
{
    // Must outlive the application, since the profile's folders lie inside it.
    QTemporaryDir profile;
    // A false result stops the run before the application could read or write anything.
    if (!useThrowAwayProfile(profile))
        return 1;

    // As main() prepares the process; no device matches the VID.
    QCoreApplication::setApplicationName(QStringLiteral("Zorvi Camera Controller"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("zorvi"));
    // Tests create and destroy windows; without this, closing the last one could end the
    // application.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    QCoreApplication::setApplicationVersion(QStringLiteral("v1.11.1"));
    int appArgc = 4;
    // Writable arrays rather than string literals, because the application object takes argc by
    // reference and may change argv.
    char arg0[] = "zvx", arg1[] = "--debug", arg2[] = "--vids", arg3[] = "ffff";
    char *appArgv[] = {arg0, arg1, arg2, arg3, nullptr};
    MainApplication app(appArgc, appArgv);
    // rootContextProperties relies on the window that start() opens.
    app.start();

    TestMainApplication test(&app);
    Q_UNUSED(argc);
    // Only argv[0] is passed, so options on the test's own command line are ignored and every slot
    // runs.
    return QTest::qExec(&test, 1, argv);
}

#include "test_mainapplication.moc"
