/* The least a walk of a tree can cost when it holds one directory listing
 * open at a time: each directory is opened once by its path, read with raw
 * getdents64 calls into a large buffer and closed before its subdirectories
 * are visited. Nothing is kept but the names still to visit.
 *
 * usage: listing_floor DIRECTORY */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

struct linux_dirent64 {
  unsigned long long d_ino;
  long long d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

static char buffer[1 << 20];

static void walk(const char* path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  char* pending = NULL;
  size_t pending_size = 0, pending_capacity = 0;
  if (fd < 0)
    return;
  for (;;) {
    long got = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (got <= 0)
      break;
    for (long offset = 0; offset < got;) {
      struct linux_dirent64* entry = (struct linux_dirent64*)(buffer + offset);
      offset += entry->d_reclen;
      if (entry->d_name[0] == '.' || entry->d_type != 4 /* DT_DIR */)
        continue;
      size_t length = strlen(entry->d_name) + 1;
      if (pending_size + length > pending_capacity) {
        pending_capacity = (pending_capacity + length) * 2;
        pending = realloc(pending, pending_capacity);
      }
      memcpy(pending + pending_size, entry->d_name, length);
      pending_size += length;
    }
  }
  close(fd);
  size_t path_length = strlen(path);
  for (size_t at = 0; at < pending_size; at += strlen(pending + at) + 1) {
    char* child = malloc(path_length + strlen(pending + at) + 2);
    sprintf(child, "%s/%s", path, pending + at);
    walk(child);
    free(child);
  }
  free(pending);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: listing_floor DIRECTORY\n");
    return 2;
  }
  walk(argv[1]);
  return 0;
}
