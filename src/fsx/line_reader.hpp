#pragma once
// Lines of a byte stream (the MCP server's standard input), one at a time,
// each in a wiped buffer: requests may carry secrets.
#include <cstddef>

#include "platform/secure.hpp"

namespace qvl::fsx {

class LineReader {
public:
    // Reads fd; the descriptor stays the caller's.
    explicit LineReader(int fd) : fd_(fd) {}
    static LineReader standard_input();

    // The next line without its line feed (and a carriage return before it).
    // A last line without a line feed still counts. False at the end of
    // input; a read error throws "I/O error: {}".
    bool next(SecretString& line);

private:
    int fd_;
    SecretString buf_;
    std::size_t start_ = 0;  // first unread byte of buf_
    std::size_t scan_ = 0;   // buf_ holds no line feed from start_ to here
    bool eof_ = false;
};

}  // namespace qvl::fsx
