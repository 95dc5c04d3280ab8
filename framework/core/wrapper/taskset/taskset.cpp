/*
 * Changes the CPU affinity of a process by spawning an external tool and blocking in waitpid until
 * it ends; problems are logged and not returned to the caller.
 */
#include "framework/core/wrapper/taskset/taskset.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "framework/core/lang/log.h"

extern char** environ;

namespace framework::core::wrapper::taskset {

void SetCPUAffinityList(int pid, const std::string& cpu_list) {
  if (::access(kTasksetPath, F_OK) != 0) return;
  std::vector<std::string> args = {"taskset", "-a", "-c", "-p", cpu_list, std::to_string(pid)};
  std::vector<char*> argv;
  // The pointers refer to the strings in args, so args must not change until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  int rc = posix_spawnp(&child, "taskset", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself and does not report it through errno.
  if (rc != 0) {
    LOG_ERRORF("exec: \"taskset\": %s", std::string(std::strerror(rc)));
    return;
  }
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so it is repeated.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // A tool killed by a signal has no exit code and is logged as -1.
    LOG_ERRORF("exit status %d", static_cast<int64_t>(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
}

}  // namespace framework::core::wrapper::taskset
