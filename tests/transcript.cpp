#include "transcript.h"

#include <QElapsedTimer>
#include <QProcessEnvironment>

#include <algorithm>

namespace {

// What the program promises, in its own seconds.
const double runLength = 300;  // the countdown
const double hold = 1;         // one visit to the critical region
const double longestRest = 5;
const double shortestRest = 1;
// Real seconds each sleep may overrun under libfaketime, and for the end.
const double perSleepOverhead = 0.0005;

QString where(int index, const StampedLine &line)
{
    return QStringLiteral("line %1 (\"%2\", at %3 s)")
            .arg(index + 1)
            .arg(QString::fromLocal8Bit(line.text))
            .arg(line.at, 0, 'f', 3);
}

QByteArray envOrEmpty(const char *name)
{
    return qgetenv(name);
}

} // namespace

Clock fastClock()
{
    Clock clock;
    clock.speed = 100;
    clock.jitter = 0.5;
    const QByteArray startup = envOrEmpty("MENDREL_STARTUP");
    if (!startup.isEmpty())
        clock.startup = startup.toDouble();
    return clock;
}

Transcript runMendrel(const QStringList &arguments, const Clock &clock)
{
    Transcript t;
    const QString bin = QString::fromLocal8Bit(envOrEmpty("MENDREL_BIN"));
    const QString emulator = QString::fromLocal8Bit(envOrEmpty("MENDREL_EMULATOR"));
    const QByteArray faketime = envOrEmpty("MENDREL_FAKETIME");

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (clock.speed != 1) {
        const QString preload = QString::fromLocal8Bit(faketime);
        const QString rate = QStringLiteral("+0 x%1").arg(clock.speed);
        if (emulator.isEmpty()) {
            env.insert(QStringLiteral("LD_PRELOAD"), preload);
            env.insert(QStringLiteral("FAKETIME"), rate);
        } else {
            // The preload is for the emulated program, not the emulator.
            env.insert(QStringLiteral("QEMU_SET_ENV"),
                       QStringLiteral("LD_PRELOAD=%1,FAKETIME=%2").arg(preload, rate));
        }
    }
    process.setProcessEnvironment(env);
    if (emulator.isEmpty()) {
        process.setProgram(bin);
        process.setArguments(arguments);
    } else {
        process.setProgram(emulator);
        process.setArguments(QStringList(bin) + arguments);
    }

    const double limit = clock.startup + 2 * runLength / clock.speed + 10;
    QElapsedTimer timer;
    timer.start();
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted()) {
        t.timedOut = true;
        t.standardError = process.errorString().toLocal8Bit();
        return t;
    }

    QByteArray pending;
    auto take = [&](double at) {
        pending += process.readAllStandardOutput();
        int end;
        while ((end = pending.indexOf('\n')) >= 0) {
            t.lines.append({at, pending.left(end)});
            pending.remove(0, end + 1);
        }
    };
    while (process.state() != QProcess::NotRunning) {
        const int left = int((limit - timer.nsecsElapsed() / 1e9) * 1000);
        if (left <= 0) {
            t.timedOut = true;
            process.kill();
            process.waitForFinished();
            break;
        }
        // Blocking here, not in an event loop, keeps the stamps tight.
        if (process.waitForReadyRead(left))
            take(timer.nsecsElapsed() / 1e9);
    }
    t.duration = timer.nsecsElapsed() / 1e9;
    take(t.duration);
    t.unterminated = pending;
    t.standardError += process.readAllStandardError();
    t.exitStatus = process.exitStatus();
    t.exitCode = process.exitCode();
    return t;
}

