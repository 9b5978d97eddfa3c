// latchbench: measures latchyard against the floor of its pipe, in one run.
//
//   floor    a 520-byte round trip plus one one-way send between two processes, no server logic
//   handoff  N clients on one FIFO lock in a peer process with no lock logic: grants per second
//   P1       one client on its own name: lock+unlock cycle time
//   P2       N clients on one name: grants per second, lock wait p50/p99, fairness; and waiters
//            that leave while queued: how long they stay listed, how long the next one waits
//   rw       readers holding shares of one name for a set time beside one writer taking it
//            exclusively: grants per second of each mode, the writer's wait p50/p99
//   P3       N clients on their own names: grants per second, with the server's console on the
//            null device, a file and a pseudo-terminal (with the screens it wrote)
//   P4       N idle clients connected, each with its own name open: server memory per client,
//            and one more client's cycle time at that size, on each console; and clients on
//            255-unit names, twice over: memory while they are open and after they close
//
// It prints a table, then one line per figure: NAME VALUE UNIT RATIO-TO-FLOOR ("-" where the
// floor has no bearing). See bench/README.md.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/cycles.h"
#include "bench/named_cycles.h"
#include "bench/departures.h"
#include "bench/readers_writers.h"
#include "bench/floor.h"
#include "bench/handoff.h"
#include "bench/latchbench_options.h"
#include "bench/resources.h"
#include "bench/server.h"
#include "launch/child_process.h"
#include "protocol/request.h"
#include "common/options.h"
#include "common/text.h"
#include "common/version.h"

namespace latch::bench {

namespace {

using namespace latch::benchOptions;

using Seconds = std::chrono::duration<double>;

// P4's long names in the short run: enough clients to show a round's memory coming back, few
// enough to keep the run short.
constexpr std::size_t kShortLongNames = 200;

struct Options {
    Seconds window{2.0};
    std::vector<std::size_t> p2{4, 16, 64};
    std::vector<std::size_t> p3{4, 16, 64};
    std::vector<std::size_t> p4{1000, 10000};
    std::size_t p4Long = 2000;        // clients on 255-unit names; 0 skips the figure
    std::size_t departing = 16;       // waiters that leave the queue; 0 skips the figure
    std::size_t readers = 15;         // the readers beside the writer; 0 skips the figure
    bool consoles = true;             // P3 and P4 also to a file and a terminal
    std::optional<std::string> pipe;  // a running server's pipe name
    std::string serverProgram = siblingProgram("latchyard");
};

constexpr const char* kUsage =
    "usage: latchbench [--short] [--seconds S] [--p2 N,N..] [--p3 N,N..] [--p4 N,N..]\n"
    "                  [--p4-long N] [--departing N] [--rw N] [--null-console]\n"
    "                  [--pipe NAME | --server PATH]\n"
    "  --short      a quick run: 0.5 s per measurement, P4 at 1000 clients only and with\n"
    "               200 on long names\n"
    "  --seconds S  the time each measurement runs (default 2)\n"
    "  --p2/p3/p4   client counts for each figure (\"\" or none skips it)\n"
    "  --p4-long N  clients on 255-unit names in P4, two rounds (default 2000, 0 skips)\n"
    "  --departing N  waiters that leave the queue in P2's departures (default 16, 0 skips)\n"
    "  --rw N       readers beside the one writer in the readers/writers round (default 15,\n"
    "               0 skips)\n"
    "  --null-console  P3 and P4 with the server's console on the null device only\n"
    "  --pipe NAME  measure the latchyard already serving NAME instead of starting one\n"
    "  --server P   the latchyard program to start (default: next to latchbench)\n";

// More clients or waiters than this would exhaust the machine long before they measure
// anything; a larger number is a typing mistake.
constexpr std::size_t kMostClients = 1'000'000;
constexpr double kMostSeconds = 3600;

// A count for `option`: decimal digits alone (no sign, no fraction, nothing after them), at most
// kMostClients.
std::size_t count(const std::string& option, const std::string& text) {
    std::size_t value = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || at != end || value > kMostClients) {
        throw std::invalid_argument(option + " needs a whole number from 0 to " +
                                    std::to_string(kMostClients) + ", not \"" + text + "\"");
    }
    return value;
}

double seconds(const std::string& text) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || at != end || !std::isfinite(value) ||
        value <= 0 || value > kMostSeconds) {
        throw std::invalid_argument("--seconds needs a number of seconds above 0 and at most " +
                                    std::to_string(static_cast<int>(kMostSeconds)) + ", not \"" +
                                    text + "\"");
    }
    return value;
}

// A list of counts: "N,N,..", empty items skipped; "" or "none" is no count.
std::vector<std::size_t> sizes(const std::string& option, const std::string& text) {
    std::vector<std::size_t> result;
    if (text == "none") {
        return result;
    }
    std::istringstream items(text);
    std::string item;
    while (std::getline(items, item, ',')) {
        if (!item.empty()) {
            result.push_back(count(option, item));
        }
    }
    return result;
}

