// Runs a function in a forked child with its standard output and error
// captured, for code whose process-wide state is set up once per process.
#pragma once

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

struct child_result {
  int status = -1; // exit code, or -1 when the child did not exit normally
  std::string out, err;
};

inline std::string read_all(FILE *f) {
  std::string s;
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

// `fn` returns the child's exit code.
template <class F> child_result run_in_child(F fn) {
  child_result r;
  FILE *out = tmpfile(), *err = tmpfile();
  if (!out || !err) return r;
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    int code = fn();
    fflush(stdout);
    fflush(stderr);
    _exit(code);
  }
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  r.out = read_all(out);
  r.err = read_all(err);
  return r;
}
