// latch_stress: reliability run against a real latchyard.
//
// Starts the server, then CLIENTS processes of latch_stress_client, each taking one lock
// CYCLES times and incrementing a shared counter inside it, while a killer ends a share of
// them (SIGKILL or TerminateProcess), alternately one inside the critical section and one
// elsewhere (waiting for the lock, between cycles), and HOSTILE connections send malformed
// traffic at the same time. With SQUEEZE, the server's descriptor limit is lowered below what
// its sessions use for that many milliseconds, a third of the way through. Then it checks:
// - no two holders were ever inside at once: a mark found on entry is always that of a killed
//   holder, and no mark is found twice;
// - the counter equals the critical sections the clients report completed, give or take the
//   one a killed client may have counted and not yet reported;
// - every survivor completed all its cycles;
// - the listing ends up empty, the server still runs, has said nothing on stderr and serves a
//   fresh client at once;
// - the server's handles and threads return to what they were before the run.
// It prints one line per figure and exits 0 when every check holds, 1 otherwise, and 77 when
// they hold but the squeeze asked for is impossible on this OS.
//
//   latch_stress [--clients N] [--cycles M] [--kill-share PERCENT] [--hostile CONNECTIONS]
//                [--squeeze MILLISECONDS] [--pause-us MICROSECONDS] [--seed S] [--deadline SECONDS]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/lock_client.h"
#include "platform/system.h"
#include "protocol/request.h"
#include "common/text.h"
#include "tests/stress/hostile.h"
#include "tests/stress/stress_state.h"
#include "tests/support/child_process.h"
#include "tests/support/resources.h"
#include "tests/support/server_process.h"

namespace {

using namespace latch;
using namespace latch::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::u16string kLockName = u"stress";
// The exit status of a run that passed without the squeeze it was asked for (ctest's skip).
constexpr int kSkipped = 77;

struct Options {
    unsigned clients = 16;
    unsigned long cycles = 500;
    double killShare = 10;  // percent of the clients
    std::uint64_t hostile = 0;
    std::chrono::milliseconds squeeze{0};  // how long the server runs short of handles, once
    long pauseUs = 100;
    std::uint32_t seed = std::random_device{}();
    std::chrono::seconds deadline{600};
};

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        try {
            if (flag == "--clients") {
                o.clients = static_cast<unsigned>(std::stoul(value));
            } else if (flag == "--cycles") {
                o.cycles = std::stoul(value);
            } else if (flag == "--kill-share") {
                o.killShare = std::stod(value);
            } else if (flag == "--hostile") {
                o.hostile = std::stoull(value);
            } else if (flag == "--squeeze") {
                o.squeeze = std::chrono::milliseconds(std::stol(value));
            } else if (flag == "--pause-us") {
                o.pauseUs = std::stol(value);
            } else if (flag == "--seed") {
                o.seed = static_cast<std::uint32_t>(std::stoul(value));
            } else if (flag == "--deadline") {
                o.deadline = std::chrono::seconds(std::stol(value));
            } else {
                return std::nullopt;
            }
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    if (argc % 2 == 0 || o.killShare < 0 || o.killShare > 100) {
        return std::nullopt;
    }
    return o;
}

// Checks that fail are reported as they are found; the run goes on to print every figure.
class Verdict {
  public:
    void check(bool ok, const std::string& what) {
        if (!ok) {
            std::cout << "FAILED: " << what << std::endl;
            passed = false;
        }
    }
    bool ok() const { return passed; }

