#ifndef RUNNER_H
#define RUNNER_H

#include "judge.h"

// Something done to the running program once this many lines have come.
struct Disturbance
{
    int afterLine = 0;
    int signal = 0;        // SIGSTOP is followed by SIGCONT after `pause`
    double pause = 0;      // real seconds
};

struct Run
{
    QString program;       // default: the program under test (MENDREL_BIN)
    QStringList arguments;
    Clock clock;
    QStringList prefix;    // a command to run the program through, e.g. taskset
    bool relays = false;   // the prefix passes the lines on (a pipe through
                           // head) rather than exec'ing the program
    QString outputFile;    // standard output goes here instead of a pipe
    bool terminal = false; // standard output a terminal (a pseudo-terminal
                           // the runner reads as it reads the pipe)
    bool stamped = true;   // false: the prefix passes output on only at the end
    QVector<Disturbance> disturbances;
};

// Starts the program (MENDREL_BIN, under MENDREL_EMULATOR if set), at the
// given clock speed through libfaketime (MENDREL_FAKETIME), and stamps every
// line as it arrives.
Transcript runMendrel(const Run &run);

// A run with no arguments on the accelerated clock.
Run fastRun();

struct Verdict
{
    QString failures; // empty for a sound run
    // Not empty when the machine was too busy to judge time: a plain C++
    // program on the same schedule (MENDREL_CONTROL), run beside the
    // program the same way, broke the allowances too. Says what it saw.
    QString tooBusy;
};

// Runs and judges, with the control beside a whole run; logs a summary.
Verdict verdict(const Run &run, const Expectation &expectation = Expectation());

// In a test function: runs and judges as verdict() does; skips the test
// when the machine was too busy to judge time, and fails it with what went
// wrong when the run broke what the program promises.
// Once, at the end of a test function: it declares `verdict_` there.
#define VERIFY_RUN(...) \
    const Verdict verdict_ = verdict(__VA_ARGS__); \
    if (!verdict_.tooBusy.isEmpty()) \
        QSKIP(qPrintable(verdict_.tooBusy)); \
    QVERIFY2(verdict_.failures.isEmpty(), qPrintable(verdict_.failures))

#endif
