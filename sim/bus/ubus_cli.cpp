// `ubus`: the router's command-line tool, as far as the daemon and its
// scripts use it: call and list.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "sim/bus/client.h"

namespace {

// The text goes to stderr so that stdout carries only results, and the returned status becomes the
// exit code, since main and the commands return it unchanged.
int usage() {
    fprintf(stderr,
            "Usage: ubus [<options>] <command> [arguments...]\n"
            "Options:\n"
            " -s <socket>:\t\tSet the unix domain socket to connect to\n"
            " -t <timeout>:\t\tSet the timeout (in seconds) for a command to complete\n"
            " -v:\t\t\tMore verbose output\n"
            "\n"
            "Commands:\n"
            " - list [<path>]\t\t\tList objects\n"
            " - call <path> <method> [<message>]\tCall an object method\n");
    return simbus::INVALID_COMMAND;
}

// Passes the bus status through, so a script sees the same number as exit code that the message
// describes.
int failed(int status) {
    fprintf(stderr, "Command failed: %s\n", simbus::status_text(status));
    return status;
}

void print_pretty(json_object *o) {
    printf("%s\n", json_object_to_json_string_ext(o, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_PRETTY_TAB |
                                                         JSON_C_TO_STRING_SPACED |
                                                         JSON_C_TO_STRING_NOSLASHESCAPE));
}

// argc and argv start after the command word: argv[0] is the object path, argv[1] the method and
// argv[2] the optional message. Without a message, args stays null and is passed to the bus like
// that.
int do_call(simbus::client &bus, int timeout_s, int argc, char **argv) {
    if (argc < 2 || argc > 3)
        return usage();
    msg::json_ptr args;
    if (argc == 3) {
        json_tokener_error err = json_tokener_success;
        args.reset(json_tokener_parse_verbose(argv[2], &err));
        // The text "null" parses without error into a null pointer, so the error code alone would
        // not catch it.
        if (err != json_tokener_success || !args) {
            fprintf(stderr, "Failed to parse message data\n");
            return -1;
        }
        // Any other value that is not an object goes to the bus as it is:
        // the bus answers it with its invalid-argument status.
    }
    auto show = [](json_object *data) { print_pretty(data); };
    // A -t of 0 is passed on as 0 here, while do_list turns it into -1.
    int status = bus.call(argv[0], argv[1], args.get(), timeout_s * 1000, show, nullptr);
    return status == simbus::OK ? 0 : failed(status);
}

int do_list(simbus::client &bus, bool verbose, int timeout_s, int argc, char **argv) {
    if (argc > 1)
        return usage();
    msg::json_ptr req = simbus::new_object(), reply;
    simbus::put(req.get(), "op", "list");
    if (argc == 1)
        simbus::put(req.get(), "pattern", argv[0]);
    int status = bus.request(req.get(), timeout_s > 0 ? timeout_s * 1000 : -1, nullptr, nullptr, &reply);
    if (status != simbus::OK)
        return failed(status);
    json_object *objects = nullptr;
    json_object_object_get_ex(reply.get(), "objects", &objects);
    // A reply without "objects", or with another type there, leaves n at 0: nothing is printed and
    // the command still succeeds.
    size_t n = json_object_is_type(objects, json_type_array) ? json_object_array_length(objects) : 0;
    for (size_t i = 0; i < n; ++i) {
        json_object *o = json_object_array_get_idx(objects, i);
        const char *name = simbus::get_string(o, "object");
        if (!name)
            continue;
        if (!verbose) {
            printf("%s\n", name);
            continue;
        }
        // The cast gives %x the unsigned value it needs: id 26 prints as @0000001a.
        printf("'%s' @%08x\n", name, unsigned(simbus::get_int(o, "id", 0)));
        json_object *methods = nullptr;
        // The name line is already out, so an object without a method table is still listed.
        if (!json_object_object_get_ex(o, "methods", &methods) || !json_object_is_type(methods, json_type_object))
            continue;
        json_object_object_foreach(methods, method, sig) printf("\t\"%s\":%s\n", method, simbus::plain(sig));
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string path = simbus::default_socket();
    int timeout_s = 30;
    bool verbose = false;
    int c;
    while ((c = getopt(argc, argv, "s:t:v")) != -1) {
        switch (c) {
        case 's':
            path = optarg;
            break;
        case 't': {
            char *end = nullptr;
            long t = strtol(optarg, &end, 10);
            // Refuses an empty value, trailing characters as in "5s", and anything outside a day.
            // The upper bound also keeps the later conversion to milliseconds within int: 86400 *
            // 1000 is 86,400,000.
            if (!*optarg || *end || t < 0 || t > 86400)
                return usage();
            timeout_s = int(t);
            break;
        }
        case 'v':
            verbose = true;
            break;
        default:
            return usage();
        }
    }
    if (optind >= argc)
        return usage();
    const char *cmd = argv[optind];
    bool is_call = !strcmp(cmd, "call"), is_list = !strcmp(cmd, "list");
    // Checked before connecting, so a mistyped command gets the usage text even when no daemon
    // runs.
    if (!is_call && !is_list)
        return usage();

    simbus::client bus;
    if (bus.open(path) < 0) {
        fprintf(stderr, "Failed to connect to ubus\n");
        return simbus::CONNECTION_FAILED;
    }
    // For "ubus -v list foo", argc is 4 and optind 2, so rest is 1 and args[0] is "foo".
    int rest = argc - optind - 1;
    char **args = argv + optind + 1;
    return is_call ? do_call(bus, timeout_s, rest, args) : do_list(bus, verbose, timeout_s, rest, args);
}
