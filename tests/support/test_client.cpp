/*
 * Queues closures for one worker thread, which connects the pipe and is then the only thread to
 * read, write or replace it. Sending and disconnecting block until their closure has run, while
 * receive hands back its future, so a test can act elsewhere while a read is pending. Closures run
 * strictly in order, so a send or disconnect queued behind an unfinished read waits for that read.
 */
#include "tests/support/test_client.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "common/text.h"
#include "protocol/protocol.h"

namespace latch::test {

template <class F>
auto TestClient::run(F work) -> std::future<decltype(work())> {
    // std::function needs a copyable target and a packaged_task can only be moved, so the queue
    // holds a shared pointer to it.
    auto task = std::make_shared<std::packaged_task<decltype(work())()>>(std::move(work));
    auto future = task->get_future();
    {
        std::lock_guard lock(mutex);
        queue.push_back([task] { (*task)(); });
    }
    wake.notify_one();
    return future;
}

TestClient::TestClient(const std::string& pipeName) {
    std::promise<void> started;
    thread = std::thread([this, &started, pipeName] {
        clientThreadId = platform::currentThreadId();
        try {
            pipe = platform::PipeConnection::connect(pipePath(fromUtf8(pipeName)));
            isConnected = true;
        } catch (const platform::SystemError&) {
            isConnected = false;
        }
        // Set only after the thread id and connection result are written; the constructor waits
        // for it, so both can be read afterwards without the mutex.
        started.set_value();
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return stopping || !queue.empty(); });
                // An empty queue here means stopping is set. Work queued before that still runs
                // first, so the destructor's join also waits for it.
                if (queue.empty()) {
                    break;
                }
                work = std::move(queue.front());
                queue.pop_front();
            }
            work();
        }
        pipe = platform::PipeConnection();
    });
    started.get_future().wait();
}

TestClient::~TestClient() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_one();
    thread.join();
}

Request TestClient::request(std::uint32_t command, std::u16string_view name) const {
    Request r;
    r.threadId = clientThreadId;
    r.command = command;
    r.setName(name);
    return r;
}

bool TestClient::sendRaw(std::vector<std::byte> bytes) {
    return run([this, bytes = std::move(bytes)] { return pipe.write(bytes); }).get();
}

bool TestClient::send(const Request& request) {
    const auto bytes = request.bytes();
    return sendRaw(std::vector<std::byte>(bytes.begin(), bytes.end()));
}

std::future<std::optional<std::vector<std::byte>>> TestClient::receive(std::size_t capacity) {
    return run([this, capacity]() -> std::optional<std::vector<std::byte>> {
        std::vector<std::byte> buffer(capacity);
        const auto size = pipe.read(buffer);
        if (!size) {
            return std::nullopt;
        }
        buffer.resize(std::min(*size, buffer.size()));
        return buffer;
    });
}

void TestClient::disconnect() {
    run([this] { pipe = platform::PipeConnection(); }).get();
}

std::optional<std::string> readStateDocument(TestClient& client) {
    std::string document;
    std::uint32_t parts = 0;
    for (;;) {
        // One byte above the limit, so an oversized message stays longer than kMaxMessage instead
        // of being cut to a permitted length.
        auto message = client.receive(protocol::kMaxMessage + 1);
        if (!readyWithin(message, std::chrono::seconds(20))) {
            return std::nullopt;
        }
        const auto bytes = message.get();
        if (!bytes) {
            return std::nullopt;
        }
        if (const auto payload = protocol::partPayload(*bytes)) {
            document += *payload;
            ++parts;
            continue;
        }
        Request end;
        // Checked before the copy, which would otherwise read past a shorter message.
        if (bytes->size() != kRequestSize) {
            return std::nullopt;
        }
        std::memcpy(&end, bytes->data(), kRequestSize);
        const protocol::EndFields fields = protocol::endFields(end);
        // The end record must match what arrived: after parts with payloads of 600 and 400 bytes,
        // it has to say 2 parts and 1000 bytes.
        if (end.command != protocol::StateEnd || fields.parts != parts ||
            fields.documentBytes != document.size()) {
            return std::nullopt;
        }
        return document;
    }
}

}  // namespace latch::test