  private:
    bool passed = true;
};

// The listing the server shows now: its output after the last form feed. Only the end of the
// file is read, since a long run writes a great many screens.
std::string currentListing(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    for (std::streamoff tail = 64 * 1024;; tail *= 4) {
        const std::streamoff start = std::max<std::streamoff>(0, size - tail);
        file.clear();
        file.seekg(start);
        std::string text(static_cast<std::size_t>(size - start), '\0');
        file.read(text.data(), static_cast<std::streamsize>(text.size()));
        const auto feed = text.rfind('\f');
        if (feed != std::string::npos) {
            return text.substr(feed + 1);
        }
        if (start == 0) {
            return {};
        }
    }
}

bool waitForEmptyListing(const std::string& path) {
    // An empty registry lists as one empty line ("\r\n" on Windows).
    return pollUntil(
        [&] {
            const std::string listing = currentListing(path);
            return listing == "\n" || listing == "\r\n";
        },
        20s);
}

std::optional<stress::State> readState(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    stress::State state;
    if (!file.read(reinterpret_cast<char*>(&state), sizeof state)) {
        return std::nullopt;
    }
    return state;
}

// The server's handles and threads once they have stayed the same for a while: sessions end
// on their own time after their clients have gone.
std::optional<ProcessResources> restingResources(std::uint32_t pid) {
    std::optional<ProcessResources> last = processResources(pid);
    auto since = Clock::now();
    pollUntil(
        [&] {
            const auto now = processResources(pid);
            if (now != last) {
                last = now;
                since = Clock::now();
            }
            return Clock::now() - since >= 300ms;
        },
        30s);
    return last;
}

// A well-behaved client's whole conversation, from the calling thread; nullopt when it was
// not granted the lock within `patience`.
std::optional<Clock::duration> serveFreshClient(const std::string& pipeName,
                                                std::chrono::milliseconds patience) {
    const auto start = Clock::now();
    try {
        LockClient client = LockClient::connect(fromUtf8(pipeName));
        if (!client.send(protocol::Open, u"fresh") || !client.send(protocol::Lock, u"fresh") ||
            client.waitForEcho(patience) != LockClient::Echo::Granted) {
            return std::nullopt;
        }
        const auto granted = Clock::now() - start;
        client.send(protocol::Unlock, u"fresh");
        client.send(protocol::Close, u"fresh");
        client.close();
        return granted;
    } catch (const platform::SystemError&) {
        return std::nullopt;
    }
}

// Runs the server short of handles for `length` while the clients go on, as when something
// else has taken them: its limit is lowered to half of what its sessions have open above
// `baseline`, so it can open none until they have closed that many, then given back.
// nullopt where the OS sets no such limit.
struct Squeeze {
    std::uint64_t limit;
    std::uint64_t inUse;
};

std::optional<Squeeze> squeezeHandles(std::uint32_t pid,
                                      const std::optional<ProcessResources>& baseline,
                                      std::chrono::milliseconds length) {
    const auto now = processResources(pid);
    if (!now || !baseline) {
        return std::nullopt;
    }
    const Squeeze squeeze{baseline->handles + (now->handles - baseline->handles) / 2, now->handles};
    const auto previous = setHandleLimit(pid, squeeze.limit);
    if (!previous) {
        return std::nullopt;
    }
    // The length of the squeeze, not a wait for anything: the sessions meet the limit meanwhile.
    std::this_thread::sleep_for(length);
    setHandleLimit(pid, *previous);
    return squeeze;
}

struct StressClient {
    ChildProcess process;
    std::string report;
    std::string errors;
    bool killed = false;
    std::optional<int> status;
};

// What one client's report says; see stress_client.cpp for its lines.
struct Report {
    std::uint64_t done = 0;
    std::uint64_t overlaps = 0;
    std::vector<std::uint32_t> tookOverFrom;
};

Report readReport(const std::string& path) {
    Report report;
    std::istringstream lines(readFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        // A killed client may have left its last line unfinished; only whole lines count.
        if (lines.eof()) {
            break;
        }
        if (line == "d") {
            ++report.done;
        } else if (line == "o") {
            ++report.overlaps;
        } else if (line.rfind("t ", 0) == 0) {
            report.tookOverFrom.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(2))));
        }
    }
    return report;
}

std::string describe(const std::optional<ProcessResources>& r, bool handles) {
    if (!r) {
        return "n/a";
    }
    return std::to_string(handles ? r->handles : r->threads);
}

