/* Runs one command once with its standard output sent to /dev/null and
 * prints "<wall ns> <peak RSS KiB> <exit status>". With --cpu=N the child
 * (and all it starts) is pinned to CPU N before exec, as taskset -c N does,
 * without a taskset process in between. The wall time covers
 * fork, exec, the whole run and the reaping, the same for every tool. The
 * peak RSS comes from wait4, so it is the child's own; this launcher is
 * small, so what the child inherits before exec is small too. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  int cpu = -1;
  if (argc > 1 && strncmp(argv[1], "--cpu=", 6) == 0) {
    char* end = NULL;
    long n = strtol(argv[1] + 6, &end, 10);
    if (end == argv[1] + 6 || *end || n < 0 || n >= CPU_SETSIZE) {
      fprintf(stderr, "bench-run: bad %s\n", argv[1]);
      return 2;
    }
    cpu = (int)n;
    argv++;
    argc--;
  }
  if (argc < 2) {
    fprintf(stderr, "usage: bench-run [--cpu=N] COMMAND [ARG...]\n");
    return 2;
  }
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = fork();
  if (pid < 0) {
    perror("bench-run: fork");
    return 2;
  }
  if (pid == 0) {
    if (cpu >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(125);
    }
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0) _exit(126);
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) < 0) {
    perror("bench-run: wait4");
    return 2;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  long long ns = (long long)(end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  printf("%lld %ld %d\n", ns, usage.ru_maxrss, code);
  return 0;
}
