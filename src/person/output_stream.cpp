#include "person/output_stream.h"

#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>

static_assert(std::is_same_v<NativeHandle, HANDLE>);
#else
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <ctime>
#endif

namespace {

#ifdef _WIN32
// A write at the end of a file opened for overlapped I/O, which takes no other: it
// returns once the system has done it.
bool WriteAtEnd(HANDLE file, std::string_view bytes, DWORD* written) {
  const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) {
    return false;
  }
  // The offset of the end of the file. The event's low bit keeps the completion off a
  // port that the parent may have bound the file to, where it would carry an address of
  // this process's stack; GetOverlappedResult waits on the event all the same. The system
  // documents that bit, which only a cast can set.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast,performance-no-int-to-ptr)
  auto* const eventOnly = reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(event) | 1U);
  OVERLAPPED atEnd{0, 0, {{MAXDWORD, MAXDWORD}}, eventOnly};
  bool done =
      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &atEnd) != 0 ||
      GetLastError() == ERROR_IO_PENDING;
  done = done && GetOverlappedResult(file, &atEnd, written, TRUE) != 0;
  const DWORD error = GetLastError();
  CloseHandle(event);
  SetLastError(error);
  return done;
}
#else
// A descriptor shared with the parent may be non-blocking: wait until it takes more
// rather than change its mode. Each wait lasts one round at most, after which the
// caller tries again: a socket shut for sending while it waits never reports that.
// Where poll itself fails (a descriptor limit of 0, no memory), the round is slept out;
// false where that fails too, and nothing can wait.
bool WaitForRoom(int descriptor) {
  constexpr std::chrono::seconds round{1};
  pollfd ready{descriptor, POLLOUT, 0};
  const auto roundMilliseconds = std::chrono::milliseconds(round).count();
  if (poll(&ready, 1, static_cast<int>(roundMilliseconds)) >= 0 || errno == EINTR) {
    return true;
  }
  timespec rest{round.count(), 0};
  while (nanosleep(&rest, &rest) != 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return true;
}
#endif

// One transfer: how many bytes it took, or why it failed.
WriteResult WriteOnce(OutputStream stream, std::string_view bytes) {
#ifdef _WIN32
  // The system's own call: no C runtime text mode to turn LF into CR LF.
  const std::string_view chunk = bytes.substr(0, MAXDWORD);
  // A full pipe in non-blocking mode takes nothing and reports success: wait for room in
  // sleeps that grow to a tenth of a second.
  constexpr DWORD longestPause = 100;
  for (DWORD pause = 1;; pause = std::min(pause * 2, longestPause)) {
    DWORD written = 0;
    bool done = WriteFile(stream.Handle, chunk.data(), static_cast<DWORD>(chunk.size()), &written,
                          nullptr) != 0;
    if (!done && GetLastError() == ERROR_INVALID_PARAMETER) {
      done = WriteAtEnd(stream.Handle, chunk, &written);
    }
    if (!done) {
      return {0, {static_cast<int>(GetLastError()), std::system_category()}};
    }
    if (written > 0) {
      return {written, {}};
    }
    Sleep(pause);
  }
#else
  const std::string_view chunk = bytes.substr(0, SSIZE_MAX);
  for (;;) {
    const ssize_t written = write(stream.Handle, chunk.data(), chunk.size());
    if (written >= 0) {
      return {static_cast<std::size_t>(written), {}};
    }
    const int error = errno;
    const bool full = error == EAGAIN || error == EWOULDBLOCK;
    // Where nothing can wait, a full output fails the line rather than spin.
    if (full ? !WaitForRoom(stream.Handle) : error != EINTR) {
      return {0, {error, std::system_category()}};
    }
  }
#endif
}

}  // namespace

StandardStreams OpenStandardStreams() {
#ifdef _WIN32
  return {{GetStdHandle(STD_OUTPUT_HANDLE)}, {GetStdHandle(STD_ERROR_HANDLE)}};
#else
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  return {{STDOUT_FILENO}, {STDERR_FILENO}};
#endif
}

WriteResult WriteAll(OutputStream stream, std::string_view bytes) {
  std::size_t count = 0;
  while (count < bytes.size()) {
    const WriteResult transfer = WriteOnce(stream, bytes.substr(count));
    if (transfer.Error) {
      return {count, transfer.Error};
    }
    // A stream that takes nothing without saying why would never take the rest.
    if (transfer.Count == 0) {
      return {count, std::make_error_code(std::errc::io_error)};
    }
    count += transfer.Count;
  }
  return {count, {}};
}

bool ReaderHasGone([[maybe_unused]] OutputStream stream, std::error_code error) {
#ifdef _WIN32
  if (error.category() != std::system_category()) {
    return false;
  }
  switch (static_cast<DWORD>(error.value())) {
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    // A named pipe whose server has gone, which is also how Wine reports a Linux pipe
    // with no reader.
    case ERROR_PIPE_NOT_CONNECTED:
      return true;
    // A socket (a pipe to the system) whose peer has reset or closed the connection; on
    // a disk file, a network share that has gone, which is a failure.
    case ERROR_NETNAME_DELETED:
      return GetFileType(stream.Handle) == FILE_TYPE_PIPE;
    default:
      return false;
  }
#else
  return error == std::errc::broken_pipe || error == std::errc::connection_reset;
#endif
}
