// zvx --get-controls / --set-control / --get-thumbnail against the emulator's fence-capable
// camera: what is printed, what the camera ends up holding, and the errors.

#include "support/emulator.h"

#include <QImage>

#include <sys/stat.h>

namespace {
// Builds one fence corner as the two-element [x, y] array that the emulator's "vertices" state
// uses, so a whole fence can be compared in one QCOMPARE.
QJsonArray point(double x, double y)
{
    return QJsonArray{x, y};
}
} // namespace

// Each test gets a fresh emulator holding one fence-capable camera and a fresh temporary home, so
// every test starts from the same camera values: brightness 128, zoom 4, fence off, no restarts.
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
    void roundTrip();
    void offStepAndDryRun();
    void ambiguousWrite();

private:
    // exitCode keeps -1 when zvx did not finish within the timeout, so any check for 0 or 1 fails
    // instead of passing on a hung run.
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
    // Fresh per test: the files written by roundTrip and getThumbnail, and the FIFO, do not
    // survive into the next test.
    dir = std::make_unique<QTemporaryDir>();
    emu = std::make_unique<Emulator>();
    QVERIFY(emu->start());
    QFile sceneFile(qEnvironmentVariable("ZVX_SOURCE_DIR") + "/tools/devsim/scenes/fencing.json");
    QVERIFY(sceneFile.open(QIODevice::ReadOnly));
    // Only the scene's first device is used; the rest of fencing.json is ignored.
    QJsonObject camera = QJsonDocument::fromJson(sceneFile.readAll()).object().value("devices").toArray().at(0).toObject();
    // People stand still here: two inside the stored fence, two outside.
    QJsonObject settings = camera.value("settings").toObject();
    // face_frames is dropped so only the static "faces" list drives the count, which makes
    // peopleCount depend only on the fence.
    settings.remove("face_frames");
    settings.insert("faces", QJsonArray{QJsonObject{{"ox", -20.0}, {"oy", 220.0}}, QJsonObject{{"ox", 30.0}, {"oy", 350.0}},
                                        QJsonObject{{"ox", 160.0}, {"oy", 300.0}}, QJsonObject{{"ox", -40.0}, {"oy", 560.0}}});
    camera.insert("settings", settings);
    // Plugged after start() so the emulator runs with no scene and this camera is its only device,
    // which the untargeted reads and writes below rely on.
    QVERIFY(emu->plug(camera));
}

void TestControlsCli::cleanup()
{
    emu.reset();
    dir.reset();
}

