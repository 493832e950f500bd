// zvx --get-controls / --set-control / --get-thumbnail against the emulator's fence-capable
// camera: what is printed, what the camera ends up holding, and the errors.

#include "support/emulator.h"

#include <QImage>

namespace {
QJsonArray point(double x, double y)
{
    return QJsonArray{x, y};
}
} // namespace

class TestControlsCli : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void getControls();
    void setControls();
    void setControlErrors_data();
    void setControlErrors();
    void getThumbnail();

private:
    struct Run {
        int exitCode = -1;
        QByteArray out;
        QString err;
    };
    Run zvx(const QStringList &args);

    std::unique_ptr<Emulator> emu;
    std::unique_ptr<QTemporaryDir> dir;
};

void TestControlsCli::init()
{
    dir = std::make_unique<QTemporaryDir>();
    emu = std::make_unique<Emulator>();
    QVERIFY(emu->start());
    QFile sceneFile(qEnvironmentVariable("ZVX_SOURCE_DIR") + "/tools/devsim/scenes/fencing.json");
    QVERIFY(sceneFile.open(QIODevice::ReadOnly));
    QJsonObject camera = QJsonDocument::fromJson(sceneFile.readAll()).object().value("devices").toArray().at(0).toObject();
    // People stand still here: two inside the stored fence, two outside.
    QJsonObject settings = camera.value("settings").toObject();
    settings.remove("face_frames");
    settings.insert("faces", QJsonArray{QJsonObject{{"ox", -20.0}, {"oy", 220.0}}, QJsonObject{{"ox", 30.0}, {"oy", 350.0}},
                                        QJsonObject{{"ox", 160.0}, {"oy", 300.0}}, QJsonObject{{"ox", -40.0}, {"oy", 560.0}}});
    camera.insert("settings", settings);
    QVERIFY(emu->plug(camera));
}

void TestControlsCli::cleanup()
{
    emu.reset();
    dir.reset();
}

