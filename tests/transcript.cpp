/*
 * Runs a program as a child process, stamps each line of its output with the real time it was
 * read, and compares the result with a fixed schedule. A run passes from verdict() to
 * runMendrel(), whose transcript judge() hands to the check functions; these append to one shared
 * list of problems, and describe() turns that list into text. Transcript stamps, durations and
 * pauses are in real seconds, while the schedule is in program seconds, so the checks multiply by
 * the clock's speed before comparing. The timing checks rely on reports that have already passed
 * the check of their text.
 */
#include "transcript.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QThread>

#include <algorithm>
#include <numeric>

#include <csignal>

namespace {

// What the program promises, in its own seconds.
const double runLength = 300; // the countdown
const double hold = 1;        // one visit to the critical region
// The two bounds on a rest serve opposite checks: the longest tells when a worker is overdue, the
// shortest when it has come back too soon.
const double longestRest = 5;
const double shortestRest = 1;
// Real seconds each sleep may overrun under libfaketime, and for the end.
const double perSleepOverhead = 0.0005;
// Real seconds a program may take to die of a signal.
const double promptly = 0.5;

// Takes an index counted from 0 and prints it counted from 1. The time shown is in real seconds,
// unlike Report::at.
QString where(int index, const StampedLine &line)
{
    return QStringLiteral("line %1 (\"%2\", at %3 s)")
            .arg(index + 1)
            .arg(QString::fromLocal8Bit(line.text))
            .arg(line.at, 0, 'f', 3);
}

// Read in nanoseconds because whole milliseconds would be coarse on a fast clock: at speed 50, 1
// ms is already 0.05 program seconds.
double seconds(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e9;
}

struct Report
{
    int line;    // index of its first line
    double at;   // program seconds
    // 1 to 3, as readReports() admits nothing else; checkTiming() uses it directly as an index.
    int worker;
};

void checkEnding(const Transcript &t, const Expectation &e, QStringList &problems)
{
    if (t.timedOut)
        problems << QStringLiteral("the program did not end in time (%1 s)").arg(t.duration);
    // On Unix, QProcess gives the signal's number as the exit code of a process that died of one,
    // so exitCode is compared with a signal here and with an exit status further down.
    if (e.signal != 0) {
        if (t.exitStatus != QProcess::CrashExit || t.exitCode != e.signal)
            problems << QStringLiteral("the program did not end by signal %1 (status %2, %3)")
                                .arg(e.signal).arg(t.exitCode)
                                .arg(t.exitStatus == QProcess::CrashExit ? "signal" : "exit");
        else if (t.duration - t.signalledAt > promptly)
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
    double paused = 0;
    // Adds up the overlap of each pause with the interval, where no overlap counts as 0 rather
    // than negative. At speed 50 a pause from 2.0 to 2.3 real seconds covers 100 to 115; within
    // [110, 120] that gives 115 - 110 = 5.
    for (const auto &pause : t.pauses)
        paused += std::max(0.0, std::min(to, pause.second * clock.speed)
                                        - std::max(from, pause.first * clock.speed));
    return paused;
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
    // Lines are taken in pairs, so a lone last line is left to the check above and never read as a
    // report.
    for (int i = 0; i + 1 < t.lines.size(); i += 2) {
        const StampedLine &first = t.lines[i];
        const StampedLine &second = t.lines[i + 1];
        // Whatever stands between the fixed head and tail: a sound line of 27 characters leaves 27
        // - 7 - 19 = 1. It is cut out before the line's form is known, so it means something only
        // once all three conditions below hold.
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
        // Both lines are written in one visit, so the gap should be close to nothing once time
        // spent stopped is taken off. On the fast clock up to 0.8 + 2.0 = 2.8 program seconds
        // pass, which is 56 ms real.
        const double late = (second.at - first.at) * clock.speed
                - pausedWithin(t, clock, first.at * clock.speed, second.at * clock.speed);
        if (t.stamped && late > clock.jitter + clock.lateness)
            problems << QStringLiteral("%1 came %2 s after its first line")
                                .arg(where(i + 1, second)).arg(late);
        // A late second line is a problem of timing, not of form, so the report still counts.
        // After a break above, the reports gathered so far are still returned and judged.
        reports.append({i, first.at * clock.speed, number.toInt()});
    }
    return reports;
}

// Needs at least one line and one report, since it reads the first of each; judge() sees to that.
void checkTiming(const Transcript &t, const QVector<Report> &reports, const Clock &clock,
                 QStringList &problems)
{
    const double j = clock.jitter;
    if (t.lines.first().at > clock.startup)
        problems << QStringLiteral("the first report came %1 s after start, allowed %2 s")
                            .arg(t.lines.first().at).arg(clock.startup);

    // Every worker is ready at the first report, and again at the latest
    // hold + longestRest after each of its entries.
    QVector<double> lastEntry(4, -1);
    // Slot 0 is unused, so that workers index by their own number. A negative lastEntry means the
    // worker has not entered yet.
    QVector<double> ready(4, reports.first().at);
    for (int k = 0; k < reports.size(); ++k) {
        const Report &r = reports[k];
        const QString here = where(r.line, t.lines[r.line]);
        if (k > 0 && r.at - reports[k - 1].at < hold - j)
            problems << QStringLiteral("%1 began %2 s after the report before it, less than the %3 s held")
                                .arg(here).arg(r.at - reports[k - 1].at).arg(hold);
        // On the fast clock this flags a return within 1 + 1 - 0.8 = 1.2 program seconds.
        if (lastEntry[r.worker] >= 0 && r.at - lastEntry[r.worker] < hold + shortestRest - j)
            problems << QStringLiteral("%1: worker %2 entered again after %3 s, less than %4 s (held plus shortest rest)")
                                .arg(here).arg(r.worker)
                                .arg(r.at - lastEntry[r.worker]).arg(hold + shortestRest);
        // A free region with a worker ready means that worker rested too
        // long or was not let in; time spent stopped does not count.
        if (k > 0) {
            const double freeFrom = reports[k - 1].at + hold;
            for (int w = 1; w <= 3; ++w) {
                // A worker can only be kept waiting once it is ready and the region is free,
                // whichever comes later. With the last report at 100 and this worker's last entry
                // at 94, the region is free at 101 and the worker ready by 100, so waiting starts
                // at 101.
                const double waitingFrom = std::max(freeFrom, ready[w]);
                const double waited = r.at - waitingFrom - pausedWithin(t, clock, waitingFrom, r.at);
                // Jitter counts twice because two stamps are compared, each of which may be off.
                // On the fast clock the limit is 2 * 0.8 + 2.0 = 3.6: continuing the example, a
                // report at 104 passes (3) and one at 105 does not (4).
                if (waited > 2 * j + clock.lateness)
                    problems << QStringLiteral("the region stood free for %1 s before %2 while worker %3 was due")
                                        .arg(waited).arg(here).arg(w);
            }
        }
        // Updated only after the checks, which need the worker's previous entry; set earlier,
        // every report would seem to follow itself by 0 s.
        lastEntry[r.worker] = r.at;
        ready[r.worker] = r.at + hold + longestRest;
    }
}

void checkRunLength(const Transcript &t, const QVector<Report> &reports, const Clock &clock,
                    const Expectation &e, QStringList &problems)
{
    if (!e.wholeRun)
        return;
    // Without expected output no reports were read, and every worker would seem to be missing.
    for (int w = 1; w <= 3 && e.output; ++w)
        if (std::none_of(reports.begin(), reports.end(), [w](const Report &r) { return r.worker == w; }))
            problems << QStringLiteral("worker %1 never reported").arg(w);

    // Counted from the start of the process, so loading time is included in what must reach the
    // countdown's length.
    const double endAt = t.duration * clock.speed;
    if (endAt < runLength)
        problems << QStringLiteral("the run ended after %1 s, before the %2 s countdown")
                            .arg(endAt).arg(runLength);
    const double paused = std::accumulate(t.pauses.begin(), t.pauses.end(), 0.0,
            [](double sum, const QPair<double, double> &p) { return sum + p.second - p.first; });
    // Only the schedule is divided by the speed; startup, pauses and sleep overhead are real
    // seconds already. At speed 50 this allows 303 / 50 = 6.06 s plus 302 * 0.0005 = 0.151 s, on
    // top of startup and pauses.
    const double latest = clock.startup + paused
            + (runLength + hold + clock.lateness) / clock.speed + (runLength + 2) * perSleepOverhead;
    if (t.duration > latest)
        problems << QStringLiteral("the run lasted %1 real seconds, allowed %2")
                            .arg(t.duration).arg(latest);
}

} // namespace

// At speed 50 the 300-second countdown takes 6 real seconds. MENDREL_STARTUP, in real seconds,
// replaces the default startup allowance when set and not empty.
Clock fastClock()
{
    Clock clock;
    clock.speed = 50;
    clock.jitter = 0.8;    // 16 ms real
    clock.lateness = 2.0;  // 40 ms real
    const QByteArray startup = qgetenv("MENDREL_STARTUP");
    if (!startup.isEmpty())
        clock.startup = startup.toDouble();
    return clock;
}

Run fastRun()
{
    Run run;
    run.clock = fastClock();
    return run;
}

Transcript runMendrel(const Run &run)
{
    Transcript t;
    // A file is read only after the program has ended, so its lines all get the same stamp and
    // their timing cannot be judged.
    t.stamped = run.stamped && run.outputFile.isEmpty();
    const QString bin = QString::fromLocal8Bit(qgetenv("MENDREL_BIN"));
    const QString emulator = QString::fromLocal8Bit(qgetenv("MENDREL_EMULATOR"));

    // The preload is for the program alone: not for a prefix or an emulator,
    // which may not even be of the program's architecture.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Built up in the order of execution: the prefix, then env with its settings or the emulator,
    // then the program and its arguments.
    QStringList command = run.prefix;
    if (run.clock.speed != 1) {
        const QString preload = QString::fromLocal8Bit(qgetenv("MENDREL_FAKETIME"));
        // libfaketime's notation for no offset and a rate, "+0 x50" on the fast clock.
        const QString rate = QStringLiteral("+0 x%1").arg(run.clock.speed);
        if (emulator.isEmpty())
            command << QStringLiteral("env") << "LD_PRELOAD=" + preload << "FAKETIME=" + rate;
        else
            env.insert(QStringLiteral("QEMU_SET_ENV"),
                       QStringLiteral("LD_PRELOAD=%1,FAKETIME=%2").arg(preload, rate));
    }
    if (!emulator.isEmpty())
        command << emulator;
    command << bin << run.arguments;

    QProcess process;
    process.setProcessEnvironment(env);
    // Takes the first word off the list, so that what remains is exactly the arguments set next.
    process.setProgram(command.takeFirst());
    process.setArguments(command);
    if (!run.outputFile.isEmpty())
        process.setStandardOutputFile(run.outputFile);

    // Twice the countdown plus slack, so a slow run ends by itself and is judged on its length,
    // while a hung one is still cut off. With a startup of 1 s this is 1 + 12 + 10 = 23 s at speed
    // 50.
    const double limit = run.clock.startup + 2 * runLength / run.clock.speed + 10;
    QVector<Disturbance> disturbances = run.disturbances;
    QElapsedTimer timer;
    // Started before the process, so that stamps and duration include the time taken to launch it.
    timer.start();
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted()) {
        // A failed start is recorded as a time-out, with the reason in place of standard error, so
        // that checkEnding() reports both.
        t.timedOut = true;
        t.standardError = process.errorString().toLocal8Bit();
        return t;
    }
    // The process started first, which is the program itself only if everything in front of it
    // replaces itself by exec.
    const auto pid = pid_t(process.processId());

