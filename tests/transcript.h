#ifndef TRANSCRIPT_H
#define TRANSCRIPT_H

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QVector>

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
    QByteArray unterminated; // output after the last newline: a torn line
    QByteArray standardError;
    QProcess::ExitStatus exitStatus = QProcess::NormalExit;
    int exitCode = 0;
    double duration = 0; // real seconds from start to exit
    bool timedOut = false;
};

// How to read a transcript's stamps.
struct Clock
{
    double speed = 1;      // program seconds per real second (libfaketime's factor)
    double jitter = 0.05;  // program seconds a stamp may be off by
    double startup = 1.0;  // real seconds allowed from exec to the first line
};

// Starts the program (MENDREL_BIN, under MENDREL_EMULATOR if set), at the
// given clock speed through libfaketime (MENDREL_FAKETIME), and stamps every
// line as it arrives.
Transcript runMendrel(const QStringList &arguments, const Clock &clock);

// Every way the transcript breaks what the program promises; empty if none.
QStringList judge(const Transcript &transcript, const Clock &clock);

// The clock for accelerated runs.
Clock fastClock();

#endif
