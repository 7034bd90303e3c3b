// Words and quoting, the shared server state and a session's framing; the
// commands themselves are in commands.cpp.
#include "nut/protocol.h"

#include <algorithm>
#include <utility>

namespace nut {

std::optional<std::vector<std::string>> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // "" is a word although it holds nothing
  bool in_quotes = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\') {
      if (++i == line.size()) return std::nullopt;
      word += line[i];
      in_word = true;
    } else if (c == '"') {
      in_quotes = !in_quotes;
      in_word = true;
    } else if ((c == ' ' || c == '\t') && !in_quotes) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_quotes) return std::nullopt;
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Server::Server(UpsDirectory& upses, Users users, std::string server_version,
               std::function<void(std::string_view)> log, Judged judged)
    : upses_(upses),
      users_(std::move(users)),
      server_version_(std::move(server_version)),
      log_(std::move(log)),
      judged_(std::move(judged)) {}

bool Server::forced_shutdown(std::string_view ups) const {
  return forced_shutdown_.find(ups) != forced_shutdown_.end();
}

std::size_t Server::logins(std::string_view ups) const {
  return static_cast<std::size_t>(
      std::count_if(logged_in_.begin(), logged_in_.end(),
                    [ups](const Session* session) { return session->login_ups_ == ups; }));
}

void Server::log(const std::string& line) const {
  if (log_) log_(line);
}

Session::Session(Server& server, std::string peer_address)
    : server_(server), peer_address_(std::move(peer_address)) {}

Session::~Session() { drop_login("disconnected from"); }

void Session::drop_login(std::string_view how) {
  if (!login_ups_) return;
  auto& logged_in = server_.logged_in_;
  logged_in.erase(std::remove(logged_in.begin(), logged_in.end(), this), logged_in.end());
  server_.log("NUT client " + who() + " " + std::string(how) + " " + *login_ups_);
  login_ups_.reset();
}

bool Session::receive(std::string_view bytes, std::string& reply) {
  while (!ended_ && !bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    const bool complete = end != std::string_view::npos;
    if (discarding_) {
      discarding_ = !complete;
    } else {
      // A '\r' that may still turn out to end the line does not count.
      const char last = piece.empty() ? (pending_.empty() ? '\0' : pending_.back()) : piece.back();
      const std::size_t limit = kMaxLineBytes + (last == '\r' ? 1 : 0);
      if (pending_.size() + piece.size() > limit) {
        reply += "ERR INVALID-ARGUMENT\n";
        pending_.clear();
        discarding_ = !complete;
      } else {
        pending_ += piece;
        if (complete) {
          if (pending_.ends_with('\r')) pending_.pop_back();
          answer(pending_, reply);
          pending_.clear();
        }
      }
    }
    if (!complete) break;
    bytes.remove_prefix(end + 1);
  }
  return !ended_;
}

}  // namespace nut
