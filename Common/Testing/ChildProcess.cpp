/*
 * Runs a program as a child process for tests, connected through three pipes to its standard
 * input, output and error. The constructor forks and execs, and the parent then writes input with
 * `write` and reads output line by line with `readLine`. `finish` closes input, drains both
 * outputs, kills the child if time ran out and reaps it. `fill` is the single reading loop under
 * both readers and always drains standard error alongside the wanted stream. Once `finish` sets
 * `pid_` to -1, the destructor no longer kills or waits.
 */
#include "Common/Testing/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace mervane::testing {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& environment) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps every pipe end out of the executed program except the three copies dup2 places
  // on the standard descriptors, since dup2 clears the flag on those copies. Without it the child
  // would hold its own write end of standard input open and never see end of file there.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  pid_ = ::fork();
  if (pid_ < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    for (const auto& [name, value] : environment) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<char*> args;
    for (const auto& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent has closed the child's ends, so end of file on the outputs arrives once the child
  // exits. Ignoring SIGPIPE then makes a write to a child that has closed its input fail with an
  // error instead of ending the test process.
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  ::signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
  // The child is still running because finish was never called, so it is killed and reaped to
  // leave no zombie.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
}

bool ChildProcess::write(const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(in_, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      // Any error other than an interruption, such as EPIPE once the child has closed its input,
      // gives false; bytes already written stay written.
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

void ChildProcess::closeInput() {
  closeFd(in_);
}

void ChildProcess::kill(int signal) {
  if (pid_ > 0) {
    ::kill(pid_, signal);
  }
}

// Reads what is available from `fd` (or standard error meanwhile, so the child never blocks on a
// full error pipe) until something arrives on `fd`, it closes, or the deadline passes.
bool ChildProcess::fill(int fd, std::string& buffer,
                        std::chrono::steady_clock::time_point deadline) {
  while (true) {
    // Rounded up, so that running out of time always means the deadline has passed: callers
    // tell a timeout from closed output by the clock.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {err_, POLLIN, 0}};
    // Only one descriptor is polled when the wanted stream is standard error itself or standard
    // error has already closed.
    const int count = (fd == err_ || err_ < 0) ? 1 : 2;
    // A timeout or an interrupted poll loops back to recompute the time left, and the loop ends
    // once the deadline passes.
    if (::poll(fds, count, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    // POLLHUP is also read, so end of file on standard error is noticed and its descriptor closed,
    // and it is not polled again.
    if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP))) {
      char chunk[4096];
      const ssize_t n = ::read(err_, chunk, sizeof chunk);
      if (n > 0) {
        errBuffer_.append(chunk, static_cast<std::size_t>(n));
      } else {
        closeFd(err_);
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char chunk[4096];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      // End of file or a read error returns false just as a timeout does; callers tell them apart
      // by the clock.
      if (n <= 0) {
        return false;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto end = outBuffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = outBuffer_.substr(0, end);
      outBuffer_.erase(0, end + 1);
      return line;
    }
    if (outClosed_ || !fill(out_, outBuffer_, deadline)) {
      // Output counts as closed only when the failure came before the deadline. A timeout leaves
      // it open, so a later call can read more.
      outClosed_ = outClosed_ || std::chrono::steady_clock::now() < deadline;
      return std::nullopt;
    }
  }
}

ProcessResult ChildProcess::finish(std::chrono::milliseconds timeout) {
  closeInput();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Standard output is drained first while fill also collects standard error; the second loop
  // takes what remains of standard error until it closes.
  while (!outClosed_ && fill(out_, outBuffer_, deadline)) {
  }
  while (err_ >= 0 && fill(err_, errBuffer_, deadline)) {
  }
  ProcessResult result;
  int status = 0;
  // A passed deadline means the child may still be running, so it is killed before the blocking
  // waitpid.
  if (std::chrono::steady_clock::now() >= deadline) {
    ::kill(pid_, SIGKILL);
  }
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // A child ended by a signal, including the kill above, reports -1.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = std::move(outBuffer_);
  result.err = std::move(errBuffer_);
  return result;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::map<std::string, std::string>& environment) {
  ChildProcess child(argv, environment);
  // All input is written before any output is read.
  child.write(input);
  return child.finish();
}

}  // namespace mervane::testing
