/*
 * Resolves the program and builds its argument and environment arrays in the parent, then forks;
 * the child only ties its life to the parent's, rewires its standard descriptors and executes.
 */
#include "Spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

extern char** environ;

namespace tandel::test {

namespace {

std::string resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry means the current directory: "/opt::/bin" tries "./program" second.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return program;
}

}  // namespace

pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err,
            const std::optional<std::vector<std::string>>& environment) {
  // Everything the child needs is made before fork: after it, only system calls.
  const std::string program = resolve(argv.at(0));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (environment) {
    for (const auto& e : *environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char* const* env = environment ? envp.data() : environ;
  const pid_t parent = getpid();
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);

  const pid_t pid = fork();
  // Also taken when fork fails, so the caller then gets -1.
  if (pid != 0) {
    if (null >= 0) close(null);
    return pid;
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent ended before prctl took effect, no death signal would come; a changed parent pid
  // reveals that.
  if (getppid() != parent) _exit(127);
  dup2(in >= 0 ? in : null, STDIN_FILENO);
  dup2(out >= 0 ? out : null, STDOUT_FILENO);
  dup2(err >= 0 ? err : null, STDERR_FILENO);
  execve(program.c_str(), args.data(), env);
  // Reached only when execve fails: the caller already has a valid pid and learns of it from exit
  // status 127.
  _exit(127);
}

}  // namespace tandel::test
