#pragma once

#include <cstddef>

#include "protocol/vlm_websocket_settings.h"

// Reader of the websocket configuration file: one JSON object whose seven
// members "port", "cert_file_name", "dh_params_file_name", "key_file_name",
// "passphrase", "authentification_key" and "authentification_value" are all
// required and are checked in that order. Every failure is raised as
// vellamund_exception: -9980 when the file cannot be opened, -9979 for a
// missing, ill-typed or out-of-range member and for text that is not one JSON
// value. A parse failure is reported by its kind and byte offset only: the
// text around it may be part of the passphrase.
namespace vellamund_websocket_config_file {

// Files larger than this are refused: a real configuration is a few hundred bytes.
constexpr std::size_t max_file_size = 1 << 20;

void read(const char* path, vlm_websocket_settings& settings);

// The same checks on a text already in memory; `origin` names it in messages.
void parse(const char* data, std::size_t size, const char* origin, vlm_websocket_settings& settings);

}  // namespace vellamund_websocket_config_file
