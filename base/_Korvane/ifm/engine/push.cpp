/*
 * Collects received octets in one buffer and judges after each addition whether they hold a whole
 * chunked POST request, a stop message, an unfinished start or something unacceptable. feed()
 * appends and scan() judges, with next_ recording how far decoding has come, so that a chunk
 * already moved to body_ is not decoded again. After done the caller takes the body, calls next()
 * to cut the request off at end_, and calls scan() for a request that arrived along with it.
 */
#include "ifm/engine/push.hpp"
#include "ifm/engine/iotcore.hpp"

#include <optional>

namespace korvane::ifm {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kJson = "Content-Type: application/json";
constexpr std::string_view kChunked = "Transfer-Encoding: chunked";

bool has_stop_line(std::string_view s) {
    if (s == ";" || s.starts_with(";\r\n") || s.ends_with("\r\n;")) return true;
    return s.find("\r\n;\r\n") != std::string_view::npos;
}

// The position of "POST " at the start of a line, or npos.
std::size_t request_line(std::string_view s) {
    if (s.starts_with("POST ")) return 0;
    std::size_t p = s.find("\r\nPOST ");
    return p == std::string_view::npos ? p : p + 2;
}

} // namespace

PushReader::State PushReader::feed(std::span<const std::uint8_t> octets) {
    buf_.append(reinterpret_cast<const char *>(octets.data()), octets.size());
    return scan();
}

PushReader::State PushReader::feed(std::string_view octets) {
    buf_.append(octets);
    return scan();
}

PushReader::State PushReader::invalid(std::string why) {
    error_ = std::move(why);
    body_.clear();
    next_ = 0;
    return State::invalid;
}

PushReader::State PushReader::scan() {
    error_.clear();
    want_ = 160;
    // Once next_ is set the head is not looked at again, and a line ";" inside the body cannot
    // count as the stop message.
    if (next_ == 0) {
        body_.clear();
        std::string_view s(buf_);
        std::size_t start = request_line(s);
        // The stop message stands where no request has begun.
        if (has_stop_line(start == std::string_view::npos ? s : s.substr(0, start)))
            return State::stop;
        if (start == std::string_view::npos) {
            if (s.size() > kLimit) return invalid("");
            return State::more;
        }
        if (start > 0) {
            buf_.erase(0, start);
            // erase() shortens the buffer but not the old view, so the view is taken anew;
            // positions now count from the request line.
            s = buf_;
        }
        std::size_t headEnd = s.find("\r\n\r\n");
        if (headEnd == std::string_view::npos) {
            if (s.size() > kLimit) return invalid("");
            return State::more;
        }
        bool json = false, chunked = false;
        // p stands on the break before a header line and q on the one after it; the last q equals
        // headEnd and ends the loop.
        for (std::size_t p = s.find(kCrLf); p < headEnd;) {
            std::size_t q = s.find(kCrLf, p + 2);
            std::string_view line = s.substr(p + 2, q - p - 2);
            json = json || line == kJson;
            chunked = chunked || line == kChunked;
            p = q;
        }
        if (!json || !chunked) return invalid("");
        next_ = headEnd + 4;
    }
    std::string_view s(buf_);
    if (s.size() > kLimit) return invalid("");
    for (;;) {
        std::size_t pos = next_;
        std::size_t eol = s.find(kCrLf, pos);
        if (eol == std::string_view::npos) {
            want_ = 32;
            return State::more;
        }
        std::optional<std::uint32_t> size = hex_code(s.substr(pos, eol - pos));
        // Bounding the size here also keeps the sums below from overflowing.
        if (!size || *size > kLimit)
            return invalid("invalid chunk size: " + std::string(s.substr(pos, eol - pos)));
        std::size_t data = eol + 2;
        if (*size == 0) {
            if (s.size() < data + 2) {
                want_ = 16;
                return State::more;
            }
            if (s.substr(data, 2) != kCrLf) return invalid("invalid end of chunked body");
            end_ = data + 2;
            return State::done;
        }
        if (s.size() < data + *size + 2) {
            // With data at 100, a chunk of 50 and 120 octets held, 32 are missing and 48 are asked
            // for.
            want_ = data + *size + 2 - s.size() + 16;
            return State::more;
        }
        if (s.substr(data + *size, 2) != kCrLf) {
            std::size_t next = s.find(kCrLf, data);
            std::size_t got = next == std::string_view::npos ? s.size() - data : next - data;
            return invalid("invalid chunk length: " + std::to_string(got) +
                           " (expected: " + std::to_string(*size) + ")");
        }
        body_.append(s.substr(data, *size));
        // Moves on only after the chunk was appended; an incomplete chunk is read again from its
        // size line, without doubling the body.
        next_ = data + *size + 2;
    }
}

void PushReader::reset() {
    buf_.clear();
    body_.clear();
    error_.clear();
    end_ = next_ = 0;
    want_ = 160;
}

void PushReader::next() {
    buf_.erase(0, end_);
    body_.clear();
    end_ = next_ = 0;
    want_ = 160;
}

} // namespace korvane::ifm
