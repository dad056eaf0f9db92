// SPDX-License-Identifier: GPL-2.0-or-later
// Peak resident set size of one run of a program, in KiB. Built static and small, so that what the
// child holds before its exec (which the kernel counts in its peak) is next to nothing.
//
//   peak_rss PROGRAM [ARG ...]    prints the peak in KiB; output of the program goes to /dev/null
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return 2;
  std::printf("%ld\n", usage.ru_maxrss);
  return 0;
}