// Each value is the next word: --seconds=1, "--" and any other word are unknown arguments.
Options parse(const std::vector<std::string>& args) {
    Options chosen;
    options::Reader<char> reader(args, kOptions, kLetters);
    const auto value = [&reader]() -> const std::string& {
        if (reader.attached()) {
            throw std::invalid_argument("unknown argument " + reader.word());
        }
        return reader.value();
    };
    for (int key = reader.next(); key != options::kDone; key = reader.next()) {
        switch (key) {
            case kShort:
                chosen.window = Seconds(0.5);
                chosen.p4 = {1000};
                chosen.p4Long = kShortLongNames;
                break;
            case kSeconds:
                chosen.window = Seconds(seconds(value()));
                break;
            case kP2:
                chosen.p2 = sizes("--p2", value());
                break;
            case kP3:
                chosen.p3 = sizes("--p3", value());
                break;
            case kP4:
                chosen.p4 = sizes("--p4", value());
                break;
            case kP4Long:
                chosen.p4Long = count("--p4-long", value());
                break;
            case kDeparting:
                chosen.departing = count("--departing", value());
                break;
            case kReaders:
                chosen.readers = count("--rw", value());
                break;
            case kNullConsole:
                chosen.consoles = false;
                break;
            case kPipe:
                chosen.pipe = value();
                break;
            case kServer:
                chosen.serverProgram = value();
                break;
            case options::kMissingValue:
                throw std::invalid_argument(reader.word() + " needs a value");
            case options::kAmbiguous:
                throw std::invalid_argument(reader.ambiguity());
            default:
                throw std::invalid_argument("unknown argument " + reader.word());
        }
    }
    return chosen;
}

// ---- Statistics -------------------------------------------------------------------------------

double microseconds(double nanoseconds) {
    return nanoseconds / 1000.0;
}

// The q-quantile (0..1) of `samples` in nanoseconds; 0 for no samples.
double quantile(std::vector<std::uint32_t> samples, double q) {
    if (samples.empty()) {
        return 0;
    }
    const auto rank = std::min(samples.size() - 1,
                               static_cast<std::size_t>(q * static_cast<double>(samples.size())));
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(rank),
                     samples.end());
    return samples[rank];
}

double mean(const std::vector<std::uint32_t>& samples) {
    if (samples.empty()) {
        return 0;
    }
    double sum = 0;
    for (const std::uint32_t sample : samples) {
        sum += sample;
    }
    return sum / static_cast<double>(samples.size());
}

std::vector<std::uint32_t> allWaits(const CycleRun& run) {
    std::vector<std::uint32_t> waits;
    for (const ClientTally& client : run.clients) {
        waits.insert(waits.end(), client.waits.begin(), client.waits.end());
    }
    return waits;
}

// ---- Report -----------------------------------------------------------------------------------

struct Figure {
    std::string name;
    double value = 0;
    std::string unit;
    std::optional<double> ratio;  // to the floor
    std::string target;           // empty: none
    std::optional<bool> met;
};

std::string number(double value) {
    char text[32];
    const char* format = value >= 100 ? "%.0f" : value >= 10 ? "%.1f" : "%.2f";
    std::snprintf(text, sizeof text, format, value);
    return text;
}

class Report {
  public:
    void add(Figure figure) {
        std::cerr << "  " << figure.name << ' ' << number(figure.value) << ' ' << figure.unit
                  << '\n';
        figures.push_back(std::move(figure));
    }
    void note(std::string text) { notes.push_back(std::move(text)); }

    void print(std::ostream& out) const {
        char line[256];
        std::snprintf(line, sizeof line, "%-26s %12s %-10s %8s  %-22s %s\n", "figure", "value",
                      "unit", "x floor", "target", "met");
        out << line;
        for (const Figure& f : figures) {
            std::snprintf(line, sizeof line, "%-26s %12s %-10s %8s  %-22s %s\n", f.name.c_str(),
                          number(f.value).c_str(), f.unit.c_str(),
                          f.ratio ? number(*f.ratio).c_str() : "-", f.target.c_str(),
                          f.met ? (*f.met ? "yes" : "NO") : "");
            out << line;
        }
        for (const std::string& text : notes) {
            out << "note: " << text << '\n';
        }
        out << '\n';
        for (const Figure& f : figures) {
            out << f.name << ' ' << number(f.value) << ' ' << f.unit << ' '
                << (f.ratio ? number(*f.ratio) : "-") << '\n';
        }
    }

  private:
    std::vector<Figure> figures;
    std::vector<std::string> notes;
};

std::string name(const char* figure, std::size_t clients, const char* what) {
    return std::string(figure) + "_n" + std::to_string(clients) + '_' + what;
}

