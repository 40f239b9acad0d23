// Runs a program with standard output a stream that a Windows parent may hand over:
//   nowait-read      the client end of a byte-mode named pipe in non-blocking mode
//                    (PIPE_NOWAIT), with room for the first record line and one byte of
//                    the second; once the first line has come, so that the program's
//                    next write finds no room, the helper lets the program wait for
//                    late_seconds (tests/facts.txt) and then drains the pipe (a full
//                    pipe in this mode takes nothing and reports success);
//   nowait-leave     the same pipe, whose reader leaves once the program has waited 1 s;
//   overlapped-file  a new file opened for overlapped I/O, as some parents open a log;
//   overlapped-port  the same file bound to an I/O completion port of the parent's, the
//                    usual reason to open a file that way, which must get no packet of
//                    the program's writes;
//   socket-reset     a TCP socket whose peer has reset the connection before the program
//                    starts, as a service may hand a client's connection to a child;
//   socket-closed    a TCP socket whose peer has closed the connection before the
//                    program starts;
//   overlapped-pipe  the client end, opened for overlapped I/O, of a byte-mode named pipe
//                    with 1-byte buffers, which the helper drains a byte every 20 ms
//                    once the program has begun to write, so that every write waits;
//   overlapped-pipe-two     the same end shared by two copies of the program, started
//                    together, as a shell gives two commands one output; the helper
//                    checks that the pipe got both copies' lines whole, each copy's in
//                    order, and writes nothing;
//   overlapped-pipe-shared  the same end shared with the helper itself, which writes a
//                    line of its own to it (with an OVERLAPPED whose event is NULL, so
//                    that its completion signals the handle) while the program's first
//                    line is still being read; the helper checks that its line came whole
//                    and writes what the program wrote.
//
// Usage: parent MODE PROGRAM VERDICT
//
// The environment's PERSON_PARENT_START_SECONDS and PERSON_PARENT_RUN_SECONDS, where they
// are set, shorten the limits of the program's start and run, for the rig's own tests.
// The program's output is that of tests/output.txt, from which the build makes
// person_output.h, and the limits are those of tests/facts.txt, in rig_facts.h. Writes
// to standard output what the program wrote (but for nowait-leave and the sockets, whose
// readers read nothing; for overlapped-pipe-two, all that the pipe got) and exits with
// its status. Where it judges the run itself, it writes its verdict to the file VERDICT,
// one line: "fault MESSAGE" when the program writes nothing, ends instead of waiting,
// uses processor time while it waits, is slow to write once it has room or to end once
// its reader has gone, queues a packet on the parent's port, ends before its first line
// has been read from a pipe that takes a byte at a time, crashes, or has not ended
// within the run's limit; "rig MESSAGE" where a call of its own failed; "machine
// MESSAGE" where the system could not make the program's process. How slow is too slow
// allows, beside its own bound, how late the machine let the program be meanwhile: the
// time beyond the helper's own sleeps, and the time that the program's processes and
// Wine's server waited to run, as Linux counts it.

#include <winsock2.h>
// Only after Winsock's header.
#include <windows.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "person_output.h"
#include "rig_facts.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr DWORD BufferSize = 4096;