int run(const Options& o) {
    Verdict verdict;
    std::mt19937 random(o.seed);
    const std::string out = tempPath("stress-out");
    const std::string statePath = tempPath("stress-state");
    ServerProcess server("stress", out);
    const std::uint32_t serverPid = server.process().pid();
    std::cout << "seed: " << o.seed << std::endl;

    // Before the baseline, one whole conversation: the server's first screen starts its
    // console thread, which then stays.
    verdict.check(serveFreshClient(server.pipeName(), 20s).has_value(),
                  "the warm-up client was not served");
    verdict.check(waitForEmptyListing(out), "the warm-up client's name stayed in the listing");
    const auto before = restingResources(serverPid);

    {
        std::ofstream state(statePath, std::ios::binary);
        const stress::State zero;
        state.write(reinterpret_cast<const char*>(&zero), sizeof zero);
    }

    const auto start = Clock::now();
    std::vector<StressClient> clients(o.clients);
    for (unsigned i = 0; i < o.clients; ++i) {
        StressClient& c = clients[i];
        c.report = tempPath("stress-report");
        c.errors = tempPath("stress-err");
        // Every other client keeps one connection for all its cycles; the rest connect anew
        // for each, so both a long session and the session's whole life are under load.
        c.process = ChildProcess::start(
            {{programPath("latch_stress_client"), server.pipeName(), toUtf8(kLockName), statePath,
              c.report, std::to_string(i), std::to_string(o.cycles), std::to_string(o.pauseUs),
              i % 2 ? "1" : "0"},
             "",
             c.errors,
             false});
    }
    std::optional<stress::HostileTraffic> hostile;
    if (o.hostile > 0) {
        hostile.emplace(pipePath(fromUtf8(server.pipeName())), 4, o.hostile, o.seed, serverPid);
    }

    // The killer: kill k of K falls when the counter passes (k + 1) / (K + 1) of the cycles
    // the survivors alone will complete, so every planned kill falls while clients still run.
    // Even kills take the client marked inside the critical section, odd ones any other.
    const unsigned planned = static_cast<unsigned>(std::lround(o.clients * o.killShare / 100.0));
    const std::uint64_t total = std::uint64_t(o.clients - planned) * o.cycles;
    unsigned kills = 0;
    bool stalled = false;
    bool squeezeDone = false;
    std::optional<Squeeze> squeezed;
    for (;;) {
        bool anyRunning = false;
        for (StressClient& c : clients) {
            if (!c.status) {
                c.status = c.process.wait(0ms);
                anyRunning = anyRunning || !c.status;
            }
        }
        if (!anyRunning) {
            break;
        }
        if (Clock::now() - start > o.deadline) {
            stalled = true;
            break;
        }
        const auto state = readState(statePath);
        if (o.squeeze > 0ms && !squeezeDone && state && state->count >= total / 3) {
            squeezeDone = true;
            squeezed = squeezeHandles(serverPid, before, o.squeeze);
        }
        if (kills < planned && state && state->count >= total * (kills + 1) / (planned + 1)) {
            std::vector<unsigned> candidates;
            for (unsigned i = 0; i < o.clients; ++i) {
                const bool inside = state->inside == i + 1;
                if (!clients[i].status && inside == (kills % 2 == 0)) {
                    candidates.push_back(i);
                }
            }
            if (!candidates.empty()) {
                StressClient& victim = clients[candidates[random() % candidates.size()]];
                victim.process.kill();
                victim.status = victim.process.wait(0ms);
                // One that ended by itself just before the kill was not killed.
                victim.killed = victim.status != 0;
                kills += victim.killed ? 1 : 0;
            }
        }
        std::this_thread::sleep_for(1ms);
    }
    const auto loadTime = Clock::now() - start;
    verdict.check(!stalled, "the clients did not finish within the deadline");
    if (stalled) {
        // The rest of the checks still say whether the server recovers once they have gone.
        for (StressClient& c : clients) {
            c.process.kill();
        }
    }
    if (hostile) {
        hostile->join();
    }

    // Reckoning. A mark left in the state may be taken over only if a killed client left it,
    // and only once; the one still there at the end counts as taken over.
    const auto final = readState(statePath);
    verdict.check(final.has_value(), "the state file cannot be read");
    std::uint64_t completed = 0;
    std::uint64_t overlaps = 0;
    std::map<std::uint32_t, unsigned> takeovers;
    for (unsigned i = 0; i < o.clients; ++i) {
        StressClient& c = clients[i];
        const Report report = readReport(c.report);
        completed += report.done;
        overlaps += report.overlaps;
        for (const std::uint32_t from : report.tookOverFrom) {
            ++takeovers[from];
        }
        if (!c.killed) {
            verdict.check(c.status == 0 && report.done == o.cycles,
                          "client " + std::to_string(i) + " ended with status " +
                              (c.status ? std::to_string(*c.status) : "none") + " after " +
                              std::to_string(report.done) + " cycles: " + readFile(c.errors));
        }
    }
    if (final && final->inside != 0) {
        ++takeovers[final->inside - 1];
    }
    unsigned killedInside = 0;
    for (const auto& [from, times] : takeovers) {
        const bool legitimate = from < o.clients && clients[from].killed && times == 1;
        if (legitimate) {
            ++killedInside;
        } else {
            overlaps += times;  // a live holder's mark was found, or one mark twice
        }
    }
    // A client killed after writing the counter and before reporting it: one cycle each, at
    // most, and only from those that did not die inside.
    const std::uint64_t inFlightAllowance = kills - std::min(kills, killedInside);
    const std::uint64_t count = final ? final->count : 0;
    std::uint64_t mismatch = 0;
    if (count < completed) {
        mismatch = completed - count;
    } else if (count > completed + inFlightAllowance) {
        mismatch = count - completed - inFlightAllowance;
    }
    verdict.check(overlaps == 0, "holders overlapped");
    verdict.check(mismatch == 0, "the counter does not match the completed cycles");

    // The server afterwards.
    verdict.check(
        waitForEmptyListing(out),
        "names stayed in the listing after their clients had gone:\n" + currentListing(out));
    const auto fresh = serveFreshClient(server.pipeName(), 10s);
    verdict.check(fresh.has_value(), "a fresh client was not served after the run");
    verdict.check(waitForEmptyListing(out), "the fresh client's name stayed in the listing");
    std::optional<ProcessResources> after = processResources(serverPid);
    if (before) {
        pollUntil(
            [&] {
                after = processResources(serverPid);
                return after == before;
            },
            20s);
        verdict.check(after == before, "the server did not give back its handles and threads");
    }
    verdict.check(server.healthy(), "the server died or wrote on stderr: " + server.errors());

    const double seconds = std::chrono::duration<double>(loadTime).count();
    std::cout << "clients: " << o.clients << " x " << o.cycles << " cycles, pause " << o.pauseUs
              << " us\n"
              << "cycles completed: " << completed << " in " << seconds << " s ("
              << std::lround(completed / std::max(seconds, 1e-9)) << "/s)\n"
              << "kills: " << kills << " (" << killedInside << " inside the critical section, "
              << kills - std::min(kills, killedInside) << " elsewhere)\n"
              << "overlaps seen: " << overlaps << "\n"
              << "count mismatch: " << mismatch << " (counter " << count << ", reported "
              << completed << ", in flight at kills at most " << inFlightAllowance << ")\n"
              << "hostile messages sent: " << (hostile ? hostile->tally().messages.load() : 0)
              << " on " << (hostile ? hostile->tally().connections.load() : 0) << " connections\n"
              << "squeeze: "
              << (!squeezeDone ? "none"
                  : !squeezed  ? "not possible here"
                               : std::to_string(o.squeeze.count()) + " ms with the limit at " +
                                    std::to_string(squeezed->limit) + " handles, " +
                                    std::to_string(squeezed->inUse) + " in use")
              << "\n"
              << "fresh client granted after: "
              << (fresh
                      ? std::to_string(
                            std::chrono::duration_cast<std::chrono::microseconds>(*fresh).count()) +
                            " us"
                      : "never")
              << "\n"
              << "server descriptors: " << describe(before, true) << " before, "
              << describe(after, true) << " after\n"
              << "server threads: " << describe(before, false) << " before, "
              << describe(after, false) << " after\n"
              << "result: " << (verdict.ok() ? "pass" : "FAIL") << std::endl;

    if (!verdict.ok()) {
        return 1;
    }
    // A squeeze asked for and impossible here: the run passed, but proved less than asked.
    return o.squeeze > 0ms && !squeezed ? kSkipped : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::cerr << "usage: " << argv[0]
                  << " [--clients N] [--cycles M] [--kill-share PERCENT] [--hostile CONNECTIONS]"
                     " [--squeeze MILLISECONDS] [--pause-us MICROSECONDS] [--seed S] [--deadline "
                     "SECONDS]\n";
        return 2;
    }
    platform::ignoreBrokenPipeSignal();
    try {
        return run(*options);
    } catch (const std::exception& error) {
        std::cout << "FAILED: " << error.what() << std::endl;
        return 1;
    }
}
