#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "streams.h"

namespace {

constexpr std::size_t BufferSize = 4096;

}  // namespace

Pipe OpenPipe() {
  std::array<int, 2> ends{-1, -1};
  Require(pipe(ends.data()) == 0, "pipe");
  return {{ends[1]}, ends[0]};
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