// The program's lines, and all of them.
std::vector<std::string> OutputLines() {
  std::vector<std::string> lines;
  for (const auto& line : PersonOutputLines) {
    lines.emplace_back(line.Bytes, line.Size);
  }
  return lines;
}
const std::vector<std::string> Lines = OutputLines();
const std::string Output = [] {
  std::string output;
  for (const std::string& line : Lines) {
    output += line;
  }
  return output;
}();
const std::size_t FirstLine = Lines.front().size();
// Room for the first line and one byte of the second, so that where the pipe takes a
// part of a write, the second line's first transfer is a single byte.
const auto Room = static_cast<DWORD>(FirstLine + 1);
constexpr DWORD WaitMilliseconds = RigLateSeconds * 1000;
constexpr DWORD LeaveMilliseconds = 1000;
constexpr std::int64_t CpuLimitMilliseconds = RigCpuMilliseconds;
constexpr std::chrono::milliseconds DeliveryLimit{RigDeliveryMilliseconds};
constexpr auto GoneLimit = 1s;
// Backstops: what the program's start may take, and then its run; the rig's own tests
// give shorter ones, in seconds, in PERSON_PARENT_START_SECONDS and PERSON_PARENT_RUN_SECONDS.
std::chrono::seconds Limit(const char* name, int seconds) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread starts
  const char* const given = std::getenv(name);
  constexpr int decimal = 10;
  return std::chrono::seconds(given != nullptr ? std::strtol(given, nullptr, decimal) : seconds);
}
const std::chrono::seconds StartLimit = Limit("PERSON_PARENT_START_SECONDS", RigStartSeconds);
const std::chrono::seconds EndLimit = Limit("PERSON_PARENT_RUN_SECONDS", RigRunSeconds);
// How long the port is watched for packets once the program has ended.
constexpr DWORD PortWatchMilliseconds = 500;
constexpr ULONG_PTR PortKey = 42;
constexpr DWORD DrainMilliseconds = 20;
const std::string ParentLine = "a line of the parent's own\n";
// Where the verdict goes, as the command line names it.
std::string& VerdictPath() {
  static std::string path;
  return path;
}

// The verdict, whose words the driver reads: fault, rig or machine, and why. Where it
// cannot be written, it goes to standard error.
[[noreturn]] void Judge(const char* kind, const std::string& message) {
  const std::string line = std::string(kind) + " " + message + "\n";
  const HANDLE file = CreateFileA(VerdictPath().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  if (file == INVALID_HANDLE_VALUE ||
      WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) == 0) {
    const std::string unwritten = "parent: the verdict could not be written: " + line;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), unwritten.data(),
              static_cast<DWORD>(unwritten.size()), &written, nullptr);
  }
  CloseHandle(file);
  std::exit(1);
}

// The program's fault.
[[noreturn]] void Fail(const std::string& message) { Judge("fault", message); }

// A call of the parent's own that failed is the test rig's failure, not the program's.
void Require(bool succeeded, const char* what) {
  if (!succeeded) {
    Judge("rig", std::string(what) + " failed, error " + std::to_string(GetLastError()));
  }
}

std::string Seconds(std::chrono::seconds limit) { return std::to_string(limit.count()) + " s"; }

// What the pipe holds; nothing once it is broken.
DWORD Available(HANDLE pipe) {
  DWORD available = 0;
  return PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) != 0 ? available : 0;
}

bool Ended(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

// A file of the Linux side, through Wine's drive Z:, as far as one read takes it; empty
// where it cannot be read.
std::string LinuxFile(const std::string& path) {
  const HANDLE file =
      CreateFileA(("Z:" + path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return {};
  }
  std::array<char, BufferSize> buffer{};
  DWORD got = 0;
  if (ReadFile(file, buffer.data(), BufferSize, &got, nullptr) == 0) {
    got = 0;
  }
  CloseHandle(file);
  return {buffer.data(), got};
}

// The words of a text that blanks part.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while ((start = text.find_first_not_of(" \n", start)) != std::string::npos) {
    const std::size_t end = std::min(text.find_first_of(" \n", start), text.size());
    words.push_back(text.substr(start, end - start));
    start = end;
  }
  return words;
}

// The Linux processes of the parent's own process group, which the driver gives the run
// and the program shares, but the parent's own, and those of Wine's server, each by its
// folder in /proc. Wine's server opens a file of the Linux side for the parent, so the
// parent's own process is the one whose command line names its verdict's file.
struct LinuxProcesses {
  std::vector<std::string> Group;
  std::vector<std::string> Server;
};

