/*
 * Runs a minimal FIFO lock in a peer process, with one thread per connection and a single Queue
 * shared by them all. A Lock either takes the free lock or leaves its record in the queue, and the
 * thread that later frees the lock writes the echo to the next waiter itself. Connections are held
 * by shared_ptr, because a queued one may be written to by a thread other than its own.
 */
#include "bench/handoff.h"

#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/listener.h"
#include "platform/pipe.h"
#include "platform/system.h"
#include "protocol/request.h"
#include "common/text.h"

namespace latch::bench {

namespace {

// One lock: its holder and its waiters with the Lock record each sent, to echo as it came.
struct Queue {
    struct Waiter {
        std::shared_ptr<platform::PipeConnection> connection;
        Request lock;
    };
    // Guards holder and waiters. Waiters exist only while there is a holder, so a free lock can be
    // granted without looking at the queue.
    std::mutex mutex;
    std::shared_ptr<platform::PipeConnection> holder;
    std::deque<Waiter> waiters;
};

void serve(std::shared_ptr<platform::PipeConnection> connection, Queue& queue) {
    Request record;
    while (connection->read(record.bytes()) == kRequestSize) {
        if (record.command == protocol::Lock) {
            std::unique_lock lock(queue.mutex);
            if (queue.holder) {
                // The record is copied, as the next read overwrites the local one. Reading goes on
                // while queued, which is how a waiter's disconnect is noticed.
                queue.waiters.push_back({connection, record});
                continue;
            }
            queue.holder = connection;
            // Echoes are written outside the mutex, so a slow client does not hold up the other
            // threads' queue work.
            lock.unlock();
            connection->write(record.bytes());
        } else if (record.command == protocol::Unlock) {
            std::unique_lock lock(queue.mutex);
            // An Unlock from a connection that does not hold the lock is ignored.
            if (queue.holder != connection) {
                continue;
            }
            queue.holder.reset();
            if (!queue.waiters.empty()) {
                Queue::Waiter next = std::move(queue.waiters.front());
                queue.waiters.pop_front();
                // The new holder is set before the mutex is released, so a Lock arriving now
                // queues instead of overtaking the waiter.
                queue.holder = next.connection;
                lock.unlock();
                next.connection->write(next.lock.bytes());
            }
        }
    }
    // Gone: out of the queue, and the lock passed on if it held it.
    std::unique_lock lock(queue.mutex);
    // Comes before the hand-over below, so that the lock cannot be passed to the connection that
    // has just ended.
    std::erase_if(queue.waiters,
                  [&](const Queue::Waiter& w) { return w.connection == connection; });
    if (queue.holder == connection) {
        queue.holder.reset();
        if (!queue.waiters.empty()) {
            Queue::Waiter next = std::move(queue.waiters.front());
            queue.waiters.pop_front();
            queue.holder = next.connection;
            lock.unlock();
            next.connection->write(next.lock.bytes());
        }
    }
}

}  // namespace

HandoffPeer HandoffPeer::start(const std::string& peerProgram) {
    HandoffPeer peer;
    const std::string pipeName = uniquePipeName("latchbench-handoff");
    peer.servedName = fromUtf8(pipeName);
    peer.process =
        ChildProcess::start({{peerProgram, kHandoffPeerSwitch, pipeName}, "", "", false});
    const bool serving = pollUntil([&] {
        try {
            // This connection only probes and is dropped at once; the peer accepts in a loop, so
            // its thread sees the end and real clients can follow.
            platform::PipeConnection::connect(pipePath(peer.servedName));
            return true;
        } catch (const platform::SystemError&) {
            return false;
        }
    });
    if (!serving) {
        throw std::runtime_error("the hand-off peer did not start serving " + pipeName);
    }
    return peer;
}

int runHandoffPeer(const std::u16string& pipeName) {
    platform::ignoreBrokenPipeSignal();
    platform::PipeListener listener = platform::PipeListener::create(pipePath(pipeName));
    // Never destroyed: connection threads use it until the process is ended.
    Queue& queue = *new Queue;
    for (;;) {
        try {
            auto connection = std::make_shared<platform::PipeConnection>(listener.accept());
            std::thread([connection, &queue] { serve(connection, queue); }).detach();
        } catch (const platform::SystemError&) {
            // The pause keeps a persistent accept failure from turning into a busy loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

}  // namespace latch::bench
