/* The built hosts under test, and the exact replies it must write. */
#ifndef RAVLO_TEST_HOST_PATH_H
#define RAVLO_TEST_HOST_PATH_H

#include <string>

#include "child_process.h"

namespace ravlo_test {

inline const std::string host_path = RAVLO_HOST_PATH;
/* Same source, but its launcher records its argv in $RAVLO_LAUNCH_RECORD. */
inline const std::string recording_host_path = RAVLO_RECORDING_HOST_PATH;

inline constexpr char reply_ping[] = R"({"ok":true,"app":"Ravlo","bridge":")" RAVLO_VERSION R"("})";
inline constexpr char reply_too_large[] = R"({"ok":false,"error":"message_too_large"})";
inline constexpr char reply_out_of_memory[] = R"({"ok":false,"error":"out_of_memory"})";
inline constexpr char reply_unsupported[] = R"({"ok":false,"error":"unsupported_action"})";
inline constexpr char reply_presence_ok[] =
    R"({"ok":true,"presence_recorded":true,"bridge":")" RAVLO_VERSION R"("})";
inline constexpr char reply_presence_failed[] = R"({"ok":false,"error":"presence_write_failed"})";
inline constexpr char reply_launched[] = R"({"ok":true,"launched":true})";

/* Runs the host on one whole input. */
inline run_result
run_host(const std::string &input, run_options opts = {})
{
	opts.chunks = {input};
	return run_program(host_path, opts);
}

} // namespace ravlo_test

#endif
