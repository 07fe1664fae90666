#include "judge.h"

#include <QtTest>

#include <algorithm>
#include <functional>

Q_DECLARE_METATYPE(Transcript)
Q_DECLARE_METATYPE(Expectation)
Q_DECLARE_METATYPE(Clock)

// The checks that the whole-run tests rely on, shown to bite on transcripts
// with one known fault each.
class TestJudge : public QObject
{
    Q_OBJECT

private slots:
    void judge_data();
    void judge();
    void tooBusy_data();
    void tooBusy();
    void replay();
};

namespace {

// A sound run following the program's schedule, stamped on `clock`: the
// worker whose rest ends first enters as soon as the region comes free,
// each event `lateMs` real milliseconds after the schedule (or before it,
// if negative; so is the countdown's every second, if late), each second
// line `secondLineMs` after the first. Workers left out of `workers` never report.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): each row names its figures
Transcript sound(const Clock &clock, double lateMs = 0.2, double secondLineMs = 0.03,
                 const QVector<int> &workers = {1, 2, 3})
{
    // Real seconds from exec to the first line: past the crowded start, so
    // that the rows hold the allowances that apply to most of a run.
    const double first = allowance::crowdedSeconds + 0.01;
    const double late = lateMs / 1000 * clock.speed;
    const QVector<int> rests = replayedRests(400);
    QVector<double> ready(4, 0);
    double free = 0; // program seconds since the first line
    Transcript t;
    for (int k = 0; free < runLength; ++k) {
        const int next = *std::min_element(workers.begin(), workers.end(),
                [&ready](int a, int b) { return ready[a] < ready[b]; });
        const double at = k == 0 ? 0 : std::max(free, ready[next]) + late;
        t.lines.append({first + at / clock.speed, "Thread " + QByteArray::number(next) + " En Region Critica "});
        t.lines.append({first + at / clock.speed + secondLineMs / 1000, "Var " + QByteArray::number(next)});
        free = at + hold;
        ready[next] = free + rests[k];
    }
    // The countdown's sleeps never end early, whatever the workers do.
    t.duration = first + runLength * (1 / clock.speed + std::max(0.0, lateMs) / 1000);
    return t;
}

// The transcript with one change made to it.
Transcript with(Transcript t, const std::function<void(Transcript &)> &change)
{
    change(t);
    return t;
}

// Every report from the k-th on, `by` real seconds later.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a report's index, then seconds
Transcript shifted(const Transcript &t, int k, double by)
{
    return with(t, [=](Transcript &u) {
        for (int i = 2 * k; i < u.lines.size(); ++i)
            u.lines[i].at += by;
        u.duration += by;
    });
}

// The k-th report alone, `by` real seconds later.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a report's index, then seconds
Transcript moved(const Transcript &t, int k, double by)
{
    return with(t, [=](Transcript &u) {
        const int first = 2 * k;
        u.lines[first].at += by;
        u.lines[first + 1].at += by;
    });
}

// The runner held up for `by` real seconds from `from`: every line that came
// meanwhile stamped as it got back, each known to be up to `by` late.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): when, then how long
Transcript heldUp(const Transcript &t, double from, double by, bool measured = true)
{
    return with(t, [=](Transcript &u) {
        for (StampedLine &line : u.lines)
            if (line.at >= from && line.at < from + by) {
                line.at = from + by;
                line.late = measured ? by : 0;
            }
    });
}

// The run as it would be had the first line come `at` real seconds in.
Transcript firstAt(const Transcript &t, double at)
{
    return shifted(t, 0, at - t.lines.first().at);
}

Transcript loaded(Transcript t, Transcript::Loading loading)
{
    t.loading = loading;
    return t;
}

Transcript wrapped(Transcript t)
{
    t.wrapped = true;
    return t;
}

// A clock and its allowances, named in each row.
struct Case
{
    const char *label;
    Clock clock;
};

QByteArray prefixed(const Case &c, const char *name)
{
    return QByteArray(c.label) + ": " + name;
}

void row(const Case &c, const char *name, const Transcript &t, const char *fault,
         const Expectation &expectation = Expectation())
{
    QTest::newRow(prefixed(c, name).constData())
            << c.clock << t << QString::fromUtf8(fault) << expectation;
}

// A row just inside an allowance and a row just outside it, so that an
// allowance set larger or smaller than stated fails one of them.
const double inside = 0.9;
const double outside = 1.1;
void edge(const Case &c, const char *name, const std::function<Transcript(double)> &at,
          const char *fault, const Expectation &expectation = Expectation())
{
    QTest::newRow(prefixed(c, name).append(", just inside").constData())
            << c.clock << at(inside) << QString() << expectation;
    QTest::newRow(prefixed(c, name).append(", just outside").constData())
            << c.clock << at(outside) << QString::fromUtf8(fault) << expectation;
}

} // namespace

