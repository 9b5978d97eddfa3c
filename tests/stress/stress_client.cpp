// latch_stress_client: one client process of the stress run. It takes a lock through latchyard
// CYCLES times and, holding it, increments a counter in a state file that all clients share.
//
//   latch_stress_client PIPE NAME STATE REPORT INDEX CYCLES PAUSE_US RECONNECT
//
// The state file (see stress_state.h) holds the counter and the number of the client inside
// the critical section. Inside, the client marks itself, pauses, checks that nobody else
// entered meanwhile, then writes the incremented counter and clears the mark in one write.
// A client killed inside leaves its mark behind, and the next holder reports that it took
// over from it.
//
// The client appends one line to its own REPORT file per event, written at once, so a killed
// client's report is complete up to its death:
//   "d"       a critical section completed (the counter was written)
//   "t X"     on entry, client X's mark was still set (X left without finishing)
//   "o"       while inside, the state changed under us: another holder was inside too
//
// With RECONNECT 1, every cycle is a connection of its own (connect, open, lock, unlock,
// close); with 0, one connection opens the lock once and serves all cycles.
//
// Exit status: 0 after all cycles, 1 usage or file error, 2 connection failure, 3 the
// connection was lost or the echo was not a record.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "protocol/lock_client.h"
#include "platform/system.h"
#include "common/text.h"
#include "tests/stress/stress_state.h"

namespace {

using namespace latch;

// A file read and written without a stream buffer, so every read and write reaches the OS at
// once and other processes see it.
class RawFile {
  public:
    RawFile(const std::string& path, const char* mode) : file(std::fopen(path.c_str(), mode)) {
        if (file != nullptr) {
            std::setvbuf(file, nullptr, _IONBF, 0);
        }
    }
    RawFile(const RawFile&) = delete;
    RawFile& operator=(const RawFile&) = delete;
    ~RawFile() {
        if (file != nullptr) {
            std::fclose(file);
        }
    }

    bool open() const { return file != nullptr; }

    bool readState(stress::State& state) {
        return std::fseek(file, 0, SEEK_SET) == 0 &&
               std::fread(&state, sizeof state, 1, file) == 1;
    }
    // One write of the whole record, so a kill never leaves half of it.
    bool writeState(const stress::State& state) {
        return std::fseek(file, 0, SEEK_SET) == 0 &&
               std::fwrite(&state, sizeof state, 1, file) == 1;
    }
    bool append(const std::string& line) {
        return std::fwrite(line.data(), 1, line.size(), file) == line.size();
    }

  private:
    std::FILE* file;
};

struct Failure {
    int status;
    std::string what;
};

class StressClient {
  public:
    StressClient(std::u16string pipe, std::u16string name, RawFile& state, RawFile& report,
                 std::uint32_t index, std::chrono::microseconds pause)
        : pipe(std::move(pipe)),
          name(std::move(name)),
          state(state),
          reportFile(report),
          mark(index + 1),
          pause(pause) {}

    void open() {
        try {
            client = LockClient::connect(pipe);
        } catch (const platform::SystemError& error) {
            throw Failure{2, error.what()};
        }
        send(protocol::Open);
    }

    void cycle() {
        send(protocol::Lock);
        if (client.waitForEcho() != LockClient::Echo::Granted) {
            throw Failure{3, "no echo for lock"};
        }
        criticalSection();
        send(protocol::Unlock);
    }

    void close() {
        send(protocol::Close);
        client.close();
    }

  private:
    void send(protocol::Command command) {
        if (!client.send(command, name)) {
            throw Failure{3, "the connection was lost"};
        }
    }

    void criticalSection() {
        stress::State entered;
        check(state.readState(entered), "cannot read the state");
        const std::uint32_t left = entered.inside;
        entered.inside = mark;
        check(state.writeState(entered), "cannot write the state");
        // Reported once our own mark has replaced it, so that no later holder can find the
        // same mark again, even if we are killed right here.
        if (left != 0) {
            report("t " + std::to_string(left - 1) + "\n");
        }
        std::this_thread::sleep_for(pause);
        stress::State now;
        check(state.readState(now), "cannot read the state");
        if (now.inside != mark || now.count != entered.count) {
            report("o\n");
        }
        check(state.writeState(stress::State{entered.count + 1, 0}), "cannot write the state");
        report("d\n");
    }

    void report(const std::string& line) { check(reportFile.append(line), "cannot write report"); }

    static void check(bool ok, const char* what) {
        if (!ok) {
            throw Failure{1, what};
        }
    }

    std::u16string pipe;
    std::u16string name;
    RawFile& state;
    RawFile& reportFile;
    std::uint32_t mark;
    std::chrono::microseconds pause;
    LockClient client;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9) {
        std::cerr << "usage: " << argv[0]
                  << " PIPE NAME STATE REPORT INDEX CYCLES PAUSE_US RECONNECT\n";
        return 1;
    }
    const std::uint32_t index = static_cast<std::uint32_t>(std::strtoul(argv[5], nullptr, 10));
    const unsigned long cycles = std::strtoul(argv[6], nullptr, 10);
    const std::chrono::microseconds pause(std::strtol(argv[7], nullptr, 10));
    const bool reconnect = std::string(argv[8]) == "1";

    RawFile state(argv[3], "r+b");
    RawFile report(argv[4], "ab");
    if (!state.open() || !report.open()) {
        std::cerr << argv[0] << ": cannot open " << argv[3] << " or " << argv[4] << "\n";
        return 1;
    }
    StressClient client(fromUtf8(argv[1]), fromUtf8(argv[2]), state, report, index, pause);
    try {
        for (unsigned long k = 0; k < cycles; ++k) {
            if (k == 0 || reconnect) {
                client.open();
            }
            client.cycle();
            if (reconnect || k + 1 == cycles) {
                client.close();
            }
        }
    } catch (const Failure& failure) {
        std::cerr << argv[0] << " " << index << ": " << failure.what << "\n";
        return failure.status;
    }
    return 0;
}
