// Reading a pipe ahead in a thread of its own.
//
// When a big input arrives through a pipe, the copy out of the pipe and the
// waits for the writer are a good part of the run.  A reader thread does
// them beside the record work: it reads into a ring of blocks, and the
// input buffer takes each block whole in place of its own (io/input.cpp),
// so the text is not copied again.
//
// The ring has `slots` slots, each empty (the thread may read into its
// block) or full (the block has been read into); the thread fills them in
// order and the taker takes them in the same order, giving back a block
// for each one taken.  The slot states are the only shared data besides
// the blocks; each side waits on an eventfd only after saying so in a flag,
// and the other side writes to it only when the flag is up.  The thread
// holds every signal blocked, so signals reach the main thread alone, and
// the taker waits through wait_readable, a blocking point like any read.
// A read of the descriptor and the handing over of its block happen under
// a lock.  When the taker finds no block waiting and the lock free, the
// thread is not reading (a loaded system has put it aside): the taker reads
// the next text itself under the lock, so it never waits for a thread that
// waits for a processor, and the order of the text is kept.
// The thread ends after handing over the end of input or a failed read, or
// when asked to stop (read_ahead_stop): it polls a third eventfd beside the
// descriptor and beside its wait for space, and reads only what poll found
// there, so a stop never waits for input.  A thread whose input is given up
// early stays blocked and is never joined (the process's end ends it).
#include "io/read_ahead.h"

#include <poll.h>
#include <pthread.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "base/alloc.h"
#include "base/profile.h"
#include "io/io.h"

namespace pelk {

namespace {

constexpr int slots = 4;
// Each block takes one read of up to a regular file's block.
constexpr size_t block_size = read_ahead_headroom + profile::input_block_size + 8;

// The size asked for the pipe being read ahead (the system's largest for
// users, unless changed).
constexpr int pipe_bytes = 1 << 20;

enum : int { SLOT_EMPTY, SLOT_FULL };

struct Slot {
    std::atomic<int> state;
    char* block;
    size_t capacity;
    size_t len;
    int err;
};

}  // namespace

struct ReadAhead {
    int fd;
    int data_fd;   // the thread writes here when a slot is full and the taker waits
    int space_fd;  // the taker writes here when a slot is empty and the thread waits
    int stop_fd;   // the taker writes here to stop the thread
    pthread_t thread;
    pthread_mutex_t reading;  // held for a read and the handing over of its block
    std::atomic<bool> stopped;  // the thread has ended or is asked to
    std::atomic<bool> taker_waiting;
    std::atomic<bool> reader_waiting;
    unsigned taken;  // slots taken so far (taker's side only)
    Slot slot[slots];
};

namespace {

ReadAhead the_read_ahead;  // only standard input is ever read ahead
bool started;

void signal_fd(int fd) {
    uint64_t one = 1;
    ssize_t r = write(fd, &one, sizeof one);
    (void)r;  // cannot fail short of the counter's overflow, which still wakes
}

// Waits until fd is readable; false when a stop is asked for instead.
bool wait_unless_stopped(const ReadAhead* ra, int fd) {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {ra->stop_fd, POLLIN, 0}};
    for (;;) {
        int r = poll(p, 2, -1);
        if (r > 0) return !p[1].revents;
        if (errno != EINTR) return true;  // the read reports the fault
    }
}

void* read_ahead_thread(void* arg) {
    auto* ra = static_cast<ReadAhead*>(arg);
    for (unsigned n = 0;; n++) {
        Slot& s = ra->slot[n % slots];
        while (s.state.load() != SLOT_EMPTY) {
            ra->reader_waiting.store(true);
            if (s.state.load() != SLOT_EMPTY) {
                if (!wait_unless_stopped(ra, ra->space_fd)) return nullptr;
                uint64_t count;
                ssize_t r = read(ra->space_fd, &count, sizeof count);
                (void)r;  // the state is looked at again anyway
            }
            ra->reader_waiting.store(false);
        }
        pthread_mutex_lock(&ra->reading);
        if (!wait_unless_stopped(ra, ra->fd)) {
            pthread_mutex_unlock(&ra->reading);
            return nullptr;
        }
        ssize_t r;
        do {
            r = read(ra->fd, s.block + read_ahead_headroom, s.capacity - read_ahead_headroom - 8);
        } while (r < 0 && errno == EINTR);
        s.len = r > 0 ? static_cast<size_t>(r) : 0;
        s.err = r < 0 ? errno : 0;
        s.state.store(SLOT_FULL);
        pthread_mutex_unlock(&ra->reading);
        if (ra->taker_waiting.load()) signal_fd(ra->data_fd);
        if (r <= 0) return nullptr;
    }
}

}  // namespace

