// The least plain C++ program: the floor of the plain peer.
#include <iostream>
#include <mutex>

int main()
{
    std::mutex mutex;
    const std::lock_guard<std::mutex> lock(mutex);
    std::cout << "Thread 1 En Region Critica " << std::endl;
    return 0;
}
