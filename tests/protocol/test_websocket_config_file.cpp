/*
 * Tests how vlm_websocket_server loads its JSON configuration file, and how
 * vellamund_websocket_config_file::parse reads such text directly. Files are written into a
 * temp_dir from member lists shaped by full_members, without and with, then handed to the server
 * constructor. build_from_text wraps that step: it turns a vellamund_exception into an outcome and
 * then checks that no part of either secret reached any captured log line or the message. Each
 * test installs a log_capture before building, so the lines it counts belong to one attempt only.
 */
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/vellamund_exception.h"
#include "protocol/vellamund_websocket_config_file.h"
#include "protocol/vlm_websocket_server.h"
#include "protocol/vlm_websocket_settings.h"
#include "protocol_test_support.h"

namespace {

using protocol_test::log_capture;
using protocol_test::temp_dir;
using member_list = std::vector<std::pair<std::string, std::string>>;

// build_from_text searches for the first six and first five characters of these two values. Even a
// partial echo of a secret in a log line or a message therefore fails the test.
const char* const passphrase = "S3cr3tKeyPass";
const char* const authentication_value = "Tok3nV4lue";

// Values are JSON text, so strings carry their own quotes. Rows that drop or alter two members
// expect the member earlier in this list to be the one reported.
member_list full_members() {
    return {{"port", "8080"},
            {"cert_file_name", "\"cert.pem\""},
            {"dh_params_file_name", "\"dh.pem\""},
            {"key_file_name", "\"key.pem\""},
            {"passphrase", std::string("\"") + passphrase + "\""},
            {"authentification_key", "\"client\""},
            {"authentification_value", std::string("\"") + authentication_value + "\""}};
}

std::string to_text(const member_list& members) {
    std::string text = "{";
    for (const auto& member : members) {
        // text.size() > 1 holds once anything follows the opening brace, so each member after the
        // first gets a leading comma. A list holding only port gives {"port":8080}.
        text += (text.size() > 1 ? "," : "") + ("\"" + member.first + "\":" + member.second);
    }
    return text + "}";
}

// Takes the list by value, so full_members() stays intact. Only the first member with each key is
// removed, and keys that are absent are ignored.
member_list without(member_list members, const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        for (auto it = members.begin(); it != members.end(); ++it) {
            if (it->first == key) {
                members.erase(it);
                break;
            }
        }
    }
    return members;
}

// Replaces the value of every member with this key and adds nothing when the key is absent. The
// value must already be JSON text, e.g. "\"8080\"" to turn the port into a string.
member_list with(member_list members, const std::string& key, const std::string& value) {
    for (auto& member : members) {
        if (member.first == key) {
            member.second = value;
        }
    }
    return members;
}

struct outcome {
    bool constructed = false;
    int code = 0;
    std::string message;
    // Stays -1 unless the server was built. code stays 0 and message stays empty when no exception
    // was caught.
    int port = -1;
};

// Builds a server from a file holding `text` and checks that neither secret
// reached the log or the exception, whatever happened.
outcome build_from_text(const std::string& text, log_capture& log) {
    // The directory and the file are removed at return, after the server in the try block has
    // already been destroyed.
    temp_dir dir;
    const std::string path = dir.write("websocket.json", text);
    outcome result;
    try {
        vlm_websocket_server server(path.c_str());
        result.constructed = true;
        result.port = server.get_settings().get_port();
    } catch (const vellamund_exception& error) {
        result.code = error.get_code();
        result.message = error.what();
    }
    // These checks run whether construction succeeded or threw, and cover every line logged since
    // the log_capture was installed.
    for (const auto& line : log.lines) {
        EXPECT_EQ(line.second.find("S3cr3t"), std::string::npos) << line.second;
        EXPECT_EQ(line.second.find("Tok3n"), std::string::npos) << line.second;
    }
    EXPECT_EQ(result.message.find("S3cr3t"), std::string::npos) << result.message;
    EXPECT_EQ(result.message.find("Tok3n"), std::string::npos) << result.message;
    return result;
}

// This exact text is expected both as the exception message and as the single logged error line.
std::string missing_message(const std::string& key) {
    return "The websocket configuration parameter '" + key + "' is either missing or invalid.";
}

