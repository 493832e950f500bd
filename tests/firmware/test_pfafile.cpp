// Firmware bundles: extraction rules (what is refused and that a refusal leaves nothing),
// manifest parsing and validation.

#include "firmware/pfafile.h"
#include "support/bundlebuilder.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using zmd::fw::PfaFile;
using zmd::fw::TarFile;
using Kind = BundleBuilder::Kind;

Q_DECLARE_METATYPE(BundleBuilder)

class TestPfaFile : public QObject {
    Q_OBJECT

    QTemporaryDir m_work;
    int m_n = 0;

    // Writes the builder's archive to a new file in the work folder and returns its path. A failed
    // write stops the whole run through qFatal, so later checks never run against a missing
    // bundle.
    QString writeBundle(const BundleBuilder &b)
    {
        // The pre-increment gives "b1.pfa" on the first call and "b2.pfa" on the next. This
        // counter is also used by the image writer in foreignImages, so no two cases share a file.
        const QString path = m_work.filePath(QStringLiteral("b%1.pfa").arg(++m_n));
        if (!b.write(path))
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    // IMAGE is quoted here, and validBundle checks that the quotes are dropped. CAMERAIMAGE names
    // the second payload, so verifiedFileForKey must resolve it to cam.bin.
    static QByteArray meta() { return "IMAGE=\"audio.img\"\nFW_VERSION=1.9.2\nCAMERAIMAGE=cam.bin\n"; }
    static BundleBuilder good()
    {
        // validBundle expects this bundle to extract to FILES, both payloads and
        // firmware_metadata. It expects the manifest to list three of them, because FILES does not
        // list itself.
        return BundleBuilder::standard({{"audio.img", "AUDIO-IMAGE"}, {"cam.bin", "CAMERA"}}, meta());
    }

private slots:
    void validBundle()
    {
        const QString path = writeBundle(good());
        QString dir;
        {
            // The inner scope ends pfa's life before the check below it, which proves that
            // destroying the PfaFile removes its extraction folder.
            PfaFile pfa(path);
            dir = pfa.directoryPath();
            QVERIFY(pfa.isValid());
            // The names come back sorted. Both the manifest and the metadata are included, but
            // nothing else is.
            QCOMPARE(pfa.fileNames(), QStringList({"FILES", "audio.img", "cam.bin", "firmware_metadata"}));
            QCOMPARE(pfa.image(), QStringLiteral("audio.img"));
            QCOMPARE(pfa.metadata().value("IMAGE").toString(), QStringLiteral("audio.img")); // quotes dropped
            QCOMPARE(pfa.files().size(), 3);
            QCOMPARE(pfa.verifiedFilePath("audio.img"), dir + "/audio.img");
            QCOMPARE(pfa.verifiedFileForKey("CAMERAIMAGE"), dir + "/cam.bin");
            // A key missing from the metadata gives an empty path, not a path into the folder.
            QVERIFY(pfa.verifiedFileForKey("CAMERAIMAGE_T3").isEmpty());
            QVERIFY(pfa.verifiedFilePath("FILES").isEmpty()); // the manifest does not vouch for itself
            QFile img(pfa.verifiedFilePath("audio.img"));
            QVERIFY(img.open(QIODevice::ReadOnly));
            QCOMPARE(img.readAll(), QByteArray("AUDIO-IMAGE"));
            // Masking with the "other" bits and comparing with an empty set requires that the
            // folder grants no read or write access to other users.
            QCOMPARE(QFileInfo(dir).permissions() & (QFile::ReadOther | QFile::WriteOther), QFile::Permissions());
        }
        QVERIFY(!QFileInfo::exists(dir));
        // readMetadataOnly is static and runs after the folder is gone, so it reads the archive at
        // path directly.
        QCOMPARE(PfaFile::readMetadataOnly(path).value("FW_VERSION").toString(), QStringLiteral("1.9.2"));
    }

    void topFolderEntryIsAccepted()
    {
        BundleBuilder b;
        // An explicit "./" directory entry and "./"-prefixed names are accepted. The folder row in
        // refusedArchives shows that any other directory is refused.
        b.special("./", Kind::Dir);
        const QByteArray m = "IMAGE=a\n";
        b.file("./a", "x").file("./firmware_metadata", m);
        // Each FILES line holds the SHA-256 hex of the contents, one space and the bare name
        // without the "./" prefix. The metadata file is listed like any payload.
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
        // escapee is a path outside the extraction folder that an escape would create. It is empty
        // where a row has nothing outside to look for.
        QTest::addColumn<QByteArray>("escapee");
        const QByteArray outside = m_work.filePath("escaped").toUtf8();
        auto withGood = [](BundleBuilder b) { return b; };
        QTest::newRow("parent-path") << withGood(good().file("../escaped", "x")) << outside;
        QTest::newRow("absolute-path") << withGood(good().file(outside, "x")) << outside;
        QTest::newRow("nested-file") << withGood(good().file("sub/x", "x")) << QByteArray();
        QTest::newRow("folder") << withGood(good().special("sub/", Kind::Dir)) << QByteArray();
        QTest::newRow("symlink") << withGood(good().special("link", Kind::Symlink, outside)) << outside;
        // The hard link targets a name that is already in the archive, yet the entry is still
        // refused.
        QTest::newRow("hardlink") << withGood(good().special("hard", Kind::Hardlink, "audio.img")) << QByteArray();
        QTest::newRow("fifo") << withGood(good().special("pipe", Kind::Fifo)) << QByteArray();
        QTest::newRow("device") << withGood(good().special("tty", Kind::CharDevice)) << QByteArray();
        // A second entry named like an earlier one is refused as a whole, rather than being
        // allowed to overwrite the first file.
        QTest::newRow("repeated-name") << withGood(good().file("audio.img", "OTHER")) << QByteArray();
        QTest::newRow("dot-name") << withGood(good().file(".", "x")) << QByteArray();
        // 5 MiB is above the 4 MiB per-file limit that refusedArchives sets.
        QTest::newRow("oversize-entry") << withGood(good().bigFile("huge.img", 5 * 1024 * 1024)) << QByteArray();
        BundleBuilder many = good();
        // These 30 extra files alone exceed the limit of 20 entries that refusedArchives sets.
        for (int i = 0; i < 30; ++i)
            many.file("f" + QByteArray::number(i), "x");
        QTest::newRow("too-many-entries") << many << QByteArray();
    }
    void refusedArchives()
    {
        QFETCH(BundleBuilder, bundle);
        QFETCH(QByteArray, escapee);
        TarFile::Limits limits;
        // The limits are tightened so the oversize and too-many-entries rows trip them, while
        // good() itself fits.
        limits.maxFileBytes = 4 * 1024 * 1024;
        limits.maxTotalBytes = 8 * 1024 * 1024;
        limits.maxEntries = 20;
        PfaFile pfa(writeBundle(bundle), limits);
        // A refusal must leave an error string, no names and an empty folder, so nothing is left
        // half extracted. Hidden is included in the listing so that stray dotfiles would also
        // count.
        QVERIFY(!pfa.errorString().isEmpty());
        QVERIFY(pfa.fileNames().isEmpty());
        QVERIFY(QDir(pfa.directoryPath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
        // This must be registered before isValid, which emits the warning. If the warning is never
        // emitted, the test fails.
        QTest::ignoreMessage(QtWarningMsg, "Empty firmware bundle");
        QVERIFY(!pfa.isValid());
        // Rows that can only fail inside the folder carry an empty escapee and skip this check.
        if (!escapee.isEmpty())
            QVERIFY(!QFileInfo::exists(QString::fromUtf8(escapee)));
    }

    void totalSizeCap()
    {
        TarFile::Limits limits;
        limits.maxFileBytes = 3 * 1024 * 1024;
        limits.maxTotalBytes = 5 * 1024 * 1024;
        BundleBuilder b;
        // Each 3 MiB file fits maxFileBytes exactly, but together they are 6 MiB, over the 5 MiB
        // total. The refusal therefore comes from the total cap, and its text is checked on
        // TarFile directly.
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
        // A path that does not exist also constructs without failing and reads as invalid.
        PfaFile missing(m_work.filePath("missing.pfa"));
        QVERIFY(!missing.isValid());
    }

    // Bundles that unpack but do not validate, with the warning that says why.
    void invalidManifests_data()
    {
        QTest::addColumn<BundleBuilder>("bundle");
        QTest::addColumn<QString>("warning");
        const QString mismatch = QStringLiteral("Firmware bundle contents do not match the manifest.");
        // The archive holds a file that FILES does not list, so the contents and the manifest
        // differ.
        QTest::newRow("unlisted-image") << good().file("extra.img", "E") << mismatch;

        const QByteArray m = meta();
        // Builds a bundle from the given images, the metadata and a caller-written FILES text, so
        // the manifest can disagree with the archive. It captures m by reference, which holds only
        // because it is called within this function.
        auto manual = [&](const QByteArray &files, const QList<QPair<QByteArray, QByteArray>> &images) {
            BundleBuilder b;
            for (const auto &[n, d] : images)
                b.file(n, d);
            b.file("firmware_metadata", m).file("FILES", files);
            return b;
        };
        // The metadata line carries the correct digest, so each row below fails only because of
        // its audio.img line.
        const QByteArray metaLine = BundleBuilder::sha256(m) + " firmware_metadata\n";
        QTest::newRow("bad-digest") << manual(metaLine + BundleBuilder::sha256("OTHER") + " audio.img\n", {{"audio.img", "AUDIO"}})
                                    << QStringLiteral("Checksum failure for");
        // This is the upper-cased digest of the right bytes, and it still fails the checksum, so
        // digests are compared as lower-case hex text.
        QTest::newRow("upper-case-digest") << manual(metaLine + BundleBuilder::sha256("AUDIO").toUpper() + " audio.img\n", {{"audio.img", "AUDIO"}})
                                           << QStringLiteral("Checksum failure for");
        // A "./" prefix inside the manifest is not stripped there, so the listed name no longer
        // matches the extracted audio.img.
        QTest::newRow("path-in-manifest") << manual(metaLine + BundleBuilder::sha256("AUDIO") + " ./audio.img\n", {{"audio.img", "AUDIO"}})
                                          << mismatch;
        // An archive with no FILES entry at all extracts but reads as a mismatch.
        QTest::newRow("no-files-manifest") << BundleBuilder().file("audio.img", "A").file("firmware_metadata", m) << mismatch;
        // IMAGE names an unlisted file, so BUILD_ID decides; it names nothing verified.
        const QByteArray m2 = "IMAGE=ghost.img\nBUILD_ID=../audio.img\n";
        // standard() vouches for audio.img, but IMAGE names a missing file and BUILD_ID is not a
        // plain name, so neither names a verified image.
        QTest::newRow("no-verified-image") << BundleBuilder::standard({{"audio.img", "A"}}, m2)
                                           << QStringLiteral("No bar firmware image found");
    }
    void invalidManifests()
    {
        QFETCH(BundleBuilder, bundle);
        QFETCH(QString, warning);
        PfaFile pfa(writeBundle(bundle));
        // A non-empty list separates these rows from refused archives: extraction succeeded, and
        // only validation fails.
        QVERIFY(!pfa.fileNames().isEmpty());
        // The text is escaped and anchored only at the start, so regex characters in it match
        // literally and the warning may continue after it.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^" + QRegularExpression::escape(warning)));
        // The negative lookahead fails the test on any warning that starts with neither the
        // expected text nor "BUILD_ID".
        QTest::failOnWarning(QRegularExpression("^(?!" + QRegularExpression::escape(warning) + "|BUILD_ID)"));
        QVERIFY(!pfa.isValid());
        QVERIFY(pfa.image().isEmpty());
        // After a failed validation, nothing is handed out, not even audio.img, although its bytes
        // are present in the folder.
        QVERIFY(pfa.verifiedFilePath("audio.img").isEmpty());
    }

    void buildIdDecidesWhenImageIsUnlisted()
    {
        // IMAGE names a file that is not listed, so BUILD_ID decides, and fw.bin is a listed plain
        // name.
        PfaFile pfa(writeBundle(BundleBuilder::standard({{"fw.bin", "A"}}, "IMAGE=ghost.img\nBUILD_ID=fw.bin\n")));
        QVERIFY(pfa.isValid());
        QCOMPARE(pfa.image(), QStringLiteral("fw.bin"));
    }

    void manifestLines()
    {
        // The blank line and the line without a separator are dropped. Key B keeps its last value,
        // C splits only at its first '=', and quotes are removed from values but kept in keys,
        // which leaves four entries.
        const auto map = PfaFile::parseManifest("  A =  \"x  y\"\nnoseparator\n\nB=1\nB=2\nC=a=b\n\"Q\"=v\n", QLatin1Char('='));
        // The key keeps the space before '=', and the value comes back as " x y", with its run of
        // two spaces reduced to one.
        QCOMPARE(map.value("A ").toString(), QStringLiteral(" x y"));
        QCOMPARE(map.value("B").toString(), QStringLiteral("2"));
        QCOMPARE(map.value("C").toString(), QStringLiteral("a=b"));
        QCOMPARE(map.value("\"Q\"").toString(), QStringLiteral("v"));
        QCOMPARE(map.size(), 4);
        // With a space as separator, the run of spaces counts as one split and the trailing "\r\n"
        // is not kept in the value.
        const auto files = PfaFile::parseManifest("abc   name.bin\r\n", QLatin1Char(' '));
        QCOMPARE(files.value("abc").toString(), QStringLiteral("name.bin"));
    }

    // What a file's own bytes say it is, from golden headers and DFU suffixes.
    void fileIdentity_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QString>("kind");
        QByteArray tar(512, '\0');
        // This builds a 512-byte header block with a name at offset 0 and the POSIX magic at
        // offset 257.
        tar.replace(0, 8, "FILES\0\0\0");
        tar.replace(257, 8, QByteArray("ustar\0" "00", 8));
        QByteArray gnuTar = tar;
        // The GNU form differs only in those eight bytes at the same offset, and both forms count
        // as tar.
        gnuTar.replace(257, 8, QByteArray("ustar  \0", 8));
        QTest::newRow("posix tar") << tar << "tar";
        QTest::newRow("gnu tar") << gnuTar << "tar";
        QTest::newRow("gzip") << QByteArray("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8) << "gzip";
        QTest::newRow("xz") << QByteArray("\xfd\x37\x7a\x58\x5a\x00\x00\x04", 8) << "xz";
        QTest::newRow("bzip2") << QByteArray("BZh91AY&SY") << "bzip2";
        QTest::newRow("zstd") << QByteArray("\x28\xb5\x2f\xfd\x04\x58", 6) << "zstd";
        // Bytes that match no known magic give an empty kind.
        QTest::newRow("camera image") << QByteArray(600, '\x3c') << "";
        // A single byte is shorter than any magic, so it gives an empty kind.
        QTest::newRow("gzip cut short") << QByteArray("\x1f", 1) << "";
        // "ustar" at offset 100 instead of 257 is not tar, so the magic is tested only at its
        // fixed offset.
        QTest::newRow("ustar too early") << QByteArray(100, '\0') + "ustar" << "";
    }

    void fileIdentity()
    {
        QFETCH(QByteArray, head);
        QFETCH(QString, kind);
        QCOMPARE(zmd::fw::archiveKind(head), kind);
    }

    void dfuSuffix_data()
    {
        QTest::addColumn<QByteArray>("tail");
        QTest::addColumn<bool>("present");
        QTest::addColumn<int>("vid");
        QTest::addColumn<int>("pid");
        // bcdDevice, idProduct, idVendor, bcdDFU little-endian; "UFD"; bLength; CRC.
        const QByteArray bar = QByteArray::fromHex("0001" "6140" "5b3f" "0001" "554644" "10" "78563412");
        // The suffix is read from the end of the data, so the image bytes in front of it do not
        // matter.
        QTest::newRow("bar bootloader") << QByteArray("image") + bar << true << 0x3f5b << 0x4061;
        QTest::newRow("wildcard ids") << QByteArray::fromHex("ffff" "ffff" "ffff" "1a01" "554644" "10" "00000000")
                                      << true << 0xffff << 0xffff;
        QTest::newRow("other maker") << QByteArray::fromHex("0002" "3412" "8304" "1a01" "554644" "10" "00000000") << true
                                     << 0x0483 << 0x1234;
        // Rows without a valid suffix expect present to be false and both ids to be 0xffff.
        QTest::newRow("no signature") << QByteArray::fromHex("0001" "6140" "5b3f" "0001" "554645" "10" "00000000") << false
                                      << 0xffff << 0xffff;
        QTest::newRow("wrong length") << QByteArray::fromHex("0001" "6140" "5b3f" "0001" "554644" "0f" "00000000") << false
                                      << 0xffff << 0xffff;
        QTest::newRow("unknown DFU version") << QByteArray::fromHex("0001" "6140" "5b3f" "0002" "554644" "10" "00000000")
                                             << false << 0xffff << 0xffff;
        // This tail is one byte short of the suffix, so nothing is reported.
        QTest::newRow("too short") << bar.right(15) << false << 0xffff << 0xffff;
    }

    void dfuSuffix()
    {
        QFETCH(QByteArray, tail);
        QFETCH(bool, present);
        QFETCH(int, vid);
        QFETCH(int, pid);
        const zmd::fw::DfuSuffix s = zmd::fw::dfuSuffix(tail);
        QCOMPARE(s.present, present);
        QCOMPARE(int(s.vid), vid);
        QCOMPARE(int(s.pid), pid);
    }

    // Which images a camera or a bar refuses, read from files as the updaters read them.
    void foreignImages()
    {
        // Unlike writeBundle, this checks the byte count written. A short write stops the run.
        auto write = [this](const QByteArray &bytes) {
            const QString path = m_work.filePath(QStringLiteral("i%1.bin").arg(++m_n));
            QFile f(path);
            if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
                qFatal("cannot write %s", qPrintable(path));
            return path;
        };
        // Puts a 4000-byte body in front of a suffix whose product and vendor ids are written low
        // byte first.
        auto suffix = [](quint16 vid, quint16 pid) {
            QByteArray s = QByteArray::fromHex("0001");
            s += char(pid & 0xff);
            s += char(pid >> 8);
            s += char(vid & 0xff);
            s += char(vid >> 8);
            return QByteArray(4000, '\x11') + s + QByteArray::fromHex("0001" "554644" "10" "00000000");
        };
        // These plain bytes carry no archive magic and no suffix, and both checks below accept
        // them.
        const QString camera = write(QByteArray(70000, '\x3c'));
        const QString bundle = writeBundle(good());
        const QString barImage = write(suffix(0x3f5b, 0x4061));
        const QString foreign = write(suffix(0x0483, 0xdf11));
        const QString t3Image = write(suffix(0x3f5b, 0x4074));
        const QString anyImage = write(suffix(0xffff, 0xffff));

        // An empty reason means the file is accepted as a camera image.
        QCOMPARE(zmd::fw::foreignCameraImageReason(camera), QString());
        QVERIFY(zmd::fw::foreignCameraImageReason(bundle).startsWith(QStringLiteral("The file is a firmware bundle (")));
        // The ids from the suffix appear in the reason as four lower-case hex digits each.
        QCOMPARE(zmd::fw::foreignCameraImageReason(barImage),
                 QStringLiteral("The file is a DFU image for USB device 3f5b:4061, not a camera image. Use the camera's "
                                ".bin firmware file"));
        // A FIFO is never opened.
        const QString fifo = m_work.filePath(QStringLiteral("fifo.bin"));
        // mkfifo returns 0 on success. Opening a FIFO for reading with no writer would block, so
        // an empty reason here also shows that the call returned.
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QCOMPARE(zmd::fw::foreignCameraImageReason(fifo), QString());

        // Audio images: a suffix naming this bar, its bootloader or any device fits; another
        // vendor or another bar does not; without a suffix nothing can be said.
        QCOMPARE(zmd::fw::foreignAudioImageReason(barImage, 0x3f5b, 0x4074, 0x4061), QString());
        // The arguments are the vendor, the bar's product and its bootloader product. barImage
        // matches the bootloader, t3Image matches 4074, anyImage carries the wildcard ids, and
        // camera has no suffix.
        QCOMPARE(zmd::fw::foreignAudioImageReason(t3Image, 0x3f5b, 0x4074, 0x4061), QString());
        QCOMPARE(zmd::fw::foreignAudioImageReason(anyImage, 0x3f5b, 0x4060, 0x4061), QString());
        QCOMPARE(zmd::fw::foreignAudioImageReason(camera, 0x3f5b, 0x4060, 0x4061), QString());
        // With 4060 as the bar's product, the 4074 image is refused, and the reason names both
        // devices.
        QCOMPARE(zmd::fw::foreignAudioImageReason(t3Image, 0x3f5b, 0x4060, 0x4061),
                 QStringLiteral("The bundle's audio image is for USB device 3f5b:4074, not for this bar (3f5b:4060)"));
        QCOMPARE(zmd::fw::foreignAudioImageReason(foreign, 0x3f5b, 0x4060, 0x4061),
                 QStringLiteral("The bundle's audio image is for USB device 0483:df11, not for this bar (3f5b:4060)"));
        // A recovery knows only the maker.
        QCOMPARE(zmd::fw::foreignAudioImageReason(t3Image, 0x3f5b, 0, 0x4061), QString());
        // With product 0 only the vendor is compared: t3Image shares 3f5b and passes, while
        // foreign's 0483 is refused.
        QVERIFY(!zmd::fw::foreignAudioImageReason(foreign, 0x3f5b, 0, 0x4061).isEmpty());
    }
};

// Provides a main() without a GUI application object, which these file-only tests do not need.
QTEST_GUILESS_MAIN(TestPfaFile)
#include "test_pfafile.moc"
