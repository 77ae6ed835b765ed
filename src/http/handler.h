// What a route handler sees: the request being served and the response being built.
// Handlers run on the serving threads and may block (a store call can wait seconds on a lock);
// other connections are not held up by it.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http/headers.h"
#include "http/query.h"

namespace velto::http {

class Request {
 public:
  virtual ~Request() = default;

  virtual std::string_view method() const = 0;
  // The request target as sent, e.g. "/iclock/cdata?SN=A".
  virtual std::string_view target() const = 0;
  // The target's path, percent-decoded ("/iclock%2Fcdata" gives "/iclock/cdata").
  virtual std::string_view path() const = 0;
  virtual std::string_view rawQuery() const = 0;
  // Parsed once, on first use.
  virtual const QueryValues& query() const = 0;
  virtual std::optional<std::string_view> header(std::string_view name) const = 0;
  // The peer as "host:port" ("[v6addr]:port" for IPv6).
  virtual std::string_view remoteAddr() const = 0;
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  virtual unsigned version() const = 0;

  // Reads the whole request body (answering "Expect: 100-continue" first). Gives nothing
  // when the body cannot be read; the text of the failure is then in `error`.
  virtual std::optional<std::string> readBody(std::string* error = nullptr) = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Header fields to send; changes after the header has gone out have no effect.
  virtual Headers& header() = 0;
  // Sets the status; only the first call counts. Unset, the status is 200.
  virtual void writeHeader(int status) = 0;
  // Appends body bytes. A body of at most 2048 bytes in all goes out with Content-Length
  // when the handler returns; a longer one is streamed (chunked on HTTP/1.1, ended by
  // closing the connection on HTTP/1.0).
  virtual void write(std::string_view data) = 0;
  // True once the status line and header fields have been sent.
  virtual bool headerSent() const = 0;

  // Holds the reply back until work done elsewhere is done (a poll's write committed): once
  // the handler has returned, `start` is called with `release`, which sends the reply when it
  // is called, once, from any thread. No thread waits meanwhile. Bytes that have already
  // gone out (a streamed reply) are not held back; only the last call counts.
  using Release = std::function<void()>;
  virtual void sendAfter(std::function<void(Release release)> start) = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Holds a route's requests back, without a thread, while their handlers could only wait on
// something shared (work that every request of the route needs done first).
struct Gate {
  // Whether a handler may run now.
  std::function<bool()> open;
  // Called once open() said no: gives true when it is open by now; else keeps `resume` and
  // calls it once, from any thread, when it opens. Dropping `resume` uncalled drops the
  // request.
  std::function<bool(std::function<void()> resume)> wait;
};

// Thrown by a handler that cannot go on: the server logs it and closes the connection
// without finishing the reply (a streamed reply is cut before its last chunk).
class AbandonRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace velto::http
