/* Preloaded into the tool by the tests to give it file systems and failures
 * that a test machine cannot produce on demand:
 *   VOVERODEDAZ_FAULT_UNKNOWN_TYPE=1  listings report no entry types
 *   VOVERODEDAZ_FAULT_READDIR=TEXT    a listing of a directory whose path
 *                                     holds TEXT fails with EIO after a few
 *                                     entries
 *   VOVERODEDAZ_FAULT_WRITE=TEXT      write(2) to a file whose path holds TEXT
 *                                     fails with ENOSPC
 *   VOVERODEDAZ_FAULT_CLOSE=TEXT      close(2) of such a file reports EIO
 *   VOVERODEDAZ_FAULT_OPENDIR=TEXT    reading the listing of a directory whose
 *                                     path holds TEXT fails with ENOMEM
 *   VOVERODEDAZ_FAULT_FLOCK=1         flock(2) is refused with ENOLCK, as on
 *                                     file systems without locks; with any
 *                                     other TEXT, only that of a file whose
 *                                     path holds TEXT
 *   VOVERODEDAZ_FAULT_STAT=TEXT       fstatat(2) of a name holding TEXT fails
 *                                     with EACCES, as in a directory that may
 *                                     be read but not searched
 *   VOVERODEDAZ_FAULT_VANISH=TEXT     an entry whose name holds TEXT is
 *                                     removed just before fstatat(2) asks
 *                                     about it, as another process might
 *   VOVERODEDAZ_PAUSE_LISTED=TEXT     once the first listing of a directory
 *   VOVERODEDAZ_PAUSE_FILE=PATH       whose path holds TEXT has been read to
 *                                     its end, PATH is created and the
 *                                     process waits until it is removed
 *
 * A C library may give one function several symbols (readdir64 beside
 * readdir; __fstatat64_time64 where time_t is 64-bit on a 32-bit target),
 * and which one a program calls depends on how it was built. So each
 * interposed symbol is defined once, by its own name, and none through the
 * headers' declarations, which map names differently on each target. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int fd_path_holds(int fd, const char* variable) {
  const char* text = getenv(variable);
  char link[64], target[4096];
  ssize_t length;
  if (text == NULL || *text == '\0')
    return 0;
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  length = readlink(link, target, sizeof target - 1);
  if (length < 0)
    return 0;
  target[length] = '\0';
  return strstr(target, text) != NULL;
}

static void* next_symbol(const char* name) {
  return dlsym(RTLD_NEXT, name);
}

/* The directory whose listing is failing, by its descriptor, and how many
 * entries it has given so far. "." and ".." come first on most file
 * systems, so a few real entries get through before the failure. */
static int failing_fd = -1;
static int entries_returned;

static int listing_fails_now(int fd) {
  if (fd != failing_fd && fd_path_holds(fd, "VOVERODEDAZ_FAULT_READDIR")) {
    failing_fd = fd;
    entries_returned = 0;
  }
  if (fd != failing_fd || entries_returned++ < 3)
    return 0;
  errno = EIO;
  return 1;
}

static int untyped(void) {
  return getenv("VOVERODEDAZ_FAULT_UNKNOWN_TYPE") != NULL;
}

static void pause_after_listing(int fd);

/* What readdir and readdir64 both do with an entry of a listing: the layout
 * is dirent64's, which is readdir's wherever the library gives readdir a
 * symbol of its own with that layout (64-bit targets). The end of a listing
 * is where a pause comes, as with getdents64. */
static struct dirent64* faulty_entry(DIR* listing, struct dirent64* entry, int error_before) {
  if (fd_path_holds(dirfd(listing), "VOVERODEDAZ_FAULT_OPENDIR")) {
    errno = ENOMEM;
    return NULL;
  }
  if (listing_fails_now(dirfd(listing)))
    return NULL;
  if (entry != NULL && untyped())
    entry->d_type = DT_UNKNOWN;
  if (entry == NULL && errno == error_before)
    pause_after_listing(dirfd(listing));
  return entry;
}

typedef struct dirent64* read_function(DIR*);

struct dirent64* fault_readdir64(DIR* listing) __asm__("readdir64");
struct dirent64* fault_readdir64(DIR* listing) {
  const int error_before = errno;
  return faulty_entry(listing, ((read_function*)next_symbol("readdir64"))(listing), error_before);
}

#if defined(__LP64__)
struct dirent64* fault_readdir(DIR* listing) __asm__("readdir");
struct dirent64* fault_readdir(DIR* listing) {
  const int error_before = errno;
  return faulty_entry(listing, ((read_function*)next_symbol("readdir"))(listing), error_before);
}
#endif

/* A listing read by readdir is closed by closedir, whose close(2) is the C
 * library's own and passes no interposer: the failing listing ends here. */
typedef int closedir_function(DIR*);

int fault_closedir(DIR* listing) __asm__("closedir");
int fault_closedir(DIR* listing) {
  if (dirfd(listing) == failing_fd)
    failing_fd = -1;
  return ((closedir_function*)next_symbol("closedir"))(listing);
}

