#include "person/person.h"

// Write failures are ignored on purpose: the run always ends with status 0.
int main() {
  const OutputStream out = OpenStandardOutput();

  const Person first = MakePerson("Orim", "Quorst", 21);
  WritePersonLine(out, first);

  const std::unique_ptr<Person> second = MakePersonPointer("Malun", "Zendry", 22);
  WritePersonLine(out, *second);
}
