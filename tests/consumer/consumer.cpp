// Takes the lock "consumer" of the latchyard serving argv[1] and checks, from another thread
// (another client), that it is held; then a share of "consumer-tree", which the other thread
// shares but cannot hold alone. Prints "held" and exits 0 when all is so.
#include <latch/named_mutex.h>
#include <latch/named_shared_mutex.h>

#include <cstdio>
#include <mutex>
#include <shared_mutex>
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
        latch::NamedSharedMutex tree(argv[1], "consumer-tree");
        std::shared_lock read(tree);
        bool shares = false;
        bool alone = true;
        std::thread([&] {
            shares = tree.try_lock_shared();
            if (shares) {
                tree.unlock_shared();
            }
            alone = tree.try_lock();
            if (alone) {
                tree.unlock();
            }
        }).join();
        busy = busy && shares && !alone;
        std::puts(busy ? "held" : "not held");
        return busy ? 0 : 1;
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "consumer: %s\n", error.what());
        return 3;
    }
}
