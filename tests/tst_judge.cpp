#include "transcript.h"

#include <QtTest>

Q_DECLARE_METATYPE(Transcript)
Q_DECLARE_METATYPE(Expectation)

// The checks that the whole-run tests rely on, shown to bite on transcripts
// with one known fault each.
class TestJudge : public QObject
{
    Q_OBJECT

private slots:
    void judge_data();
    void judge();
};

namespace {

struct Visit
{
    double at;
    int worker;
};

// A sound run on the real clock: six back-to-back visits, then quiet until
// the countdown ends.
Transcript sound(const QVector<Visit> &visits = {{0.1, 1}, {1.1, 2}, {2.1, 3},
                                                 {3.1, 1}, {4.1, 2}, {5.1, 3}})
{
    Transcript t;
    for (const Visit &v : visits) {
        t.lines.append({v.at, "Thread " + QByteArray::number(v.worker) + " En Region Critica "});
        t.lines.append({v.at + 0.001, "Var " + QByteArray::number(v.worker)});
    }
    t.duration = 300.6;
    return t;
}

} // namespace

void TestJudge::judge_data()
{
    QTest::addColumn<Transcript>("transcript");
    QTest::addColumn<QString>("fault"); // empty: none expected
    QTest::addColumn<Expectation>("expectation");

    QTest::newRow("sound") << sound() << QString() << Expectation();

    Transcript t = sound();
    t.lines.removeLast();
    QTest::newRow("ends on a lone first line") << t << "half a report" << Expectation();

    t = sound();
    t.unterminated = "Thread 1 En Re";
    QTest::newRow("torn last line") << t << "without its end" << Expectation();

    t = sound();
    t.lines[2].text = "Thread 2 En Region Critica";
    QTest::newRow("first line lacks its trailing blank") << t << "line 3 (\"Thread 2 En Region Critica\"" << Expectation();

    t = sound();
    t.lines[4].text = "Thread 4 En Region Critica ";
    QTest::newRow("worker number out of range") << t << "line 5" << Expectation();

    t = sound();
    t.lines[3].text = "Var 1";
    QTest::newRow("shared value differs from worker") << t << "should read \"Var 2\"" << Expectation();

    t = sound();
    t.lines[3].text = "Var  2";
    QTest::newRow("second line spaced wrong") << t << "should read \"Var 2\"" << Expectation();

    t = sound();
    std::swap(t.lines[1], t.lines[2]);
    QTest::newRow("report split by another worker") << t << "should read \"Var 1\"" << Expectation();

    t = sound();
    t.lines[1].at += 0.5;
    QTest::newRow("second line late") << t << "after its first line" << Expectation();

    QTest::newRow("reports less than the hold apart")
            << sound({{0.1, 1}, {0.6, 2}, {1.6, 3}}) << "less than the 1 s held" << Expectation();
    QTest::newRow("worker back without a rest")
            << sound({{0.1, 1}, {1.1, 1}, {2.1, 2}, {3.1, 3}}) << "worker 1 entered again after 1" << Expectation();
    QTest::newRow("region free while a worker is due")
            << sound({{0.1, 1}, {1.1, 2}, {2.1, 3}, {10.1, 1}}) << "worker 1 was due" << Expectation();
    t = sound({{0.1, 1}, {1.1, 2}, {2.1, 3}, {10.1, 1}});
    t.pauses = {{3.0, 10.0}};
    QTest::newRow("region free only while the process was stopped") << t << QString() << Expectation();
    QTest::newRow("worker held back at the start")
            << sound({{0.1, 1}, {1.1, 2}, {4.1, 3}}) << "worker 3 was due" << Expectation();
    QTest::newRow("a worker never reports")
            << sound({{0.1, 1}, {1.1, 2}, {3.1, 1}, {4.1, 2}}) << "worker 3 never reported" << Expectation();
    QTest::newRow("first report late") << sound({{1.5, 1}, {2.5, 2}, {3.5, 3}})
                                       << "first report came" << Expectation();

    t = sound();
    t.standardError = "QThread: Destroyed while thread is still running\n";
    QTest::newRow("message on standard error") << t << "standard error" << Expectation();

    t = sound();
    t.exitStatus = QProcess::CrashExit;
    t.exitCode = 6;
    QTest::newRow("abort at exit") << t << "crashed" << Expectation();

    t = sound();
    t.exitStatus = QProcess::CrashExit;
    t.exitCode = 2;
    t.signalledAt = 299;
    Expectation interrupted;
    interrupted.wholeRun = false;
    interrupted.signal = 2;
    QTest::newRow("slow to die of a signal") << t << "took 1.6 s to end after the signal" << interrupted;

    t = sound();
    t.exitCode = 1;
    QTest::newRow("failure status") << t << "exit status 1" << Expectation();

    t = sound();
    t.duration = 299.9;
    QTest::newRow("run cut short") << t << "before the 300 s countdown" << Expectation();

    t = sound();
    t.duration = 305;
    QTest::newRow("run overlong") << t << "lasted 305" << Expectation();

    t = Transcript();
    t.duration = 300.6;
    QTest::newRow("no output") << t << "no output" << Expectation();
}

void TestJudge::judge()
{
    QFETCH(Transcript, transcript);
    QFETCH(QString, fault);
    QFETCH(Expectation, expectation);

    const QString found = ::judge(transcript, Clock(), expectation).join(QLatin1Char('\n'));
    const bool named = fault.isEmpty() ? found.isEmpty() : found.contains(fault);
    QVERIFY2(named, qPrintable(QStringLiteral("expected %1, got:\n%2")
                                       .arg(fault.isEmpty() ? QStringLiteral("no problem")
                                                            : "a problem naming \"" + fault + '"',
                                            found.isEmpty() ? QStringLiteral("(none)") : found)));
}

QTEST_APPLESS_MAIN(TestJudge)
#include "tst_judge.moc"
