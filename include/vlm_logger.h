// Vellamund: the process-wide logger and its replaceable sink (C++ only).
//
// Every engine message goes through vlm_logger, which filters by an enabled
// flag and a threshold level, formats printf-style and hands the text to the
// installed vlm_logger_handler. The default handler writes one line to
// standard output:
//   [Vellamund] [Sat, 12.12.2026 03:14:32] [WARNING]: Room 3 does not exist.
//
// The handler runs under the logger's mutex, the innermost lock of the
// engine: a handler must neither log through vlm_logger nor call the engine.
#ifndef VLM_LOGGER_H
#define VLM_LOGGER_H

#include "vellamund.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#if defined(__GNUC__)
#define VLM_PRINTF_FORMAT(format_index, first_arg) __attribute__((format(printf, format_index, first_arg)))
#else
#define VLM_PRINTF_FORMAT(format_index, first_arg)
#endif

class VLM_API vlm_logger_handler {
public:
    vlm_logger_handler();
    vlm_logger_handler(const vlm_logger_handler& other);
    vlm_logger_handler& operator=(const vlm_logger_handler& other);
    virtual ~vlm_logger_handler();

    // The sink. The base class writes one line to standard output.
    virtual void handle(vlm_log_level level, const char* message);
};

class VLM_API vlm_logger {
public:
    // The one logger of the process, created on first use (thread-safe).
    static vlm_logger* get_logger();

    // Installs a handler, which stays the caller's and must outlive its
    // installation; null restores the default handler.
    void initialize(vlm_logger_handler* handler);

    // Drops the message when disabled or below the threshold (a level equal
    // to the threshold passes) without locking; otherwise formats it and
    // calls the handler under the mutex.
    virtual void log(vlm_log_level level, const char* format, ...) VLM_PRINTF_FORMAT(3, 4);

    void set_enabled(bool enabled);
    // Stores any value; vlm_set_log_level is the checked entry.
    void set_log_level(vlm_log_level level);

    // "VERBOSE", "DEBUG", "INFO", "WARNING", "ERROR"; other values "ERROR".
    static std::string to_string(vlm_log_level level);

    virtual ~vlm_logger();

    vlm_logger(const vlm_logger&) = delete;
    vlm_logger& operator=(const vlm_logger&) = delete;

private:
    vlm_logger();

    vlm_logger_handler* handler_;
    std::mutex mutex_;
    // Read without the mutex, so that a filtered line (DEBUG and VERBOSE on
    // the audio path) costs two loads and no lock. Same size as bool and int.
    std::atomic<bool> enabled_;
    std::atomic<int> threshold_;
};

#endif  // VLM_LOGGER_H
