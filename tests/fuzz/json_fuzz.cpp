// The JSON reader of core/json: both value forms read alike, what is written
// reads back as the same value, the first-value mode agrees with the whole
// reading, and whatever nlohmann's own reader takes is read the same way
// (the other way round does not hold: invalid UTF-8 and lone surrogate
// escapes become U+FFFD here, where nlohmann refuses them).
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "fuzz_util.h"

using velmor::core::json::Dump;
using velmor::core::json::Parse;
using velmor::core::json::ParseOrdered;
using velmor::fuzz::Disagree;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = velmor::fuzz::AsText(data, size);
  auto sorted = Parse(text);
  auto ordered = ParseOrdered(text);
  if (sorted.has_value() != ordered.has_value()) {
    Disagree("Parse and ParseOrdered accept differently", text,
             sorted ? Dump(*sorted) : sorted.error().Message(),
             ordered ? Dump(*ordered) : ordered.error().Message());
  }
  if (!sorted) {
    if (sorted.error().Message() != ordered.error().Message()) {
      Disagree("Parse and ParseOrdered fail differently", text, sorted.error().Message(),
               ordered.error().Message());
    }
  } else if (nlohmann::json(*ordered) != *sorted) {
    Disagree("Parse and ParseOrdered read different values", text, Dump(*sorted), Dump(*ordered));
  }

  // Written (compact and indented) and read again: the same value.
  if (sorted) {
    for (int indent : {-1, 2}) {
      const std::string written = Dump(*sorted, {.indent = indent});
      auto again = Parse(written);
      if (!again || *again != *sorted) {
        Disagree("a written value reads back differently", text, written,
                 again ? Dump(*again) : again.error().Message());
      }
    }
  }

  // Reading only the first value: the same value whenever the whole text is one.
  auto first = Parse(text, {.first_value_only = true});
  if (sorted && (!first || *first != *sorted)) {
    Disagree("the first-value reading differs", text, Dump(*sorted),
             first ? Dump(*first) : first.error().Message());
  }

  // nlohmann's reader as the reference for what it accepts (it has no
  // limit on nesting, and ends the input at a NUL byte).
  if (text.find('\0') != std::string_view::npos) return 0;
  nlohmann::json reference = nlohmann::json::parse(text, nullptr, false);
  if (!reference.is_discarded()) {
    if (!sorted && sorted.error().Message().find("exceeded max depth") != std::string::npos) {
      return 0;
    }
    if (!sorted) {
      Disagree("refuses what nlohmann reads", text, sorted.error().Message(), reference.dump());
    }
    if (*sorted != reference) {
      Disagree("reads a value other than nlohmann's", text, Dump(*sorted), reference.dump());
    }
  }
  return 0;
}
