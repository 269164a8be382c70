// The database lock: runs on one database take turns, so that its five
// records always come from one run.
//
// Promises: the lock is an flock(2) on the database's lock file, a hidden
// file in the database directory that exists only while a run holds it.
// Each run makes its own, unnamed (or under a temporary's name), gives it
// read and write for each who may write the directory, by its mode or by
// name in its ACL, and nothing for anyone else (see writers_access), locks
// it, and only then links it in where nothing stands. Its holder removes it
// before it lets go: when it goes out of scope, and when a signal that the
// temporaries' handler catches ends the run. So only the database's writers
// can make a run wait, and a tree between runs holds nothing of the lock's.
// A run that meets a lock file waits for its holder, then starts over; one
// that gets the lock of a lock file still named (a killed run's, or any
// file put there) removes it and starts over. A file the run did not make
// is locked and removed, never given another access. A lock file that
// someone the directory refuses writing may open is waited for only while
// its holder is shown to be a writer of the directory, so a reader cannot hold a
// run. One this runner may not open is judged by /proc/locks: held, it is
// waited for until its name goes; not held, it is removed. A run that has
// to wait says so once, naming the holder where the kernel tells it. Where
// the file system keeps its locks to itself (FUSE without lock forwarding
// keeps them in the kernel's local table, where other views of the tree
// never see them), the lock says so (`shared` is false) and removes no lock
// file, since it cannot tell a live one from a dead one.
#ifndef VOVERODEDAZ_DATABASE_LOCK_HPP
#define VOVERODEDAZ_DATABASE_LOCK_HPP

#include "failure_cause.hpp"
#include "unique_fd.hpp"

#include <string>

// The lock file's name in the database directory: hidden, so the walk never
// lists it and a zip of the tree less its hidden files never ships it, and
// no record's temporary.
extern const char* const lock_file_name;

// The record name whose temporaries (".voverodedaz-lock.tmp...") stand for
// the lock file where the file system cannot make it unnamed; the sweep
// removes those that a killed run left.
extern const char* const lock_file_record;

struct database_lock {
  unique_fd file;  // the lock file, locked while it is held
  // The database directory it is named in, which the caller keeps open for
  // as long as it holds the lock, and outlives it.
  int directory_fd = -1;
  // Whether runs through other views of the tree (another mount of the same
  // files) see the lock; true wherever that cannot be asked.
  bool shared = true;
  bool named = false;   // this run named the lock file and removes it
  failure_cause cause;  // why the lock could not be had
  database_lock() = default;
  database_lock(const database_lock&) = delete;
  database_lock& operator=(const database_lock&) = delete;
  ~database_lock();
};

enum class lock_outcome {
  locked,
  // The file system refuses the first lock, the directory is append-only or
  // immutable, or the lock file is missing and this runner may not make it:
  // the run goes on without a lock.
  unlockable,
  failed,  // the lock cannot be had: `cause` says why
};

// Takes the lock of the database directory open at `directory_fd` (a
// handle that may only search will do, kept open by the caller), shown as
// `shown_path`. When another
// process holds the lock, prints "Waiting for process PID (COMMAND) to
// finish with 'PATH'" on standard error, or "Waiting for another run to
// finish with 'PATH'" where the holder cannot be had, once, then waits for
// it. Once the file system has granted a lock or a holder is known, any
// later failure of the lock's calls but EINTR fails. A lock already held by
// the caller's `lock` is let go first, its lock file removed.
lock_outcome lock_database(database_lock& lock, int directory_fd, const std::string& shown_path);

// The caller holds the database directory by `directory_fd` now, another
// descriptor of the same directory, and may close the one it held before.
void rebind_database_lock(database_lock& lock, int directory_fd);

// Removes the lock file this run named, if its name still holds it, and
// lets go of the lock.
void release_database_lock(database_lock& lock);

#endif
