/* Preloaded into the tool by the tests to see every state of a record's
 * temporary between its creation and its rename:
 *   VOVERODEDAZ_ACCESS_LOG=PATH  after each call that can change who may
 *                                reach a file (an openat that creates it,
 *                                fchmod, fchown, fsetxattr, fremovexattr and
 *                                the FS_IOC_SETFLAGS ioctl) made on a
 *                                temporary, appends one line to PATH:
 *     CALL NAME UID GID MODE ACL
 *   NAME the temporary's own name, MODE in octal with its special bits, ACL
 *   the hex bytes of its system.posix_acl_access attribute, or "-" for none.
 *
 * A temporary is a hidden name with ".tmp" after the record's name
 * (".Control.tmp4242"), whatever follows it. Each symbol is defined once by
 * its own name, as in fs_faults.c, and errno is left as the call set it, so
 * the tool sees what it would have seen without the log. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

static void* next_symbol(const char* name) {
  return dlsym(RTLD_NEXT, name);
}

static int is_temporary(const char* name) {
  const char* marker = strstr(name, ".tmp");
  return name[0] == '.' && marker != NULL && marker > name + 1;
}

/* The line for the temporary open at `fd`, or nothing where `fd` is not one. */
static void log_state(const char* call, int fd) {
  const char* log = getenv("VOVERODEDAZ_ACCESS_LOG");
  char link[64], target[4096], line[8192];
  unsigned char acl[1024];
  const char* name;
  struct stat status;
  ssize_t length, acl_size;
  int used, out;
  size_t i;
  if (log == NULL || *log == '\0')
    return;
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  length = readlink(link, target, sizeof target - 1);
  if (length < 0)
    return;
  target[length] = '\0';
  name = strrchr(target, '/');
  name = name == NULL ? target : name + 1;
  if (!is_temporary(name) || fstat(fd, &status) != 0)
    return;
  used = snprintf(line, sizeof line, "%s %s %u %u %o ", call, name, (unsigned)status.st_uid,
                  (unsigned)status.st_gid, (unsigned)(status.st_mode & 07777));
  acl_size = fgetxattr(fd, "system.posix_acl_access", acl, sizeof acl);
  if (acl_size < 0)
    used += snprintf(line + used, sizeof line - (size_t)used, "-");
  for (i = 0; acl_size > 0 && i < (size_t)acl_size; ++i)
    used += snprintf(line + used, sizeof line - (size_t)used, "%02x", acl[i]);
  used += snprintf(line + used, sizeof line - (size_t)used, "\n");
  out = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (out < 0)
    return;
  if (write(out, line, (size_t)used) != used)
    fprintf(stderr, "access_moments: the log %s is short\n", log);
  close(out);
}

/* Logs after the call, keeping the call's errno for the tool. */
#define LOGGED(call, fd, result) \
  do {                           \
    const int error_ = errno;    \
    log_state(call, fd);         \
    errno = error_;              \
    return result;               \
  } while (0)

typedef int openat_function(int, const char*, int, ...);

static int logged_openat(const char* symbol, int directory, const char* path, int flags,
                         mode_t mode) {
  const int fd = ((openat_function*)next_symbol(symbol))(directory, path, flags, mode);
  if (fd < 0 || (flags & O_CREAT) == 0)
    return fd;
  LOGGED("openat", fd, fd);
}

int moments_openat(int directory, const char* path, int flags, ...) __asm__("openat");
int moments_openat(int directory, const char* path, int flags, ...) {
  va_list arguments;
  mode_t mode;
  va_start(arguments, flags);
  mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  return logged_openat("openat", directory, path, flags, mode);
}

int moments_openat64(int directory, const char* path, int flags, ...) __asm__("openat64");
int moments_openat64(int directory, const char* path, int flags, ...) {
  va_list arguments;
  mode_t mode;
  va_start(arguments, flags);
  mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  return logged_openat("openat64", directory, path, flags, mode);
}

typedef int fchmod_function(int, mode_t);

int moments_fchmod(int fd, mode_t mode) __asm__("fchmod");
int moments_fchmod(int fd, mode_t mode) {
  const int result = ((fchmod_function*)next_symbol("fchmod"))(fd, mode);
  LOGGED("fchmod", fd, result);
}

typedef int fchown_function(int, uid_t, gid_t);

int moments_fchown(int fd, uid_t owner, gid_t group) __asm__("fchown");
int moments_fchown(int fd, uid_t owner, gid_t group) {
  const int result = ((fchown_function*)next_symbol("fchown"))(fd, owner, group);
  LOGGED("fchown", fd, result);
}

typedef int fsetxattr_function(int, const char*, const void*, size_t, int);

int moments_fsetxattr(int fd, const char* name, const void* value, size_t size,
                      int flags) __asm__("fsetxattr");
int moments_fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  const int result = ((fsetxattr_function*)next_symbol("fsetxattr"))(fd, name, value, size, flags);
  LOGGED("fsetxattr", fd, result);
}

typedef int fremovexattr_function(int, const char*);

int moments_fremovexattr(int fd, const char* name) __asm__("fremovexattr");
int moments_fremovexattr(int fd, const char* name) {
  const int result = ((fremovexattr_function*)next_symbol("fremovexattr"))(fd, name);
  LOGGED("fremovexattr", fd, result);
}

typedef int ioctl_function(int, unsigned long, void*);

int moments_ioctl(int fd, unsigned long request, ...) __asm__("ioctl");
int moments_ioctl(int fd, unsigned long request, ...) {
  va_list arguments;
  void* argument;
  int result;
  va_start(arguments, request);
  argument = va_arg(arguments, void*);
  va_end(arguments);
  result = ((ioctl_function*)next_symbol("ioctl"))(fd, request, argument);
  if (request != (unsigned long)FS_IOC_SETFLAGS)
    return result;
  LOGGED("ioctl", fd, result);
}