void TestJudge::judge_data()
{
    QTest::addColumn<Clock>("clock");
    QTest::addColumn<Transcript>("transcript");
    QTest::addColumn<QString>("fault"); // empty: none expected
    QTest::addColumn<Expectation>("expectation");

    // The quiet machine's allowances on the real clock and sped up, and
    // the busy machine's.
    for (const Case &c : {Case{"x1", Clock()}, Case{"x25", fastClock()}, Case{"busy, x25", busyClock()}}) {
        const Clock &clock = c.clock;
        const double s = clock.speed;
        const Tolerance &allowed = clock.tolerance;
        // Report 3 is worker 2 back from its first rest, with the region free;
        // report 4 is worker 1 let in as the region comes free.
        const Transcript ok = sound(clock);

        row(c, "sound", ok, "");
        row(c, "sound, stopped for a while", with(shifted(ok, 4, 6.5 / s), [s](Transcript &t) {
                t.pauses = {{t.lines[7].at + 0.5 / s, t.lines[7].at + 7.5 / s}}; }), "");

        // The text of the reports.
        row(c, "ends on a lone first line", with(ok, [](Transcript &t) { t.lines.removeLast(); }), "half a report");
        row(c, "torn last line", with(ok, [](Transcript &t) { t.unterminated = "Thread 1 En Re"; }), "without its end");
        row(c, "first line lacks its trailing blank", with(ok, [](Transcript &t) { t.lines[2].text.chop(1); }),
            "line 3 (\"Thread 2 En Region Critica\"");
        row(c, "worker number out of range", with(ok, [](Transcript &t) { t.lines[4].text = "Thread 4 En Region Critica "; }), "line 5");
        row(c, "shared value differs from worker", with(ok, [](Transcript &t) { t.lines[3].text = "Var 1"; }), "should read \"Var 2\"");
        row(c, "second line spaced wrong", with(ok, [](Transcript &t) { t.lines[3].text = "Var  2"; }), "should read \"Var 2\"");
        row(c, "report split by another worker", with(ok, [](Transcript &t) { std::swap(t.lines[1], t.lines[2]); }), "should read \"Var");
        row(c, "no output", with(ok, [](Transcript &t) { t.lines.clear(); }), "no output");

        // The schedule, event by event. Sped up, faults this small lie within
        // a late stamp; the edges below hold the allowances there.
        if (s == 1) {
            row(c, "report less than the hold after the one before", moved(ok, 4, -0.4), "less than the 1 s held");
            row(c, "worker enters before its rest is over", shifted(ok, 3, -0.5), "worker 2 entered 0.49");
            row(c, "region free while a worker is ready", shifted(ok, 4, 0.5), "stood free for 0.5");
            row(c, "worker held back at the start", shifted(ok, 2, 0.3), "while worker 3 was ready");
        }
        row(c, "a worker never reports", sound(clock, 0.2, 0.03, {1, 2}), "worker 3 never reported");

        // Each allowance at its edge. An event seen early can only be a late
        // stamp of the one before; one seen late, a late stamp and a late wake-up.
        edge(c, "report early", [&](double f) { return moved(ok, 4, -f * allowed.lateStampMs / 1000); },
             "less than the 1 s held");
        edge(c, "report early, through a command", [&](double f) {
                return wrapped(moved(ok, 4, -f * (allowed.lateStampMs + allowance::wrapperStampMs) / 1000)); },
             "less than the 1 s held");
        const double lateMs = allowed.lateStampMs + allowed.lateWakeMs;
        edge(c, "report late", [&](double f) { return shifted(ok, 4, f * lateMs / 1000); },
             "stood free for");
        // In a run's crowded first second, more either way. Report 4 is
        // inside it at x25; at x1 every run's first report is alone in it.
        if (s != 1) {
            const Transcript crowded = firstAt(ok, 0.01);
            edge(c, "report early, crowded", [&](double f) {
                    return moved(crowded, 4, -f * (allowed.lateStampMs + allowed.crowdMs) / 1000); },
                 "less than the 1 s held");
            edge(c, "report late, crowded", [&](double f) {
                    return shifted(crowded, 4, f * (lateMs + allowed.crowdMs) / 1000); },
                 "stood free for");
        }
        edge(c, "second line late", [&](double f) {
                return with(ok, [&](Transcript &t) { t.lines[1].at += f * lateMs / 1000; }); },
             "after its first line");
        edge(c, "every event late", [&](double f) { return sound(clock, f * allowed.typicalLateMs); },
             "median hand-over strays");
        edge(c, "every event early", [&](double f) { return sound(clock, -f * allowed.typicalEarlyMs); },
             "median hand-over strays");
        edge(c, "every second line late", [&](double f) { return sound(clock, 0.2, f * allowed.typicalLateMs); },
             "median second line strays");
        Expectation alone;
        alone.startedAlone = true;
        edge(c, "first report", [&](double f) { return firstAt(ok, f * allowed.startupMs / 1000); },
             "first report came", alone);
        edge(c, "first report, emulated", [&](double f) {
                return loaded(firstAt(ok, f * (allowed.startupMs + allowance::emulatedStartupMs) / 1000),
                              Transcript::Loading::Emulated); },
             "first report came", alone);
        edge(c, "first report, sanitized", [&](double f) {
                return loaded(firstAt(ok, f * (allowed.startupMs + allowance::sanitizedStartupMs) / 1000),
                              Transcript::Loading::Sanitized); },
             "first report came", alone);
        row(c, "first report late, among others starting", firstAt(ok, 2 * allowed.startupMs / 1000), "");
        // The run's end: the countdown's every second costs what the
        // hand-overs show (or nothing, where they cannot show it); one stamp
        // and one wake-up late either way.
        edge(c, "run short", [&](double f) {
                return with(ok, [&](Transcript &t) {
                    if (!allowed.sleepCostsAHandOver)
                        t.duration = t.lines.first().at + runLength / s;
                    t.duration -= f * lateMs / 1000; }); },
             "before the 300-second countdown");
        edge(c, "run long", [&](double f) {
                return with(ok, [&](Transcript &t) { t.duration += hold / s + f * lateMs / 1000; }); },
             "more than the 300-second countdown allows");
        // Unstamped, from exec: the loading among the starting tests, every
        // sleep at its typical cost, a last hold, a stamp and a wake-up.
        edge(c, "run long, unstamped", [&](double f) {
                return with(ok, [&](Transcript &t) {
                    t.stamped = false;
                    t.duration = (allowance::unlockedStartupMs + f * lateMs) / 1000
                            + (runLength + hold) * (1 / s + allowed.typicalLateMs / 1000); }); },
             "more than the 300-second countdown allows");
        edge(c, "run long, through a command", [&](double f) {
                return wrapped(with(ok, [&](Transcript &t) {
                    t.duration += hold / s + f * (lateMs + allowance::wrapperStampMs + allowance::wrapperEndMs) / 1000; })); },
             "more than the 300-second countdown allows");
        edge(c, "slow to die of a signal", [&](double f) {
                return with(ok, [&](Transcript &t) {
                    t.exitStatus = QProcess::CrashExit;
                    t.exitCode = 2;
                    t.signalledAt = t.duration - f * allowance::promptlyMs / 1000; }); },
             "to end after the signal", endedBy(2));

        // The runner's own delay, as it measured it, is never the program's
        // fault: held up for six visits, so that stamps came together; seeing
        // the end late. Not measured, the same delays are faults.
        const double sixVisits = 6 * hold / s;
        const double heldFrom = ok.lines[6].at - 1e-6;
        row(c, "runner held up, as it measured", heldUp(ok, heldFrom, sixVisits), "");
        row(c, "runner held up, not measured", heldUp(ok, heldFrom, sixVisits, false), "less than the 1 s held");
        row(c, "first line stamped late, as measured", with(heldUp(ok, 0, ok.lines[0].at + sixVisits),
                [](Transcript &t) { t.lines.first().late = t.lines.first().at; }), "", alone);
        const double seenLate = hold / s + 2 * lateMs / 1000;
        row(c, "end seen late, as measured", with(ok, [&](Transcript &t) {
                t.duration += seenLate;
                t.endLate = seenLate; }), "");

        // How the run ends.
        row(c, "message on standard error", with(ok, [](Transcript &t) {
                t.standardError = "QThread: Destroyed while thread is still running\n"; }), "standard error");
        row(c, "abort at exit", with(ok, [](Transcript &t) { t.exitStatus = QProcess::CrashExit; t.exitCode = 6; }), "crashed");
        row(c, "failure status", with(ok, [](Transcript &t) { t.exitCode = 1; }), "exit status 1");
        row(c, "could not start", with(ok, [](Transcript &t) { t.startFailure = QStringLiteral("Mendrel: execve: No such file or directory"); }),
            "could not be started: Mendrel: execve");
    }
}

