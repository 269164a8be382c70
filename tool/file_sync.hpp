// Forcing a file's or a directory's bytes to disk, as far as the system
// lets a process: fsync, fdatasync and, on macOS, F_FULLFSYNC, which also
// empties the drive's write cache.
//
// Promises: each call is made again when a signal interrupts it, and
// false, with errno, means the system reported the bytes may not be on
// disk.
#ifndef VOVERODEDAZ_FILE_SYNC_HPP
#define VOVERODEDAZ_FILE_SYNC_HPP

// Forces the data of the file open at `fd` to disk, and what is needed to
// read it back, but not its times.
bool sync_data(int fd);

// Forces all of the file or directory open at `fd` to disk.
bool sync_all(int fd);

#endif