// ---- Measurements -----------------------------------------------------------------------------

struct Floor {
    double cycleNs = 0;  // mean
    double medianNs = 0;
    double perSecond() const { return 1e9 / cycleNs; }
};

// The floor and P1 are measured in turns, in rounds that share the window, so that both see
// the machine alike while other load on it comes and goes.
constexpr int kFloorRounds = 4;

struct FloorAndP1 {
    Floor floor;
    double p1MedianNs = 0;  // P2's wait target is counted in it
};

FloorAndP1 floorAndP1Figures(const BenchServer& server, const Options& options, Report& report) {
    std::cerr << "floor: 520-byte round trip plus one-way send between two processes, and\n"
                 "P1: one client, own name, in turns\n";
    FloorPeer peer = FloorPeer::start(siblingProgram("latchbench"));
    const Seconds round = options.window / kFloorRounds;
    std::vector<std::uint32_t> floorCycles;
    std::vector<std::uint32_t> p1Cycles;
    for (int i = 0; i < kFloorRounds; ++i) {
        const std::vector<std::uint32_t> floorRound = peer.measure(round);
        floorCycles.insert(floorCycles.end(), floorRound.begin(), floorRound.end());
        const CycleRun p1Round = runCycles(server.pipeName(), {u"p1"}, round);
        const std::vector<std::uint32_t>& cycles = p1Round.clients.front().cycles;
        p1Cycles.insert(p1Cycles.end(), cycles.begin(), cycles.end());
    }
    if (floorCycles.empty() || p1Cycles.empty()) {
        throw std::runtime_error("the floor or P1 completed no cycle");
    }

    FloorAndP1 result;
    Floor& floor = result.floor;
    floor.cycleNs = mean(floorCycles);
    floor.medianNs = quantile(floorCycles, 0.5);
    report.add({"floor_cycle", microseconds(floor.cycleNs), "us", 1.0, "", {}});
    report.add({"floor_cycle_p50",
                microseconds(floor.medianNs),
                "us",
                floor.medianNs / floor.cycleNs,
                "",
                {}});
    report.add({"floor_rate", floor.perSecond(), "cycles/s", 1.0, "", {}});

    const double cycle = mean(p1Cycles);
    result.p1MedianNs = quantile(p1Cycles, 0.5);
    report.add({"p1_cycle", microseconds(cycle), "us", cycle / floor.cycleNs, "<= 1.3 x floor",
                cycle / floor.cycleNs <= 1.3});
    report.add({"p1_cycle_p50",
                microseconds(result.p1MedianNs),
                "us",
                result.p1MedianNs / floor.medianNs,
                "",
                {}});
    return result;
}

// The same cycle through latch::NamedMutex, in turns with the record-level one on a name of
// its own: the library's cost per cycle, expected about 1 x the record-level cycle.
void namedMutexFigure(const BenchServer& server, const Options& options, Report& report) {
    std::cerr << "library: lock+unlock through latch::NamedMutex, in turns with P1's cycle\n";
    const Seconds round = options.window / kFloorRounds;
    std::vector<std::uint32_t> records;
    std::vector<std::uint32_t> library;
    for (int i = 0; i < kFloorRounds; ++i) {
        const CycleRun recordRound = runCycles(server.pipeName(), {u"p1-library"}, round);
        const std::vector<std::uint32_t>& cycles = recordRound.clients.front().cycles;
        records.insert(records.end(), cycles.begin(), cycles.end());
        const std::vector<std::uint32_t> libraryRound =
            runNamedMutexCycles(toUtf8(server.pipeName()), "p1-library", round);
        library.insert(library.end(), libraryRound.begin(), libraryRound.end());
    }
    if (records.empty() || library.empty()) {
        throw std::runtime_error("the library's cycle or its record-level twin completed no cycle");
    }
    const double cycle = mean(library);
    report.add({"p1_named_mutex_cycle", microseconds(cycle), "us", cycle / mean(records),
                "ratio: x record cycle", {}});
}

