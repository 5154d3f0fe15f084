#include "server/humanize.h"

#include <array>
#include <initializer_list>
#include <string_view>

#include "core/strings.h"

namespace velmor::server {

namespace {

// Lower case as far as matching the fragments needs it: ASCII and
// Cyrillic capitals (А-Я, Ѐ-Џ), and the two other capitals whose lower case
// is an ASCII letter (İ, and the Kelvin sign K). Other code points, and
// invalid bytes, are kept as they are.
std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const core::DecodedRune d = core::DecodeRune(s);
    char32_t r = d.rune;
    if (d.rune == core::kRuneError && d.size == 1) {
      out.push_back(s[0]);
      s.remove_prefix(1);
      continue;
    }
    if (r >= U'A' && r <= U'Z') {
      r += 0x20;
    } else if (r >= U'\u0410' && r <= U'\u042F') {
      r += 0x20;
    } else if (r >= U'\u0400' && r <= U'\u040F') {
      r += 0x50;
    } else if (r == U'\u0130') {
      r = U'i';
    } else if (r == U'\u212A') {
      r = U'k';
    }
    core::AppendRune(out, r);
    s.remove_prefix(d.size);
  }
  return out;
}

struct Row {
  std::initializer_list<std::string_view> fragments;
  std::string_view text;
};

const std::array<Row, 8> kRows = {{
    {{"api base not configured", "адрес api"}, "Сервис временно недоступен"},
    {{"401", "unauthorized", "invalid api key"},
     "Ключ не подошёл или лимит исчерпан. Пополните баланс в личном кабинете"},
    {{"403", "forbidden"}, "Сервис отклонил запрос. Пополните баланс в личном кабинете"},
    {{"402", "insufficient", "quota"}, "На счёте закончились средства или исчерпана квота"},
    {{"429", "rate limit"}, "Слишком много запросов. Попробуйте через минуту"},
    {{"404", "model not found", "model_not_found"}, "Модель недоступна. Попробуйте позже"},
    {{"context length", "context window", "too many tokens"},
     "Диалог слишком длинный. Начните новый диалог"},
    {{"no such host", "connection refused", "timeout", "deadline exceeded"},
     "Нет связи с сервисом. Проверьте интернет"},
}};

constexpr std::string_view kTextUnknown = "Не удалось получить ответ. Попробуйте ещё раз";

}  // namespace

std::string humanizeLLMError(const core::Error& err) {
  const std::string text = lowerText(err.Message());
  for (const Row& row : kRows) {
    for (std::string_view fragment : row.fragments) {
      if (text.find(fragment) != std::string::npos) return std::string(row.text);
    }
  }
  return std::string(kTextUnknown);
}

std::string humanizeLLMError(const core::Status& status) {
  if (status) return {};
  return humanizeLLMError(status.error());
}

}  // namespace velmor::server
