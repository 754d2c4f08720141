// The MQTT client and web server libraries, opened when an output first needs
// them: a process with neither configured does not load them (nor their TLS
// stacks, which cost megabytes of resident memory at load). The tables name
// each function as its library does, without the prefix.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>

#include <microhttpd.h>
#include <mosquitto.h>

#define CELSIVA_MHD_FUNCTIONS(X)                                                                            \
    X(add_response_header) X(create_response_from_buffer) X(create_response_from_callback)                  \
    X(create_response_from_fd) X(destroy_response) X(get_connection_info) X(is_feature_supported)             \
    X(lookup_connection_value) X(queue_response) X(resume_connection) X(start_daemon) X(stop_daemon)          \
    X(suspend_connection)

#define CELSIVA_MOSQUITTO_FUNCTIONS(X)                                                                      \
    X(connack_string) X(connect) X(connect_callback_set) X(destroy) X(disconnect) X(disconnect_callback_set)  \
    X(int_option) X(lib_init) X(log_callback_set) X(loop_misc) X(loop_read) X(loop_write)                     \
    X(max_inflight_messages_set) X(message_callback_set) X(publish) X(publish_callback_set) X(socket)  \
    X(strerror) X(subscribe) X(tls_set) X(username_pw_set) X(want_write) X(will_set)

struct MhdFunctions {
#define CELSIVA_MEMBER(name) decltype(&::MHD_##name) name = nullptr;
    CELSIVA_MHD_FUNCTIONS(CELSIVA_MEMBER)
#undef CELSIVA_MEMBER
};

struct MosquittoFunctions {
#define CELSIVA_MEMBER(name) decltype(&::mosquitto_##name) name = nullptr;
    CELSIVA_MOSQUITTO_FUNCTIONS(CELSIVA_MEMBER)
#undef CELSIVA_MEMBER
    decltype(&::mosquitto_new) new_client = nullptr;  // "new" is taken
};

// Opens the library once, on the first call from any thread; nullptr with
// why (in Polish) when it cannot be opened. The MQTT library is initialised
// with it.
const MhdFunctions* LoadMhd(std::string* why);
const MosquittoFunctions* LoadMosquitto(std::string* why);

// The tables once a Load above has succeeded.
const MhdFunctions& Mhd();
const MosquittoFunctions& Mosquitto();
