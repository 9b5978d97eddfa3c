// LATCH_API marks what the latch client library exports. A program that links the static
// library defines LATCH_STATIC (the CMake target latch::client_static and `pkg-config --static`
// do it); the library itself is built with LATCH_BUILDING.
#ifndef LATCH_EXPORT_H
#define LATCH_EXPORT_H

#if defined(_WIN32)
#if defined(LATCH_STATIC)
#define LATCH_API
#elif defined(LATCH_BUILDING)
#define LATCH_API __declspec(dllexport)
#else
#define LATCH_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define LATCH_API __attribute__((visibility("default")))
#else
#define LATCH_API
#endif

#endif