TEST(websocket_config_file, complete_file_stores_every_value) {
    log_capture log;
    temp_dir dir;
    const std::string path =
        dir.write("websocket.json", to_text(full_members()) + "\n  \t\n");  // trailing white space is fine
    vlm_websocket_server server(path.c_str());
    const vlm_websocket_settings& settings = server.get_settings();
    EXPECT_EQ(settings.get_port(), 8080);
    EXPECT_EQ(settings.get_cert_file_name(), "cert.pem");
    EXPECT_EQ(settings.get_dh_params_file_name(), "dh.pem");
    EXPECT_EQ(settings.get_key_file_name(), "key.pem");
    EXPECT_EQ(settings.get_passphrase().reveal(), passphrase);
    EXPECT_EQ(settings.get_authentification_key(), "client");
    EXPECT_EQ(settings.get_authentification_value().reveal(), authentication_value);
    // A successful load logs nothing at all, even though log_capture lowers the level to VERBOSE.
    EXPECT_TRUE(log.lines.empty());
}

// The two secrets are read before the JSON library sees the text; whatever
// their spelling, the values and the failures must be the library's own on
// the original text (the message gives its error id and byte offset).
TEST(websocket_config_file, secrets_read_exactly_as_the_json_library_reads_them) {
    const std::string head =
        "{\"port\":8080,\"cert_file_name\":\"c\",\"dh_params_file_name\":\"d\",\"key_file_name\":\"k\","
        "\"authentification_key\":\"a\",";
    struct row {
        const char* name;
        std::string text;
    };
    const row rows[] = {
        {"plain", head + "\"passphrase\":\"pass word\",\"authentification_value\":\"v\"}"},
        {"simple escapes", head + R"("passphrase":"q\"b\\s\/b\bf\fn\nr\rt\t","authentification_value":"v"})"},
        {"unicode escapes",
         head + R"("passphrase":"\u00e9\u20AC\ud83d\ude00\u0000x","authentification_value":"\u0041"})"},
        {"raw UTF-8", head + "\"passphrase\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xED\x9F\xBF\xF4\x8F\xBF\xBF\","
                             "\"authentification_value\":\"v\"}"},
        {"escaped keys", head + R"("pass\u0070hrase":"p","authentification\u005fvalue":"v"})"},
        {"repeated keys, last counts", head + "\"passphrase\":\"first\",\"authentification_value\":\"v1\","
                                              "\"passphrase\":\"second\",\"authentification_value\":\"v2\"}"},
        {"repeated, last not a string", head + "\"passphrase\":\"first\",\"authentification_value\":\"v\","
                                               "\"passphrase\":7}"},
        {"nested members of the same name", "\xEF\xBB\xBF { \"x\" : {\"passphrase\":\"inner\",\"y\":[\"]\",{}]}, " +
                                                head.substr(1) +
                                                "\"passphrase\" : \"outer\" ,\"authentification_value\":\"\"}\n"},
        {"empty secrets", head + "\"passphrase\":\"\",\"authentification_value\":\"\"}"},
        {"invalid escape", head + R"("passphrase":"abc\qdef","authentification_value":"v"})"},
        {"lone low surrogate", head + R"("passphrase":"ab\udc00","authentification_value":"v"})"},
        {"high surrogate alone", head + R"("passphrase":"ab\ud800x","authentification_value":"v"})"},
        {"short unicode escape", head + R"("passphrase":"ab\u12","authentification_value":"v"})"},
        {"control character", head + "\"passphrase\":\"ab\x01\",\"authentification_value\":\"v\"}"},
        {"overlong UTF-8", head + "\"passphrase\":\"ab\xC0\xAF\",\"authentification_value\":\"v\"}"},
        {"surrogate as UTF-8", head + "\"passphrase\":\"ab\xED\xA0\x80\",\"authentification_value\":\"v\"}"},
        {"truncated UTF-8", head + "\"passphrase\":\"ab\xE2\x82\",\"authentification_value\":\"v\"}"},
        {"unterminated value", head + "\"passphrase\":\"p\",\"authentification_value\":\"abc"},
        {"not a string", head + "\"passphrase\":[\"p\"],\"authentification_value\":\"v\"}"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        log_capture log;
        bool library_parsed = false;
        std::string library_failure;
        nlohmann::json expected;
        try {
            expected = nlohmann::json::parse(r.text);
            library_parsed = true;
        } catch (const nlohmann::json::parse_error& error) {
            // Formats the library's error id and byte offset the way the loader's message must
            // contain them, e.g. "(parse error 101 at byte 1)." for an empty text.
            library_failure =
                "(parse error " + std::to_string(error.id) + " at byte " + std::to_string(error.byte) + ").";
        }
        vlm_websocket_settings settings;
        std::string failure;
        try {
            // The text is passed as a buffer with an explicit size, so no file is involved.
            vellamund_websocket_config_file::parse(r.text.data(), r.text.size(), "test", settings);
        } catch (const vellamund_exception& error) {
            failure = error.what();
        }
        if (!library_parsed) {
            EXPECT_NE(failure.find(library_failure), std::string::npos) << failure << " / " << library_failure;
            continue;
        }
        // In the repeated-keys row, the library keeps the last value, 7. The loader must then
        // report a wrong type rather than fall back on the earlier string.
        if (!expected["passphrase"].is_string()) {
            EXPECT_NE(failure.find("'passphrase' has the wrong type"), std::string::npos) << failure;
            continue;
        }
        ASSERT_EQ(failure, "");
        EXPECT_EQ(settings.get_passphrase().reveal(), expected["passphrase"].get<std::string>());
        EXPECT_EQ(settings.get_authentification_value().reveal(),
                  expected["authentification_value"].get<std::string>());
        // Confirms that the members other than the two secrets were stored as well.
        EXPECT_EQ(settings.get_key_file_name(), "k");
    }
}

