// latchls: shows the locks of a latchyard, as its screen does and with what the screen cannot
// show (who holds each lock, how many times, with which fencing token, and who waits), once or
// at every change, as text for people or JSON for scripts. It reads the state through the
// protocol's Status and Watch, which touch no lock.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "platform/system.h"
#include "protocol/protocol.h"
#include "protocol/protocol_client.h"
#include "client/latchls_options.h"
#include "common/options.h"
#include "common/text.h"
#include "common/version.h"

namespace {

using namespace latch;
using namespace latch::lsOptions;

constexpr int kCannotShow = 1;
constexpr int kUsage = 2;

constexpr char16_t kSynopsis[] = u"Usage: latchls [--json] [--watch] [--] PIPE\n";
constexpr char16_t kDetails[] =
    u"\n"
    u"Shows the locks of the latchyard serving the pipe name PIPE: one line per name, as\n"
    u"the server's screen shows it (the ids that have the lock open, the owner in brackets,\n"
    u"each holder of a share in angle brackets), then who holds the lock, shared or not,\n"
    u"how many times and with which fencing token (from a server that gives tokens), and\n"
    u"who waits for it and how, first first.\n"
    u"\n"
    u"  --json         one JSON document instead (with --watch, one per line)\n"
    u"  --watch        show the state again whenever it changes, until the server stops\n"
    u"  --             end of options: what follows is the pipe name\n"
    u"  -h, --help     show this text\n"
    u"  -V, --version  show the version\n"
    u"\n"
    u"Exit status: 0 shown, or with --watch the server stopped; 1 the server cannot be\n"
    u"reached, refused, is too old for latchls, or the connection was lost; 2 wrong arguments.\n";

struct CommandLine {
    enum class Action { Show, Help, Version, Usage } action = Action::Show;
    bool json = false;
    bool watch = false;
    std::u16string pipe;
    std::u16string mistake;
};

CommandLine parse(const std::vector<std::u16string>& args) {
    CommandLine line;
    std::vector<std::u16string> names;
    options::Reader<char16_t> reader(args, kOptions, kLetters);
    for (int key = reader.next(); key != options::kDone; key = reader.next()) {
        switch (key) {
            case options::kOperand:
                names.push_back(reader.value());
                break;
            case options::kEndOfOptions:
                break;
            case 'h':
                line.action = CommandLine::Action::Help;
                return line;
            case 'V':
                line.action = CommandLine::Action::Version;
                return line;
            case kJson:
                line.json = true;
                break;
            case kWatch:
                line.watch = true;
                break;
            case options::kAmbiguous:
                line.action = CommandLine::Action::Usage;
                line.mistake = reader.ambiguity();
                return line;
            default:
                line.action = CommandLine::Action::Usage;
                line.mistake = u"unknown option " + reader.word();
                return line;
        }
    }
    if (names.size() != 1) {
        line.action = CommandLine::Action::Usage;
        line.mistake = names.empty() ? u"no PIPE given" : u"more than one PIPE given";
        return line;
    }
    if (names.front().empty()) {
        line.action = CommandLine::Action::Usage;
        line.mistake = u"PIPE is empty";
        return line;
    }
    line.pipe = names.front();
    return line;
}

// What a state shows: the locks, and whether the document had tokens (a server of protocol
// version 4), modes (version 3) or was version 2's, whose modes latchls fills in itself (see
// withModes).
struct Shown {
    std::vector<protocol::LockState> locks;
    protocol::StateForm form = protocol::StateForm::Plain;
};

// A version-2 server has no shared locks: a held lock is held exclusively by its holder with
// all its holds, and every waiter waits to hold it exclusively. So the modes of its document
// are known without the server saying them, and both documents show alike.
Shown withModes(std::vector<protocol::LockState> locks, protocol::StateForm form) {
    if (form == protocol::StateForm::Plain) {
        for (protocol::LockState& lock : locks) {
            lock.holders.clear();
            lock.mode =
                lock.holdCount == 0 ? protocol::LockMode::Free : protocol::LockMode::Exclusive;
            if (lock.holdCount != 0) {
                lock.holders.push_back({lock.holderId.value_or(0), lock.holdCount});
            }
            lock.waiterModes.assign(lock.waiters.size(), protocol::LockMode::Exclusive);
        }
    }
    return {std::move(locks), form};
}

const char16_t* modeName(protocol::LockMode mode) {
    switch (mode) {
        case protocol::LockMode::Exclusive:
            return u"exclusive";
        case protocol::LockMode::Shared:
            return u"shared";
        case protocol::LockMode::Free:
            break;
    }
    return u"free";
}

std::u16string holds(std::uint32_t count) {
    return decimal(count) + (count == 1 ? u" hold" : u" holds");
}

bool holdsAShare(const protocol::LockState& lock, std::uint32_t id) {
    return lock.mode == protocol::LockMode::Shared &&
           std::any_of(lock.holders.begin(), lock.holders.end(),
                       [id](const protocol::HolderState& holder) { return holder.threadId == id; });
}

// The screen's line (name, " - ", the users with the owner's id in brackets and each shared
// holder's in angle brackets), then the table's part: "  (free)", "  (held by ID, N holds" or
// "  (shared by ID with N holds, ID with 1 hold", then with tokens ", token T" or
// "; tokens T, T" (the holders' order), then "; waiting ID ID", or where a share is waited
// for "; waiting ID exclusive, ID shared", and ")". No lock: a line that says so, which no
// listing's line can be (each has " - " in it).
std::u16string textOf(const std::vector<protocol::LockState>& locks, bool tokens) {
    if (locks.empty()) {
        return u"no lock is open\n";
    }
    std::u16string text;
    for (const protocol::LockState& lock : locks) {
        appendDisplayText(text, lock.name);
        text += u" - ";
        // By id: every entry of the owner's thread shows the mark, as on the screen, and every
        // entry of a shared holder's thread its own (the state names the holding threads, not
        // which of a thread's entries holds; the screen marks that entry alone).
        const bool marked = lock.ownerIndex.has_value();
        const std::uint32_t owner = marked ? lock.users[*lock.ownerIndex] : 0;
        for (const std::uint32_t id : lock.users) {
            text += u' ';
            if (marked && owner == id) {
                text += u"[" + decimal(id) + u"]";
            } else if (holdsAShare(lock, id)) {
                text += u"<" + decimal(id) + u">";
            } else {
                text += decimal(id);
            }
        }
        if (lock.mode == protocol::LockMode::Free) {
            text += u"  (free)";
        } else {
            if (lock.mode == protocol::LockMode::Shared) {
                text += u"  (shared by ";
                for (std::size_t i = 0; i < lock.holders.size(); ++i) {
                    text += (i == 0 ? u"" : u", ") + decimal(lock.holders[i].threadId) +
                            u" with " + holds(lock.holders[i].holdCount);
                }
                for (std::size_t i = 0; tokens && i < lock.holders.size(); ++i) {
                    text += (i == 0 ? u"; tokens " : u", ") + decimal(lock.holders[i].token);
                }
            } else {
                text += u"  (held by " + decimal(lock.holderId.value_or(0)) + u", " +
                        holds(lock.holdCount);
                if (tokens && !lock.holders.empty()) {
                    text += u", token " + decimal(lock.holders.front().token);
                }
            }
            // The modes only where a share is waited for: otherwise every waiter waits to hold
            // it exclusively, and the line stays as it reads from a server without shares.
            const bool shareWaited =
                std::ranges::find(lock.waiterModes, protocol::LockMode::Shared) !=
                lock.waiterModes.end();
            for (std::size_t i = 0; i < lock.waiters.size(); ++i) {
                text += i == 0 ? u"; waiting " : shareWaited ? u", " : u" ";
                text += decimal(lock.waiters[i]);
                if (shareWaited) {
                    text += u' ';
                    text += modeName(lock.waiterModes[i]);
                }
            }
            text += u")";
        }
        text += u'\n';
    }
    return text;
}

void appendHex(std::u16string& out, char16_t unit) {
    static constexpr char16_t kDigits[] = u"0123456789abcdef";
    out += u"\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += kDigits[(unit >> shift) & 0xf];
    }
}

