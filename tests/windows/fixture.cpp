// A faulty stand-in for the Windows program, by which the test rig's own cases show that
// the Windows parent's judges find each fault. It writes the output's lines, one write a
// line, and where a pipe in non-blocking mode takes nothing, sleeps a twentieth of a
// second and tries again, but for the fault that the environment's PERSON_RIG_FAULT names:
//   silent         writes nothing
//   crash          ends by an access violation before it writes
//   no-wait        ends where a write took nothing
//   spinning       keeps busy between its tries, instead of sleeping
//   spinning-thread  sleeps between its tries, but keeps a thread of its own busy from
//                  the first
//   slow           sleeps two minutes between tries
//   gone-again     tries again a write that found the pipe's reader gone
//   port           writes with an OVERLAPPED whose event lets the completion reach a
//                  port that the parent bound the handle to
//   hang-first     never ends, and writes nothing
//   hang-last      never ends once it has written
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <string_view>

#include "person_output.h"

namespace {

// A write with an OVERLAPPED and an event of its own, at the end of the file, which
// returns once the system has done it: its completion, where the handle is bound to a
// port, is queued there.
bool WriteOverlapped(HANDLE output, std::string_view bytes) {
  const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED atEnd{0, 0, {{MAXDWORD, MAXDWORD}}, event};
  DWORD written = 0;
  const bool started =
      WriteFile(output, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &atEnd) != 0 ||
      GetLastError() == ERROR_IO_PENDING;
  return started && GetOverlappedResult(output, &atEnd, &written, TRUE) != 0;
}

// The fault that the run makes, and the thread that it keeps busy.
struct Faulty {
  std::string_view Fault;
  HANDLE Spinner = nullptr;
};

// Busy until the process ends.
DWORD WINAPI Spin(LPVOID /*unused*/) {
  static std::atomic<bool> never{false};
  while (!never.load()) {
  }
  return 0;
}

// Writes the bytes whole as the fault lets it; false where the program is to end.
bool WriteWhole(HANDLE output, std::string_view rest, Faulty& run) {
  const std::string_view fault = run.Fault;
  constexpr DWORD pause = 50;
  constexpr DWORD longPause = 120000;
  while (!rest.empty()) {
    DWORD written = 0;
    if (WriteFile(output, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr) == 0) {
      // A handle opened for overlapped I/O takes no write without an OVERLAPPED.
      if (GetLastError() == ERROR_INVALID_PARAMETER) {
        return WriteOverlapped(output, rest);
      }
      if (fault == "gone-again" && GetLastError() == ERROR_NO_DATA) {
        Sleep(pause);
        continue;
      }
      return false;
    }
    rest.remove_prefix(written);
    if (written > 0) {
      continue;
    }
    if (fault == "spinning") {
      // Without a call of Wine's server, which all of the tests share.
      const ULONGLONG until = GetTickCount64() + pause;
      while (GetTickCount64() < until) {
      }
      continue;
    }
    if (fault == "no-wait") {
      return false;
    }
    if (fault == "spinning-thread" && run.Spinner == nullptr) {
      run.Spinner = CreateThread(nullptr, 0, Spin, nullptr, 0, nullptr);
    }
    Sleep(fault == "slow" ? longPause : pause);
  }
  return true;
}

}  // namespace

int main() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread
  const char* const named = std::getenv("PERSON_RIG_FAULT");
  const std::string_view fault = named != nullptr ? named : "";
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  Faulty run{fault};
  if (fault == "silent") {
    return 0;
  }
  if (fault == "crash") {
    RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  }
  if (fault == "hang-first") {
    Sleep(INFINITE);
  }
  for (const auto& line : PersonOutputLines) {
    const std::string_view bytes(line.Bytes, line.Size);
    if (fault == "port") {
      if (!WriteOverlapped(output, bytes)) {
        return 0;
      }
    } else if (!WriteWhole(output, bytes, run)) {
      return 0;
    }
  }
  if (fault == "hang-last") {
    Sleep(INFINITE);
  }
  return 0;
}