void p2Figures(const BenchServer& server, const Options& options, const Floor& floor,
               double p1Median, Report& report) {
    // The hand-off floor at each N is measured right before P2 at that N, so both see the
    // machine alike.
    std::optional<HandoffPeer> handoff;
    if (pipeReadsAndWritesOverlap()) {
        handoff = HandoffPeer::start(siblingProgram("latchbench"));
    } else {
        report.note("no hand-off floor: this OS's pipes do not take a write during a read");
    }
    for (const std::size_t n : options.p2) {
        CycleRun bare;
        double floorRate = 0;
        if (handoff) {
            std::cerr << "hand-off floor: " << n << " clients on one FIFO lock, no lock logic\n";
            bare = runCycles(handoff->pipeName(), std::vector<std::u16string>(n, u"p2"),
                             options.window);
            floorRate = static_cast<double>(bare.grants()) / bare.window.count();
            report.add({name("handoff", n, "grants"),
                        floorRate,
                        "grants/s",
                        floorRate / floor.perSecond(),
                        "",
                        {}});
            // The same clients' waits with no lock logic: what P2's wait target leaves to the
            // server once the pipe and the wake-ups have taken theirs.
            const std::vector<std::uint32_t> bareWaits = allWaits(bare);
            const double bareP50 = quantile(bareWaits, 0.5);
            const double bareP99 = quantile(bareWaits, 0.99);
            report.add({name("handoff", n, "wait_p50"), microseconds(bareP50), "us",
                        bareP50 / floor.cycleNs, "", {}});
            report.add({name("handoff", n, "wait_p99"), microseconds(bareP99), "us",
                        bareP99 / floor.cycleNs, "", {}});
        }

        std::cerr << "P2: " << n << " clients on one name\n";
        const CycleRun run =
            runCycles(server.pipeName(), std::vector<std::u16string>(n, u"p2"), options.window);
        const double rate = static_cast<double>(run.grants()) / run.window.count();
        const std::vector<std::uint32_t> waits = allWaits(run);
        const double p50 = quantile(waits, 0.5);
        const double p99 = quantile(waits, 0.99);
        std::uint64_t most = 0;
        std::uint64_t least = ~std::uint64_t{0};
        for (const ClientTally& client : run.clients) {
            most = std::max(most, client.grants);
            least = std::min(least, client.grants);
        }
        const double fairness =
            least == 0 ? static_cast<double>(most) : static_cast<double>(most) / least;
        const bool targeted = n >= 16;
        const double waitLimit = 2.0 * static_cast<double>(n) * p1Median;
        report.add({name("p2", n, "grants"), rate, "grants/s", rate / floor.perSecond(), "", {}});
        if (handoff) {
            const double toHandoff = floorRate > 0 ? rate / floorRate : 0;
            report.add({name("p2", n, "vs_handoff"),
                        toHandoff,
                        "x handoff",
                        {},
                        targeted ? ">= 0.9" : "",
                        targeted ? std::optional(toHandoff >= 0.9) : std::nullopt});
        }
        report.add(
            {name("p2", n, "wait_p50"), microseconds(p50), "us", p50 / floor.cycleNs, "", {}});
        report.add({name("p2", n, "wait_p99"), microseconds(p99), "us", p99 / floor.cycleNs,
                    targeted ? "<= " + number(microseconds(waitLimit)) + " us (2N x p1_p50)" : "",
                    targeted ? std::optional(p99 <= waitLimit) : std::nullopt});
        report.add({name("p2", n, "fairness"),
                    fairness,
                    "max/min",
                    {},
                    targeted ? "<= 1.5" : "",
                    targeted ? std::optional(fairness <= 1.5 && least > 0) : std::nullopt});
        if (run.connected() != n) {
            report.note("P2 at " + std::to_string(n) + ": only " + std::to_string(run.connected()) +
                        " clients stayed connected");
        }
        if (handoff && bare.connected() != n) {
            report.note("hand-off floor at " + std::to_string(n) + ": only " +
                        std::to_string(bare.connected()) + " clients stayed connected");
        }
    }
}

// How long each reader holds its share: 50 x P1's median, so that a hold is many hand-offs
// long, and never under 5 ms: a reader's sleep can overrun by milliseconds on a busy machine,
// and the writer waits for the last of 15 readers, so a shorter hold would measure the
// scheduler rather than the queue.
constexpr double kHoldInP1 = 50;
constexpr std::chrono::nanoseconds kLeastHold = std::chrono::milliseconds(5);
// How long a Lock of the round may wait before the writer is counted as starved.
constexpr std::chrono::milliseconds kReadersWritersPatience{4000};

