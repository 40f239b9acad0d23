// Runs a program with standard output the client end of a byte-mode named pipe in
// non-blocking mode (PIPE_NOWAIT), as a parent may hand it over on Windows, with room for
// the first record line but not for the second. A full pipe in this mode takes nothing
// and reports success. Once the first line has come, so that the program's next write
// finds no room, the helper lets the program wait for 3 s and then drains the pipe.
//
// Usage: nowait_pipe PROGRAM
//
// Writes to standard output what the program wrote and exits with its status, or with 1
// and a message on standard error when the program writes nothing, ends instead of
// waiting, uses processor time while it waits, or is slow to write once it has room.

#include <windows.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr DWORD BufferSize = 4096;
// Room for the first line (17 bytes) and not for the second (18) beside it.
constexpr DWORD Room = 20;
constexpr std::size_t FirstLine = 17;
constexpr DWORD WaitMilliseconds = 3000;
constexpr std::int64_t CpuLimitMilliseconds = 50;
// The program's sleeps while it waits grow to a tenth of a second; this leaves room for
// Wine's own delay.
constexpr auto DeliveryLimit = 250ms;
constexpr auto EndLimit = 10s;

[[noreturn]] void Fail(const std::string& message) {
  std::cerr << "nowait_pipe: " << message << "\n";
  std::exit(1);
}

void Require(bool succeeded, const char* what) {
  if (!succeeded) {
    Fail(std::string(what) + " failed, error " + std::to_string(GetLastError()));
  }
}

// Of the thread that writes: Wine gives no processor time for another process, but does
// for its threads.
std::int64_t CpuMilliseconds(HANDLE thread) {
  FILETIME created{};
  FILETIME ended{};
  FILETIME kernel{};
  FILETIME user{};
  Require(GetThreadTimes(thread, &created, &ended, &kernel, &user) != 0, "GetThreadTimes");
  const auto ticks = [](FILETIME time) {
    return static_cast<std::int64_t>(
        ULARGE_INTEGER{{time.dwLowDateTime, time.dwHighDateTime}}.QuadPart);
  };
  constexpr std::int64_t ticksPerMillisecond = 10000;
  return (ticks(kernel) + ticks(user)) / ticksPerMillisecond;
}

// What the pipe holds; nothing once it is broken.
DWORD Available(HANDLE pipe) {
  DWORD available = 0;
  return PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) != 0 ? available : 0;
}

bool Ended(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, std::next(argv, argc));
  if (arguments.size() != 2) {
    Fail("usage: nowait_pipe PROGRAM");
  }
  const std::string name = R"(\\.\pipe\person-nowait-)" + std::to_string(GetCurrentProcessId());
  const HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND,
                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                         BufferSize, BufferSize, 0, nullptr);
  Require(server != INVALID_HANDLE_VALUE, "CreateNamedPipeA");
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  const HANDLE client = CreateFileA(name.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0,
                                    &inheritable, OPEN_EXISTING, 0, nullptr);
  Require(client != INVALID_HANDLE_VALUE, "CreateFileA");
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  Require(SetNamedPipeHandleState(client, &mode, nullptr, nullptr) != 0, "SetNamedPipeHandleState");

  // Full to the last byte, in writes ever smaller, then the room taken back out.
  const std::string filler(BufferSize, 'x');
  DWORD filled = 0;
  for (DWORD chunk = BufferSize; chunk > 0; chunk /= 2) {
    DWORD written = 0;
    while (WriteFile(client, filler.data(), chunk, &written, nullptr) != 0 && written > 0) {
      filled += written;
    }
  }
  std::array<char, Room> room{};
  DWORD got = 0;
  Require(ReadFile(server, room.data(), Room, &got, nullptr) != 0 && got == Room, "ReadFile");
  filled -= Room;

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = client;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child{};
  std::string commandLine = "\"" + arguments[1] + "\"";
  Require(CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                         &startup, &child) != 0,
          "CreateProcessA");
  CloseHandle(client);

  const auto startDeadline = Clock::now() + EndLimit;
  while (Available(server) < filled + FirstLine) {
    if (Ended(child.hProcess)) {
      Fail("the program ended without writing its first line into the pipe");
    }
    if (Clock::now() > startDeadline) {
      TerminateProcess(child.hProcess, 1);
      Fail("the program wrote nothing into the pipe within 10 s");
    }
    Sleep(1);
  }
  const std::int64_t cpuBefore = CpuMilliseconds(child.hThread);
  if (WaitForSingleObject(child.hProcess, WaitMilliseconds) == WAIT_OBJECT_0) {
    Fail("the program ended instead of waiting for room for its second line");
  }
  const std::int64_t cpuWhileWaiting = CpuMilliseconds(child.hThread) - cpuBefore;
  if (cpuWhileWaiting >= CpuLimitMilliseconds) {
    TerminateProcess(child.hProcess, 1);
    Fail("the program used " + std::to_string(cpuWhileWaiting) +
         " ms of processor time while it waited 3 s for room");
  }

  const Clock::time_point drained = Clock::now();
  Clock::time_point lastByte = drained;
  std::string received;
  std::array<char, BufferSize> buffer{};
  for (;;) {
    // Whether it had ended before the look into the pipe, so that no last byte is missed.
    const bool ended = Ended(child.hProcess);
    if (Available(server) > 0) {
      Require(ReadFile(server, buffer.data(), BufferSize, &got, nullptr) != 0, "ReadFile");
      received.append(buffer.data(), got);
      lastByte = Clock::now();
    } else if (ended) {
      break;
    } else if (Clock::now() - drained > EndLimit) {
      TerminateProcess(child.hProcess, 1);
      Fail("the program had not ended 10 s after its output had room");
    } else {
      Sleep(1);
    }
  }
  if (lastByte - drained > DeliveryLimit) {
    Fail("the program's second line came " +
         std::to_string(
             std::chrono::duration_cast<std::chrono::milliseconds>(lastByte - drained).count()) +
         " ms after the pipe had room");
  }
  if (received.compare(0, filled, filler, 0, filled) != 0) {
    Fail("the bytes that filled the pipe came back changed");
  }
  DWORD status = 1;
  Require(GetExitCodeProcess(child.hProcess, &status) != 0, "GetExitCodeProcess");
  const std::string output = received.substr(filled);
  DWORD written = 0;
  Require(WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), output.data(),
                    static_cast<DWORD>(output.size()), &written, nullptr) != 0,
          "WriteFile");
  return static_cast<int>(status);
}
