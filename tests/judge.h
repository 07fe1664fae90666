#ifndef JUDGE_H
#define JUDGE_H

#include <QByteArray>
#include <QPair>
#include <QProcess>
#include <QStringList>
#include <QVector>

#include <cstdint>

// What the program promises, in its own seconds.
const double runLength = 300; // the countdown
const double hold = 1;        // one visit to the critical region

// One line of the program's standard output and when it arrived, in seconds
// since the program was started, on the test's own (real) clock.
struct StampedLine
{
    double at = 0;
    QByteArray text;
    // How much earlier it may have come: the runner's own delay in reading
    // it, real seconds, as the runner measured it.
    double late = 0;
    // Real milliseconds the program's threads, and those of any command
    // that passes its lines on, had spent in all, by then, ready to run
    // but waiting for a core; -1 where not measured.
    double waitedMs = -1;
    // Real milliseconds during which some task on the machine waited for a
    // core, since boot (the kernel's CPU pressure), by then; -1 where not kept.
    double stalledMs = -1;
};

struct Transcript
{
    QVector<StampedLine> lines;
    bool stamped = true;     // false: read only after the run, stamps mean nothing
    QByteArray unterminated; // output after the last newline: a torn line
    QByteArray standardError;
    QProcess::ExitStatus exitStatus = QProcess::NormalExit;
    int exitCode = 0;        // the signal's number after a crash exit
    double duration = 0;     // real seconds from start to exit
    double endLate = 0;      // how much earlier the run may have ended: the runner's delay in seeing it
    bool timedOut = false;
    QVector<QPair<double, double>> pauses; // real seconds the process was stopped
    double signalledAt = -1; // real seconds when a terminating signal was sent
    bool wrapped = false;    // its lines were passed on by another command
    // What the program's start-up carries beside QtCore's loading.
    enum class Loading : std::uint8_t { Native, Emulated, Sanitized } loading = Loading::Native;
    QString startFailure;    // why the program could not be started, if it could not
    // The share of the run during which some task waited for a core (the
    // kernel's CPU pressure), or -1 where the kernel does not tell.
    double cpuPressure = -1;
    // Real milliseconds the program's main thread (the countdown) spent
    // ready to run but waiting for a core, or -1 where it was not measured.
    double countdownWaitMs = -1;
};

// Every allowance the judge makes, in real milliseconds, each with its
// cause; tests choose among them by name.
struct Tolerance
{
    double lateStampMs = 0; // a line stamped late: the event after it looks early
    double lateWakeMs = 0;  // a thread woken late: the event after it comes late
    double typicalEarlyMs = 0; // how far before the schedule the median event of a kind may come
    double typicalLateMs = 0;  // and how far after it
    double startupMs = 0;   // exec to the first line
    double crowdMs = 0;     // more of either in a run's crowded first second
    // The busiest the machine was when the figures above were measured: the
    // share of a run during which some task waited for a core (the kernel's
    // CPU pressure). Busier, a failure cannot be told from the machine's
    // lateness, and the test says it could not judge.
    double busiestPressure = 0;
    // Whether each second of the countdown costs at least what the run's
    // median hand-over shows: a hand-over is a sleep's end and the waiter's
    // wake-up, and where a wake-up costs next to nothing, so does the gap.
    bool sleepCostsAHandOver = true;
};

