// The shipped udev rules: generated from the catalog, and granting what the backend needs.

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

// Checks the rules file under packaging against the device catalog in deviceinfo.json, both found
// under ZVX_SOURCE_DIR.
class TestUdevRules : public QObject {
    Q_OBJECT

    QString m_src;
    QString rulesPath() const { return m_src + QStringLiteral("/packaging/70-zorvi-devices.rules"); }

private slots:
    // Every path the tests use is built from ZVX_SOURCE_DIR, so an unset variable fails the whole
    // case here.
    void initTestCase()
    {
        m_src = qEnvironmentVariable("ZVX_SOURCE_DIR");
        QVERIFY(!m_src.isEmpty());
    }

    // Runs the generator in --check mode against the shipped file; a nonzero exit fails with the
    // script's stderr as the message.
    void shippedFileMatchesGenerator()
    {
        // PYTHON3 overrides the interpreter; without it python3 is looked up on PATH.
        const QString python = qEnvironmentVariable("PYTHON3", QStringLiteral("python3"));
        QProcess p;
        p.start(python, {m_src + QStringLiteral("/scripts/gen-udev-rules.py"), QStringLiteral("--catalog"),
                         m_src + QStringLiteral("/zorvimd/src/devices/deviceinfo.json"), QStringLiteral("--check"),
                         rulesPath()});
        // A missing interpreter skips the test instead of failing it.
        if (!p.waitForStarted())
            QSKIP("no python3");
        QVERIFY(p.waitForFinished(30000));
        QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, p.readAllStandardError().constData());
    }

    // Independent of the generator: every product the catalog supports (a supported vendor id
    // with a supported or recovery product id) and the DFU bootloader are tagged for the
    // logged-in user, per product: no line opens a whole vendor, and a blacklisted id is left out.
    void grantsEveryCatalogProductOnly()
    {
        QFile catalogFile(m_src + QStringLiteral("/zorvimd/src/devices/deviceinfo.json"));
        QVERIFY(catalogFile.open(QIODevice::ReadOnly));
        const QJsonObject catalog = QJsonDocument::fromJson(catalogFile.readAll()).object();
        // Vendor ids are strings, compared exactly against the rule values below.
        const QJsonArray vids = catalog.value(QStringLiteral("supported_vids")).toArray();
        QVERIFY(!vids.isEmpty());
        QStringList pids;
        for (const auto &p : catalog.value(QStringLiteral("supported_pids")).toArray())
            pids << p.toString();
        // recovery_pids is an object whose keys are the product ids; its values are not used here.
        pids += catalog.value(QStringLiteral("recovery_pids")).toObject().keys();
        QVERIFY(!pids.isEmpty());

        QFile rules(rulesPath());
        QVERIFY(rules.open(QIODevice::ReadOnly | QIODevice::Text));
        QStringList lines;
        for (const QString &line : QString::fromUtf8(rules.readAll()).split(QLatin1Char('\n'))) {
            // Blank lines and comment lines are dropped, so every later check sees rule lines
            // only.
            if (!line.trimmed().isEmpty() && !line.trimmed().startsWith(QLatin1Char('#')))
                lines << line;
        }
        // The alternatives of a match value ("a|b"), as udev reads them.
        auto matches = [](const QString &line, const QString &key, const QString &value) {
            // Captures the quoted value of the first KEY=="..." in the line, the key escaped so
            // braces match literally.
            const QRegularExpression re(QRegularExpression::escape(key) + QStringLiteral("==\"([^\"]*)\""));
            const auto m = re.match(line);
            // An exact, case-sensitive match of one alternative: with
            // ATTRS{idProduct}=="4068|4074", "4074" matches but "407" does not.
            return m.hasMatch() && m.captured(1).split(QLatin1Char('|')).contains(value);
        };
        // True when some rule line grants uaccess, contains the subsystem text and matches both
        // the vendor and the product id under the given attribute prefix.
        auto grants = [&](const QString &subsystem, const QString &attr, const QString &vid, const QString &pid) {
            for (const QString &line : std::as_const(lines)) {
                if (line.contains(QLatin1String("TAG+=\"uaccess\"")) && line.contains(subsystem)
                    && matches(line, attr + QStringLiteral("{idVendor}"), vid)
                    && matches(line, attr + QStringLiteral("{idProduct}"), pid))
                    return true;
            }
            return false;
        };
        const QString hidraw = QStringLiteral("SUBSYSTEM==\"hidraw\"");
        // The usb rule must also restrict DEVTYPE to whole devices, since the whole string is
        // matched as a substring.
        const QString usb = QStringLiteral("SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\"");
        for (const auto &v : vids) {
            const QString vid = v.toString();
            for (const QString &pid : std::as_const(pids)) {
                // hidraw nodes need ATTRS, which looks up the ids on parent devices, while the usb
                // device rule reads its own ATTR; each failure names the vid:pid.
                QVERIFY2(grants(hidraw, QStringLiteral("ATTRS"), vid, pid), qPrintable(vid + QLatin1Char(':') + pid));
                QVERIFY2(grants(usb, QStringLiteral("ATTR"), vid, pid), qPrintable(vid + QLatin1Char(':') + pid));
            }
            // A blacklisted product must not be granted under any supported vendor, on either
            // subsystem.
            for (const auto &blocked : catalog.value(QStringLiteral("blacklistedPids")).toArray()) {
                QVERIFY(!grants(hidraw, QStringLiteral("ATTRS"), vid, blocked.toString()));
                QVERIFY(!grants(usb, QStringLiteral("ATTR"), vid, blocked.toString()));
            }
        }
        // This fixed id is required on the usb device rule only, not on hidraw.
        QVERIFY(grants(usb, QStringLiteral("ATTR"), QStringLiteral("3f5b"), QStringLiteral("4061")));
        // Any line granting uaccess must match an idProduct, so no rule grants a whole vendor.
        for (const QString &line : std::as_const(lines)) {
            if (line.contains(QLatin1String("uaccess")))
                QVERIFY2(line.contains(QLatin1String("{idProduct}==")), qPrintable(line));
        }

        // Every rule line is key-op-value pairs only (a typo makes udev skip the whole line).
        static const QRegularExpression pair(QStringLiteral("^\\s*[A-Z]+(\\{[^}]+\\})?(==|!=|\\+=|=)\"[^\"]*\"\\s*(,\\s*|$)"));
        // The line is a copy, so trimming it pair by pair leaves the list untouched.
        for (QString line : std::as_const(lines)) {
            // Each pass consumes one KEY op "value" pair and its trailing comma; a line that does
            // not match fails and ends the test instead of looping.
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
