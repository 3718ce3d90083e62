// The engine's one exception type: a result code and a message that was
// already written to the log when the exception was built.
#ifndef VELLAMUND_EXCEPTION_H
#define VELLAMUND_EXCEPTION_H

#include "vlm_logger.h"

#include <exception>
#include <vector>

class vellamund_exception : public std::exception {
public:
    // Formats the message printf-style and logs it at `level`. The message is
    // passed to the logger as an argument, so a '%' in it stays literal.
    vellamund_exception(vlm_log_level level, int code, const char* format, ...) VLM_PRINTF_FORMAT(4, 5);
    // Copying (also when rethrown) logs nothing.
    vellamund_exception(const vellamund_exception& other);
    vellamund_exception& operator=(const vellamund_exception& other);
    ~vellamund_exception() override;

    const char* what() const noexcept override;
    int get_code() const noexcept;

private:
    int code_;
    std::vector<char> message_;
};

#endif  // VELLAMUND_EXCEPTION_H
