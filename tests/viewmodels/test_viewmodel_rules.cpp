// The view model's pure rules: firmware version comparison and the nesting of flattened
// settings keys for writes.

#include "viewmodels/deviceviewmodel.h"

#include <QJsonDocument>
#include <QtTest>

class TestViewModelRules : public QObject {
    Q_OBJECT
private slots:
    void firmwareVersion_data();
    void firmwareVersion();
    void nestedWrite();
};

// Each row gives a current version, a minimum, and whether the current one meets the minimum.
void TestViewModelRules::firmwareVersion_data()
{
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("minimum");
    QTest::addColumn<bool>("supported");
    QTest::newRow("equal") << "1.7.0" << "1.7.0" << true;
    QTest::newRow("patch above") << "1.7.1" << "1.7.0" << true;
    QTest::newRow("minor below") << "1.6.9" << "1.7.0" << false;
    // Parts compare as numbers: 10 is above 9, although "1.10" sorts before "1.9" as text.
    QTest::newRow("numeric, not text order") << "1.10.0" << "1.9.0" << true;
    QTest::newRow("major decides first") << "2.0.0" << "1.9.9" << true;
    QTest::newRow("build suffix ignored") << "1.9.0-release FOC" << "1.9.0" << true;
    // A version with only two parts is not supported, even though its parts match the minimum's.
    QTest::newRow("two parts only") << "1.9" << "1.9.0" << false;
    QTest::newRow("empty") << "" << "1.2.0" << false;
    // An unparsable minimum also gives false, not true.
    QTest::newRow("minimum unparsable") << "1.2.0" << "x" << false;
}

void TestViewModelRules::firmwareVersion()
{
    QFETCH(QString, current);
    QFETCH(QString, minimum);
    QFETCH(bool, supported);
    QCOMPARE(DeviceViewModel::checkFirmwareVersionSupport(current, minimum), supported);
}

void TestViewModelRules::nestedWrite()
{
    QJsonObject doc;
    // A double underscore splits a key into nested objects.
    DeviceViewModel::insertFlattenedKey(doc, "network__ssh", false);
    DeviceViewModel::insertFlattenedKey(doc, "control__enabled", false);
    // The second network key joins the existing network object instead of replacing it, so ssh
    // survives.
    DeviceViewModel::insertFlattenedKey(doc, "network__hostname", "room-42");
    DeviceViewModel::insertFlattenedKey(doc, "device__info__fw", "1.2.3");
    // A key without a separator stays at the top level.
    DeviceViewModel::insertFlattenedKey(doc, "top", 5);
    const QJsonObject expected = QJsonDocument::fromJson(R"({
        "network": {"ssh": false, "hostname": "room-42"},
        "control": {"enabled": false},
        "device": {"info": {"fw": "1.2.3"}},
        "top": 5})").object();
    QCOMPARE(doc, expected);
    // Flattening gives the keys back.
    const QVariantMap flat = DeviceViewModel::flatten(doc);
    QCOMPARE(flat.value("device__info__fw").toString(), QString("1.2.3"));
    QCOMPARE(flat.value("network__ssh").toBool(), false);
}

QTEST_GUILESS_MAIN(TestViewModelRules)
#include "test_viewmodel_rules.moc"