LinuxProcesses FindLinuxProcesses() {
  struct Process {
    std::string Pid;
    std::string Group;
    bool Server;
  };
  std::vector<Process> processes;
  std::string ownGroup;
  WIN32_FIND_DATAA found{};
  const HANDLE search = FindFirstFileA(R"(Z:\proc\*)", &found);
  if (search == INVALID_HANDLE_VALUE) {
    return {};
  }
  do {
    const std::string pid(std::begin(found.cFileName),
                          std::find(std::begin(found.cFileName), std::end(found.cFileName), '\0'));
    if (pid.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const std::string stat = LinuxFile("/proc/" + pid + "/stat");
    const std::vector<std::string> fields = Words(stat.substr(stat.rfind(')') + 1));
    if (fields.size() < 3) {
      continue;
    }
    if (LinuxFile("/proc/" + pid + "/cmdline").find(VerdictPath()) != std::string::npos) {
      ownGroup = fields[2];
    } else {
      processes.push_back({pid, fields[2], stat.find("(wineserver") != std::string::npos});
    }
  } while (FindNextFileA(search, &found) != 0);
  FindClose(search);
  LinuxProcesses lists;
  for (const Process& process : processes) {
    if (process.Server) {
      lists.Server.push_back("/proc/" + process.Pid);
    } else if (!ownGroup.empty() && process.Group == ownGroup) {
      lists.Group.push_back("/proc/" + process.Pid);
    }
  }
  return lists;
}

// The processor time that the program's processes have used, all their threads' and
// their reaped children's, as Linux accounts it in ticks of a hundredth of a second:
// Wine gives no processor time for another process.
std::int64_t CpuMilliseconds() {
  constexpr int decimal = 10;
  constexpr std::int64_t millisecondsATick = 10;
  // utime, stime, cutime and cstime, after the state and nine other fields.
  constexpr std::size_t firstTime = 11;
  constexpr std::size_t times = 4;
  std::int64_t ticks = 0;
  for (const std::string& process : FindLinuxProcesses().Group) {
    const std::string stat = LinuxFile(process + "/stat");
    const std::vector<std::string> fields = Words(stat.substr(stat.rfind(')') + 1));
    for (std::size_t field = firstTime; field < firstTime + times && field < fields.size();
         ++field) {
      ticks += std::strtoll(fields[field].c_str(), nullptr, decimal);
    }
  }
  return ticks * millisecondsATick;
}

// The processes by which the machine can make the program late: the program's, and Wine's
// server, which carries their waits; not the parent's own, whose lateness its clock
// shows. Each by its file of Linux's account of how long it waited to run.
std::vector<std::string> ProcessesThatMakeItLate() {
  std::vector<std::string> accounts;
  const LinuxProcesses lists = FindLinuxProcesses();
  for (const auto* processes : {&lists.Group, &lists.Server}) {
    for (const std::string& process : *processes) {
      accounts.push_back(process + "/schedstat");
    }
  }
  return accounts;
}

// How long a process waited to run, all told, as the system counts it; 0 once it has gone.
std::int64_t WaitedNanoseconds(const std::string& account) {
  const std::vector<std::string> fields = Words(LinuxFile(account));
  constexpr int decimal = 10;
  return fields.size() >= 2 ? std::strtoll(fields[1].c_str(), nullptr, decimal) : 0;
}

// How late the machine let the program be since it began: the helper's own sleeps may
// wake late, and the helper may stall between them; the program's processes and Wine's
// server may wait to run while the helper runs.
struct Lateness {
  std::vector<std::string> Accounts = ProcessesThatMakeItLate();
  std::vector<std::int64_t> Waited = [this] {
    std::vector<std::int64_t> each;
    for (const std::string& account : Accounts) {
      each.push_back(WaitedNanoseconds(account));
    }
    return each;
  }();
  Clock::time_point Began = Clock::now();
  Clock::duration Asleep{};
};

void Nap(DWORD milliseconds, Lateness& lateness) {
  Sleep(milliseconds);
  lateness.Asleep += std::chrono::milliseconds(milliseconds);
}

Clock::duration WaitedToRunSince(const Lateness& lateness) {
  std::int64_t waited = 0;
  for (std::size_t each = 0; each < lateness.Accounts.size(); ++each) {
    waited += std::max<std::int64_t>(
        0, WaitedNanoseconds(lateness.Accounts[each]) - lateness.Waited[each]);
  }
  return std::chrono::nanoseconds(waited);
}

long long Milliseconds(Clock::duration duration) {
  return static_cast<long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

PROCESS_INFORMATION Start(const std::string& program, HANDLE output) {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child{};
  std::string commandLine = "\"" + program + "\"";
  const auto started = [&] {
    return CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                          &startup, &child) != 0;
  };
  // Under load Wine has failed to make a process (ERROR_INTERNAL_ERROR); the program has
  // not run then, so a second try hides nothing of the program's. A file that is no
  // program, or none at all, is not tried again.
  const auto systemCouldNot = [](DWORD error) {
    const std::initializer_list<DWORD> shortOf{RIG_SHORT_OF_WINDOWS};
    return std::any_of(shortOf.begin(), shortOf.end(),
                       [error](DWORD code) { return code == error; });
  };
  if (!started() && (!systemCouldNot(GetLastError()) || !started())) {
    const DWORD error = GetLastError();
    if (systemCouldNot(error)) {
      Judge("machine",
            "it could not make the program's process: CreateProcessA failed twice, error " +
                std::to_string(error));
    }
    Judge("rig", "the program " + program + " cannot be run: CreateProcessA failed, error " +
                     std::to_string(error));
  }
  CloseHandle(output);
  return child;
}

DWORD Status(const PROCESS_INFORMATION& child) {
  if (WaitForSingleObject(child.hProcess, static_cast<DWORD>(Milliseconds(EndLimit))) !=
      WAIT_OBJECT_0) {
    TerminateProcess(child.hProcess, 1);
    Fail("the program had not ended " + Seconds(EndLimit) +
         " after its output had room or had gone");
  }
  DWORD status = 1;
  Require(GetExitCodeProcess(child.hProcess, &status) != 0, "GetExitCodeProcess");
  // The status of an exception that ended it, as 0xC0000005 for an access violation.
  constexpr DWORD severity = 0xF0000000;
  constexpr DWORD error = 0xC0000000;
  if ((status & severity) == error) {
    constexpr int hexadecimal = 16;
    std::array<char, sizeof status * 2> digits{};
    char* const end =
        std::to_chars(digits.data(), digits.data() + digits.size(), status, hexadecimal).ptr;
    Fail("the program crashed: exception 0x" + std::string(digits.data(), end));
  }
  return status;
}

void WriteOut(const std::string& bytes) {
  DWORD written = 0;
  Require(WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()),
                    &written, nullptr) != 0,
          "WriteFile");
}

