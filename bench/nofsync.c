// Diagnostic only: preloaded into one benchmark row to turn every fsync into a no-op, so the
// cost of flushing each file on its own shows as the difference to the real row.
int fsync(int fd) {
  (void)fd;
  return 0;
}

int fdatasync(int fd) {
  (void)fd;
  return 0;
}
