// The C interface (latch.h) over NamedSharedMutex: every call catches everything, so no C++
// exception ever reaches a C caller.
#include "latch/latch.h"

#include <new>
#include <string>
#include <system_error>

#include "latch/named_mutex.h"
#include "latch/named_shared_mutex.h"

// Calls that take a handle check their arguments, forward to the NamedSharedMutex inside it and
// turn the outcome into a status code. Work that may throw runs through guarded(), which returns a
// latch::errc value unchanged as the status, so these assertions must hold for the codes to mean
// the same on both sides. The sentence describing a failure goes into a per-thread string that
// latch_last_error() hands out. A handle lives from latch_open() to latch_close(), and each thread
// counts its own holds on it.
static_assert(LATCH_ENOTFOUND == static_cast<int>(latch::errc::server_not_found) &&
                  LATCH_EREFUSED == static_cast<int>(latch::errc::refused) &&
                  LATCH_EOTHERUSER == static_cast<int>(latch::errc::other_user) &&
                  LATCH_ETOOOLD == static_cast<int>(latch::errc::server_too_old) &&
                  LATCH_ELOST == static_cast<int>(latch::errc::connection_lost) &&
                  LATCH_EINVALIDNAME == static_cast<int>(latch::errc::invalid_name) &&
                  LATCH_EPROTOCOL == static_cast<int>(latch::errc::protocol_error) &&
                  LATCH_ENOTHELD == static_cast<int>(latch::errc::not_held) &&
                  LATCH_EDEADLK == static_cast<int>(latch::errc::would_deadlock),
              "the C codes are latch::errc's values");

struct latch_mutex {
    latch::NamedSharedMutex mutex;
};

namespace {

// Success, LATCH_BUSY and LATCH_TIMEDOUT leave this untouched, so it describes the thread's latest
// failure, not its latest call.
thread_local std::string lastError;

// Copying the text can itself run out of memory; the text is then dropped and the status still
// returned, since an exception leaving a noexcept function would end the process.
int failed(int status, const char* what) noexcept {
    try {
        lastError = what;
    } catch (...) {
        lastError.clear();
    }
    return status;
}

// Runs `call`, turning whatever it throws into a status code and the thread's last error.
template <typename Call>
int guarded(Call&& call) noexcept {
    try {
        return call();
    } catch (const std::system_error& error) {
        // Numbers mean something only within their category: a 5 from the system's category would
        // otherwise be returned as LATCH_EOTHERUSER.
        if (error.code().category() == latch::category()) {
            // what() is the failure's sentence alone; latch_strerror gives the code's text.
            return failed(error.code().value(), error.what());
        }
        return failed(LATCH_EINTERNAL, error.what());
    } catch (const std::bad_alloc&) {
        return failed(LATCH_ENOMEMORY, "out of memory");
    } catch (const std::exception& error) {
        // std::system_error and std::bad_alloc derive from std::exception, so this handler has to
        // come after theirs.
        return failed(LATCH_EINTERNAL, error.what());
    } catch (...) {
        return failed(LATCH_EINTERNAL, "an unknown failure");
    }
}

int badHandle() noexcept {
    return failed(LATCH_EBADHANDLE, "the handle is NULL (never opened, or closed already)");
}

}  // namespace

