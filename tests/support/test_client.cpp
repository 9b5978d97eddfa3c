#include "tests/support/test_client.h"

#include <algorithm>
#include <memory>

#include "common/text.h"

namespace latch::test {

template <class F>
auto TestClient::run(F work) -> std::future<decltype(work())> {
    auto task = std::make_shared<std::packaged_task<decltype(work())()>>(std::move(work));
    auto future = task->get_future();
    {
        std::lock_guard lock(mutex_);
        queue_.push_back([task] { (*task)(); });
    }
    wake_.notify_one();
    return future;
}

TestClient::TestClient(const std::string& pipeName) {
    std::promise<void> started;
    thread_ = std::thread([this, &started, pipeName] {
        threadId_ = platform::currentThreadId();
        try {
            pipe_ = platform::PipeConnection::connect(pipePath(fromUtf8(pipeName)));
            connected_ = true;
        } catch (const platform::SystemError&) {
            connected_ = false;
        }
        started.set_value();
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) {
                    break;
                }
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            work();
        }
        pipe_ = platform::PipeConnection();
    });
    started.get_future().wait();
}

TestClient::~TestClient() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

Request TestClient::request(std::uint32_t command, std::u16string_view name) const {
    Request r;
    r.threadId = threadId_;
    r.command = command;
    r.setName(name);
    return r;
}

bool TestClient::sendRaw(std::vector<std::byte> bytes) {
    return run([this, bytes = std::move(bytes)] { return pipe_.write(bytes); }).get();
}

bool TestClient::send(const Request& request) {
    const auto bytes = request.bytes();
    return sendRaw(std::vector<std::byte>(bytes.begin(), bytes.end()));
}

std::future<std::optional<std::vector<std::byte>>> TestClient::receive(std::size_t capacity) {
    return run([this, capacity]() -> std::optional<std::vector<std::byte>> {
        std::vector<std::byte> buffer(capacity);
        const auto size = pipe_.read(buffer);
        if (!size) {
            return std::nullopt;
        }
        buffer.resize(std::min(*size, buffer.size()));
        return buffer;
    });
}

void TestClient::disconnect() {
    run([this] { pipe_ = platform::PipeConnection(); }).get();
}

}  // namespace latch::test
