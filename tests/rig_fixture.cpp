// A faulty stand-in for the program, by which the test rig's own cases show that the
// driver's judges of a live run find each fault. It writes the output's lines, one write
// a line, waits in poll for room where its output is full, and takes a reader that has
// gone for no failure, as the program does, but for the fault that the environment's
// PERSON_RIG_FAULT names:
//   silent            writes nothing
//   blocking          makes its standard output blocking before its first write
//   blocking-at-end   leaves its standard output blocking once it has written
//   blocking-briefly  makes its standard output blocking before its first write, and
//                     non-blocking again at once
//   spinning          keeps a thread busy from the first write that finds no room
//   no-wait           tries a write that found no room again at once
//   split             writes each line in two writes
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "person_output.h"

namespace {

void SetBlocking(bool blocking) {
  const int flags = fcntl(STDOUT_FILENO, F_GETFL);
  fcntl(STDOUT_FILENO, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// The run's fault, and a thread that it may keep busy until the run's end.
struct Faulty {
  std::string_view Fault;
  std::atomic<bool> Done{false};
  std::thread Spinner;
};

// Writes the bytes whole, waiting for room as the fault lets it; false where a write
// failed, but on a reader that has gone.
bool WriteWhole(std::string_view rest, Faulty& run) {
  while (!rest.empty()) {
    const ssize_t written = write(STDOUT_FILENO, rest.data(), rest.size());
    if (written > 0) {
      rest.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (errno == EPIPE) {
      return true;
    }
    if (errno != EAGAIN) {
      return false;
    }
    if (run.Fault == "spinning" && !run.Spinner.joinable()) {
      run.Spinner = std::thread([&run] {
        while (!run.Done) {
        }
      });
    }
    if (run.Fault == "no-wait") {
      continue;
    }
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    constexpr int round = 1000;
    poll(&output, 1, round);
  }
  return true;
}

}  // namespace

int main() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread starts
  const char* const named = std::getenv("PERSON_RIG_FAULT");
  Faulty run;
  run.Fault = named != nullptr ? named : "";
  std::signal(SIGPIPE, SIG_IGN);
  if (run.Fault == "silent") {
    return 0;
  }
  if (run.Fault == "blocking" || run.Fault == "blocking-briefly") {
    SetBlocking(true);
  }
  if (run.Fault == "blocking-briefly") {
    SetBlocking(false);
  }
  bool whole = true;
  for (const auto& line : PersonOutputLines) {
    const std::string_view bytes(line.Bytes, line.Size);
    const std::size_t first = run.Fault == "split" ? bytes.size() / 2 : bytes.size();
    whole =
        whole && WriteWhole(bytes.substr(0, first), run) && WriteWhole(bytes.substr(first), run);
  }
  run.Done = true;
  if (run.Spinner.joinable()) {
    run.Spinner.join();
  }
  if (run.Fault == "blocking-at-end") {
    SetBlocking(true);
  }
  return whole ? 0 : 1;
}
