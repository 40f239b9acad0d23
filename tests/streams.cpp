#include "streams.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#endif

namespace {

constexpr std::size_t BufferSize = 4096;

void Require(bool succeeded, const char* what) {
  if (!succeeded) {
    throw std::runtime_error(what);
  }
}

}  // namespace

#ifdef _WIN32

Pipe OpenPipe() {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  Require(CreatePipe(&read, &write, nullptr, 0) != 0, "CreatePipe");
  return {{write}, read};
}

// Wine's non-blocking pipes do not keep a full buffer full, and Windows has no signals.
std::optional<WaitedWrite> WriteIntoFullPipe(
    bool /*nonBlocking*/, std::size_t /*room*/, Reader /*reader*/,
    const std::function<WriteResult(OutputStream)>& /*write*/) {
  return std::nullopt;
}

std::size_t PipeUnit() { return BufferSize; }

TemporaryFile CreateTemporaryFile() {
  std::array<char, MAX_PATH + 1> folder{};
  std::array<char, MAX_PATH + 1> path{};
  Require(GetTempPathA(folder.size(), folder.data()) != 0, "GetTempPathA");
  Require(GetTempFileNameA(folder.data(), "per", 0, path.data()) != 0, "GetTempFileNameA");
  const HANDLE file = CreateFileA(path.data(), GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  Require(file != INVALID_HANDLE_VALUE, "CreateFileA");
  return {{file}, path.data()};
}

namespace {

// Under Wine the Linux device is reachable through the drive that maps the root.
OutputStream OpenFullDevice() {
  const HANDLE device =
      CreateFileA("Z:\\dev\\full", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  Require(device != INVALID_HANDLE_VALUE, "CreateFileA(Z:\\dev\\full)");
  return {device};
}

// Windows has no signal for it.
void IgnoreBrokenPipes() {}

}  // namespace

std::optional<std::error_code> NetworkNameDeleted() {
  return std::error_code(ERROR_NETNAME_DELETED, std::system_category());
}

void Close(NativeHandle handle) { CloseHandle(handle); }

std::string ReadAll(NativeHandle handle) {
  std::string bytes;
  std::array<char, BufferSize> buffer{};
  DWORD got = 0;
  while (ReadFile(handle, buffer.data(), buffer.size(), &got, nullptr) != 0 && got > 0) {
    bytes.append(buffer.data(), got);
  }
  return bytes;
}

#else

namespace {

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
// false if it has not within 3 s.
bool WaitUntilAsleep(pid_t process) {
  using namespace std::chrono_literals;
  const std::string path = "/proc/" + std::to_string(process) + "/stat";
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream file(path);
    const std::string stat{std::istreambuf_iterator<char>(file), {}};
    const std::size_t afterName = stat.rfind(") ");
    Require(afterName != std::string::npos, "reading the writer's state");
    if (stat.at(afterName + 2) == 'S') {
      return true;
    }
    std::this_thread::sleep_for(1ms);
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
  Require(WEXITSTATUS(status) != NeverAsleep, "the writer never fell asleep within 3 s");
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

namespace {

OutputStream OpenFullDevice() {
  const int device = open("/dev/full", O_WRONLY);
  Require(device >= 0, "open(/dev/full)");
  return {device};
}

void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace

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

#endif

OutputStream OpenBroken(Broken why) {
  if (why == Broken::FullDevice) {
    return OpenFullDevice();
  }
  IgnoreBrokenPipes();
  const Pipe pipe = OpenPipe();
  Close(pipe.ReadEnd);
  if (why == Broken::Closed) {
    Close(pipe.WriteEnd.Handle);
  }
  return pipe.WriteEnd;
}