/* Holds the tool between a listing and what it does next, for a test to
 * change the tree in that moment. */
static void pause_after_listing(int fd) {
  static int paused;
  const char* pause_file = getenv("VOVERODEDAZ_PAUSE_FILE");
  const struct timespec moment = {0, 1000000};
  FILE* marker;
  const int error = errno; /* readdir's caller reads it to tell an end from a failure */
  if (paused || pause_file == NULL || !fd_path_holds(fd, "VOVERODEDAZ_PAUSE_LISTED"))
    return;
  paused = 1;
  marker = fopen(pause_file, "w");
  if (marker == NULL) {
    errno = error;
    return;
  }
  fclose(marker);
  while (access(pause_file, F_OK) == 0)
    nanosleep(&moment, NULL);
  errno = error;
}

/* Listings read straight from the descriptor, a buffer of dirent64 records
 * at a time. */
typedef ssize_t getdents_function(int, void*, size_t);

ssize_t fault_getdents64(int fd, void* buffer, size_t size) __asm__("getdents64");
ssize_t fault_getdents64(int fd, void* buffer, size_t size) {
  char* records = buffer;
  int failing = fd_path_holds(fd, "VOVERODEDAZ_FAULT_READDIR");
  ssize_t got, at;
  int count = 0;
  if (fd_path_holds(fd, "VOVERODEDAZ_FAULT_OPENDIR")) {
    errno = ENOMEM;
    return -1;
  }
  if (failing && fd == failing_fd) {
    errno = EIO;
    return -1;
  }
  got = ((getdents_function*)next_symbol("getdents64"))(fd, buffer, size);
  for (at = 0; at < got; ++count) {
    struct dirent64* entry = (struct dirent64*)(records + at);
    if (failing && count == 3) {
      got = at; /* the rest fails at the next call */
      break;
    }
    if (untyped())
      entry->d_type = DT_UNKNOWN;
    at += entry->d_reclen;
  }
  if (failing)
    failing_fd = fd;
  if (got == 0)
    pause_after_listing(fd);
  return got;
}

typedef ssize_t write_function(int, const void*, size_t);

ssize_t fault_write(int fd, const void* data, size_t size) __asm__("write");
ssize_t fault_write(int fd, const void* data, size_t size) {
  if (fd_path_holds(fd, "VOVERODEDAZ_FAULT_WRITE")) {
    errno = ENOSPC;
    return -1;
  }
  return ((write_function*)next_symbol("write"))(fd, data, size);
}

typedef int close_function(int);

int fault_close(int fd) __asm__("close");
int fault_close(int fd) {
  int failing = fd_path_holds(fd, "VOVERODEDAZ_FAULT_CLOSE");
  int result = ((close_function*)next_symbol("close"))(fd);
  if (fd == failing_fd)
    failing_fd = -1;
  if (failing) {
    errno = EIO;
    return -1;
  }
  return result;
}

typedef int flock_function(int, int);

int fault_flock(int fd, int operation) __asm__("flock");
/* Whether the file open at `fd` has a path that holds `text`. */
static int path_holds(int fd, const char* text) {
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length < 0)
    return 0;
  path[length] = '\0';
  return strstr(path, text) != NULL;
}

int fault_flock(int fd, int operation) {
  const char* text = getenv("VOVERODEDAZ_FAULT_FLOCK");
  if (text != NULL && (strcmp(text, "1") == 0 || path_holds(fd, text))) {
    errno = ENOLCK;
    return -1;
  }
  return ((flock_function*)next_symbol("flock"))(fd, operation);
}

/* The status is passed through untouched, so one definition serves every
 * layout of struct stat. */
typedef int stat_function(int, const char*, void*, int);

static int faulty_fstatat(const char* symbol, int directory, const char* name, void* status,
                          int flags) {
  const char* text = getenv("VOVERODEDAZ_FAULT_STAT");
  const char* vanishing = getenv("VOVERODEDAZ_FAULT_VANISH");
  if (text != NULL && *text != '\0' && strstr(name, text) != NULL) {
    errno = EACCES;
    return -1;
  }
  if (vanishing != NULL && *vanishing != '\0' && strstr(name, vanishing) != NULL &&
      unlinkat(directory, name, 0) != 0)
    (void)unlinkat(directory, name, AT_REMOVEDIR);
  return ((stat_function*)next_symbol(symbol))(directory, name, status, flags);
}

int fault_fstatat(int directory, const char* name, void* status, int flags) __asm__("fstatat");
int fault_fstatat(int directory, const char* name, void* status, int flags) {
  return faulty_fstatat("fstatat", directory, name, status, flags);
}

int fault_fstatat64(int directory, const char* name, void* status, int flags) __asm__("fstatat64");
int fault_fstatat64(int directory, const char* name, void* status, int flags) {
  return faulty_fstatat("fstatat64", directory, name, status, flags);
}

int fault_fstatat64_time64(int directory, const char* name, void* status,
                           int flags) __asm__("__fstatat64_time64");
int fault_fstatat64_time64(int directory, const char* name, void* status, int flags) {
  return faulty_fstatat("__fstatat64_time64", directory, name, status, flags);
}
