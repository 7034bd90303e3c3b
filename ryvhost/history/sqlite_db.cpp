#include "ryvhost/history/sqlite_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "ryvhost/base/private_file.h"

namespace ryvhost {

namespace {

// The absolute path with the links of its folder resolved, so that
// SQLITE_OPEN_NOFOLLOW, which refuses a link anywhere in the path, refuses
// only a link in the file's own place. A folder that is not there stays as
// it is, for SQLite to report.
std::string full_name(const std::filesystem::path& path) {
  const std::filesystem::path absolute = std::filesystem::absolute(path);
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::canonical(absolute.parent_path(), ec);
  return (ec ? absolute : folder / absolute.filename()).string();
}

}  // namespace

Database::Database(const std::filesystem::path& path, Mode mode,
                   std::chrono::milliseconds busy_timeout) {
  const std::string name = full_name(path);
  for (const char* suffix : {"", "-wal", "-shm"}) refuse_link(name + suffix);
  if (mode == Mode::read_write) {
    // Created here rather than by SQLite, with the host's mode, which the
    // -wal and -shm files then take from it.
    const int fd =
        ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0) throw SqliteError("cannot open " + name + ": " + std::strerror(errno));
    ::close(fd);
  }
  const int flags = (mode == Mode::read_only ? SQLITE_OPEN_READONLY
                                             : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  if (sqlite3_open_v2(name.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw SqliteError("cannot open " + name + ": " + why);
  }
  sqlite3_extended_result_codes(db_, 1);
  // Another process (a reader, a maintenance job) may hold the lock a while.
  sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout.count()));
}

Database::~Database() { sqlite3_close(db_); }

void Database::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string why = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    throw SqliteError(why);
  }
}

void Database::fail(const char* what) const {
  throw SqliteError(std::string(what) + ": " + sqlite3_errmsg(db_));
}

Statement::Statement(Database& db, const char* sql) : db_(db) {
  if (sqlite3_prepare_v3(db.handle(), sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) !=
      SQLITE_OK)
    db.fail("prepare");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) db_.fail("bind");
  return *this;
}

Statement& Statement::bind(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) db_.fail("bind");
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  if (text.size() > INT_MAX) throw SqliteError("text too long");
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK)
    db_.fail("bind");
  return *this;
}

Statement& Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) db_.fail("bind");
  return *this;
}

Statement& Statement::bind_blob_static(int index, const unsigned char* bytes, std::size_t n) {
  if (n > INT_MAX) throw SqliteError("blob too long");
  if (sqlite3_bind_blob(stmt_, index, bytes, static_cast<int>(n), SQLITE_STATIC) != SQLITE_OK)
    db_.fail("bind");
  return *this;
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  const std::string why = sqlite3_errmsg(db_.handle());
  sqlite3_reset(stmt_);
  throw SqliteError(why);
}

void Statement::run() {
  step();
  reset();
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::int64_t Statement::column_int(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Statement::column_text(int index) const {
  const auto* text = sqlite3_column_text(stmt_, index);
  const int n = sqlite3_column_bytes(stmt_, index);
  return text != nullptr
             ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n))
             : std::string();
}

std::span<const unsigned char> Statement::column_blob(int index) const {
  const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, index));
  const int n = sqlite3_column_bytes(stmt_, index);
  return {bytes, static_cast<std::size_t>(n)};
}

bool Statement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

ReadSnapshot::ReadSnapshot(Database& db) : db_(db) { db_.exec("SAVEPOINT read_snapshot"); }

// Releasing a savepoint that only read cannot fail for want of a lock.
ReadSnapshot::~ReadSnapshot() {
  sqlite3_exec(db_.handle(), "RELEASE read_snapshot", nullptr, nullptr, nullptr);
}

Transaction::Transaction(Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  if (open_) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  db_.exec("COMMIT");
  open_ = false;
}

}  // namespace ryvhost
