// SPDX-License-Identifier: Apache-2.0
// The device process of a root: one process that owns the device's time while its clock
// runs, keeping the statistics tree's moving files at the present second, so that no
// call of the client library, program or shell command has to rewrite them first.
//
// It is a program of its own (kiv-device, beside the device's programs), not a function
// that a caller forks: a host may have threads, and only a fresh program is safe to run
// after a fork in a process with threads. The program's loop is in device_loop.h; this
// file is what the users of the state need: whether it runs, and starting it.
//
// It holds <root>/var/kiv-sim/device.lock with flock while it lives, and writes there
// its pid and the mark of the state that it last found usable: the lock says that it
// runs (a second one finds it held and ends at once), the pid is what `simulate status`
// shows. When none runs, every use refreshes the tree itself, as before, and starts one.
#pragma once

#include <string>
#include <sys/types.h>

namespace kiv_sim {

// "<root>/var/kiv-sim/device.lock".
std::string device_lock_path(const std::string &root);

// Whether a device process keeps the tree of `root` current: its lock is held. One
// system call when the lock file was opened before.
bool device_process_runs(const std::string &root);

// The pid of the device process of `root`, 0 when none runs.
pid_t device_process_pid(const std::string &root);

// The identity of the state's database file as a process last found it usable: its
// inode, size and modification time. Any write to the file (a checkpoint, something
// else writing over it) changes it.
struct state_mark {
    long long dev = 0, ino = 0, size = 0, mtime_ns = 0;
    bool operator==(const state_mark &) const = default;
};
bool mark_of_state(const std::string &root, state_mark &mark);

// Whether a device process runs and found the state usable as its database file is now,
// so that a shell need not open it to learn so at its start. The device process looks
// again whenever the file changed.
bool device_process_vouches(const std::string &root);

// Starts the device process of `root`, fully detached (its own session, every inherited
// descriptor closed, the standard streams on /dev/null), unless KIV_SIM_DEVICE_PROCESS=0,
// the root holds no device programs, or this process started one a moment ago. Never
// waits for it.
void start_device_process(const std::string &root);

// The program that the device process runs: beside the device's programs that the
// root's orvo/bin links to. Empty when there is none.
std::string device_program(const std::string &root);

} // namespace kiv_sim
