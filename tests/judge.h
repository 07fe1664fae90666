#ifndef JUDGE_H
#define JUDGE_H

#include <QByteArray>
#include <QPair>
#include <QProcess>
#include <QStringList>
#include <QVector>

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
    enum class Loading { Native, Emulated, Sanitized } loading = Loading::Native;
    QString startFailure;    // why the program could not be started, if it could not
};

// Every allowance the judge makes, in real milliseconds. The figures live
// in one place, at the top of judge.cpp; tests choose among them by name.
struct Tolerance
{
    double lateStampMs = 0; // a line stamped late: the event after it looks early
    double lateWakeMs = 0;  // a thread woken late: the event after it comes late
    double typicalMs = 0;   // how far the median event of a kind may stray
    double startupMs = 0;   // exec to the first line
};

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