SECURITY_ATTRIBUTES Inheritable() { return {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE}; }

// Ends the program and fails, once it has taken longer than limit for what it is to do,
// beside how late the machine let it be.
void RequirePrompt(const PROCESS_INFORMATION& child, const std::string& what,
                   const Lateness& lateness, Clock::duration limit) {
  const Clock::duration took = Clock::now() - lateness.Began;
  const Clock::duration late = took - lateness.Asleep;
  if (took <= limit + late) {
    return;
  }
  const Clock::duration waited = WaitedToRunSince(lateness);
  if (took > limit + late + waited) {
    TerminateProcess(child.hProcess, 1);
    Fail("the program took over " + std::to_string(Milliseconds(took)) + " ms " + what +
         ", more than " + std::to_string(Milliseconds(limit)) + " ms beside the " +
         std::to_string(Milliseconds(late)) +
         " ms by which the helper's own sleeps woke late or it stalled, and the " +
         std::to_string(Milliseconds(waited)) +
         " ms that the program's processes and Wine's server waited to run");
  }
}

// The program's status once it has ended, which it must do soon after its reader has gone.
DWORD EndOnceReaderHasGone(const PROCESS_INFORMATION& child) {
  Lateness lateness;
  while (!Ended(child.hProcess)) {
    RequirePrompt(child, "to end after its reader had gone", lateness, GoneLimit);
    // However late the machine let it be.
    if (Clock::now() - lateness.Began > EndLimit) {
      TerminateProcess(child.hProcess, 1);
      Fail("the program had not ended " + Seconds(EndLimit) + " after its reader had gone");
    }
    Nap(1, lateness);
  }
  return Status(child);
}

