#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <ctime>

#include "person/output_stream.h"
#include "person/write_all.h"

namespace {

// A descriptor shared with the parent may be non-blocking: wait until it takes more
// rather than change its mode. Each wait lasts one round at most, after which the
// caller tries again: a socket shut for sending while it waits never reports that.
// Where poll itself fails (a descriptor limit of 0, no memory), the round is slept out;
// false where that fails too, and nothing can wait. A signal ends either wait, and the
// caller tries again at once.
bool WaitForRoom(int descriptor) {
  constexpr std::chrono::seconds round{1};
  pollfd ready{descriptor, POLLOUT, 0};
  const auto roundMilliseconds = std::chrono::milliseconds(round).count();
  if (poll(&ready, 1, static_cast<int>(roundMilliseconds)) >= 0 || errno == EINTR) {
    return true;
  }
  const timespec wholeRound{round.count(), 0};
  return nanosleep(&wholeRound, nullptr) == 0 || errno == EINTR;
}

// One transfer: how many bytes it took, or why it failed.
WriteResult WriteOnce(OutputStream stream, std::string_view bytes) {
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
}

}  // namespace

StandardStreams OpenStandardStreams() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  return {{STDOUT_FILENO}, {STDERR_FILENO}};
}

WriteResult WriteAll(OutputStream stream, std::string_view bytes) {
  return WriteAllBy(bytes, [stream](std::string_view rest) { return WriteOnce(stream, rest); });
}

bool ReaderHasGone(OutputStream /*stream*/, std::error_code error) {
  return error == std::errc::broken_pipe || error == std::errc::connection_reset;
}