// Readers and one writer on one name. In one FIFO queue the writer waits for the shares
// granted before its Lock came, H at most, and for no reader after it: its p99 wait stays
// within 2 x H (a share may have just been granted, and the sleep may overrun) plus four of
// P1's cycles (the hand-offs around it).
void readersWritersFigures(const BenchServer& server, const Options& options, const Floor& floor,
                           double p1Median, Report& report) {
    const std::size_t n = options.readers;
    if (n == 0) {
        return;
    }
    const auto hold = std::max(
        kLeastHold, std::chrono::nanoseconds(static_cast<std::int64_t>(kHoldInP1 * p1Median)));
    const double holdNs = static_cast<double>(hold.count());
    std::cerr << "rw: " << n << " readers holding shares for " << number(microseconds(holdNs))
              << " us and 1 writer, on one name\n";
    const ReadersWriters run = measureReadersWriters(server.pipeName(), u"rw", n, hold,
                                                     options.window, kReadersWritersPatience);
    if (!run.sharesServed) {
        report.note("rw: the server does not offer shared locks: not measured");
        return;
    }
    if (run.readersConnected != n || !run.writerConnected) {
        report.note("rw: only " + std::to_string(run.readersConnected) + " readers and " +
                    (run.writerConnected ? "the" : "no") + " writer connected");
    }
    const double seconds = run.window.count();
    const double shared = static_cast<double>(run.sharedGrants) / seconds;
    const double exclusive = static_cast<double>(run.exclusiveGrants) / seconds;
    const double p50 = quantile(run.writerWaits, 0.5);
    const double p99 = quantile(run.writerWaits, 0.99);
    const double limit = 2 * holdNs + 4 * p1Median;
    const double heldP99 = quantile(run.holds, 0.99);
    report.add({name("rw", n, "hold"), microseconds(holdNs), "us", {},
                "(H) >= 50 x p1_p50", holdNs >= kHoldInP1 * p1Median});
    report.add({name("rw", n, "held_p99"), microseconds(heldP99), "us", {}, "", {}});
    report.add({name("rw", n, "shared_grants"), shared, "grants/s", shared / floor.perSecond(),
                "", {}});
    report.add({name("rw", n, "exclusive_grants"), exclusive, "grants/s",
                exclusive / floor.perSecond(), "> 0", run.exclusiveGrants > 0});
    report.add({name("rw", n, "writer_wait_p50"), microseconds(p50), "us", p50 / floor.cycleNs,
                "", {}});
    report.add({name("rw", n, "writer_wait_p99"), microseconds(p99), "us", p99 / floor.cycleNs,
                "<= " + number(microseconds(limit)) + " us (2H + 4 x p1_p50)",
                !run.writerWaits.empty() && !run.writerGivenUp && p99 <= limit});
    if (run.writerGivenUp) {
        report.note("rw: the writer was not granted within " +
                    std::to_string(kReadersWritersPatience.count()) + " ms and gave up");
    }
}

// Waiters that leave while queued: a server of its own, listing to a file, where they are
// watched leaving the listing.
void departureFigures(const Options& options, Report& report) {
    if (options.departing == 0) {
        return;
    }
    if (options.pipe) {
        report.note("P2 departures need a server started here (its listing is read): skipped");
        return;
    }
    std::cerr << "P2: " << options.departing << " waiters leave the queue\n";
    BenchServer server = BenchServer::start(options.serverProgram, BenchServer::Console::File);
    const auto cap = std::chrono::milliseconds(options.window.count() >= 1 ? 2000 : 500);
    const Departures departures = measureDepartures(server, options.departing, cap);
    const auto ms = [](std::chrono::duration<double> span) { return span.count() * 1000.0; };
    const std::string capText = "> " + number(static_cast<double>(cap.count())) + " ms";
    const std::string prefix = "p2_departed" + std::to_string(departures.departed);
    report.add({prefix + "_unlisted",
                departures.leave ? ms(*departures.leave) : ms(cap),
                "ms",
                {},
                "<= 100",
                departures.leave && ms(*departures.leave) <= 100});
    if (!departures.leave) {
        report.note("P2 departures: the departed waiters were still listed after " + capText);
    }
    report.add({prefix + "_next_grant",
                departures.grant ? ms(*departures.grant) : ms(cap),
                "ms",
                {},
                "",
                {}});
    if (!departures.grant) {
        report.note("P2 departures: the live waiter behind them was not granted within " + capText +
                    " of the holder's unlock");
    }
}

const char* consoleName(BenchServer::Console console) {
    switch (console) {
        case BenchServer::Console::File:
            return "file";
        case BenchServer::Console::Terminal:
            return "tty";
        case BenchServer::Console::Null:
            break;
    }
    return "";
}

// "p3_n4_grants" on the null device, "p3_file_n4_grants" and "p3_tty_n4_grants" otherwise.
std::string name(const char* figure, BenchServer::Console console, std::size_t clients,
                 const char* what) {
    const std::string on = consoleName(console);
    return name((std::string(figure) + (on.empty() ? "" : "_" + on)).c_str(), clients, what);
}

// The screens a server wrote over a span, per second and in KiB/s. Screens start at least
// 50 ms apart, so a span holds at most one more than its length in 50 ms steps.
void outputFigures(const std::string& prefix, BenchServer::Console console, OutputTally before,
                   OutputTally after, std::chrono::duration<double> span, Report& report) {
    if (console == BenchServer::Console::Null || span.count() <= 0) {
        return;
    }
    const auto screens = static_cast<double>(after.screens - before.screens);
    const double kib = static_cast<double>(after.bytes - before.bytes) / 1024.0 / span.count();
    report.add({prefix + "_screens",
                screens / span.count(),
                "screens/s",
                {},
                "<= 1 per 50 ms",
                screens <= 1 + span.count() / 0.05});
    report.add({prefix + "_output", kib, "KiB/s", {}, "", {}});
}

