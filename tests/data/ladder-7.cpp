// Mendrel's ladder, rung 7: tools/ladder.py reads this line.
// A lock that sleeps: ladder/README.md says what to do, and gives a hint.
#include <QThread>

#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <iostream>

#include <unistd.h>

// A lock that sleeps: a ticket each, as at a counter; a waiter sleeps on
// the condition variable until its number is served, and letting go
// serves the next and wakes the waiters to see whose turn it is.
class Lock
{
public:
    void lock()
    {
        std::unique_lock<std::mutex> held(guard);
        const unsigned mine = next++;
        turn.wait(held, [&] { return serving == mine; });
    }

    void unlock()
    {
        {
            std::lock_guard<std::mutex> held(guard);
            ++serving;
        }
        turn.notify_all();
    }

private:
    std::mutex guard;
    std::condition_variable turn;
    unsigned next = 0;
    unsigned serving = 0;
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