void TestJudge::judge()
{
    QFETCH(Clock, clock);
    QFETCH(Transcript, transcript);
    QFETCH(QString, fault);
    QFETCH(Expectation, expectation);

    const QString found = ::judge(transcript, clock, expectation).join(QLatin1Char('\n'));
    const bool named = fault.isEmpty() ? found.isEmpty() : found.contains(fault);
    QVERIFY2(named, qPrintable(QStringLiteral("expected %1, got:\n%2")
                                       .arg(fault.isEmpty() ? QStringLiteral("no problem")
                                                            : "a problem naming \"" + fault + '"',
                                            found.isEmpty() ? QStringLiteral("(none)") : found)));
}

// A failure on a machine busier than the allowances were measured on is
// told apart from a fault: just inside the pressure measured, it is judged;
// so is one beside a control that kept time, or that never ran.
void TestJudge::tooBusy_data()
{
    QTest::addColumn<Clock>("clock");
    QTest::addColumn<double>("pressure");
    QTest::addColumn<Transcript>("control");
    QTest::addColumn<bool>("busy");
    QTest::addColumn<Transcript>("run"); // the program's run, where it matters

    for (const Case &c : {Case{"quiet", fastClock()}, Case{"busy", busyClock()}}) {
        const double busiest = c.clock.tolerance.busiestPressure;
        const Transcript none;
        QTest::newRow(prefixed(c, "just inside").constData()) << c.clock << inside * busiest << none << false << none;
        QTest::newRow(prefixed(c, "just outside").constData()) << c.clock << outside * busiest << none << true << none;
        QTest::newRow(prefixed(c, "the kernel does not tell").constData()) << c.clock << -1.0 << none << false << none;
        // A run too long by what its countdown's thread waited for a core,
        // or a little more; or late in something else too.
        const Transcript tooLong = with(sound(c.clock), [&](Transcript &t) {
            t.duration += hold / c.clock.speed + 0.05; });
        const double overshotMs = -extremes(tooLong, c.clock).endedBeforeLatestMs;
        auto waited = [&](const Transcript &run, double f) {
            return with(run, [=](Transcript &t) { t.countdownWaitMs = f * overshotMs; }); };
        QTest::newRow(prefixed(c, "run long, its countdown waited longer").constData())
                << c.clock << 0.0 << none << true << waited(tooLong, outside);
        QTest::newRow(prefixed(c, "run long, its countdown waited less").constData())
                << c.clock << 0.0 << none << false << waited(tooLong, inside);
        QTest::newRow(prefixed(c, "run long and a report late, its countdown waited longer").constData())
                << c.clock << 0.0 << none << false << waited(shifted(tooLong, 4, 0.2), 2 * outside);
        // A run short of its countdown, its threads waiting for a core before
        // the first report (which the countdown is reckoned from) a little
        // longer or a little less than it fell short.
        const double spareMs = extremes(sound(c.clock), c.clock).endedAfterEarliestMs;
        const Transcript tooShort = with(sound(c.clock), [&](Transcript &t) { t.duration -= spareMs / 1000 + 0.05; });
        const double shortMs = -extremes(tooShort, c.clock).endedAfterEarliestMs;
        auto waitedFirst = [&](double f) {
            return with(tooShort, [=](Transcript &t) {
                for (StampedLine &line : t.lines)
                    line.waitedMs = f * shortMs; }); };
        QTest::newRow(prefixed(c, "run short, its threads waited longer before the first report").constData())
                << c.clock << 0.0 << none << true << waitedFirst(outside);
        QTest::newRow(prefixed(c, "run short, its threads waited less before the first report").constData())
                << c.clock << 0.0 << none << false << waitedFirst(inside);
        // A report late by twice the allowance, its threads waiting for a core
        // meanwhile a little longer or a little less than the excess.
        const double lateMs = c.clock.tolerance.lateStampMs + c.clock.tolerance.lateWakeMs;
        auto threadsWaited = [&](double f) {
            return with(shifted(sound(c.clock), 4, 2 * lateMs / 1000), [=](Transcript &t) {
                for (int i = 0; i < t.lines.size(); ++i)
                    t.lines[i].waitedMs = i < 8 ? 0 : f * lateMs; }); };
        QTest::newRow(prefixed(c, "a report late, its threads waited longer").constData())
                << c.clock << 0.0 << none << true << threadsWaited(outside);
        QTest::newRow(prefixed(c, "a report late, its threads waited less").constData())
                << c.clock << 0.0 << none << false << threadsWaited(inside);
        // The same report late, the machine crowded from the report before
        // to it for a little more or a little less of the time than the
        // allowances were measured at (its threads' own waits not measured).
        auto crowded = [&](double f) {
            return with(shifted(sound(c.clock), 4, 2 * lateMs / 1000), [=](Transcript &t) {
                const double spanMs = (t.lines[8].at - t.lines[6].at) * 1000;
                for (int i = 0; i < t.lines.size(); ++i)
                    t.lines[i].stalledMs = i < 8 ? 0 : f * c.clock.tolerance.busiestPressure * spanMs; }); };
        QTest::newRow(prefixed(c, "a report late, the machine crowded meanwhile").constData())
                << c.clock << 0.0 << none << true << crowded(outside);
        QTest::newRow(prefixed(c, "a report late, the machine less crowded").constData())
                << c.clock << 0.0 << none << false << crowded(inside);
        const Transcript kept = sound(c.clock);
        const Transcript late = sound(c.clock, 2 * c.clock.tolerance.typicalLateMs);
        const Transcript unstarted = with(late, [](Transcript &t) {
            t.lines.clear();
            t.startFailure = QStringLiteral("control: execve: No such file or directory"); });
        QTest::newRow(prefixed(c, "the control kept time").constData()) << c.clock << 0.0 << kept << false << none;
        QTest::newRow(prefixed(c, "the control late too").constData()) << c.clock << 0.0 << late << true << none;
        QTest::newRow(prefixed(c, "the control never started").constData()) << c.clock << 0.0 << unstarted << false << none;
    }
}

