// Mendrel's ladder, rung 2, seed 3: tools/ladder.py reads this line.
// Mend the deadlock: ladder/README.md says what to do, and gives a hint.
#include <QMutex>
#include <QThread>

#include <cstdlib>
#include <iostream>

#include <unistd.h>

QMutex mutex; // non-recursive: QMutex's default in Qt 5 and Qt 6
QMutex other; // a second lock, taken with the first
int VariableCritica = 0;

// The caller holds mutex for the whole visit, sleep included.
void Reportar(int pNumThread)
{
    VariableCritica = pNumThread;
    std::cout << "Thread " << pNumThread << " En Region Critica " << std::endl;
    std::cout << "Var " << VariableCritica << std::endl;
    sleep(1);
}

class ThreadR : public QThread
{
public:
    explicit ThreadR(int pNumThread) : mNumero(pNumThread) {}

    void run() override
    {
        for (;;) {
            // Every worker takes them in one order, mutex first: nobody
            // can hold other while waiting for mutex.
            mutex.lock();
            QThread::msleep(10); // a moment to get ready for the second
            other.lock();
            Reportar(mNumero);
            other.unlock();
            mutex.unlock();
            // The workers take turns drawing from the C library's one
            // generator, never seeded: every run draws the same rests, in
            // the order of the visits, and the test tools replay them.
            const int rest = rand() % 5 + 1;
            QThread::sleep(static_cast<unsigned long>(rest));
        }
    }

private:
    int mNumero;
};

int main(int argc, char *argv[])
{
    Q_UNUSED(argc);
    Q_UNUSED(argv);

    ThreadR uno(1);
    ThreadR dos(2);
    ThreadR tres(3);
    uno.start();
    dos.start();
    tres.start();

    int segundos = 300;
    while (segundos > 0) {
        --segundos;
        sleep(1);
    }

    // The workers never stop, and destroying a running QThread aborts.
    // Taking the lock waits for the report in progress to finish, so the
    // output ends on a whole report; _Exit then ends the process with the
    // workers, without running any destructor that could outlive them.
    // Deadlocked workers hold the locks for good, nobody mid-report:
    // take both as a worker does, but give up after three seconds.
    for (int ms = 0; ms < 3000; ++ms) {
        if (mutex.tryLock()) {
            if (other.tryLock())
                break;
            mutex.unlock();
        }
        QThread::msleep(1);
    }
    std::_Exit(EXIT_SUCCESS);
}