namespace allowance {

// How the suite runs: every timing test at once (ctest --parallel 16 on two
// cores), each program started alone (a lock held from exec to its first
// report), the tests that keep a core busy after them, the load test alone.
// The figures seen below are the worst of 68 runs in eight tries of the
// suite on the development machine (2 cores), as each run logs them.
//
// Idle, a stamp is 0.1 ms late; libfaketime's cost per sleep is about
// 0.2 ms, so the median hand-over comes 0.25 ms after the region comes free;
// the second line of a report 0.03 ms after the first.
// The CPU pressure the quiet figures below were measured at (the views'
// tests, in Python, read it here too): the suite alone, 9 to 21% seen;
// beside stress-ng --cpu 1, which it passes, 17 to 29%; beside stress-ng
// --cpu 2, where runs fail, 50 to 57%.
constexpr double quietBusiestPressure = 0.4;
constexpr Tolerance quiet = {
    30, // a line stamped late, so the event after it looks early: in a run's
        // first half second a dozen tests are loading Qt or Python on two
        // cores (reports up to 22 ms early seen)
    10, // a thread woken late on top, so the event comes late: up to 30 ms
        // seen, each time in a run's first half second
    0.5, // the median event early: a sleep never ends early, and stamps late
         // alike cancel out, so only a schedule off shows here: a hold 3%
         // short makes the median hand-over 1 ms early at x25
    1,  // the median event late: libfaketime's cost per sleep, 0.15 to 0.5 ms
        // seen, sanitizers included (qemu-i386 passes within it), with room
        // for a slower machine's; a hold 3% long makes it 1.4 ms late at x25
    50, // exec to the first report, started alone: QtCore's loading, 12 to
        // 17 ms seen, three times that for a slower machine or a cold cache
    60, // in a run's first second (crowdedSeconds), on top of the first two:
        // with another program keeping a core busy (stress-ng --cpu 1), the
        // suite's starting tests share the other one: events up to 86 ms
        // late seen there, none later than 40 ms after it
    quietBusiestPressure,
};
// How long the suite's start crowds a run: every timing test starts within
// the first 0.3 s, and loading Qt and Python takes them about that again.
constexpr double crowdedSeconds = 1;
// Both cores kept busy by stress-ng (the load test, alone): the program's
// threads, waking, take a core from the hogs at once, as the scheduler
// favours a thread that slept: up to 12 ms late and 5 ms early seen.
// Alone, some task waits for a core 2% of such a run, the program's threads
// taking a core at once; beside another stress-ng --cpu 1 it still passes
// (51% seen); beside --cpu 2, 95%.
// There the waiter's wake-up costs as much as the sleep before it (median
// hand-over 0.37 ms, while the countdown's sleeps cost 0.13 to 0.27 ms
// each in the same run): the countdown is held to its sleeps' length alone.
constexpr Tolerance busy = {20, 10, 0.5, 1, 50, 0, 0.7, false}; // it runs alone: no crowd
// The runner looks at the program's output at least this often, real ms:
// a line is late by at most the time since it last saw the pipe empty. A
// stamp known late by no more than this is judged as every stamp is, the
// late stamp allowed for above (lateStampMs, more than this on either
// machine); one known later, the runner was held up, and by how much.
constexpr double lookMs = 10;
// A line passed on by another command (a pipe through head) waits for
// each process between the program and the test to be scheduled too: runs
// relayed through script(1) and sed came up to 22 ms early in the crowded
// first half second, against 15 ms for the others. (A terminal is the
// runner's own, with no process between.)
constexpr double wrapperStampMs = 10;
// Such a command also ends after the program: script(1) and the shell
// around it ended 24 to 26 ms after the program's last line, idle, and later
// while other tests end beside them.
constexpr double wrapperEndMs = 40;
// A run whose lines the test cannot stamp as they come (output to a file)
// takes no start lock: it loads QtCore on cores shared with the dozen tests
// starting beside it. Its length from exec allows this for the loading:
// up to 290 ms seen.
constexpr double unlockedStartupMs = 600;
// qemu-i386 translates QtCore before the first line: 80 to 130 ms idle,
// several times that while the other tests start beside it.
constexpr double emulatedStartupMs = 3000;
// The sanitizers' run-times set up their shadow memory before main: 80 ms
// idle (ThreadSanitizer), 45 ms (AddressSanitizer), several times that
// while the other tests start beside it.
constexpr double sanitizedStartupMs = 500;
// Whole runs go at x25: 300 program seconds in about 12 real ones. A visit
// then lasts 40 real ms, more than a stamp may be late, so a report that
// begins well inside the visit before it still shows. Starts are judged at
// x10, where a start two program seconds late is 200 ms late, four times the
// start-up allowance.
constexpr double speedUp = 25;
constexpr double startSpeedUp = 10;
// Events of a kind there must be before their median speaks for the run:
// with nine, four may come as late as the per-event allowance lets them.
constexpr int typicalFrom = 9;
// A pipeline whose reader (head) leaves after two reports ends within this,
// real seconds: the program dies at its next write, one hold after the
// reader left (about two seconds from the start in all); the rest is room
// for a loaded machine to start and tear down bash, head and the program.
constexpr double pipelineEnds = 5;
// A program dies of a terminating signal within this: the signal is
// delivered at once; the rest is the kernel tearing down four threads and
// the harness seeing it, on a loaded machine.
constexpr double promptlyMs = 500;

} // namespace allowance

