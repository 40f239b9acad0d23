#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "person/output_stream.h"

struct Person {
  std::string FirstName;
  std::string LastName;
  std::int64_t Age = 0;
};

Person MakePerson(std::string firstName, std::string lastName, std::int64_t age);

std::unique_ptr<Person> MakePersonPointer(std::string firstName, std::string lastName,
                                          std::int64_t age);

// "{First Last Age}": the fields' bytes as they are, the age in decimal.
std::string PersonText(const Person& person);

// Writes the text form and a line feed to the stream in one write.
WriteResult WritePersonLine(OutputStream stream, const Person& person);
