#include <QtTest>
#include "barwire.h"
class TestBarWire : public QObject { Q_OBJECT
private slots:
    void crc() { QCOMPARE(barsim::crc32("123456789"), 0xCBF43926u); }
};
QTEST_GUILESS_MAIN(TestBarWire)
#include "test_barwire.moc"
