// Temporaries: the hidden files that records are written into before they
// replace the record whole.
//
// Promises: a temporary lives in the directory of its record and is named by
// is_temporary_name's rule, so no other file is ever taken for one. Its name
// carries 64 random bits (getrandom(2), /dev/urandom, arc4random_buf), so no
// one who may write the directory can foresee it, and it is made only where
// nothing stands. It is removed when it is discarded, when its holder goes
// out of scope, and when the process is ended by a signal that others may
// send (see remove_temporaries_on_termination) once that has been called.
// Only a run that was killed outright (SIGKILL, a fault of its own such as
// SIGSEGV, a power cut) leaves one behind, and remove_leftover_temporaries
// clears those. A temporary is readable and writable by its owner alone
// until its holder gives it its final mode, and is flock(2)ed by its run
// from its creation until it is renamed or removed, so no other run's sweep
// removes it while it lives.
#ifndef VOVERODEDAZ_TEMPORARY_FILE_HPP
#define VOVERODEDAZ_TEMPORARY_FILE_HPP

#include "unique_fd.hpp"

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

// From here on, every signal whose default action ends the process removes
// every live temporary and then ends the process by that same signal, the
// way it would have ended without the tool's help: SIGHUP, SIGINT, SIGQUIT,
// SIGTRAP, SIGABRT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM,
// SIGPROF, SIGSYS, SIGEMT where it exists, SIGIO, SIGPWR and SIGSTKFLT on
// Linux, and the real-time signals. SIGPIPE and SIGXFSZ, which the caller
// may ignore, and the faults of the tool's own code (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL) are left as they are. Where the signal cannot kill (the
// first process of a PID namespace, as in a container), the process exits
// with 128 + the signal's number, the status a shell reports for that death.
// A signal that was ignored when the process started (nohup, a background
// job) stays ignored.
void remove_temporaries_on_termination();

// The database's lock file that this process has named `name` in the
// directory open at `directory_fd` (kept open by the caller), the file of
// `device` and `inode`: from here on the termination handler removes it as
// it removes the temporaries, if the name still holds that very file.
// `name` must outlive the registration. One at a time.
void remove_at_termination(int directory_fd, const char* name, dev_t device, ino_t inode);

// The lock file registered with remove_at_termination is reached through
// `directory_fd` from here on, another descriptor of its directory.
void move_lock_file_directory(int directory_fd);

// Removes the lock file registered with remove_at_termination, if its name
// still holds that very file (a missing one, or another run's, is left
// calmly), and forgets it.
void remove_named_lock_file();

// A temporary being written. `fd` is its descriptor, open for writing, until
// the holder closes it; `directory_fd` (not owned) is the directory that
// holds it and its record.
struct temporary_file {
  unique_fd fd;
  unique_fd lock_fd;  // holds the lock once `fd` is closed, until the rename
  int directory_fd = -1;
  std::string name;
  int live_slot = -1;  // where the termination handler finds it
  temporary_file() = default;
  temporary_file(const temporary_file&) = delete;
  temporary_file& operator=(const temporary_file&) = delete;
  ~temporary_file();
};

// Creates a temporary for the record named `record` in the directory open at
// `directory_fd`. Nothing standing at a temporary's name is ever written
// through or removed. Returns false, with errno, when no temporary can be
// made: EPERM, before anything is made, for a directory that is
// append-only or immutable, and the error of getrandom(2) or of
// /dev/urandom where no random bytes can be had for its name.
bool create_temporary(temporary_file& temporary, int directory_fd, std::string_view record);

// Closes `fd`, keeping the temporary locked until it is renamed or removed,
// and returns what close(2) returned: some file systems (NFS, quota-limited
// ones) report a failed write only there.
int close_keeping_lock(temporary_file& temporary);

// Renames the temporary over `record`, in the same directory. A link standing
// there is replaced, never followed. Returns false, with the rename's errno,
// when it fails; the temporary is then removed and the record left as it was.
bool replace_with_temporary(temporary_file& temporary, std::string_view record);

// Whether the file or directory open at `fd` (a handle that may only
// search will do) is append-only or immutable (chattr +a, +i). Flags that
// cannot be read count as not set.
bool append_only_or_immutable(int fd);

// Closes the temporary if still open and removes it.
void discard_temporary(temporary_file& temporary);

// Whether `name` is a temporary that a run makes for the record named
// `record`, such as ".Control.tmp3f09c2d17ab4e856" (16 lower-case hex
// digits), or one that an earlier version made, such as ".Control.tmp1234"
// or ".Control.tmp1234-2".
bool is_temporary_name(std::string_view name, std::string_view record);

// Removes from the directory open at `directory_fd` the temporaries of the
// named records that runs killed before they could clean up left there: a
// regular file by a temporary's name that no run holds locked and, on Linux,
// that no other process has open, which the kernel tells only the file's
// owner or a holder of CAP_LEASE (a write lease). Every other file stays,
// and so does every live temporary, whether its run holds the database lock
// or not, or holds its locks where this run cannot see them (a FUSE view).
// Off Linux the lock alone decides. Call under the database lock, which keeps two sweeps
// from meeting.
void remove_leftover_temporaries(int directory_fd, const std::vector<std::string_view>& records);

#endif