void TestJudge::tooBusy()
{
    QFETCH(Clock, clock);
    QFETCH(double, pressure);
    QFETCH(Transcript, control);
    QFETCH(bool, busy);
    QFETCH(Transcript, run);

    Transcript t = run;
    t.cpuPressure = pressure;
    const QString why = ::tooBusy(t, clock, control);
    QVERIFY2(why.isEmpty() != busy, qPrintable(QStringLiteral("CPU pressure %1, control with %2 lines: expected %3, got \"%4\"")
                                                  .arg(pressure).arg(control.lines.size())
                                                  .arg(busy ? "too busy" : "judged", why)));
}

// Both replays of the C library's generator, this one and the tools', are
// held to the draws stored once.
void TestJudge::replay()
{
    QFile file(QStringLiteral(TESTS_DIR "/data/rand.txt"));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName() + ": " + file.errorString()));
    QVector<int> stored;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (!line.startsWith('#'))
            stored.append(line.toInt() % 5 + 1);
    }
    const QVector<int> replayed = replayedRests(int(stored.size()));
    const auto differ = std::mismatch(stored.begin(), stored.end(), replayed.begin());
    const auto k = differ.first - stored.begin();
    QVERIFY2(differ.first == stored.end(),
             qPrintable(QStringLiteral("draw %1: replayed a rest of %2 s, the C library's draw gives %3 s")
                                .arg(k + 1).arg(replayed.value(int(k))).arg(stored.value(int(k)))));
}

QTEST_APPLESS_MAIN(TestJudge)
#include "tst_judge.moc"
