#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "streams.h"

namespace {

constexpr std::size_t BufferSize = 4096;

void SetNonBlocking(int descriptor, bool nonBlocking) {
  const int flags = fcntl(descriptor, F_GETFL);
  Require(fcntl(descriptor, F_SETFL, nonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0,
          "fcntl");
}

}  // namespace

Pipe OpenPipe() {
  std::array<int, 2> ends{-1, -1};
  Require(pipe(ends.data()) == 0, "pipe");
  return {{ends[1]}, ends[0]};
}

namespace {

std::atomic<int>& Interruptions() {
  static std::atomic<int> count{0};
  return count;
}

// Where the signal handler tells the reader that it has run.
int& NoticeEnd() {
  static int descriptor = -1;
  return descriptor;
}

void CountInterruption(int /*signal*/) {
  ++Interruptions();
  const char notice = '!';
  if (write(NoticeEnd(), &notice, 1) != 1) {
    std::abort();
  }
}

// Until the process sleeps, which a writer into a full pipe does only while it waits;
// false if it has not within 3 s, beside how late this process's own sleeps woke
// meanwhile: a machine that did not run this process did not run the writer either.
bool WaitUntilAsleep(pid_t process) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  const std::string path = "/proc/" + std::to_string(process) + "/stat";
  const Clock::time_point start = Clock::now();
  Clock::duration late{};
  while (Clock::now() - start < 3s + late) {
    std::ifstream file(path);
    const std::string stat{std::istreambuf_iterator<char>(file), {}};
    const std::size_t afterName = stat.rfind(") ");
    Require(afterName != std::string::npos, "reading the writer's state");
    if (stat.at(afterName + 2) == 'S') {
      return true;
    }
    const Clock::time_point before = Clock::now();
    std::this_thread::sleep_for(1ms);
    late += std::max(Clock::duration{}, Clock::now() - before - 1ms);
  }
  return false;
}

// The reader's exit status when the writer never fell asleep.
constexpr int NeverAsleep = 2;

}  // namespace

std::size_t PipeUnit() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

std::optional<WaitedWrite> WriteIntoFullPipe(
    bool nonBlocking, std::size_t room, Reader reader,
    const std::function<WriteResult(OutputStream)>& write) {
  const Pipe pipe = OpenPipe();
  const Pipe notice = OpenPipe();
  const Pipe back = OpenPipe();
  const int writeEnd = pipe.WriteEnd.Handle;
  const int capacity = fcntl(writeEnd, F_GETPIPE_SZ);
  Require(capacity > 0, "F_GETPIPE_SZ");
  Require(room < static_cast<std::size_t>(capacity), "room beyond what the pipe holds");
  // A blocking write that a signal interrupts once it has taken some bytes reports them
  // instead of the interruption, so it meets a pipe with no room at all.
  Require(nonBlocking || room == 0, "room in a blocking pipe");
  // In one write, so that the room is at the end of the last unit that it fills.
  const std::size_t filler = static_cast<std::size_t>(capacity) - room;
  Require(WriteAll(pipe.WriteEnd, std::string(filler, 'x')).Count == filler, "filling the pipe");
  SetNonBlocking(writeEnd, nonBlocking);

  // Without SA_RESTART, so that a blocked call returns EINTR. A reader that leaves
  // makes the write fail rather than end the tests.
  struct sigaction interrupt {};
  struct sigaction previousInterrupt {};
  struct sigaction ignore {};
  struct sigaction previousPipe {};
  interrupt.sa_handler = CountInterruption;
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&interrupt.sa_mask);
  sigemptyset(&ignore.sa_mask);
  Interruptions() = 0;
  NoticeEnd() = notice.WriteEnd.Handle;
  Require(sigaction(SIGUSR1, &interrupt, &previousInterrupt) == 0, "sigaction");
  Require(sigaction(SIGPIPE, &ignore, &previousPipe) == 0, "sigaction");

  // The reader, a process of its own (qemu-i386 cannot join a thread): once the writer
  // sleeps it acts, and then sends back what it read. A writer that never sleeps is
  // reported, and let go all the same.
  const pid_t writer = getpid();
  const auto actAsReader = [&] {
    bool asleep = WaitUntilAsleep(writer);
    if (reader == Reader::InterruptsThenReads) {
      Require(kill(writer, SIGUSR1) == 0, "kill");
      char byte = 0;
      Require(read(notice.ReadEnd, &byte, 1) == 1, "waiting for the signal handler");
      asleep = WaitUntilAsleep(writer) && asleep;
    }
    if (reader != Reader::Leaves) {
      Require(!WriteAll(back.WriteEnd, ReadAll(pipe.ReadEnd)).Error, "sending back what was read");
    }
    return asleep;
  };
  const pid_t child = fork();
  Require(child >= 0, "fork");
  if (child == 0) {
    Close(writeEnd);
    Close(back.ReadEnd);
    try {
      _exit(actAsReader() ? 0 : NeverAsleep);
    } catch (const std::exception&) {
      _exit(1);
    }
  }
  Close(pipe.ReadEnd);
  Close(back.WriteEnd.Handle);
  const WriteResult result = write(pipe.WriteEnd);
  Close(writeEnd);
  const std::string received = ReadAll(back.ReadEnd);
  int status = 0;
  Require(waitpid(child, &status, 0) == child && WIFEXITED(status), "the reader");
  Require(WEXITSTATUS(status) != NeverAsleep,
          "the writer never fell asleep within 3 s, beside the reader's own lateness");
  Require(WEXITSTATUS(status) == 0, "the reader");
  for (const int descriptor : {back.ReadEnd, notice.ReadEnd, notice.WriteEnd.Handle}) {
    Close(descriptor);
  }
  sigaction(SIGPIPE, &previousPipe, nullptr);
  sigaction(SIGUSR1, &previousInterrupt, nullptr);
  return WaitedWrite{result, Interruptions().load(),
                     received.substr(std::min(filler, received.size()))};
}

TemporaryFile CreateTemporaryFile() {
  std::string path = (std::filesystem::temp_directory_path() / "person-test-XXXXXX").string();
  const int file = mkstemp(path.data());
  Require(file >= 0, "mkstemp");
  return {{file}, path};
}

OutputStream OpenFullDevice() {
  const int device = open("/dev/full", O_WRONLY);
  Require(device >= 0, "open(/dev/full)");
  return {device};
}

void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

std::optional<std::error_code> NetworkNameDeleted() { return std::nullopt; }

void Close(NativeHandle handle) { close(handle); }

std::string ReadAll(NativeHandle handle) {
  std::string bytes;
  std::array<char, BufferSize> buffer{};
  ssize_t got = 0;
  while ((got = read(handle, buffer.data(), buffer.size())) > 0) {
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return bytes;
}
