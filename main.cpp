#include <QMutex>
#include <QThread>

#include <cstdlib>
#include <iostream>

#include <unistd.h>

// Both Qt 5 and Qt 6 construct QMutex non-recursive by default. Its
// constructor is constexpr and cannot throw.
QMutex mutex; // NOLINT(cert-err58-cpp)
int VariableCritica = 0;

// The caller holds mutex for the whole visit, sleep included.
void Reportar(int pNumThread)
{
    VariableCritica = pNumThread;
    std::cout << "Thread " << pNumThread << " En Region Critica " << std::endl;
    std::cout << "Var " << VariableCritica << std::endl;
    // glibc's sleep() is MT-unsafe only around SIGCHLD, which is never handled here.
    sleep(1); // NOLINT(concurrency-mt-unsafe)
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
            // glibc's rand() locks its state; one unseeded generator shared by
            // the workers is intended.
            const int rest = rand() % 5 + 1; // NOLINT(cert-msc30-c,cert-msc50-cpp,concurrency-mt-unsafe)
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
        sleep(1); // NOLINT(concurrency-mt-unsafe): as in Reportar
    }

    // The workers never stop, and destroying a running QThread aborts.
    // Taking the lock waits for the report in progress to finish, so the
    // output ends on a whole report; _Exit then ends the process with the
    // workers, without running any destructor that could outlive them.
    mutex.lock();
    std::_Exit(EXIT_SUCCESS);
}