bool isSurrogate(char16_t unit, char16_t low, char16_t high) {
    return unit >= low && unit <= high;
}

// A JSON string that gives back the name's exact code units: controls, DEL, the C1 range and
// lone surrogates as \u escapes, so the output is plain, valid UTF-8 whatever the name holds.
void appendJsonString(std::u16string& out, std::u16string_view text) {
    out += u'"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit == u'"' || unit == u'\\') {
            out += u'\\';
            out += unit;
        } else if (unit < 0x20 || (unit >= 0x7f && unit <= 0x9f)) {
            appendHex(out, unit);
        } else if (isSurrogate(unit, 0xd800, 0xdbff) && i + 1 < text.size() &&
                   isSurrogate(text[i + 1], 0xdc00, 0xdfff)) {
            out += unit;
            out += text[++i];
        } else if (isSurrogate(unit, 0xd800, 0xdfff)) {
            appendHex(out, unit);
        } else {
            out += unit;
        }
    }
    out += u'"';
}

void appendJsonIds(std::u16string& out, const std::vector<std::uint32_t>& list) {
    out += u'[';
    for (std::size_t i = 0; i < list.size(); ++i) {
        out += i == 0 ? u"" : u",";
        out += decimal(list[i]);
    }
    out += u']';
}

template <class T>
void appendJsonNumber(std::u16string& out, const std::optional<T>& value) {
    out += value ? decimal(*value) : u"null";
}

