// A part of a test run by an unprivileged user even when the suite runs as
// root (as CI does): root reads any file, so a permission failure needs a
// user it binds. The user is a number of the test's own, with no account,
// like the end-to-end files' users (TEST_UIDS in tests/e2e/conftest.py,
// where the unit tests' numbers are listed too).
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

struct AsUserResult {
  std::string output;  // what the part returned
  std::string error;   // why it did not run to the end, "" when it did
};

// Whether the uid (and the gid of the same number) is free of any account
// here, so that nothing else runs as it; otherwise the account's name.
inline std::string accountHolding(uid_t uid) {
  if (const passwd* pw = ::getpwuid(uid)) return std::string("user ") + pw->pw_name;
  if (const group* gr = ::getgrgid(static_cast<gid_t>(uid))) {
    return std::string("group ") + gr->gr_name;
  }
  return "";
}

// Runs part in a child that has become uid, real, effective and saved, with
// the gid of the same number and no supplementary groups; its text comes
// back through a pipe. The child ends with _exit, so nothing of the test
// framework runs twice.
inline AsUserResult runAsUser(uid_t uid, const std::function<std::string()>& part) {
  int fds[2];
  if (::pipe(fds) != 0) return {"", std::string("pipe: ") + std::strerror(errno)};
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {"", std::string("fork: ") + std::strerror(errno)};
  }
  if (pid == 0) {
    ::close(fds[0]);
    gid_t gid = static_cast<gid_t>(uid);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(3);
    }
    std::string out = part();
    for (size_t done = 0; done < out.size();) {
      ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) ::_exit(4);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  AsUserResult result;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
    result.output.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) {
    result.error = "the child ended by signal " + std::to_string(WTERMSIG(status));
  } else if (WEXITSTATUS(status) == 3) {
    result.error = "the child could not become uid " + std::to_string(uid);
  } else if (WEXITSTATUS(status) != 0) {
    result.error = "the child exited with status " + std::to_string(WEXITSTATUS(status));
  }
  return result;
}
