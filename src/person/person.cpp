/*
 * Builds person records and turns them into lines of output. PersonText formats a record in
 * memory, and WritePersonLine adds the line feed and passes the finished line to WriteAll,
 * returning that result unchanged for the caller to judge.
 */
#include "person/person.h"

#include <array>
#include <charconv>
#include <limits>
#include <utility>

Person MakePerson(std::string firstName, std::string lastName, std::int64_t age) {
  return Person{std::move(firstName), std::move(lastName), age};
}

std::unique_ptr<Person> MakePersonPointer(std::string firstName, std::string lastName,
                                          std::int64_t age) {
  return std::make_unique<Person>(MakePerson(std::move(firstName), std::move(lastName), age));
}

std::string PersonText(const Person& person) {
  // A sign and every digit of the most negative age.
  std::array<char, std::numeric_limits<std::int64_t>::digits10 + 2> age{};
  // The result needs no error check: the longest age, -9223372036854775808, has 20 characters, and
  // the array holds 18 + 2 = 20. No NUL is written, so only ageEnd tells where the digits stop.
  char* const ageEnd = std::to_chars(age.data(), age.data() + age.size(), person.Age).ptr;

  // The brackets, two blanks, and room for WritePersonLine's line feed.
  constexpr std::size_t fixedBytes = 5;
  std::string text;
  text.reserve(person.FirstName.size() + person.LastName.size() +
               static_cast<std::size_t>(ageEnd - age.data()) + fixedBytes);
  text += '{';
  text += person.FirstName;
  text += ' ';
  text += person.LastName;
  text += ' ';
  text.append(age.data(), ageEnd);
  text += '}';
  return text;
}

WriteResult WritePersonLine(OutputStream stream, const Person& person) {
  std::string line = PersonText(person);
  line += '\n';
  return WriteAll(stream, line);
}
