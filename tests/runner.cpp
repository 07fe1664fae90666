#include "runner.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QThread>

#include <algorithm>
#include <array>
#include <numeric>
#include <csignal>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A pseudo-terminal for the program's standard output: `ends[0]` the runner
// reads, `ends[1]` the program writes to. Its lines end as written (\n, not
// the terminal's \r\n), and no other process passes them on.
bool openTerminal(std::array<int, 2> &ends)
{
    ends[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    std::array<char, 64> name{};
    termios attributes{};
    if (ends[0] >= 0 && ::grantpt(ends[0]) == 0 && ::unlockpt(ends[0]) == 0
            && ::ptsname_r(ends[0], name.data(), name.size()) == 0) {
        ends[1] = ::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (ends[1] >= 0 && ::tcgetattr(ends[1], &attributes) == 0) {
            attributes.c_oflag &= ~tcflag_t(ONLCR);
            if (::tcsetattr(ends[1], TCSANOW, &attributes) == 0)
                return true;
        }
    }
    for (int &end : ends) {
        if (end >= 0)
            ::close(end);
        end = -1;
    }
    return false;
}

// Where the program's standard output goes: a file, or a pipe or terminal
// the runner reads itself (`output`), so that it knows when it last saw it
// empty. Empty, or why it cannot.
QString connectOutput(const Run &run, QProcess &process, std::array<int, 2> &output)
{
    if (!run.outputFile.isEmpty()) {
        process.setStandardOutputFile(run.outputFile);
        return {};
    }
    if (run.terminal ? !openTerminal(output) : ::pipe2(output.data(), O_CLOEXEC) != 0)
        return run.terminal ? QStringLiteral("cannot make a terminal") : QStringLiteral("cannot make a pipe");
    process.setStandardOutputFile(QStringLiteral("/proc/self/fd/%1").arg(output[1]));
    return {};
}

double seconds(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e9;
}

QString programOf(const Run &run)
{
    return run.program.isEmpty() ? QString::fromLocal8Bit(qgetenv("MENDREL_BIN")) : run.program;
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
    command << programOf(run) << run.arguments;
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

// Microseconds during which some task waited for a core, since boot, from
// the kernel's pressure stall information; -1 where it is not kept.
double cpuStalledUs()
{
    QFile pressure(QStringLiteral("/proc/pressure/cpu"));
    if (!pressure.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray some = pressure.readLine();
    const int at = int(some.indexOf("total="));
    bool ok = false;
    const double total = at < 0 ? 0 : some.mid(at + 6).trimmed().toDouble(&ok);
    return ok ? total : -1;
}

// The share of `seconds` during which some task waited for a core, from two
// readings of cpuStalledUs(); -1 where the kernel does not tell.
double pressureShare(double stalledBefore, double stalledAfter, double seconds)
{
    if (stalledBefore < 0 || stalledAfter < 0 || seconds <= 0)
        return -1;
    return (stalledAfter - stalledBefore) / 1e6 / seconds;
}

// Real milliseconds a thread has spent ready to run but waiting for a
// core, from the scheduler's statistics; -1 where not kept.
double waitMs(const QString &schedstat)
{
    QFile stats(schedstat);
    if (!stats.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = stats.readAll().split(' ');
    bool ok = false;
    const double waited = fields.value(1).toDouble(&ok);
    return ok ? waited / 1e6 : -1;
}

double mainThreadWaitMs(qint64 pid)
{
    return waitMs(QStringLiteral("/proc/%1/schedstat").arg(pid));
}

// The same, summed over every thread of the process.
double threadsWaitMs(qint64 pid)
{
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    double sum = 0;
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const double waited = waitMs(tasks + '/' + task + QStringLiteral("/schedstat"));
        if (waited < 0)
            return -1;
        sum += waited;
    }
    return sum;
}

// `pid` and its descendants, parents before children (64 at most).
QVector<qint64> family(qint64 pid)
{
    QVector<qint64> queue{pid};
    for (int i = 0; i < queue.size() && queue.size() < 64; ++i) {
        QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(queue[i]));
        if (children.open(QIODevice::ReadOnly))
            for (const QByteArray &child : children.readAll().split(' '))
                if (!child.trimmed().isEmpty())
                    queue.append(child.trimmed().toLongLong());
    }
    return queue;
}

// The process running `program`: `pid` itself, or the first of its
// descendants that does (a command that passes lines on starts it as its
// child); 0 while there is none.
qint64 programPid(qint64 pid, const QString &program)
{
    const QString wanted = QFileInfo(program).canonicalFilePath();
    const QVector<qint64> members = family(pid);
    const auto found = std::find_if(members.cbegin(), members.cend(), [&](qint64 member) {
        return QFileInfo(QStringLiteral("/proc/%1/exe").arg(member)).canonicalFilePath() == wanted;
    });
    return found == members.cend() ? 0 : *found;
}

// The same, summed over `pid` and all its descendants: the program, and
// any command that passes its lines on, each a step a line waits at.
double treeWaitMs(qint64 pid)
{
    double sum = -1;
    for (const qint64 member : family(pid)) {
        const double waited = threadsWaitMs(member);
        if (waited >= 0)
            sum = std::max(sum, 0.0) + waited;
    }
    return sum;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a descriptor, then milliseconds
bool readable(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
}

// Reads the program's standard output from the pipe as it comes, stamping
// each line with when it arrived and how late that may be: it looks at the
// pipe at least every lookMs, and a line is late by at most the time since
// it last saw the pipe empty. It reads, too, how long the program's main
// thread and every process a line passes through have waited for a core.
class Stamper
{
public:
    // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the pipe, then the process
    Stamper(int fd, const QElapsedTimer &timer, qint64 pid, QString program, Transcript &t)
        : fd(fd), timer(timer), pid(pid), program(std::move(program)), t(t)
    {
    }

    // Waits for output and stamps it; false at its end or past `limit`.
    bool look(double limit)
    {
        const double looked = seconds(timer);
        if (looked > limit) {
            t.timedOut = true;
            return false;
        }
        sample(looked);
        if (!readable(fd, int(allowance::lookMs))) {
            empty = std::max(empty, std::min(looked + allowance::lookMs / 1000, seconds(timer)));
            return true;
        }
        const double reading = seconds(timer);
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        const double at = seconds(timer);
        if (n <= 0) { // the end of the output: every writer has gone
            t.endLate = lateness(at);
            return false;
        }
        pending.append(buffer.data(), int(n));
        take(at);
        if (size_t(n) < buffer.size())
            empty = reading; // drained, at the latest, as the read began
        return true;
    }

    // The whole lines pending, stamped `at`.
    void take(double at)
    {
        const double late = lateness(at);
        const double waited = treeWaitMs(pid);
        const double stalled = cpuStalledUs();
        int end = 0;
        while ((end = int(pending.indexOf('\n'))) >= 0) {
            t.lines.append({at, pending.left(end), late, waited, stalled < 0 ? -1 : stalled / 1000});
            pending.remove(0, end + 1);
        }
    }

    // The program is stopped: a pipe empty now stays empty until it is continued.
    void stopped()
    {
        if (fd >= 0 && !readable(fd, 0))
            empty = seconds(timer);
    }

    // Output read some other way, to be taken as lines.
    void add(const QByteArray &output) { pending += output; }
    // The output after the last whole line.
    [[nodiscard]] const QByteArray &rest() const { return pending; }

private:
    // How late a stamp taken now may be, where that is more than the look.
    [[nodiscard]] double lateness(double at) const
    {
        const double late = at - empty;
        return late * 1000 > allowance::lookMs ? late : 0;
    }

    // Now and then, how long the countdown's thread has waited: the end's
    // share is what counts. Through a command, the program is its descendant.
    void sample(double looked)
    {
        if (looked - sampled < sampleEvery)
            return;
        sampled = looked;
        if (counting == 0)
            counting = programPid(pid, program);
        const double waited = counting == 0 ? -1 : mainThreadWaitMs(counting);
        if (waited >= 0)
            t.countdownWaitMs = waited;
    }

    static constexpr double sampleEvery = 0.02; // real seconds
    int fd;
    const QElapsedTimer &timer;
    qint64 pid;
    QString program;
    Transcript &t;
    std::array<char, 1 << 16> buffer{};
    QByteArray pending;  // output after the last whole line
    double empty = 0;    // when the pipe was last seen empty: at exec
    double sampled = -1;
    qint64 counting = 0; // the program's process, once found
};

// Does to the program what `disturbances` ask once their lines have come.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a process, then a timer
void disturb(QVector<Disturbance> &disturbances, pid_t pid, const QElapsedTimer &timer,
             Stamper &stamper, Transcript &t)
{
    while (!disturbances.isEmpty() && disturbances.first().afterLine <= t.lines.size()) {
        const Disturbance d = disturbances.takeFirst();
        const double at = seconds(timer);
        ::kill(pid, d.signal);
        if (d.signal == SIGSTOP) {
            QThread::msleep(static_cast<unsigned long>(d.pause * 1000));
            stamper.stopped();
            ::kill(pid, SIGCONT);
            t.pauses.append({at, seconds(timer)});
        } else {
            t.signalledAt = at;
        }
    }
}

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
    std::array<int, 2> output{-1, -1};
    t.startFailure = connectOutput(run, process, output);
    if (!t.startFailure.isEmpty())
        return t;

    const double limit = 2 * runLength / run.clock.speed + 10;
    QVector<Disturbance> disturbances = run.disturbances;
    StartLock startLock(t.stamped);
    const double stalledBefore = cpuStalledUs();
    QElapsedTimer timer;
    timer.start();
    process.start(QIODevice::ReadOnly);
    const bool started = process.waitForStarted();
    if (output[1] >= 0)
        ::close(output[1]);
    if (!started) {
        if (output[0] >= 0)
            ::close(output[0]);
        t.startFailure = QStringLiteral("%1: %2").arg(process.program(), process.errorString());
        return t;
    }
    const auto pid = pid_t(process.processId());
    if (run.terminal && !QFileInfo(QStringLiteral("/proc/%1/fd/1").arg(pid)).symLinkTarget().startsWith(QLatin1String("/dev/pts/")))
        t.standardError += "the runner: the program's standard output is not a terminal\n";

    Stamper stamper(output[0], timer, pid, programOf(run), t);
    if (output[0] >= 0) {
        // Blocking here, not in an event loop, keeps the stamps tight.
        while (stamper.look(limit)) {
            startLock.releaseOnceStarted(t);
            disturb(disturbances, pid, timer, stamper, t);
        }
        if (t.timedOut)
            process.kill();
        ::close(output[0]);
    }
    const double endedAt = seconds(timer);
    if (!process.waitForFinished(int(std::max(0.0, limit - endedAt) * 1000) + 1000)) {
        t.timedOut = true;
        process.kill();
        process.waitForFinished();
    }
    startLock.release();
    t.duration = seconds(timer);
    // The run may have ended as early as the output did, less the runner's
    // delay in seeing it, where that is more than the look.
    if (output[0] >= 0 && (t.duration - endedAt) * 1000 > allowance::lookMs)
        t.endLate += t.duration - endedAt;
    t.cpuPressure = pressureShare(stalledBefore, cpuStalledUs(), t.duration);
    stamper.take(t.duration);
    t.unterminated = stamper.rest();
    t.standardError += process.readAllStandardError();
    t.exitStatus = process.exitStatus();
    t.exitCode = process.exitCode();

    // Devices such as /dev/full read back endlessly: only files are read.
    QFile file(run.outputFile);
    if (QFileInfo(run.outputFile).isFile() && file.open(QIODevice::ReadOnly)) {
        stamper.add(file.readAll());
        stamper.take(t.duration);
        t.unterminated = stamper.rest();
    }
    return t;
}

namespace {

double latestStamp(const Transcript &t)
{
    return std::accumulate(t.lines.begin(), t.lines.end(), t.endLate,
                           [](double late, const StampedLine &line) { return std::max(late, line.late); });
}

void logSummary(const char *who, const Transcript &transcript, const Clock &clock)
{
    const Extremes e = extremes(transcript, clock);
    qInfo("%s: %s; median hand-over %.2f ms, rest end %.2f ms, second line %.2f ms; "
          "latest hand-over %.1f ms, rest end %.1f ms (the later at line %d), second line %.1f ms; "
          "earliest report %.1f ms early; ended %.1f ms after the earliest end, %.1f ms before the latest; "
          "some task waited for a core %.0f%% of the run, its main thread %.1f ms; "
          "the latest stamp the runner knew late, %.1f ms",
          who, qPrintable(describe(transcript, {})), e.handOverMedianMs, e.restEndMedianMs,
          e.secondLineMedianMs, e.handOverMs, e.restEndMs, e.latestLine, e.secondLineMs,
          e.earlyMs, e.endedAfterEarliestMs, e.endedBeforeLatestMs, 100 * transcript.cpuPressure,
          transcript.countdownWaitMs, 1000 * latestStamp(transcript));
}

} // namespace

Verdict verdict(const Run &run, const Expectation &expectation)
{
    // The control: the same schedule without QtCore, started and read the
    // same way at the same time, its output on a pipe. What delays it
    // beyond the allowances is the machine's doing.
    const QString control = QString::fromLocal8Bit(qgetenv("MENDREL_CONTROL"));
    Transcript controlled;
    std::thread beside;
    if (expectation.wholeRun && !control.isEmpty()) {
        Run same = run;
        same.program = control;
        same.arguments.clear();
        same.outputFile.clear();
        same.stamped = true;
        beside = std::thread([same, &controlled] { controlled = runMendrel(same); });
    }
    const Transcript transcript = runMendrel(run);
    if (beside.joinable())
        beside.join();
    logSummary("the program", transcript, run.clock);
    Verdict v;
    const QStringList problems = judge(transcript, run.clock, expectation);
    if (problems.isEmpty())
        return v;
    v.failures = describe(transcript, problems);
    if (!controlled.lines.isEmpty())
        logSummary("the control", controlled, run.clock);
    const QString why = tooBusy(transcript, run.clock, controlled, expectation);
    if (!why.isEmpty())
        v.tooBusy = QStringLiteral("the machine was too busy to judge time: %1. The program's run: %2")
                            .arg(why, v.failures);
    return v;
}
