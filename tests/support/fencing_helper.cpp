// A holder for the fencing test, which pauses it while it holds the lock.
//
//   fencing_helper PIPE LOCK FILE DATA
//       takes LOCK of the latchyard serving PIPE through a NamedMutex (waiting as long as it
//       takes), prints "token T" with the hold's fencing token, then waits for a line on
//       stdin (the go signal) and writes DATA to the fenced FILE with T, as a holder that
//       believes it still holds the lock would; prints "accepted" or "refused" and ends.
//
// It never looks whether it still holds the lock before it writes: a holder that was paused
// cannot know in time, which is what the fence is for.
// Exit status 0 once it has written or been refused, 1 when something failed, 2 on a wrong
// command line.
#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>

#include "latch/named_mutex.h"
#include "tests/support/fenced_file.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: fencing_helper PIPE LOCK FILE DATA\n";
        return 2;
    }
    try {
        latch::NamedMutex lock(argv[1], argv[2], std::chrono::seconds(20));
        lock.lock();
        const std::uint64_t token = lock.token();
        std::cout << "token " << token << std::endl;
        std::string go;
        if (!std::getline(std::cin, go)) {
            std::cerr << "fencing_helper: no go signal\n";
            return 1;
        }
        const bool accepted = latch::test::fencedWrite(argv[3], token, argv[4]);
        std::cout << (accepted ? "accepted" : "refused") << std::endl;
        lock.unlock();
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "fencing_helper: " << error.what() << '\n';
        return 1;
    }
}
