// Test support: a client of latchyard that runs on a thread of its own, so that its requests
// carry a real thread id that lives as long as the client does, and a test can keep several
// clients in flight at once (one waiting for a lock while another releases it).
//
// Thread safety: the methods may be called from any one thread; each runs its work on the
// client's own thread, in order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.h"
#include "platform/system.h"
#include "protocol/request.h"

namespace latch::test {

class TestClient {
  public:
    // Connects from the client's thread; connected() tells whether that worked.
    explicit TestClient(const std::string& pipeName);
    // Closes the connection and ends the client's thread.
    ~TestClient();

    bool connected() const { return isConnected; }
    platform::ThreadId threadId() const { return clientThreadId; }

    // A request from this client's thread for `name` with `command`.
    Request request(std::uint32_t command, std::u16string_view name = u"") const;

    // Sends bytes as one message; true when the write succeeded.
    bool sendRaw(std::vector<std::byte> bytes);
    bool send(const Request& request);
    bool send(std::uint32_t command, std::u16string_view name = u"") {
        return send(request(command, name));
    }

    // Starts reading one message of up to `capacity` bytes (the rest of a longer one is
    // dropped); the future has its bytes, or nullopt when the read failed.
    std::future<std::optional<std::vector<std::byte>>> receive(std::size_t capacity = 1024);
    // Closes the client's end of the connection.
    void disconnect();

  private:
    template <class F>
    auto run(F work) -> std::future<decltype(work())>;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    platform::PipeConnection pipe;
    bool isConnected = false;
    platform::ThreadId clientThreadId = 0;
    std::thread thread;
};

// Waits at most `timeout` for `future`; true when it became ready.
template <class T>
bool readyWithin(std::future<T>& future, std::chrono::milliseconds timeout) {
    return future.wait_for(timeout) == std::future_status::ready;
}

// Reads one whole state on `client`'s raw connection: its parts' payloads together, checked
// against its end record. nullopt when it does not come whole within 20 s.
std::optional<std::string> readStateDocument(TestClient& client);

}  // namespace latch::test