void p3Figures(BenchServer& server, BenchServer::Console console, const Options& options,
               const Floor& floor, Report& report) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    std::optional<double> previous;
    const OutputTally before = server.output();
    const auto start = std::chrono::steady_clock::now();
    for (const std::size_t n : options.p3) {
        std::cerr << "P3: " << n << " clients on their own names"
                  << (console == BenchServer::Console::Null ? "" : ", console: ")
                  << consoleName(console) << "\n";
        std::vector<std::u16string> names;
        for (std::size_t i = 0; i < n; ++i) {
            names.push_back(u"p3-" + decimal(i));
        }
        const CycleRun run = runCycles(server.pipeName(), names, options.window);
        const double rate = static_cast<double>(run.grants()) / run.window.count();
        // Half the floor's rate per client up to the cores, and never less with more clients.
        const double least = 0.5 * static_cast<double>(std::min(n, cores)) * floor.perSecond();
        report.add(
            {name("p3", console, n, "grants"), rate, "grants/s", rate / floor.perSecond(),
             ">= " + number(least / floor.perSecond()) + " x floor" + (previous ? ", rising" : ""),
             rate >= least && (!previous || rate >= *previous)});
        previous = rate;
        if (run.connected() != n) {
            report.note("P3 at " + std::to_string(n) + ": only " + std::to_string(run.connected()) +
                        " clients stayed connected");
        }
    }
    outputFigures(std::string("p3_") + consoleName(console), console, before, server.output(),
                  std::chrono::steady_clock::now() - start, report);
}

// The server keeps two handles per client (its end of the connection and one on the client's
// thread) besides a few of its own. Clients beyond what its open-file limit holds would wait
// for a free handle for good, so only as many as fit are connected.
constexpr std::uint64_t kServerOwnHandles = 32;

std::uint64_t handlesFor(std::size_t clients) {
    return 2 * static_cast<std::uint64_t>(clients) + kServerOwnHandles;
}

std::size_t clientsThatFit(const BenchServer& server, std::size_t wanted, Report& report) {
    const auto limit = handleLimit(server.processId());
    // The probe client needs its two as well.
    if (!limit || handlesFor(wanted + 1) <= *limit) {
        return wanted;
    }
    const std::size_t fit =
        *limit > handlesFor(1) ? static_cast<std::size_t>((*limit - handlesFor(1)) / 2) : 0;
    report.note("P4 at " + std::to_string(wanted) + ": the server's open-file limit of " +
                std::to_string(*limit) + " holds only " + std::to_string(fit) +
                " clients besides the probe (two handles each); that many were connected");
    return fit;
}

// One client's cycle on the server, measured in turns with the floor as P1 is, so that the
// ratio compares the two as the machine is at that moment, not as it was when the run's floor
// was measured, minutes earlier.
struct CycleBesideFloor {
    double floorNs = 0;
    double cycleNs = 0;
};

CycleBesideFloor cycleBesideFloor(const BenchServer& server, const std::u16string& name,
                                  Seconds window) {
    FloorPeer peer = FloorPeer::start(siblingProgram("latchbench"));
    const Seconds round = window / kFloorRounds;
    std::vector<std::uint32_t> floorCycles;
    std::vector<std::uint32_t> cycles;
    for (int i = 0; i < kFloorRounds; ++i) {
        const std::vector<std::uint32_t> floorRound = peer.measure(round);
        floorCycles.insert(floorCycles.end(), floorRound.begin(), floorRound.end());
        const CycleRun probe = runCycles(server.pipeName(), {name}, round);
        const std::vector<std::uint32_t>& probeCycles = probe.clients.front().cycles;
        cycles.insert(cycles.end(), probeCycles.begin(), probeCycles.end());
    }
    if (floorCycles.empty() || cycles.empty()) {
        throw std::runtime_error("the floor or the probe client completed no cycle");
    }
    return {mean(floorCycles), mean(cycles)};
}

// The server's output while one client cycles on `name` for `window`, without a pause: the
// screens it writes under steady requests.
void outputWhileCycling(const std::string& prefix, BenchServer& server,
                        BenchServer::Console console, const std::u16string& name, Seconds window,
                        Report& report) {
    if (console == BenchServer::Console::Null) {
        return;
    }
    const OutputTally before = server.output();
    const auto start = std::chrono::steady_clock::now();
    runCycles(server.pipeName(), {name}, window);
    outputFigures(prefix, console, before, server.output(), std::chrono::steady_clock::now() - start,
                  report);
}

// The cycle beside its floor, as two figures: FIGURE_..._floor and FIGURE_..._cycle.
void addCycleFigures(const char* figure, BenchServer::Console console, std::size_t clients,
                     const CycleBesideFloor& measured, Report& report) {
    report.add(
        {name(figure, console, clients, "floor"), microseconds(measured.floorNs), "us", 1.0, "", {}});
    const double ratio = measured.cycleNs / measured.floorNs;
    report.add({name(figure, console, clients, "cycle"), microseconds(measured.cycleNs), "us",
                ratio, "<= 2 x floor", ratio <= 2});
}

