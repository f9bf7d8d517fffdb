// The pushes of ifm masters: HTTP POST requests whose JSON body comes in
// chunked transfer coding, several of them possibly one after the other on
// one connection.
//
//   POST <path> HTTP/1.1\r\n
//   ...header lines, among them exactly "Content-Type: application/json"
//      and "Transfer-Encoding: chunked"...\r\n
//   \r\n
//   <size in hexadecimal>\r\n<size octets>\r\n   (repeated)
//   0\r\n\r\n
//
// Text in front of the request line is dropped. A connection that carries
// the line ";" instead is the listener's stop message. The reader collects
// the octets received, cuts each chunk by its announced length (so a body
// split anywhere, inside a multi-octet character too, comes out whole) and
// keeps what follows the end of a request as the beginning of the next.
//
// Plain C++ over octets: no Python here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvane::ifm {

class PushReader {
public:
    enum class State {
        more,     // the request is not complete yet: receive `want()` octets
        done,     // a request is complete: body() holds its JSON octets
        stop,     // the stop message (a line ";")
        invalid,  // no request of the accepted form; error() says why
    };

    // The largest request taken (octets); a longer one is invalid.
    static constexpr std::size_t kLimit = 1u << 20;

    // Appends received octets and looks at what is held.
    State feed(std::span<const std::uint8_t> octets);
    State feed(std::string_view octets);
    // Looks at what is held (the leftover of the last request).
    State scan();

    // After `done`: the body; the request is then dropped and its leftover
    // becomes what is held.
    const std::string &body() const { return body_; }
    // The text of the request as received so far (for a warning).
    std::string_view held() const { return buf_; }
    const std::string &error() const { return error_; }
    // How many octets the next receive should ask for.
    std::size_t want() const { return want_; }
    bool has_leftover() const { return !buf_.empty(); }
    // Drops the request (and everything held).
    void reset();
    // After `done`, drops the complete request, keeping its leftover.
    void next();

private:
    State invalid(std::string why);

    std::string buf_;
    std::string body_;
    std::string error_;
    std::size_t end_ = 0;
    std::size_t want_ = 160;
    // Where the reading of the request held stands: 0 while its head is not
    // complete, else the position of the next chunk's size line (the body
    // read so far is in body_).
    std::size_t next_ = 0;
};

} // namespace korvane::ifm
