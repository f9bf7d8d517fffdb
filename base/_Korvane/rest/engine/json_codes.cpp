/*
 * Collects error entries in one pass over the lines, steered by two pieces of state: whether the
 * section heading was seen, and the entry still open. Each line is stripped, offered to the open
 * entry first, and only then tried as a new bullet or as the end of the section.
 */
#include "json_codes.hpp"

#include <optional>

namespace korvane::rest {

namespace {

constexpr std::string_view kHeading = "## Error messages";
constexpr std::string_view kBullet = "* [";
constexpr std::string_view kRemark = "- Remark: ";
constexpr std::string_view kVersion = "version:";

// Matches ASCII only, so strip cannot cut into a multi-byte UTF-8 character.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// "* [" digits "]" anything but ":" ": " message.
std::optional<JsonCode> bullet(std::string_view line) {
    std::size_t i = kBullet.size();
    std::size_t digits = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    if (i == digits || i >= line.size() || line[i] != ']') return std::nullopt;
    JsonCode entry{std::string(line.substr(digits, i - digits)), {}, {}};
    // The first colon after "]" decides: "* [150] Denied: No access" gives code "150" and message
    // "No access", while "* [150] A:B: x" is refused because no space follows that colon. The name
    // itself is not stored.
    std::size_t colon = line.find(':', i + 1);
    if (colon == std::string_view::npos || colon + 1 >= line.size() || line[colon + 1] != ' ')
        return std::nullopt;
    entry.message = std::string(line.substr(colon + 2));
    return entry;
}

} // namespace

std::string_view strip(std::string_view line) {
    std::size_t b = 0, e = line.size();
    while (b < e && is_space(line[b])) ++b;
    while (e > b && is_space(line[e - 1])) --e;
    return line.substr(b, e - b);
}

JsonCodesParse parse_json_codes(const std::vector<std::string> &lines) {
    JsonCodesParse out;
    bool section = false;
    std::optional<JsonCode> open;
    for (const std::string &raw : lines) {
        std::string_view line = strip(raw);
        if (!section) section = line == kHeading;
        if (open) {
            if (line.empty()) {
                out.codes.push_back(std::move(*open));
                open.reset();
                continue;
            }
            // No continue here: the line that closes this entry is examined again below, where a
            // bullet opens the next one.
            if (starts_with(line, kBullet) || starts_with(line, "#")) {
                out.codes.push_back(std::move(*open));
                open.reset();
            } else if (starts_with(line, kRemark)) {
                open->remark = std::string(line.substr(kRemark.size()));
                continue;
            } else {
                open->remark += ' ';
                open->remark += line;
                continue;
            }
        }
        if (!section) continue;
        if (starts_with(line, kBullet)) {
            open = bullet(line);
            if (!open) out.malformed.emplace_back(line);
        } else if (starts_with(line, kVersion)) {
            break;
        }
    }
    return out;
}

} // namespace korvane::rest
