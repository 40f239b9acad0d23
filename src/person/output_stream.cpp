#include "person/output_stream.h"

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#endif

namespace {

// One transfer: the number of bytes taken, or a negative number when it failed.
std::ptrdiff_t WriteOnce(OutputStream stream, const char* data, std::size_t size) {
#ifdef _WIN32
  // The system's own call: no C runtime text mode to turn LF into CR LF.
  DWORD written = 0;
  const auto chunk = static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD));
  if (WriteFile(reinterpret_cast<HANDLE>(stream.Handle), data, chunk, &written, nullptr) == 0) {
    return -1;
  }
  return static_cast<std::ptrdiff_t>(written);
#else
  const auto chunk = std::min<std::size_t>(size, SSIZE_MAX);
  ssize_t written = 0;
  do {
    written = write(static_cast<int>(stream.Handle), data, chunk);
  } while (written < 0 && errno == EINTR);
  return written;
#endif
}

}  // namespace

OutputStream OpenStandardOutput() {
#ifdef _WIN32
  return {reinterpret_cast<std::intptr_t>(GetStdHandle(STD_OUTPUT_HANDLE))};
#else
  std::signal(SIGPIPE, SIG_IGN);
  return {STDOUT_FILENO};
#endif
}

WriteResult WriteAll(OutputStream stream, std::string_view bytes) {
  std::size_t count = 0;
  while (count < bytes.size()) {
    const std::string_view rest = bytes.substr(count);
    const std::ptrdiff_t taken = WriteOnce(stream, rest.data(), rest.size());
    if (taken <= 0) {
      return {count, true};
    }
    count += static_cast<std::size_t>(taken);
  }
  return {count, false};
}