// Runs zvx once against this test's emulator and waits for it to end; stdout stays raw bytes for
// JSON parsing, stderr is decoded as UTF-8 for message checks.
TestControlsCli::Run TestControlsCli::zvx(const QStringList &args)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_LOGGING_RULES", qEnvironmentVariable("ZVX_TEST_LOG_RULES", "*.debug=false"));
    // mkpath leaves existing directories as they are, so repeating this on every call is harmless.
    for (const char *sub : {"home", "config", "runtime", "data"})
        QDir(dir->path()).mkpath(sub);
    // XDG_RUNTIME_DIR is set to owner-only access, as the XDG base directory spec asks of that
    // directory.
    QFile::setPermissions(dir->filePath("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert("HOME", dir->filePath("home"));
    env.insert("XDG_CONFIG_HOME", dir->filePath("config"));
    env.insert("XDG_RUNTIME_DIR", dir->filePath("runtime"));
    env.insert("XDG_DATA_HOME", dir->filePath("data"));
    // Without this, a ZVX_VBUS from the calling shell could be seen by zvx; removing it leaves the
    // --vbus argument below as the one place the emulator socket is named.
    env.remove("ZVX_VBUS");
    p.setProcessEnvironment(env);
    p.start(qEnvironmentVariable("ZVX_BINARY_DIR") + "/bin/zvx", QStringList{"--vbus", emu->socketPath()} + args);
    Run r;
    // A run still going after 90 s is killed and reported with exitCode -1 and no output.
    if (!p.waitForFinished(90000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.exitCode = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = QString::fromUtf8(p.readAllStandardError());
    // stderr of a failing run is echoed only when the tester has set ZVX_TEST_LOG_RULES for
    // debugging.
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
    // With the fence off every one of the four faces set in init() is counted.
    QCOMPARE(c.value("peopleCount").toInt(), 4); // fence off: everybody
    QCOMPARE(c.value("uvc").toObject().value("brightness").toInt(), 128);
    QVERIFY(c.value("uvc").toObject().contains("brightness_range"));
    // The fence's stored shape: x from -84 to 61 and y from 113 to 482, which holds the faces at
    // (-20, 220) and (30, 350) but not the other two.
    QCOMPARE(c.value("fence").toObject(), (QJsonObject{{"supported", true}, {"enabled", false}, {"distanceMinimum", 113},
                                                       {"distanceMaximum", 482}, {"leftWidth", 84}, {"rightWidth", 61}}));
    // For these keys only presence as a number is checked, not the value.
    for (const char *key : {"ePtzAutoFraming", "ePtzTiling", "ePtzHMirroring", "microphoneActive", "lensPosition",
                            "ucProfile", "fwAutoUpdate"})
        QVERIFY2(c.value(key).isDouble(), key);
}

void TestControlsCli::setControls()
{
    // The dimensions come before the fence is switched on: checked together, sent in order.
    const Run r = zvx({"--set-control", "fence.leftWidth=10", "--set-control", "uvc.brightness=99", "--set-control",
                       "ePtzMaxZoom=6", "--set-control", "fence.enabled=1", "--json"});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    const QJsonObject c = QJsonDocument::fromJson(r.out).object();
    // QJsonObject keeps keys sorted, so this compares the applied set, not the order the changes
    // were sent in.
    QCOMPARE(c.value("applied").toObject(), (QJsonObject{{"fence.enabled", 1}, {"fence.leftWidth", 10},
                                                         {"uvc.brightness", 99}, {"ePtzMaxZoom", 6}}));
    QCOMPARE(c.value("changed").toBool(), true);

    const QJsonObject s = emu->state("k5");
    QCOMPARE(s.value("fence_enabled").toBool(), true);
    // The rectangle runs from x = -leftWidth to x = rightWidth and from distanceMinimum to
    // distanceMaximum: leftWidth 10 gives -10, while 61, 113 and 482 keep their stored values.
    QCOMPARE(s.value("vertices").toArray(), (QJsonArray{point(-10, 113), point(61, 113), point(61, 482), point(-10, 482)}));
    QCOMPARE(s.value("max_zoom").toInt(), 6);
    // All four changes together leave exactly one restart.
    QCOMPARE(s.value("restarts").toInt(), 1);
    QCOMPARE(s.value("uvc").toObject().value("brightness").toInt(), 99);

    // Fence on: the people inside it (the one at -20 cm is now outside).
    const Run count = zvx({"--get-control", "peopleCount"});
    QCOMPARE(count.exitCode, 0);
    // In the new fence x spans -10..61: (-20, 220) and (160, 300) fall outside it in x, (-40, 560)
    // falls outside in both x and y, and only (30, 350) is left.
    QCOMPARE(count.out, QByteArray("1\n"));
}

void TestControlsCli::setControlErrors_data()
{
    QTest::addColumn<QStringList>("changes");
    QTest::addColumn<QString>("error");
    // Each message column is what stderr must contain; code is the "code" field of the JSON error
    // printed on stdout.
    QTest::addColumn<QString>("code"); // of the --json error
    // Every row: nothing reaches the camera, whatever came before the fault.
    QTest::newRow("unknown name") << QStringList{"uvc.brightness=50", "zoomy=2"} << "Error: Unknown control: zoomy" << "usage";
    QTest::newRow("read-only") << QStringList{"peopleCount=2"} << "Error: peopleCount is read-only" << "usage";
    QTest::newRow("not a number") << QStringList{"ePtzTiling=on"} << "Error: Value of ePtzTiling is not an integer" << "usage";
    // The range 1..8 comes from the camera's maxMaxZoom of 8; the valid brightness and fence
    // changes before it must not be sent either.
    QTest::newRow("out of range after valid ones")
        << QStringList{"uvc.brightness=50", "fence.enabled=1", "ePtzMaxZoom=9"} << "Error: ePtzMaxZoom=9 is out of range (1..8)"
        << "refused";
    QTest::newRow("image setting out of range") << QStringList{"uvc.brightness=300"}
                                                << "Error: uvc.brightness=300 is out of range (0..255)" << "refused";
    QTest::newRow("image setting the camera lacks") << QStringList{"uvc.focus_absolute=3"}
                                                    << "Error: The camera has no image setting focus_absolute" << "unsupported";
    QTest::newRow("lens the camera lacks") << QStringList{"lensPosition=3"} << "Error: Lens position 3 is not offered" << "refused";
    QTest::newRow("fence dimension with the fence off") << QStringList{"fence.leftWidth=10"}
                                                        << "Error: fence.leftWidth needs the fence on" << "refused";
    // 500 is checked against the stored distanceMaximum of 482, because the row does not change
    // the maximum.
    QTest::newRow("fence minimum above its maximum")
        << QStringList{"uvc.brightness=50", "fence.enabled=1", "fence.distanceMinimum=500"}
        << "Error: The fence's distanceMinimum (500) must be below its distanceMaximum (482)" << "refused";
}

void TestControlsCli::setControlErrors()
{
    QFETCH(QStringList, changes);
    QFETCH(QString, error);
    QFETCH(QString, code);
    QStringList args{"--json"};
    for (const QString &c : changes)
        args << "--set-control" << c;
    const Run r = zvx(args);
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains(error), qPrintable(r.err));
    // Exactly one "Error: " line: the fault is reported once, not once per change.
    QCOMPARE(r.err.count("Error: "), 1);
    const QJsonObject e = QJsonDocument::fromJson(r.out).object();
    QCOMPARE(e.value("code").toString(), code);
    // The JSON "error" need not match stderr word for word: it passes if the stderr text ends with
    // it, or contains its first 20 characters.
    QVERIFY2(error.endsWith(e.value("error").toString()) || error.contains(e.value("error").toString().left(20)), r.out.constData());
    const QJsonObject s = emu->state("k5");
    // Every value is still the one init() left, which shows that nothing at all was sent,
    // including the valid changes that came first in the row.
    QCOMPARE(s.value("uvc").toObject().value("brightness").toInt(), 128);
    QCOMPARE(s.value("fence_enabled").toBool(), false);
    QCOMPARE(s.value("max_zoom").toInt(), 4);
    QCOMPARE(s.value("restarts").toInt(), 0);
}

// The whole --get-controls output, read-only entries such as peopleCount included, is written back
// with only brightness changed; the run must succeed and apply brightness alone.
void TestControlsCli::roundTrip()
{
    const Run got = zvx({"--get-controls", "--json"});
    QCOMPARE(got.exitCode, 0);
    QJsonObject c = QJsonDocument::fromJson(got.out).object();
    QJsonObject uvc = c.value("uvc").toObject();
    uvc.insert("brightness", 77);
    c.insert("uvc", uvc);
    const QString file = dir->filePath("controls.json");
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(c).toJson());
    f.close();

    Run r = zvx({"--set-controls", file, "--json"});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    QCOMPARE(QJsonDocument::fromJson(r.out).object().value("applied").toObject(), (QJsonObject{{"uvc.brightness", 77}}));
    QJsonObject s = emu->state("k5");
    QCOMPARE(s.value("uvc").toObject().value("brightness").toInt(), 77);
    // What the camera held already was not sent again: nothing restarted it.
    QCOMPARE(s.value("restarts").toInt(), 0);

    // The second run changes nothing.
    r = zvx({"--set-controls", file, "--json"});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    // The default true makes a missing "changed" key fail the check too.
    QCOMPARE(QJsonDocument::fromJson(r.out).object().value("changed").toBool(true), false);

    r = zvx({"--get-control", "uvc.brightness", "--json"});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(QJsonDocument::fromJson(r.out).object(), (QJsonObject{{"uvc.brightness", 77}}));
    r = zvx({"--get-control", "zoomy", "--json"});
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(QJsonDocument::fromJson(r.out).object().value("code").toString(), QString("usage"));

    // A FIFO given as the file is refused at once instead of holding the program in open().
    const QString fifo = dir->filePath("controls.fifo");
    // A FIFO with no writer would block an open() for reading; zvx must answer with the "io" code
    // and exit at once.
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    r = zvx({"--set-controls", fifo, "--json"});
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(QJsonDocument::fromJson(r.out).object().value("code").toString(), QString("io"));
    QVERIFY2(r.err.contains("controls.fifo: not a regular file"), qPrintable(r.err));
}

// Checks that --dry-run reports the value after rounding to the control's step, and that it writes
// nothing to the camera.
void TestControlsCli::offStepAndDryRun()
{
    // The output name uvc.pan_abs maps to the emulator's pan_absolute field.
    Run r = zvx({"--set-control", "uvc.brightness=10", "--set-control", "uvc.pan_abs=2000", "--dry-run"});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    QVERIFY2(r.out.contains("Would set uvc.pan_abs=3600"), r.out.constData());
    QJsonObject s = emu->state("k5");
    QCOMPARE(s.value("uvc").toObject().value("brightness").toInt(), 128);
    QCOMPARE(s.value("uvc").toObject().value("pan_absolute").toInt(), 0);

    // Off the step of 3600: rounded as the V4L2 tools do, and the value set is what is printed.
    r = zvx({"--set-control", "uvc.pan_abs=2000"});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    QCOMPARE(r.out, QByteArray("Set uvc.pan_abs=3600\n"));
    s = emu->state("k5");
    QCOMPARE(s.value("uvc").toObject().value("pan_absolute").toInt(), 3600);
}

void TestControlsCli::getThumbnail()
{
    const QString out = dir->filePath("p0.jpg");
    Run r = zvx({"--get-thumbnail", "0", "--output", out});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    // With --output the image goes only to the file, so stdout stays empty.
    QVERIFY(r.out.isEmpty());
    QFile got(out);
    QVERIFY(got.open(QIODevice::ReadOnly));
    QFile expected(qEnvironmentVariable("ZVX_SOURCE_DIR") + "/tools/devsim/thumbs/preset_0.jpg");
    QVERIFY(expected.open(QIODevice::ReadOnly));
    QCOMPARE(got.readAll(), expected.readAll());
    // Only p0.jpg exists afterwards: no file left beside it whose name starts with p0.jpg.
    QVERIFY(QDir(dir->path()).entryList({"p0.jpg*"}, QDir::Files) == QStringList{"p0.jpg"}); // no temporary left

    // A camera refusing a change: the nack'd status comes back, exit 1.
    QVERIFY(emu->fault("k5", "nack", {{"count", 1}, {"code", 1}}));
    r = zvx({"--set-control", "ePtzAutoFraming=0", "--json"});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains("Error: The camera refused ePtzAutoFraming=0"), qPrintable(r.err));
    QCOMPARE(QJsonDocument::fromJson(r.out).object().value("code").toString(), QString("refused"));

    const QString missing = dir->filePath("p2.jpg");
    r = zvx({"--get-thumbnail", "2", "--output", missing, "--json"});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains("Error: Preset 2 has no snapshot"), qPrintable(r.err));
    QCOMPARE(QJsonDocument::fromJson(r.out).object().value("code").toString(), QString("not_found"));
    // A preset without a snapshot must not leave an empty or partial output file behind.
    QVERIFY(!QFile::exists(missing));
    // An index out of range ("3") and a non-number ("abc") both end as a usage error.
    for (const char *bad : {"3", "abc"}) {
        r = zvx({"--get-thumbnail", bad, "--output", missing, "--json"});
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.err.contains(QString("Error: Preset index must be 0, 1 or 2, got \"%1\"").arg(bad)), qPrintable(r.err));
        QCOMPARE(QJsonDocument::fromJson(r.out).object().value("code").toString(), QString("usage"));
    }
}