// What the pipe gives from now until the program has ended, of which the first expected
// bytes must come soon.
std::string DrainUntilEnded(HANDLE server, const PROCESS_INFORMATION& child, std::size_t expected) {
  Lateness lateness;
  const Clock::time_point room = lateness.Began;
  std::string received;
  std::array<char, BufferSize> buffer{};
  for (;;) {
    // Whether it had ended before the look into the pipe, so that no last byte is missed.
    const bool ended = Ended(child.hProcess);
    DWORD got = 0;
    if (Available(server) > 0) {
      Require(ReadFile(server, buffer.data(), BufferSize, &got, nullptr) != 0, "ReadFile");
      received.append(buffer.data(), got);
    } else if (ended) {
      return received;
    } else {
      if (received.size() < expected) {
        RequirePrompt(child, "to write the rest of its output once the pipe had room", lateness,
                      DeliveryLimit);
      }
      // However late the machine let it be.
      if (Clock::now() - room > EndLimit) {
        TerminateProcess(child.hProcess, 1);
        Fail("the program had not ended " + Seconds(EndLimit) + " after its output had room");
      }
      Nap(1, lateness);
    }
  }
}

DWORD ThroughNowaitPipe(const std::string& program, bool leave) {
  const std::string name = R"(\\.\pipe\person-nowait-)" + std::to_string(GetCurrentProcessId());
  const HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND,
                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                         BufferSize, BufferSize, 0, nullptr);
  Require(server != INVALID_HANDLE_VALUE, "CreateNamedPipeA");
  SECURITY_ATTRIBUTES inheritable = Inheritable();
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
  std::string room(Room, '\0');
  DWORD got = 0;
  Require(ReadFile(server, room.data(), Room, &got, nullptr) != 0 && got == Room, "ReadFile");
  filled -= Room;

  const PROCESS_INFORMATION child = Start(program, client);
  const auto startDeadline = Clock::now() + StartLimit;
  while (Available(server) < filled + FirstLine) {
    if (Ended(child.hProcess)) {
      Fail("the program ended without writing its first line into the pipe");
    }
    if (Clock::now() > startDeadline) {
      TerminateProcess(child.hProcess, 1);
      Fail("the program wrote nothing into the pipe within " + Seconds(StartLimit));
    }
    Sleep(1);
  }
  const std::int64_t cpuBefore = CpuMilliseconds();
  const DWORD wait = leave ? LeaveMilliseconds : WaitMilliseconds;
  if (WaitForSingleObject(child.hProcess, wait) == WAIT_OBJECT_0) {
    Fail("the program ended instead of waiting for room for its second line");
  }
  const std::int64_t cpuWhileWaiting = CpuMilliseconds() - cpuBefore;
  if (cpuWhileWaiting >= CpuLimitMilliseconds) {
    TerminateProcess(child.hProcess, 1);
    Fail("the program used " + std::to_string(cpuWhileWaiting) +
         " ms of processor time while it waited " + std::to_string(wait) + " ms for room");
  }

  if (leave) {
    CloseHandle(server);
    return EndOnceReaderHasGone(child);
  }
  const std::string received = DrainUntilEnded(server, child, filled + Output.size());
  if (received.compare(0, filled, filler, 0, filled) != 0) {
    Fail("the bytes that filled the pipe came back changed");
  }
  WriteOut(received.substr(filled));
  return Status(child);
}