TestControlsCli::Run TestControlsCli::zvx(const QStringList &args)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_LOGGING_RULES", qEnvironmentVariable("ZVX_TEST_LOG_RULES", "*.debug=false"));
    for (const char *sub : {"home", "config", "runtime", "data"})
        QDir(dir->path()).mkpath(sub);
    QFile::setPermissions(dir->filePath("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert("HOME", dir->filePath("home"));
    env.insert("XDG_CONFIG_HOME", dir->filePath("config"));
    env.insert("XDG_RUNTIME_DIR", dir->filePath("runtime"));
    env.insert("XDG_DATA_HOME", dir->filePath("data"));
    env.remove("ZVX_VBUS");
    p.setProcessEnvironment(env);
    p.start(qEnvironmentVariable("ZVX_BINARY_DIR") + "/bin/zvx", QStringList{"--vbus", emu->socketPath()} + args);
    Run r;
    if (!p.waitForFinished(90000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.exitCode = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = QString::fromUtf8(p.readAllStandardError());
    if (r.exitCode != 0 && qEnvironmentVariableIsSet("ZVX_TEST_LOG_RULES"))
        qInfo().noquote() << r.err;
    return r;
}

void TestControlsCli::getControls()
{
    const Run r = zvx({"--get-controls"});
    QCOMPARE(r.exitCode, 0);
    const QJsonObject c = QJsonDocument::fromJson(r.out).object();
    QVERIFY2(!c.isEmpty(), r.out.constData());
    QCOMPARE(c.value("ePtzMaxZoom").toInt(), 4);
    QCOMPARE(c.value("maxMaxZoom").toInt(), 8);
    QCOMPARE(c.value("lensOptions").toInt(), 7);
    QCOMPARE(c.value("ePtzRotate180").toInt(-1), 0);
    QCOMPARE(c.value("peopleCount").toInt(), 4); // fence off: everybody
    QCOMPARE(c.value("uvc").toObject().value("brightness").toInt(), 128);
    QVERIFY(c.value("uvc").toObject().contains("brightness_range"));
    QCOMPARE(c.value("fence").toObject(), (QJsonObject{{"supported", true}, {"enabled", false}, {"distanceMinimum", 113},
                                                       {"distanceMaximum", 482}, {"leftWidth", 84}, {"rightWidth", 61}}));
    for (const char *key : {"ePtzAutoFraming", "ePtzTiling", "ePtzHMirroring", "microphoneActive", "lensPosition",
                            "ucProfile", "fwAutoUpdate"})
        QVERIFY2(c.value(key).isDouble(), key);
}

void TestControlsCli::setControls()
{
    const Run r = zvx({"--set-control", "fence.enabled=1", "--set-control", "uvc.brightness=99", "--set-control",
                       "ePtzMaxZoom=6", "--set-control", "fence.leftWidth=10"});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    const QJsonObject c = QJsonDocument::fromJson(r.out).object();
    QCOMPARE(c.value("ePtzMaxZoom").toInt(), 6);
    QCOMPARE(c.value("uvc").toObject().value("brightness").toInt(), 99);
    QCOMPARE(c.value("fence").toObject().value("enabled").toBool(), true);
    QCOMPARE(c.value("fence").toObject().value("leftWidth").toInt(), 10);
    // Fence on: the people inside it (the one at -20 cm is now outside).
    QCOMPARE(c.value("peopleCount").toInt(), 1);

    const QJsonObject s = emu->state("k5");
    QCOMPARE(s.value("fence_enabled").toBool(), true);
    QCOMPARE(s.value("vertices").toArray(), (QJsonArray{point(-10, 113), point(61, 113), point(61, 482), point(-10, 482)}));
    QCOMPARE(s.value("max_zoom").toInt(), 6);
    QCOMPARE(s.value("restarts").toInt(), 1);
    QCOMPARE(s.value("uvc").toObject().value("brightness").toInt(), 99);
}

void TestControlsCli::setControlErrors_data()
{
    QTest::addColumn<QStringList>("changes");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("brightness"); // what the camera holds afterwards
    QTest::newRow("unknown name: nothing sent") << QStringList{"uvc.brightness=50", "zoomy=2"} << "Error: Unknown control: zoomy" << 128;
    QTest::newRow("read-only") << QStringList{"peopleCount=2"} << "Error: peopleCount is read-only" << 128;
    QTest::newRow("not a number") << QStringList{"ePtzTiling=on"} << "Error: Value of ePtzTiling is not an integer" << 128;
    QTest::newRow("out of range: later ones not sent")
        << QStringList{"uvc.brightness=50", "ePtzMaxZoom=9", "fence.enabled=1"} << "Error: ePtzMaxZoom=9 is out of range (1..8)" << 50;
    QTest::newRow("image setting out of range") << QStringList{"uvc.brightness=300"} << "Error: uvc.brightness=300 is out of range (0..255)" << 128;
    QTest::newRow("lens the camera lacks") << QStringList{"lensPosition=3"} << "Error: Lens position 3 is not offered" << 128;
    QTest::newRow("fence dimension with the fence off") << QStringList{"fence.leftWidth=10"}
                                                        << "Error: fence.leftWidth needs the fence on" << 128;
}

void TestControlsCli::setControlErrors()
{
    QFETCH(QStringList, changes);
    QFETCH(QString, error);
    QFETCH(int, brightness);
    QStringList args;
    for (const QString &c : changes)
        args << "--set-control" << c;
    const Run r = zvx(args);
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains(error), qPrintable(r.err));
    QVERIFY(r.out.isEmpty());
    const QJsonObject s = emu->state("k5");
    QCOMPARE(s.value("uvc").toObject().value("brightness").toInt(), brightness);
    QCOMPARE(s.value("fence_enabled").toBool(), false);
    QCOMPARE(s.value("max_zoom").toInt(), 4);
}

void TestControlsCli::getThumbnail()
{
    const QString out = dir->filePath("p0.jpg");
    Run r = zvx({"--get-thumbnail", "0", "--output", out});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    QVERIFY(r.out.isEmpty());
    QImage image(out, "JPG");
    QVERIFY(!image.isNull());
    QVERIFY(QDir(dir->path()).entryList({"p0.jpg*"}, QDir::Files) == QStringList{"p0.jpg"}); // no temporary left

    // A camera refusing a refused change: the nack'd status comes back, exit 1.
    QVERIFY(emu->fault("k5", "nack", {{"count", 1}, {"code", 1}}));
    r = zvx({"--set-control", "ePtzAutoFraming=0"});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains("Error: The camera refused ePtzAutoFraming=0"), qPrintable(r.err));

    const QString missing = dir->filePath("p2.jpg");
    r = zvx({"--get-thumbnail", "2", "--output", missing});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains("Error: Preset 2 has no snapshot"), qPrintable(r.err));
    QVERIFY(!QFile::exists(missing));
    r = zvx({"--get-thumbnail", "3", "--output", missing});
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.err.contains("Error: Preset index must be 0, 1 or 2"));
}

QTEST_GUILESS_MAIN(TestControlsCli)
#include "test_controls_cli.moc"