// One line: {"protocol":4,"locks":[{"name":…,"users":[…],"owner":…,"ownerIndex":…,
// "holder":…,"holds":…,"waiters":[…],"mode":…,"holders":[{"id":…,"holds":…,"token":"…"},…],
// "waiterModes":[…]},…]}. "protocol" says which document the server sent: 2 without modes
// (latchls derived them), 3 with modes, 4 with tokens. Only 4 has "token", a string of decimal
// digits: a 64-bit number loses digits as a JSON number in JavaScript and in many jq builds.
std::u16string jsonOf(const Shown& shown) {
    const bool tokens = shown.form == protocol::StateForm::WithTokens;
    const std::uint32_t protocol = tokens                                         ? 4
                                   : shown.form == protocol::StateForm::WithModes ? 3
                                                                                  : 2;
    std::u16string out = u"{\"protocol\":" + decimal(protocol) + u",\"locks\":[";
    for (std::size_t i = 0; i < shown.locks.size(); ++i) {
        const protocol::LockState& lock = shown.locks[i];
        out += i == 0 ? u"{" : u",{";
        out += u"\"name\":";
        appendJsonString(out, lock.name);
        out += u",\"users\":";
        appendJsonIds(out, lock.users);
        out += u",\"owner\":";
        appendJsonNumber(out, lock.ownerIndex ? std::optional(lock.users[*lock.ownerIndex])
                                              : std::optional<std::uint32_t>());
        out += u",\"ownerIndex\":";
        appendJsonNumber(out, lock.ownerIndex);
        out += u",\"holder\":";
        appendJsonNumber(out, lock.holdCount != 0 ? lock.holderId : std::nullopt);
        out += u",\"holds\":" + decimal(lock.holdCount);
        out += u",\"waiters\":";
        appendJsonIds(out, lock.waiters);
        out += u",\"mode\":\"" + std::u16string(modeName(lock.mode)) + u"\",\"holders\":[";
        for (std::size_t h = 0; h < lock.holders.size(); ++h) {
            out += (h == 0 ? u"{\"id\":" : u",{\"id\":") + decimal(lock.holders[h].threadId) +
                   u",\"holds\":" + decimal(lock.holders[h].holdCount);
            if (tokens) {
                out += u",\"token\":\"" + decimal(lock.holders[h].token) + u"\"";
            }
            out += u"}";
        }
        out += u"],\"waiterModes\":[";
        for (std::size_t w = 0; w < lock.waiterModes.size(); ++w) {
            out += (w == 0 ? u"\"" : u",\"") + std::u16string(modeName(lock.waiterModes[w])) +
                   u"\"";
        }
        out += u"]}";
    }
    out += u"]}\n";
    return out;
}

void show(const Shown& shown, const CommandLine& line) {
    const bool tokens = shown.form == protocol::StateForm::WithTokens;
    if (line.json) {
        console::writeOut(jsonOf(shown));
    } else if (line.watch) {
        // As the server's own screen: cleared on a terminal, after a form feed elsewhere.
        console::replaceScreen(textOf(shown.locks, tokens));
    } else {
        console::writeOut(textOf(shown.locks, tokens));
    }
}

// A server that stops lets its name go before it ends the connections, and one that dies a
// moment after; a watch that ended while the name is still served was ended for itself.
constexpr std::chrono::milliseconds kStopGrace{3000};

int run(const CommandLine& line) {
    try {
        if (!line.watch) {
            protocol::StateForm form = protocol::StateForm::Plain;
            std::vector<protocol::LockState> locks =
                readStatus(line.pipe, &form, protocol::kAllFeatures);
            show(withModes(std::move(locks), form), line);
            return 0;
        }
        StateWatch watch = StateWatch::start(line.pipe, protocol::kAllFeatures);
        for (;;) {
            // next() waits as long as nothing changes, and throws when the server goes.
            std::optional<std::vector<protocol::LockState>> state;
            try {
                state = watch.next();
            } catch (const ProtocolError& error) {
                if (error.kind() != ProtocolError::Kind::Lost ||
                    !LockClient::letGoWithin(line.pipe, kStopGrace)) {
                    throw;
                }
                // The end of the watch, as latchhand tells it: the server has stopped.
                console::writeErr(u"latchls: the server on " + pipePath(line.pipe) +
                                  u" has stopped\n");
                return 0;
            }
            if (state) {
                show(withModes(std::move(*state), watch.stateForm()), line);
            }
        }
    } catch (const ProtocolError& error) {
        console::writeErr(u"latchls: " + fromUtf8(error.what()) + u"\n");
        return kCannotShow;
    }
}

}  // namespace

int main(int argc, char** argv) {
    platform::ensureStandardStreams();
    // SIGPIPE keeps its default, unlike the other programs': `latchls --watch | head -1` ends
    // when its reader does, as a filter's producer does. Writes to the server never raise it.
    const CommandLine line = parse(console::arguments(argc, argv));
    switch (line.action) {
        case CommandLine::Action::Show:
            return run(line);
        case CommandLine::Action::Help:
            console::writeOut(std::u16string(kSynopsis) + kDetails);
            return 0;
        case CommandLine::Action::Version:
            console::writeOut(std::u16string(u"latchls ") + kVersion + u"\n");
            return 0;
        case CommandLine::Action::Usage:
            console::writeErr(u"latchls: " + line.mistake + u"\n" + kSynopsis +
                              u"Try latchls --help for more.\n");
            return kUsage;
    }
    return kUsage;
}