extern "C" {

int latch_open(const char* pipe, const char* name, latch_t** handle) {
    if (handle == nullptr) {
        return failed(LATCH_EINVALIDARGUMENT, "latch_open: the handle pointer is NULL");
    }
    *handle = nullptr;
    if (pipe == nullptr || name == nullptr) {
        return failed(LATCH_EINVALIDARGUMENT, "latch_open: a name is NULL");
    }
    // The mutex can be neither copied nor moved, so it is built in place inside the new object. If
    // its constructor throws, the memory is freed and *handle stays NULL. No server is contacted
    // here: a pipe name nobody serves shows up at the first lock call.
    return guarded([&] {
        *handle = new latch_mutex{
            latch::NamedSharedMutex(std::string_view(pipe), std::string_view(name))};
        return LATCH_OK;
    });
}

int latch_lock(latch_t* handle, long timeout_ms) {
    if (handle == nullptr) {
        return badHandle();
    }
    // Without this check, -5 would become a deadline already past and act as a plain try.
    if (timeout_ms < -1) {
        return failed(LATCH_EINVALIDARGUMENT, "latch_lock: the timeout is below -1");
    }
    return guarded([&] {
        if (timeout_ms == -1) {
            handle->mutex.lock();
            return LATCH_OK;
        }
        // 0 ends up in try_lock(), so it needs a server with try-lock, yet a held lock is reported
        // as LATCH_TIMEDOUT, not LATCH_BUSY. 1500 waits up to a second and a half.
        return handle->mutex.try_lock_for(std::chrono::milliseconds(timeout_ms)) ? LATCH_OK
                                                                                 : LATCH_TIMEDOUT;
    });
}

int latch_trylock(latch_t* handle) {
    if (handle == nullptr) {
        return badHandle();
    }
    return guarded([&] { return handle->mutex.try_lock() ? LATCH_OK : LATCH_BUSY; });
}

int latch_lock_shared(latch_t* handle, long timeout_ms) {
    if (handle == nullptr) {
        return badHandle();
    }
    if (timeout_ms < -1) {
        return failed(LATCH_EINVALIDARGUMENT, "latch_lock_shared: the timeout is below -1");
    }
    return guarded([&] {
        if (timeout_ms == -1) {
            // For a thread with one exclusive hold this adds a second exclusive one, and two
            // latch_unlock() calls are then due.
            handle->mutex.lock_shared();
            return LATCH_OK;
        }
        return handle->mutex.try_lock_shared_for(std::chrono::milliseconds(timeout_ms))
                   ? LATCH_OK
                   : LATCH_TIMEDOUT;
    });
}

int latch_trylock_shared(latch_t* handle) {
    if (handle == nullptr) {
        return badHandle();
    }
    return guarded([&] { return handle->mutex.try_lock_shared() ? LATCH_OK : LATCH_BUSY; });
}

// Gives back one hold of either mode. It needs no guarded(), as the mutex calls it makes are
// noexcept.
int latch_unlock(latch_t* handle) {
    if (handle == nullptr) {
        return badHandle();
    }
    if (handle->mutex.holds() == 0) {
        return failed(LATCH_ENOTHELD, "latch_unlock: the calling thread does not hold the lock");
    }
    // Asked before the unlock because LockCore::lost() probes the connection only while the thread
    // has holds. The second look below catches an Unlock that could not be sent.
    const bool wasLost = handle->mutex.lost();
    handle->mutex.unlock();
    if (wasLost || handle->mutex.lost()) {
        // The hold is counted down all the same: after a loss with two holds, two calls return
        // LATCH_ELOST and a third LATCH_ENOTHELD.
        return failed(LATCH_ELOST,
                      "the connection to the server had ended: the lock was gone already");
    }
    return LATCH_OK;
}

int latch_token(latch_t* handle, uint64_t* token) {
    if (handle == nullptr) {
        return badHandle();
    }
    if (token == nullptr) {
        return failed(LATCH_EINVALIDARGUMENT, "latch_token: the token pointer is NULL");
    }
    // *token is written only on success. When this reports a lost connection the thread's holds
    // are dropped too, so a following latch_unlock() returns LATCH_ENOTHELD.
    return guarded([&] {
        *token = handle->mutex.token();
        return LATCH_OK;
    });
}

// Takes the handle's address to set the caller's variable to NULL, so a second close through it
// returns LATCH_EBADHANDLE. Other copies of the pointer are not reset, and no thread may be inside
// a call on the handle.
int latch_close(latch_t** handle) {
    if (handle == nullptr || *handle == nullptr) {
        return badHandle();
    }
    delete *handle;
    *handle = nullptr;
    return LATCH_OK;
}

// Returns string literals, which stay valid for good and never depend on the thread's last error.
const char* latch_strerror(int status) {
    switch (status) {
        case LATCH_OK:
            return "success";
        case LATCH_BUSY:
            return "another client holds the lock";
        case LATCH_TIMEDOUT:
            return "the lock was not granted in time";
        case LATCH_ENOTFOUND:
            return "no latchyard serves the pipe name";
        case LATCH_EREFUSED:
            return "the connection or the request was refused";
        case LATCH_EOTHERUSER:
            return "the latchyard runs as another user";
        case LATCH_ETOOOLD:
            return "the latchyard is too old for this call";
        case LATCH_ELOST:
            return "the connection to the latchyard was lost";
        case LATCH_EINVALIDNAME:
            return "invalid name";
        case LATCH_EPROTOCOL:
            return "the latchyard broke the protocol";
        case LATCH_EBADHANDLE:
            return "the handle is NULL or closed";
        case LATCH_EINVALIDARGUMENT:
            return "invalid argument";
        case LATCH_ENOTHELD:
            return "the calling thread does not hold the lock";
        case LATCH_ENOMEMORY:
            return "out of memory";
        case LATCH_EINTERNAL:
            return "internal error";
        case LATCH_EDEADLK:
            return "the calling thread holds a share: an exclusive lock would wait for itself";
        default:
            return "unknown status";
    }
}

// The pointer is into the calling thread's own string: copy the text to keep it past that thread's
// next failure or its end. It is empty before the first failure.
const char* latch_last_error(void) {
    return lastError.c_str();
}

}  // extern "C"