    QByteArray pending;
    // Splits what has arrived into lines without their newline. Lines that come in one read share
    // a stamp, and a partial line stays in `pending` until the rest of it arrives.
    auto take = [&](double at) {
        pending += process.readAllStandardOutput();
        int end = 0;
        while ((end = int(pending.indexOf('\n'))) >= 0) {
            t.lines.append({at, pending.left(end)});
            pending.remove(0, end + 1);
        }
    };
    auto disturb = [&] {
        // Works from the front of the list, so disturbances must be in ascending order of
        // afterLine; one with a lower number further back waits for those before it.
        while (!disturbances.isEmpty() && disturbances.first().afterLine <= t.lines.size()) {
            const Disturbance d = disturbances.takeFirst();
            const double at = seconds(timer);
            ::kill(pid, d.signal);
            if (d.signal == SIGSTOP) {
                // Nothing is read during this sleep, and the interval recorded runs from before
                // the stop to after the continue, so it covers the whole standstill.
                QThread::msleep(static_cast<unsigned long>(d.pause * 1000));
                ::kill(pid, SIGCONT);
                t.pauses.append({at, seconds(timer)});
            } else {
                t.signalledAt = at;
            }
        }
    };
    while (process.state() != QProcess::NotRunning) {
        const int left = int((limit - seconds(timer)) * 1000);
        // Whole milliseconds are counted, so less than one left is already a time-out. Waiting
        // after the kill collects the exit status read below.
        if (left <= 0) {
            t.timedOut = true;
            process.kill();
            process.waitForFinished();
            break;
        }
        // With output going to a file there is nothing to read, so this waits for the end alone,
        // and no disturbances are sent.
        if (!run.outputFile.isEmpty()) {
            process.waitForFinished(left);
        } else if (process.waitForReadyRead(left)) {
            // Blocking here, not in an event loop, keeps the stamps tight.
            take(seconds(timer));
            // After take(), so that the lines just read count towards afterLine.
            disturb();
        }
    }
    t.duration = seconds(timer);
    // Output still buffered when the process ended is stamped with the end of the run; what is
    // left in `pending` afterwards has no newline.
    take(t.duration);
    t.unterminated = pending;
    t.standardError += process.readAllStandardError();
    t.exitStatus = process.exitStatus();
    t.exitCode = process.exitCode();

