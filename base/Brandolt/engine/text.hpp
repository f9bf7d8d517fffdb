// Text engines of the module utilities: hexadecimal dumps, ASCII folding of
// German and accented letters, MATLAB field names and the spacing of
// run-together capitalised words. Pure C++ over strings of code points.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brandolt::engine {

// One value as Python's format(v, "02X") writes it: upper-case digits, at
// least two characters, the minus sign counted in the width (-1 -> "-1").
void append_hex(std::string &out, long long v);

// The bytes as two-digit upper-case hexadecimal, `delim` between neighbours.
std::string hex_join(std::span<const std::uint8_t> bytes, std::string_view delim);

// The text with ä ö ü Ä Ö Ü ß é è á à replaced by ASCII letters.
// Returns false (and leaves `out` alone) when nothing needs replacing.
bool fold_to_ascii(std::u32string_view in, std::u32string &out);

// Every backslash replaced by "_".
std::u32string backslash_to_underscore(std::u32string_view in);

// A name made valid as a MATLAB field name: characters other than ASCII
// letters, digits, "_" (and "." when `dot`) become "_", runs of "_" shrink
// to one, "_" is stripped at both ends, and a name of digits only gets the
// prefix "index_" (with `index`) or "subIdx_".
std::string matlab_field_name(std::u32string_view in, bool index, bool dot);

// A blank put between any character (other than a line feed) and an
// upper-case ASCII letter right after it, scanning pairs left to right
// without overlap ("etABCValue" -> "et AB CValue").
std::u32string space_capitals(std::u32string_view in);

} // namespace brandolt::engine
