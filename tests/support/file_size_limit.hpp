#pragma once

// Makes writes past a size fail for as long as the guard lives: a way to make one write of a
// sequence fail where the files themselves would allow it.

#include <signal.h>
#include <sys/resource.h>

#include <cstddef>

namespace varnel::testing {

class FileSizeLimit {
public:
    explicit FileSizeLimit(std::size_t bytes) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        // Ignored, the signal leaves the write to fail with EFBIG instead of ending the process.
        ::sigaction(SIGXFSZ, &ignore, &previous_signal_);
        ::getrlimit(RLIMIT_FSIZE, &previous_limit_);
        rlimit limit = previous_limit_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_limit_);
        ::sigaction(SIGXFSZ, &previous_signal_, nullptr);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct sigaction previous_signal_ {};
    rlimit previous_limit_{};
};

}  // namespace varnel::testing
