// Firmware bundles: extraction rules (what is refused and that a refusal leaves nothing),
// manifest parsing and validation.

#include "firmware/pfafile.h"
#include "support/bundlebuilder.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

using zmd::fw::PfaFile;
using zmd::fw::TarFile;
using Kind = BundleBuilder::Kind;

Q_DECLARE_METATYPE(BundleBuilder)

class TestPfaFile : public QObject {
    Q_OBJECT

    QTemporaryDir m_work;
    int m_n = 0;

    QString writeBundle(const BundleBuilder &b)
    {
        const QString path = m_work.filePath(QStringLiteral("b%1.pfa").arg(++m_n));
        if (!b.write(path))
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    static QByteArray meta() { return "IMAGE=\"audio.img\"\nFW_VERSION=1.9.2\nCAMERAIMAGE=cam.bin\n"; }
    static BundleBuilder good()
    {
        return BundleBuilder::standard({{"audio.img", "AUDIO-IMAGE"}, {"cam.bin", "CAMERA"}}, meta());
    }

private slots:
    void validBundle()
    {
        const QString path = writeBundle(good());
        QString dir;
        {
            PfaFile pfa(path);
            dir = pfa.directoryPath();
            QVERIFY(pfa.isValid());
            QCOMPARE(pfa.fileNames(), QStringList({"FILES", "audio.img", "cam.bin", "firmware_metadata"}));
            QCOMPARE(pfa.image(), QStringLiteral("audio.img"));
            QCOMPARE(pfa.metadata().value("IMAGE").toString(), QStringLiteral("audio.img")); // quotes dropped
            QCOMPARE(pfa.files().size(), 3);
            QCOMPARE(pfa.verifiedFilePath("audio.img"), dir + "/audio.img");
            QCOMPARE(pfa.verifiedFileForKey("CAMERAIMAGE"), dir + "/cam.bin");
            QVERIFY(pfa.verifiedFileForKey("CAMERAIMAGE_T3").isEmpty());
            QVERIFY(pfa.verifiedFilePath("FILES").isEmpty()); // the manifest does not vouch for itself
            QFile img(pfa.verifiedFilePath("audio.img"));
            QVERIFY(img.open(QIODevice::ReadOnly));
            QCOMPARE(img.readAll(), QByteArray("AUDIO-IMAGE"));
            QCOMPARE(QFileInfo(dir).permissions() & (QFile::ReadOther | QFile::WriteOther), QFile::Permissions());
        }
        QVERIFY(!QFileInfo::exists(dir));
        QCOMPARE(PfaFile::readMetadataOnly(path).value("FW_VERSION").toString(), QStringLiteral("1.9.2"));
    }

    void topFolderEntryIsAccepted()
    {
        BundleBuilder b;
        b.special("./", Kind::Dir);
        const QByteArray m = "IMAGE=a\n";
        b.file("./a", "x").file("./firmware_metadata", m);
        b.file("./FILES", BundleBuilder::sha256("x") + " a\n" + BundleBuilder::sha256(m) + " firmware_metadata\n");
        PfaFile pfa(writeBundle(b));
        QVERIFY(pfa.isValid());
        QCOMPARE(pfa.image(), QStringLiteral("a"));
    }

    // Archives that must not be unpacked at all: the directory stays empty, nothing lands
    // outside it, and the bundle reads as empty.
    void refusedArchives_data()
    {
        QTest::addColumn<BundleBuilder>("bundle");
        QTest::addColumn<QByteArray>("escapee");
        const QByteArray outside = m_work.filePath("escaped").toUtf8();
        auto withGood = [](BundleBuilder b) { return b; };
        QTest::newRow("parent-path") << withGood(good().file("../escaped", "x")) << outside;
        QTest::newRow("absolute-path") << withGood(good().file(outside, "x")) << outside;
        QTest::newRow("nested-file") << withGood(good().file("sub/x", "x")) << QByteArray();
        QTest::newRow("folder") << withGood(good().special("sub/", Kind::Dir)) << QByteArray();
        QTest::newRow("symlink") << withGood(good().special("link", Kind::Symlink, outside)) << outside;
        QTest::newRow("hardlink") << withGood(good().special("hard", Kind::Hardlink, "audio.img")) << QByteArray();
        QTest::newRow("fifo") << withGood(good().special("pipe", Kind::Fifo)) << QByteArray();
        QTest::newRow("device") << withGood(good().special("tty", Kind::CharDevice)) << QByteArray();
        QTest::newRow("repeated-name") << withGood(good().file("audio.img", "OTHER")) << QByteArray();
        QTest::newRow("dot-name") << withGood(good().file(".", "x")) << QByteArray();
        QTest::newRow("oversize-entry") << withGood(good().bigFile("huge.img", 5 * 1024 * 1024)) << QByteArray();
        BundleBuilder many = good();
        for (int i = 0; i < 30; ++i)
            many.file("f" + QByteArray::number(i), "x");
        QTest::newRow("too-many-entries") << many << QByteArray();
    }
    void refusedArchives()
    {
        QFETCH(BundleBuilder, bundle);
        QFETCH(QByteArray, escapee);
        TarFile::Limits limits;
        limits.maxFileBytes = 4 * 1024 * 1024;
        limits.maxTotalBytes = 8 * 1024 * 1024;
        limits.maxEntries = 20;
        PfaFile pfa(writeBundle(bundle), limits);
        QVERIFY(!pfa.errorString().isEmpty());
        QVERIFY(pfa.fileNames().isEmpty());
        QVERIFY(QDir(pfa.directoryPath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
        QTest::ignoreMessage(QtWarningMsg, "Empty firmware bundle");
        QVERIFY(!pfa.isValid());
        if (!escapee.isEmpty())
            QVERIFY(!QFileInfo::exists(QString::fromUtf8(escapee)));
    }

    void totalSizeCap()
    {
        TarFile::Limits limits;
        limits.maxFileBytes = 3 * 1024 * 1024;
        limits.maxTotalBytes = 5 * 1024 * 1024;
        BundleBuilder b;
        b.bigFile("a", 3 * 1024 * 1024).bigFile("b", 3 * 1024 * 1024);
        TarFile tar(writeBundle(b), limits);
        QVERIFY(!tar.isValid());
        QVERIFY(tar.errorString().contains("larger than"));
    }

    void unreadableArchives_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("empty-file") << QByteArray();
        QTest::newRow("garbage") << QByteArray(4096, 'z');
    }
    void unreadableArchives()
    {
        QFETCH(QByteArray, bytes);
        const QString path = m_work.filePath("raw.pfa");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        f.close();
        PfaFile pfa(path);
        QTest::ignoreMessage(QtWarningMsg, "Empty firmware bundle");
        QVERIFY(!pfa.isValid());
        PfaFile missing(m_work.filePath("missing.pfa"));
        QVERIFY(!missing.isValid());
    }

    // Bundles that unpack but do not validate, with the warning that says why.
    void invalidManifests_data()
    {
        QTest::addColumn<BundleBuilder>("bundle");
        QTest::addColumn<QString>("warning");
        const QString mismatch = QStringLiteral("Firmware bundle contents do not match the manifest.");
        QTest::newRow("unlisted-image") << good().file("extra.img", "E") << mismatch;

        const QByteArray m = meta();
        auto manual = [&](const QByteArray &files, const QList<QPair<QByteArray, QByteArray>> &images) {
            BundleBuilder b;
            for (const auto &[n, d] : images)
                b.file(n, d);
            b.file("firmware_metadata", m).file("FILES", files);
            return b;
        };
        const QByteArray metaLine = BundleBuilder::sha256(m) + " firmware_metadata\n";
        QTest::newRow("bad-digest") << manual(metaLine + BundleBuilder::sha256("OTHER") + " audio.img\n", {{"audio.img", "AUDIO"}})
                                    << QStringLiteral("Checksum failure for");
        QTest::newRow("upper-case-digest") << manual(metaLine + BundleBuilder::sha256("AUDIO").toUpper() + " audio.img\n", {{"audio.img", "AUDIO"}})
                                           << QStringLiteral("Checksum failure for");
        QTest::newRow("path-in-manifest") << manual(metaLine + BundleBuilder::sha256("AUDIO") + " ./audio.img\n", {{"audio.img", "AUDIO"}})
                                          << mismatch;
        QTest::newRow("no-files-manifest") << BundleBuilder().file("audio.img", "A").file("firmware_metadata", m) << mismatch;
        // IMAGE names an unlisted file, so BUILD_ID decides; it names nothing verified.
        const QByteArray m2 = "IMAGE=ghost.img\nBUILD_ID=../audio.img\n";
        QTest::newRow("no-verified-image") << BundleBuilder::standard({{"audio.img", "A"}}, m2)
                                           << QStringLiteral("No bar firmware image found");
    }
    void invalidManifests()
    {
        QFETCH(BundleBuilder, bundle);
        QFETCH(QString, warning);
        PfaFile pfa(writeBundle(bundle));
        QVERIFY(!pfa.fileNames().isEmpty());
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^" + QRegularExpression::escape(warning)));
        QTest::failOnWarning(QRegularExpression("^(?!" + QRegularExpression::escape(warning) + "|BUILD_ID)"));
        QVERIFY(!pfa.isValid());
        QVERIFY(pfa.image().isEmpty());
        QVERIFY(pfa.verifiedFilePath("audio.img").isEmpty());
    }

    void buildIdDecidesWhenImageIsUnlisted()
    {
        PfaFile pfa(writeBundle(BundleBuilder::standard({{"fw.bin", "A"}}, "IMAGE=ghost.img\nBUILD_ID=fw.bin\n")));
        QVERIFY(pfa.isValid());
        QCOMPARE(pfa.image(), QStringLiteral("fw.bin"));
    }

    void manifestLines()
    {
        const auto map = PfaFile::parseManifest("  A =  \"x  y\"\nnoseparator\n\nB=1\nB=2\nC=a=b\n\"Q\"=v\n", QLatin1Char('='));
        QCOMPARE(map.value("A ").toString(), QStringLiteral(" x y"));
        QCOMPARE(map.value("B").toString(), QStringLiteral("2"));
        QCOMPARE(map.value("C").toString(), QStringLiteral("a=b"));
        QCOMPARE(map.value("\"Q\"").toString(), QStringLiteral("v"));
        QCOMPARE(map.size(), 4);
        const auto files = PfaFile::parseManifest("abc   name.bin\r\n", QLatin1Char(' '));
        QCOMPARE(files.value("abc").toString(), QStringLiteral("name.bin"));
    }
};

QTEST_GUILESS_MAIN(TestPfaFile)
#include "test_pfafile.moc"
