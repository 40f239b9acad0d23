#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// An operating-system output stream: a file descriptor on POSIX, a HANDLE on Windows.
struct OutputStream {
  std::intptr_t Handle;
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
