#include "streams.h"

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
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

namespace {

HANDLE AsHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
std::intptr_t FromHandle(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

}  // namespace

Pipe OpenPipe() {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  Require(CreatePipe(&read, &write, nullptr, 0) != 0, "CreatePipe");
  return {{FromHandle(write)}, FromHandle(read)};
}

// Wine's non-blocking pipes do not keep a full buffer full, so there is no reliable one.
std::optional<FilledPipe> OpenHalfFullNonBlockingPipe() { return std::nullopt; }

std::optional<InterruptedWrite> WriteWhileInterrupted(
    const std::function<WriteResult(OutputStream)>& /*write*/) {
  return std::nullopt;
}

OutputStream OpenFile(const std::string& path) {
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  Require(file != INVALID_HANDLE_VALUE, "CreateFileA");
  return {FromHandle(file)};
}

// Under Wine the Linux device is reachable through the drive that maps the root.
OutputStream OpenFullDevice() {
  const HANDLE device =
      CreateFileA("Z:\\dev\\full", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  Require(device != INVALID_HANDLE_VALUE, "CreateFileA(Z:\\dev\\full)");
  return {FromHandle(device)};
}

void Close(std::intptr_t handle) { CloseHandle(AsHandle(handle)); }

std::string ReadAll(std::intptr_t handle) {
  std::string bytes;
  std::array<char, BufferSize> buffer{};
  DWORD got = 0;
  while (ReadFile(AsHandle(handle), buffer.data(), buffer.size(), &got, nullptr) != 0 && got > 0) {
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

std::optional<FilledPipe> OpenHalfFullNonBlockingPipe() {
  const Pipe ends = OpenPipe();
  const auto write = static_cast<int>(ends.WriteEnd.Handle);
  SetNonBlocking(write, true);
  const int capacity = fcntl(write, F_GETPIPE_SZ);
  Require(capacity > 0, "F_GETPIPE_SZ");
  const auto half = static_cast<std::size_t>(capacity) / 2;
  FilledPipe pipe{ends, std::string(half, 'x'), half};
  Require(WriteAll(ends.WriteEnd, pipe.Filler).Count == half, "filling the pipe");
  return pipe;
}

namespace {

std::atomic<int>& Interruptions() {
  static std::atomic<int> count{0};
  return count;
}

void CountInterruption(int /*signal*/) { ++Interruptions(); }

}  // namespace

std::optional<InterruptedWrite> WriteWhileInterrupted(
    const std::function<WriteResult(OutputStream)>& write) {
  using namespace std::chrono_literals;
  const Pipe pipe = OpenPipe();
  const auto writeEnd = static_cast<int>(pipe.WriteEnd.Handle);
  SetNonBlocking(writeEnd, true);
  const std::size_t filler = WriteAll(pipe.WriteEnd, std::string(1 << 20, 'x')).Count;
  SetNonBlocking(writeEnd, false);

  // Without SA_RESTART, so that the blocked write returns EINTR.
  struct sigaction interrupt {};
  struct sigaction previous {};
  interrupt.sa_handler = CountInterruption;
  sigemptyset(&interrupt.sa_mask);
  Interruptions() = 0;
  Require(sigaction(SIGUSR1, &interrupt, &previous) == 0, "sigaction");

  std::string received;
  const pthread_t writer = pthread_self();
  std::thread reader([&] {
    std::this_thread::sleep_for(100ms);
    pthread_kill(writer, SIGUSR1);
    std::this_thread::sleep_for(100ms);
    received = ReadAll(pipe.ReadEnd);
  });
  const WriteResult result = write(pipe.WriteEnd);
  Close(pipe.WriteEnd.Handle);
  reader.join();
  Close(pipe.ReadEnd);
  sigaction(SIGUSR1, &previous, nullptr);
  return InterruptedWrite{result, Interruptions().load(), received.substr(filler)};
}

OutputStream OpenFile(const std::string& path) {
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Require(file >= 0, "open");
  return {file};
}

OutputStream OpenFullDevice() {
  const int device = open("/dev/full", O_WRONLY);
  Require(device >= 0, "open(/dev/full)");
  return {device};
}

void Close(std::intptr_t handle) { close(static_cast<int>(handle)); }

std::string ReadAll(std::intptr_t handle) {
  std::string bytes;
  std::array<char, BufferSize> buffer{};
  ssize_t got = 0;
  while ((got = read(static_cast<int>(handle), buffer.data(), buffer.size())) > 0) {
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return bytes;
}

#endif

std::string TemporaryPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() / name).string();
}
