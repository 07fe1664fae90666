// The least QtCore program: what Mendrel cannot go below.
#include <QMutex>

#include <iostream>

int main()
{
    QMutex mutex;
    mutex.lock();
    std::cout << "Thread 1 En Region Critica " << std::endl;
    mutex.unlock();
    return 0;
}
