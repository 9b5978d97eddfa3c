/* The C interface of the latch client library: a named lock of a running latchyard, taken
 * exclusively or shared, for C and for any language that calls C (Python's ctypes, for one). It
 * wraps latch::NamedSharedMutex (latch/named_shared_mutex.h), whose rules hold here too: a
 * handle may be used by any number of threads at once, each thread is a client of its own (its
 * own connection, its own holds), and the lock is recursive within a thread, in either mode.
 *
 * Every function returns LATCH_OK or a latch_status code; none ever lets a C++ exception out,
 * and none crashes on a null handle. latch_last_error() gives the calling thread's details of
 * its last failure.
 *
 * Closing. latch_close() takes the address of the caller's handle and sets it to NULL, so a
 * second latch_close() (or any call) through that same variable reports LATCH_EBADHANDLE
 * instead of touching freed memory. A copy of the handle kept elsewhere is not cleared and must
 * not be used after the close: C cannot tell a freed pointer from a live one.
 */
#ifndef LATCH_H
#define LATCH_H

#include <stdint.h>

#include "latch/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct latch_mutex latch_t;

enum latch_status {
    LATCH_OK = 0,
    LATCH_BUSY = 1,              /* a trylock: not granted now; nothing is held or queued */
    LATCH_TIMEDOUT = 2,          /* a lock: the timeout ran out; nothing is held or queued */
    LATCH_ENOTFOUND = 3,         /* nothing serves the pipe name */
    LATCH_EREFUSED = 4,          /* the OS or the server refused the connection or request */
    LATCH_EOTHERUSER = 5,        /* the server runs as another user */
    LATCH_ETOOOLD = 6,           /* the server lacks what the call needs (protocol 2, 3 or 4) */
    LATCH_ELOST = 7,             /* the connection ended: what this thread held is gone */
    LATCH_EINVALIDNAME = 8,      /* a name is empty, not UTF-8, holds a NUL, or is too long */
    LATCH_EPROTOCOL = 9,         /* the server sent something the protocol does not allow */
    LATCH_EBADHANDLE = 10,       /* a NULL handle, or one already closed through this variable */
    LATCH_EINVALIDARGUMENT = 11, /* a NULL name or out pointer, or a timeout below -1 */
    LATCH_ENOTHELD = 12,         /* latch_unlock, latch_token: the calling thread holds nothing */
    LATCH_ENOMEMORY = 13,        /* memory ran out */
    LATCH_EINTERNAL = 14,        /* anything else; latch_last_error() says what */
    LATCH_EDEADLK = 15           /* latch_lock, latch_trylock: the calling thread holds a share */
};

/* Makes a handle for lock `name` (UTF-8, 1 to 255 UTF-16 code units) of the latchyard
 * serving `pipe` (UTF-8) and stores it in *handle (NULL on failure). Connects to nothing yet:
 * each thread connects at its first lock or try, of either mode. */
LATCH_API int latch_open(const char* pipe, const char* name, latch_t** handle);

/* Waits until the calling thread holds the lock: at most timeout_ms milliseconds, or as long
 * as it takes when timeout_ms is -1. LATCH_OK (one hold more) or LATCH_TIMEDOUT; 0 tries once,
 * as latch_trylock does. LATCH_EDEADLK, with nothing changed, when the calling thread holds a
 * share of the lock: an exclusive lock would wait for that share. */
LATCH_API int latch_lock(latch_t* handle, long timeout_ms);

/* Takes the lock only if nobody else holds it now: LATCH_OK or LATCH_BUSY (or LATCH_EDEADLK, as
 * latch_lock). */
LATCH_API int latch_trylock(latch_t* handle);

/* Waits until the calling thread holds a share of the lock, which any number of clients may
 * hold at once: granted when nobody holds the lock exclusively and nobody waits before this
 * request, or at once when the calling thread holds the lock already (in either mode: a
 * shared request of the exclusive holder is one more exclusive hold). timeout_ms as for
 * latch_lock: LATCH_OK (one hold more) or LATCH_TIMEDOUT; 0 tries once. LATCH_ETOOOLD before
 * protocol version 3. */
LATCH_API int latch_lock_shared(latch_t* handle, long timeout_ms);

/* Takes a share only if it is granted now: LATCH_OK, or LATCH_BUSY while another client holds
 * the lock exclusively or anybody waits for it. */
LATCH_API int latch_trylock_shared(latch_t* handle);

/* Gives back one hold of the calling thread, of either mode: LATCH_OK, LATCH_ENOTHELD, or
 * LATCH_ELOST when the connection had ended (the lock was gone already; the hold is given back
 * all the same). */
LATCH_API int latch_unlock(latch_t* handle);

/* Stores in *token the fencing token of the calling thread's hold, of either mode: the number
 * the server gave the grant that made this thread a holder, higher than every earlier grant's
 * of this name; the thread's later holds keep it. A resource that refuses a write whose token
 * is lower than the last it accepted shuts out a holder that was paused past its hold.
 * LATCH_ENOTHELD when the calling thread holds nothing, LATCH_ETOOOLD before protocol version
 * 4, LATCH_ELOST when the connection had ended, LATCH_EINVALIDARGUMENT for a NULL token. */
LATCH_API int latch_token(latch_t* handle, uint64_t* token);

/* Ends every thread's connection (releasing what they hold), frees the handle and sets *handle
 * to NULL. LATCH_EBADHANDLE when handle or *handle is NULL. */
LATCH_API int latch_close(latch_t** handle);

/* A fixed English sentence for a latch_status code; never NULL. */
LATCH_API const char* latch_strerror(int status);

/* The details of the calling thread's last failed call ("" when none): valid until that
 * thread's next call into this library. */
LATCH_API const char* latch_last_error(void);

#ifdef __cplusplus
}
#endif

#endif