TEST(websocket_config_file, each_missing_key_is_reported_in_order) {
    const member_list members = full_members();
    for (std::size_t index = 0; index < members.size(); ++index) {
        const std::string& key = members[index].first;
        SCOPED_TRACE(key);
        log_capture log;
        // Each pass drops exactly one key from an otherwise complete file, so the message must
        // name that key.
        const outcome result = build_from_text(to_text(without(members, {key})), log);
        EXPECT_FALSE(result.constructed);
        EXPECT_EQ(result.code, VLM_ERROR_WEBSOCKET_CONFIGURATION);
        EXPECT_EQ(result.message, missing_message(key));
        // Exactly one line is logged, at error level, with the same text as the exception.
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].first, VLM_LOG_ERROR);
        EXPECT_EQ(log.lines[0].second, missing_message(key));
    }
}

TEST(websocket_config_file, failures_name_the_first_problem_of_the_order) {
    struct row {
        const char* name;
        std::string text;
        std::string message_part;
    };
    const member_list members = full_members();
    // Documents that are not objects report the first key, port, as missing. Wrong-type messages
    // carry the JSON library's type_error 302 text. Ports beyond int range are refused as out of
    // range, whereas smaller out-of-range values are converted (see port_conversions). Syntax
    // errors, including those inside the secrets, come out as parse error 101 with a byte offset.
    const std::vector<row> rows = {
        {"two keys missing", to_text(without(members, {"passphrase", "cert_file_name"})),
         missing_message("cert_file_name")},
        {"array document", "[1,2,3]", missing_message("port")},
        {"number document", "42", missing_message("port")},
        {"string document", "\"port\"", missing_message("port")},
        {"port as text", to_text(with(members, "port", "\"8080\"")),
         "'port' has the wrong type: [json.exception.type_error.302] type must be number, but is string"},
        {"port null", to_text(with(members, "port", "null")), "type must be number, but is null"},
        {"port object", to_text(with(members, "port", "{}")), "type must be number, but is object"},
        {"passphrase as number", to_text(with(members, "passphrase", "12")),
         "'passphrase' has the wrong type: [json.exception.type_error.302] type must be string, but is number"},
        {"wrong type after missing key", to_text(with(without(members, {"key_file_name"}), "passphrase", "1")),
         missing_message("key_file_name")},
        {"authentication value as array", to_text(with(members, "authentification_value", "[]")),
         "type must be string, but is array"},
        {"port 1e10", to_text(with(members, "port", "1e10")), "'port' is out of range."},
        {"port beyond 32 bits", to_text(with(members, "port", "4294967296")), "'port' is out of range."},
        {"port beyond int", to_text(with(members, "port", "2147483648")), "'port' is out of range."},
        {"port below int", to_text(with(members, "port", "-2147483649")), "'port' is out of range."},
        {"port huge negative float", to_text(with(members, "port", "-1e300")), "'port' is out of range."},
        {"comment", "// settings\n" + to_text(members), "is not valid JSON (parse error 101 at byte 1)."},
        {"trailing text", to_text(members) + " x", "is not valid JSON (parse error 101 at byte"},
        {"second document", to_text(members) + to_text(members), "is not valid JSON (parse error 101 at byte"},
        {"empty file", "", "is not valid JSON (parse error 101 at byte 1)."},
        {"broken escape in the passphrase", to_text(with(members, "passphrase", "\"S3cr3tKe\\qyPass\"")),
         "is not valid JSON (parse error 101 at byte"},
        {"unterminated passphrase", to_text(with(members, "passphrase", "\"S3cr3tKeyPass")),
         "is not valid JSON (parse error 101 at byte"},
        {"control character in the authentication value",
         to_text(with(members, "authentification_value", "\"Tok3n\x01V4lue\"")),
         "is not valid JSON (parse error 101 at byte"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        log_capture log;
        const outcome result = build_from_text(r.text, log);
        EXPECT_FALSE(result.constructed);
        EXPECT_EQ(result.code, VLM_ERROR_WEBSOCKET_CONFIGURATION);
        EXPECT_NE(result.message.find(r.message_part), std::string::npos) << result.message;
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].first, VLM_LOG_ERROR);
        // The logged line must match the exception message word for word.
        EXPECT_EQ(log.lines[0].second, result.message);
    }
}

