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

velmora_fuzz_target(ycrdt_update SOURCES base/src/base/*.cpp ycrdt/src/ycrdt/*.cpp
                    velmora-core/src/textdoc/*.cpp)
