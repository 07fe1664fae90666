#include <QThread>

#include <atomic>
#include <cstdlib>
#include <iostream>

#include <unistd.h>

// A test-and-set spin lock: test_and_set() sets the flag and says whether
// it was set already. A worker spins until it is the one that set it, and
// clears it to let go; nobody queues, whoever tests first after the clear
// gets in.
std::atomic_flag busy = ATOMIC_FLAG_INIT;

void lock()
{
    while (busy.test_and_set(std::memory_order_acquire))
        ; // spin
}

void unlock()
{
    busy.clear(std::memory_order_release);
}
int VariableCritica = 0;

// The caller holds the lock for the whole visit, sleep included.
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
            lock();
            Reportar(mNumero);
            unlock();
            // No rest: straight back for the lock.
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
    // main does not take the lock: nobody queues, and it could spin past
    // the end while the workers pass the lock among themselves. _Exit ends
    // the process with the workers, without running any destructor.
    std::_Exit(EXIT_SUCCESS);
}
