#include <string>

#include "person/person.h"

// Both lines are tried whatever becomes of the first. A failed write makes the status 1
// and is reported once, but not when the reader has gone: it has all that it asked for.
int main() {
  const StandardStreams streams = OpenStandardStreams();

  const Person first = MakePerson("Orim", "Quorst", 21);
  const WriteResult firstWrite = WritePersonLine(streams.Output, first);

  const std::unique_ptr<Person> second = MakePersonPointer("Malun", "Zendry", 22);
  const WriteResult secondWrite = WritePersonLine(streams.Output, *second);

  for (const std::error_code& error : {firstWrite.Error, secondWrite.Error}) {
    if (error && !ReaderHasGone(streams.Output, error)) {
      // A standard error that fails too leaves nothing more to do.
      [[maybe_unused]] const WriteResult reported =
          WriteAll(streams.Error, "person: write error: " + error.message() + "\n");
      return 1;
    }
  }
  return 0;
}
