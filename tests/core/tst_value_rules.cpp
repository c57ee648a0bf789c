#include <QtTest>
#include "core/value_rules.h"
class TstValueRules : public QObject { Q_OBJECT
private slots:
  void smoke() { QCOMPARE(core::text_form(core::Value(1.0)), QString("1.0")); }
};
QTEST_GUILESS_MAIN(TstValueRules)
#include "tst_value_rules.moc"
