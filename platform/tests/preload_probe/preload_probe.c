/* Run under LD_PRELOAD of the simulator by the tests.
 *   preload_probe file PATH   copies PATH to standard output
 *   preload_probe kgsl        prints the simulated chip id, or "no kgsl" */
#include <kgsl/kgsl_abi.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "file") == 0) {
    int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 2;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) fwrite(buf, 1, (size_t)n, stdout);
    close(fd);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "kgsl") == 0) {
    int fd = open("/dev/kgsl-3d0", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      printf("no kgsl\n");
      return 0;
    }
    struct kgsl_abi_device_info info;
    struct kgsl_abi_property p = {KGSL_ABI_PROP_DEVICE_INFO, 0, (uint64_t)(uintptr_t)&info, sizeof info};
    if (ioctl(fd, KGSL_ABI_IOCTL_DEVICE_GETPROPERTY, &p) != 0) return 3;
    printf("chip 0x%08x\n", info.chip_id);
    close(fd);
    return 0;
  }
  return 1;
}
