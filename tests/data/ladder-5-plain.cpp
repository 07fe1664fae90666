// Mendrel's ladder, rung 5: tools/ladder.py reads this line.
// A fair lock: ladder/README.md says what to do, and gives a hint.
#include <QThread>

#include <atomic>
#include <cstdlib>
#include <iostream>

#include <unistd.h>

// A ticket lock on plain counters.
class Lock
{
public:
    void lock()
    {
        const unsigned mine = next++;
        while (serving != mine)
            ; // spin
    }

    void unlock()
    {
        ++serving;
    }

private:
    volatile unsigned next = 0; // volatile, so that the loop reads them again
    volatile unsigned serving = 0;
};

Lock mutex; // the workers' lock, and main's at the end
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
            mutex.lock();
            Reportar(mNumero);
            mutex.unlock();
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
    mutex.lock();
    std::_Exit(EXIT_SUCCESS);
}
