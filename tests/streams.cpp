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
#include <pthread.h>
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
    bool /*nonBlocking*/, Reader /*reader*/,
    const std::function<WriteResult(OutputStream)>& /*write*/) {
  return std::nullopt;
}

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

// Under Wine the Linux device is reachable through the drive that maps the root.
OutputStream OpenFullDevice() {
  const HANDLE device =
      CreateFileA("Z:\\dev\\full", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  Require(device != INVALID_HANDLE_VALUE, "CreateFileA(Z:\\dev\\full)");
  return {device};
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

void CountInterruption(int /*signal*/) { ++Interruptions(); }

// Until the thread sleeps, which a writer into a full pipe does only while it waits.
void WaitUntilAsleep(pid_t thread) {
  using namespace std::chrono_literals;
  const std::string path = "/proc/self/task/" + std::to_string(thread) + "/stat";
  for (;;) {
    std::ifstream file(path);
    const std::string stat{std::istreambuf_iterator<char>(file), {}};
    const std::size_t afterName = stat.rfind(") ");
    Require(afterName != std::string::npos, "reading the thread's state");
    if (stat.at(afterName + 2) == 'S') {
      return;
    }
    std::this_thread::sleep_for(1ms);
  }
}

}  // namespace

std::optional<WaitedWrite> WriteIntoFullPipe(
    bool nonBlocking, Reader reader, const std::function<WriteResult(OutputStream)>& write) {
  const Pipe pipe = OpenPipe();
  const int writeEnd = pipe.WriteEnd.Handle;
  const int capacity = fcntl(writeEnd, F_GETPIPE_SZ);
  Require(capacity > 0, "F_GETPIPE_SZ");
  // A blocking write that a signal interrupts once it has taken some bytes reports them
  // instead of the interruption, so it meets a pipe with no room at all.
  const std::size_t room = nonBlocking ? static_cast<std::size_t>(capacity) / 2 : 0;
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
  Require(sigaction(SIGUSR1, &interrupt, &previousInterrupt) == 0, "sigaction");
  Require(sigaction(SIGPIPE, &ignore, &previousPipe) == 0, "sigaction");

  std::string received;
  const pthread_t writer = pthread_self();
  const pid_t writerThread = gettid();
  std::thread readerThread([&] {
    WaitUntilAsleep(writerThread);
    if (reader == Reader::InterruptsThenReads) {
      pthread_kill(writer, SIGUSR1);
      while (Interruptions() == 0) {
        std::this_thread::yield();
      }
      WaitUntilAsleep(writerThread);
    }
    if (reader == Reader::Leaves) {
      Close(pipe.ReadEnd);
    } else {
      received = ReadAll(pipe.ReadEnd);
    }
  });
  const WriteResult result = write(pipe.WriteEnd);
  Close(pipe.WriteEnd.Handle);
  readerThread.join();
  if (reader != Reader::Leaves) {
    Close(pipe.ReadEnd);
  }
  sigaction(SIGPIPE, &previousPipe, nullptr);
  sigaction(SIGUSR1, &previousInterrupt, nullptr);
  return WaitedWrite{result, Interruptions().load(), room,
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
