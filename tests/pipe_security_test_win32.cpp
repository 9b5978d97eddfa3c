// Who may serve and use a pipe on Windows: the trust rule with SIDs given to it, the security
// descriptor of real pipe instances read back as SDDL, and, where a second user exists (real
// Windows, with that user's password given), a server and a client of that user.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_win32.h"
#include "protocol/lock_client.h"
#include "platform/pipe_security_win32.h"
#include "platform/listener.h"
#include "platform/pipe.h"
#include "platform/system.h"
#include "protocol/request.h"
#include "common/text.h"
#include "tests/support/child_process.h"
#include "tests/support/server_process.h"

namespace latch::test {
namespace {

using platform::PipeConnection;
using platform::PipeListener;
using win32::Sid;

const std::wstring kSomeUser = L"S-1-5-21-1111111111-2222222222-3333333333-1000";
const std::wstring kOtherUser = L"S-1-5-21-1111111111-2222222222-3333333333-1001";

TEST(TrustRule, AcceptsTheSameUserAndLocalSystemOnly) {
    struct Case {
        std::wstring self;
        std::wstring peer;
        bool trusted;
    };
    const std::wstring me = Sid::processUser().text();
    ASSERT_FALSE(me.empty());
    const Case cases[] = {
        {me, me, true},
        {me, L"S-1-5-18", true},           // LocalSystem
        {me, kOtherUser, false},           // another user
        {me, L"S-1-5-32-544", false},      // Administrators, a group
        {me, L"S-1-1-0", false},           // Everyone
        {me, L"S-1-5-32-545", false},      // Users
        {kSomeUser, kSomeUser, true},      // the rule holds for any user, not just ours
        {kSomeUser, kOtherUser, false},    // same domain, another account
        {kSomeUser, me, me == kSomeUser},  // our own user is nothing special
        {kSomeUser, L"S-1-5-18", true},
        {L"S-1-5-18", L"S-1-5-18", true},  // a service of the system
        {L"S-1-5-18", kSomeUser, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toUtf8(std::u16string(c.self.begin(), c.self.end())) + " sees " +
                     toUtf8(std::u16string(c.peer.begin(), c.peer.end())));
        const Sid self = Sid::fromString(c.self);
        const Sid peer = Sid::fromString(c.peer);
        ASSERT_TRUE(self.valid() && peer.valid());
        EXPECT_EQ(win32::isTrustedUser(peer.get(), self.get()), c.trusted);
    }
}

TEST(TrustRule, NoSidIsNobody) {
    const Sid me = Sid::processUser();
    EXPECT_FALSE(win32::isTrustedUser(nullptr, me.get()));
    EXPECT_FALSE(Sid::fromString(L"not a SID").valid());
    unsigned char garbage[16] = {0xFF, 0xFF};
    EXPECT_FALSE(win32::isTrustedUser(garbage, me.get()));
}

TEST(InstanceSecurity, SddlGivesItsUserAndTheSystemEverythingAndNobodyElseAnything) {
    const Sid user = Sid::fromString(kSomeUser);
    EXPECT_EQ(win32::instanceSddl(user.get()),
              L"O:" + kSomeUser + L"D:P(A;;FA;;;" + kSomeUser + L")(A;;FA;;;SY)");
}

std::u16string uniquePath(std::string_view stem) {
    return pipePath(fromUtf8(uniquePipeName(stem)));
}

// Every instance, the first and those made for later clients, carries the descriptor, as the
// client reads it from the handle it opened; and each end trusts the other.
TEST(InstanceSecurity, EveryInstanceCarriesItAndBothEndsTrustEachOther) {
    const std::u16string path = uniquePath("sddl");
    PipeListener listener = PipeListener::create(path);
    const std::wstring expected = win32::instanceSddl(Sid::processUser().get());
    for (int instance = 0; instance < 3; ++instance) {
        SCOPED_TRACE(instance);
        PipeConnection client = PipeConnection::connect(path);
        PipeConnection server = listener.accept();
        const HANDLE clientEnd = win32::native(client.handle());
        EXPECT_EQ(win32::ownerAndDaclSddl(clientEnd), expected);
        EXPECT_TRUE(win32::serverIsTrusted(clientEnd));
        EXPECT_TRUE(win32::clientIsTrusted(win32::native(server.handle())));
        const auto peer = server.peer();
        ASSERT_TRUE(peer.has_value());
        EXPECT_TRUE(peer->trusted);
        // The check left this thread as itself.
        HANDLE token = nullptr;
        EXPECT_FALSE(::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
    }
}

// ---- A second user: real Windows only --------------------------------------------------------

// The account to run as, from LATCH_TEST_OTHER_USER and LATCH_TEST_OTHER_PASSWORD; nullopt with
// the reason to skip when there is none.
struct Account {
    std::wstring user;
    std::wstring password;
};

std::optional<Account> otherAccount(std::string& reason) {
    if (runningUnderWine()) {
        reason =
            "wine runs every process as one user: a second user's server or client needs "
            "Windows itself";
        return std::nullopt;
    }
    const char* user = std::getenv("LATCH_TEST_OTHER_USER");
    const char* password = std::getenv("LATCH_TEST_OTHER_PASSWORD");
    if (user == nullptr || password == nullptr) {
        reason =
            "set LATCH_TEST_OTHER_USER and LATCH_TEST_OTHER_PASSWORD to a second local "
            "account to run this test";
        return std::nullopt;
    }
    return Account{win32::wide(fromUtf8(user)), win32::wide(fromUtf8(password))};
}

// A program of ours run as `account`; the handle waits for its end.
class OtherUsersProcess {
  public:
    OtherUsersProcess(const Account& account, const std::string& program,
                      const std::vector<std::string>& args) {
        std::vector<std::u16string> words{fromUtf8(programPath(program))};
        for (const auto& arg : args) {
            words.push_back(fromUtf8(arg));
        }
        std::wstring commandLine = process::commandLine(words);
        const std::wstring application = win32::wide(words.front());
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!::CreateProcessWithLogonW(account.user.c_str(), L".", account.password.c_str(), 0,
                                       application.c_str(), commandLine.data(), CREATE_NO_WINDOW,
                                       nullptr, nullptr, &startup, &info)) {
            failure = platform::errorText(platform::lastErrorCode());
            return;
        }
        ::CloseHandle(info.hThread);
        process = win32::adopt(info.hProcess);
        childPid = info.dwProcessId;
    }
    ~OtherUsersProcess() {
        if (process.valid()) {
            ::TerminateProcess(win32::native(process), 1);
            ::WaitForSingleObject(win32::native(process), 10000);
        }
    }
    const std::string& error() const { return failure; }
    DWORD pid() const { return childPid; }
    std::optional<DWORD> exitCode(std::chrono::milliseconds timeout) {
        if (::WaitForSingleObject(win32::native(process), static_cast<DWORD>(timeout.count())) !=
            WAIT_OBJECT_0) {
            return std::nullopt;
        }
        DWORD code = 0;
        ::GetExitCodeProcess(win32::native(process), &code);
        return code;
    }

  private:
    platform::Handle process;
    DWORD childPid = 0;
    std::string failure;
};

TEST(SecondUser, AServerOfAnotherUserIsRefused) {
    std::string reason;
    const auto account = otherAccount(reason);
    if (!account) {
        GTEST_SKIP() << reason;
    }
    const std::string pipeName = uniquePipeName("foreign");
    OtherUsersProcess server(*account, "latchyard", {pipeName});
    ASSERT_EQ(server.error(), "");
    std::optional<std::string> refusal;
    pollUntil([&] {
        try {
            LockClient::connect(fromUtf8(pipeName));
            refusal = "connected";
        } catch (const platform::SystemError& error) {
            if (error.code() == 0) {
                refusal = error.what();
            }
        }
        return refusal.has_value();
    });
    ASSERT_TRUE(refusal.has_value()) << "the other user's server never answered";
    EXPECT_EQ(*refusal, "cannot connect to " + toUtf8(pipePath(fromUtf8(pipeName))) +
                            ": the server (process " + std::to_string(server.pid()) +
                            ") runs as another user");
}

TEST(SecondUser, AClientOfAnotherUserIsKeptOut) {
    std::string reason;
    const auto account = otherAccount(reason);
    if (!account) {
        GTEST_SKIP() << reason;
    }
    ServerProcess server("guarded");
    // The descriptor gives the other user no access at all: its connect fails.
    OtherUsersProcess client(*account, "latchhand", {"--connect-timeout", "20", server.pipeName()});
    ASSERT_EQ(client.error(), "");
    EXPECT_EQ(client.exitCode(20s), 1u);
    EXPECT_EQ(server.refreshes(), 0u) << server.output();
    EXPECT_TRUE(server.healthy()) << server.errors();
}

TEST(SecondUser, AnotherUserCannotServeANameAlreadyServed) {
    std::string reason;
    const auto account = otherAccount(reason);
    if (!account) {
        GTEST_SKIP() << reason;
    }
    ServerProcess server("claimed");
    OtherUsersProcess second(*account, "latchyard", {server.pipeName()});
    ASSERT_EQ(second.error(), "");
    EXPECT_EQ(second.exitCode(20s), 1u);
    LockClient client = LockClient::connect(fromUtf8(server.pipeName()));
    EXPECT_TRUE(client.connected());
}

}  // namespace
}  // namespace latch::test
