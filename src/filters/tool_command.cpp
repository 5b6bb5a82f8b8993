/*
 * Builds each command line twice in one pass, as the device spells it and with its device paths
 * placed under the system root, and hands only the second to the shell.
 */
#include "filters/tool_command.h"

#include "filters/bounded_text.h"
#include "frame/sysroot.h"
#include "frame/tree.h"
#include "platform/runner.h"

namespace kiv::filters {

int run_device_line(std::initializer_list<line_word> words) {
    bounded_text<platform::tool_line_size> device_line;
    bounded_text<frame::shell_line_size> host_line;
    const char *blank = "";
    for (const line_word &word : words) {
        device_line.append("%s%s", blank, word.text);
        if (word.device_path) {
            frame::host_path path = frame::host_path_of(word.text);
            if (!path.ok) {
                return -1;
            }
            host_line.append("%s%s", blank, path.text);
        } else {
            host_line.append("%s%s", blank, word.text);
        }
        blank = " ";
    }
    // The device form is only measured, so its limit holds whatever the root's length.
    if (!device_line.fitted() || !host_line.fitted()) {
        return -1;
    }
    return platform::run_shell(host_line.c_str());
}

} // namespace kiv::filters
