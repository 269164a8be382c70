/* Preloaded into the tool by the tests to give it file systems and failures
 * that a test machine cannot produce on demand:
 *   VOVERODEDAZ_FAULT_UNKNOWN_TYPE=1  listings report no entry types
 *   VOVERODEDAZ_FAULT_READDIR=TEXT    a listing of a directory whose path
 *                                     holds TEXT fails with EIO after one entry
 *   VOVERODEDAZ_FAULT_WRITE=TEXT      write(2) to a file whose path holds TEXT
 *                                     fails with ENOSPC
 *   VOVERODEDAZ_FAULT_CLOSE=TEXT      close(2) of such a file reports EIO
 *   VOVERODEDAZ_FAULT_OPENDIR=TEXT    opening a listing of a directory whose
 *                                     path holds TEXT fails with ENOMEM
 *   VOVERODEDAZ_FAULT_FLOCK=1         flock(2) is refused with ENOLCK, as on
 *                                     file systems without locks
 *   VOVERODEDAZ_FAULT_STAT=TEXT       fstatat(2) of a name holding TEXT fails
 *                                     with EACCES, as in a directory that may
 *                                     be read but not searched
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static DIR* failing_listing;
static int entries_returned;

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

DIR* opendir(const char* name) {
  DIR* (*real)(const char*) = (DIR * (*)(const char*)) dlsym(RTLD_NEXT, "opendir");
  const char* short_of_memory = getenv("VOVERODEDAZ_FAULT_OPENDIR");
  DIR* listing;
  const char* text = getenv("VOVERODEDAZ_FAULT_READDIR");
  if (short_of_memory != NULL && *short_of_memory != '\0' &&
      strstr(name, short_of_memory) != NULL) {
    errno = ENOMEM;
    return NULL;
  }
  listing = real(name);
  if (listing != NULL && text != NULL && strstr(name, text) != NULL) {
    failing_listing = listing;
    entries_returned = 0;
  }
  return listing;
}

/* "." and ".." come first on most file systems; a few real entries get
 * through before the failure. */
static int listing_fails_now(DIR* listing) {
  if (listing != failing_listing || entries_returned++ < 3)
    return 0;
  errno = EIO;
  return 1;
}

struct dirent* readdir(DIR* listing) {
  struct dirent* (*real)(DIR*) = (struct dirent * (*)(DIR*)) dlsym(RTLD_NEXT, "readdir");
  struct dirent* entry = real(listing);
  if (listing_fails_now(listing))
    return NULL;
  if (entry != NULL && getenv("VOVERODEDAZ_FAULT_UNKNOWN_TYPE") != NULL)
    entry->d_type = DT_UNKNOWN;
  return entry;
}

struct dirent64* readdir64(DIR* listing) {
  struct dirent64* (*real)(DIR*) = (struct dirent64 * (*)(DIR*)) dlsym(RTLD_NEXT, "readdir64");
  struct dirent64* entry = real(listing);
  if (listing_fails_now(listing))
    return NULL;
  if (entry != NULL && getenv("VOVERODEDAZ_FAULT_UNKNOWN_TYPE") != NULL)
    entry->d_type = DT_UNKNOWN;
  return entry;
}

int closedir(DIR* listing) {
  int (*real)(DIR*) = (int (*)(DIR*))dlsym(RTLD_NEXT, "closedir");
  if (listing == failing_listing)
    failing_listing = NULL;
  return real(listing);
}

ssize_t write(int fd, const void* data, size_t size) {
  ssize_t (*real)(int, const void*, size_t) =
      (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  if (fd_path_holds(fd, "VOVERODEDAZ_FAULT_WRITE")) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd, data, size);
}

int close(int fd) {
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "close");
  int failing = fd_path_holds(fd, "VOVERODEDAZ_FAULT_CLOSE");
  int result = real(fd);
  if (failing) {
    errno = EIO;
    return -1;
  }
  return result;
}

int flock(int fd, int operation) {
  int (*real)(int, int) = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  if (getenv("VOVERODEDAZ_FAULT_FLOCK") != NULL) {
    errno = ENOLCK;
    return -1;
  }
  return real(fd, operation);
}

static int stat_fails(const char* name) {
  const char* text = getenv("VOVERODEDAZ_FAULT_STAT");
  if (text == NULL || *text == '\0' || strstr(name, text) == NULL)
    return 0;
  errno = EACCES;
  return 1;
}

int fstatat(int directory, const char* name, struct stat* status, int flags) {
  int (*real)(int, const char*, struct stat*, int) =
      (int (*)(int, const char*, struct stat*, int))dlsym(RTLD_NEXT, "fstatat");
  return stat_fails(name) ? -1 : real(directory, name, status, flags);
}

int fstatat64(int directory, const char* name, struct stat64* status, int flags) {
  int (*real)(int, const char*, struct stat64*, int) =
      (int (*)(int, const char*, struct stat64*, int))dlsym(RTLD_NEXT, "fstatat64");
  return stat_fails(name) ? -1 : real(directory, name, status, flags);
}
