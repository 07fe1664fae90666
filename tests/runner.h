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
    QStringList arguments;
    Clock clock;
    QStringList prefix;    // a command to run the program through, e.g. taskset
    bool relays = false;   // the prefix passes the lines on (a terminal, a
                           // pipe) rather than exec'ing the program
    QString outputFile;    // standard output goes here instead of a pipe
    bool stamped = true;   // false: the prefix passes output on only at the end
    QVector<Disturbance> disturbances;
};

// Starts the program (MENDREL_BIN, under MENDREL_EMULATOR if set), at the
// given clock speed through libfaketime (MENDREL_FAKETIME), and stamps every
// line as it arrives.
Transcript runMendrel(const Run &run);

// A run with no arguments on the accelerated clock.
Run fastRun();

// Runs and judges; logs a summary and returns the failure message, or an
// empty string for a sound run.
// `kept`, if given, receives the transcript.
QString verdict(const Run &run, const Expectation &expectation = Expectation(),
                Transcript *kept = nullptr);

#endif
