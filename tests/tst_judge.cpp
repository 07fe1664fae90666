#include "judge.h"

#include <QtTest>

#include <algorithm>
#include <functional>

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

// A sound run on the real clock, following the program's schedule: the
// worker whose rest ends first enters as soon as the region comes free,
// each event `late` seconds after the schedule, each second line
// `secondLine` seconds after the first. Workers left out of `workers`
// never report.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): each row names its figures
Transcript sound(double late = 0.0002, double secondLine = 0.00003, const QVector<int> &workers = {1, 2, 3})
{
    const double first = 0.01;
    const QVector<int> rests = replayedRests(400);
    QVector<double> ready(4, first);
    double free = first;
    Transcript t;
    for (int k = 0; free < first + 300; ++k) {
        const int next = *std::min_element(workers.begin(), workers.end(),
                [&ready](int a, int b) { return ready[a] < ready[b]; });
        const double at = k == 0 ? first : std::max(free, ready[next]) + late;
        t.lines.append({at, "Thread " + QByteArray::number(next) + " En Region Critica "});
        t.lines.append({at + secondLine, "Var " + QByteArray::number(next)});
        free = at + 1;
        ready[next] = free + rests[k];
    }
    t.duration = first + 300 * (1 + late) + 0.01;
    return t;
}

// The transcript with one change made to it.
Transcript with(Transcript t, const std::function<void(Transcript &)> &change)
{
    change(t);
    return t;
}

// Every report from the k-th on, `by` seconds later.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a report's index, then seconds
Transcript shifted(const Transcript &t, int k, double by)
{
    return with(t, [=](Transcript &u) {
        for (int i = 2 * k; i < u.lines.size(); ++i)
            u.lines[i].at += by;
        u.duration += by;
    });
}

void row(const char *name, const Transcript &t, const char *fault,
         const Expectation &expectation = Expectation())
{
    QTest::newRow(name) << t << QString::fromUtf8(fault) << expectation;
}

} // namespace

void TestJudge::judge_data()
{
    QTest::addColumn<Transcript>("transcript");
    QTest::addColumn<QString>("fault"); // empty: none expected
    QTest::addColumn<Expectation>("expectation");

    // Report 3 is worker 2 back from its first rest, with the region free;
    // report 4 is worker 1 let in as the region comes free.
    const Transcript ok = sound();

    row("sound", ok, "");
    row("sound, stopped for a while", with(shifted(ok, 4, 6.5), [](Transcript &t) {
            t.pauses = {{t.lines[7].at + 0.5, t.lines[7].at + 7.5}}; }), "");

    // The text of the reports.
    row("ends on a lone first line", with(ok, [](Transcript &t) { t.lines.removeLast(); }), "half a report");
    row("torn last line", with(ok, [](Transcript &t) { t.unterminated = "Thread 1 En Re"; }), "without its end");
    row("first line lacks its trailing blank", with(ok, [](Transcript &t) { t.lines[2].text.chop(1); }),
        "line 3 (\"Thread 2 En Region Critica\"");
    row("worker number out of range", with(ok, [](Transcript &t) { t.lines[4].text = "Thread 4 En Region Critica "; }), "line 5");
    row("shared value differs from worker", with(ok, [](Transcript &t) { t.lines[3].text = "Var 1"; }), "should read \"Var 2\"");
    row("second line spaced wrong", with(ok, [](Transcript &t) { t.lines[3].text = "Var  2"; }), "should read \"Var 2\"");
    row("report split by another worker", with(ok, [](Transcript &t) { std::swap(t.lines[1], t.lines[2]); }), "should read \"Var");
    row("no output", with(ok, [](Transcript &t) { t.lines.clear(); }), "no output");

    // The schedule, event by event.
    row("second line late", with(ok, [](Transcript &t) { t.lines[1].at += 0.5; }), "after its first line");
    row("report less than the hold after the one before", shifted(ok, 4, -0.4), "less than the 1 s held");
    row("worker enters before its rest is over", shifted(ok, 3, -0.5), "worker 2 entered 0.49");
    row("region free while a worker is ready", shifted(ok, 4, 0.5), "stood free for 0.5");
    row("worker held back at the start", shifted(ok, 2, 0.3), "while worker 3 was ready");
    row("a worker never reports", sound(0.0002, 0.00003, {1, 2}), "worker 3 never reported");
    row("first report late", shifted(ok, 0, 0.1), "first report came");

    // The schedule, over the whole run: each event within its allowance,
    // together off.
    row("every event 20 ms late", sound(0.02), "median hand-over strays 20");
    row("every second line 20 ms late", sound(0.0002, 0.02), "median second line strays 20");

    // How the run ends.
    row("message on standard error", with(ok, [](Transcript &t) {
            t.standardError = "QThread: Destroyed while thread is still running\n"; }), "standard error");
    row("abort at exit", with(ok, [](Transcript &t) { t.exitStatus = QProcess::CrashExit; t.exitCode = 6; }), "crashed");
    row("failure status", with(ok, [](Transcript &t) { t.exitCode = 1; }), "exit status 1");
    row("run cut short", with(ok, [](Transcript &t) { t.duration -= 1; }), "before the 300-second countdown");
    row("run overlong", with(ok, [](Transcript &t) { t.duration += 2; }), "more than the 300-second countdown allows");
    row("slow to die of a signal", with(ok, [](Transcript &t) {
            t.exitStatus = QProcess::CrashExit; t.exitCode = 2; t.signalledAt = t.duration - 1.6; }),
        "took 1.6 s to end after the signal", endedBy(2));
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
