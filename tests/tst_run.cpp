#include "transcript.h"

#include <QtTest>

// Whole runs of the built program, each judged line by line.
class TestRun : public QObject
{
    Q_OBJECT

private slots:
    void arguments_data();
    void arguments();
    void realClock();
};

namespace {

void verifyRun(const QStringList &arguments, const Clock &clock)
{
    const Transcript transcript = runMendrel(arguments, clock);
    const QStringList problems = judge(transcript, clock);
    QString report = QStringLiteral("%1 reports in %2 real seconds")
                             .arg(transcript.lines.size() / 2)
                             .arg(transcript.duration, 0, 'f', 2);
    qInfo("%s", qPrintable(report));
    report += QStringLiteral("; ") + problems.mid(0, 20).join(QLatin1Char('\n'));
    if (problems.size() > 20)
        report += QStringLiteral("\n... and %1 more").arg(problems.size() - 20);
    QVERIFY2(problems.isEmpty(), qPrintable(report));
}

} // namespace

// Arguments are ignored: every vector gives a sound run.
void TestRun::arguments_data()
{
    QTest::addColumn<QStringList>("arguments");

    QTest::newRow("none") << QStringList();
    QTest::newRow("options") << QStringList{"--help", "-h", "--version", "-v", "--", "-"};
    QTest::newRow("odd strings") << QStringList{"", " ", "\n", "Thread 1 En Region Critica ",
                                                "$(false)", "ñandú €", "%s%n"};
    QStringList many;
    for (int i = 0; i < 1000; ++i)
        many << QString::number(i);
    QTest::newRow("a thousand") << many;
    QTest::newRow("one long") << QStringList(QString(100000, QLatin1Char('x')));
}

void TestRun::arguments()
{
    QFETCH(QStringList, arguments);
    verifyRun(arguments, fastClock());
}

// One run of 300 seconds on the unaltered clock.
void TestRun::realClock()
{
    verifyRun({}, Clock());
}

QTEST_GUILESS_MAIN(TestRun)
#include "tst_run.moc"
