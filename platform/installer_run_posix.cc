/*
 * Runs an installer from bytes in memory and can then replace the running process with a fresh
 * start of its program. The bytes are written to an executable file in a new private folder, that
 * file is spawned and waited for, and the folder is removed whatever the outcome. The program's
 * own path has to be fetched before the installer runs and passed to the restart afterwards.
 */
#include "platform/installer_run.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fd.h"
#include "platform/posix_fd.h"
#include "platform/process.h"

namespace tovik::platform {

namespace {

Error step_error(const std::string& step, int err) { return errno_error(err).context(step); }

// The file must be flushed and closed before it is started: Linux refuses with ETXTBSY to execute
// a file that is still open for writing. `owned` closes it on the early returns too.
Status write_executable(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return errno_error(errno);
  Fd owned(fd);
  TOVIK_TRY(write_all(fd, bytes));
  TOVIK_TRY(fsync_fd(fd));
  return owned.close();
}

// The started installer, waited for to its end.
Result<int> spawn_and_wait(const std::filesystem::path& program, const InstallerRun& run) {
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), run.arguments.begin(), run.arguments.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_text is complete, since a later insertion could move the
  // strings and leave them dangling. The same holds for env_text, and both must outlive the spawn.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment_with(run.environment);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // A blocked signal mask and ignored signals would otherwise carry over into the installer. It
  // starts with nothing blocked and default handling throughout.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // A fork elsewhere in this process may still hold the file open for
  // writing for a moment (until its child execs): that is ETXTBSY.
  int started = 0;
  // Up to 50 tries with 10 ms between them wait about half a second for the other holder to go.
  // Any other result, success included, ends the loop at once.
  for (int tries = 0; tries < 50; ++tries) {
    started = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), envp.data());
    if (started != ETXTBSY) break;
    ::usleep(10000);
  }
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno.
  if (started != 0) return step_error("start installer " + program.string(), started);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return step_error("wait for installer", errno);
  }
  // A process killed by a signal has no exit status. Without this check WEXITSTATUS could pass the
  // death off as an ordinary status.
  if (WIFSIGNALED(status)) return Error("installer ended by signal " + std::to_string(WTERMSIG(status)));
  return WEXITSTATUS(status);
}

}  // namespace

Result<int> run_installer(const InstallerRun& run, std::string_view bytes) {
  // mkdtemp overwrites the six X characters in this very string, which afterwards holds the
  // folder's real name.
  std::string pattern = (run.parent / ".installer-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return step_error("create installer folder in " + run.parent.string(), errno);
  }
  const std::filesystem::path folder = pattern;  // mkdtemp makes it 0700
  const std::filesystem::path program = folder / run.file_name;
  // The steps run inside a lambda so that a failed write, a failed start and a finished run all
  // come back here, where the folder is removed.
  Result<int> result = [&]() -> Result<int> {
    Status written = write_executable(program, bytes);
    if (!written) return std::move(written).error().context("write installer " + program.string());
    return spawn_and_wait(program, run);
  }();
  std::error_code ignored;
  // A failed clean-up does not change the installer's result.
  std::filesystem::remove_all(folder, ignored);
  return result;
}

Result<std::filesystem::path> own_program_file() {
  auto program = process_image_path(current_process_id());
  if (!program) return std::move(program).error().context("find this program's file");
  return std::filesystem::path(*program);
}

Status exec_self(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv_text = arguments;
  // A program expects its own name in argv[0], so an empty list gets the path.
  if (argv_text.empty()) argv_text.push_back(program.string());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  // execv comes back only when it fails, so reaching this line is itself the error.
  return errno_error(errno).context("restart " + program.string());
}

}  // namespace tovik::platform
