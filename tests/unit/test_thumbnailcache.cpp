/*
 * Checks that a serial becomes a cache folder name by percent-escaping, so no serial can name the
 * cache root, its parent or a deeper path, and that removing a serial's thumbnails deletes only
 * that folder. folderNames is table-driven; removeStaysInsideCache builds a real cache in a
 * temporary directory, next to an outside folder and a symbolic link that points to it.
 */
#include "zorvimd/thumbnailcache.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestThumbnailCache : public QObject {
    Q_OBJECT
private slots:
    void folderNames_data();
    void folderNames();
    void removeStaysInsideCache();
};

void TestThumbnailCache::folderNames_data()
{
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("folder");
    QTest::newRow("plain") << "LK4A0012" << "LK4A0012";
    // The empty serial maps to an empty name, and removeForSerial refuses it below.
    QTest::newRow("empty") << "" << "";
    // Dots, slashes and the percent sign are all escaped as %XX. Escaping the percent keeps names
    // distinct: "a%b" becomes "a%25b", which no literal serial can share.
    QTest::newRow("dot") << "." << "%2E";
    QTest::newRow("dotdot") << ".." << "%2E%2E";
    QTest::newRow("slash") << "../x" << "%2E%2E%2Fx";
    QTest::newRow("percent") << "a%b" << "a%25b";
}

void TestThumbnailCache::folderNames()
{
    QFETCH(QString, serial);
    QFETCH(QString, folder);
    QCOMPARE(thumbnailcache::folderName(serial), folder);
}

void TestThumbnailCache::removeStaysInsideCache()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString base = root.filePath("cache");
    QVERIFY(QDir().mkpath(base + "/LK4A0012"));
    QVERIFY(QDir().mkpath(root.filePath("outside")));
    QFile keep(root.filePath("outside/keep.txt"));
    QVERIFY(keep.open(QIODevice::WriteOnly));
    keep.close();
    QFile thumb(base + "/LK4A0012/preset_1.jpg");
    QVERIFY(thumb.open(QIODevice::WriteOnly));
    thumb.close();
    // A link inside the cache pointing outside must not be followed.
    QVERIFY(QFile::link(root.filePath("outside"), base + "/LINK"));

    // An empty serial, dot, dotdot, a path leading out and the root are each refused with false.
    for (const QString &bad : {QString(), QString("."), QString(".."), QString("../outside"), QString("/")})
        QVERIFY(!thumbnailcache::removeForSerial(base, bad));
    // Removing LINK succeeds, while keep.txt and the cache root remain, so the folder behind the
    // link is left untouched.
    QVERIFY(thumbnailcache::removeForSerial(base, "LINK"));
    QVERIFY(QFile::exists(root.filePath("outside/keep.txt")));
    QVERIFY(QDir(base).exists());

    // A real serial folder is deleted, but the cache root that held it stays.
    QVERIFY(thumbnailcache::removeForSerial(base, "LK4A0012"));
    QVERIFY(!QDir(base + "/LK4A0012").exists());
    QVERIFY(QDir(base).exists());
}

QTEST_GUILESS_MAIN(TestThumbnailCache)
#include "test_thumbnailcache.moc"