// With two cameras plugged, an untargeted write is refused and names the serials to choose from,
// while --device-serial picks one camera.
void TestControlsCli::ambiguousWrite()
{
    // A second camera: an untargeted write could mean either.
    QVERIFY(emu->plug(cameraDevice("k4b", "4068", "LK4Z0001", "7")));
    Run r = zvx({"--set-control", "uvc.brightness=50", "--json"});
    QCOMPARE(r.exitCode, 1);
    const QJsonObject e = QJsonDocument::fromJson(r.out).object();
    QCOMPARE(e.value("code").toString(), QString("ambiguous"));
    QVERIFY2(e.value("error").toString().contains("LK4Z0001") && r.err.contains("--device-serial"), qPrintable(r.err));
    // The refused write reached neither camera: both still hold the default 128.
    QCOMPARE(emu->state("k5").value("uvc").toObject().value("brightness").toInt(), 128);
    QCOMPARE(emu->state("k4b").value("uvc").toObject().value("brightness").toInt(), 128);

    // Named by serial: that camera only. A read without a target takes the first.
    r = zvx({"--set-control", "uvc.brightness=50", "--device-serial", "LK4Z0001"});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    QCOMPARE(emu->state("k4b").value("uvc").toObject().value("brightness").toInt(), 50);
    QCOMPARE(emu->state("k5").value("uvc").toObject().value("brightness").toInt(), 128);
    // An untargeted read still succeeds with two cameras; which camera answered is not checked
    // here.
    r = zvx({"--get-control", "uvc.brightness"});
    QCOMPARE(r.exitCode, 0);
}

// The tests need no GUI; the .moc include is needed because the Q_OBJECT class is declared in this
// .cpp.
QTEST_GUILESS_MAIN(TestControlsCli)
#include "test_controls_cli.moc"
