# Which library sources each fuzz target needs: the one list to edit when adding fuzz/NAME_fuzz.cpp.
#   velmora_fuzz_target(NAME SOURCES <globs relative to the repository root> [LIBS <targets>])
# Keep Asio and Beast out: targets fuzz plain decoding functions. A target that needs a system
# library calls find_package here first (for example find_package(OpenSSL 3 REQUIRED), then
# LIBS OpenSSL::Crypto).

set(proto_sources base/src/base/*.cpp velmora-core/src/proto/*.cpp)

velmora_fuzz_target(server_message SOURCES ${proto_sources})
velmora_fuzz_target(client_message SOURCES ${proto_sources})
velmora_fuzz_target(client_hello SOURCES ${proto_sources})
velmora_fuzz_target(server_hello SOURCES ${proto_sources})
velmora_fuzz_target(lan_beacon SOURCES ${proto_sources})

velmora_fuzz_target(invite_link SOURCES base/src/base/*.cpp velmora-core/src/links/*.cpp)

find_package(OpenSSL 3 REQUIRED)
velmora_fuzz_target(secure_channel SOURCES base/src/base/*.cpp velmora-core/src/crypto/*.cpp
                    LIBS OpenSSL::Crypto)

velmora_fuzz_target(file_memory SOURCES base/src/base/*.cpp velmora-core/src/proto/*.cpp
                    velmora-core/src/filesync/memory.cpp
                    velmora-core/src/files/file_hash.cpp velmora-core/src/files/path_rules.cpp
                    platform/src/platform/file_error.cpp platform/src/platform/no_follow.cpp
                    LIBS OpenSSL::Crypto)

velmora_fuzz_target(ycrdt_update SOURCES base/src/base/*.cpp ycrdt/src/ycrdt/*.cpp
                    velmora-core/src/textdoc/*.cpp)

velmora_fuzz_target(google_json SOURCES base/src/base/*.cpp platform/src/platform/config_dir.cpp
                    platform/src/platform/secure_file.cpp
                    velmora-google/src/google/json_reader.cpp
                    velmora-google/src/google/unicode_text.cpp velmora-google/src/google/config.cpp
                    velmora-google/src/google/token_reply.cpp velmora-google/src/google/oauth_text.cpp
                    velmora-google/src/google/google_error.cpp
                    velmora-google/src/google/signing_keys.cpp velmora-google/src/google/rsa_key.cpp
                    velmora-google/src/google/id_token.cpp
                    LIBS OpenSSL::Crypto)