// How to read a transcript's stamps: the clock's speed-up, and the
// tolerances that apply.
struct Clock
{
    double speed = 1; // program seconds per real second (libfaketime's factor)
    // On the unaltered clock too, the run starts among the other timing
    // tests, as the sped-up runs do.
    Tolerance tolerance = allowance::quiet;
};

// What a sound run of this kind looks like.
struct Expectation
{
    bool output = true;    // false: standard output goes nowhere the test can read
    bool wholeRun = true;  // false: the run is cut short on purpose
    int exitCode = 0;      // of a normal exit
    int signal = 0;        // the signal the run ends by, instead of an exit
    // Exec to the first report is judged only for a run started alone: a
    // dozen tests starting together wait for the cores to load QtCore.
    bool startedAlone = false;
};

// A run that ends by `signal`, cut short on purpose.
Expectation endedBy(int signal);

// Every way the transcript breaks what the program promises; empty if none.
// A function of its arguments alone. A failed run's problems may be the
// machine's: see tooBusy().
// The schedule it is held to is the program's own: each visit holds the
// region one second, then its worker rests rand() % 5 + 1 seconds, the
// draws coming from the C library's unseeded generator in the order of the
// visits, and the lock lets a waiting worker in as soon as it comes free.
QStringList judge(const Transcript &transcript, const Clock &clock,
                  const Expectation &expectation = Expectation());

// Why the machine was too busy for the allowances to judge this run, or an
// empty string: the CPU pressure during it was above the busiest it was
// measured at, or `control`, a plain program on the same schedule run
// beside it the same way, broke the allowances too.
// Or the run was late, and late in nothing else, by less than the
// program's threads waited for a core meanwhile: an event by less than all
// its threads waited between it and the one before, the run's end by less
// than its main thread, which counts the run down, waited in all.
QString tooBusy(const Transcript &transcript, const Clock &clock,
                const Transcript &control = Transcript(),
                const Expectation &expectation = Expectation());

// How close a run came to the allowances: the latest event of each kind,
// and the earliest report, in real milliseconds off the schedule.
struct Extremes
{
    double handOverMs = 0;
    double restEndMs = 0;
    double secondLineMs = 0;
    double earlyMs = 0; // how far the earliest report came before its time
    int latestLine = 0; // where the latest hand-over or rest end is
    double endedAfterEarliestMs = 0; // the run's end within the countdown's bounds
    double endedBeforeLatestMs = 0;
    // The typical event of each kind: the median, off the schedule.
    double handOverMedianMs = 0;
    double restEndMedianMs = 0;
    double secondLineMedianMs = 0;
};
Extremes extremes(const Transcript &transcript, const Clock &clock);

// The first `count` rests the workers draw, in seconds, in visit order.
QVector<int> replayedRests(int count);

// The clock for accelerated runs (its speed-up is stated in judge.cpp).
Clock fastClock();

// A clock slow enough that a start two program seconds late shows.
Clock startClock();

// The clock and allowances for a machine that other work keeps busy.
Clock busyClock();

// A test failure message: a summary line, then the first problems.
QString describe(const Transcript &transcript, const QStringList &problems);

#endif
