// The cases of a write that waits for room in a full pipe, which a POSIX system keeps
// full, and of its reader's interrupting or leaving it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "person/person.h"
#include "rig_facts.h"
#include "streams.h"

namespace {

void SetNonBlocking(int descriptor, bool nonBlocking) {
  const int flags = fcntl(descriptor, F_GETFL);
  Require(fcntl(descriptor, F_SETFL, nonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0,
          "fcntl");
}

std::atomic<int>& Interruptions() {
  static std::atomic<int> count{0};
  return count;
}

// Where the signal handler tells the reader that it has run.
int& NoticeEnd() {
  static int descriptor = -1;
  return descriptor;
}

void CountInterruption(int /*signal*/) {
  ++Interruptions();
  const char notice = '!';
  if (write(NoticeEnd(), &notice, 1) != 1) {
    std::abort();
  }
}

// Until the process sleeps, which a writer into a full pipe does only while it waits;
// false if it has not within the run's limit, beside how late this process's own sleeps
// woke meanwhile: a machine that did not run this process did not run the writer either.
bool WaitUntilAsleep(pid_t process) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  const std::string path = "/proc/" + std::to_string(process) + "/stat";
  const Clock::time_point start = Clock::now();
  Clock::duration late{};
  while (Clock::now() - start < std::chrono::seconds(RigRunSeconds) + late) {
    std::ifstream file(path);
    const std::string stat{std::istreambuf_iterator<char>(file), {}};
    const std::size_t afterName = stat.rfind(") ");
    Require(afterName != std::string::npos, "reading the writer's state");
    if (stat.at(afterName + 2) == 'S') {
      return true;
    }
    const Clock::time_point before = Clock::now();
    std::this_thread::sleep_for(1ms);
    late += std::max(Clock::duration{}, Clock::now() - before - 1ms);
  }
  return false;
}

// The reader's exit status when the writer never fell asleep.
constexpr int NeverAsleep = 2;

// The unit in which a pipe holds bytes. A write into a pipe with no free unit takes only
// what fits into its last unit, and only a length's remainder after whole units.
std::size_t PipeUnit() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// What the reader of a full pipe does once a write into it is seen waiting for room.
enum class Reader { Reads, InterruptsThenReads, Leaves };

struct WaitedWrite {
  WriteResult Result;
  int Interruptions;
  std::string Received;  // what the reader got beyond the bytes that filled the pipe
  bool Waited;           // the writer slept, which it does only while it waits
};

// Runs write into a pipe, blocking or not, that is full but for room bytes, while the
// reader acts. A blocking pipe has no room.
WaitedWrite WriteIntoFullPipe(bool nonBlocking, std::size_t room, Reader reader,
                              const std::function<WriteResult(OutputStream)>& write) {
  const Pipe pipe = OpenPipe();
  const Pipe notice = OpenPipe();
  const Pipe back = OpenPipe();
  const int writeEnd = pipe.WriteEnd.Handle;
  const int capacity = fcntl(writeEnd, F_GETPIPE_SZ);
  Require(capacity > 0, "F_GETPIPE_SZ");
  Require(room < static_cast<std::size_t>(capacity), "room beyond what the pipe holds");
  // A blocking write that a signal interrupts once it has taken some bytes reports them
  // instead of the interruption, so it meets a pipe with no room at all.
  Require(nonBlocking || room == 0, "room in a blocking pipe");
  // In one write, so that the room is at the end of the last unit that it fills.
  const std::size_t filler = static_cast<std::size_t>(capacity) - room;
  Require(WriteAll(pipe.WriteEnd, std::string(filler, 'x')).Count == filler, "filling the pipe");
  SetNonBlocking(writeEnd, nonBlocking);

  // Without SA_RESTART, so that a blocked call returns EINTR. A reader that leaves
  // makes the write fail rather than end the tests.
  struct sigaction interrupt {};
  struct sigaction previousInterrupt {};
  struct sigaction ignore {};
  struct sigaction previousPipe {};
  interrupt.sa_handler = CountInterruption;
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&interrupt.sa_mask);
  sigemptyset(&ignore.sa_mask);
  Interruptions() = 0;
  NoticeEnd() = notice.WriteEnd.Handle;
  Require(sigaction(SIGUSR1, &interrupt, &previousInterrupt) == 0, "sigaction");
  Require(sigaction(SIGPIPE, &ignore, &previousPipe) == 0, "sigaction");

  // The reader, a process of its own (qemu-i386 cannot join a thread): once the writer
  // sleeps it acts, and then sends back what it read. A writer that never sleeps is
  // reported, and let go all the same.
  const pid_t writer = getpid();
  const auto actAsReader = [&] {
    bool asleep = WaitUntilAsleep(writer);
    if (reader == Reader::InterruptsThenReads) {
      Require(kill(writer, SIGUSR1) == 0, "kill");
      char byte = 0;
      Require(read(notice.ReadEnd, &byte, 1) == 1, "waiting for the signal handler");
      asleep = WaitUntilAsleep(writer) && asleep;
    }
    if (reader != Reader::Leaves) {
      Require(!WriteAll(back.WriteEnd, ReadAll(pipe.ReadEnd)).Error, "sending back what was read");
    }
    return asleep;
  };
  const pid_t child = fork();
  Made(child >= 0, "the reader's process");
  if (child == 0) {
    Close(writeEnd);
    Close(back.ReadEnd);
    try {
      _exit(actAsReader() ? 0 : NeverAsleep);
    } catch (const std::exception&) {
      _exit(1);
    }
  }
  Close(pipe.ReadEnd);
  Close(back.WriteEnd.Handle);
  const WriteResult result = write(pipe.WriteEnd);
  Close(writeEnd);
  const std::string received = ReadAll(back.ReadEnd);
  int status = 0;
  Require(waitpid(child, &status, 0) == child && WIFEXITED(status), "the reader");
  Require(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == NeverAsleep, "the reader");
  for (const int descriptor : {back.ReadEnd, notice.ReadEnd, notice.WriteEnd.Handle}) {
    Close(descriptor);
  }
  sigaction(SIGPIPE, &previousPipe, nullptr);
  sigaction(SIGUSR1, &previousInterrupt, nullptr);
  return WaitedWrite{result, Interruptions().load(),
                     received.substr(std::min(filler, received.size())),
                     WEXITSTATUS(status) != NeverAsleep};
}

