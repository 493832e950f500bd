// The shipped udev rules: generated from the catalog, and granting what the backend needs.

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

class TestUdevRules : public QObject {
    Q_OBJECT

    QString m_src;
    QString rulesPath() const { return m_src + QStringLiteral("/packaging/70-zorvi-devices.rules"); }

private slots:
    void initTestCase()
    {
        m_src = qEnvironmentVariable("ZVX_SOURCE_DIR");
        QVERIFY(!m_src.isEmpty());
    }

    void shippedFileMatchesGenerator()
    {
        const QString python = qEnvironmentVariable("PYTHON3", QStringLiteral("python3"));
        QProcess p;
        p.start(python, {m_src + QStringLiteral("/scripts/gen-udev-rules.py"), QStringLiteral("--catalog"),
                         m_src + QStringLiteral("/zorvimd/src/devices/deviceinfo.json"), QStringLiteral("--check"),
                         rulesPath()});
        if (!p.waitForStarted())
            QSKIP("no python3");
        QVERIFY(p.waitForFinished(30000));
        QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, p.readAllStandardError().constData());
    }

    // Independent of the generator: every catalog vendor's hidraw nodes and USB devices, and
    // the DFU bootloader, are tagged for the logged-in user.
    void grantsEveryCatalogVendor()
    {
        QFile catalogFile(m_src + QStringLiteral("/zorvimd/src/devices/deviceinfo.json"));
        QVERIFY(catalogFile.open(QIODevice::ReadOnly));
        const QJsonArray vids = QJsonDocument::fromJson(catalogFile.readAll()).object().value(QStringLiteral("supported_vids")).toArray();
        QVERIFY(!vids.isEmpty());

        QFile rules(rulesPath());
        QVERIFY(rules.open(QIODevice::ReadOnly | QIODevice::Text));
        QStringList lines;
        for (const QString &line : QString::fromUtf8(rules.readAll()).split(QLatin1Char('\n'))) {
            if (!line.trimmed().isEmpty() && !line.trimmed().startsWith(QLatin1Char('#')))
                lines << line;
        }
        auto has = [&](const QStringList &parts) {
            for (const QString &line : std::as_const(lines)) {
                bool all = line.contains(QLatin1String("TAG+=\"uaccess\""));
                for (const QString &p : parts)
                    all = all && line.contains(p);
                if (all)
                    return true;
            }
            return false;
        };
        for (const auto &v : vids) {
            const QString vid = v.toString();
            QVERIFY2(has({QStringLiteral("SUBSYSTEM==\"hidraw\""), QStringLiteral("ATTRS{idVendor}==\"%1\"").arg(vid)}),
                     qPrintable(vid));
            QVERIFY2(has({QStringLiteral("SUBSYSTEM==\"usb\""), QStringLiteral("ENV{DEVTYPE}==\"usb_device\""),
                          QStringLiteral("ATTR{idVendor}==\"%1\"").arg(vid)}),
                     qPrintable(vid));
        }
        QVERIFY(has({QStringLiteral("SUBSYSTEM==\"usb\""), QStringLiteral("ATTR{idVendor}==\"3f5b\""),
                     QStringLiteral("ATTR{idProduct}==\"4061\"")}));

        // Every rule line is key-op-value pairs only (a typo makes udev skip the whole line).
        static const QRegularExpression pair(QStringLiteral("^\\s*[A-Z]+(\\{[^}]+\\})?(==|!=|\\+=|=)\"[^\"]*\"\\s*(,\\s*|$)"));
        for (QString line : std::as_const(lines)) {
            while (!line.trimmed().isEmpty()) {
                const auto m = pair.match(line);
                QVERIFY2(m.hasMatch(), qPrintable(line));
                line.remove(0, m.capturedLength());
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestUdevRules)
#include "test_udevrules.moc"
