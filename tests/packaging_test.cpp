// What `cmake --install` makes, on Linux: a tree that runs from its prefix (the programs find
// each other there, not in the build), manual pages clean under groff, and systemd units that
// systemd-analyze accepts. The host tools that are missing skip their test, saying which.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/text.h"
#include "protocol/request.h"
#include "tests/support/child_process.h"
#include "tests/support/test_client.h"

namespace latch::test {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    std::optional<int> status;
    std::string out;
    std::string err;
};

Outcome run(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 60s) {
    const std::string out = tempPath("pkg-out");
    const std::string err = tempPath("pkg-err");
    auto child = ChildProcess::start({args, out, err, false});
    Outcome result;
    result.status = child.wait(timeout);
    result.out = readFile(out);
    result.err = readFile(err);
    return result;
}

std::optional<std::string> hostTool(const std::string& name) {
    for (const char* folder : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
        const std::string path = folder + name;
        if (::access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return std::nullopt;
}

// The build installed into a prefix of this test process's own, once for all tests here.
// LATCH_CMAKE and LATCH_BUILD_DIR come from the build (tests/CMakeLists.txt).
const std::string& installedPrefix() {
    static const std::string prefix = [] {
        const std::string path = tempPath("prefix");
        const Outcome install = run({LATCH_CMAKE, "--install", LATCH_BUILD_DIR, "--prefix", path});
        EXPECT_EQ(install.status, 0) << install.out << install.err;
        return path;
    }();
    return prefix;
}

TEST(InstalledTreeTest, HoldsTheProgramsManualPagesUnitsCompletionsAndDocs) {
    const fs::path prefix = installedPrefix();
    for (const char* file :
         {"bin/latchyard", "bin/latchhand", "bin/latchrun", "bin/latchls", "bin/latchbench",
          "lib/systemd/system/latchyard@.service", "lib/systemd/user/latchyard@.service",
          "share/bash-completion/completions/latchrun", "share/doc/latchyard/README.md",
          "share/doc/latchyard/docs/operations.md", "share/doc/latchyard/docs/latchrun.md",
          "share/doc/latchyard/docs/protocol.md", "share/doc/latchyard/docs/design.md",
          "share/doc/latchyard/docs/library.md", "share/doc/latchyard/bench/README.md"}) {
        EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
    }
    // Manual pages, gzipped where the build had gzip.
    for (const char* page : {"latchyard", "latchhand", "latchrun", "latchls", "latchbench"}) {
        const fs::path plain = prefix / "share/man/man1" / (page + std::string(".1"));
        EXPECT_TRUE(fs::is_regular_file(plain) || fs::is_regular_file(plain.string() + ".gz"))
            << plain;
    }
    // The units start the latchyard of this prefix.
    for (const char* unit :
         {"lib/systemd/system/latchyard@.service", "lib/systemd/user/latchyard@.service"}) {
        EXPECT_NE(readFile((prefix / unit).string())
                      .find("\nExecStart=" + (prefix / "bin/latchyard").string() +
                            " --listing=none --log -- %i\n"),
                  std::string::npos)
            << unit;
    }
}

// The links between the installed docs, and the docs the manual pages name, lead to files of
// the installed tree: the docs keep the layout of the source, README.md at their top.
TEST(InstalledTreeTest, EveryLinkOfTheInstalledDocsLeadsToAnInstalledFile) {
    const fs::path docs = fs::path(installedPrefix()) / "share/doc/latchyard";
    const std::regex link(R"(\]\(([^)#]+)(#[^)]*)?\))");
    std::size_t links = 0;
    for (const auto& entry : fs::recursive_directory_iterator(docs)) {
        if (entry.path().extension() != ".md") {
            continue;
        }
        const std::string text = readFile(entry.path().string());
        for (auto match = std::sregex_iterator(text.begin(), text.end(), link);
             match != std::sregex_iterator(); ++match) {
            const std::string target = (*match)[1];
            if (target.find("://") != std::string::npos) {
                continue;
            }
            ++links;
            EXPECT_TRUE(fs::exists(entry.path().parent_path() / target))
                << fs::relative(entry.path(), docs) << " links to " << target;
        }
    }
    EXPECT_GE(links, 8u) << "the README alone links to eight docs";
    const std::regex named(R"(/usr/share/doc/latchyard/([^\s]+))");
    for (const char* page : {"latchyard", "latchhand", "latchrun", "latchls", "latchbench"}) {
        const std::string text =
            readFile(std::string(LATCH_SOURCE_DIR) + "/packaging/man/" + page + ".1");
        for (auto match = std::sregex_iterator(text.begin(), text.end(), named);
             match != std::sregex_iterator(); ++match) {
            EXPECT_TRUE(fs::exists(docs / std::string((*match)[1])))
                << page << ".1 names " << (*match)[0];
        }
    }
}

// What the README says the units run is what they run.
TEST(InstalledTreeTest, TheReadmeGivesTheUnitsCommandLine) {
    const std::string readme = readFile(std::string(LATCH_SOURCE_DIR) + "/README.md");
    const std::string lead = "The unit runs `";
    const auto at = readme.find(lead);
    ASSERT_NE(at, std::string::npos);
    const auto start = at + lead.size();
    const std::string stated = readme.substr(start, readme.find('`', start) - start);
    const std::string unit =
        readFile(installedPrefix() + "/lib/systemd/user/latchyard@.service");
    const std::string exec = "\nExecStart=" + installedPrefix() + "/bin/";
    const auto line = unit.find(exec);
    ASSERT_NE(line, std::string::npos) << unit;
    const auto command = line + exec.size();
    // The README's example instance is "locks".
    std::string runs = unit.substr(command, unit.find('\n', command) - command);
    runs.replace(runs.find("%i"), 2, "locks");
    EXPECT_EQ(stated, runs);
}

// ---- The README's examples of the client library -----------------------------------------

// The text of the README's first code block in `language` after the heading of the library.
std::string readmeExample(const std::string& language) {
    const std::string readme = readFile(std::string(LATCH_SOURCE_DIR) + "/README.md");
    const auto section = readme.find("\n## The client library\n");
    const std::string fence = "\n```" + language + "\n";
    const auto open = readme.find(fence, section);
    if (section == std::string::npos || open == std::string::npos) {
        return "";
    }
    const auto start = open + fence.size();
    return readme.substr(start, readme.find("\n```\n", start) + 1 - start);
}

std::string replacedOnce(std::string text, const std::string& what, const std::string& by) {
    const auto at = text.find(what);
    EXPECT_NE(at, std::string::npos) << what;
    return at == std::string::npos ? text : text.replace(at, what.size(), by);
}

// The C and C++ examples build as printed against the installed library; with their pipe name
// made this test's own, they take the lock of a real latchyard, and the C one, when another
// client holds the lock past its timeout, says why in one whole line.
TEST(ReadmeExampleTest, TheCAndCxxExamplesBuildAsPrintedAndRun) {
    const auto cc = hostTool("cc");
    const auto cxx = hostTool("c++");
    if (!cc || !cxx) {
        GTEST_SKIP() << "cc or c++ is not installed";
    }
    const fs::path prefix = installedPrefix();
    const fs::path libdir = prefix / LATCH_INSTALL_LIBDIR;
    const std::string sanitize =
        std::string(LATCH_SANITIZE).empty()
            ? ""
            : "-fsanitize=" + std::string(LATCH_SANITIZE) + " -fno-omit-frame-pointer";
    const std::string folder = tempPath("readme");
    fs::create_directories(folder);
    const std::string pipe = uniquePipeName("readme");
    struct Example {
        std::string language;
        std::string compiler;
        std::string standard;
    };
    const Example examples[] = {{"c", *cc, "-std=c11"}, {"cpp", *cxx, "-std=c++17"}};
    std::vector<std::string> programs;
    for (const Example& example : examples) {
        SCOPED_TRACE(example.language);
        const std::string text = readmeExample(example.language);
        ASSERT_NE(text, "");
        const std::string ownPipe = replacedOnce(text, "\"locks\"", "\"" + pipe + "\"");
        for (const auto& [name, source] :
             std::vector<std::pair<std::string, std::string>>{{"printed", text}, {"run", ownPipe}}) {
            const std::string file = folder + "/" + name + "." + example.language;
            const std::string program = folder + "/" + name + "_" + example.language;
            std::ofstream(file, std::ios::binary) << source;
            const Outcome built =
                run({"/bin/sh", "-c",
                     example.compiler + " " + example.standard + " -Wall -Werror " + sanitize +
                         " -I" + (prefix / "include").string() + " " + file + " -o " + program +
                         " -L" + libdir.string() + " -llatch"},
                    120s);
            ASSERT_EQ(built.status, 0) << source << built.out << built.err;
            if (name == "run") {
                programs.push_back(program);
            }
        }
    }

    const fs::path bin = prefix / "bin";
    const Outcome server = run({(bin / "latchyard").string(), "--background", pipe});
    ASSERT_EQ(server.status, 0) << server.err;
    const std::string pid = server.out.substr(0, server.out.find('\n'));
    const std::string loader = "LD_LIBRARY_PATH=" + libdir.string();
    for (const std::string& program : programs) {
        const Outcome ran = run({"/usr/bin/env", loader, program});
        EXPECT_EQ(ran.status, 0) << program << ": " << ran.out << ran.err;
        EXPECT_EQ(ran.err, "") << program;
    }
    {
        TestClient holder(pipe);
        ASSERT_TRUE(holder.send(protocol::Open, u"door"));
        ASSERT_TRUE(holder.send(protocol::Lock));
        auto echo = holder.receive();
        ASSERT_TRUE(readyWithin(echo, 20s) && echo.get().has_value());
        const Outcome waited = run({"/usr/bin/env", loader, programs.front()});
        EXPECT_EQ(waited.status, 1);
        EXPECT_EQ(waited.err, "the lock was not granted in time\n");
    }
    EXPECT_EQ(run({"/bin/kill", "-KILL", pid}).status, 0);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// From the installed files only: the server started in the background, a lock taken and given
// back around a command by latchrun, and latchbench measuring the latchyard next to it.
TEST(InstalledTreeTest, RunsFromItsPrefix) {
    const fs::path bin = fs::path(installedPrefix()) / "bin";
    const Outcome version = run({(bin / "latchyard").string(), "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("latchyard ", 0), 0u) << version.out;

    const std::string pipe = uniquePipeName("installed");
    const Outcome server = run({(bin / "latchyard").string(), "--background", pipe});
    ASSERT_EQ(server.status, 0) << server.err;
    const std::string pid = server.out.substr(0, server.out.find('\n'));
    const Outcome locked =
        run({(bin / "latchrun").string(), pipe, "installed", "--", "/bin/sh", "-c", "exit 7"});
    EXPECT_EQ(locked.status, 7) << locked.err;
    // latchls reads the state; latchrun's close may still be on its way.
    Outcome listed;
    EXPECT_TRUE(pollUntil([&] {
        listed = run({(bin / "latchls").string(), "--json", pipe});
        return listed.status == 0 && listed.out == "{\"protocol\":4,\"locks\":[]}\n";
    })) << listed.out
        << listed.err;
    EXPECT_EQ(run({"/bin/kill", "-KILL", pid}).status, 0);

    // latchbench finds the latchyard beside it: the build's own program folder is not asked.
    const Outcome bench = run({(bin / "latchbench").string(), "--seconds", "0.05", "--p2", "none",
                               "--p3", "none", "--p4", "none", "--p4-long", "0", "--departing",
                               "0", "--null-console"},
                              90s);
    EXPECT_EQ(bench.status, 0) << bench.out << bench.err;
    EXPECT_NE(bench.out.find("p1_"), std::string::npos) << bench.out;
}

// A program of someone else's builds against the installed client library, through its CMake
// package (shared and static, C++ and C) and through pkg-config, and its lock works against
// the installed latchyard. LATCH_SANITIZE and LATCH_INSTALL_LIBDIR come from the build: a
// sanitized library needs the consumer sanitized alike.
TEST(InstalledLibraryTest, ConsumerBuildsThroughTheCMakePackageAndPkgConfig) {
    const fs::path prefix = installedPrefix();
    const fs::path libdir = prefix / LATCH_INSTALL_LIBDIR;
    for (const char* file : {"include/latch/named_mutex.h", "include/latch/latch.h",
                             "include/latch/export.h"}) {
        EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
    }
    for (const char* file : {"liblatch.so", "liblatch.so.0", "liblatch.a", "pkgconfig/latch.pc",
                             "cmake/latch/latchConfig.cmake",
                             "cmake/latch/latchConfigVersion.cmake"}) {
        EXPECT_TRUE(fs::exists(libdir / file)) << file;
    }
    EXPECT_EQ(fs::read_symlink(libdir / "liblatch.so.0"), "liblatch.so." LATCH_VERSION_TEXT);

    const std::string sanitize =
        std::string(LATCH_SANITIZE).empty()
            ? ""
            : "-fsanitize=" + std::string(LATCH_SANITIZE) + " -fno-omit-frame-pointer";
    const std::string build = tempPath("consumer");
    const Outcome configure =
        run({LATCH_CMAKE, "-S", std::string(LATCH_SOURCE_DIR) + "/tests/consumer", "-B", build,
             "-DCMAKE_PREFIX_PATH=" + prefix.string(), "-DCMAKE_CXX_FLAGS=" + sanitize,
             "-DCMAKE_C_FLAGS=" + sanitize},
            120s);
    ASSERT_EQ(configure.status, 0) << configure.out << configure.err;
    const Outcome made = run({LATCH_CMAKE, "--build", build}, 300s);
    ASSERT_EQ(made.status, 0) << made.out << made.err;

    const auto pkgConfig = hostTool("pkg-config");
    const auto cc = hostTool("cc");
    std::optional<std::string> viaPkgConfig;
    if (pkgConfig && cc) {
        viaPkgConfig = build + "/consumer_pc";
        const Outcome compiled = run(
            {"/usr/bin/env", "PKG_CONFIG_PATH=" + (libdir / "pkgconfig").string(), "/bin/sh", "-c",
             *cc + " " + sanitize + " " + LATCH_SOURCE_DIR + "/tests/consumer/consumer.c -o " +
                 *viaPkgConfig + " $(" + *pkgConfig + " --cflags --libs latch)"},
            120s);
        ASSERT_EQ(compiled.status, 0) << compiled.out << compiled.err;
    }

    const fs::path bin = prefix / "bin";
    const std::string pipe = uniquePipeName("consumer");
    const Outcome server = run({(bin / "latchyard").string(), "--background", pipe});
    ASSERT_EQ(server.status, 0) << server.err;
    const std::string pid = server.out.substr(0, server.out.find('\n'));
    std::vector<std::string> programs{build + "/consumer_cxx", build + "/consumer_cxx_static",
                                      build + "/consumer_c"};
    if (viaPkgConfig) {
        programs.push_back(*viaPkgConfig);
    }
    for (const std::string& program : programs) {
        // Built by CMake, a program finds the library by its run path; the pkg-config one here
        // by the loader's path, as a program in a system prefix would by default.
        const Outcome ran =
            run({"/usr/bin/env", "LD_LIBRARY_PATH=" + libdir.string(), program, pipe});
        EXPECT_EQ(ran.status, 0) << program << ": " << ran.out << ran.err;
        EXPECT_EQ(ran.out, "held\n") << program;
    }
    EXPECT_EQ(run({"/bin/kill", "-KILL", pid}).status, 0);
    if (!viaPkgConfig) {
        GTEST_SKIP() << "pkg-config or cc is not installed: the pkg-config build was not tried";
    }
}

// The pages as written; the installed ones are the same text, perhaps compressed.
// LATCH_SOURCE_DIR comes from the build.
TEST(ManualPageTest, EveryPageIsCleanUnderGroff) {
    const auto groff = hostTool("groff");
    if (!groff) {
        GTEST_SKIP() << "groff is not installed";
    }
    for (const char* page : {"latchyard", "latchhand", "latchrun", "latchls", "latchbench"}) {
        const fs::path file =
            fs::path(LATCH_SOURCE_DIR) / "packaging/man" / (page + std::string(".1"));
        const Outcome check = run({*groff, "-man", "-ww", "-z", file.string()});
        EXPECT_EQ(check.status, 0) << page;
        EXPECT_EQ(check.err, "") << page;
    }
}

// latchls(1) shows an example of latchls's lines "in the server's name order": the names of
// the example, opened on a real latchyard, come out of latchls in the page's order.
TEST(ManualPageTest, LatchlsExampleIsInTheOrderLatchlsShows) {
    const std::string page = readFile(std::string(LATCH_SOURCE_DIR) + "/packaging/man/latchls.1");
    const std::regex exampleLine(R"((?:^|\n)([a-z]+) \\-  [0-9])");
    std::vector<std::string> names;
    for (auto match = std::sregex_iterator(page.begin(), page.end(), exampleLine);
         match != std::sregex_iterator(); ++match) {
        names.push_back((*match)[1]);
    }
    ASSERT_GE(names.size(), 2u) << page;

    const fs::path bin = fs::path(installedPrefix()) / "bin";
    const std::string pipe = uniquePipeName("ls-page");
    const Outcome server = run({(bin / "latchyard").string(), "--background", pipe});
    ASSERT_EQ(server.status, 0) << server.err;
    const std::string pid = server.out.substr(0, server.out.find('\n'));
    std::vector<std::unique_ptr<TestClient>> clients;
    for (const std::string& name : names) {
        clients.push_back(std::make_unique<TestClient>(pipe));
        ASSERT_TRUE(clients.back()->send(protocol::Open, fromUtf8(name)));
    }
    Outcome listed;
    std::vector<std::string> shown;
    EXPECT_TRUE(pollUntil([&] {
        listed = run({(bin / "latchls").string(), pipe});
        shown.clear();
        std::size_t start = 0;
        for (std::size_t end = listed.out.find('\n'); end != std::string::npos;
             start = end + 1, end = listed.out.find('\n', start)) {
            shown.push_back(listed.out.substr(start, listed.out.find(' ', start) - start));
        }
        return shown.size() == names.size();
    })) << listed.out;
    EXPECT_EQ(shown, names) << listed.out;
    EXPECT_EQ(run({"/bin/kill", "-KILL", pid}).status, 0);
}

TEST(ServiceUnitTest, SystemAndUserUnitsPassSystemdAnalyzeVerify) {
    const auto analyze = hostTool("systemd-analyze");
    if (!analyze) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    const fs::path prefix = installedPrefix();
    // The user manager's runtime folder, which a test run may not have, short enough for the
    // socket paths that other users' units on this machine put in it; `man` finds the pages
    // of the prefix, which the units name.
    char runtimeTemplate[] = "/tmp/latch-xdg-XXXXXX";
    ASSERT_NE(::mkdtemp(runtimeTemplate), nullptr);
    const std::string runtime = runtimeTemplate;
    struct Remove {
        std::string path;
        ~Remove() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } removeRuntime{runtime};
    const std::string env = "/usr/bin/env";
    const std::vector<std::string> prefixEnv{env, "XDG_RUNTIME_DIR=" + runtime,
                                             "MANPATH=" + (prefix / "share/man").string()};
    const std::string man = hostTool("man") ? "--man=yes" : "--man=no";
    for (const auto& [unit, mode] : std::vector<std::pair<std::string, std::string>>{
             {"lib/systemd/system/latchyard@.service", "--system"},
             {"lib/systemd/user/latchyard@.service", "--user"}}) {
        std::vector<std::string> args = prefixEnv;
        args.insert(args.end(), {*analyze, mode, man, "verify", (prefix / unit).string()});
        const Outcome check = run(args);
        EXPECT_EQ(check.status, 0) << unit << ": " << check.out << check.err;
        // Other units on this machine may draw warnings of their own; ours draw none.
        EXPECT_EQ(check.err.find("latchyard"), std::string::npos) << unit << ": " << check.err;
    }
}

}  // namespace
}  // namespace latch::test