QStringList judge(const Transcript &t, const Clock &clock)
{
    QStringList problems;
    const double j = clock.jitter;

    if (t.timedOut)
        problems << QStringLiteral("the program did not end in time (%1 s)").arg(t.duration);
    if (t.exitStatus != QProcess::NormalExit)
        problems << QStringLiteral("the program crashed (signal %1)").arg(t.exitCode);
    else if (t.exitCode != 0)
        problems << QStringLiteral("exit status %1, expected 0").arg(t.exitCode);
    if (!t.standardError.isEmpty())
        problems << QStringLiteral("standard error is not empty: \"%1\"")
                            .arg(QString::fromLocal8Bit(t.standardError.left(500)));
    if (!t.unterminated.isEmpty())
        problems << QStringLiteral("output ends in a line without its end: \"%1\"")
                            .arg(QString::fromLocal8Bit(t.unterminated));
    if (t.lines.size() % 2 != 0)
        problems << QStringLiteral("%1 lines: the output ends on half a report, %2")
                            .arg(t.lines.size())
                            .arg(where(t.lines.size() - 1, t.lines.last()));

    // Program time of each whole, well-formed report's first line, by worker.
    QVector<double> starts;
    QVector<int> workers;
    const QByteArray head("Thread ");
    const QByteArray tailOfFirst(" En Region Critica ");
    for (int i = 0; i + 1 < t.lines.size(); i += 2) {
        const StampedLine &first = t.lines[i];
        const StampedLine &second = t.lines[i + 1];
        const QByteArray number = first.text.mid(head.size(),
                first.text.size() - head.size() - tailOfFirst.size());
        const int n = (number == "1" || number == "2" || number == "3") ? number.toInt() : 0;
        if (!first.text.startsWith(head) || !first.text.endsWith(tailOfFirst) || n == 0) {
            problems << QStringLiteral("%1 is not a report's first line \"Thread N En Region Critica \" with N from 1 to 3")
                                .arg(where(i, first));
            break; // everything after it is out of step
        }
        if (second.text != "Var " + number) {
            problems << QStringLiteral("%1 should read \"Var %2\" under %3")
                                .arg(where(i + 1, second), QString::fromLatin1(number), where(i, first));
            break;
        }
        if ((second.at - first.at) * clock.speed > j)
            problems << QStringLiteral("%1 came %2 s after its first line")
                                .arg(where(i + 1, second))
                                .arg((second.at - first.at) * clock.speed);
        starts << first.at * clock.speed;
        workers << n;
    }

    if (t.lines.isEmpty()) {
        problems << QStringLiteral("no output at all");
        return problems;
    }
    if (t.lines.first().at > clock.startup)
        problems << QStringLiteral("the first report came %1 s after start, allowed %2 s")
                            .arg(t.lines.first().at)
                            .arg(clock.startup);

    // Every worker is ready at the first report, and again at the latest
    // hold + longestRest after each of its entries.
    QVector<double> lastEntry(4, -1);
    QVector<double> ready(4, starts.isEmpty() ? 0 : starts.first());
    for (int k = 0; k < starts.size(); ++k) {
        const int w = workers[k];
        const int line = 2 * k;
        if (k > 0 && starts[k] - starts[k - 1] < hold - j)
            problems << QStringLiteral("%1 began %2 s after the report before it, less than the %3 s held")
                                .arg(where(line, t.lines[line]))
                                .arg(starts[k] - starts[k - 1]).arg(hold);
        if (lastEntry[w] >= 0 && starts[k] - lastEntry[w] < hold + shortestRest - j)
            problems << QStringLiteral("%1: worker %2 entered again after %3 s, less than %4 s (held plus shortest rest)")
                                .arg(where(line, t.lines[line])).arg(w)
                                .arg(starts[k] - lastEntry[w]).arg(hold + shortestRest);
        // A free region with a worker ready means that worker rested too long
        // or was not let in.
        if (k > 0) {
            const double freeFrom = starts[k - 1] + hold;
            for (int other = 1; other <= 3; ++other) {
                const double waitingFrom = std::max(freeFrom, ready[other]);
                if (starts[k] - waitingFrom > 2 * j)
                    problems << QStringLiteral("the region stood free for %1 s before %2 while worker %3 was due")
                                        .arg(starts[k] - waitingFrom)
                                        .arg(where(line, t.lines[line])).arg(other);
            }
        }
        lastEntry[w] = starts[k];
        ready[w] = starts[k] + hold + longestRest;
    }
    for (int w = 1; w <= 3; ++w)
        if (lastEntry[w] < 0)
            problems << QStringLiteral("worker %1 never reported").arg(w);

    const double endAt = t.duration * clock.speed;
    if (endAt < runLength)
        problems << QStringLiteral("the run ended after %1 s, before the %2 s countdown")
                            .arg(endAt).arg(runLength);
    const double latest = clock.startup
            + (runLength + hold) / clock.speed + (runLength + 2) * perSleepOverhead;
    if (t.duration > latest)
        problems << QStringLiteral("the run lasted %1 real seconds, allowed %2")
                            .arg(t.duration).arg(latest);
    return problems;
}
