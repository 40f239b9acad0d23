/*
 * Makes the tests' pipes, files and full device from POSIX calls, with errno carrying the reason
 * of a failed step to Made.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <system_error>

#include "rig_facts.h"
#include "streams.h"

namespace {

constexpr std::size_t BufferSize = 4096;

}  // namespace

std::string LastError() { return std::generic_category().message(errno); }

bool SystemWasShort() {
  const int error = errno;
  const std::initializer_list<int> shortOf{RIG_SHORT_OF_POSIX};
  return std::any_of(shortOf.begin(), shortOf.end(), [error](int code) { return code == error; });
}

Pipe OpenPipe() {
  std::array<int, 2> ends{-1, -1};
  Made(pipe(ends.data()) == 0, "a pipe");
  // pipe() puts the read end first, so ends[1] is the one to write to.
  return {{ends[1]}, ends[0]};
}

TemporaryFile CreateTemporaryFile() {
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  // The error_code overload reports through its argument, while Made takes its reason from errno,
  // so the code is copied there first.
  errno = error.value();
  Made(!error, "a temporary file: no temporary folder");
  std::string path = (folder / "person-test-XXXXXX").string();
  // mkstemp replaces the six X's in place, so path must be writable and afterwards holds the real
  // name.
  const int file = mkstemp(path.data());
  Made(file >= 0, "a temporary file");
  return {{file}, path};
}

OutputStream OpenFullDevice() {
  const int device = open("/dev/full", O_WRONLY);
  Made(device >= 0, "a stream to /dev/full");
  return {device};
}

void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

void Close(NativeHandle handle) { close(handle); }

std::string ReadAll(NativeHandle handle) {
  std::string bytes;
  std::array<char, BufferSize> buffer{};
  ssize_t got = 0;
  // End of file (0) and a failed read (-1) both end the loop, and the bytes read until then are
  // returned.
  while ((got = read(handle, buffer.data(), buffer.size())) > 0) {
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return bytes;
}
