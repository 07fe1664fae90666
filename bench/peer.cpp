// Mendrel's schedule in plain C++ (std::thread, std::mutex, no QtCore): a
// yardstick for what the schedule itself costs.
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace {

std::mutex mutex;
int shared = 0;

void visit(int number)
{
    shared = number;
    std::cout << "Thread " << number << " En Region Critica " << std::endl;
    std::cout << "Var " << shared << std::endl;
    sleep(1);
}

[[noreturn]] void work(int number)
{
    for (;;) {
        mutex.lock();
        visit(number);
        mutex.unlock();
        const int rest = rand() % 5 + 1;
        sleep(static_cast<unsigned>(rest));
    }
}

} // namespace

int main()
{
    std::thread(work, 1).detach();
    std::thread(work, 2).detach();
    std::thread(work, 3).detach();
    for (int seconds = 300; seconds > 0; --seconds)
        sleep(1);
    mutex.lock();
    std::_Exit(EXIT_SUCCESS);
}
