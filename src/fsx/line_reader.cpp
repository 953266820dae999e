#include "fsx/line_reader.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "fsx/fsx.hpp"

namespace qvl::fsx {

namespace {

constexpr std::size_t kChunk = 65536;

}  // namespace

LineReader LineReader::standard_input() { return LineReader(STDIN_FILENO); }

bool LineReader::next(SecretString& line) {
    line.wipe();
    for (;;) {
        const std::size_t nl = buf_.view().find('\n', scan_ > start_ ? scan_ : start_);
        if (nl != SecretString::npos || (eof_ && start_ < buf_.size())) {
            const std::size_t end = nl == SecretString::npos ? buf_.size() : nl;
            std::size_t len = end - start_;
            if (len > 0 && buf_[start_ + len - 1] == '\r') --len;
            line.assign(buf_.data() + start_, len);
            start_ = nl == SecretString::npos ? buf_.size() : nl + 1;
            scan_ = start_;
            return true;
        }
        if (eof_) return false;
        scan_ = buf_.size();
        // Drop consumed bytes before reading more; SecretString wipes what it frees.
        if (start_ > 0) {
            SecretString rest(buf_.view().substr(start_));
            buf_ = std::move(rest);
            scan_ -= start_;
            start_ = 0;
        }
        std::array<char, kChunk> chunk{};
        ssize_t n;
        do {
            n = ::read(fd_, chunk.data(), chunk.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            const int err = errno;
            secure_zero(chunk.data(), chunk.size());
            throw io_error(IoError(err));
        }
        if (n == 0) {
            eof_ = true;
        } else {
            buf_.append(chunk.data(), static_cast<std::size_t>(n));
        }
        secure_zero(chunk.data(), chunk.size());
    }
}

}  // namespace qvl::fsx
