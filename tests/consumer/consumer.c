/* The C interface: takes the lock "consumer" of the latchyard serving argv[1], tries it from
 * nothing else (C has no threads of its own here), gives it back, takes a share of it twice
 * (waiting, then trying), each given back, closes twice. */
#include <latch/latch.h>
#include <stdio.h>

int main(int argc, char** argv) {
    latch_t* door = NULL;
    int status;
    if (argc != 2) {
        return 2;
    }
    status = latch_open(argv[1], "consumer", &door);
    if (status == LATCH_OK) {
        status = latch_lock(door, 5000);
    }
    if (status == LATCH_OK) {
        latch_unlock(door);
        status = latch_lock_shared(door, 5000);
    }
    if (status == LATCH_OK) {
        latch_unlock(door);
        status = latch_trylock_shared(door);
    }
    if (status != LATCH_OK) {
        fprintf(stderr, "consumer: %s: %s\n", latch_strerror(status), latch_last_error());
        latch_close(&door);
        return 3;
    }
    latch_unlock(door);
    latch_close(&door);
    if (latch_close(&door) != LATCH_EBADHANDLE) {
        return 1;
    }
    puts("held");
    return 0;
}
