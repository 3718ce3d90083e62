// Vellamund: the process-wide logger and its replaceable sink (C++ only;
// from C, vlm_enable_logging and vlm_set_log_level in vellamund.h set the
// same logger).
//
// Every engine message, of every engine in the process, goes through one
// vlm_logger, which filters by an enabled flag and a threshold level (default
// WARNING), formats printf-style and hands the text to the installed
// vlm_logger_handler. The default handler writes one line to standard
// output, in local time:
//   [Vellamund] [Sat, 12.12.2026 03:14:32] [WARNING]: Room 3 does not exist.
//
// To send the lines elsewhere (an application log, a UI), derive a handler
// and install it:
//
//   class app_log : public vlm_logger_handler {
//   public:
//       void handle(vlm_log_level level, const char* message) override {
//           my_log_write(vlm_logger::to_string(level).c_str(), message);
//       }
//   };
//   static app_log handler;                           // outlives its use
//   vlm_logger::get_logger()->initialize(&handler);   // before engines start
//   ...
//   vlm_logger::get_logger()->initialize(nullptr);    // before it goes away
//
// Threads: handle() is called on the thread that logs, which may be an audio
// thread, under the logger's mutex, the innermost lock of the engine: lines
// from several threads never interleave and handle() never runs twice at
// once. A handler must return soon, must neither log through vlm_logger nor
// call the engine (that would deadlock), and should not block on locks an
// audio thread waits for. The message text is valid only during the call.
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

    // The sink: level and the finished message (no trailing newline; valid
    // only during the call). The base class writes one line to standard
    // output as shown above; a derived handler replaces it.
    virtual void handle(vlm_log_level level, const char* message);
};

class VLM_API vlm_logger {
public:
    // The one logger of the process, created on first use (thread-safe);
    // never null. It lives until the process ends; do not delete it.
    static vlm_logger* get_logger();

    // Installs a handler for every engine of the process. The handler stays
    // the caller's (never deleted by the logger) and must stay alive while
    // installed: install another one, or null, before destroying it. Null
    // restores the default handler. Stores the pointer without a lock:
    // install before other threads log (before starting engines).
    void initialize(vlm_logger_handler* handler);

    // Drops the message when disabled or below the threshold (a level equal
    // to the threshold passes) without locking; otherwise formats it
    // (printf rules, any length; allocates) and calls the handler under the
    // mutex. Applications may log through it too.
    virtual void log(vlm_log_level level, const char* format, ...) VLM_PRINTF_FORMAT(3, 4);

    // The same as vlm_enable_logging: false drops every line, even ERROR.
    void set_enabled(bool enabled);
    // The threshold, as vlm_set_log_level, but stores any value (above 4
    // drops every line); vlm_set_log_level is the checked entry.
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
