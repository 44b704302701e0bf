// Diagnostic only: preloaded into one benchmark row to turn every flush (fsync, fdatasync and
// syncfs) into a no-op, so the cost of the launcher's own flushes shows as the difference to the
// real row, which ends with one sync as well.
int fsync(int fd) {
  (void)fd;
  return 0;
}

int fdatasync(int fd) {
  (void)fd;
  return 0;
}

int syncfs(int fd) {
  (void)fd;
  return 0;
}
