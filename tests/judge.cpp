#include "judge.h"

#include <algorithm>
#include <array>
#include <numeric>

#include <cmath>
#include <cstdlib>

namespace {

const char *const runTooLong = "the run lasted";
// Said of an event late by less than the program's threads waited for a core.
const char *const waitedForCore = "meanwhile the program, and any command passing its lines on, waited";
// Said of an event late while the machine was busier than the allowances
// were measured at: the whole run's pressure can hide a crowded moment.
const char *const crowdedMeanwhile = "meanwhile the machine was crowded";

// The tolerances in program seconds.
double program(const Clock &clock, double realMs)
{
    return realMs / 1000 * clock.speed;
}
// Program seconds the program's threads waited for a core between two
// lines, where that was measured; 0 where it was not.
double waitedBetween(const Clock &clock, const StampedLine &from, const StampedLine &to)
{
    if (from.waitedMs < 0 || to.waitedMs < 0)
        return 0;
    return program(clock, to.waitedMs - from.waitedMs);
}

// Real milliseconds between two lines during which some task on the
// machine waited for a core, and how many there were; stalled -1 where
// not measured.
struct Crowd
{
    double stalledMs = -1;
    double spanMs = 0;
};
Crowd crowdBetween(const StampedLine &from, const StampedLine &to)
{
    if (from.stalledMs < 0 || to.stalledMs < 0)
        return {};
    return {to.stalledMs - from.stalledMs, (to.at - from.at) * 1000};
}

// A late event's problem, saying so where the program's threads waited for
// a core meanwhile at least as long as it is late beyond its allowance, or
// where the machine was crowded meanwhile: some task waited for a core as
// long, and for more of the time than the allowances were measured at.
QString lateBeyond(const QString &problem, double excess, double waited, const Clock &clock,
                   const Crowd &meanwhile = {})
{
    if (waited > 0 && excess <= waited)
        return problem + QStringLiteral(" (%1 for a core %2 ms)")
                                 .arg(QLatin1String(waitedForCore))
                                 .arg(waited / clock.speed * 1000, 0, 'f', 1);
    const double excessMs = excess / clock.speed * 1000;
    if (meanwhile.stalledMs >= excessMs && meanwhile.spanMs > 0
        && meanwhile.stalledMs / meanwhile.spanMs > clock.tolerance.busiestPressure)
        return problem + QStringLiteral(" (%1: some task waited for a core %2% of those %3 ms)")
                                 .arg(QLatin1String(crowdedMeanwhile))
                                 .arg(100 * meanwhile.stalledMs / meanwhile.spanMs, 0, 'f', 0)
                                 .arg(meanwhile.spanMs, 0, 'f', 0);
    return problem;
}

// An event stamped in a run's first seconds, while the suite's other tests
// are starting, may be late by more. `at` is in program seconds since exec.
double crowd(const Clock &clock, double at)
{
    return at / clock.speed < allowance::crowdedSeconds ? clock.tolerance.crowdMs : 0;
}
double lateStamp(const Clock &clock, double at)
{
    return program(clock, clock.tolerance.lateStampMs + crowd(clock, at));
}
double late(const Clock &clock, double at)
{
    return program(clock, clock.tolerance.lateStampMs + clock.tolerance.lateWakeMs + crowd(clock, at));
}
// The clock as it reads this transcript: a command in between may pass
// lines on later.
Clock readingOf(const Transcript &t, Clock clock)
{
    if (t.wrapped)
        clock.tolerance.lateStampMs += allowance::wrapperStampMs;
    return clock;
}
// What a sleep may typically cost, in program seconds.
double typical(const Clock &clock)
{
    return program(clock, clock.tolerance.typicalLateMs);
}

QString where(int index, const StampedLine &line)
{
    return QStringLiteral("line %1 (\"%2\", at %3 s)")
            .arg(index + 1)
            .arg(QString::fromLocal8Bit(line.text))
            .arg(line.at, 0, 'f', 3);
}

// A report's time is an interval: it began no later than its stamp and no
// earlier than the stamp less the runner's own delay in reading it. The
// judge blames the program only for what every time in those intervals
// shows, so a stamp the runner knows to be late is never the program's fault.
struct Report
{
    int line;    // index of its first line
    double at;   // program seconds, as stamped: the latest it can have begun
    int worker;
    double secondLine; // program seconds from the first line to the second; -1: not measured
    double late; // program seconds earlier it may have begun
};

double earliestStart(const Report &r)
{
    return r.at - r.late;
}

// The rests the workers draw, in the order of the visits: the C library's
// generator replayed from its unseeded start, on a state of its own so that
// nothing else in the harness can disturb it.
class Rests
{
public:
    Rests() { initstate_r(1, state.data(), state.size(), &data); }
    int next()
    {
        int32_t value = 0;
        random_r(&data, &value);
        return value % 5 + 1;
    }

private:
    std::array<char, 128> state = {}; // the generator glibc's rand() uses
    random_data data = {};
};

double median(QVector<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void checkEnding(const Transcript &t, const Expectation &e, QStringList &problems)
{
    if (t.timedOut)
        problems << QStringLiteral("the program did not end in time (%1 s)").arg(t.duration);
    if (e.signal != 0) {
        if (t.exitStatus != QProcess::CrashExit || t.exitCode != e.signal)
            problems << QStringLiteral("the program did not end by signal %1 (status %2, %3)")
                                .arg(e.signal).arg(t.exitCode)
                                .arg(t.exitStatus == QProcess::CrashExit ? "signal" : "exit");
        else if ((t.duration - t.signalledAt) * 1000 > allowance::promptlyMs)
            problems << QStringLiteral("the program took %1 s to end after the signal")
                                .arg(t.duration - t.signalledAt);
    } else if (t.exitStatus != QProcess::NormalExit) {
        problems << QStringLiteral("the program crashed (signal %1)").arg(t.exitCode);
    } else if (t.exitCode != e.exitCode) {
        problems << QStringLiteral("exit status %1, expected %2").arg(t.exitCode).arg(e.exitCode);
    }
    if (!t.standardError.isEmpty())
        problems << QStringLiteral("standard error is not empty: \"%1\"")
                            .arg(QString::fromLocal8Bit(t.standardError.left(500)));
}

// Program seconds of [from, to] during which the process was stopped.
double pausedWithin(const Transcript &t, const Clock &clock, double from, double to)
{
    return std::accumulate(t.pauses.begin(), t.pauses.end(), 0.0,
            [&](double paused, const QPair<double, double> &pause) {
                return paused + std::max(0.0, std::min(to, pause.second * clock.speed)
                                                      - std::max(from, pause.first * clock.speed));
            });
}

// The reports, as long as the lines keep to the form; problems for the rest.
QVector<Report> readReports(const Transcript &t, const Clock &clock, QStringList &problems)
{
    QVector<Report> reports;
    if (!t.unterminated.isEmpty())
        problems << QStringLiteral("output ends in a line without its end: \"%1\"")
                            .arg(QString::fromLocal8Bit(t.unterminated));
    if (t.lines.size() % 2 != 0)
        problems << QStringLiteral("%1 lines: the output ends on half a report, %2")
                            .arg(t.lines.size())
                            .arg(where(int(t.lines.size()) - 1, t.lines.last()));

    const QByteArray head("Thread ");
    const QByteArray tailOfFirst(" En Region Critica ");
    for (int i = 0; i + 1 < t.lines.size(); i += 2) {
        const StampedLine &first = t.lines[i];
        const StampedLine &second = t.lines[i + 1];
        const QByteArray number = first.text.mid(head.size(),
                first.text.size() - head.size() - tailOfFirst.size());
        const bool known = number == "1" || number == "2" || number == "3";
        if (!first.text.startsWith(head) || !first.text.endsWith(tailOfFirst) || !known) {
            problems << QStringLiteral("%1 is not a report's first line \"Thread N En Region Critica \" with N from 1 to 3")
                                .arg(where(i, first));
            break; // everything after it is out of step
        }
        if (second.text != "Var " + number) {
            problems << QStringLiteral("%1 should read \"Var %2\" under %3")
                                .arg(where(i + 1, second), QString::fromLatin1(number), where(i, first));
            break;
        }
        const double at = first.at * clock.speed;
        const double secondAt = second.at * clock.speed;
        const double gap = secondAt - at - pausedWithin(t, clock, at, secondAt);
        // Too late, judged from the earliest the second line can have come.
        const double gapEarliest = gap - second.late * clock.speed;
        if (t.stamped && gapEarliest > late(clock, at))
            problems << lateBeyond(QStringLiteral("%1 came %2 s after its first line, allowed %3 s")
                                           .arg(where(i + 1, second)).arg(gapEarliest).arg(late(clock, at)),
                                   gapEarliest - late(clock, at), waitedBetween(clock, first, second), clock,
                                   crowdBetween(first, second));
        // A stamp known late says nothing of the typical second line.
        const bool measured = second.late == 0 && first.late == 0;
        reports.append({i, at, number.toInt(), measured ? gap : -1, first.late * clock.speed});
    }
    return reports;
}

// How far the median of a kind of event strays from the schedule.
void checkTypical(const char *what, const QVector<double> &deviations, const Clock &clock,
                  QStringList &problems)
{
    const double middle = median(deviations);
    const double early = program(clock, clock.tolerance.typicalEarlyMs);
    if (deviations.size() >= allowance::typicalFrom && (middle > typical(clock) || middle < -early))
        problems << QStringLiteral("the median %1 strays %2 ms (real) from the schedule, allowed %3 ms early to %4 ms late, over %5 events")
                            .arg(QLatin1String(what))
                            .arg(middle / clock.speed * 1000, 0, 'f', 2)
                            .arg(clock.tolerance.typicalEarlyMs).arg(clock.tolerance.typicalLateMs)
                            .arg(deviations.size());
}

// What an emulator or the sanitizers' run-times add to a start.
double slowerLoadingMs(const Transcript &t)
{
    return (t.loading == Transcript::Loading::Emulated ? allowance::emulatedStartupMs : 0)
            + (t.loading == Transcript::Loading::Sanitized ? allowance::sanitizedStartupMs : 0);
}

double startupAllowanceMs(const Transcript &t, const Clock &clock)
{
    return clock.tolerance.startupMs + slowerLoadingMs(t);
}

// What a sleep costs the program beyond its length, in program seconds, as
// its hand-overs show it: each comes one sleep (the hold) after the visit
// before began.
struct SleepCost
{
    double median = 0;
    double mean = 0;
    Extremes extremes;
};

// Whether the region stood free longer than allowed from `from`, when a
// worker was ready, to `at`, the next report. Time spent stopped does not
// count against the program. A stop delays the end of a wait by its whole
// length when it comes before the sleep in that wait has begun, as a stop
// sent just after a report does: it counts from the wait's own beginning,
// the report before (`before`) or the worker's own last visit (`lastVisit`).
// `core`: program seconds the program's threads waited for a core meanwhile;
// `meanwhile`: how long some task on the machine did.
// NOLINTBEGIN(bugprone-easily-swappable-parameters): each a moment the comment names
void checkStoodFree(const Transcript &t, const Clock &clock, double before, double from,
                    double lastVisit, double at, double core, const Crowd &meanwhile, const QString &what,
                    QStringList &problems)
// NOLINTEND(bugprone-easily-swappable-parameters)
{
    // The report before is the earlier: if it was crowded, so may be this one.
    const double lateBy = late(clock, before);
    const double waited = at - from - pausedWithin(t, clock, std::min(before, lastVisit), at);
    if (waited > lateBy)
        problems << lateBeyond(QStringLiteral("the region stood free for %1 s before %2, allowed %3 s")
                                       .arg(waited).arg(what).arg(lateBy),
                               waited - lateBy, core, clock, meanwhile);
}

// Holds each visit to the schedule: a worker enters when the region comes
// free or when its rest is over, whichever is later. Per event the judge
// allows what a busy machine can add; the typical event must keep to the
// schedule within milliseconds.
SleepCost checkSchedule(const Transcript &t, const QVector<Report> &reports, const Clock &clock,
                        const Expectation &e, QStringList &problems)
{
    const double startup = startupAllowanceMs(t, clock);
    const double firstMs = (t.lines.first().at - t.lines.first().late) * 1000;
    if (e.startedAlone && firstMs > startup)
        problems << QStringLiteral("the first report came %1 ms after start, allowed %2 ms")
                            .arg(firstMs, 0, 'f', 1).arg(startup);

    // Every worker is queued for the lock when the first report begins:
    // the earliest and the latest that can have been, as stamped.
    QVector<double> readyEarliest(4, earliestStart(reports.first()));
    QVector<double> ready(4, reports.first().at);
    QVector<int> drawn(4, 0);   // the rest each worker last drew
    QVector<int> drawnAt(4, 0); // and its number among the draws
    QVector<double> lastAt(4, earliestStart(reports.first())); // when each worker's last visit began
    QVector<double> lastLate(4, reports.first().late);
    Rests rests;
    QVector<double> handOverDelays; // the region came free with the worker ready
    QVector<double> restEndDelays;  // the worker's rest ended with the region free
    QVector<double> secondLineDelays;
    QVector<double> earlyBy; // how far a report came before the region came free
    QPair<double, int> latest(-1, 0); // the latest hand-over or rest end, and its line
    for (int k = 0; k < reports.size(); ++k) {
        const Report &r = reports[k];
        const QString here = where(r.line, t.lines[r.line]);
        if (r.secondLine >= 0)
            secondLineDelays.append(r.secondLine);
        if (k > 0) {
            const Report &before = reports[k - 1];
            const double free = before.at + hold;
            // Too soon, judged from the earliest the report before can have begun.
            const double freeEarliest = earliestStart(before) + hold;
            // The report before is the earlier: if it was crowded, so may be this one.
            const double early = lateStamp(clock, before.at);
            const double expected = std::max(free, ready[r.worker]);
            const double expectedEarliest = std::max(freeEarliest, readyEarliest[r.worker]);
            if (r.at < freeEarliest - early)
                problems << QStringLiteral("%1 began %2 s after the report before it, less than the %3 s held")
                                    .arg(here).arg(r.at - before.at).arg(hold);
            else if (r.at < expectedEarliest - early)
                problems << QStringLiteral("%1: worker %2 entered %3 s before its rest was over (it drew %4 s, draw %5 of the C library's unseeded generator): the transcript does not match the replayed rests")
                                    .arg(here).arg(r.worker).arg(expectedEarliest - r.at)
                                    .arg(drawn[r.worker]).arg(drawnAt[r.worker]);
            // Too late, judged from the earliest this one can have begun.
            const double core = waitedBetween(clock, t.lines[before.line], t.lines[r.line]);
            const Crowd meanwhile = crowdBetween(t.lines[before.line], t.lines[r.line]);
            for (int w = 1; w <= 3; ++w)
                checkStoodFree(t, clock, before.at, std::max(free, ready[w]), lastAt[w], earliestStart(r), core, meanwhile,
                               QStringLiteral("%1 while worker %2 was ready").arg(here).arg(w), problems);
            const double stopped = pausedWithin(t, clock, std::min(before.at, lastAt[r.worker]), r.at);
            const double deviation = r.at - expected - stopped;
            // A wait a stop fell in, or a stamp known late, is no measure of the typical event.
            if (stopped == 0 && r.late == 0 && before.late == 0 && lastLate[r.worker] == 0) {
                (ready[r.worker] <= free ? handOverDelays : restEndDelays).append(deviation);
                earlyBy.append(free - r.at);
                latest = std::max(latest, qMakePair(deviation, r.line + 1));
            }
        }
        drawn[r.worker] = rests.next();
        drawnAt[r.worker] = k + 1;
        ready[r.worker] = r.at + hold + drawn[r.worker];
        readyEarliest[r.worker] = earliestStart(r) + hold + drawn[r.worker];
        lastAt[r.worker] = earliestStart(r);
        lastLate[r.worker] = r.late;
    }
    checkTypical("hand-over", handOverDelays, clock, problems);
    checkTypical("end of a rest", restEndDelays, clock, problems);
    checkTypical("second line", secondLineDelays, clock, problems);
    auto latestMs = [&clock](const QVector<double> &delays) {
        return delays.isEmpty() ? 0 : *std::max_element(delays.begin(), delays.end()) / clock.speed * 1000;
    };
    auto medianMs = [&clock](const QVector<double> &delays) { return median(delays) / clock.speed * 1000; };
    Extremes seen{latestMs(handOverDelays), latestMs(restEndDelays), latestMs(secondLineDelays),
                  std::max(0.0, latestMs(earlyBy)), latest.second};
    seen.handOverMedianMs = medianMs(handOverDelays);
    seen.restEndMedianMs = medianMs(restEndDelays);
    seen.secondLineMedianMs = medianMs(secondLineDelays);
    if (handOverDelays.isEmpty())
        return {0, 0, seen};
    return {median(handOverDelays),
            std::accumulate(handOverDelays.begin(), handOverDelays.end(), 0.0) / double(handOverDelays.size()),
            seen};
}

// The countdown begins as the first report does, and each of its 300
// sleeps costs what a hand-over shows a sleep to cost: at least the typical
// one (where the clock's allowances say so), at most the mean, which late
// wake-ups raise; the program then waits for a report in progress, at most
// one hold. `cost` is null for an unstamped run.
void checkRunLength(const Transcript &t, const QVector<Report> &reports, const SleepCost *cost,
                    const Clock &clock, const Expectation &e, QStringList &problems,
                    Extremes &seen)
{
    if (!e.wholeRun)
        return;
    for (int w = 1; w <= 3 && e.output; ++w)
        if (std::none_of(reports.begin(), reports.end(), [w](const Report &r) { return r.worker == w; }))
            problems << QStringLiteral("worker %1 never reported").arg(w);

    const double paused = std::accumulate(t.pauses.begin(), t.pauses.end(), 0.0,
            [](double sum, const QPair<double, double> &p) { return sum + p.second - p.first; });
    const double slack = (clock.tolerance.lateStampMs + clock.tolerance.lateWakeMs) / 1000;
    double earliest = runLength / clock.speed;
    // Unstamped, the program loaded without the start lock, and the cost of
    // a sleep is unknown: allow what a stamped run may show as typical.
    double latest = (allowance::unlockedStartupMs + slowerLoadingMs(t)) / 1000
            + (runLength + hold) * (1 / clock.speed + clock.tolerance.typicalLateMs / 1000) + slack;
    if (cost != nullptr) {
        // Off the schedule, the typical hand-over is a failure of its own.
        auto perSleep = [&clock](double late) {
            return std::clamp(late, 0.0, typical(clock)) / clock.speed;
        };
        const double leastPerSleep = clock.tolerance.sleepCostsAHandOver ? perSleep(cost->median) : 0;
        // The first line may have been stamped late in the crowd, or late
        // as the runner measured.
        earliest = t.lines.first().at - t.lines.first().late
                + runLength * (1 / clock.speed + leastPerSleep) - slack
                - crowd(clock, t.lines.first().at * clock.speed) / 1000;
        latest = t.lines.first().at + (runLength + hold) * (1 / clock.speed + perSleep(cost->mean)) + slack;
    }
    // A stop lengthens the run by its length, less the part of a countdown
    // second it overlapped.
    earliest += paused - double(t.pauses.size()) / clock.speed;
    if (t.duration < earliest) {
        // The countdown is reckoned from the first report, which may have
        // come late by what the program's threads waited for a core before it.
        const double before = t.lines.isEmpty() ? 0 : program(clock, std::max(0.0, t.lines.first().waitedMs));
        problems << lateBeyond(QStringLiteral("the run ended after %1 real seconds, before the %2-second countdown could (%3 s)")
                                       .arg(t.duration).arg(runLength).arg(earliest),
                               (earliest - t.duration) * clock.speed, before, clock);
    }
    if (t.wrapped)
        latest += allowance::wrapperEndMs / 1000;
    // Too long, judged from the earliest the runner can have seen it end.
    const double ended = t.duration - t.endLate;
    if (ended > latest + paused)
        problems << QLatin1String(runTooLong)
                 + QStringLiteral(" %1 real seconds, more than the %2-second countdown allows (%3 s)")
                            .arg(ended).arg(runLength).arg(latest + paused);
    seen.endedAfterEarliestMs = (t.duration - earliest) * 1000;
    seen.endedBeforeLatestMs = (latest + paused - ended) * 1000;
}

} // namespace

QVector<int> replayedRests(int count)
{
    Rests rests;
    QVector<int> drawn;
    for (int k = 0; k < count; ++k)
        drawn.append(rests.next());
    return drawn;
}

Expectation endedBy(int signal)
{
    Expectation expectation;
    expectation.wholeRun = false;
    expectation.signal = signal;
    return expectation;
}

Clock fastClock() { return {allowance::speedUp, allowance::quiet}; }
Clock startClock() { return {allowance::startSpeedUp, allowance::quiet}; }
Clock busyClock() { return {allowance::speedUp, allowance::busy}; }

namespace {

QStringList judgeRun(const Transcript &t, const Clock &clock, const Expectation &expectation,
                     SleepCost &cost)
{
    if (!t.startFailure.isEmpty())
        return {QStringLiteral("the program could not be started: ") + t.startFailure};
    const Clock reading = readingOf(t, clock);
    QStringList problems;
    checkEnding(t, expectation, problems);
    QVector<Report> reports;
    bool scheduled = false;
    if (expectation.output) {
        reports = readReports(t, reading, problems);
        if (t.lines.isEmpty())
            problems << QStringLiteral("no output at all");
        else if (t.stamped && !reports.isEmpty()) {
            cost = checkSchedule(t, reports, reading, expectation, problems);
            scheduled = true;
        }
    }
    checkRunLength(t, reports, scheduled ? &cost : nullptr, reading, expectation, problems,
                   cost.extremes);
    return problems;
}

} // namespace

QStringList judge(const Transcript &t, const Clock &clock, const Expectation &expectation)
{
    SleepCost cost;
    return judgeRun(t, clock, expectation, cost);
}

QString tooBusy(const Transcript &t, const Clock &clock, const Transcript &control,
                const Expectation &expectation)
{
    if (t.cpuPressure > clock.tolerance.busiestPressure)
        return QStringLiteral("some task waited for a core %1% of the run, more than the %2% at which "
                              "the allowances were measured")
                .arg(100 * t.cpuPressure, 0, 'f', 0).arg(100 * clock.tolerance.busiestPressure, 0, 'f', 0);
    // The countdown's end is not in the output: a run that ended late by
    // less than its main thread waited for a core, and late in nothing
    // else, ended late by the machine's doing.
    const QStringList problems = judge(t, clock, expectation);
    const double overshotMs = -extremes(t, clock).endedBeforeLatestMs;
    const bool endWaited = overshotMs <= t.countdownWaitMs;
    const bool onlyWaited = !problems.isEmpty() && std::all_of(problems.begin(), problems.end(),
            [endWaited](const QString &p) {
                return (endWaited && p.startsWith(QLatin1String(runTooLong)))
                        || p.contains(QLatin1String(waitedForCore))
                        || p.contains(QLatin1String(crowdedMeanwhile));
            });
    if (onlyWaited)
        return QStringLiteral("the run was late only by what its processes waited for a core, or "
                              "while the machine was crowded (the program's main thread, which "
                              "counts the run down, waited %1 ms in all): %2")
                .arg(t.countdownWaitMs, 0, 'f', 1).arg(problems.mid(0, 5).join(QStringLiteral("; ")));
    // A control that could not start, or printed nothing, says nothing of
    // the machine.
    if (!control.startFailure.isEmpty() || control.lines.isEmpty())
        return {};
    const QStringList controlProblems = judge(control, clock);
    if (controlProblems.isEmpty())
        return {};
    return QStringLiteral("a plain C++ program on the same schedule, run beside it, broke the "
                          "allowances too: ") + describe(control, controlProblems);
}

Extremes extremes(const Transcript &t, const Clock &clock)
{
    SleepCost cost;
    judgeRun(t, clock, Expectation(), cost);
    return cost.extremes;
}

QString describe(const Transcript &transcript, const QStringList &problems)
{
    QString text = QStringLiteral("%1 reports in %2 real seconds, the first %3 ms after start")
                           .arg(transcript.lines.size() / 2)
                           .arg(transcript.duration, 0, 'f', 3)
                           .arg(transcript.lines.isEmpty() ? -1.0 : transcript.lines.first().at * 1000, 0, 'f', 1);
    if (!problems.isEmpty())
        text += QStringLiteral("; ") + problems.mid(0, 20).join(QLatin1Char('\n'));
    if (problems.size() > 20)
        text += QStringLiteral("\n... and %1 more").arg(problems.size() - 20);
    return text;
}
