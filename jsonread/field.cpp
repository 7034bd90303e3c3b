#include "jsonread/field.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "text/nearest_name.h"
#include "text/terminal_text.h"

namespace ryv::jsonread {
namespace {

// Columns of a quoted text, and of a value shown in a message.
constexpr std::size_t kQuotedColumns = 48;
constexpr std::size_t kShownColumns = 40;

std::string joined(const std::string& path, const std::string& why) {
  return path.empty() ? why : path + ": " + why;
}

// A double as a message shows it: its shortest form (0.5, 1e+07).
std::string number_text(double value) {
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  return std::string(buf, end);
}

template <class Words>
std::string word_list(const Words& words) {
  std::string text;
  std::size_t k = 0;
  const std::size_t n = words.size();
  for (const auto& word : words) {
    if (k > 0) text += k + 1 == n ? " or " : ", ";
    text += "\"" + std::string(word) + "\"";
    ++k;
  }
  return text;
}

template <class Words>
std::size_t chosen(const Field& f, const Words& words, const Wording& say) {
  if (!f.value().isString()) f.fail(say.wrong_kind.empty() ? "must be a text" : say.wrong_kind);
  const std::string word = f.value().asString();
  std::size_t k = 0;
  for (const auto& known : words) {
    if (word == known) return k;
    ++k;
  }
  f.fail(say.out_of_range.empty() ? "must be " + word_list(words) : say.out_of_range);
}

}  // namespace

FieldError::FieldError(const std::string& path, const std::string& why)
    : std::runtime_error(joined(path, why)), path_size_(path.size()) {}

std::string FieldError::path() const { return std::string(what(), path_size_); }

std::string FieldError::why() const {
  return std::string(what() + (path_size_ == 0 ? 0 : path_size_ + 2));
}

std::string member_path(const std::string& path, std::string_view name) {
  return path.empty() ? std::string(name) : path + "." + std::string(name);
}

std::string quoted_text(std::string_view text) {
  return "\"" + ryv::text::fit_width(text, kQuotedColumns) + "\"";
}

FieldError unknown_member(const std::string& path, std::string_view name,
                          const std::vector<std::string>& known) {
  std::string why = "unknown member";
  if (const auto meant = ryv::text::nearest_name(name, known))
    why += " (did you mean \"" + *meant + "\"?)";
  return FieldError(member_path(path, quoted_text(name)), why);
}

void Field::fail(const std::string& why) const { throw FieldError(path_, why); }

bool Field::has(std::string_view name) const {
  return value_.isObject() && value_.find(name.data(), name.data() + name.size()) != nullptr;
}

Field Field::operator[](std::string_view name) const {
  const Json::Value* member =
      value_.isObject() ? value_.find(name.data(), name.data() + name.size()) : nullptr;
  return {member != nullptr ? *member : Json::Value::nullSingleton(), member_path(path_, name)};
}

Field Field::at(Json::ArrayIndex i) const {
  const bool there = value_.isArray() && i < value_.size();
  return {there ? value_[i] : Json::Value::nullSingleton(), path_ + "[" + std::to_string(i) + "]"};
}

void Field::expect_object() const {
  if (!value_.isObject()) fail("must be an object");
}

std::vector<std::string> Field::unknown_members(const std::vector<std::string>& known) const {
  std::vector<std::string> unknown;
  if (!value_.isObject()) return unknown;
  for (const std::string& name : value_.getMemberNames())
    if (std::find(known.begin(), known.end(), name) == known.end()) unknown.push_back(name);
  return unknown;
}

void Field::only(std::initializer_list<const char*> known) const {
  only(std::vector<std::string>(known.begin(), known.end()));
}

void Field::only(const std::vector<std::string>& known) const {
  expect_object();
  const std::vector<std::string> unknown = unknown_members(known);
  if (unknown.empty()) return;
  throw unknown_member(path_, unknown.front(), known);
}

void Field::require(std::initializer_list<const char*> names) const {
  for (const char* name : names)
    if (!has(name)) fail(std::string("misses \"") + name + "\"");
}

std::string Field::text() const {
  if (!value_.isString()) fail("must be a text");
  return value_.asString();
}

std::int64_t Field::integer(std::int64_t low, std::int64_t high, const Wording& say) const {
  const auto out_of_range = [&] {
    fail(say.out_of_range.empty()
             ? "must be from " + std::to_string(low) + " to " + std::to_string(high)
             : say.out_of_range);
  };
  if (!value_.isNumeric()) fail(say.wrong_kind.empty() ? "must be a whole number" : say.wrong_kind);
  // Read as an integer where it is one: a double holds no more than 53 bits
  // exactly, and a whole number past the 64-bit range is past every range.
  if (value_.isInt64()) {
    const std::int64_t v = value_.asInt64();
    if (v < low || v > high) out_of_range();
    return v;
  }
  const double d = value_.asDouble();
  if (!std::isfinite(d) || std::floor(d) != d)
    fail(say.wrong_kind.empty() ? "must be a whole number" : say.wrong_kind);
  out_of_range();
  return 0;  // not reached
}

double Field::number() const {
  if (!value_.isNumeric()) fail("must be a number");
  const double d = value_.asDouble();
  if (!std::isfinite(d)) fail("must be a finite number");
  return d;
}

double Field::number(double low, double high) const {
  const double d = number();
  if (!(d >= low && d <= high))
    fail("must be from " + number_text(low) + " to " + number_text(high));
  return d;
}

bool Field::boolean() const {
  if (!value_.isBool()) fail("must be true or false");
  return value_.asBool();
}

std::size_t Field::choice(std::initializer_list<const char*> words, const Wording& say) const {
  return chosen(*this, words, say);
}

std::size_t Field::choice(const std::vector<std::string>& words, const Wording& say) const {
  return chosen(*this, words, say);
}

std::string Field::shown() const {
  if (value_.isArray()) return "a list";
  if (value_.isObject()) return "an object";
  Json::StreamWriterBuilder compact;
  compact["indentation"] = "";
  return ryv::text::fit_width(Json::writeString(compact, value_), kShownColumns);
}

}  // namespace ryv::jsonread
