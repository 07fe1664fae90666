// The least QtCore program that reports from a started QThread: a design
// built on QThread cannot start faster than this.
#include <QMutex>
#include <QThread>

#include <iostream>

class Reporter : public QThread
{
public:
    void run() override
    {
        const QMutexLocker locker(&mutex);
        std::cout << "Thread 1 En Region Critica " << std::endl;
    }

private:
    QMutex mutex;
};

int main()
{
    Reporter reporter;
    reporter.start();
    reporter.wait();
    return 0;
}
