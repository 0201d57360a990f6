/* A FUSE file system of the tests' own, built for the host (Linux) with
 * libfuse3: its root is an empty folder whose listing is held for HOLD
 * seconds, as a share that stopped answering or a scanning filter that hangs
 * holds one. The hold ignores the kernel's interrupts, so a process whose
 * thread lists the folder cannot end before the hold does: a fatal signal
 * leaves it waiting in the kernel. When the listing is asked for, MARKER is
 * created, so that a test knows the hold was met.
 * Usage: HangFs MOUNTPOINT MARKER HOLD_SECONDS (stays in the foreground;
 * SIGKILL ends it, and the kernel then fails every request still held). */
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const char* marker;
static unsigned hold_seconds;

static int hang_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  (void)fi;
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") != 0) return -ENOENT;
  st->st_mode = S_IFDIR | 0755;
  st->st_nlink = 2;
  return 0;
}

static int hang_opendir(const char* path, struct fuse_file_info* fi) {
  (void)fi;
  return strcmp(path, "/") == 0 ? 0 : -ENOENT;
}

static int hang_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* fi,
                        enum fuse_readdir_flags flags) {
  (void)path, (void)buf, (void)fill, (void)offset, (void)fi, (void)flags;
  int fd = open(marker, O_CREAT | O_WRONLY, 0644);
  if (fd >= 0) close(fd);
  /* nanosleep again after any signal: the hold is the hold. */
  struct timespec left = {(time_t)hold_seconds, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  return -EIO;
}

static const struct fuse_operations operations = {
    .getattr = hang_getattr,
    .opendir = hang_opendir,
    .readdir = hang_readdir,
};

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s MOUNTPOINT MARKER HOLD_SECONDS\n", argv[0]);
    return 2;
  }
  marker = argv[2];
  hold_seconds = (unsigned)strtoul(argv[3], NULL, 10);
  char* args[] = {argv[0], "-f", argv[1], NULL};
  return fuse_main(3, args, &operations, NULL);
}
