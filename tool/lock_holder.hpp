// Who holds a flock(2): what the kernel tells of the processes holding
// locks (/proc/locks, /proc/PID/fdinfo), for the lines that name them and
// for telling a live lock file from a dead one.
//
// Promises: these only read; each answers "none seen" where the kernel
// will not tell (no /proc, another system than Linux). A lock is matched by
// the inode of the file open at the descriptor asked about and by the
// device of its file system as /proc/self/mountinfo gives it for the
// descriptor's mount, which is how /proc/locks lists it (st_dev on btrfs is
// the subvolume's own device). Where the inode number may repeat under that
// device (btrfs subvolumes), a holder counts only where its own
// /proc/PID/fdinfo lists the lock on a descriptor of this very file, which
// the kernel shows only to its user and to root.
#ifndef VOVERODEDAZ_LOCK_HOLDER_HPP
#define VOVERODEDAZ_LOCK_HOLDER_HPP

#include "access_rule.hpp"

#include <string>

// The process id of a holder of a flock on the file open at `fd`, as
// /proc/locks lists it, or -1 for none listed in `passes` reads (or no
// /proc). With `own_pid` only that process's lock counts. The kernel hands
// the list out a page at a time, and a line can slip past while other
// processes drop locks between two pages; the line sought stays while it
// is held, so a later pass finds it.
long flock_holder(int fd, int passes, long own_pid = -1);

// Whether /proc/locks lists a flock held on a file of the device and inode
// of the one open at `fd`, in any of `passes` reads: where inode numbers
// repeat under one device (btrfs subvolumes), another file's lock counts
// too, so that "not listed" proves the file's lock free. True where the
// kernel will not tell.
bool flock_listed(int fd, int passes);

// Whether /proc/locks shows every process's locks: it can be read, and
// this process is in no PID namespace but the first, where the kernel
// leaves out the locks of processes it cannot see.
bool every_flock_told();

// Whether /proc/locks can be read at all, so that "none seen" means none.
bool flock_holders_told();

// The command of the process `pid`; empty where it cannot be read.
std::string command_of(long pid);

// Whether this process's /proc/self/fdinfo lists a flock on the descriptor
// `fd`: the kernel's own table holds it.
bool flock_in_fdinfo(int fd);

// Who the process `pid` is to the kernel's access check (its file-system
// user and group ids and its groups, /proc/PID/status); false where that
// cannot be read, with `gone` set where no such process is left.
bool identity_of_process(long pid, process_identity& who, bool& gone);

#endif
