// The database lock: runs on one database take turns, so that its five
// records always come from one run.
//
// Promises: the lock is an flock(2) on a descriptor of the database directory
// itself, so no lock file is left to be shipped, and it is released when its
// holder goes out of scope or the process ends, however it ends: a killed
// run never blocks the next one. A run that has to wait says so once.
#ifndef VOVERODEDAZ_DATABASE_LOCK_HPP
#define VOVERODEDAZ_DATABASE_LOCK_HPP

#include <string>

// The descriptor is the database directory's, not owned by the lock.
struct database_lock {
  int fd = -1;
  database_lock() = default;
  database_lock(const database_lock&) = delete;
  database_lock& operator=(const database_lock&) = delete;
  ~database_lock();
};

// Takes the lock on the directory open at `directory_fd`. When another
// process holds it, prints "Waiting for another run to finish with '" and
// `shown_path` and "'" on standard error, once, then waits for it. Returns
// false, holding nothing and printing nothing, when the file system refuses
// the lock (some network file systems do) or the descriptor cannot hold one.
bool lock_database(database_lock& lock, int directory_fd, const std::string& shown_path);

#endif