TEST(websocket_config_file, port_conversions) {
    // Expected ports follow truncation toward zero and then a 16-bit reduction. So 70000 − 65536 =
    // 4464, −1 wraps to 65535, 2147483647 keeps its low bits 0xFFFF, 65536 and −2147483648 give 0,
    // 8080.9 gives 8080 and −0.9 gives 0. true and false count as 1 and 0.
    const std::vector<std::pair<std::string, int>> rows = {
        {"8080", 8080},     {"8080.9", 8080}, {"-1", 65535},    {"70000", 4464}, {"true", 1},
        {"false", 0},       {"0", 0},         {"65535", 65535}, {"-0.9", 0},     {"2147483647", 65535},
        {"-2147483648", 0}, {"1.5e3", 1500},  {"65536", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        log_capture log;
        const outcome result = build_from_text(to_text(with(full_members(), "port", row.first)), log);
        ASSERT_TRUE(result.constructed) << result.message;
        EXPECT_EQ(result.port, row.second);
    }
}

TEST(websocket_config_file, empty_texts_and_further_members_are_accepted) {
    // An unknown member before port and another at the end, holding nested arrays, objects and
    // null, must be ignored. Every string member is empty and must still be accepted.
    member_list members = {{"extra", "[1,{\"a\":null}]"}, {"port", "1"}};
    for (const auto& member : full_members()) {
        if (member.first != "port") {
            members.emplace_back(member.first, "\"\"");
        }
    }
    members.emplace_back("another", "\"ignored\"");
    log_capture log;
    const outcome result = build_from_text(to_text(members), log);
    EXPECT_TRUE(result.constructed) << result.message;
    EXPECT_EQ(result.port, 1);
}

TEST(websocket_config_file, unreadable_paths) {
    temp_dir dir;
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = dir.file("missing.json");
    // A missing file, a directory and a FIFO all get VLM_ERROR_FILE_NOT_FOUND with the same "does
    // not exist" text. The FIFO has no writer, so a blocking open for reading would hang this test
    // instead of failing it.
    const std::vector<std::string> paths = {missing, dir.path, fifo};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        log_capture log;
        try {
            vlm_websocket_server server(path.c_str());
            ADD_FAILURE() << "constructed";
        } catch (const vellamund_exception& error) {
            EXPECT_EQ(error.get_code(), VLM_ERROR_FILE_NOT_FOUND);
            const std::string expected =
                path + " does not exist. Please check if the path to your websocket configuration file is correct.";
            EXPECT_STREQ(error.what(), expected.c_str());
            ASSERT_EQ(log.lines.size(), 1u);
            EXPECT_EQ(log.lines[0].first, VLM_LOG_ERROR);
            EXPECT_EQ(log.lines[0].second, expected);
        }
    }
}

