#include "runner.h"

#include <QtTest>

#include <csignal>

// Whole runs of the built program, each judged line by line.
class TestRun : public QObject
{
    Q_OBJECT

private slots:
    void arguments_data();
    void arguments();
    void start();
    void realClock();
};

// Arguments are ignored: every vector gives a sound run. All the odd kinds
// go in one vector, so that two whole runs cover them.
void TestRun::arguments_data()
{
    QTest::addColumn<QStringList>("arguments");

    QStringList odd{"--help", "-h", "--version", "-v", "--", "-",
                    "", " ", "\n", "Thread 1 En Region Critica ", "$(false)", "ñandú €", "%s%n",
                    QString(100000, QLatin1Char('x'))};
    for (int i = 0; i < 1000; ++i)
        odd << QString::number(i);
    QTest::newRow("none") << QStringList();
    QTest::newRow("options, odd strings, a thousand, one long") << odd;
}

void TestRun::arguments()
{
    QFETCH(QStringList, arguments);
    Run run = fastRun();
    run.arguments = arguments;
    VERIFY_RUN(run);
}

// The first report comes as soon as the program has loaded: the workers
// start at once and the first of them finds the lock free. The run is cut
// short by SIGTERM after that report. ctest starts this test alone.
void TestRun::start()
{
    Run run;
    run.clock = startClock();
    run.disturbances = {{2, SIGTERM, 0}};
    Expectation expectation = endedBy(SIGTERM);
    expectation.startedAlone = true;
    VERIFY_RUN(run, expectation);
}

// One run of 300 seconds on the unaltered clock.
void TestRun::realClock()
{
    VERIFY_RUN(Run());
}

QTEST_GUILESS_MAIN(TestRun)
#include "tst_run.moc"
