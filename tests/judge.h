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
    bool timedOut = false;
    QVector<QPair<double, double>> pauses; // real seconds the process was stopped
    double signalledAt = -1; // real seconds when a terminating signal was sent
    bool wrapped = false;    // the program ran through another command
    // What the program's start-up carries beside QtCore's loading.
    enum class Loading : std::uint8_t { Native, Emulated, Sanitized } loading = Loading::Native;
    QString startFailure;    // why the program could not be started, if it could not
};

// Every allowance the judge makes, in real milliseconds, each with its
// cause; tests choose among them by name.
struct Tolerance
{
    double lateStampMs = 0; // a line stamped late: the event after it looks early
    double lateWakeMs = 0;  // a thread woken late: the event after it comes late
    double typicalMs = 0;   // how far the median event of a kind may stray
    double startupMs = 0;   // exec to the first line
};

namespace allowance {

// Measured on the development machine (2 cores, the stamps this harness
// takes): exec to the first line 12 to 20 ms, most of it loading QtCore;
// a stamp 0.1 ms late; libfaketime's cost per sleep about 0.2 ms, so the
// median hand-over comes 0.25 ms after the region comes free and the
// median rest ends 0.5 ms after it was due; the second line of a report
// 0.03 ms after the first.
//
// The timing tests run side by side (ctest --parallel on two cores), the
// tests that keep a core busy apart from them.
constexpr Tolerance quiet = {
    30,  // the reader's thread waits for a core that another test's harness or
         // program holds: up to 20 ms seen with four whole runs side by side
    40,  // the program's thread likewise, and its sleep's timer slack on top
    2,   // the median event: libfaketime's cost per sleep, 0.25 ms, with room
         // for a slower machine's, without hiding a schedule off by 10 ms
    100, // exec to the first line: QtCore's loading, up to 50 ms with other
         // tests starting beside it
};
// Both cores kept busy by stress-ng (the load test): a thread, the test's
// own included, waits for a whole time slice or more.
constexpr Tolerance busy = {50, 100, 2, 200};
// 300 s on the real clock, run beside the whole sped-up suite.
constexpr Tolerance realClock = {50, 100, 2, 100};
// Start-up beyond the program's own: a command it runs through (env, bash,
// script, taskset) execs once more and loads its own libraries.
constexpr double wrapperStartupMs = 100;
// A line passed on by such a command (a terminal, script and sed between
// the program and the test) waits for that command to be scheduled too:
// seen 19 ms with four tests side by side.
constexpr double wrapperStampMs = 25;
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
// x10, where a start two program seconds late is 200 ms late, twice the
// start-up allowance. On a busy machine, x20, so that a visit (50 ms)
// still outlasts a late stamp there.
constexpr double speedUp = 25;
constexpr double startSpeedUp = 10;
constexpr double busySpeedUp = 20;
// Events of a kind there must be before their median speaks for the run:
// with nine, four may come as late as the per-event allowance lets them.
constexpr int typicalFrom = 9;
// A program dies of a terminating signal within this: the signal is
// delivered at once; the rest is the kernel tearing down four threads and
// the harness seeing it, on a loaded machine.
constexpr double promptlyMs = 500;

} // namespace allowance

// The tolerances on the unaltered clock.
Tolerance realClockTolerance();

// How to read a transcript's stamps: the clock's speed-up, and the
// tolerances that apply.
struct Clock
{
    double speed = 1; // program seconds per real second (libfaketime's factor)
    Tolerance tolerance = realClockTolerance();
};

// What a sound run of this kind looks like.
struct Expectation
{
    bool output = true;    // false: standard output goes nowhere the test can read
    bool wholeRun = true;  // false: the run is cut short on purpose
    int exitCode = 0;      // of a normal exit
    int signal = 0;        // the signal the run ends by, instead of an exit
};

// A run that ends by `signal`, cut short on purpose.
Expectation endedBy(int signal);

// Every way the transcript breaks what the program promises; empty if none.
// A function of its arguments alone.
// The schedule it is held to is the program's own: each visit holds the
// region one second, then its worker rests rand() % 5 + 1 seconds, the
// draws coming from the C library's unseeded generator in the order of the
// visits, and the lock lets a waiting worker in as soon as it comes free.
QStringList judge(const Transcript &transcript, const Clock &clock,
                  const Expectation &expectation = Expectation());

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
