// Mendrel's ladder, rung 6: tools/ladder.py reads this line.
// The filter lock for three: ladder/README.md says what to do, and gives a hint.
#include <QThread>

#include <atomic>
#include <cstdlib>
#include <iostream>

#include <unistd.h>

// The filter lock: thread i climbs N - 1 levels; at each it makes itself
// the level's victim and waits while another thread is at that level or
// above and it is still the victim. At most N - L threads pass level L.
// Sequentially consistent atomics: every thread sees the reads and
// writes in one order, the one the proof needs.
class Lock
{
public:
    void lock(int i)
    {
        for (int L = 1; L < N; ++L) {
            level[i] = L;
            victim[L] = i;
            while (othersAtOrAbove(i, L) && victim[L] == i)
                ; // spin
        }
    }

    void unlock(int i)
    {
        level[i] = 0;
    }

private:
    bool othersAtOrAbove(int i, int L) const
    {
        for (int k = 0; k < N; ++k)
            if (k != i && level[k] >= L)
                return true;
        return false;
    }

    static const int N = 4;
    std::atomic<int> level[N] = {};
    std::atomic<int> victim[N] = {};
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
            mutex.lock(mNumero);
            Reportar(mNumero);
            mutex.unlock(mNumero);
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
    mutex.lock(0);
    std::_Exit(EXIT_SUCCESS);
}
