#include <QtTest>
#include "barmodel.h"
class TestBarModel : public QObject
{
    Q_OBJECT
private slots:
    void sizes()
    {
        for (auto m : {"sonra-t1", "sonra-t2-audio", "sonra-t3-audio"}) {
            auto *b = BarModel::create(QJsonObject{{"model", m}}, this, nullptr);
            for (auto v : {"1.0.0", "1.1.0"})
                qDebug() << m << v << barsim::mp::packJson(b->settingsView(v)).size();
        }
    }
};
QTEST_GUILESS_MAIN(TestBarModel)
#include "test_barmodel.moc"