DWORD IntoOverlappedFile(const std::string& program, bool port) {
  std::array<char, MAX_PATH + 1> folder{};
  std::array<char, MAX_PATH + 1> path{};
  Require(GetTempPathA(folder.size(), folder.data()) != 0, "GetTempPathA");
  Require(GetTempFileNameA(folder.data(), "per", 0, path.data()) != 0, "GetTempFileNameA");
  SECURITY_ATTRIBUTES inheritable = Inheritable();
  const HANDLE file = CreateFileA(path.data(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                                  TRUNCATE_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  Require(file != INVALID_HANDLE_VALUE, "CreateFileA");
  HANDLE completions = nullptr;
  if (port) {
    completions = CreateIoCompletionPort(file, nullptr, PortKey, 0);
    Require(completions != nullptr, "CreateIoCompletionPort");
  }
  const DWORD status = Status(Start(program, file));

  std::string packets;
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* overlapped = nullptr;
  while (port && GetQueuedCompletionStatus(completions, &bytes, &key, &overlapped,
                                           PortWatchMilliseconds) != 0) {
    packets += " " + std::to_string(bytes) + " bytes, key " + std::to_string(key) + ";";
  }
  if (!packets.empty()) {
    Fail("the program's writes queued packets on the parent's completion port:" + packets);
  }
  const HANDLE written = CreateFileA(path.data(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  Require(written != INVALID_HANDLE_VALUE, "CreateFileA");
  std::string contents;
  std::array<char, BufferSize> buffer{};
  DWORD got = 0;
  while (ReadFile(written, buffer.data(), BufferSize, &got, nullptr) != 0 && got > 0) {
    contents.append(buffer.data(), got);
  }
  CloseHandle(written);
  WriteOut(contents);
  return status;
}

// A connected TCP socket on loopback whose peer has gone before the program starts:
// reset (a linger of 0) or closed.
DWORD ThroughSocket(const std::string& program, bool reset) {
  WSADATA winsock{};
  Require(WSAStartup(MAKEWORD(2, 2), &winsock) == 0, "WSAStartup");
  const auto tcp = [] {
    const SOCKET made = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
    Require(made != INVALID_SOCKET, "WSASocketW");
    return made;
  };
  const SOCKET listener = tcp();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  auto* const name = reinterpret_cast<sockaddr*>(&address);
  Require(bind(listener, name, length) == 0 && listen(listener, 1) == 0 &&
              getsockname(listener, name, &length) == 0,
          "listening on loopback");
  const SOCKET ours = tcp();
  Require(connect(ours, name, length) == 0, "connect");
  const SOCKET peer = accept(listener, nullptr, nullptr);
  Require(peer != INVALID_SOCKET, "accept");
  if (reset) {
    const linger abort{1, 0};
    Require(setsockopt(peer, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
                       sizeof abort) == 0,
            "setsockopt(SO_LINGER)");
  }
  Require(closesocket(peer) == 0 && closesocket(listener) == 0, "closesocket");
  auto* const handle = reinterpret_cast<HANDLE>(ours);
  Require(SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) != 0,
          "SetHandleInformation");
  return Status(Start(program, handle));
}

// Another handle to the same file object, which a child inherits: every copy shares its
// mode and its signalled state.
HANDLE Shared(HANDLE handle) {
  HANDLE copy = nullptr;
  Require(DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                          DUPLICATE_SAME_ACCESS) != 0,
          "DuplicateHandle");
  return copy;
}

using Children = std::vector<PROCESS_INFORMATION>;

bool AllEnded(const Children& children) {
  bool ended = true;
  for (const PROCESS_INFORMATION& child : children) {
    ended = Ended(child.hProcess) && ended;
  }
  return ended;
}

[[noreturn]] void Stop(const Children& children, const std::string& message) {
  for (const PROCESS_INFORMATION& child : children) {
    TerminateProcess(child.hProcess, 1);
  }
  Fail(message);
}

// A byte every 20 ms, until every child has ended and the parent's own write is done.
std::string DrainSlowly(HANDLE server, const Children& children, const OVERLAPPED& parentWrite) {
  std::string received;
  const Clock::time_point started = Clock::now();
  for (;;) {
    // Whether all had ended before the look into the pipe, so that no last byte is missed.
    const bool ended = AllEnded(children) && HasOverlappedIoCompleted(&parentWrite);
    if (Available(server) > 0) {
      char byte = 0;
      DWORD got = 0;
      Require(ReadFile(server, &byte, 1, &got, nullptr) != 0 && got == 1, "ReadFile");
      received += byte;
      Sleep(DrainMilliseconds);
    } else if (ended) {
      return received;
    } else if (Clock::now() - started > EndLimit) {
      Stop(children,
           "the program had not ended " + Seconds(EndLimit) + " after the pipe began to be read");
    } else {
      Sleep(1);
    }
  }
}

DWORD ThroughOverlappedPipe(const std::string& program, int copies, bool shared) {
  const std::string name = R"(\\.\pipe\person-overlapped-)" + std::to_string(GetCurrentProcessId());
  const HANDLE server =
      CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 1, 1, 0, nullptr);
  Require(server != INVALID_HANDLE_VALUE, "CreateNamedPipeA");
  const HANDLE client = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
  Require(client != INVALID_HANDLE_VALUE, "CreateFileA");

  Children children(static_cast<std::size_t>(copies));
  for (PROCESS_INFORMATION& child : children) {
    child = Start(program, Shared(client));
  }
  // Until the program's first byte fills the pipe, and so its first write waits.
  const auto startDeadline = Clock::now() + StartLimit;
  while (Available(server) == 0) {
    if (AllEnded(children)) {
      Fail("the program ended without writing into the pipe");
    }
    if (Clock::now() > startDeadline) {
      Stop(children, "the program wrote nothing into the pipe within " + Seconds(StartLimit));
    }
    Sleep(1);
  }
  OVERLAPPED parentWrite{};
  if (shared) {
    Require(WriteFile(client, ParentLine.data(), static_cast<DWORD>(ParentLine.size()), nullptr,
                      &parentWrite) != 0 ||
                GetLastError() == ERROR_IO_PENDING,
            "WriteFile");
  }
  if (AllEnded(children)) {
    Fail("the program ended before its first line had been read from the pipe");
  }
  std::string received = DrainSlowly(server, children, parentWrite);
  CloseHandle(client);

  DWORD status = 0;
  for (const PROCESS_INFORMATION& child : children) {
    const DWORD childStatus = Status(child);
    status = status != 0 ? status : childStatus;
  }
  if (shared) {
    const std::size_t line = received.find(ParentLine);
    if (line == std::string::npos) {
      WriteOut(received);
      Fail("the pipe did not get the parent's own line whole among the program's");
    }
    received.erase(line, ParentLine.size());
  }
  WriteOut(received);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, std::next(argv, argc));
  if (arguments.size() != 4) {
    const std::string usage =
        "usage: parent nowait-read|nowait-leave|overlapped-file|overlapped-port|socket-reset|"
        "socket-closed|overlapped-pipe|overlapped-pipe-two|overlapped-pipe-shared PROGRAM "
        "VERDICT\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), usage.data(), static_cast<DWORD>(usage.size()),
              &written, nullptr);
    return 2;
  }
  const std::string& mode = arguments[1];
  const std::string& program = arguments[2];
  VerdictPath() = arguments[3];
  if (mode == "nowait-read" || mode == "nowait-leave") {
    return static_cast<int>(ThroughNowaitPipe(program, mode == "nowait-leave"));
  }
  if (mode == "overlapped-file" || mode == "overlapped-port") {
    return static_cast<int>(IntoOverlappedFile(program, mode == "overlapped-port"));
  }
  if (mode == "socket-reset" || mode == "socket-closed") {
    return static_cast<int>(ThroughSocket(program, mode == "socket-reset"));
  }
  if (mode == "overlapped-pipe" || mode == "overlapped-pipe-two" ||
      mode == "overlapped-pipe-shared") {
    return static_cast<int>(ThroughOverlappedPipe(program, mode == "overlapped-pipe-two" ? 2 : 1,
                                                  mode == "overlapped-pipe-shared"));
  }
  Judge("rig", "unknown mode " + mode);
}
