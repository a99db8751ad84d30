// Faults in a thread of its own while the main thread goes on and returns
// 0: the process must still end with a status other than 0.
#include <chrono>
#include <cstdio>
#include <thread>

int main() {
    std::thread([] {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    }).detach();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::puts("crash_probe: the main thread ended normally");
    return 0;
}