// All `wanted` clients served, or as many as the server's open-file limit holds.
std::string servedTarget(std::size_t wanted, std::size_t fit) {
    return "= " + std::to_string(fit) + (fit < wanted ? " (file limit)" : "");
}

void p4Figures(std::optional<BenchServer>& attached, BenchServer::Console console,
               const Options& options, Report& report) {
    for (const std::size_t n : options.p4) {
        std::cerr << "P4: " << n << " idle clients connected"
                  << (console == BenchServer::Console::Null ? "" : ", console: ")
                  << consoleName(console) << "\n";
        // A fresh server for each size, so its memory before the clients is its memory alone;
        // it is stopped rather than made to list every client leaving.
        BenchServer server = attached ? BenchServer::attach(attached->pipeName())
                                      : BenchServer::start(options.serverProgram, console);
        const std::size_t clients = clientsThatFit(server, n, report);
        const auto before = residentBytes(server.processId());
        IdleCrowd crowd(server.pipeName(), clients, u"p4-");
        const auto during = residentBytes(server.processId());
        outputWhileCycling(std::string("p4_") + consoleName(console) + "_n" + std::to_string(n),
                           server, console, u"p4-probe", options.window, report);
        const CycleBesideFloor probe = cycleBesideFloor(server, u"p4-probe", options.window);
        const std::size_t served = crowd.served();
        report.add({name("p4", console, n, "served"),
                    static_cast<double>(served),
                    "clients",
                    {},
                    servedTarget(n, clients),
                    served == clients});
        if (before && during) {
            const double perClient = (static_cast<double>(*during) - static_cast<double>(*before)) /
                                     1024.0 / static_cast<double>(std::max<std::size_t>(served, 1));
            report.add({name("p4", console, n, "memory"),
                        perClient,
                        "KiB/client",
                        {},
                        "<= 64",
                        perClient <= 64});
        } else {
            report.note("P4 at " + std::to_string(n) + ": the server's memory cannot be read");
        }
        addCycleFigures("p4", console, n, probe, report);
        if (server.owned()) {
            server.stop();
            crowd.dismiss(false);
        } else {
            crowd.dismiss(true);
        }
    }
}

double megabytes(std::uint64_t bytes) {
    return static_cast<double>(bytes) / 1e6;
}

// Waits until the server runs no more threads than `threads` (its sessions have ended); false
// when it does not within the poll's deadline or its threads cannot be counted.
bool sessionsEnded(const BenchServer& server, std::uint64_t threads) {
    return pollUntil([&] {
        const auto now = threadCount(server.processId());
        return now && *now <= threads;
    });
}

// Clients on names of the longest kind (255 code units), each its own, all open at once, on a
// fresh server: its resident memory and one more client's cycle while they are open, and the
// same opens and closes a second time, to see that the memory of the first round's sessions
// is used again rather than added to.
void longNameFigures(std::optional<BenchServer>& attached, BenchServer::Console console,
                     const Options& options, Report& report) {
    const std::size_t n = options.p4Long;
    if (n == 0) {
        return;
    }
    std::cerr << "P4: " << n << " clients on 255-unit names, two rounds"
              << (console == BenchServer::Console::Null ? "" : ", console: ")
              << consoleName(console) << "\n";
    BenchServer server = attached ? BenchServer::attach(attached->pipeName())
                                  : BenchServer::start(options.serverProgram, console);
    const std::size_t clients = clientsThatFit(server, n, report);
    const std::string at = "P4 on long names at " + std::to_string(n) + ": ";
    const auto threadsBefore = threadCount(server.processId());
    std::optional<std::uint64_t> closed[2];
    std::optional<std::uint64_t> open[2];
    for (int round = 0; round < 2; ++round) {
        IdleCrowd crowd(server.pipeName(), clients, u"p4long-", kMaxNameUnits);
        open[round] = residentBytes(server.processId());
        const std::size_t served = crowd.served();
        if (round == 0) {
            const std::u16string probeName = padded(u"p4long-probe", kMaxNameUnits);
            outputWhileCycling(
                std::string("p4long_") + consoleName(console) + "_n" + std::to_string(n), server,
                console, probeName, options.window, report);
            const CycleBesideFloor probe = cycleBesideFloor(server, probeName, options.window);
            report.add({name("p4long", console, n, "served"),
                        static_cast<double>(served),
                        "clients",
                        {},
                        servedTarget(n, clients),
                        served == clients});
            if (open[round]) {
                report.add({name("p4long", console, n, "memory"),
                            megabytes(*open[round]),
                            "MB",
                            {},
                            "< 200",
                            megabytes(*open[round]) < 200});
            }
            addCycleFigures("p4long", console, n, probe, report);
        } else if (served != clients) {
            report.note(at + "the second round served " + std::to_string(served) + " of " +
                        std::to_string(clients) + " clients");
        }
        crowd.dismiss(true);
        if (!threadsBefore || !sessionsEnded(server, *threadsBefore)) {
            report.note(at + "the server's sessions were not seen to end after round " +
                        std::to_string(round + 1) + "'s closes; its memory was read all the same");
        }
        closed[round] = residentBytes(server.processId());
    }
    if (!open[0] || !open[1] || !closed[0] || !closed[1]) {
        report.note(at + "the server's memory cannot be read");
        return;
    }
    report.add({name("p4long", console, n, "memory2"), megabytes(*open[1]), "MB", {}, "", {}});
    report.add({name("p4long", console, n, "closed"), megabytes(*closed[0]), "MB", {}, "", {}});
    report.add({name("p4long", console, n, "closed2"), megabytes(*closed[1]), "MB", {}, "", {}});
    const double growth = 100.0 *
                          (static_cast<double>(*closed[1]) - static_cast<double>(*closed[0])) /
                          static_cast<double>(*closed[0]);
    report.add({name("p4long", console, n, "regrowth"),
                growth,
                "%",
                {},
                "<= 5 % over closed",
                growth <= 5});
}

