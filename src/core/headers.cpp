/*
 * Stores fields in one vector in insertion order and answers every query by a linear scan with
 * EqualFold, so Lookup, Get and Has see the first match and Values returns all matches in order.
 */
#include "core/headers.h"

#include <algorithm>

#include "core/strings.h"

namespace velmor::core {

void Headers::Add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::Set(std::string name, std::string value) {
  // Removing first puts the new field at the end, not where the old one stood.
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.name, name); });
}

std::optional<std::string> Headers::Lookup(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualFold(f.name, name)) return f.value;
  }
  return std::nullopt;
}

std::string Headers::Get(std::string_view name) const { return Lookup(name).value_or(""); }

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_) {
    if (EqualFold(f.name, name)) out.push_back(f.value);
  }
  return out;
}

bool Headers::Has(std::string_view name) const { return Lookup(name).has_value(); }

}  // namespace velmor::core
