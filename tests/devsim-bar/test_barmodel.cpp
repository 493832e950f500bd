#include <QtTest>
#include "barmodel.h"
class TestBarModel : public QObject { Q_OBJECT
private slots:
    void create() { QVERIFY(createBarModel(QJsonObject{{"model","sonra-t3-audio"}}, this)); }
};
QTEST_GUILESS_MAIN(TestBarModel)
#include "test_barmodel.moc"
