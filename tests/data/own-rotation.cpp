#include <QThread>

#include <atomic>
#include <cstdlib>
#include <iostream>

#include <unistd.h>

// Strict rotation: one turn, passed round. Worker n spins until the turn
// is its own, and passes it to the next when it leaves: 1, 2, 3, then 1
// again, whether the next one wants in or not.
std::atomic<int> turn{1};
int VariableCritica = 0;

// The caller has the turn for the whole visit, sleep included.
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
            while (turn.load() != mNumero)
                ; // spin
            Reportar(mNumero);
            turn.store(mNumero % 3 + 1);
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
    // main has no turn to wait for: it ends as the countdown does. _Exit
    // ends the process with the workers, without running any destructor.
    std::_Exit(EXIT_SUCCESS);
}