    // Devices such as /dev/full read back endlessly: only files are read.
    QFile file(run.outputFile);
    if (QFileInfo(run.outputFile).isFile() && file.open(QIODevice::ReadOnly)) {
        // The process sent nothing through the pipe in this case, so `pending` can be refilled
        // from the file and split by the same code.
        pending = file.readAll();
        take(t.duration);
        t.unterminated = pending;
    }
    return t;
}

QStringList judge(const Transcript &t, const Clock &clock, const Expectation &expectation)
{
    QStringList problems;
    checkEnding(t, expectation, problems);
    // Stays empty when no output is expected; checkRunLength() still runs then and judges the
    // duration alone.
    QVector<Report> reports;
    if (expectation.output) {
        reports = readReports(t, clock, problems);
        if (t.lines.isEmpty())
            problems << QStringLiteral("no output at all");
        else if (t.stamped && !reports.isEmpty())
            checkTiming(t, reports, clock, problems);
    }
    checkRunLength(t, reports, clock, expectation, problems);
    return problems;
}

QString describe(const Transcript &transcript, const QStringList &problems)
{
    // Two lines make a report, and an odd one is dropped: 5 lines count as 2 reports.
    QString text = QStringLiteral("%1 reports in %2 real seconds")
                           .arg(transcript.lines.size() / 2)
                           .arg(transcript.duration, 0, 'f', 2);
    // Long lists are cut: of 23 problems, 20 are shown, followed by "... and 3 more".
    if (!problems.isEmpty())
        text += QStringLiteral("; ") + problems.mid(0, 20).join(QLatin1Char('\n'));
    if (problems.size() > 20)
        text += QStringLiteral("\n... and %1 more").arg(problems.size() - 20);
    return text;
}

// Logs the summary for every run, sound or not, and returns an empty string for a sound one.
QString verdict(const Run &run, const Expectation &expectation)
{
    const Transcript transcript = runMendrel(run);
    const QStringList problems = judge(transcript, run.clock, expectation);
    qInfo("%s", qPrintable(describe(transcript, {})));
    return problems.isEmpty() ? QString() : describe(transcript, problems);
}
