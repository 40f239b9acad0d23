#pragma once

#include <cstddef>
#include <string_view>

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

// Count is how many bytes the stream took; a short count always comes with Failed.
struct WriteResult {
  std::size_t Count;
  bool Failed;
};

// The process's standard output. A reader that has gone away or a file-size limit
// makes writes fail instead of ending the process.
OutputStream OpenStandardOutput();

// Hands all of bytes to the stream, going on after partial transfers, waiting while
// it has no room, and stopping at the first transfer that fails.
WriteResult WriteAll(OutputStream stream, std::string_view bytes);
