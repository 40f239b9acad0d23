// The cases of an error that means a reader has gone on one kind of stream only, which
// Windows has.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "person/person.h"
#include "streams.h"

namespace {

// The error that Windows gives a write whose network connection has gone: on a socket
// (to the system, a pipe), its peer has reset or closed it; on a disk file, its network
// share has gone.
const std::error_code NetworkNameDeleted(ERROR_NETNAME_DELETED, std::system_category());

struct LostConnectionCase {
  const char* Name;  // the fault the case would catch
  bool OnFile;       // else on a pipe, which is what a socket is to the system
  bool ReaderGone;
};

const std::vector<LostConnectionCase> LostConnectionCases = {
    {"SocketWhosePeerHasGoneSeenAsFailure", false, true},
    {"LostNetworkShareSeenAsGone", true, false},
};

void PrintTo(const LostConnectionCase& lostCase, std::ostream* out) { *out << lostCase.Name; }

class LostConnectionTest : public testing::TestWithParam<LostConnectionCase> {};

TEST_P(LostConnectionTest, GoneOnlyWhereTheStreamIsAPipe) {
  const TemporaryFile file = CreateTemporaryFile();
  const Pipe pipe = OpenPipe();
  const bool gone =
      ReaderHasGone(GetParam().OnFile ? file.Stream : pipe.WriteEnd, NetworkNameDeleted);
  for (const NativeHandle handle : {file.Stream.Handle, pipe.WriteEnd.Handle, pipe.ReadEnd}) {
    Close(handle);
  }
  std::filesystem::remove(file.Path);

  EXPECT_EQ(gone, GetParam().ReaderGone);
}

INSTANTIATE_TEST_SUITE_P(Cases, LostConnectionTest, testing::ValuesIn(LostConnectionCases),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
