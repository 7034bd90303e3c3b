// Reading a JSON document member by member, each message naming the
// member's path: "units[1].data_id: must be from 0 to 4294967295".
//
// A Field is a value of the document and its path. Reading it as the kind
// asked for (text, integer, number, boolean, a word from a list) returns
// it or throws FieldError; only() refuses members it does not know, with
// the known name nearest to a misspelt one. An optional member is read as
// has(name) ? field[name].integer(...) : its default. A caller that
// reports instead of throwing catches FieldError and takes its path() and
// why().
//
// Member names from the document are quoted as a terminal may be shown
// them (quoted_text); a path that names a known member uses it as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <json/json.h>

namespace ryv::jsonread {

// A member that cannot be used: what() is "PATH: why", or why alone for a
// fault of the whole document (an empty path).
class FieldError : public std::runtime_error {
 public:
  FieldError(const std::string& path, const std::string& why);
  // A message that names no path of its own.
  explicit FieldError(const std::string& message) : FieldError(std::string(), message) {}

  std::string path() const;
  std::string why() const;

 private:
  std::size_t path_size_;  // what() starts with the path and ": " when it is not 0
};

// "PATH.NAME", or NAME for the document itself (an empty path).
std::string member_path(const std::string& path, std::string_view name);
// A text of the document as a message quotes it: shown as a terminal may be
// given it, and cut when long.
std::string quoted_text(std::string_view text);
// The fault of a member `name` unknown in the object at `path`: the
// member's path, its name quoted, and the name in `known` nearest to it.
FieldError unknown_member(const std::string& path, std::string_view name,
                          const std::vector<std::string>& known);

// Messages in the caller's words, where a form its users know is kept; an
// empty one leaves the reader's.
struct Wording {
  std::string wrong_kind;    // the value is not of the kind asked for
  std::string out_of_range;  // it is, but outside the range, or none of the words
};

class Field {
 public:
  Field(const Json::Value& value, std::string path) : value_(value), path_(std::move(path)) {}
  // A field refers into its document, which must outlive it.
  Field(const Json::Value&& value, std::string path) = delete;

  const Json::Value& value() const { return value_; }
  const std::string& path() const { return path_; }

  [[noreturn]] void fail(const std::string& why) const;

  // Whether the value is an object with the member `name`.
  bool has(std::string_view name) const;
  // The member `name`; null when absent or when the value is no object.
  Field operator[](std::string_view name) const;
  // Element `i`; null when absent or when the value is no list.
  Field at(Json::ArrayIndex i) const;

  void expect_object() const;
  // The members of the object that are not in `known`, in the document's
  // order of names.
  std::vector<std::string> unknown_members(const std::vector<std::string>& known) const;
  // Refuses a value that is not an object, and members that are not in
  // `known`: a misspelt name is an error, not a setting silently ignored.
  void only(std::initializer_list<const char*> known) const;
  void only(const std::vector<std::string>& known) const;
  // Refuses an object that misses one of `names`, naming the first.
  void require(std::initializer_list<const char*> names) const;

  std::string text() const;
  // A whole number from `low` to `high`; a number with a zero fraction (3.0)
  // is one.
  std::int64_t integer(std::int64_t low, std::int64_t high, const Wording& say = {}) const;
  // A finite number.
  double number() const;
  // A number from `low` to `high`.
  double number(double low, double high) const;
  bool boolean() const;
  // The index of the word the value is among `words`.
  std::size_t choice(std::initializer_list<const char*> words, const Wording& say = {}) const;
  std::size_t choice(const std::vector<std::string>& words, const Wording& say = {}) const;

  // The value as a message shows it: a scalar as JSON, cut when long; a
  // list or an object by its kind.
  std::string shown() const;

 private:
  const Json::Value& value_;
  std::string path_;
};

}  // namespace ryv::jsonread
