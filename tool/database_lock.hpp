// The database lock: runs on one database take turns, so that its five
// records always come from one run.
//
// Promises: the lock is an flock(2) on the database's lock file, a hidden
// file in the database directory that only the database's writers may open:
// it is opened for reading and writing, and made by the first run that needs
// it with the directory's group, and read and write for each who may write
// the directory, by its mode or by name in its ACL, nothing more (see
// writers_access). So only a process that may write the database can make a run
// wait; anyone else may read the tree and lock whatever else they like. The
// lock file is never half-made: it is made unnamed (or under a name of its
// own) and linked into place whole. The lock is released when its holder
// goes out of scope or the process ends, however it ends: a killed run never
// blocks the next one. A run that has to wait says so once, naming the
// holder where the kernel tells it (/proc/locks). Where the file system keeps
// its locks to itself (FUSE without lock forwarding keeps them in the
// kernel's local table, where other views of the tree never see them), the
// lock says so (`shared` is false).
#ifndef VOVERODEDAZ_DATABASE_LOCK_HPP
#define VOVERODEDAZ_DATABASE_LOCK_HPP

#include "failure_cause.hpp"
#include "unique_fd.hpp"

#include <string>

// The lock file's name in the database directory: hidden, so the walk never
// lists it and a zip of the tree less its hidden files never ships it, and
// no record's temporary.
extern const char* const lock_file_name;

struct database_lock {
  unique_fd file;  // the lock file, locked while it is held
  // Whether runs through other views of the tree (another mount of the same
  // files) see the lock; true wherever that cannot be asked.
  bool shared = true;
  failure_cause cause;  // why the lock file could not be opened or made
};

enum class lock_outcome {
  locked,
  // The file system refuses locks, or the lock file is missing and this
  // runner may not make it: the run goes on without a lock.
  unlockable,
  failed,  // the lock file cannot be opened or made: `cause` says why
};

// Takes the lock of the database directory open at `directory_fd` (a
// handle that may only search will do), shown as `shown_path`, making its
// lock file where there is none. When another process holds the lock, prints
// "Waiting for process PID (COMMAND) to finish with 'PATH'" on standard
// error, or "Waiting for another run to finish with 'PATH'" where the holder
// cannot be had, once, then waits for it. A lock already held by the
// caller's `lock` is let go first.
lock_outcome lock_database(database_lock& lock, int directory_fd, const std::string& shown_path);

#endif
