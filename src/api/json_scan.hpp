#pragma once
// A reader that walks JSON text directly, for answers that carry secrets:
// their strings go straight into wiped buffers and no intermediate JSON value
// keeps a copy. Failures throw WireError (see wire.hpp).
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "api/wire.hpp"
#include "platform/secure.hpp"

namespace qvl::api {

class JsonScanner {
public:
    explicit JsonScanner(std::string_view text) : s_(text) {}

    void skip_ws();
    bool at_end();  // only white space is left
    char peek();    // next character after white space; fails at the end
    void expect(char c);
    bool consume(char c);
    // A JSON string with its escapes decoded.
    SecretString read_string();
    // Any JSON value, read and dropped.
    void skip_value();
    std::vector<std::string> read_string_array();

private:
    void skip_number();
    void skip_literal(std::string_view word);
    void skip_value(int depth);
    std::string_view s_;
    std::size_t i_ = 0;
};

// A record of string members only, read straight from the text: an object
// whose declared keys each appear once with a string value (other members
// skipped), or an array of exactly those strings in declaration order; only
// white space may follow. Returns the values in declaration order.
std::vector<SecretString> scan_string_record(std::string_view text, std::initializer_list<std::string_view> keys);

}  // namespace qvl::api
