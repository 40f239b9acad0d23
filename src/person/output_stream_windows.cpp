#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "person/output_stream.h"
#include "person/write_all.h"

static_assert(std::is_same_v<NativeHandle, HANDLE>);

namespace {

// A write with an OVERLAPPED and an event of its own, at the end of a file (a pipe's or
// a socket's only place), which returns once the system has done it. A handle opened
// for overlapped I/O needs both: without them the system waits on the handle itself,
// which any other I/O on it signals, and may report a write done that is still pending.
// A synchronous handle does the write before the call returns.
bool WriteAtEnd(HANDLE handle, std::string_view bytes, DWORD* written) {
  const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) {
    return false;
  }
  // The event's low bit keeps the completion off a port that the parent may have bound
  // the handle to, where it would carry an address of this process's stack;
  // GetOverlappedResult waits on the event all the same. The system documents that bit,
  // which only a cast can set.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast,performance-no-int-to-ptr)
  auto* const eventOnly = reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(event) | 1U);
  OVERLAPPED atEnd{0, 0, {{MAXDWORD, MAXDWORD}}, eventOnly};
  bool done =
      WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &atEnd) != 0 ||
      GetLastError() == ERROR_IO_PENDING;
  done = done && GetOverlappedResult(handle, &atEnd, written, TRUE) != 0;
  const DWORD error = GetLastError();
  CloseHandle(event);
  SetLastError(error);
  return done;
}

// One transfer: how many bytes it took, or why it failed.
WriteResult WriteOnce(OutputStream stream, std::string_view bytes) {
  // The system's own call: no C runtime text mode to turn LF into CR LF.
  const std::string_view chunk = bytes.substr(0, MAXDWORD);
  // No documented call tells whether a handle was opened for overlapped I/O. A pipe or a
  // socket (to the system, a pipe) takes every write at its end either way, so each goes
  // through WriteAtEnd. A disk file is written at its current position, and only one
  // opened for overlapped I/O, which refuses a write without an OVERLAPPED, at its end.
  const bool pipe = GetFileType(stream.Handle) == FILE_TYPE_PIPE;
  // A full pipe in non-blocking mode takes nothing and reports success: wait for room in
  // sleeps that grow to a tenth of a second.
  constexpr DWORD longestPause = 100;
  for (DWORD pause = 1;; pause = std::min(pause * 2, longestPause)) {
    DWORD written = 0;
    bool done = pipe ? WriteAtEnd(stream.Handle, chunk, &written)
                     : WriteFile(stream.Handle, chunk.data(), static_cast<DWORD>(chunk.size()),
                                 &written, nullptr) != 0;
    if (!done && !pipe && GetLastError() == ERROR_INVALID_PARAMETER) {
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
}

}  // namespace

StandardStreams OpenStandardStreams() {
  return {{GetStdHandle(STD_OUTPUT_HANDLE)}, {GetStdHandle(STD_ERROR_HANDLE)}};
}

WriteResult WriteAll(OutputStream stream, std::string_view bytes) {
  return WriteAllBy(bytes, [stream](std::string_view rest) { return WriteOnce(stream, rest); });
}

bool ReaderHasGone(OutputStream stream, std::error_code error) {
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
}
