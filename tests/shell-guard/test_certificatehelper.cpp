// Certificate files picked for 802.1X, and the time-zone list for the bar's clock.
#include "shell/certificatehelper.h"
#include "shell/timezonehelper.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QtTest>

namespace {
// Fixtures come from the folder in ZVX_SHELL_GUARD_DATA; if it is unset the path becomes "/" plus
// the name, and the fixture tests fail.
QUrl dataUrl(const QString &name)
{
    return QUrl::fromLocalFile(qEnvironmentVariable("ZVX_SHELL_GUARD_DATA") + QLatin1Char('/') + name);
}
} // namespace

class TestCertificateHelper : public QObject {
    Q_OBJECT

private slots:
    void sizeLimit_data();
    void sizeLimit();
    void missingFile();
    void maxSizeProperty();
    void pemDescribedBySubject();
    void derDescribedByFile();
    void specialFilesAreNotRead();
    void timezoneIds();
};

void TestCertificateHelper::sizeLimit_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("fits");
    QTest::newRow("empty") << 0 << true;
    // 10240 is the default maximum and still fits.
    QTest::newRow("at limit") << 10240 << true;
    // One byte more is refused, so the check is size less than or equal to the maximum.
    QTest::newRow("one byte over") << 10241 << false;
}

void TestCertificateHelper::sizeLimit()
{
    QFETCH(int, size);
    QFETCH(bool, fits);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cert.bin"));
    QByteArray content(size, '\0');
    // Varied bytes, since i * 7 wraps within a char, so the Base64 comparison would notice
    // truncated or altered content.
    for (int i = 0; i < size; ++i)
        content[i] = char(i * 7);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();

    CertificateHelper helper;
    QCOMPARE(helper.checkCertificateSize(QUrl::fromLocalFile(path)), fits);
    // A file that fits comes back as the Base64 of its raw bytes; a file that does not gives an
    // empty string, never a partial encoding.
    QCOMPARE(helper.readAndEncodeCertificate(QUrl::fromLocalFile(path)),
             fits ? QString::fromLatin1(content.toBase64()) : QString());
}

void TestCertificateHelper::missingFile()
{
    CertificateHelper helper;
    const QUrl url = dataUrl(QStringLiteral("absent.pem"));
    // The pattern is anchored only at the start because the file path follows the fixed text.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Certificate file does not exist:")));
    QVERIFY(!helper.checkCertificateSize(url));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Certificate file does not exist:")));
    QCOMPARE(helper.readAndEncodeCertificate(url), QString());
    // For a missing file this method returns an error text instead of an empty string.
    QCOMPARE(helper.getCertificateInfo(url), QStringLiteral("Error: Could not open file"));
}

void TestCertificateHelper::maxSizeProperty()
{
    CertificateHelper helper;
    QCOMPARE(helper.maxCertificateSize(), 10240);
    QSignalSpy changed(&helper, &CertificateHelper::maxCertificateSizeChanged);
    // Setting the current value emits nothing; only an actual change notifies.
    helper.setMaxCertificateSize(10240);
    QCOMPARE(changed.size(), 0);
    helper.setMaxCertificateSize(400);
    QCOMPARE(changed.size(), 1);
    // The 493-byte fixture no longer fits.
    QVERIFY(!helper.checkCertificateSize(dataUrl(QStringLiteral("client.pem"))));
    QCOMPARE(helper.readAndEncodeCertificate(dataUrl(QStringLiteral("client.pem"))), QString());
}

void TestCertificateHelper::pemDescribedBySubject()
{
    CertificateHelper helper;
    // A PEM certificate is described by subject, issuer and validity range, with the times
    // formatted from UTC in Qt::TextDate form.
    QCOMPARE(helper.getCertificateInfo(dataUrl(QStringLiteral("client.pem"))),
             QStringLiteral("Subject: bar-8021x.example\nIssuer: Zorvi Test CA\n"
                            "Valid from: ")
                 + QDateTime(QDate(2026, 12, 12), QTime(15, 47, 10), Qt::UTC).toString(Qt::TextDate)
                 + QStringLiteral("\nValid until: ")
                 + QDateTime(QDate(2036, 12, 9), QTime(15, 47, 10), Qt::UTC).toString(Qt::TextDate));

    QFile pem(dataUrl(QStringLiteral("client.pem")).toLocalFile());
    QVERIFY(pem.open(QIODevice::ReadOnly));
    // The encoding covers the whole PEM file as stored, not the certificate decoded from it.
    QCOMPARE(helper.readAndEncodeCertificate(dataUrl(QStringLiteral("client.pem"))),
             QString::fromLatin1(pem.readAll().toBase64()));
}

void TestCertificateHelper::derDescribedByFile()
{
    CertificateHelper helper;
    const QUrl url = dataUrl(QStringLiteral("client.der"));
    const QFileInfo info(url.toLocalFile());
    // A DER file is described by name, size and modification time instead of by its fields.
    QCOMPARE(helper.getCertificateInfo(url),
             QStringLiteral("File: client.der\nSize: 323 bytes\nLast Modified: ")
                 + info.lastModified().toString(Qt::TextDate));
}

void TestCertificateHelper::specialFilesAreNotRead()
{
    // A device reports size 0 but never ends; it must neither hang nor fill memory.
    CertificateHelper helper;
    const QUrl zero = QUrl::fromLocalFile(QStringLiteral("/dev/zero"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Failed to open certificate file:")));
    // The device is refused when it is opened, with a warning, so nothing of it is read.
    QCOMPARE(helper.readAndEncodeCertificate(zero), QString());
    QCOMPARE(helper.getCertificateInfo(zero), QStringLiteral("Error: Could not open file"));
}

void TestCertificateHelper::timezoneIds()
{
    utils::TimezoneHelper helper;
    const QStringList ids = helper.property("timezoneIds").toStringList();
    const QList<QByteArray> system = QTimeZone::availableTimeZoneIds();
    QCOMPARE(ids.size(), system.size());
    QVERIFY(!ids.isEmpty());
    // Same order as the system list, with each underscore made a space: "America/New_York" becomes
    // "America/New York".
    for (qsizetype i = 0; i < ids.size(); ++i)
        QCOMPARE(ids.at(i), QString::fromUtf8(system.at(i)).replace(QLatin1Char('_'), QLatin1Char(' ')));
    QVERIFY(ids.contains(QStringLiteral("America/New York")));
    QVERIFY(ids.contains(QStringLiteral("UTC")));
    // No id keeps an underscore.
    QVERIFY(ids.filter(QStringLiteral("_")).isEmpty());
}

QTEST_GUILESS_MAIN(TestCertificateHelper)
#include "test_certificatehelper.moc"
