#include "transcript.h"

#include <QtTest>

// Whole runs of the built program, each judged line by line.
class TestRun : public QObject
{
    Q_OBJECT

private slots:
    void arguments_data();
    void arguments();
    void realClock();
};

// Arguments are ignored: every vector gives a sound run.
void TestRun::arguments_data()
{
    QTest::addColumn<QStringList>("arguments");

    QTest::newRow("none") << QStringList();
    QTest::newRow("options") << QStringList{"--help", "-h", "--version", "-v", "--", "-"};
    QTest::newRow("odd strings") << QStringList{"", " ", "\n", "Thread 1 En Region Critica ",
                                                "$(false)", "ñandú €", "%s%n"};
    QStringList many;
    for (int i = 0; i < 1000; ++i)
        many << QString::number(i);
    QTest::newRow("a thousand") << many;
    QTest::newRow("one long") << QStringList(QString(100000, QLatin1Char('x')));
}

void TestRun::arguments()
{
    QFETCH(QStringList, arguments);
    Run run = fastRun();
    run.arguments = arguments;
    const QString failures = verdict(run);
    QVERIFY2(failures.isEmpty(), qPrintable(failures));
}

// One run of 300 seconds on the unaltered clock.
void TestRun::realClock()
{
    const QString failures = verdict(Run());
    QVERIFY2(failures.isEmpty(), qPrintable(failures));
}

QTEST_GUILESS_MAIN(TestRun)
#include "tst_run.moc"
