#include "runner.h"

#include <QScopeGuard>
#include <QtTest>

// The program on a machine that other processes keep busy.
class TestLoad : public QObject
{
    Q_OBJECT

private slots:
    void busyMachine();
};

// Both cores kept busy by other processes, and the program confined to one
// of them: the transcript still holds. The allowances for a busy machine,
// and what was seen on one, are stated in judge.h.
void TestLoad::busyMachine()
{
    QProcess load;
    load.start(QStringLiteral("stress-ng"),
               {"--cpu", "2", "--timeout", "90", "--quiet"});
    QVERIFY2(load.waitForStarted(), qPrintable("cannot start stress-ng: " + load.errorString()));
    const auto unload = qScopeGuard([&load] {
        load.kill();
        load.waitForFinished();
    });

    Run run;
    run.clock = busyClock();
    // taskset execs the program: no command stands between it and the
    // test, so no allowance for one is added to the busy machine's.
    run.prefix = QStringList{"taskset", "--cpu-list", "0"};
    VERIFY_RUN(run);
}

QTEST_GUILESS_MAIN(TestLoad)
#include "tst_load.moc"