int run(const Options& options) {
    Report report;
    // Every client connection is a handle here and two in the server, which inherits this
    // limit when this program starts it.
    const std::size_t most =
        std::max(options.p4Long,
                 options.p4.empty() ? 0 : *std::max_element(options.p4.begin(), options.p4.end()));
    const std::uint64_t wanted = handlesFor(most + 1) + 64;
    const std::uint64_t limit = raiseHandleLimit(wanted);
    if (limit < wanted) {
        report.note("the open-handle limit is " + std::to_string(limit) + ", below the " +
                    std::to_string(wanted) + " that " + std::to_string(most) +
                    " clients need; P4 may not serve them all");
    }

    std::optional<BenchServer> attached;
    if (options.pipe) {
        attached = BenchServer::attach(fromUtf8(*options.pipe));
    }
    Floor floor;
    {
        BenchServer server = attached ? BenchServer::attach(attached->pipeName())
                                      : BenchServer::start(options.serverProgram);
        const FloorAndP1 measured = floorAndP1Figures(server, options, report);
        namedMutexFigure(server, options, report);
        floor = measured.floor;
        p2Figures(server, options, floor, measured.p1MedianNs, report);
        readersWritersFigures(server, options, floor, measured.p1MedianNs, report);
        p3Figures(server, BenchServer::Console::Null, options, floor, report);
    }
    departureFigures(options, report);
    std::vector<BenchServer::Console> consoles{BenchServer::Console::Null};
    if (options.consoles && !attached) {
        consoles.push_back(BenchServer::Console::File);
        if (TerminalSink::open()) {
            consoles.push_back(BenchServer::Console::Terminal);
        } else {
            report.note("no pseudo-terminal here: P3 and P4 not measured on a terminal");
        }
        for (std::size_t c = 1; c < consoles.size(); ++c) {
            BenchServer server = BenchServer::start(options.serverProgram, consoles[c]);
            p3Figures(server, consoles[c], options, floor, report);
        }
    }
    for (const BenchServer::Console console : consoles) {
        p4Figures(attached, console, options, report);
    }
    // The screens of long names are large: on the null device and to a file, where they are
    // written in full.
    for (const BenchServer::Console console : consoles) {
        if (console != BenchServer::Console::Terminal) {
            longNameFigures(attached, console, options, report);
        }
    }
    report.note("cores: " + std::to_string(std::thread::hardware_concurrency()) +
                ", window per measurement: " + number(options.window.count()) + " s");
    report.print(std::cout);
    return 0;
}

}  // namespace

}  // namespace latch::bench

int main(int argc, char** argv) {
    using namespace latch::bench;
    const std::vector<std::string> args(argv, argv + argc);
    try {
        if (args.size() == 3 && args[1] == kFloorPeerSwitch) {
            return runFloorPeer(latch::fromUtf8(args[2]));
        }
        if (args.size() == 3 && args[1] == kHandoffPeerSwitch) {
            return runHandoffPeer(latch::fromUtf8(args[2]));
        }
        if (args.size() > 1 && (args[1] == "--help" || args[1] == "-h")) {
            std::cout << kUsage;
            return 0;
        }
        if (args.size() > 1 && (args[1] == "--version" || args[1] == "-V")) {
            std::cout << "latchbench " << latch::toUtf8(latch::kVersion) << '\n';
            return 0;
        }
        latch::platform::ignoreBrokenPipeSignal();
        return run(parse(args));
    } catch (const std::invalid_argument& error) {
        std::cerr << "latchbench: " << error.what() << '\n' << kUsage;
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "latchbench: " << error.what() << '\n';
        return 1;
    }
}
