// What `cmake --install` makes, on Linux: a tree that runs from its prefix (the programs find
// each other there, not in the build), manual pages clean under groff, and systemd units that
// systemd-analyze accepts. The host tools that are missing skip their test, saying which.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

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
          "share/doc/latchyard/operations.md", "share/doc/latchyard/latchrun.md",
          "share/doc/latchyard/protocol.md"}) {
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
        return listed.status == 0 && listed.out == "{\"protocol\":2,\"locks\":[]}\n";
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
