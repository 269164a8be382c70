/* The least a walk of a tree can cost when it holds one directory listing
 * open at a time: each directory is opened once by its path, read with raw
 * getdents64 calls into a large buffer and closed before its subdirectories
 * are visited. Nothing is kept but the names still to visit.
 *
 * With FILES and OUT it then does the least the tool's job adds: writes the
 * bytes of FILES (read before the walk) to OUT and fdatasyncs it once.
 *
 * usage: listing_floor DIRECTORY [FILES OUT] */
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

/* The whole of a file, in memory. */
static char* slurp(const char* path, size_t* size) {
  FILE* in = fopen(path, "rb");
  char* bytes = NULL;
  size_t capacity = 0, got;
  *size = 0;
  if (in == NULL)
    return NULL;
  for (;;) {
    if (*size == capacity) {
      capacity = capacity ? capacity * 2 : 1 << 20;
      bytes = realloc(bytes, capacity);
    }
    got = fread(bytes + *size, 1, capacity - *size, in);
    if (got == 0)
      break;
    *size += got;
  }
  fclose(in);
  return bytes;
}

int main(int argc, char** argv) {
  char* files = NULL;
  size_t size = 0;
  if (argc != 2 && argc != 4) {
    fprintf(stderr, "usage: listing_floor DIRECTORY [FILES OUT]\n");
    return 2;
  }
  if (argc == 4 && (files = slurp(argv[2], &size)) == NULL)
    return 1;
  walk(argv[1]);
  if (files != NULL) {
    int out = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || write(out, files, size) != (ssize_t)size || fdatasync(out) != 0 ||
        close(out) != 0)
      return 1;
    free(files);
  }
  return 0;
}
