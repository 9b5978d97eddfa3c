// Takes the lock "consumer" of the latchyard serving argv[1] and checks, from another thread
// (another client), that it is held; prints "held" and exits 0 when so.
#include <latch/named_mutex.h>

#include <cstdio>
#include <mutex>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    try {
        latch::NamedMutex door(argv[1], "consumer");
        std::scoped_lock hold(door);
        bool busy = false;
        std::thread([&] {
            busy = !door.try_lock();
            if (!busy) {
                door.unlock();
            }
        }).join();
        std::puts(busy ? "held" : "not held");
        return busy ? 0 : 1;
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "consumer: %s\n", error.what());
        return 3;
    }
}
