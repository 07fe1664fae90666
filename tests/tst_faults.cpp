#include "runner.h"

#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

// The program under faults and load, each run judged like any other.
class TestFaults : public QObject
{
    Q_OBJECT

private slots:
    void stoppedAndContinued();
    void output_data();
    void output();
    void readerGone();
    void terminatingSignal_data();
    void terminatingSignal();
    void surroundings_data();
    void surroundings();
};

// Stopping the whole process (as Ctrl-Z does) freezes the workers mid-report
// or mid-rest; once continued, every report is still whole and the run ends
// as usual, later by the time it stood still.
void TestFaults::stoppedAndContinued()
{
    Run run = fastRun();
    run.disturbances = {{20, SIGSTOP, 0.3}, {121, SIGSTOP, 0.2}, {250, SIGSTOP, 0.3}};
    VERIFY_RUN(run);
}

// Wherever standard output goes, the program runs its course, says nothing
// on standard error and ends with status 0; in a file every report is whole.
void TestFaults::output_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("readable");

    QTest::newRow("regular file") << QString() << true;
    QTest::newRow("/dev/null") << QStringLiteral("/dev/null") << false;
    QTest::newRow("/dev/full, every write fails") << QStringLiteral("/dev/full") << false;
}

void TestFaults::output()
{
    QFETCH(QString, file);
    QFETCH(bool, readable);

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), "cannot make a scratch directory");
    Run run = fastRun();
    run.outputFile = file.isEmpty() ? dir.filePath(QStringLiteral("out")) : file;
    Expectation expectation;
    expectation.output = readable;
    VERIFY_RUN(run, expectation);
}

// As a filter does, the program dies of SIGPIPE at its first write after the
// reader has gone, here about two seconds in, not after 300 seconds.
void TestFaults::readerGone()
{
    Run run; // the real clock: head takes two reports, about a second
    run.stamped = false; // head passes its lines on together
    run.prefix = QStringList{"env", "--default-signal=PIPE", "bash", "-c",
                             R"("$@" | head -n 4; exit "${PIPESTATUS[0]}")", "pipeline"};
    run.relays = true;
    Expectation expectation;
    expectation.wholeRun = false;
    expectation.exitCode = 128 + SIGPIPE;
    const Transcript transcript = runMendrel(run);
    QStringList problems = judge(transcript, run.clock, expectation);
    if (transcript.lines.size() != 4)
        problems << QStringLiteral("head passed on %1 lines, expected 4").arg(transcript.lines.size());
    if (transcript.duration > allowance::pipelineEnds)
        problems << QStringLiteral("the pipeline took %1 s to end, allowed %2 s")
                            .arg(transcript.duration).arg(allowance::pipelineEnds);
    QVERIFY2(problems.isEmpty(), qPrintable(describe(transcript, problems)));
}

// Ctrl-C, or a polite kill, ends the program at once. The signal comes just
// after a report, so the output still ends on a whole one.
void TestFaults::terminatingSignal_data()
{
    QTest::addColumn<int>("signal");

    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGTERM") << SIGTERM;
}

void TestFaults::terminatingSignal()
{
    QFETCH(int, signal);

    Run run; // the real clock: a second to send the signal in
    run.disturbances = {{4, signal, 0}};
    VERIFY_RUN(run, endedBy(signal));
}

// Standard input closed, or a terminal for standard output: no difference.
// Through the terminal every line still comes as it ends, blanks and all.
void TestFaults::surroundings_data()
{
    QTest::addColumn<QStringList>("prefix");
    QTest::addColumn<bool>("terminal");

    QTest::newRow("standard input closed")
            << QStringList{"bash", "-c", R"(exec "$@" <&-)", "closed"} << false;
    QTest::newRow("a terminal") << QStringList() << true;
}

void TestFaults::surroundings()
{
    QFETCH(QStringList, prefix);
    QFETCH(bool, terminal);

    Run run = fastRun();
    run.prefix = prefix;
    run.terminal = terminal;
    VERIFY_RUN(run);
}

QTEST_GUILESS_MAIN(TestFaults)
#include "tst_faults.moc"
