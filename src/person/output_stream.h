#pragma once

#include <cstddef>
#include <string_view>
#include <system_error>

// The system's own handle of a stream: a HANDLE on Windows (declared here without all
// of <windows.h>), a file descriptor on POSIX.
#ifdef _WIN32
using NativeHandle = void*;
#else
using NativeHandle = int;
#endif

struct OutputStream {
  NativeHandle Handle;
};

// Count is how many bytes the stream took. Error is set when a transfer failed and says
// why; a short count always comes with it. A result left unread is a compiler warning:
// a line's failure must not go unreported.
struct [[nodiscard]] WriteResult {
  std::size_t Count = 0;
  std::error_code Error;
};

struct StandardStreams {
  OutputStream Output;
  OutputStream Error;
};

// The process's standard output and standard error. A reader that has gone away or a
// file-size limit makes writes fail instead of ending the process.
StandardStreams OpenStandardStreams();

// Hands all of bytes to the stream, going on after partial transfers, waiting while
// it has no room, and stopping at the first transfer that fails.
WriteResult WriteAll(OutputStream stream, std::string_view bytes);

// Whether a write to the stream failed because nobody reads it any more.
bool ReaderHasGone(OutputStream stream, std::error_code error);
