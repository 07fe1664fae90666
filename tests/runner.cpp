#include "runner.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QThread>

#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

double seconds(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e9;
}

// The command that runs the program as `run` asks, and its environment.
// The preload is for the program alone: not for a prefix or an emulator,
// which may not even be of the program's architecture.
QStringList commandFor(const Run &run, QProcessEnvironment &env)
{
    const QString emulator = QString::fromLocal8Bit(qgetenv("MENDREL_EMULATOR"));
    QStringList command = run.prefix;
    if (run.clock.speed != 1) {
        const QString preload = QString::fromLocal8Bit(qgetenv("MENDREL_FAKETIME"));
        const QString rate = QStringLiteral("+0 x%1").arg(run.clock.speed);
        if (!emulator.isEmpty()) {
            env.insert(QStringLiteral("QEMU_SET_ENV"),
                       QStringLiteral("LD_PRELOAD=%1,FAKETIME=%2").arg(preload, rate));
        } else if (!run.prefix.isEmpty()) {
            command << QStringLiteral("env") << "LD_PRELOAD=" + preload << "FAKETIME=" + rate;
        } else {
            env.insert(QStringLiteral("LD_PRELOAD"), preload);
            env.insert(QStringLiteral("FAKETIME"), rate);
        }
    }
    if (!emulator.isEmpty())
        command << emulator;
    command << QString::fromLocal8Bit(qgetenv("MENDREL_BIN")) << run.arguments;
    return command;
}

// Programs start one at a time: each holds this lock from its exec to its
// first report, so that one's loading QtCore does not delay the schedule of
// another started beside it. ctest names the file; without one, no lock.
// A run whose lines are not stamped as they come has no first report to
// wait for, and its schedule is not judged: it takes no lock.
class StartLock
{
public:
    explicit StartLock(bool take)
    {
        const QByteArray path = qgetenv("MENDREL_START_LOCK");
        if (!take || path.isEmpty())
            return;
        fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            ::flock(fd, LOCK_EX);
    }
    ~StartLock() { release(); }
    StartLock(const StartLock &) = delete;
    StartLock &operator=(const StartLock &) = delete;
    void release()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    void releaseOnceStarted(const Transcript &t)
    {
        if (!t.lines.isEmpty())
            release();
    }

private:
    int fd = -1;
};

} // namespace

Run fastRun()
{
    Run run;
    run.clock = fastClock();
    return run;
}

Transcript runMendrel(const Run &run)
{
    Transcript t;
    // ctest names the program; a test started by hand would judge no run.
    if (qEnvironmentVariableIsEmpty("MENDREL_BIN") || qEnvironmentVariableIsEmpty("MENDREL_FAKETIME")) {
        t.startFailure = QStringLiteral("MENDREL_BIN and MENDREL_FAKETIME must name the program and libfaketime: run the tests with ctest");
        return t;
    }
    t.stamped = run.stamped && run.outputFile.isEmpty();
    t.wrapped = run.relays;
    const QByteArray loading = qgetenv("MENDREL_STARTUP");
    if (loading == "emulated")
        t.loading = Transcript::Loading::Emulated;
    else if (loading == "sanitized")
        t.loading = Transcript::Loading::Sanitized;

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QStringList command = commandFor(run, env);

    QProcess process;
    process.setProcessEnvironment(env);
    process.setProgram(command.takeFirst());
    process.setArguments(command);
    if (!run.outputFile.isEmpty())
        process.setStandardOutputFile(run.outputFile);

    const double limit = 2 * runLength / run.clock.speed + 10;
    QVector<Disturbance> disturbances = run.disturbances;
    StartLock startLock(t.stamped);
    QElapsedTimer timer;
    timer.start();
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted()) {
        t.startFailure = QStringLiteral("%1: %2").arg(process.program(), process.errorString());
        return t;
    }
    const auto pid = pid_t(process.processId());

    QByteArray pending;
    auto take = [&](double at) {
        pending += process.readAllStandardOutput();
        int end = 0;
        while ((end = int(pending.indexOf('\n'))) >= 0) {
            t.lines.append({at, pending.left(end)});
            pending.remove(0, end + 1);
        }
    };
    auto disturb = [&] {
        while (!disturbances.isEmpty() && disturbances.first().afterLine <= t.lines.size()) {
            const Disturbance d = disturbances.takeFirst();
            const double at = seconds(timer);
            ::kill(pid, d.signal);
            if (d.signal == SIGSTOP) {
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
        if (left <= 0) {
            t.timedOut = true;
            process.kill();
            process.waitForFinished();
            break;
        }
        if (!run.outputFile.isEmpty()) {
            process.waitForFinished(left);
        } else if (process.waitForReadyRead(left)) {
            // Blocking here, not in an event loop, keeps the stamps tight.
            take(seconds(timer));
            startLock.releaseOnceStarted(t);
            disturb();
        }
    }
    startLock.release();
    t.duration = seconds(timer);
    take(t.duration);
    t.unterminated = pending;
    t.standardError += process.readAllStandardError();
    t.exitStatus = process.exitStatus();
    t.exitCode = process.exitCode();

    // Devices such as /dev/full read back endlessly: only files are read.
    QFile file(run.outputFile);
    if (QFileInfo(run.outputFile).isFile() && file.open(QIODevice::ReadOnly)) {
        pending = file.readAll();
        take(t.duration);
        t.unterminated = pending;
    }
    return t;
}

QString verdict(const Run &run, const Expectation &expectation, Transcript *kept)
{
    const Transcript transcript = runMendrel(run);
    if (kept != nullptr)
        *kept = transcript;
    const QStringList problems = judge(transcript, run.clock, expectation);
    const Extremes e = extremes(transcript, run.clock);
    qInfo("%s; median hand-over %.2f ms, rest end %.2f ms, second line %.2f ms; "
          "latest hand-over %.1f ms, rest end %.1f ms (the later at line %d), second line %.1f ms; "
          "earliest report %.1f ms early; ended %.1f ms after the earliest end, %.1f ms before the latest",
          qPrintable(describe(transcript, {})), e.handOverMedianMs, e.restEndMedianMs, e.secondLineMedianMs,
          e.handOverMs, e.restEndMs, e.latestLine, e.secondLineMs,
          e.earlyMs, e.endedAfterEarliestMs, e.endedBeforeLatestMs);
    return problems.isEmpty() ? QString() : describe(transcript, problems);
}
