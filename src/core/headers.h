// Header fields of HTTP requests and responses, for the outgoing client and
// the local server alike: names compare without regard to letter case, a
// name may repeat, and the order they were added in is kept.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::core {

class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  void Add(std::string name, std::string value);
  // Removes every field of that name, then adds one.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);
  // The first value of name; empty when there is none.
  std::string Get(std::string_view name) const;
  // The first value of name, or nullopt: tells an empty value from none.
  std::optional<std::string> Lookup(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace velmor::core
