#include "tests/stress/hostile.h"

#include <array>
#include <chrono>
#include <cstring>
#include <random>

#include "platform/pipe.h"
#include "protocol/request.h"

namespace latch::stress {

namespace {

using namespace std::chrono_literals;

// Names of the hostile connections' own: the well-behaved clients' lock is never touched, so
// its counter stays theirs alone.
const std::array<std::u16string, 4> kNames = {u"hostile-a", u"hostile-b", u"", u"H\u0142"};

class Script {
  public:
    Script(std::mt19937& random, std::vector<platform::ThreadId> threadIds)
        : random(random), threadIds(std::move(threadIds)) {}

    // One connection: connects, sends 0 to 8 messages, then drops it.
    void run(const std::u16string& path, HostileTally& tally) {
        platform::PipeConnection pipe;
        try {
            pipe = platform::PipeConnection::connect(path);
        } catch (const platform::SystemError&) {
            ++tally.refusedConnects;
            return;
        }
        ++tally.connections;
        if (pick(0, 3) == 0) {
            // The lock is opened by a thread that then ends while its connection lives on:
            // whatever comes next, the session must close for that thread.
            bool sent = false;
            std::thread([&] {
                Request open = record(platform::currentThreadId(), protocol::Open);
                sent = pipe.write(open.bytes());
            }).join();
            if (!sent) {
                return;
            }
            ++tally.messages;
        }
        const int steps = pick(0, 7);
        for (int step = 0; step < steps; ++step) {
            const std::vector<std::byte> message = nextMessage();
            if (!pipe.write(message)) {
                return;  // the server has ended the session
            }
            ++tally.messages;
            if (awaitEcho) {
                // A grant may take long (another hostile session may hold the name until its
                // thread ends): wait briefly, then go on or drop the connection while waiting.
                std::array<std::byte, 1024> echo;
                pipe.read(echo, std::chrono::milliseconds(pick(0, 20)));
            }
        }
    }

  private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }

    std::uint32_t any32() { return static_cast<std::uint32_t>(random()); }

    platform::ThreadId threadId() { return threadIds[pick(0, int(threadIds.size()) - 1)]; }

    std::uint32_t command() {
        static constexpr std::array<std::uint32_t, 7> kCodes = {protocol::Open, protocol::Lock,       protocol::Unlock,    protocol::Close,
                                                                4,    0x7fffffff, 0xffffffff};
        return pick(0, 7) == 7 ? any32() : kCodes[pick(0, kCodes.size() - 1)];
    }

    Request record(platform::ThreadId id, std::uint32_t code) {
        Request r;
        r.threadId = id;
        r.command = code;
        if (pick(0, 3) == 0) {
            // Any code units, a NUL among them or none at all.
            for (char16_t& unit : r.name) {
                unit = static_cast<char16_t>(pick(0, 3) == 0 ? 0 : any32());
            }
        } else {
            r.setName(kNames[pick(0, kNames.size() - 1)]);
        }
        return r;
    }

    static std::vector<std::byte> bytesOf(const Request& r) {
        return std::vector<std::byte>(r.bytes().begin(), r.bytes().end());
    }

    std::vector<std::byte> nextMessage() {
        awaitEcho = false;
        const platform::ThreadId own = platform::currentThreadId();
        switch (pick(0, 6)) {
            case 0: {  // random bytes of a random size, 520 included
                std::vector<std::byte> bytes(pick(0, 1) ? pick(1, 1024) : kRequestSize);
                for (std::byte& b : bytes) {
                    b = static_cast<std::byte>(any32());
                }
                return bytes;
            }
            case 1:  // any record: every code, any thread id
                return bytesOf(record(threadId(), command()));
            case 2: {  // a record cut short, or with bytes after it
                std::vector<std::byte> bytes = bytesOf(record(threadId(), command()));
                if (pick(0, 1)) {
                    bytes.resize(pick(1, kRequestSize - 1));
                } else {
                    bytes.resize(pick(kRequestSize + 1, 1024), std::byte{0x5a});
                }
                return bytes;
            }
            case 3:
            case 4:  // a proper Open of its own, so that later messages meet an open lock
                return bytesOf(record(own, protocol::Open));
            case 5:
                awaitEcho = true;
                return bytesOf(record(own, protocol::Lock));
            default:
                return bytesOf(record(own, pick(0, 1) ? protocol::Unlock : protocol::Close));
        }
    }

    std::mt19937& random;
    std::vector<platform::ThreadId> threadIds;
    bool awaitEcho = false;
};

}  // namespace

HostileTraffic::HostileTraffic(std::u16string pipePath, unsigned workers, std::uint64_t connections,
                               std::uint32_t seed, platform::ProcessId serverProcess)
    : path(std::move(pipePath)), serverProcess(serverProcess), workerIds(workers) {
    for (unsigned i = 0; i < workers; ++i) {
        const std::uint64_t share = connections / workers + (i < connections % workers ? 1 : 0);
        threads.emplace_back([this, i, share, seed] { work(i, share, seed + i); });
    }
}

void HostileTraffic::join() {
    for (std::thread& thread : threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void HostileTraffic::work(unsigned index, std::uint64_t connections, std::uint32_t seed) {
    workerIds[index] = platform::currentThreadId();
    // The id of a thread of this process that has ended.
    platform::ThreadId ended = 0;
    std::thread([&ended] { ended = platform::currentThreadId(); }).join();

    std::mt19937 random(seed);
    for (std::uint64_t c = 0; c < connections; ++c) {
        std::vector<platform::ThreadId> ids = {0,
                                               platform::currentThreadId(),
                                               ended,
                                               serverProcess,
                                               1,
                                               static_cast<platform::ThreadId>(random()),
                                               workerIds[random() % workerIds.size()]};
        Script(random, std::move(ids)).run(path, counts);
    }
}

}  // namespace latch::stress
