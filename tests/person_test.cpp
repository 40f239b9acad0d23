/*
 * Checks a record's making, text and writing with three suites driven by tables and one plain test
 * on a file. The text table runs twice, against PersonText alone and against the bytes that
 * WritePersonLine sends through a pipe. The factory table covers the record made by value and the
 * one behind a pointer. The failure table writes to streams that OpenBroken has made unusable and
 * checks the error, the count and ReaderHasGone's answer. The stream structs close nothing
 * themselves, so the tests close each handle.
 */
#include "person/person.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "streams.h"

namespace {

using namespace std::string_literals;

// The ends of Age's range. The negative end has no positive counterpart, so formatting that
// negates the age first would overflow on it.
constexpr std::int64_t MostNegative = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t MostPositive = std::numeric_limits<std::int64_t>::max();

struct TextCase {
  const char* Name;  // the fault the case would catch
  Person Record;
  std::string Text;
};

// The s suffix keeps what follows a NUL: "{A\0B \0 1}"s has 9 bytes, where a plain literal turned
// into a string would stop after "{A". Empty names still leave both blanks, hence "{  0}".
const std::vector<TextCase> TextCases = {
    {"FirstSampleWrong", {"Orim", "Quorst", 21}, "{Orim Quorst 21}"},
    {"SecondSampleWrong", {"Malun", "Zendry", 22}, "{Malun Zendry 22}"},
    {"EmptyTextsAddBytesOrZeroAgeEmpty", {"", "", 0}, "{  0}"},
    {"NegativeSignLost", {"A", "B", -5}, "{A B -5}"},
    {"MostNegativeAgeOverflows", {"A", "B", MostNegative}, "{A B -9223372036854775808}"},
    {"MostPositiveAgeTruncated", {"A", "B", MostPositive}, "{A B 9223372036854775807}"},
    {"RoundAgeLosesZeros", {"A", "B", 1000000}, "{A B 1000000}"},
    {"BlankInNameEscaped", {"Ann Marie", "B", 1}, "{Ann Marie B 1}"},
    {"BracesInNameEscaped", {"{A}", "}B{", 1}, "{{A} }B{ 1}"},
    {"LineFeedInNameChanged", {"A\nB", "C\r\n", 1}, "{A\nB C\r\n 1}"},
    {"NulByteEndsName", {"A\0B"s, "\0"s, 1}, "{A\0B \0 1}"s},
    {"NonUtf8ByteReplaced", {"\xff\xfe", "\xc3", 1}, "{\xff\xfe \xc3 1}"},
    {"LongLastNameMiscounted",
     {"", std::string(100, 'b'), 1},
     "{ " + std::string(100, 'b') + " 1}"},
    {"LongFirstNameMiscounted",
     {std::string(100, 'a'), "B", 1},
     "{" + std::string(100, 'a') + " B 1}"},
};

// A failing case says which it is, rather than dumping its bytes.
void PrintTo(const TextCase& textCase, std::ostream* out) { *out << textCase.Name; }

class PersonTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(PersonTextTest, GivesExactBytes) {
  EXPECT_EQ(PersonText(GetParam().Record), GetParam().Text);
}

// Nothing reads until the write has returned, so a line must fit into the pipe or the test would
// hang. The longest here is 107 bytes: 100 of first name, 6 around it and the line feed.
TEST_P(PersonTextTest, RecordLineIsTextAndOneLineFeed) {
  const Pipe pipe = OpenPipe();
  const WriteResult result = WritePersonLine(pipe.WriteEnd, GetParam().Record);
  Close(pipe.WriteEnd.Handle);
  const std::string line = GetParam().Text + "\n";

  EXPECT_FALSE(result.Error) << result.Error.message();
  EXPECT_EQ(result.Count, line.size());
  EXPECT_EQ(ReadAll(pipe.ReadEnd), line);
  Close(pipe.ReadEnd);
}

// The name becomes part of the test's name, so it must be unique within its table and made of
// letters and digits only.
INSTANTIATE_TEST_SUITE_P(Cases, PersonTextTest, testing::ValuesIn(TextCases),
                         [](const auto& info) { return std::string(info.param.Name); });

struct FactoryCase {
  const char* Name;
  std::string FirstName;
  std::string LastName;
  std::int64_t Age;
};

const std::vector<FactoryCase> FactoryCases = {
    {"SampleFieldsSwapped", "Orim", "Quorst", 21},
    {"EmptyTextsRejected", "", "", 0},
    {"NegativeAgeChanged", "A", "B", -5},
    {"MostNegativeAgeChanged", "A", "B", MostNegative},
    {"NamesTrimmed", " A ", "  B", MostPositive},
    {"NameCutAtNul", "A\0B"s, "C\0"s, 1},
    {"LongNameCut", std::string(1000, 'a'), std::string(100, 'b'), 7},
};

// GoogleTest finds this through the argument's type, so it must stay in FactoryCase's namespace.
void PrintTo(const FactoryCase& factoryCase, std::ostream* out) { *out << factoryCase.Name; }

class FactoryTest : public testing::TestWithParam<FactoryCase> {};

// These checks do not stop the test, so one run reports each field that differs.
void ExpectFields(const Person& person, const FactoryCase& expected) {
  EXPECT_EQ(person.FirstName, expected.FirstName);
  EXPECT_EQ(person.LastName, expected.LastName);
  EXPECT_EQ(person.Age, expected.Age);
}

TEST_P(FactoryTest, ByValueStoresArgumentsUnchanged) {
  const FactoryCase& fields = GetParam();
  ExpectFields(MakePerson(fields.FirstName, fields.LastName, fields.Age), fields);
}

TEST_P(FactoryTest, ThroughPointerStoresArgumentsUnchanged) {
  const FactoryCase& fields = GetParam();
  const std::unique_ptr<Person> person =
      MakePersonPointer(fields.FirstName, fields.LastName, fields.Age);
  // Ends the test here on a null pointer, which the next line would dereference.
  ASSERT_NE(person, nullptr);
  ExpectFields(*person, fields);
}

// Changes the caller's strings after both records are made: a record that merely referred to them
// would now show "changed" or an empty last name.
TEST_P(FactoryTest, RecordKeepsItsOwnTexts) {
  const FactoryCase& fields = GetParam();
  std::string first = fields.FirstName;
  std::string last = fields.LastName;
  const Person byValue = MakePerson(first, last, fields.Age);
  const std::unique_ptr<Person> throughPointer = MakePersonPointer(first, last, fields.Age);
  first.assign("changed");
  last.clear();

  ExpectFields(byValue, fields);
  ExpectFields(*throughPointer, fields);
}

INSTANTIATE_TEST_SUITE_P(Cases, FactoryTest, testing::ValuesIn(FactoryCases),
                         [](const auto& info) { return std::string(info.param.Name); });

const Person Sample{"Orim", "Quorst", 21};
const std::string SampleLine = "{Orim Quorst 21}\n";

TEST(WritePersonLineTest, FileGetsExactlyTheLine) {
  const TemporaryFile file = CreateTemporaryFile();
  const WriteResult result = WritePersonLine(file.Stream, Sample);
  Close(file.Stream.Handle);

  EXPECT_FALSE(result.Error) << result.Error.message();
  EXPECT_EQ(result.Count, SampleLine.size());
  // Binary mode, because a text-mode read on Windows would turn CR LF back into LF and hide a
  // carriage return added by the write.
  std::ifstream written(file.Path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(written), {}};
  written.close();
  std::filesystem::remove(file.Path);
  EXPECT_EQ(bytes, SampleLine);
}

struct FailureCase {
  const char* Name;  // the fault the case would catch
  Broken Stream;
  std::errc Error;
  bool ReaderGone;
};

// Only a missing reader counts as gone, which main passes over in silence; the other two are
// failures that it reports with status 1.
const std::vector<FailureCase> FailureCases = {
    {"NoReaderNotSeenAsGone", Broken::NoReader, std::errc::broken_pipe, true},
    {"FullDeviceSeenAsGoneOrUnexplained", Broken::FullDevice, std::errc::no_space_on_device, false},
    {"ClosedStreamSeenAsGoneOrUnexplained", Broken::Closed, std::errc::bad_file_descriptor, false},
};

void PrintTo(const FailureCase& failureCase, std::ostream* out) { *out << failureCase.Name; }

class FailedWriteTest : public testing::TestWithParam<FailureCase> {};

TEST_P(FailedWriteTest, SaysWhyHavingTakenNothing) {
  const OutputStream stream = OpenBroken(GetParam().Stream);
  // Nothing may open a descriptor between OpenBroken and this write: the system could give out the
  // closed one's number again, and the line would land there.
  const WriteResult result = WritePersonLine(stream, Sample);
  const bool gone = ReaderHasGone(stream, result.Error);
  // OpenBroken has already closed this stream, and closing its handle again could hit something
  // opened since.
  if (GetParam().Stream != Broken::Closed) {
    Close(stream.Handle);
  }

  // Comparing with std::errc goes through the error's category, so one table can serve systems
  // whose own error numbers differ.
  EXPECT_TRUE(result.Error == GetParam().Error)
      << "the error: " << result.Error.value() << ", " << result.Error.message();
  EXPECT_EQ(gone, GetParam().ReaderGone);
  EXPECT_EQ(result.Count, 0U);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedWriteTest, testing::ValuesIn(FailureCases),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