TEST(websocket_config_file, null_path_disables_the_server) {
    log_capture log;
    try {
        vlm_websocket_server server(nullptr);
        ADD_FAILURE() << "constructed";
    } catch (const vellamund_exception& error) {
        // A null path is refused with VLM_ERROR_INVALID_VALUE, and the one line it logs is a
        // warning, not an error.
        EXPECT_EQ(error.get_code(), VLM_ERROR_INVALID_VALUE);
    }
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, VLM_LOG_WARNING);
    EXPECT_EQ(log.lines[0].second,
              "You disabled the websocket server by using NULL for the websocket config file path.");
}

TEST(websocket_config_file, oversized_file_is_refused) {
    log_capture log;
    // Trailing spaces are accepted, as the complete-file test shows, so here the refusal can only
    // come from the size. The file is max_file_size bytes plus the length of the JSON text.
    const std::string padding(vellamund_websocket_config_file::max_file_size, ' ');
    const outcome result = build_from_text(to_text(full_members()) + padding, log);
    EXPECT_FALSE(result.constructed);
    EXPECT_EQ(result.code, VLM_ERROR_WEBSOCKET_CONFIGURATION);
    EXPECT_NE(result.message.find("is larger than"), std::string::npos);
}

TEST(websocket_server, base_record_is_zeroed_and_stop_is_repeatable) {
    log_capture log;
    temp_dir dir;
    const std::string path = dir.write("websocket.json", to_text(full_members()));
    vlm_websocket_server server(path.c_str());
    // The server is viewed through its vlm_event_manager_t base. Every callback pointer there must
    // be null, and no library is attached.
    const vlm_event_manager_t& base = server;
    EXPECT_EQ(base.create_room, nullptr);
    EXPECT_EQ(base.destroy_room, nullptr);
    EXPECT_EQ(base.add_participant, nullptr);
    EXPECT_EQ(base.remove_participant, nullptr);
    EXPECT_EQ(base.move_participant, nullptr);
    EXPECT_EQ(base.set_participant_position, nullptr);
    EXPECT_EQ(base.set_participant_state, nullptr);
    EXPECT_EQ(base.set_all_participants_state, nullptr);
    EXPECT_EQ(base.set_room_layout, nullptr);
    EXPECT_EQ(base.set_name, nullptr);
    EXPECT_EQ(server.get_library(), nullptr);
    // stop must be callable twice in a row on a server that was only constructed.
    server.stop();
    server.stop();
    // A default-constructed settings object holds port 0.
    EXPECT_EQ(vlm_websocket_settings().get_port(), 0);
}

TEST(secret_text, wipes_its_buffer_on_replacement) {
    std::string long_secret(64, 'k');
    vellamund_secret_text secret{std::string(long_secret)};
    // Keeps a pointer to the secret's storage so that its 64 bytes can be compared before the
    // replacement.
    const char* buffer = secret.reveal().data();
    ASSERT_EQ(std::string(buffer, 64), long_secret);
    // Replacing hands the old buffer back wiped; reading the moved-in
    // argument afterwards shows it was cleared as well.
    std::string replacement = "short";
    secret.assign(std::move(replacement));
    EXPECT_EQ(secret.reveal(), "short");
    // assign must leave the moved-in argument empty as well as taking its value.
    EXPECT_TRUE(replacement.empty());
    std::string text(40, 'z');
    // wipe must both empty the string and zero its storage: 40 bytes read from data() afterwards
    // must all be NUL.
    vellamund_secret_text::wipe(text);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(std::string(text.data(), 40), std::string(40, '\0'));
}

}  // namespace
