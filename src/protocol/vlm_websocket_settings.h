#pragma once

#include <cstdint>
#include <string>

#include "protocol/vellamund_secret_text.h"

// The values of the websocket configuration file. The passphrase and the
// authentication value are secrets: they live in wiping holders and this
// record offers nothing that would print them.
class vlm_websocket_settings {
public:
    vlm_websocket_settings() = default;

    // Stores the value reduced to its low 16 bits: a port is unsigned 16-bit.
    void set_port(int32_t value) { port = static_cast<int32_t>(static_cast<uint16_t>(value)); }
    void set_cert_file_name(std::string value) { cert_file_name = std::move(value); }
    void set_dh_params_file_name(std::string value) { dh_params_file_name = std::move(value); }
    void set_key_file_name(std::string value) { key_file_name = std::move(value); }
    void set_passphrase(std::string value) { passphrase.assign(std::move(value)); }
    void set_authentification_key(std::string value) { authentification_key = std::move(value); }
    void set_authentification_value(std::string value) { authentification_value.assign(std::move(value)); }

    int32_t get_port() const { return port; }
    const std::string& get_cert_file_name() const { return cert_file_name; }
    const std::string& get_dh_params_file_name() const { return dh_params_file_name; }
    const std::string& get_key_file_name() const { return key_file_name; }
    const vellamund_secret_text& get_passphrase() const { return passphrase; }
    const std::string& get_authentification_key() const { return authentification_key; }
    const vellamund_secret_text& get_authentification_value() const { return authentification_value; }

private:
    int32_t port = 0;
    std::string cert_file_name;
    std::string dh_params_file_name;
    std::string key_file_name;
    vellamund_secret_text passphrase;
    std::string authentification_key;
    vellamund_secret_text authentification_value;
};
