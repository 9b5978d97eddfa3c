# The packages: a Debian package on Linux (cpack -G DEB) and a .zip of the Windows build
# (cpack -G ZIP in the cross build). Both hold what `cmake --install` installs.
set(CPACK_PACKAGE_NAME latchyard)
set(CPACK_PACKAGE_VENDOR "latchyard developers")
set(CPACK_PACKAGE_CONTACT "latchyard developers <latchyard@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "named locks shared by threads of different processes")
set(CPACK_PACKAGE_DESCRIPTION [[
latchyard is a small lock server: threads of different processes on one
machine take named locks from it over a local pipe. A lock belongs to the
thread that took it, is recursive, and passes to the longest waiter as soon
as its holder unlocks, closes or goes away, so a client that dies never
leaves a lock behind.

The package holds the server (latchyard, with systemd units for a user or a
system service), latchrun (run a command while holding a lock, for scripts
and cron jobs), latchls (who holds which lock, as text or JSON), latchhand
(an interactive client), latchbench (the benchmark), and the client
library liblatch (the C++ class latch::NamedMutex and a C interface,
shared and static, with its headers, a CMake package and a pkg-config
file).]])
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)

# Debian: dependencies from dpkg-shlibdeps, names and the file name as Debian's own.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# liblatch.so.0 is in the package: programs built against it depend on the package.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)

if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_SYSTEM_NAME windows-x86_64)
else()
    set(CPACK_GENERATOR DEB)
endif()

include(CPack)
