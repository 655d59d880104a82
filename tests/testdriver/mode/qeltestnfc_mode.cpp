// Sets the test driver's answer mode and rules from a script (the driver's state is the
// prefix's: the script must hold the driver's lock, as every user of the driver does).
//
//   qeltestnfc-mode reset                         default mode and rules, log cleared
//   qeltestnfc-mode mode NAME [DELAY_MS]          immediate_success, immediate_error,
//                                                 pended_success, pended_error, hold,
//                                                 hold_ignore_cancel, hold_stuck
//   qeltestnfc-mode rules NO_SIMPLE CHECK_INPUT   each 0 or 1 (see QELTESTNFC_RULES)
//
// Exit 0 on success, 1 when the driver refused or cannot be reached, 2 on a usage error.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "testdriver_client.h"

namespace {

int usage()
{
    std::fprintf(stderr, "usage: qeltestnfc-mode reset | mode NAME [DELAY_MS] | rules NO_SIMPLE CHECK_INPUT\n");
    return 2;
}

int result(const char* what, DWORD error)
{
    if (error == ERROR_SUCCESS)
        return 0;
    std::fprintf(stderr, "qeltestnfc-mode: %s failed, error %lu\n", what, error);
    return 1;
}

// 0 or 1, else -1.
int flag(const char* text)
{
    if (std::strcmp(text, "0") == 0)
        return 0;
    if (std::strcmp(text, "1") == 0)
        return 1;
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    static const struct {
        const char* name;
        testdriver::mode mode;
    } kModes[] = {
        {"immediate_success", testdriver::mode::immediate_success},
        {"immediate_error", testdriver::mode::immediate_error},
        {"pended_success", testdriver::mode::pended_success},
        {"pended_error", testdriver::mode::pended_error},
        {"hold", testdriver::mode::hold},
        {"hold_ignore_cancel", testdriver::mode::hold_ignore_cancel},
        {"hold_stuck", testdriver::mode::hold_stuck},
    };
    const char* command = argv[1];
    testdriver::control control;
    if (std::strcmp(command, "reset") == 0 && argc == 2)
        return result("open", control.open()) || result("reset", control.reset());
    if (std::strcmp(command, "mode") == 0 && (argc == 3 || argc == 4)) {
        const unsigned long delay = argc == 4 ? std::strtoul(argv[3], nullptr, 10) : 0;
        for (const auto& m : kModes) {
            if (std::strcmp(argv[2], m.name) == 0)
                return result("open", control.open()) ||
                       result("set mode", control.set_mode(m.mode, 0, static_cast<std::uint32_t>(delay)));
        }
        return usage();
    }
    if (std::strcmp(command, "rules") == 0 && argc == 4) {
        const int no_simple = flag(argv[2]), check_input = flag(argv[3]);
        if (no_simple < 0 || check_input < 0)
            return usage();
        const QELTESTNFC_RULES rules{static_cast<std::uint32_t>(no_simple), static_cast<std::uint32_t>(check_input)};
        return result("open", control.open()) || result("set rules", control.set_rules(rules));
    }
    return usage();
}
