// A small RAII layer over the SQLite C API, used by the history store only.
//
// Every statement is prepared once and bound with values: no SQL text is ever
// built from data. Errors become SqliteError with the database's message.
//
// Threads: a connection (a Database and its statements) is used by one
// thread at a time; connections on different threads are independent (they
// are opened without SQLite's own mutex).
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ryvhost {

class SqliteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Statement;

class Database {
 public:
  enum class Mode { read_only, read_write };
  // Opens (read_write: creates, with mode 0640) the file at `path`. The path
  // is made absolute first, so it is never read as a URI or as one of
  // SQLite's special names. The file, its -wal and its -shm are never
  // opened through a symbolic link in their place.
  // A lock another connection holds is waited for up to `busy_timeout`.
  Database(const std::filesystem::path& path, Mode mode,
           std::chrono::milliseconds busy_timeout = std::chrono::milliseconds(2000));
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs fixed SQL text of this program (schema, pragmas); never data.
  void exec(const char* sql);
  sqlite3* handle() const { return db_; }
  [[noreturn]] void fail(const char* what) const;

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Database& db, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binders count parameters from 1. Text and blobs are copied only when the
  // caller's bytes may not outlive the step: `bind_*_static` never copies.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind_null(int index);
  Statement& bind_blob_static(int index, const unsigned char* bytes, std::size_t n);

  // true while a row is available; false when done.
  bool step();
  // Runs a statement that returns no rows, then resets it.
  void run();
  // Ready for new bindings.
  void reset();

  std::int64_t column_int(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;
  std::span<const unsigned char> column_blob(int index) const;
  bool column_is_null(int index) const;

 private:
  Database& db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Several reads of one view of the file: a savepoint, which opens a read
// transaction, or nests in one already open, and is released at the end.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(Database& db);
  ~ReadSnapshot();
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  Database& db_;
};

// A transaction that rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Database& db_;
  bool open_ = true;
};

}  // namespace ryvhost
