// What the operator's message box says when the program cannot start: in
// French, what happened and what to do, the technical text set apart below.
#pragma once

#include <boost/system/error_code.hpp>
#include <filesystem>
#include <string>

namespace k418::launcher {

struct StartFailure {
    enum class Kind { listen, crashed, timed_out };
    Kind kind = Kind::crashed;
    unsigned short port = 8000;
    boost::system::error_code error;  // the listening error (Kind::listen)
    std::string technical;            // the log's record
    std::filesystem::path log_dir;    // where K418Monitor.log lies
};

std::string start_failure_text(const StartFailure& f);

}  // namespace k418::launcher
