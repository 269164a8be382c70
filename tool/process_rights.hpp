// What the running process may do to a file it does not own, and who it
// can tell apart: its capabilities, its umask and groups, and the ids a
// user namespace shows for everyone it does not map.
//
// Promises: each is read from the kernel once and then kept, as none of
// them changes during a run. Where the kernel will not say, rights are
// taken as not held, which can only take access away; only an unreadable
// user-namespace map fails.
#ifndef VOVERODEDAZ_PROCESS_RIGHTS_HPP
#define VOVERODEDAZ_PROCESS_RIGHTS_HPP

#include "access_rule.hpp"

#include <sys/types.h>

// What the kernel lets this process do to a file it does not own, read
// once. Linux says it by capabilities, which a root in a container may
// lack and a user may hold; elsewhere root may do all of it.
struct process_rights {
  bool gives_owners;        // CAP_CHOWN
  bool keeps_special_bits;  // CAP_FSETID
  bool changes_any_mode;    // CAP_FOWNER
};

// The rights, read once.
const process_rights& rights_of_process();

// The ids that stand for everyone this process cannot see, where it cannot
// see everyone: inside a user namespace that maps only some ids, the
// kernel shows each unmapped owner as its overflow id, and an owner given
// to that id would be a host user the namespace happens to map there.
struct overflow_ids {
  unsigned user = unknown_id;
  unsigned group = unknown_id;
};

// The overflow ids, where the process is in a user namespace that maps only
// some ids; unknown_id otherwise. False, with errno, where /proc says
// there is a map but it cannot be read; read once it has been read whole.
bool overflow_ids_of_process(overflow_ids& ids);

// Whether the process is a member of `group`, as the kernel asks it.
bool is_member(gid_t group);

// The umask, read once: reading it means setting it.
mode_t process_umask();

#endif
