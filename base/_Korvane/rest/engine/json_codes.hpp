// The error-code section of the REST API description's text: the lines of
// `info.description` in, the entries "* [code] name: message" with their
// remarks out. Plain C++ over UTF-8 texts.
//
// The section opens at the line "## Error messages". An entry begins with a
// bullet "* [<digits>]<name without colon>: <message>"; a line "- Remark: "
// gives its remark and further lines continue it (joined by a space). An
// entry is closed by an empty line, by the next bullet "* [" or by a heading
// "#": the folded block text of the API description has no empty line
// between two entries. A line "version:" ends the section when no entry is
// open; an entry still open when the lines run out is dropped. A bullet that
// does not have the entry's form is skipped and reported.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane::rest {

struct JsonCode {
    std::string code; // the digits as written, leading zeros kept
    std::string message;
    std::string remark;
};

struct JsonCodesParse {
    std::vector<JsonCode> codes;        // in file order; a later equal code wins when stored
    std::vector<std::string> malformed; // bullets skipped, as read (stripped)
};

// The line without leading and trailing white space.
std::string_view strip(std::string_view line);

JsonCodesParse parse_json_codes(const std::vector<std::string> &lines);

} // namespace korvane::rest