// A record whose line is longer than the room in the pipe, so that a write into it must
// wait part way, and whose length leaves room bytes over whole units of the pipe, so that
// the line's first transfer takes exactly that room.
Person LongerThanTheRoom(std::size_t room) {
  constexpr std::size_t fixedBytes = 7;  // "{", " ", "B", " ", "1", "}" and the line feed
  const std::size_t units = room / PipeUnit() + 4;
  return {std::string(units * PipeUnit() + room % PipeUnit() - fixedBytes, 'a'), "B", 1};
}

struct WaitCase {
  const char* Name;  // the fault the case would catch
  bool NonBlocking;
  std::size_t Room;  // what the pipe takes before the write must wait
  Reader Action;
};

const std::vector<WaitCase> WaitCases = {
    {"InterruptedWriteNotRetried", false, 0, Reader::InterruptsThenReads},
    {"NonBlockingStreamGivesUpWhenFull", true, 8192, Reader::Reads},
    {"InterruptedWaitNotResumed", true, 8192, Reader::InterruptsThenReads},
    {"OneByteTransferTakenForFailure", true, 1, Reader::Reads},
    {"TwoByteTransferTakenForFailure", true, 2, Reader::Reads},
    {"TransferShortOfAUnitTakenForFailure", true, 4095, Reader::Reads},
};

void PrintTo(const WaitCase& waitCase, std::ostream* out) { *out << waitCase.Name; }

class WaitTest : public testing::TestWithParam<WaitCase> {};

TEST_P(WaitTest, WholeLineOnceTheReaderMakesRoom) {
  const Person record = LongerThanTheRoom(GetParam().Room);
  const WaitedWrite write =
      WriteIntoFullPipe(GetParam().NonBlocking, GetParam().Room, GetParam().Action,
                        [&record](OutputStream stream) { return WritePersonLine(stream, record); });
  const std::string line = PersonText(record) + "\n";

  EXPECT_TRUE(write.Waited) << "the writer never fell asleep within the run's limit";
  EXPECT_EQ(write.Interruptions, GetParam().Action == Reader::InterruptsThenReads ? 1 : 0);
  EXPECT_FALSE(write.Result.Error) << write.Result.Error.message();
  EXPECT_EQ(write.Result.Count, line.size());
  EXPECT_EQ(write.Received, line);
}

INSTANTIATE_TEST_SUITE_P(Cases, WaitTest, testing::ValuesIn(WaitCases),
                         [](const auto& info) { return std::string(info.param.Name); });

struct LeaveCase {
  const char* Name;  // the fault the case would catch
  std::size_t Room;
};

const std::vector<LeaveCase> LeaveCases = {
    {"CountLostAfterOneByte", 1},
    {"CountLostAfterTwoBytes", 2},
    {"CountLostShortOfAUnit", 4095},
    {"CountLostAfterWholeUnits", 8192},
};

void PrintTo(const LeaveCase& leaveCase, std::ostream* out) { *out << leaveCase.Name; }

class LeaveTest : public testing::TestWithParam<LeaveCase> {};

// Also shows that each wait case's first transfer takes just the room that it was made for.
TEST_P(LeaveTest, ReaderLeavingWhileTheWriteWaitsFailsItWithWhatWasTaken) {
  const Person record = LongerThanTheRoom(GetParam().Room);
  bool gone = false;
  const WaitedWrite write =
      WriteIntoFullPipe(true, GetParam().Room, Reader::Leaves, [&](OutputStream stream) {
        const WriteResult result = WritePersonLine(stream, record);
        gone = ReaderHasGone(stream, result.Error);
        return result;
      });

  EXPECT_TRUE(write.Waited) << "the writer never fell asleep within the run's limit";
  EXPECT_TRUE(gone) << write.Result.Error.message();
  EXPECT_EQ(write.Result.Count, GetParam().Room);
}

INSTANTIATE_TEST_SUITE_P(Cases, LeaveTest, testing::ValuesIn(LeaveCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// The tests' own helper: the making of a stream that the system refused for want of
// what it asked is the machine's failure, and any other refusal the test rig's.
struct MadeCase {
  const char* Name;
  int Error;
  const char* Whose;
};

const std::vector<MadeCase> MadeCases = {
    {"DescriptorsRunOutTakenForTheRigs", EMFILE, RigWhoseMachine},
    {"ProcessesRunOutTakenForTheRigs", EAGAIN, RigWhoseMachine},
    {"RefusalTakenForTheMachines", EACCES, RigWhoseRig},
};

void PrintTo(const MadeCase& madeCase, std::ostream* out) { *out << madeCase.Name; }

class MadeTest : public testing::TestWithParam<MadeCase> {};

TEST_P(MadeTest, SaysWhoseFailureItIs) {
  errno = GetParam().Error;
  try {
    Made(false, "a pipe");
    ADD_FAILURE() << "Made passed a step that failed";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()).rfind(GetParam().Whose, 0), 0U) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MadeTest, testing::ValuesIn(MadeCases),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