size_t read_ahead_block_size() { return block_size; }

ReadAhead* read_ahead_start(int fd) {
    if (started) return nullptr;
    ReadAhead* ra = &the_read_ahead;
    ra->data_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ra->space_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ra->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ra->data_fd < 0 || ra->space_fd < 0 || ra->stop_fd < 0) {
        for (int e : {ra->data_fd, ra->space_fd, ra->stop_fd})
            if (e >= 0) close(e);
        return nullptr;
    }
    ra->fd = fd;
    pthread_mutex_init(&ra->reading, nullptr);
    // A larger pipe lets the writer run further ahead, so that a writer or
    // reader that the system puts aside for a moment does not stall the
    // other.  Only this one pipe, which carries a bulk of data: the pipes to
    // commands keep the system's size, as the user's total is limited.  A
    // refusal (the user's pipes are at that limit) leaves it as it is.
    if (fcntl(fd, F_GETPIPE_SZ) < pipe_bytes) fcntl(fd, F_SETPIPE_SZ, pipe_bytes);
    for (Slot& s : ra->slot) {
        s.block = static_cast<char*>(checked_alloc(block_size));
        s.capacity = block_size;
        s.state.store(SLOT_EMPTY);
    }
    // The thread starts with every signal blocked and keeps them so.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    int err = pthread_create(&ra->thread, &attr, read_ahead_thread, ra);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (err != 0) {
        for (Slot& s : ra->slot) std::free(s.block);
        for (int e : {ra->data_fd, ra->space_fd, ra->stop_fd}) close(e);
        return nullptr;
    }
    started = true;
    return ra;
}

void read_ahead_stop(ReadAhead* ra) {
    if (ra->stopped.load()) return;
    ra->stopped.store(true);
    signal_fd(ra->stop_fd);
    // Short: the thread reads only what poll found waiting, so it is at most
    // one read from its stop.
    pthread_join(ra->thread, nullptr);
}

bool read_ahead_stopped(const ReadAhead* ra) { return ra->stopped.load(); }

bool read_ahead_ready(const ReadAhead* ra) { return ra->slot[ra->taken % slots].state.load() == SLOT_FULL; }

bool read_ahead_take(ReadAhead* ra, ReadAheadBlock* b) {
    Slot& s = ra->slot[ra->taken % slots];
    if (s.state.load() != SLOT_FULL && !ra->stopped.load() && pthread_mutex_trylock(&ra->reading) == 0) {
        if (s.state.load() != SLOT_FULL) return false;  // the caller reads, under the lock
        pthread_mutex_unlock(&ra->reading);
    }
    while (s.state.load() != SLOT_FULL) {
        ra->taker_waiting.store(true);
        if (s.state.load() != SLOT_FULL) {
            wait_readable(ra->data_fd);
            uint64_t count;
            ssize_t r = read(ra->data_fd, &count, sizeof count);
            (void)r;  // empty already: the state is looked at again anyway
        }
        ra->taker_waiting.store(false);
    }
    *b = {s.block, s.capacity, s.len, s.err};
    return true;
}

void read_ahead_release(ReadAhead* ra) { pthread_mutex_unlock(&ra->reading); }

void read_ahead_give(ReadAhead* ra, char* block, size_t capacity) {
    Slot& s = ra->slot[ra->taken % slots];
    if (capacity < block_size) {
        std::free(block);
        block = static_cast<char*>(checked_alloc(block_size));
        capacity = block_size;
    }
    s.block = block;
    s.capacity = capacity;
    s.state.store(SLOT_EMPTY);
    ra->taken++;
    if (ra->reader_waiting.load()) signal_fd(ra->space_fd);
}

}  // namespace pelk
